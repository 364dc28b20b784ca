// The demo programs' panic entry: the message on standard error, then an abort, so that a core
// file or the sanitizers' report shows where it came from.

#include "panic.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" void Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   fputs("PANIC: ", stderr);
   vfprintf(stderr, fmt, args);
   va_end(args);
   fflush(stderr);
   abort();
}
