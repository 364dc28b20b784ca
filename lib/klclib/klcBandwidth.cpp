// The session's bandwidth detector: configuration, RTT probes and the pass budget.

#include "klcBandwidth.h"

#include "config.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcMsg.h"
#include "klcSend.h"
#include "klcSession.h"
#include "klcWire.h"
#include "klclibSession.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Looks the key up under the "klc" prefix, so "rttIntervalMS" is read as "klc.rttIntervalMS"; dflt
// is handed on as the fallback.
double keyDouble(double dflt, const char *key)
{
   return Config_GetDouble(dflt, "%s.%s", "klc", key);
}

int32_t keyLong(int32_t dflt, const char *key)
{
   return Config_GetLong(dflt, "%s.%s", "klc", key);
}

// The "minimumBandwidthBitRate" and "maximumBandwidthBitRate" keys hold byte rates despite their
// names (configurations rely on it); "fixedBandwidthBitRate" is in bits per second.
KlcBweKeys readKeys()
{
   // A default-constructed KlcBweKeys supplies the defaults: the fields below are passed as their
   // own fallback, so changing a default means changing the initializer in the struct, not this
   // function.
   KlcBweKeys k;
   k.bandwidthMultiplier = keyDouble(k.bandwidthMultiplier, "bandwidthMultiplier");
   k.rttIntervalMs = keyLong(k.rttIntervalMs, "rttIntervalMS");
   k.rttHistorySize = keyLong(k.rttHistorySize, "rttHistorySize");
   k.minimumBandwidthBitRate = keyDouble(k.minimumBandwidthBitRate, "minimumBandwidthBitRate");
   k.maximumBandwidthBitRate = keyDouble(k.maximumBandwidthBitRate, "maximumBandwidthBitRate");
   k.fixedBandwidthBitRate = keyDouble(k.fixedBandwidthBitRate, "fixedBandwidthBitRate");
   k.eventHistorySize = keyLong(k.eventHistorySize, "eventHistorySize");
   k.stableEventCountThreshold = keyLong(k.stableEventCountThreshold, "stableEventCountThreshold");
   k.bandwidthProbeMultiplier = keyDouble(k.bandwidthProbeMultiplier, "bandwidthProbeMultiplier");
   k.probeIntervalSec = keyLong(k.probeIntervalSec, "probeIntervalSec");
   k.rateReduceProbeIntervalSec =
       keyLong(k.rateReduceProbeIntervalSec, "rateReduceProbeIntervalSec");
   k.probeRateReduction = keyDouble(k.probeRateReduction, "ProbeRateReduction");
   k.minAverageEventTimeSize = keyLong(k.minAverageEventTimeSize, "MinAverageEventTimeSize");
   k.statsLoggingPeriodSec = keyLong(k.statsLoggingPeriodSec, "BandwidthStatsLoggingPeriodSec");
   k.maxEventSendTimeIncrease = keyLong(k.maxEventSendTimeIncrease, "MaxEventSendTimeIncrease");
   k.initialEventSendTimeAvgWeightThreshold =
       keyLong(k.initialEventSendTimeAvgWeightThreshold, "initialEventSendTimeAvgWeightThreshold");
   k.initialProbeEventCount = keyLong(k.initialProbeEventCount, "initialProbeEventCount");
   // The exception to the pattern: the default is the literal 1, not the field's initial value,
   // and any nonzero number enables the probe.
   k.lowBwProbeEnabled = keyLong(1, "lowBwProbeEnabled") != 0;
   k.lowBwProbeRateFloor = keyDouble(k.lowBwProbeRateFloor, "lowBwProbeRateFloor");
   k.lowBwProbeMsgLen = keyLong(k.lowBwProbeMsgLen, "lowBwProbeMsgLen");
   k.lowBwProbeMsgCount = keyLong(k.lowBwProbeMsgCount, "lowBwProbeMsgCount");
   k.lowBwProbeSendPeriodMs = keyLong(k.lowBwProbeSendPeriodMs, "lowBwProbeSendPeriodMs");
   k.lowBwProbeMinPeriodMs = keyLong(k.lowBwProbeMinPeriodMs, "lowBwProbeMinPeriodMs");
   k.minProbePeriodBytesToSend = keyLong(k.minProbePeriodBytesToSend, "minProbePeriodBytesToSend");
   k.maxEventSendTimeIncreaseThreshold =
       keyLong(k.maxEventSendTimeIncreaseThreshold, "MaxEventSendTimeIncreaseThreshold");
   return k;
}

