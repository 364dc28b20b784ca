// supportCtl's fatal-error entry: the runtime's panic handler logs the message and ends the
// process.
#include "panic.h"
#include "panicHandler.h"

#include <cstdarg>

extern "C" void Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Panic_Panic(fmt, args);
}
