/*
 * Ties the relay child to its manager: construction prepares the command pipe and the descriptors,
 * and each exit is handed back to the owner's Restart.
 */
#include "PacketFerryProcess.h"

#include "PacketFerryMgr.h"

#include "log.h"

#include <algorithm>
#include <unistd.h>

namespace {

constexpr int kStdinPipeFlag = 2;
constexpr int kRelayRid = -1;
constexpr int kStopTimeoutMs = 1000;
constexpr int kCommandTimeoutMs = 2000;
constexpr int64_t kAlivePollMs = 10;

} // namespace

PacketFerryProcess::PacketFerryProcess(PacketFerryMgr *owner, int outputFd)
    : ProcessObject("PacketFerry", kRelayRid, kStdinPipeFlag, outputFd), owner_(owner)
{
   // Runs between fork and exec: one system call, nothing else.
   setPreExecHook([] { close_range(3, ~0U, 0); });
   setPipeSendTimeout(kCommandTimeoutMs);
}

bool PacketFerryProcess::StaysAlive(int64_t ms)
{
   while (msSinceStart() < ms) {
      if (getPid() <= 0) {
         return false;
      }
      // The last nap is cut to the time left: with ms 200 and 195 already run it lasts 5, not 10.
      if (!sleepUnlessShuttingDown(std::min(kAlivePollMs, ms - msSinceStart()))) {
         return false;
      }
   }
   return getPid() > 0;
}

PacketFerryProcess::~PacketFerryProcess()
{
   // Both calls belong in this destructor: once it returns, onExitCb no longer reaches this class
   // and owner_ is gone.
   stop(true, kStopTimeoutMs);
   shutdown();
}

void PacketFerryProcess::onStarted()
{
   logAt(VLK_LOG_INFO, "%s.\n", "virtual void PacketFerryProcess::OnStarted()");
}

void PacketFerryProcess::onExitCb()
{
   logAt(VLK_LOG_INFO, "%s.\n", "virtual void PacketFerryProcess::OnExitCb()");
   owner_->Restart(this);
}