// Rates are held in bytes per second and divided by 1000 for the line, so 1250000 prints as
// 1250.00KBps. Probe intervals stay in microseconds, while the statistics period is cut to whole
// seconds. The arguments must keep the order and types of the format string.
void logConfig(const KlcBweConfig &c, int32_t maxIncrease)
{
   KLC_INFO("b/w multiplier: %.2f, b/w probe multiplier: %.2f, minimum byte rate: %.2fKBps, "
            "maximum byte rate: %.2fKBps, event history count %u, stable event count threshold "
            "%u, probe interval: %uus, rate reduction probe interval: %uus, probe rate reduction: "
            "%.2f, average event send time max increase: %d, min average event time size: %u, "
            "bandwidth stats logging period sec: %u, fixed rate: %.2fKBps, max event send time "
            "increase %u, low b/w probe probe enabled: %s, low b/w probe rate floor: %.2fKBps, low "
            "b/w probe msg size bytes: %u, low b/w probe msg count: %u, low b/w probe msg period "
            "ms: %u, low b/w probe min period ms: %u, min probe period bytes to send: %lu, max "
            "event send time increase stable event count %u\n",
            c.bandwidthMultiplier, c.bandwidthProbeMultiplier, c.minRate / 1000, c.maxRate / 1000,
            c.eventHistorySize, c.stableEventCountThreshold, c.probeIntervalUs,
            c.rateReduceProbeIntervalUs, c.probeRateReduction, maxIncrease,
            c.minAverageEventTimeSize, c.statsLogPeriodUs / 1000000, c.fixedRate / 1000,
            c.maxEventSendTimeIncrease, c.lowBwProbeEnabled ? "true" : "false",
            c.lowBwProbeRateFloor / 1000, c.lowBwProbeMsgLen, c.lowBwProbeMsgCount,
            c.lowBwProbeSendPeriodMs, c.lowBwProbeMinPeriodMs,
            static_cast<unsigned long>(c.minProbePeriodBytesToSend),
            static_cast<unsigned>(c.maxEventSendTimeIncreaseThreshold));
}

// Gate for nearly every entry point: it accepts null, so callers may pass session->bwd unchecked.
// The configuration flag is read on each call rather than remembered, so the answer follows its
// current value.
bool active(const KlcBandwidthDetection *bwd)
{
   return bwd != nullptr && !bwd->session->config.disableBandwidthDetection;
}

const char *nameOf(const KlcSession *session)
{
   return session->instance->name.c_str();
}

// Queues an RTT request when none is outstanding (session lock held).
bool queueRttRequest(KlcSession *session)
{
   KlcBandwidthDetection *bwd = session->bwd;
   // OnRttRequestSent has to stay last. It takes the current time for the request, and the short
   // circuit keeps it from being told of a request that the earlier conditions would stop from
   // being queued.
   if (!active(bwd) || !bwd->started || session->state != kKlcSessionEstablished ||
       session->ctrlChannel == nullptr || !bwd->est.OnRttRequestSent(KlcNowUs())) {
      return false;
   }
   size_t size = 0;
   uint8_t *request = KlcBuildRTT(&size);
   KlcQueueCtrlMessage(session, request, size, kKlcQueuePinned);
   return true;
}

} // namespace

// The new detector has no poll armed and is not started; KlcBandwidthDetection_Start does that.
// The caller owns the result and gives it back through KlcBandwidthDetection_Uninit.
KlcBandwidthDetection *KlcBandwidthDetection_Init(KlcSession *session)
{
   KlcBweKeys keys = readKeys();
   KlcBweConfig config = KlcBweConfigFromKeys(keys);
   logConfig(config, keyLong(2, "averageEventSendTimeMaxIncrease"));
   return new KlcBandwidthDetection(session, config);
}

// Only frees the memory, and null is fine. Polls and probe are not touched here, so
// KlcBandwidthDetection_Close has to run first.
void KlcBandwidthDetection_Uninit(KlcBandwidthDetection *bwd)
{
   delete bwd;
}

