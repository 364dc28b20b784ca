#include "trayProgram.h"

#include "commandLine.h"

// Checks the command line and enters the tray program only when told to continue.
int main(int argc, char **argv)
{
   const int usage = CommandLine_Check(argc, argv, kTrayOptions, kTrayUsage, kTrayUnknownOption);
   if (usage != COMMANDLINE_CONTINUE) {
      return usage;
   }
   return shareTrayMain(argc, argv);
}
