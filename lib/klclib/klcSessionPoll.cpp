// The host polls of a session: registration helpers, the clean-up poll and the performance
// poll that caches the session's figures for the performance logger.

#include "klcSession.h"

#include "asyncsocket.h"
#include "klcAsockBackend.h"
#include "klcBandwidth.h"
#include "klcEventAdapters.h"
#include "klcPerfDb.h"
#include "klcChannel.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcRecv.h"

#include <algorithm>

// Runs a session's periodic work through one-shot host polls that register themselves again while
// the session lives, and keeps the byte counts and bandwidth detector those polls report on. Each
// registration owns one session reference under its own tag: registering takes it, and either the
// callback's last line or a successful removal drops it. Callbacks do their work and decide on
// another round under the session lock, then register after leaving it. The performance poll turns
// running totals into rates by remembering the totals of its previous round.
bool KlcSessionRegisterPoll(KlcSession *session, KlcPollFn cb, uint64_t delayUs, uint32_t tag,
                            const char *what)
{
   KlcInstance *instance = session->instance;
   // The host is called without the session lock, so whatever a caller checked under the lock may
   // have changed by the time this returns.
   KlcUnlockAll unlocked(session->lock);
   // Read once into a local, so the null test and the call use the same pointer.
   auto pollCallback = instance->instanceBe.pollCallback;
   if (pollCallback == nullptr) {
      KLC_INFO("%s: instanceBe's pollCallback is NULL, KLC is probably uninitializing. Don't "
               "register transport pollCb for session:%u instance:%s\n",
               what, static_cast<uint32_t>(session->sessionId), instance->name.c_str());
      return false;
   }
   // Taken before the host learns of the session, because the poll may fire on another thread
   // before pollCallback returns and its callback drops a reference. On failure no callback comes,
   // so it is dropped here instead.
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

// Drops the poll's reference only when the host confirms the removal with 0. Otherwise the
// callback may already be running and will drop it itself; releasing here as well would count it
// twice.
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

// Removes the performance poll alone. The clean-up poll ends by itself once it finds the session
// neither started nor established.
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
      KlcAsockBackendCleanupChannelRecvMessages(session);
      again = session->state == kKlcSessionStarted || session->state == kKlcSessionEstablished;
   }
   if (again) {
      // The result can be ignored: a failed registration gives back its own reference, and the one
      // for this round is dropped below either way.
      KlcSessionRegisterPoll(session, KlcSessionCleanupTasksPollCb, kKlcSessionCleanupPeriodUs,
                             kKlcTagSessionCleanupTasks, "cleanup");
   }
   // Must stay the last use of session, as this may be the final reference. A new registration has
   // already taken its own.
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
      // The first round has no earlier totals, and an unmoved clock would divide by zero; both
      // leave the rates at 0. Otherwise 500000 bytes over 2000000 us give 250000 per second.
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
      // Scales seconds to whole microseconds, so 0.025 becomes 25000.
      f.rttAvg = session->bwd != nullptr
                     ? static_cast<uint64_t>(KlcBandwidthDetection_GetSmoothedRTT(session->bwd) *
                                             1e6)
                     : 0;
   }
   // Called after the lock is released, which works because f is a local copy.
   KlcLog_CachePerfFigures(f);
}

