/*
 * Makes the lock in the initializer, then checks it for null.
 */
#include "recLock.h"

#include "vlkAssert.h"

RecLock::RecLock(const char *name, MX_Rank rank) : lock_(MXUser_CreateRecLock(name, rank))
{
   VERIFY(lock_ != nullptr);
}
