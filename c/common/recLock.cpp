#include "recLock.h"

#include "vlkAssert.h"

RecLock::RecLock(const char *name) : lock_(MXUser_CreateRecLock(name, 0))
{
   VERIFY(lock_ != nullptr);
}
