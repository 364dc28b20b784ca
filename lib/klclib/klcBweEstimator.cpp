// The session-free bandwidth estimator and the dispatch pass budget.

#include "klcBweEstimator.h"

#include "klcLog.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kMinSmoothedRtt = 0.001;
constexpr uint32_t kMaxEventHistory = 12000;
// Two, because a full history is relieved by merging its two oldest events, which needs both to
// exist.
constexpr uint32_t kMinEventHistory = 2;

// Compares in 64 bits before narrowing, so a negative or oversized value ends at a bound instead
// of wrapping.
uint32_t clampU32(int64_t v, uint32_t lo, uint32_t hi)
{
   return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(v, lo), hi));
}

uint32_t nonNegative(int64_t v)
{
   return clampU32(v, 0, UINT32_MAX);
}

// Widens before multiplying: 5000 s would be 5000000000 us, which saturates at UINT32_MAX;
// negative seconds give 0.
uint32_t secToUs(int32_t s)
{
   return nonNegative(static_cast<int64_t>(s) * 1000000);
}

// NaN is tested explicitly because every comparison with it is false, and it would otherwise pass
// through as a valid rate.
double atLeast(double v, double lo)
{
   return std::isnan(v) || v < lo ? lo : v;
}

double toSec(uint64_t us)
{
   return static_cast<double>(us) / 1e6;
}

} // namespace

// Turns raw keys into a usable configuration: values out of range are clamped, not rejected, so
// this cannot fail.
KlcBweConfig KlcBweConfigFromKeys(const KlcBweKeys &k)
{
   KlcBweConfig c;
   // The state machine divides the rate by the multiplier, so NaN, zero and negative values must
   // not get through.
   c.bandwidthMultiplier = atLeast(k.bandwidthMultiplier, 1.3);
   c.rttIntervalUs = nonNegative(static_cast<int64_t>(k.rttIntervalMs) * 1000);
   c.rttHistorySize = clampU32(k.rttHistorySize, 1, kKlcBweMaxRttHistory);
   c.minRate = atLeast(k.minimumBandwidthBitRate, kKlcBweMinRateFloor);
   // Anything below 1, NaN included, means no ceiling and is stored as 0; a real ceiling is never
   // below the rate floor.
   c.maxRate =
       k.maximumBandwidthBitRate >= 1 ? atLeast(k.maximumBandwidthBitRate, kKlcBweMinRateFloor) : 0;
   c.fixedRate = k.fixedBandwidthBitRate >= 1 ? k.fixedBandwidthBitRate / 8 : 0;
   c.eventHistorySize = clampU32(k.eventHistorySize, kMinEventHistory, kMaxEventHistory);
   // With 0, the test for too many slow events would hold without a single slow event.
   c.stableEventCountThreshold = clampU32(k.stableEventCountThreshold, 1, UINT32_MAX);
   c.bandwidthProbeMultiplier = atLeast(k.bandwidthProbeMultiplier, 1.3);
   c.probeIntervalUs = secToUs(k.probeIntervalSec);
   c.rateReduceProbeIntervalUs = secToUs(k.rateReduceProbeIntervalSec);
   c.probeRateReduction = k.probeRateReduction;
   c.minAverageEventTimeSize = nonNegative(k.minAverageEventTimeSize);
   c.statsLogPeriodUs = secToUs(k.statsLoggingPeriodSec);
   c.maxEventSendTimeIncrease = nonNegative(k.maxEventSendTimeIncrease);
   c.initialEventSendTimeAvgWeightThreshold = nonNegative(k.initialEventSendTimeAvgWeightThreshold);
   c.initialProbeEventCount = nonNegative(k.initialProbeEventCount);
   c.lowBwProbeEnabled = k.lowBwProbeEnabled;
   c.lowBwProbeRateFloor = atLeast(k.lowBwProbeRateFloor, 0);
   c.lowBwProbeMsgLen = nonNegative(k.lowBwProbeMsgLen);
   c.lowBwProbeMsgCount = nonNegative(k.lowBwProbeMsgCount);
   c.lowBwProbeSendPeriodMs = nonNegative(k.lowBwProbeSendPeriodMs);
   c.lowBwProbeMinPeriodMs = nonNegative(k.lowBwProbeMinPeriodMs);
   c.minProbePeriodBytesToSend = nonNegative(k.minProbePeriodBytesToSend);
   // Clamped before the cast, since 65536 would otherwise wrap to 0. At 65535 the threshold can
   // never be exceeded, because the counter compared with it stops there.
   c.maxEventSendTimeIncreaseThreshold =
       static_cast<uint16_t>(clampU32(k.maxEventSendTimeIncreaseThreshold, 0, UINT16_MAX));
   return c;
}