namespace {

// Registers a periodic poll of the session (session lock released around the call); false
// when it could not be registered. The registration holds a session reference under tag.
bool armPoll(KlcSession *session, KlcPollFn cb, uint32_t periodUs, uint32_t tag)
{
   auto pollCallback = session->instance->instanceBe.pollCallback;
   // A period of 0 is treated like a missing poll function: nothing is registered and no reference
   // is taken.
   if (pollCallback == nullptr || periodUs == 0) {
      return false;
   }
   // Taken before the registration because the callback may fire before pollCallback returns, and
   // it is given the bare session pointer. The failure path below returns the reference.
   KlcAddRefSession(session, tag, __func__);
   uint32_t status;
   {
      // The session may change while the lock is dropped, even lose its detector, so a caller must
      // check its state again after armPoll returns.
      KlcUnlockAll unlocked(session->lock);
      status = pollCallback(cb, session, KLC_POLL_FLAG_PERIODIC, periodUs);
   }
   if (status != 0) {
      KlcReleaseSession(session, tag, __func__);
   }
   return status == 0;
}

// Undoes a successful armPoll; cb and tag must be the same pair that was used there. The session
// lock is dropped around the removal, so callers clear their own flags first.
void disarmPoll(KlcSession *session, KlcPollFn cb, uint32_t tag, const char *what)
{
   auto pollRemove = session->instance->instanceBe.pollRemove;
   // Starts as a failure, so an instance without pollRemove takes the error path below.
   uint32_t status = 1;
   if (pollRemove != nullptr) {
      KlcUnlockAll unlocked(session->lock);
      status = pollRemove(cb, session, KLC_POLL_FLAG_PERIODIC);
   }
   // After a failed removal the poll may still fire with this session pointer, so the reference is
   // kept and not released.
   if (status != 0) {
      KLC_ERROR("Failed to stop %s poll, inst: %s, sessionId: %d\n", what, nameOf(session),
                session->sessionId);
      return;
   }
   KlcReleaseSession(session, tag, __func__);
}

KlcBweStatLog gStatLog; // shared by all sessions: it only decides whether a line is written
// The log state needs its own lock because polls of different sessions hold different session
// locks.
std::mutex gStatLogLock;

} // namespace

// Returns false only for a null detector; a disabled or already started one counts as success.
// Called with the session lock held, which is released for a while as the polls are registered.
bool KlcBandwidthDetection_Start(KlcBandwidthDetection *bwd)
{
   if (bwd == nullptr) {
      return false;
   }
   if (!active(bwd) || bwd->started) {
      return true;
   }
   KlcSession *session = bwd->session;
   // The stopped flag is set by the first stop and not cleared here, so every later start also
   // takes this path and begins with no events in flight.
   if (bwd->stopped) {
      // Started again after the transport came back: what was in flight on the lost transport
      // is never acknowledged, so its events go; the rate learnt stays.
      bwd->est.DropEvents();
      // The interval budget and sent count belonged to the lost transport, so pacing begins again
      // from its initial state.
      bwd->pacing = KlcBwePacing{};
   }
   // Set before armPoll drops the lock: a second start in that window returns early instead of
   // registering the polls twice, and a stop in that window is not ignored.
   bwd->started = true;
   uint32_t periodUs = bwd->est.Config().rttIntervalUs;
   uint32_t statsUs = bwd->est.Config().statsLogPeriodUs;
   bool armed = armPoll(session, KlcBandwidthScheduleRTTRequest, periodUs, kKlcTagRttPoll);
   // A statistics period of 0 turns the logging off; it is not an error, and the message further
   // down is skipped for it as well.
   bool statsArmed = statsUs != 0 && armPoll(session, KlcBandwidthStatPollLogger, statsUs,
                                             kKlcTagBandwidthStatsLoggingPoll);
   // The pointer comparison comes first so that bwd is not read once the session has let go of it.
   // For the same reason the cleanup below uses only the session and local variables.
   if (session->bwd != bwd || !bwd->started) {
      // Stopped while the lock was released: the stop found nothing armed yet.
      if (armed) {
         disarmPoll(session, KlcBandwidthScheduleRTTRequest, kKlcTagRttPoll, "RTT dispatch");
      }
      if (statsArmed) {
         disarmPoll(session, KlcBandwidthStatPollLogger, kKlcTagBandwidthStatsLoggingPoll,
                    "bandwidth stats logging");
      }
      return true;
   }
   // Recorded only now that the detector is known to be still running. KlcBandwidthDetection_Stop
   // relies on these flags to remove just the polls that were registered.
   bwd->rttPollArmed = armed;
   bwd->statsPollArmed = statsArmed;
   if (!armed) {
      KLC_ERROR("Failed to start RTT dispatch poll, inst: %s, session:0x%p "
                "sessionHandle: 0x%p, sessionId: %d\n",
                nameOf(session), static_cast<void *>(session),
                reinterpret_cast<void *>(KlcHandleOf(session)), session->sessionId);
   }
   if (statsUs != 0 && !statsArmed) {
      KLC_ERROR("Failed to start bandwidth stats logging poll, inst: %s, "
                "session:0x%p sessionHandle: 0x%p, sessionId: %d\n",
                nameOf(session), static_cast<void *>(session),
                reinterpret_cast<void *>(KlcHandleOf(session)), session->sessionId);
   }
   KLC_INFO("RTT polling (%s) interval %dms / history %d, bandwidth stats logging (%s) "
            "interval %ds, inst: %s, session:0x%p sessionHandle: 0x%p, sessionId: %d\n",
            armed ? "on" : "off", static_cast<int>(periodUs / 1000),
            static_cast<int>(bwd->est.RttHistorySize()), statsArmed ? "on" : "off",
            static_cast<int>(statsUs / 1000000), nameOf(session), static_cast<void *>(session),
            reinterpret_cast<void *>(KlcHandleOf(session)), session->sessionId);
   // Asks for a first sample now instead of one poll period later. The request is only queued
   // here, and the result is ignored because the next poll tries again.
   queueRttRequest(session);
   // Without its RTT poll the detector still learns from acknowledgements: the session goes on.
   return true;
}

