// seatKeeper: the session launcher of one desktop, started by the desktop manager.
//   seatKeeper -x <start script> -d :<N> -s <desktop id> -p <request pipe fd>
//              [-c] [-g] [-m] [-r password|doviran|smartcard]
// Run as "seatKeeper --pam-worker" by the launcher itself, it is the login worker of one
// login attempt (pamWorker.h).
#include "launcherFlow.h"
#include "pamWorker.h"

#include <cstring>

int main(int argc, char **argv)
{
   if (argc == 2 && strcmp(argv[1], kPamWorkerArgument) == 0) {
      return runPamWorker();
   }
   return runSeatKeeper(argc, argv);
}