// Takes no lock, so the caller must hold the session's, as the performance poll does. Rate
// counters are given the growth since the last sync, value counters the totals.
void KlcSessionSyncCounters(KlcSession *session)
{
   KlcCounterSet &set = session->counters;
   if (!set.active) {
      return;
   }
   auto now = static_cast<uint64_t>(PerfCountersSystemTime());
   KlcIncrementRateCounter(&set, now, session->sentBytes - session->countersSyncedSent,
                           &set.pairs[0].rate);
   KlcSetValueCounter(&set, session->sentBytes, &set.pairs[0].value);
   KlcIncrementRateCounter(&set, now, session->recvedBytes - session->countersSyncedRecved,
                           &set.pairs[1].rate);
   KlcSetValueCounter(&set, session->recvedBytes, &set.pairs[1].value);
   KlcIncrementRateCounter(&set, now, session->bweAckedBytes - session->countersSyncedAcked,
                           &set.pairs[2].rate);
   // Bytes still unacknowledged. Capping the subtrahend keeps the unsigned result from wrapping:
   // 1000 sent and 1200 acked give 0.
   KlcSetValueCounter(&set,
                      session->protocolBytesSent -
                          std::min(session->protocolBytesSent, session->bweAckedBytes),
                      &set.pairs[2].value);
   // Moved only after the increments above have used the old marks; earlier, the differences would
   // be 0.
   session->countersSyncedSent = session->sentBytes;
   session->countersSyncedRecved = session->recvedBytes;
   session->countersSyncedAcked = session->bweAckedBytes;
   KlcSetValueCounter(&set, session->sentMsgs, &set.values[0]);
   KlcSetValueCounter(&set, session->recvedMsgs, &set.values[1]);
   KlcSetValueCounter(&set, session->klcAckSentNr, &set.values[2]);
   KlcSetValueCounter(&set, session->mptAckSentNr, &set.values[3]);
   KlcSetValueCounter(&set, session->reconnectCount, &set.values[4]);
}

void KlcEnableBandwidthEstimation(KlcSession *session)
{
   bool failed = false;
   {
      KlcSessionLock guard(session);
      if (session->bwd == nullptr) {
         KLC_INFO("Initializing KlcBandwidthDetection for session: 0x%p, sessionId: %d\n",
                  static_cast<void *>(session), session->sessionId);
         session->bwd = KlcBandwidthDetection_Init(session);
      }
      if (!session->bwd->started) {
         // A detector started before lost its transport: what was in flight there is never
         // acknowledged, so the count starts again from nothing.
         bool restart = session->bwd->stopped;
         if (!KlcBandwidthDetection_Start(session->bwd)) {
            failed = true;
         } else {
            // On a first start with 5000 sent and 3000 acked, the detector is told of 2000 bytes
            // in flight, and the counts are rebased to 2000 sent and 0 acked, which keeps the same
            // difference.
            uint64_t unacked = restart ? 0
                                       : session->protocolBytesSent -
                                             std::min(session->protocolBytesSent,
                                                      session->bweAckedBytes);
            KlcBandwidthDetection_OnBytesSent(session->bwd, unacked);
            session->bweAckedBytes = 0;
            session->protocolBytesSent = unacked;
            KLC_INFO("KlcBandwidthDetection enabled and started for session: 0x%p, sessionId: "
                     "%d\n",
                     static_cast<void *>(session), session->sessionId);
         }
      }
   }
   // The error handler needs the lock but event dispatch runs without it, so the failure is
   // carried out of the block above in a flag.
   if (failed) {
      bool dispatch;
      {
         KlcSessionLock guard(session);
         dispatch = KlcSessionErrorHandler(session, KLC_STATUS_PROTOCOL_ERROR);
      }
      if (dispatch) {
         KlcDispatchEvents(session->instance);
      }
   }
}

// Stops the detector but keeps the object, so a later enable finds it and starts it again.
void KlcDisableBandwidthEstimation(KlcSession *session)
{
   KlcSessionLock guard(session);
   if (session->bwd != nullptr && session->bwd->started) {
      KlcBandwidthDetection_Stop(session->bwd);
   }
}

bool KlcIsPeerRejected(AsyncSocket *asock)
{
   int error = AsyncSocket_GetWebSocketError(asock);
   return error == ASOCKERR_WEBSOCKETUPGRADEFAILED || error == ASOCKERR_WEBSOCKETTOOMANYCONNECTION;
}

void KlcSessionPerfPollCb(void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   KlcSessionCachePerfData(session);
   {
      KlcSessionLock guard(session);
      KlcSessionSyncCounters(session);
   }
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
