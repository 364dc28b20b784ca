// seatKeeper: the session launcher of one desktop, started by the desktop manager.
//   seatKeeper -x <start script> -d :<N> -s <desktop id> -p <request pipe fd>
//              [-c] [-g] [-m] [-r password|doviran|smartcard]
#include "launcherFlow.h"
#include "launcherOptions.h"

#include "commandLine.h"

int main(int argc, char **argv)
{
   const int usage = CommandLine_Check(argc, argv, kLauncherOptions, kLauncherUsage, nullptr);
   if (usage != COMMANDLINE_CONTINUE) {
      return usage;
   }
   return runSeatKeeper(argc, argv);
}
