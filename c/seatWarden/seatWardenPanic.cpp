// seatWarden's panic entry: the message on standard output, then exit status 1.

#include "panic.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" void Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   vfprintf(stdout, fmt, args);
   va_end(args);
   fflush(stdout);
   exit(1);
}
