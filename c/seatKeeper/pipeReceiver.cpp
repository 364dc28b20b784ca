#include "pipeReceiver.h"

#include "RdeProcessMgr.h"
#include "launcherState.h"

#include "CommonUtils.h"
#include "PipeConnection.h"
#include "agentLog.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

struct PipeReceiver::Shared {
   std::mutex lock;
   std::condition_variable ended;
   bool done = false;
   int stopFd = -1;
   ~Shared()
   {
      if (stopFd >= 0) {
         close(stopFd);
      }
   }
};

void pipeReceiveThread(int pipeFd, int outputFd, int stopFd)
{
   RdeProcessMgr manager(outputFd);
   pipeReceiveRequests(pipeFd, stopFd,
                       [&manager](const std::string &message) { manager.handleRequest(message); });
}

void pipeReceiveRequests(int pipeFd, int stopFd,
                         const std::function<void(const std::string &)> &handle)
{
   PipeConnection pipe;
   pipe.init(pipeFd, -1, true);
   try {
      for (;;) {
         struct pollfd fds[2] = {{pipeFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
         const int n = poll(fds, stopFd >= 0 ? 2 : 1, -1);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            return;
         }
         const std::string message = pipe.recvMsg();
         LogDebug("Receive msg: %s\n", CommonUtils::RedactJsonStr(message).c_str());
         if (launcher::desktopId() == "0") {
            launcher::setDesktopId(CommonUtils::GetDesktopId(launcher::display()));
            LogInfo("Refresh desktop id: %s.\n", launcher::desktopId().c_str());
         }
         handle(message);
      }
   } catch (const PipeException &e) {
      LogError("Error during receive pipe message, exception: %s\n", e.what());
   }
}

PipeReceiver::PipeReceiver() : shared_(std::make_shared<Shared>()) {}

PipeReceiver::~PipeReceiver()
{
   stop(0);
}

bool PipeReceiver::start(int pipeFd, int outputFd)
{
   shared_->stopFd = eventfd(0, EFD_CLOEXEC);
   if (shared_->stopFd < 0) {
      return false;
   }
   try {
      std::shared_ptr<Shared> shared = shared_;
      thread_ = std::thread([shared, pipeFd, outputFd] {
         pipeReceiveThread(pipeFd, outputFd, shared->stopFd);
         std::lock_guard<std::mutex> hold(shared->lock);
         shared->done = true;
         shared->ended.notify_all();
      });
   } catch (const std::system_error &) {
      return false;
   }
   return true;
}

void PipeReceiver::stop(int stopWaitMs)
{
   if (!thread_.joinable()) {
      return;
   }
   const uint64_t one = 1;
   [[maybe_unused]] ssize_t n = write(shared_->stopFd, &one, sizeof one);
   std::unique_lock<std::mutex> hold(shared_->lock);
   const bool done = shared_->ended.wait_for(hold, std::chrono::milliseconds(stopWaitMs),
                                             [this] { return shared_->done; });
   hold.unlock();
   if (done) {
      thread_.join();
   } else {
      thread_.detach();
   }
}