// Does nothing for a null or stopped detector, so it may be called repeatedly. What the estimator
// has learnt is kept for a later start.
void KlcBandwidthDetection_Stop(KlcBandwidthDetection *bwd)
{
   if (bwd == nullptr || !bwd->started) {
      return;
   }
   KlcSession *session = bwd->session;
   KlcSessionLock guard(session);
   // Cleared before disarmPoll drops the session lock: a poll callback that gets the lock in
   // between sees a stopped detector and does nothing, and a start still registering its polls
   // notices the stop.
   bwd->started = false;
   bwd->stopped = true;
   if (bwd->rttPollArmed) {
      // Cleared before the lock is dropped, so that nobody who takes it meanwhile finds a poll
      // marked as armed while it is being removed.
      bwd->rttPollArmed = false;
      disarmPoll(session, KlcBandwidthScheduleRTTRequest, kKlcTagRttPoll, "RTT dispatch");
   }
   if (bwd->statsPollArmed) {
      bwd->statsPollArmed = false;
      disarmPoll(session, KlcBandwidthStatPollLogger, kKlcTagBandwidthStatsLoggingPoll,
                 "bandwidth stats logging");
   }
   KlcProbeStop(bwd);
}

// Ends polls and probe but does not free the detector, which is left to
// KlcBandwidthDetection_Uninit. The probe has to be stopped before KlcProbeUninit takes it down.
void KlcBandwidthDetection_Close(KlcBandwidthDetection *bwd)
{
   if (bwd == nullptr) {
      return;
   }
   KlcBandwidthDetection_Stop(bwd);
   KlcProbeStop(bwd); // a burst may run on a detector that was stopped before
   KlcProbeUninit(bwd);
}

// Unknown properties are ignored, and so is everything set while detection is disabled: such a
// value is not remembered for later.
void KlcBandwidthDetection_SetProperty(KlcBandwidthDetection *bwd, uint32_t property, double value)
{
   if (!active(bwd)) {
      return;
   }
   switch (property) {
   case kKlcBwdPropMinRate:
      bwd->est.SetMinRate(value);
      break;
   case kKlcBwdPropMaxRate:
      bwd->est.SetMaxRate(value);
      break;
   case kKlcBwdPropPeerProbe:
      // Peer support goes one way: the first nonzero value sets up the probe, repeats do nothing,
      // and 0 does not withdraw it.
      if (value != 0 && !bwd->probe.peerSupport) {
         bwd->probe.peerSupport = true;
         KlcProbeInit(bwd);
      }
      break;
   case kKlcBwdPropExtraAckAllowance:
      // Converting a negative double to an unsigned integer is undefined, so anything not above 0
      // becomes 0. Fractions are cut off: 1500.7 gives 1500.
      bwd->est.SetExtraAckAllowance(value > 0 ? static_cast<uint64_t>(value) : 0);
      break;
   default:
      break;
   }
}

// Like the getters below it, returns 0 for a null or disabled detector, so callers must be ready
// for 0 before dividing by the result.
double KlcBandwidthDetection_GetImmediateBandwidth(const KlcBandwidthDetection *bwd, uint32_t flags)
{
   return active(bwd) ? bwd->est.ImmediateBandwidth(flags) : 0;
}

