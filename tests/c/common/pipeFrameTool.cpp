// Sends each command-line argument as one pipe frame on standard output through PipeConnection,
// so that a tracer can watch the connection's writes from outside. Exit status 1 when a send
// fails.

#include "PipeConnection.h"

int main(int argc, char **argv)
{
   PipeConnection out(-1, 1);
   for (int i = 1; i < argc; i++) {
      if (!out.sendMsg(argv[i])) {
         return 1;
      }
   }
   return 0;
}
