// Runs the background canvas on a display for tests: canvasDriver DISPLAY PICTURE. The
// launcher's log lines go to standard output; a line "stop" on standard input stops the canvas
// and ends the program.

#include "backgroundCanvas.h"

#include "log.h"
#include "logOutputs.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

void printLine(int32_t, const char *line)
{
   fputs(line, stdout);
   fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
   if (argc != 3) {
      fprintf(stderr, "usage: %s DISPLAY PICTURE\n", argv[0]);
      return 2;
   }
   Log_AddOutput(Log_NewCustomOutput("canvasDriver", printLine, VLK_LOG_INFO));
   startCanvasThreadWith(argv[1], argv[2]);
   std::string line;
   while (std::getline(std::cin, line) && line != "stop") {
   }
   stopCanvasThread();
   return 0;
}