// Clamps the sizes again, so a configuration that did not come from KlcBweConfigFromKeys is usable
// too. targetRate_ and probeStartRate_ are initialised from rate_, so the class must declare rate_
// before them.
KlcBweEstimator::KlcBweEstimator(const KlcBweConfig &config)
    : config_(config),
      events_(std::min(std::max(config.eventHistorySize, kMinEventHistory), kMaxEventHistory)),
      rate_(config.fixedRate >= 1 ? config.fixedRate : 125000), targetRate_(rate_),
      probeStartRate_(rate_), minRate_(atLeast(config.minRate, kKlcBweMinRateFloor)),
      maxRate_(config.maxRate), avgWeightCountdown_(config.initialEventSendTimeAvgWeightThreshold),
      initialEventsLeft_(config.initialProbeEventCount)
{
   config_.rttHistorySize = std::min(std::max(config_.rttHistorySize, 1u), kKlcBweMaxRttHistory);
   config_.eventHistorySize =
       std::min(std::max(config_.eventHistorySize, kMinEventHistory), kMaxEventHistory);
   config_.stableEventCountThreshold = std::max(config_.stableEventCountThreshold, 1u);
   // Samples are capped at this same value, so unused slots never lower the minimum.
   std::fill(std::begin(rttHistory_), std::end(rttHistory_), kKlcBweRttUnset);
   // One above the minimum rate, so that a rate resting on the minimum with a multiplier of 1
   // still falls below the probe threshold: a minimum of 20000 gives 20001 unless the configured
   // floor is higher.
   lowBwProbeRate_ = std::max(config_.lowBwProbeRateFloor, minRate_ + 1);
}

// Leaves the current rate alone; the new minimum shows in later queries and rate updates. The low
// bandwidth threshold depends on it and must be recomputed with it.
void KlcBweEstimator::SetMinRate(double rate)
{
   minRate_ = atLeast(rate, kKlcBweMinRateFloor);
   lowBwProbeRate_ = std::max(config_.lowBwProbeRateFloor, minRate_ + 1);
}

// A rate below 1 removes the ceiling.
void KlcBweEstimator::SetMaxRate(double rate)
{
   maxRate_ = rate >= 1 ? atLeast(rate, kKlcBweMinRateFloor) : 0;
}

// The factor between the estimate and the rate to send at. States 1 and 2 probe above the
// estimate, state 4 sends at half of it so that the backlog drains, and states 0 and 3 send at the
// estimate itself. A fixed rate is never scaled.
double KlcBweEstimator::Multiplier() const
{
   if (config_.fixedRate >= 1) {
      return 1;
   }
   switch (state_) {
   case 1:
      return config_.bandwidthMultiplier;
   case 2:
      return config_.bandwidthProbeMultiplier;
   case 4:
      return 0.5;
   default:
      return 1;
   }
}

double KlcBweEstimator::Rtt() const
{
   return toSec(rttMin_);
}

double KlcBweEstimator::SmoothedRtt() const
{
   return std::max(Rtt(), kMinSmoothedRtt);
}

// The order matters: the floor applies to the multiplied rate and the ceiling comes last, so it
// wins over the floor. A rate of 30000 in state 4 becomes 15000, which a floor of 20000 lifts to
// 20000.
double KlcBweEstimator::ImmediateBandwidth(uint32_t flags) const
{
   double r = rate_;
   if ((flags & kKlcBweMultiplier) != 0) {
      r *= Multiplier();
   }
   if ((flags & kKlcBweFloor) != 0) {
      r = std::max(r, minRate_);
   }
   if ((flags & kKlcBweCeiling) != 0) {
      r = CapToMax(r);
   }
   return r;
}

// Reports the target rate, which does not swing with the probing multiplier. The ceiling is tested
// first and so wins even over a higher minimum.
double KlcBweEstimator::SmoothedBandwidth() const
{
   if (maxRate_ >= 1 && maxRate_ <= targetRate_) {
      return maxRate_;
   }
   return std::max(targetRate_, minRate_);
}

