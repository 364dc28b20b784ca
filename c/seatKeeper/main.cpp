// seatKeeper: the session launcher of one desktop, started by the desktop manager.
//   seatKeeper -x <start script> -d :<N> -s <desktop id> -p <request pipe fd>
//              [-c] [-g] [-m] [-r password|doviran|smartcard]
// Run as "seatKeeper --pam-worker" by the launcher itself, it is the login worker of one
// login attempt (pamWorker.h).
#include "launcherFlow.h"
#include "pamWorker.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
   if (argc == 2 && strcmp(argv[1], kPamWorkerArgument) == 0) {
      // Like a forked helper, the worker ends without the launcher's exit handlers.
      const int status = runPamWorker();
      fflush(nullptr);
      _exit(status);
   }
   return runSeatKeeper(argc, argv);
}