double KlcBandwidthDetection_GetSmoothedBandwidth(const KlcBandwidthDetection *bwd)
{
   return active(bwd) ? bwd->est.SmoothedBandwidth() : 0;
}

// In seconds: the statistics logger multiplies the same figure by 1000 to print milliseconds.
double KlcBandwidthDetection_GetImmediateRTT(const KlcBandwidthDetection *bwd)
{
   return active(bwd) ? bwd->est.Rtt() : 0;
}

double KlcBandwidthDetection_GetSmoothedRTT(const KlcBandwidthDetection *bwd)
{
   return active(bwd) ? bwd->est.SmoothedRtt() : 0;
}

double KlcBandwidthGetMultiplier(const KlcBandwidthDetection *bwd)
{
   return active(bwd) ? bwd->est.Multiplier() : 0;
}

void KlcBandwidthDetection_OnBytesSent(KlcBandwidthDetection *bwd, uint64_t bytes)
{
   if (!active(bwd)) {
      return;
   }
   KlcSession *session = bwd->session;
   KlcSessionLock guard(session);
   // Messages still waiting in the send tree mean the session had more to send than has left so
   // far; the estimator is told so along with the byte count.
   bool backlogged = session->sendTree != nullptr && RbtInt32_GetSize(session->sendTree) != 0;
   bwd->est.OnBytesSent(bytes, backlogged, KlcNowUs());
}

void KlcBandwidthDetection_OnBytesAcked(KlcBandwidthDetection *bwd, uint64_t bytes)
{
   if (!active(bwd)) {
      return;
   }
   KlcSession *session = bwd->session;
   KlcSessionLock guard(session);
   // Bytes sent but not yet acknowledged. The min keeps the unsigned subtraction from wrapping:
   // 5000 sent and 3000 acknowledged give 2000, while 1000 sent and 1200 acknowledged give 0
   // instead of a huge number.
   uint64_t backlog =
       session->protocolBytesSent - std::min(session->protocolBytesSent, session->bweAckedBytes);
   bool probeIdle = bwd->est.Config().lowBwProbeEnabled && KlcProbeIdle(bwd);
   bwd->est.OnBytesAcked(bytes, KlcNowUs(), backlog, probeIdle);
   // Checked after the acknowledgement has been processed, so a probe the estimator asks for
   // because of it starts at once, still under the session lock.
   if (bwd->est.TakeProbeRequest()) {
      KlcProbeStart(bwd);
   }
}

// Answers without looking at this side's own detector, since the peer's measurement needs the
// reply even when detection is disabled here. The answer is only queued, not dispatched.
void KlcBandwidthDetection_OnRttRecv(KlcSession *session)
{
   size_t size = 0;
   uint8_t *answer = KlcBuildRTTAck(&size);
   KlcQueueCtrlMessage(session, answer, size, kKlcQueuePinned);
}

void KlcBandwidthDetection_OnRttAcked(KlcSession *session)
{
   KlcBandwidthDetection *bwd = session->bwd;
   if (!active(bwd)) {
      return;
   }
   // Both delays are read from the session, so they must have been stored there before this call.
   bwd->est.OnRttAnswer(KlcNowUs(), session->rttRequestQueueDelayUs, session->peerRttAnswerDelayUs);
}

// Poll callback; the reference taken in armPoll keeps the session alive for it. The request is
// queued under the session lock, but the dispatch runs after this function's hold on it has ended,
// and only if something was queued.
void KlcBandwidthScheduleRTTRequest(void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   bool queued;
   {
      KlcSessionLock guard(session);
      queued = queueRttRequest(session);
   }
   if (queued) {
      KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
   }
}

