// The tray's core without windows, for tests that run it as another user: collabStart for the
// session of argv[1], and collabDebugCommand for each line "word [account]" read from the file
// (a FIFO) of argv[2] once the test writes there. Exits 0 when the link ends.

#include "collabMessages.h"
#include "trayProgram.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char **argv)
{
   if (argc != 3) {
      fprintf(stderr, "usage: trayConsoleTool SESSION COMMAND-FILE\n");
      return 2;
   }
   const std::string commands = argv[2];
   std::thread([commands] {
      std::ifstream in(commands);
      std::string line;
      while (std::getline(in, line)) {
         const size_t blank = line.find(' ');
         const std::string word = line.substr(0, blank);
         const std::string account = blank == std::string::npos ? "" : line.substr(blank + 1);
         collabDebugCommand(word.c_str(), blank == std::string::npos ? nullptr : account.c_str());
      }
   }).detach();
   collabStart(atoi(argv[1]));
   collabStop();
   fflush(stdout);
   // The reader may still wait on its file; the process ends around it.
   _exit(0);
}