// Reading clears the request, so each one is handed out once.
bool KlcBweEstimator::TakeProbeRequest()
{
   bool r = probeRequested_;
   probeRequested_ = false;
   return r;
}

// Overwrites the oldest slot of the ring and rescans it. A low sample therefore holds the minimum
// down until the ring comes round to it again.
void KlcBweEstimator::AddRttSample(uint64_t us)
{
   rttHistory_[rttIndex_] = static_cast<uint32_t>(std::min<uint64_t>(us, kKlcBweRttUnset));
   rttIndex_ = static_cast<uint8_t>((rttIndex_ + 1u) % config_.rttHistorySize);
   rttMin_ = *std::min_element(rttHistory_, rttHistory_ + config_.rttHistorySize);
}

// Only one request may be outstanding, since an answer is matched to the single stored send time.
// That time is at least 1 because 0 stands for none.
bool KlcBweEstimator::OnRttRequestSent(uint64_t nowUs)
{
   if (rttSendTimeUs_ != 0) {
      return false;
   }
   rttSendTimeUs_ = std::max<uint64_t>(nowUs, 1);
   return true;
}

bool KlcBweEstimator::OnRttAnswer(uint64_t nowUs, uint64_t queueLocalUs, uint64_t queueRemoteUs)
{
   if (rttSendTimeUs_ == 0) {
      KLC_DEBUG("RTT answer with no request outstanding, ignored\n");
      return false;
   }
   // A clock that has not advanced gives 0 rather than a huge unsigned difference.
   uint64_t rtt = nowUs > rttSendTimeUs_ ? nowUs - rttSendTimeUs_ : 0;
   rttSendTimeUs_ = 0;
   // Compares by subtraction so that the sum of the queue times cannot overflow first. A round
   // trip of 5000 us with 1000 us queued here and 500 us there gives 3500 us; times that do not
   // fit leave the round trip unreduced.
   if (queueLocalUs <= rtt && queueRemoteUs <= rtt - queueLocalUs) {
      rtt -= queueLocalUs + queueRemoteUs;
   } else {
      KLC_DEBUG("Queue times would make rtt go negative; rtt = %luus,  queueTimeLocal = %luus, "
                " queueTimeRemote = %luus)\n",
                static_cast<unsigned long>(rtt), static_cast<unsigned long>(queueLocalUs),
                static_cast<unsigned long>(queueRemoteUs));
   }
   AddRttSample(rtt);
   return true;
}

// Forgets what was sent but keeps the learnt rate. The index, the partial count and the window sum
// all describe the events and must be reset with them.
void KlcBweEstimator::DropEvents()
{
   events_.PopFront(events_.Size());
   ackedIndex_ = 0;
   bytesUnacked_ = 0;
   windowAckedBytes_ = 0;
}

// Records each send as one event with its time, splitting only what exceeds 32 bits. When the
// history is full, acknowledged events go first; if there are none, the two oldest are merged so
// that their bytes can still be matched by acknowledgements.
void KlcBweEstimator::OnBytesSent(uint64_t bytes, bool backlogged, uint64_t nowUs)
{
   double now = toSec(nowUs);
   while (bytes != 0) {
      auto part = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
      bytes -= part;
      if (events_.Full()) {
         if (ackedIndex_ > 0) {
            // windowAckedBytes_ is the sum of the events before ackedIndex_, so an event leaving
            // the front must leave the sum too.
            windowAckedBytes_ -= events_[0].bytes;
            events_.PopFront(1);
            ackedIndex_--;
         } else {
            const Event &a = events_[0];
            Event &b = events_[1];
            uint64_t merged = static_cast<uint64_t>(a.bytes) + b.bytes;
            // A partly acknowledged first event passes on only its open bytes: 1000 bytes with 400
            // open plus 500 merge into 1500 with 900 open. If nothing was acknowledged, the two
            // sums are equal and 0 is stored, meaning untouched.
            uint32_t open = bytesUnacked_ != 0 ? bytesUnacked_ : a.bytes;
            uint64_t mergedOpen = static_cast<uint64_t>(open) + b.bytes;
            if (merged > UINT32_MAX) {
               // Too large to merge: the oldest event leaves the window unmeasured.
               bytesUnacked_ = 0;
            } else {
               // The merged event keeps the earlier start, so its measured time covers both sends.
               b = Event{static_cast<uint32_t>(merged), a.startedIdle || b.startedIdle,
                         a.backlogged || b.backlogged, a.start};
               bytesUnacked_ = mergedOpen == merged ? 0 : static_cast<uint32_t>(mergedOpen);
            }
            events_.PopFront(1);
            // At most one message a second, as a full history would otherwise log on each send.
            if (lastHistoryFullLog_ < 0 || now - lastHistoryFullLog_ >= 1) {
               lastHistoryFullLog_ = now;
               KLC_DEBUG("Event history is full, combining messages - %d outstanding unacked "
                         "messages\n",
                         static_cast<int>(events_.Size()));
            }
         }
      }
      // True when everything sent before is acknowledged; AckEvent uses it to keep idle time out
      // of the window.
      bool idle = ackedIndex_ == events_.Size();
      events_.PushBack(Event{part, idle, backlogged, now});
   }
}

