// The per-session send thread: it runs a dispatch pass every timer resolution while work waits,
// sleeps until woken when there is none, and drives the close sequence once the queues are empty.
// Session open only prepares its lock and condition variable; the thread itself starts with the
// first wake-up that hands it work. Starting a thread waits until it runs, which under load costs
// milliseconds, and the passes of a session handshake all run on the callers' threads.

#include "klcDebug.h"
#include "klcEventAdapters.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcMpt.h"
#include "klcSend.h"
#include "klcSession.h"
#include "vthread.h"

namespace {

// Taken inside the session lock by startSendThread and KlcDispatchSendPollWake.
// KlcDispatchSendPollWait keeps to the same order by letting go of the session lock before it
// takes this one.
constexpr MX_Rank kSendThreadLockRank = 0xF0000010;
constexpr uint64_t kForever = UINT64_MAX;

// Owns the session reference that startSendThread took and drops it on exit. The loop holds the
// session lock except during the wait, the pass and the sending of the close message.
void sendThreadBody(void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   KlcInstance *instance = session->instance;
   // startSendThread runs under this lock, so the new thread is held up here until
   // dispatchSendThread has been stored; the exit path reads that field.
   MXUser_AcquireRecLock(session->lock);
   session->dispatchSendThreadId = VThreadBase_CurID();
   uint64_t interval = KlcGetTimerResolution(session);
   KLC_INFO("Send dispatch poll thread start using poll %uus, instance: %s\n",
            static_cast<uint32_t>(interval), instance->name.c_str());
   if (session->pollCmd.load() != kKlcPollCmdStop) {
      session->pollCmd = kKlcPollCmdDispatch;
   }
   while (session->pollCmd.load() != kKlcPollCmdStop) {
      KlcDispatchSendPollWait(session, interval);
      // The command is read after the wait because the wait released the lock. A restart skips the
      // pass this time: the exchange below turns it into a dispatch, whose pass follows one timer
      // resolution later.
      if (session->pollCmd.load() == kKlcPollCmdDispatch) {
         KlcUnlockAll unlocked(session->lock);
         KlcDoDispatchSendQueues(session, kKlcTriggerPollThread);
      }
      if (KlcCloseSeqSendPending(session)) {
         KlcUnlockAll unlocked(session->lock);
         KlcSendSessionCloseMsg(session);
         KlcDispatchEvents(instance);
      }
      int32_t cmd = session->pollCmd.load();
      if (cmd == kKlcPollCmdStop) {
         break;
      }
      if (cmd == kKlcPollCmdNoWork) {
         interval = kForever;
      } else {
         int32_t expected = cmd;
         // Replaces just the value read above, so a different command stored since then is not
         // overwritten. Passes repeat every resolution until the command becomes no-work or stop.
         session->pollCmd.compare_exchange_strong(expected, kKlcPollCmdDispatch);
         interval = KlcGetTimerResolution(session);
      }
   }
   // Copied out because the release below may destroy the session, and this field with it.
   VThreadID self = session->dispatchSendThread;
   session->dispatchSendThread = 0;
   session->sendThreadRunning = false;
   MXUser_ReleaseRecLock(session->lock);
   KLC_INFO("Send dispatch poll thread exit, instance: %s, sessionId: %d\n",
            instance->name.c_str(), session->sessionId);
   KlcReleaseSession(session, kKlcTagDispatchSendPoll, __func__);
   if (self != 0) {
      VThread_DestroyThread(self);
   }
}

// Starts the thread (session lock held); a pass runs at once when passNow, else after one timer
// resolution. When the thread cannot be created the session, and the instance from now on, send
// without one.
bool startSendThread(KlcSession *session, bool passNow)
{
   KlcInstance *instance = session->instance;
   KlcAddRefSession(session, kKlcTagDispatchSendPoll, __func__);
   session->sendThreadRunning = true;
   if (passNow) {
      MXUser_AcquireExclLock(session->dispatchSendLock);
      // Set beforehand so that the first wait returns at once and the body, which begins with the
      // dispatch command, runs a pass. Without it that wait first runs its 10 ms out.
      session->sendThreadWake = true;
      MXUser_ReleaseExclLock(session->dispatchSendLock);
   }
   VThreadID id = 0;
   if (!VThread_CreateThread(sendThreadBody, session, "KLC dispatch send", &id)) {
      // Wake-ups for this session return false from now on, and the instance flags changed below
      // make KlcInitDispatchSendPoll skip the sessions opened later.
      session->hasSendThread = false;
      session->sendThreadRunning = false;
      KlcReleaseSession(session, kKlcTagDispatchSendPoll, __func__);
      KLC_WARN("Failed to start send dispatch poll thread, instance: %s, sessionId: %d\n",
               instance->name.c_str(), session->sessionId);
      instance->flags.fetch_and(~KLC_INSTANCE_FLAG_SEND_THREAD);
      instance->flags.fetch_or(KLC_INSTANCE_FLAG_DEFER_SENDS);
      return false;
   }
   session->dispatchSendThread = id;
   return true;
}

} // namespace

