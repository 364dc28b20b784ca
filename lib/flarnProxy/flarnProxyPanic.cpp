// The proxy's fatal-error routine, also reached by the runtime's fatal paths: "Panic : ", the
// message and a newline on standard output, then exit status 1. Other threads may still run,
// so no exit handler or static destructor runs.

#include "panic.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

extern "C" void Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   printf("%s : ", "Panic");
   vprintf(fmt, args);
   printf("\n");
   va_end(args);
   fflush(stdout);
   _exit(1);
}