// Matches acknowledged bytes to events in the order sent; only a completed event is measured. With
// events of 1000 and 500 bytes, 1200 acknowledged bytes complete the first and leave 300 of the
// second open.
void KlcBweEstimator::OnBytesAcked(uint64_t bytes, uint64_t nowUs, uint64_t backlog, bool probeIdle)
{
   while (bytes != 0 && ackedIndex_ < events_.Size()) {
      uint32_t open = bytesUnacked_ != 0 ? bytesUnacked_ : events_[ackedIndex_].bytes;
      if (bytes < open) {
         bytesUnacked_ = open - static_cast<uint32_t>(bytes);
         return;
      }
      bytes -= open;
      bytesUnacked_ = 0;
      // Each event must see the backlog as it was at its turn: with 1500 bytes and 1000 just
      // completed, the next event sees 500.
      uint64_t left = backlog > open ? backlog - open : 0;
      AckEvent(nowUs, backlog, probeIdle);
      backlog = left;
   }
   if (bytes != 0) {
      KLC_DEBUG("Got extra ackBytes of %lu out of %lu allowed\n", static_cast<unsigned long>(bytes),
                static_cast<unsigned long>(extraAckAllowance_));
      // Bytes that match no event use up the allowance, which stops at 0.
      extraAckAllowance_ -= std::min(bytes, extraAckAllowance_);
   }
}

// Measures a completed event alone and as part of the window of acknowledged events, raises the
// rate if the sample is good enough, then runs the state machine. The event is copied because
// removing events from the front shifts the indices.
void KlcBweEstimator::AckEvent(uint64_t nowUs, uint64_t backlog, bool probeIdle)
{
   uint32_t i = ackedIndex_;
   const Event ev = events_[i];
   double now = toSec(nowUs);
   double rtt = Rtt();
   double b = ev.bytes;
   // Weight of the old rate, growing with the bytes seen: after 90000 bytes an event of 10000
   // gives 0.9, so the new rate stays within 10 percent of the old. The cap of 0.95 keeps later
   // events from losing all influence.
   double y =
       std::min(static_cast<double>(ackedTotal_) / (static_cast<double>(ackedTotal_) + b), 0.95);
   double z = 1 - y;
   double lo = (1 - z) * rate_;
   double hi = (1 + z) * rate_;
   auto bounded = [&](double v) { return std::isnan(v) ? hi : std::min(std::max(v, lo), hi); };

   double g = 0;
   double windowRate = 0;
   if (i > 0) {
      g = static_cast<double>(windowAckedBytes_ + ev.bytes);
      double d = now - events_[0].start;
      // The acknowledgement lags by a round trip, which is taken off: 100000 bytes over 0.06 s
      // with an RTT of 0.01 s give 2000000 bytes/s. If the window is no longer than the RTT, half
      // its time is used, avoiding a zero or negative divisor.
      double sample = d <= 0 ? hi : (rtt < d ? g / (d - rtt) : g / (0.5 * d));
      windowRate = bounded(z * sample + y * rate_);
   }

   double t = now - ev.start;
   double e = t;
   // An event acknowledged within the known minimum RTT proves that the RTT is no longer than
   // this, so its time becomes a sample.
   if (e <= rtt) {
      AddRttSample(static_cast<uint64_t>(std::max(e, 0.0) * 1e6));
      rtt = Rtt();
      e /= 2;
   } else {
      e -= rtt;
   }
   double eventRate = e <= 0 ? hi : bounded(y * rate_ + z * b / e);

   uint32_t windowEvents = i + 1;
   // The gap before an event sent from idle makes the window look slow. If the event alone is
   // faster, the window restarts with it as entry 0.
   if (ev.startedIdle && i > 0 && eventRate > windowRate) {
      events_.PopFront(i);
      windowAckedBytes_ = 0;
      i = 0;
      g = 0;
      windowEvents = 1;
   }
   ackedIndex_ = i + 1;
   windowAckedBytes_ += ev.bytes;
   double windowBytes = i > 0 ? g : b;
   double sample = i > 0 ? windowRate : eventRate;

   // A lone event must have taken more than 5 ms after the RTT correction, as shorter times say
   // little about the rate; a window of several events passes.
   bool measurable = e > 0.005 || g > std::min(rate_ / 10, 16384.0) || windowEvents > 1;
   // Small messages do not fill the link unless data was waiting behind them: three events need
   // more than 3072 bytes in all.
   bool sizeable = windowBytes > 1024.0 * windowEvents || ev.backlogged;
   if (measurable && sizeable && state_ <= 2) {
      // Measurements can only raise the rate, up to the ceiling; reductions are left to the state
      // machine. States 3 and 4 hold the rate and skip this.
      double candidate = config_.fixedRate >= 1 ? config_.fixedRate : std::max(rate_, sample);
      rate_ = maxRate_ >= 1 ? std::min(candidate, maxRate_) : std::max(candidate, minRate_);
   }
   ackedTotal_ += ev.bytes;
   // With a fixed rate the state never changes.
   if (config_.fixedRate < 1) {
      RunStateMachine(t, ev.bytes, ev.backlogged, nowUs, backlog, probeIdle);
   }
}

