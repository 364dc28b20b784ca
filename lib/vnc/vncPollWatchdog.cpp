// The poll watchdog: heartbeats on the watched poll threads, checks on the "poll-watch" thread.
//
// The set-up and the heartbeats run on poll threads while VNCPoll_StopWatchdog may run on any
// thread; the life-cycle mutex orders them, so that a heartbeat or a set-up already in flight when
// the watchdog stops finds the state gone and does nothing.

#include "vncPoll.h"
#include "vncPollInt.h"

#include "config.h"
#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "vthread.h"

#include <atomic>
#include <mutex>

namespace {

constexpr uint32_t kWatchdogRank = 0xff000000u;

struct WatchEntry {
   const char *label;
   PollClass pollClass;
   VThreadID threadId; // of the first heartbeat, kept for the life of the process
   double lastBeatSec; // 0 until the first heartbeat
};

// The watched poll classes; read and written under the "poll-watch" lock.
WatchEntry gEntries[] = {
    {"kest", POLL_CLASS_MAIN, 0, 0.0},
    {"flarnSocket", POLL_CLASS_SOCKET, 0, 0.0},
};

struct WatchdogState {
   bool wanted = false; // started and not stopped since
   int64_t heartbeatMsec = 0;
   int64_t warnMsec = 0; // thresholds from the last heartbeat, 0 = off
   int64_t panicMsec = 0;
   VNCLock *lock = nullptr; // non-null while the thread runs
   VNCCondVar *cv = nullptr;
   VThreadID thread = 0;
   bool stop = false; // under lock
};

std::mutex gLifecycle;
WatchdogState gState;
std::atomic<uint32_t> gCheckIntervalMsec{5000};

double nowSec()
{
   return (double)Hostinfo_SystemTimerNS() * 1e-9;
}

void VNCPollWatchdogPeriodicCallback(void *clientData);

PollClassSet classSetOf(const WatchEntry &entry)
{
   return (PollClassSet)1 << entry.pollClass;
}

void watchdogThread(void * /*arg*/)
{
   const double warnSec = gState.warnMsec / 1000.0;
   const double panicSec = gState.panicMsec / 1000.0;
   Log("vncPoll: watchdog thread is alive.");
   VNCLock_Acquire(gState.lock, "watchdogThread");
   while (!gState.stop) {
      VNCCondVar_TimedWait(gState.lock, gState.cv, gCheckIntervalMsec.load(), "watchdogThread");
      const double now = nowSec();
      for (const WatchEntry &entry : gEntries) {
         if (entry.lastBeatSec == 0.0) {
            continue;
         }
         const double silentSec = now - entry.lastBeatSec;
         if (panicSec > 0.1 && now > entry.lastBeatSec + panicSec) {
            Panic("vncPoll: **** %s poll thread 0x%04x is blocked! Last heartbeat was seen %.1lf "
                  "seconds ago.",
                  entry.label, (unsigned)entry.threadId, silentSec);
         } else if (warnSec > 0.1 && now > entry.lastBeatSec + warnSec) {
            Warning("vncPoll: **** %s poll thread 0x%04x is blocked! Last heartbeat was seen %.1lf "
                    "seconds ago.",
                    entry.label, (unsigned)entry.threadId, silentSec);
         }
      }
   }
   VNCLock_Release(gState.lock);
   Log("vncPoll: watchdog thread is exiting.");
}

void heartbeat(WatchEntry *entry)
{
   std::lock_guard<std::mutex> guard(gLifecycle);
   if (gState.lock == nullptr) {
      return;
   }
   VNCLock_Acquire(gState.lock, "heartbeat");
   if (entry->lastBeatSec == 0.0) {
      entry->threadId = VThreadBase_CurID();
   }
   entry->lastBeatSec = nowSec();
   VNCLock_Release(gState.lock);
}

void setup()
{
   std::lock_guard<std::mutex> guard(gLifecycle);
   if (!gState.wanted || gState.lock != nullptr) {
      return;
   }
   const int32_t heartbeatMsec = Config_GetLong(1000, "vncPoll.heartbeatMsec");
   const int32_t warnMsec = Config_GetLong(5000, "vncPoll.heartbeatWarnMsec");
   const int32_t panicMsec = Config_GetLong(0, "vncPoll.heartbeatPanicMsec");
   gState.heartbeatMsec = heartbeatMsec;
   gState.warnMsec = warnMsec != 0 ? (int64_t)warnMsec + heartbeatMsec : 0;
   gState.panicMsec = panicMsec != 0 ? (int64_t)panicMsec + heartbeatMsec : 0;
   // A negative period would make the heartbeat timer spin; it disables the watchdog as 0 does.
   if (heartbeatMsec <= 0 || (gState.warnMsec == 0 && gState.panicMsec == 0)) {
      Log("vncPoll: watchdog is disabled.");
      return;
   }
   gState.lock = VNCLock_Create("poll-watch", kWatchdogRank);
   gState.cv = VNCCondVar_Create(gState.lock);
   gState.stop = false;
   if (!VThread_CreateThread(watchdogThread, nullptr, "poll-watch", &gState.thread)) {
      Warning("vncPoll: Cannot create poll watchdog thread.\n");
      VNCCondVar_Destroy(gState.cv);
      VNCLock_Destroy(gState.lock);
      gState.cv = nullptr;
      gState.lock = nullptr;
      return;
   }
   for (WatchEntry &entry : gEntries) {
      int status =
          Poll_Callback(classSetOf(entry), POLL_FLAG_PERIODIC, VNCPollWatchdogPeriodicCallback,
                        &entry, POLL_REALTIME, gState.heartbeatMsec * 1000, nullptr);
      if (status != POLL_STATUS_OK) {
         Panic("%s: Poll_Callback returned %u\n", "VNCPollHandleFailure", (unsigned)status);
      }
   }
}

// The set-up when given no entry, the heartbeat of an entry otherwise.
void VNCPollWatchdogPeriodicCallback(void *clientData)
{
   if (clientData == nullptr) {
      setup();
   } else {
      heartbeat(static_cast<WatchEntry *>(clientData));
   }
}

} // namespace

void VNCPollWatchdogSetCheckIntervalMs(uint32_t msec)
{
   gCheckIntervalMsec.store(msec);
}

void VNCPoll_StartWatchdog(void)
{
   {
      std::lock_guard<std::mutex> guard(gLifecycle);
      gState.wanted = true;
   }
   VNCPoll_CallbackInt(VNCPollWatchdogPeriodicCallback, "VNCPollWatchdogPeriodicCallback");
}

void VNCPoll_StopWatchdog(void)
{
   for (WatchEntry &entry : gEntries) {
      Poll_CallbackRemove(classSetOf(entry), POLL_FLAG_PERIODIC, VNCPollWatchdogPeriodicCallback,
                          &entry, POLL_REALTIME);
   }
   VNCPoll_Remove(VNCPollWatchdogPeriodicCallback);

   std::lock_guard<std::mutex> guard(gLifecycle);
   gState.wanted = false;
   if (gState.lock == nullptr) {
      return;
   }
   VNCLock_Acquire(gState.lock, "VNCPoll_StopWatchdog");
   gState.stop = true;
   VNCCondVar_Signal(gState.cv);
   VNCLock_Release(gState.lock);
   VThread_DestroyThread(gState.thread);
   VNCCondVar_Destroy(gState.cv);
   VNCLock_Destroy(gState.lock);
   gState = WatchdogState();
}
