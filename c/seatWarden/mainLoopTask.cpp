#include "mainLoopTask.h"

#include "agentLog.h"

#include <mutex>

namespace {

struct MainLoopGate {
   std::mutex lock;
   bool closed = false;
};

// Never destroyed: threads may schedule while the process ends.
MainLoopGate &gate()
{
   static MainLoopGate *instance = new MainLoopGate;
   return *instance;
}

} // namespace

bool scheduleOnMainLoop(PollerFunction fn, void *clientData, const char *what)
{
   MainLoopGate &g = gate();
   std::lock_guard<std::mutex> hold(g.lock);
   if (g.closed || !Poll_IsInitialized()) {
      LogWarn("%s: The poll loop is closed, %s dropped.\n", "scheduleOnMainLoop", what);
      return false;
   }
   if (Poll_Callback(POLL_CS_MAIN, 0, fn, clientData, POLL_REALTIME, 0, nullptr) !=
       POLL_STATUS_OK) {
      LogError("%s: Failed to schedule %s.\n", "scheduleOnMainLoop", what);
      return false;
   }
   return true;
}

void closeMainLoop()
{
   MainLoopGate &g = gate();
   std::lock_guard<std::mutex> hold(g.lock);
   g.closed = true;
}