// The first big jump's time needs no reset, since it is overwritten when the count next leaves 0.
void KlcBweEstimator::ClearCounters()
{
   slowEventCount_ = 0;
   bigJumpCount_ = 0;
}

// Returns to the averages of the last good moment, so that slow events seen while probing do not
// become the norm.
void KlcBweEstimator::RestoreBaselines()
{
   avgEventTime_ = baselineEventTime_;
   avgEventBytes_ = baselineEventBytes_;
}

// State 0 gathers the first events, 1 and 2 probe for more bandwidth, 4 drains the backlog and 3
// monitors at a steady rate until the next probe. The usual path is 0, 1, 4, 3, then 2, or 1 after
// a rate reduction. The time t includes the RTT.
void KlcBweEstimator::RunStateMachine(double t, uint32_t bytes, bool backlogged, uint64_t nowUs,
                                      uint64_t backlog, bool probeIdle)
{
   bool large = bytes > config_.minAverageEventTimeSize && t > 0;
   double rtt = Rtt();
   double backlogBytes = static_cast<double>(backlog);

   if (state_ <= 2 && large) {
      if (avgEventTime_ < 0) {
         avgEventTime_ = t;
         avgEventBytes_ = bytes;
      } else {
         double s = 0.9;
         // Early events count half so that the average settles fast: an average of 10 ms and an
         // event of 20 ms give 15 ms now, but 11 ms once the countdown is over.
         if (avgWeightCountdown_ > 0) {
            avgWeightCountdown_--;
            s = 0.5;
         }
         avgEventTime_ = s * avgEventTime_ + (1 - s) * t;
         avgEventBytes_ = s * avgEventBytes_ + (1 - s) * bytes;
      }
   }

   // The transitions below test the state on entry, so an event that has just moved 0 to 1 cannot
   // also start a drain.
   int32_t entered = state_;
   if (state_ == 0) {
      if (large && initialEventsLeft_ > 0) {
         initialEventsLeft_--;
      }
      if (initialEventsLeft_ == 0) {
         targetRate_ = CapToMax(rate_);
         probeStartRate_ = rate_;
         state_ = 1;
         baselineEventTime_ = avgEventTime_;
         baselineEventBytes_ = avgEventBytes_;
         // Dividing keeps the sending rate steady on entry, as the multiplier is applied again in
         // state 1: 130000 becomes 100000, sent at 1.3 times that.
         rate_ /= config_.bandwidthMultiplier;
      }
   } else if (avgEventTime_ > 0) {
      if (t > avgEventTime_) {
         slowEventCount_++;
         if (t / avgEventTime_ > config_.maxEventSendTimeIncrease) {
            if (bigJumpCount_ == 0) {
               firstBigJumpTime_ = t;
               bigJumpCount_ = 1;
            } else {
               if (bigJumpCount_ < UINT16_MAX) {
                  bigJumpCount_++;
               }
               // Repeated big jumps count as congestion at once, without waiting for the full
               // number of slow events.
               if (bigJumpCount_ > config_.maxEventSendTimeIncreaseThreshold &&
                   t > 0.5 * firstBigJumpTime_) {
                  slowEventCount_ = std::max(slowEventCount_, config_.stableEventCountThreshold);
               }
            }
         }
      } else if (!(backlogged && bytes < config_.minAverageEventTimeSize)) {
         ClearCounters();
         if (state_ == 1 || state_ == 2) {
            // An event in good time confirms the probing rate, so the target follows it, reduced
            // by the configured factor but not below the rate the probe began with. The averages
            // are saved for a later RestoreBaselines.
            targetRate_ = CapToMax(
                std::max(Multiplier() * rate_ * config_.probeRateReduction, probeStartRate_));
            baselineEventTime_ = avgEventTime_;
            baselineEventBytes_ = avgEventBytes_;
         }
      }
   }

   // Slow events alone are not enough: the backlog must also exceed what the target rate moves in
   // one RTT. At 100000 bytes/s and 0.05 s that is 5000 bytes.
   if (entered >= 1 && entered <= 3 && slowEventCount_ >= config_.stableEventCountThreshold &&
       targetRate_ * rtt < backlogBytes) {
      // Congestion while monitoring means that the target itself is too high, so it drops by a
      // tenth; after a probe, falling back to the target suffices.
      if (entered == 3) {
         rateReduced_ = true;
         rate_ = targetRate_ = std::max(0.9 * rate_, minRate_);
         KLC_DEBUG("Reducing rate to %fKBps and entering a drain backlog state.\n", rate_ / 1000);
      } else {
         rateReduced_ = false;
         rate_ = std::max(targetRate_, minRate_);
         KLC_DEBUG("Entering a drain backlog state using a rate of %fKBps.\n", rate_ / 1000);
      }
      state_ = 4;
      ClearCounters();
      RestoreBaselines();
   } else if (entered == 4) {
      // One event in good time, or a backlog below one RTT's worth, ends the drain and arms the
      // next probe.
      if (t <= avgEventTime_ || targetRate_ * rtt > backlogBytes) {
         state_ = 3;
         rate_ = std::max(targetRate_, minRate_);
         probeDeadlineUs_ =
             nowUs + (rateReduced_ ? config_.rateReduceProbeIntervalUs : config_.probeIntervalUs);
         KLC_DEBUG("Entering a monitoring state using a rate of %fKBps.\n", rate_ / 1000);
      } else if (minRate_ < rate_ && slowEventCount_ + 1 > config_.stableEventCountThreshold) {
         rate_ = minRate_;
         ClearCounters();
         avgEventTime_ = baselineEventTime_;
         KLC_DEBUG("Drain backlog event threshold hit reducing rate to %fKBps.\n", rate_ / 1000);
      }
   } else if (entered == 3 && slowEventCount_ <= 9 && bigJumpCount_ == 0 && probeDeadlineUs_ != 0 &&
              nowUs >= probeDeadlineUs_) {
      probeDeadlineUs_ = 0;
      probeStartRate_ = rate_;
      state_ = rateReduced_ ? 1 : 2;
      // The state must be set first, because Multiplier() reads it.
      rate_ /= Multiplier();
      KLC_DEBUG("Entering a probing state due to %s.\n",
                rateReduced_ ? "rate reduction" : "probe poll");
   }

   // A very low rate with no probe running asks for a probe burst and starts the estimate over
   // from state 0. The division uses the old state's multiplier, so it precedes the state change.
   if (state_ != 4 && lowBwProbeRate_ > Multiplier() * rate_ && config_.lowBwProbeEnabled &&
       probeIdle && nowUs >= nextLowBwProbeUs_) {
      probeRequested_ = true;
      rate_ /= Multiplier();
      state_ = 0;
      ClearCounters();
      initialEventsLeft_ = config_.initialProbeEventCount;
      // The wait covers the burst as well: 100 messages 20 ms apart plus a minimum of 5000 ms give
      // 7000000 us.
      nextLowBwProbeUs_ = nowUs + (static_cast<uint64_t>(config_.lowBwProbeMinPeriodMs) +
                                   static_cast<uint64_t>(config_.lowBwProbeMsgCount) *
                                       config_.lowBwProbeSendPeriodMs) *
                                      1000;
   }
}

