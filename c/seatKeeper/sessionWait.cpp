#include "sessionWait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// The observers run on monitor threads with the process object's lock held, so the wait's own
// lock is never held while a process object is asked anything.
struct ExitWatch {
   std::mutex lock;
   std::condition_variable changed;
   std::atomic<bool> xserverEnded{false};
   std::atomic<bool> sessionEnded{false};

   void mark(std::atomic<bool> &ended)
   {
      ended.store(true);
      std::lock_guard<std::mutex> hold(lock);
      changed.notify_all();
   }
};

void observe(ProcessObject &process, ExitWatch &watch, std::atomic<bool> &ended)
{
   process.setExitObserver([&watch, &ended] { watch.mark(ended); });
   if (process.getPid() < 1) {
      watch.mark(ended);
   }
}

} // namespace

int waitForDesktopEnd(ProcessObject &xserver, ProcessObject *session, bool *xserverFirst)
{
   ExitWatch watch;
   observe(xserver, watch, watch.xserverEnded);
   if (session != nullptr) {
      observe(*session, watch, watch.sessionEnded);
   }
   std::atomic<bool> &awaitedEnded = session != nullptr ? watch.sessionEnded : watch.xserverEnded;
   {
      std::unique_lock<std::mutex> hold(watch.lock);
      watch.changed.wait(hold, [&] { return awaitedEnded.load() || watch.xserverEnded.load(); });
      *xserverFirst = watch.xserverEnded.load() && (session == nullptr || !awaitedEnded.load());
      watch.changed.wait_for(hold, std::chrono::milliseconds(kSessionFollowMs),
                             [&] { return awaitedEnded.load(); });
   }
   xserver.setExitObserver(nullptr);
   if (session != nullptr) {
      session->setExitObserver(nullptr);
   }
   if (awaitedEnded.load()) {
      return session != nullptr ? session->lastWaitStatus() : xserver.lastWaitStatus();
   }
   return xserver.lastWaitStatus();
}
