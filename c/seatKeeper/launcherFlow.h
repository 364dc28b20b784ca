// The session launcher's whole life on its main thread: start-up, X authority, the roads to the
// X server (prelaunched, single sign-on, manual), the "GreeterStarted" announcement, the greeter
// road, the user's session, the final wait and the shutdown.
#pragma once

// Runs the launcher with its command line; answers the exit status: 255 for a failure before
// the final wait, else the low eight bits of the wait status of the process that ended it.
int runSeatKeeper(int argc, char **argv);
