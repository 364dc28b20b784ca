// The clean-up of leftovers: session launchers and X servers that an earlier run of seatWarden,
// or a launcher that died, left behind as orphans (parent process 1) are found in /proc and
// killed. Only processes of the caller's real user are looked at; an X server counts when its
// program name holds "Xorg" and one of its arguments is ":N" with N in the display table's range
// (the built-in 100 to 159 until the table has read its configuration); a launcher counts when
// its program name holds "seatKeeper", and its whole process group is killed (its members, handed
// to init as they die, are not counted again in that pass). Each process is
// held through a pidfd from before its checks to the signal, so a recycled pid is never hit.
// Holds no lock; may run on several threads at once.
#pragma once

// One pass over /proc in directory order.
void scanEscapedProcesses();