uint64_t KlcGetBytesToSend(KlcSession *session, uint32_t trigger, double bandwidth,
                           const KlcNetworkStats *stats, bool *freshOut)
{
   // Set first so that the early return below also leaves a defined value. The pointer is
   // optional.
   if (freshOut != nullptr) {
      *freshOut = false;
   }
   KlcBandwidthDetection *bwd = session->bwd;
   if (!active(bwd)) {
      // Without an active detector there is no pacing, and the pass may send all it has.
      return kKlcBweUnlimited;
   }
   KlcBweSendInput in;
   in.trigger = trigger;
   in.nowUs = KlcNowUs();
   in.bandwidth = bandwidth;
   in.haveStats = stats != nullptr;
   if (stats != nullptr) {
      in.statsInFlight1 = stats->inFlight1;
      in.statsInFlight2 = stats->inFlight2;
   }
   in.bytesSent = session->protocolBytesSent;
   in.bytesAcked = session->bweAckedBytes;
   // A negative slop is raised to 0 first, because converting a negative double to an unsigned
   // type is undefined.
   in.slopUs = static_cast<uint32_t>(std::max(session->config.dispatchSendIntervalSlopUs, 0.0));
   in.timerResUs = KlcGetTimerResolution(session);
   if (session->sendTree != nullptr) {
      RbtInt32Node *head = RbtInt32_First(session->sendTree);
      // With an empty tree headChunk keeps its initial value.
      if (head != nullptr) {
         in.headChunk = static_cast<const KlcMsg *>(head->value)->chunkLen;
      }
   }
   in.estimator = &bwd->est;
   // The session counts in 64 bits and the pacing state in 32, so the count is capped: 5000000000
   // becomes 4294967295, where a plain cast would wrap to 705032704 and make the interval look far
   // less used.
   bwd->pacing.sent = static_cast<uint32_t>(std::min<uint64_t>(session->intervalSent, UINT32_MAX));
   bool fresh = false;
   uint64_t budget = KlcBweBytesToSend(&bwd->pacing, in, &fresh);
   // A new interval has begun: the session's sent count restarts at 0, so that later sends are
   // charged to the new budget. Without the reset, bytes of the old interval would be counted
   // again.
   if (fresh) {
      session->intervalSent = 0;
      session->intervalBudget = bwd->pacing.budget;
   }
   if (freshOut != nullptr) {
      *freshOut = fresh;
   }
   return budget;
}

// The id alone is not enough: until the probe channel exists, a channel with that id is not
// treated as the detector's.
bool KlcBandwidthDetection_IsBwdChannel(const KlcBandwidthDetection *bwd, uint32_t channelId)
{
   return bwd != nullptr && bwd->probe.channel != nullptr && channelId == kKlcProbeChannelId;
}

void KlcBandwidthStatPollLogger(void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   double rate;
   double multiplier;
   double rtt;
   {
      // The figures are copied under the session lock, which is released before the log lock is
      // taken, so the two are not nested here.
      KlcSessionLock guard(session);
      KlcBandwidthDetection *bwd = session->bwd;
      if (session->state != kKlcSessionEstablished || !active(bwd) || !bwd->started) {
         return;
      }
      rate = bwd->est.Rate();
      multiplier = bwd->est.Multiplier();
      rtt = bwd->est.Rtt();
   }
   bool due;
   {
      std::lock_guard<std::mutex> guard(gStatLogLock);
      due = gStatLog.Due(rate, rtt);
   }
   if (due) {
      // Converts bytes per second to KBps and seconds to milliseconds: a rate of 1250000 and an
      // RTT of 0.025 print as 1250.0 and 25.00.
      KLC_INFO("Bandwidth stat poll logger: Rate %.1f KBps. Multiplier %.2f. RTT %.2f ms.\n",
               rate / 1000, multiplier, rtt * 1000);
   }
}

double KlcBandwidthDetection_GetMinBwFloor(int32_t mode)
{
   return mode == kKlcBwdModeOriginal ? kKlcBwdMinBwFloor : 0;
}

// The result is 0 whatever the mode; the parameter is there so that the function fits the pointer
// type sessionLimit takes.
double KlcBandwidthDetection_GetMaxBwCeil(int32_t /*mode*/)
{
   return 0;
}

namespace {

// A floor or ceiling of the session's detector, read under the session lock; the instance lock
// comes after the session lock in the lock order, so a caller's hold on it is released meanwhile.
double sessionLimit(KlcSession *session, double (*limit)(int32_t mode))
{
   // The order of these two declarations matters. Destructors run in reverse, so the session lock
   // is released before the instance lock is taken back, and the thread does not wait for the
   // session lock while holding the instance lock.
   KlcUnlockAll unlocked(session->instance->lock);
   KlcSessionLock guard(session);
   return active(session->bwd) ? limit(session->bwd->mode) : 0;
}

} // namespace

// Returns 0 when the session has no active detector. A caller that holds the instance lock loses
// it during the call, so whatever it read under that lock before may be out of date afterwards.
double KlcBandwidthDetection_GetSessionMinBwFloor(KlcSession *session)
{
   return sessionLimit(session, KlcBandwidthDetection_GetMinBwFloor);
}

double KlcBandwidthDetection_GetSessionMaxBwCeil(KlcSession *session)
{
   return sessionLimit(session, KlcBandwidthDetection_GetMaxBwCeil);
}
