// The UDP relay child: a ProcessObject named "PacketFerry" (rid -1) whose standard input is the
// command pipe and whose standard output and error go to the proxy logger's child-output pipe.
// The child keeps no other descriptor of the proxy: everything from 3 up is closed before exec.
// When the child exits, the owner's Restart runs on the exit-callback thread. A command the child
// has not taken within two seconds fails (the child stopped reading).
#pragma once

#include "ProcessObject.h"

#include <cstdint>

class PacketFerryMgr;

class PacketFerryProcess : public ProcessObject {
 public:
   // outputFd: the child's standard output and error when 1 or more, else inherited.
   PacketFerryProcess(PacketFerryMgr *owner, int outputFd);
   // Stops the child (SIGKILL one second after SIGTERM) and waits for its threads.
   ~PacketFerryProcess() override;

   void onStarted() override;
   void onExitCb() override;

   // How long the current (or last) child has run, in milliseconds.
   int64_t RunTimeMs() { return msSinceStart(); }
   // Waits up to ms milliseconds; false when the object began shutting down meanwhile.
   bool Pause(int64_t ms) { return sleepUnlessShuttingDown(ms); }
   // Whether the child started last is still running ms milliseconds after its start.
   bool StaysAlive(int64_t ms);

 private:
   PacketFerryMgr *owner_;
};
