/* Ends through the shared library's Panic in the way its first argument names. */

#include "util.h"
#include "vlkAssert.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void atExit(void)
{
   fputs("[exit handler]", stdout);
}

int main(int argc, char **argv)
{
   atexit(atExit);
   fputs("before|", stdout); /* buffered: must still reach the pipe */
   if (argc > 1 && strcmp(argv[1], "format") == 0) {
      Panic("%s-%d", "abc", 42);
   }
   if (argc > 1 && strcmp(argv[1], "verify") == 0) {
      VERIFY(argc == 1);
   }
   if (argc > 1 && strcmp(argv[1], "alloc") == 0) {
      UtilSafeMalloc0(SIZE_MAX / 2);
   }
   return 0;
}
