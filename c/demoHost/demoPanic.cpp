// The demo programs' panic entry: the message on standard error, then exit status 1 (the
// library's own rule), so that a script running them sees a plain failure.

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
   exit(1);
}
