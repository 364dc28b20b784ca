// The host polls of a session: registration helpers, the clean-up poll and the performance
// poll that caches the session's figures for the performance logger.

#include "klcSession.h"

#include "klcBandwidth.h"
#include "klcChannel.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcRecv.h"

bool KlcSessionRegisterPoll(KlcSession *session, KlcPollFn cb, uint64_t delayUs, uint32_t tag,
                            const char *what)
{
   KlcInstance *instance = session->instance;
   KlcUnlockAll unlocked(session->lock);
   auto pollCallback = instance->instanceBe.pollCallback;
   if (pollCallback == nullptr) {
      KLC_INFO("%s: instanceBe's pollCallback is NULL, KLC is probably uninitializing. Don't "
               "register transport pollCb for session:%u instance:%s\n",
               what, static_cast<uint32_t>(session->sessionId), instance->name.c_str());
      return false;
   }
   KlcAddRefSession(session, tag, __func__);
   uint32_t status = pollCallback(cb, session, 0, delayUs);
   if (status != 0) {
      KLC_ERROR("Failed to register %s poll, instance: %s, session: 0x%p, sessionId: %d, status: "
                "%u\n",
                what, instance->name.c_str(), static_cast<void *>(session), session->sessionId,
                status);
      KlcReleaseSession(session, tag, __func__);
      return false;
   }
   return true;
}

bool KlcSessionUnregisterPoll(KlcSession *session, KlcPollFn cb, uint32_t tag)
{
   KlcInstance *instance = session->instance;
   KlcUnlockAll unlocked(session->lock);
   auto pollRemove = instance->instanceBe.pollRemove;
   if (pollRemove == nullptr || pollRemove(cb, session, 0) != 0) {
      KLC_DEBUG("%s: no registration to remove for session %d\n", __func__, session->sessionId);
      return false;
   }
   KlcReleaseSession(session, tag, __func__);
   return true;
}

void KlcStopSessionPolls(KlcSession *session)
{
   if (session->collectsCounters) {
      KlcSessionUnregisterPoll(session, KlcSessionPerfPollCb, kKlcTagPerfPoll);
   }
}

void KlcSessionCleanupTasksPollCb(void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   bool again = false;
   {
      KlcSessionLock guard(session);
      if (session->recvState != nullptr) {
         KlcRecvStateCleanupRecvMessages(session, session->recvState);
      }
      again = session->state == kKlcSessionStarted || session->state == kKlcSessionEstablished;
   }
   if (again) {
      KlcSessionRegisterPoll(session, KlcSessionCleanupTasksPollCb, kKlcSessionCleanupPeriodUs,
                             kKlcTagSessionCleanupTasks, "cleanup");
   }
   KlcReleaseSession(session, kKlcTagSessionCleanupTasks, __func__);
}

void KlcSessionCachePerfData(KlcSession *session)
{
   KlcPerfFigures f{};
   {
      KlcSessionLock guard(session);
      uint64_t queued = 0;
      KlcListForEach<KlcChannel>(&session->channels,
                                 [&](KlcChannel *c) { queued += c->currentQueuedBytes; });
      uint64_t now = KlcNowUs();
      if (session->perfLastUs != 0 && now > session->perfLastUs) {
         double seconds = static_cast<double>(now - session->perfLastUs) / 1e6;
         f.inBps = static_cast<double>(session->recvedBytes - session->perfLastRecved) / seconds;
         f.sendBps = static_cast<double>(session->sentBytes - session->perfLastSent) / seconds;
      }
      session->perfLastUs = now;
      session->perfLastSent = session->sentBytes;
      session->perfLastRecved = session->recvedBytes;
      f.inQueueBytes = session->undeliveredRecvBytes;
      f.sendQueueBytes = queued;
      f.msgSchedulePeriodAvg = kKlcSessionPerfPeriodUs;
      f.bandwidthAvg = session->bwd != nullptr
                           ? static_cast<uint64_t>(
                                 KlcBandwidthDetection_GetImmediateBandwidth(session->bwd, 0))
                           : 0;
      f.maxInFlightAvg = session->config.bandwidthMaxInFlight;
      f.bytesToSendAvg = session->intervalSent;
      f.inFlightBytesAvg = static_cast<uint64_t>(session->smoothedInFlight);
      f.rttAvg = session->bwd != nullptr
                     ? static_cast<uint64_t>(KlcBandwidthDetection_GetSmoothedRTT(session->bwd) *
                                             1e6)
                     : 0;
   }
   KlcLog_CachePerfFigures(f);
}

void KlcSessionPerfPollCb(void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   KlcSessionCachePerfData(session);
   bool again;
   {
      KlcSessionLock guard(session);
      again = KlcSessionIsLive(session);
   }
   if (again) {
      KlcSessionRegisterPoll(session, KlcSessionPerfPollCb, kKlcSessionPerfPeriodUs,
                             kKlcTagPerfPoll, "performance");
   }
   KlcReleaseSession(session, kKlcTagPerfPoll, __func__);
}
