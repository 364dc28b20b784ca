#include "PacketFerryProcess.h"

#include "PacketFerryMgr.h"

#include "log.h"

#include <unistd.h>

namespace {

constexpr int kStdinPipeFlag = 2;
constexpr int kRelayRid = -1;
constexpr int kStopTimeoutMs = 1000;

} // namespace

PacketFerryProcess::PacketFerryProcess(PacketFerryMgr *owner, int outputFd)
    : ProcessObject("PacketFerry", kRelayRid, kStdinPipeFlag, outputFd), owner_(owner)
{
   // Runs between fork and exec: one system call, nothing else.
   setPreExecHook([] { close_range(3, ~0U, 0); });
}

PacketFerryProcess::~PacketFerryProcess()
{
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