// Compares with the values last reported, not last seen, so a slow drift adds up: from 100000, a
// rate of 105000 stays quiet and 110000 is due.
bool KlcBweStatLog::Due(double r, double t)
{
   auto moved = [](double now, double last) { return std::fabs(now - last) >= 0.1 * last; };
   calls++;
   if (calls < 8 && !moved(r, rate) && !moved(t, rtt)) {
      return false;
   }
   rate = r;
   rtt = t;
   calls = 0;
   return true;
}

uint64_t KlcBweBytesToSend(KlcBwePacing *p, const KlcBweSendInput &in, bool *newInterval)
{
   *newInterval = false;
   // Written as a negation so that NaN also means no limit.
   if (!(in.bandwidth > 0)) {
      return kKlcBweUnlimited;
   }
   uint64_t inFlight = in.bytesSent > in.bytesAcked ? in.bytesSent - in.bytesAcked : 0;
   // Before the first acknowledgement the session's own counts cannot tell what has arrived, so
   // the transport's figures are used.
   if (in.haveStats && in.bytesAcked == 0) {
      inFlight = static_cast<uint64_t>(in.statsInFlight1) + in.statsInFlight2;
   }
   uint64_t end = p->intervalStartUs + p->intervalUs;
   // Triggers 0 and 1 may begin the next interval slightly early: with the end at 10000 us and a
   // slop of 500, 9500 already counts as expired.
   uint64_t slop = in.trigger <= 1 ? in.slopUs : 0;
   bool expired = in.nowUs + slop >= end;
   const KlcBweEstimator *est = in.estimator;
   double mult = in.haveStats ? 2 : 1;
   bool start;
   if (inFlight > 0) {
      start = !p->haveInterval || expired || in.haveStats;
   } else {
      // Nothing in flight: without a detector to hold the interval, a new one starts too (a 0
      // budget here would stall a session that has nothing outstanding).
      double ceiling = est != nullptr ? est->MaxRate() : 0;
      start =
          !p->haveInterval || est == nullptr || expired || ceiling < 1 || ceiling > in.bandwidth;
   }
   uint64_t budget;
   if (start) {
      *newInterval = true;
      p->haveInterval = true;
      p->intervalStartUs = in.nowUs;
      p->intervalUs = in.timerResUs;
      p->bandwidth = in.bandwidth;
      double bytes = in.bandwidth * p->intervalUs / 1e6;
      // 1000000 bytes/s over 10000 us give 10000 bytes, or 20000 with transport statistics, where
      // 4096 is the least.
      budget = in.haveStats ? std::max<uint64_t>(static_cast<uint64_t>(2 * bytes), 4096)
                            : static_cast<uint64_t>(bytes);
      // A chunk larger than one interval's share would otherwise never fit the budget.
      budget = std::max(budget, in.headChunk);
      // While the estimate is still being learnt, enough must be sent to measure.
      if (est != nullptr && est->State() <= 2) {
         budget = std::max<uint64_t>(budget, est->Config().minProbePeriodBytesToSend);
      }
      // The stored budget saturates at 32 bits, and the result is read back from it so that both
      // agree.
      p->budget = static_cast<uint32_t>(std::min<uint64_t>(budget, UINT32_MAX));
      p->sent = 0;
      p->ctrlSent = 0;
      budget = p->budget;
   } else if (p->sent < p->budget) {
      // Within a running interval the budget shrinks with the time left: 4000 us at 1000000
      // bytes/s allow 4000 bytes, or 3000 if only that much is unspent. mult matches the doubling
      // at the interval's start.
      double left = end > in.nowUs ? static_cast<double>(end - in.nowUs) : 0;
      budget = std::min<uint64_t>(static_cast<uint64_t>(mult * in.bandwidth * left / 1e6),
                                  p->budget - p->sent);
   } else {
      return 0;
   }
   if (in.haveStats) {
      // Bytes the transport still holds count against the budget, which stops at 0.
      budget -= std::min<uint64_t>(budget, in.statsInFlight1);
   }
   return budget;
}
