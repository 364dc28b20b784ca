// The per-session send thread: it runs a dispatch pass every timer resolution while work waits,
// sleeps until woken when there is none, and drives the close sequence once the queues are empty.

#include "klcDebug.h"
#include "klcEventAdapters.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcMpt.h"
#include "klcSend.h"
#include "klcSession.h"
#include "vthread.h"

namespace {

constexpr MX_Rank kSendThreadLockRank = 0xF0000010;
constexpr uint64_t kForever = UINT64_MAX;

void sendThreadBody(void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   KlcInstance *instance = session->instance;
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
         session->pollCmd.compare_exchange_strong(expected, kKlcPollCmdDispatch);
         interval = KlcGetTimerResolution(session);
      }
   }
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

} // namespace

bool KlcInitDispatchSendPoll(KlcSession *session)
{
   KlcInstance *instance = session->instance;
   if ((instance->flags.load() & KLC_INSTANCE_FLAG_SEND_THREAD) == 0) {
      return true;
   }
   session->dispatchSendLock = MXUser_CreateExclLock("klcDispatchSendThread", kSendThreadLockRank);
   session->dispatchSendCond = MXUser_CreateCondVarExclLock(session->dispatchSendLock);
   session->hasSendThread = true;
   session->sendThreadRunning = true;
   session->pollCmd = kKlcPollCmdDispatch;
   KlcAddRefSession(session, kKlcTagDispatchSendPoll, __func__);
   KlcSessionLock guard(session); // the thread starts once the caller has set it up
   VThreadID id = 0;
   if (!VThread_CreateThread(sendThreadBody, session, "KLC dispatch send", &id)) {
      session->hasSendThread = false;
      session->sendThreadRunning = false;
      KlcReleaseSession(session, kKlcTagDispatchSendPoll, __func__);
      KLC_WARN("Failed to start send dispatch poll thread, instance: %s, sessionId: %d\n",
               instance->name.c_str(), session->sessionId);
      return false;
   }
   session->dispatchSendThread = id;
   return true;
}

void KlcStopDispatchSendPoll(KlcSession *session)
{
   if (!session->hasSendThread) {
      return;
   }
   KLC_INFO("Stopping send dispatch poll thread, instance: %s, sessionId: %d\n",
            session->instance->name.c_str(), session->sessionId);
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

void KlcDispatchSendPollWake(KlcSession *session, int32_t cmd)
{
   if (!session->hasSendThread) {
      return;
   }
   KlcSessionLock guard(session);
   if (session->pollCmd.load() != kKlcPollCmdStop) {
      session->pollCmd = cmd;
   }
   if (!session->sendThreadRunning || VThreadBase_CurID() == session->dispatchSendThreadId) {
      return;
   }
   MXUser_AcquireExclLock(session->dispatchSendLock);
   session->sendThreadWake = true;
   MXUser_BroadcastCondVar(session->dispatchSendCond);
   MXUser_ReleaseExclLock(session->dispatchSendLock);
}

bool KlcDispatchSendPollWait(KlcSession *session, uint64_t us)
{
   bool timedOut = false;
   {
      KlcUnlockAll unlocked(session->lock);
      MXUser_AcquireExclLock(session->dispatchSendLock);
      if (!session->sendThreadWake) {
         if (us == kForever) {
            while (!session->sendThreadWake) {
               MXUser_WaitCondVarExclLock(session->dispatchSendLock, session->dispatchSendCond);
            }
         } else {
            uint64_t end = KlcNowUs() + us;
            for (uint64_t now = KlcNowUs(); !session->sendThreadWake && now < end;
                 now = KlcNowUs()) {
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
