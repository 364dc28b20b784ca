// cups-vlk's fatal-error entry: the process ends at once with status 255 and writes nothing.
#include "panic.h"

#include <unistd.h>

extern "C" void Panic(const char *, ...)
{
   _exit(255);
}
