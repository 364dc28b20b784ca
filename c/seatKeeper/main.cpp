// seatKeeper: the session launcher of one desktop, started by the desktop manager.
//   seatKeeper -x <start script> -d :<N> -s <desktop id> -p <request pipe fd>
//              [-c] [-g] [-m] [-r password|doviran|smartcard]
#include "launcherFlow.h"

int main(int argc, char **argv)
{
   return runSeatKeeper(argc, argv);
}
