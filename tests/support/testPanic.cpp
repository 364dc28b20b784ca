// The Panic supplied to test programs: the message on standard error with a "PANIC: " mark that
// death tests match, then abort() so that fuzzers and death tests see the process die.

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
