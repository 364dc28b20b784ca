#include "RdeProcess.h"

#include "CommonUtils.h"

#include "agentLog.h"

#include <cstring>

namespace {

constexpr int kStopTimeoutMs = 2000;
// A restart comes at the earliest this long after the previous start.
constexpr int64_t kMinRestartIntervalMs = 1000;
constexpr const char *kClientDriveHelper = "CDRServer";
constexpr const char *kClientDriveUnmount = "fusermount -u -z ~/tsclient";

} // namespace

RdeProcess::RdeProcess(const std::string &name, int requestId, int outputFd)
    : ProcessObject(name, requestId, 0, outputFd), rdeLock_("RdeProcess")
{
}

RdeProcess::~RdeProcess()
{
   // The callbacks are this class's: no thread may run them once its part is gone.
   shutdown();
   std::lock_guard<RecLock> hold(lock_);
   explicit_bzero(&stdinText_[0], stdinText_.size());
}

void RdeProcess::setStdinStr(const std::string &text)
{
   std::lock_guard<RecLock> hold(lock_);
   explicit_bzero(&stdinText_[0], stdinText_.size());
   stdinText_ = text;
}

void RdeProcess::setRestartFlag(bool restart)
{
   std::lock_guard<RecLock> hold(rdeLock_);
   restartFlag_ = restart;
}

bool RdeProcess::getRestartFlag()
{
   std::lock_guard<RecLock> hold(rdeLock_);
   return restartFlag_;
}

void RdeProcess::setRequestId(int requestId)
{
   std::lock_guard<RecLock> hold(lock_);
   requestId_ = requestId;
}

void RdeProcess::onStarted()
{
   std::lock_guard<RecLock> hold(lock_);
   if (!stdinText_.empty()) {
      if (!pipeSend(stdinText_)) {
         LogError("%s: Failed to send ipctoken to ShareTray\n", "onStarted");
         stop(false, kStopTimeoutMs);
      }
      explicit_bzero(&stdinText_[0], stdinText_.size());
      stdinText_.clear();
   }
}

void RdeProcess::onExitCb()
{
   if (name_ == kClientDriveHelper) {
      CommonUtils::ExecShell(kClientDriveUnmount, true);
   }
   if (!getRestartFlag() || getPid() > 0) {
      return;
   }
   // An unexecutable program ends at once; pacing keeps the restarts from spinning.
   const int64_t lived = msSinceStart();
   if (lived < kMinRestartIntervalMs && !sleepUnlessShuttingDown(kMinRestartIntervalMs - lived)) {
      return;
   }
   std::lock_guard<RecLock> hold(lock_);
   if (!getRestartFlag() || getPid() > 0) {
      return;
   }
   LogInfo("%s Process %s will restart at onExitCb", "onExitCb", name_.c_str());
   startProcess();
}
