/*
 * The shared library's own panic entry: the message, exactly as formatted, on standard output,
 * then the normal exit with status 1 so that exit handlers run and standard output is flushed.
 */

#include "panic.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

void Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   vprintf(fmt, args);
   va_end(args);
   exit(1);
}
