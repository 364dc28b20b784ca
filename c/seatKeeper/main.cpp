// seatKeeper: the session launcher of one desktop, started by the desktop manager.
//   seatKeeper -x <start script> -d :<N> -s <desktop id> -p <request pipe fd>
//              [-c] [-g] [-m] [-r password|doviran|smartcard]
// Run as "seatKeeper --pam-worker" by the launcher itself, it is the login worker of one
// login attempt (pamWorker.h).
#include "launcherFlow.h"
#include "launcherOptions.h"
#include "pamWorker.h"

#include "commandLine.h"

#include <cstring>

int main(int argc, char **argv)
{
   // The login worker is started by the launcher itself, before any option parsing.
   if (argc == 2 && strcmp(argv[1], kPamWorkerArgument) == 0) {
      return runPamWorker();
   }
   const int usage = CommandLine_Check(argc, argv, kLauncherOptions, kLauncherUsage, nullptr);
   if (usage != COMMANDLINE_CONTINUE) {
      return usage;
   }
   return runSeatKeeper(argc, argv);
}