void KlcInitDispatchSendPoll(KlcSession *session)
{
   KlcInstance *instance = session->instance;
   if ((instance->flags.load() & KLC_INSTANCE_FLAG_SEND_THREAD) == 0) {
      return;
   }
   session->dispatchSendLock = MXUser_CreateExclLock("klcDispatchSendThread", kSendThreadLockRank);
   session->dispatchSendCond = MXUser_CreateCondVarExclLock(session->dispatchSendLock);
   KlcSessionLock guard(session);
   // Set once the lock and condition variable exist, because a wake-up may use them as soon as it
   // sees this flag.
   session->hasSendThread = true;
   session->pollCmd = kKlcPollCmdDispatch;
}

void KlcStopDispatchSendPoll(KlcSession *session)
{
   KlcSessionLock guard(session);
   if (!session->hasSendThread) {
      return;
   }
   KLC_INFO("Stopping send dispatch poll thread, instance: %s, sessionId: %d\n",
            session->instance->name.c_str(), session->sessionId);
   // Returns without waiting for the thread to end. If the thread was never started, the recorded
   // stop keeps later wake-ups from starting it.
   KlcDispatchSendPollWake(session, kKlcPollCmdStop);
}

void KlcUninitDispatchSendPoll(KlcSession *session)
{
   MXUser_DestroyCondVar(session->dispatchSendCond);
   session->dispatchSendCond = nullptr;
   if (session->dispatchSendLock != nullptr) {
      MXUser_DestroyExclLock(session->dispatchSendLock);
      session->dispatchSendLock = nullptr;
   }
}

bool KlcDispatchSendPollWake(KlcSession *session, int32_t cmd)
{
   KlcSessionLock guard(session);
   if (!session->hasSendThread) {
      return false;
   }
   if (session->pollCmd.load() != kKlcPollCmdStop) {
      session->pollCmd = cmd;
   }
   if (!session->sendThreadStarted) {
      // Work to do starts the thread, unless the session already stopped it.
      bool work = cmd == kKlcPollCmdRestart || cmd == kKlcPollCmdDispatch;
      if (!work || session->pollCmd.load() == kKlcPollCmdStop) {
         return true;
      }
      session->sendThreadStarted = true;
      return startSendThread(session, cmd == kKlcPollCmdDispatch);
   }
   // On the send thread itself storing the command is enough, since the loop reads it again after
   // the pass.
   if (!session->sendThreadRunning || VThreadBase_CurID() == session->dispatchSendThreadId) {
      return true;
   }
   MXUser_AcquireExclLock(session->dispatchSendLock);
   session->sendThreadWake = true;
   MXUser_BroadcastCondVar(session->dispatchSendCond);
   MXUser_ReleaseExclLock(session->dispatchSendLock);
   return true;
}

bool KlcDispatchSendPollWait(KlcSession *session, uint64_t us)
{
   bool timedOut = false;
   {
      KlcUnlockAll unlocked(session->lock);
      MXUser_AcquireExclLock(session->dispatchSendLock);
      // A wake-up that arrived during a pass has left the flag set; the sleep is then skipped and
      // the wake-up is not lost.
      if (!session->sendThreadWake) {
         if (us == kForever) {
            while (!session->sendThreadWake) {
               MXUser_WaitCondVarExclLock(session->dispatchSendLock, session->dispatchSendCond);
            }
         } else {
            uint64_t end = KlcNowUs() + us;
            for (uint64_t now = KlcNowUs(); !session->sendThreadWake && now < end;
                 now = KlcNowUs()) {
               // Rounded up to whole milliseconds: with 1 us left, (1 + 999) / 1000 gives 1 ms,
               // where plain division would give 0 and make the loop spin.
               auto ms = static_cast<uint32_t>((end - now + 999) / 1000);
               MXUser_TimedWaitCondVarExclLock(session->dispatchSendLock,
                                               session->dispatchSendCond, ms);
            }
            timedOut = !session->sendThreadWake;
         }
      }
      session->sendThreadWake = false;
      MXUser_ReleaseExclLock(session->dispatchSendLock);
   }
   return timedOut;
}

bool KlcCloseSeqSendPending(KlcSession *session)
{
   KlcSessionLock guard(session);
   return session->negotiated.caps.closeSeq && session->state == kKlcSessionClosing &&
          session->closeConfig == KLC_SESSION_CLOSE_GRACEFUL && !session->localCloseSent &&
          !KlcIsAnyDataQueued(session);
}
