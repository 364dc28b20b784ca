/*
 * The bandwidth estimator of a Klc session, free of the session: it keeps the RTT samples of the
 * session's RTT probes, a history of the byte batches handed to the transport, learns the path's
 * byte rate from how fast the peer acknowledges them, and runs the congestion state machine
 * (0 initial, 1 probing after a rate reduction, 2 probing by timer, 3 monitoring, 4 draining a
 * backlog). Every call takes the current time from its caller, so tests drive it on a fake
 * clock. Not thread-safe: the owner's lock guards it.
 *
 * KlcBweBytesToSend turns a bandwidth into the byte budget of one dispatch pass.
 */
#pragma once

#include <cstdint>
#include <vector>

struct KlcBweConfig {
   double bandwidthMultiplier = 2;   // states 1; at least 1.3
   uint32_t rttIntervalUs = 2000000; // RTT probe period
   uint32_t rttHistorySize = 30;     // 1..60
   double minRate = 20000;           // bytes/s, at least 20000
   double maxRate = 0;               // bytes/s, below 1: none
   double fixedRate = 0;             // bytes/s, 0: none
   uint32_t eventHistorySize = 2000; // 2..12000
   uint32_t stableEventCountThreshold = 50;
   double bandwidthProbeMultiplier = 1.4; // state 2; at least 1.3
   uint32_t probeIntervalUs = 10000000;
   uint32_t rateReduceProbeIntervalUs = 5000000;
   double probeRateReduction = 0.8;
   uint32_t minAverageEventTimeSize = 500;
   uint32_t statsLogPeriodUs = 30000000;
   uint32_t maxEventSendTimeIncrease = 20;
   uint32_t initialEventSendTimeAvgWeightThreshold = 20;
   uint32_t initialProbeEventCount = 30;
   bool lowBwProbeEnabled = true;
   double lowBwProbeRateFloor = 65536;
   uint32_t lowBwProbeMsgLen = 65536;
   uint32_t lowBwProbeMsgCount = 1;
   uint32_t lowBwProbeSendPeriodMs = 100;
   uint32_t lowBwProbeMinPeriodMs = 30000;
   uint32_t minProbePeriodBytesToSend = 512;
   uint16_t maxEventSendTimeIncreaseThreshold = 5;
};

// Raw key values as read from the configuration ("klc." keys), before normalisation. The two
// "minimum"/"maximum" bit-rate keys are byte rates; only the fixed one is in bits per second.
struct KlcBweKeys {
   double bandwidthMultiplier = 2;
   int32_t rttIntervalMs = 2000;
   int32_t rttHistorySize = 30;
   double minimumBandwidthBitRate = 20000;
   double maximumBandwidthBitRate = 0;
   double fixedBandwidthBitRate = 0;
   int32_t eventHistorySize = 2000;
   int32_t stableEventCountThreshold = 50;
   double bandwidthProbeMultiplier = 1.4;
   int32_t probeIntervalSec = 10;
   int32_t rateReduceProbeIntervalSec = 5;
   double probeRateReduction = 0.8;
   int32_t minAverageEventTimeSize = 500;
   int32_t statsLoggingPeriodSec = 30;
   int32_t maxEventSendTimeIncrease = 20;
   int32_t initialEventSendTimeAvgWeightThreshold = 20;
   int32_t initialProbeEventCount = 30;
   bool lowBwProbeEnabled = true;
   double lowBwProbeRateFloor = 65536;
   int32_t lowBwProbeMsgLen = 65536;
   int32_t lowBwProbeMsgCount = 1;
   int32_t lowBwProbeSendPeriodMs = 100;
   int32_t lowBwProbeMinPeriodMs = 30000;
   int32_t minProbePeriodBytesToSend = 512;
   int32_t maxEventSendTimeIncreaseThreshold = 5;
};

KlcBweConfig KlcBweConfigFromKeys(const KlcBweKeys &keys);

constexpr double kKlcBweMinRateFloor = 20000; // bytes per second
constexpr uint32_t kKlcBweMaxRttHistory = 60;
constexpr uint32_t kKlcBweRttUnset = UINT32_MAX; // µs of a slot never filled

// Query flags of the immediate bandwidth.
enum : uint32_t { kKlcBweMultiplier = 1, kKlcBweFloor = 2, kKlcBweCeiling = 4 };

class KlcBweEstimator {
 public:
   struct Event {
      uint32_t bytes;
      bool startedIdle;
      bool backlogged;
      double start; // s
   };

   explicit KlcBweEstimator(const KlcBweConfig &config);

   // A batch of protocol bytes went to the transport; backlogged: more data waits to be sent.
   void OnBytesSent(uint64_t bytes, bool backlogged, uint64_t nowUs);
   // The peer acknowledged bytes. backlog: bytes sent and not yet acknowledged before this one;
   // probeIdle: a low-bandwidth probe could start now (channel exists, peer supports it, idle).
   void OnBytesAcked(uint64_t bytes, uint64_t nowUs, uint64_t backlog, bool probeIdle);
   // Forgets every event (bytes in flight on a transport that was lost).
   void DropEvents();
   // An RTT request goes out; false (and nothing changes) while one is outstanding.
   bool OnRttRequestSent(uint64_t nowUs);
   // The RTT answer came back; false when no request was outstanding (the answer is ignored).
   bool OnRttAnswer(uint64_t nowUs, uint64_t queueLocalUs, uint64_t queueRemoteUs);
   bool RttOutstanding() const { return rttSendTimeUs_ != 0; }

   double Rtt() const;         // s, minimum of the history
   double SmoothedRtt() const; // s, at least 0.001
   double Multiplier() const;
   double ImmediateBandwidth(uint32_t flags) const;
   double SmoothedBandwidth() const;

   void SetMinRate(double rate);
   void SetMaxRate(double rate);
   void SetExtraAckAllowance(uint64_t bytes) { extraAckAllowance_ = bytes; }

   // Whether the last acknowledgement asked for a low-bandwidth probe; clears the request.
   bool TakeProbeRequest();

   int32_t State() const { return state_; }
   double Rate() const { return rate_; }
   double TargetRate() const { return targetRate_; }
   double MinRate() const { return minRate_; }
   double MaxRate() const { return maxRate_; }
   uint32_t EventCount() const { return events_.Size(); }
   uint32_t AckedIndex() const { return ackedIndex_; }
   uint32_t BytesUnacked() const { return bytesUnacked_; }
   uint64_t ExtraAckAllowance() const { return extraAckAllowance_; }
   uint64_t AckedTotal() const { return ackedTotal_; }
   uint32_t SlowEventCount() const { return slowEventCount_; }
   uint64_t ProbeDeadlineUs() const { return probeDeadlineUs_; }
   double AvgEventTime() const { return avgEventTime_; }
   uint32_t RttHistorySize() const { return config_.rttHistorySize; }
   const Event &EventAt(uint32_t i) const { return events_[i]; }
   const KlcBweConfig &Config() const { return config_; }

   // Writes every field to the log at the info level, one "KLC: >>> [tag] " line each, indented
   // by 2 x depth + 2 blanks (the first 16 events, then their remaining count).
   void Dump(const char *tag, int depth) const;

 private:
   void AddRttSample(uint64_t us);
   void AckEvent(uint64_t nowUs, uint64_t backlog, bool probeIdle);
   void RunStateMachine(double t, uint32_t bytes, bool backlogged, uint64_t nowUs, uint64_t backlog,
                        bool probeIdle);
   void ClearCounters();
   void RestoreBaselines();
   double CapToMax(double rate) const { return maxRate_ >= 1 && rate > maxRate_ ? maxRate_ : rate; }

   KlcBweConfig config_;
   int32_t state_ = 0;
   // The event history, oldest first: a ring of eventHistorySize slots, so dropping or merging
   // the oldest event moves nothing.
   class History {
    public:
      explicit History(uint32_t capacity) : slots_(capacity) {}
      uint32_t Size() const { return count_; }
      bool Full() const { return count_ == slots_.size(); }
      Event &operator[](uint32_t k) { return slots_[wrap(head_ + k)]; }
      const Event &operator[](uint32_t k) const { return slots_[wrap(head_ + k)]; }
      void PushBack(const Event &e)
      {
         slots_[wrap(head_ + count_)] = e;
         count_++;
      }
      void PopFront(uint32_t n)
      {
         head_ = wrap(head_ + n);
         count_ -= n;
      }

    private:
      uint32_t wrap(uint32_t k) const
      {
         auto n = static_cast<uint32_t>(slots_.size());
         return k >= n ? k - n : k;
      }
      std::vector<Event> slots_;
      uint32_t head_ = 0;
      uint32_t count_ = 0;
   };
   History events_;
   uint64_t windowAckedBytes_ = 0; // bytes of the acknowledged events still in the history
   uint32_t ackedIndex_ = 0;
   uint32_t bytesUnacked_ = 0;
   uint32_t slowEventCount_ = 0;
   uint64_t probeDeadlineUs_ = 0;
   double avgEventBytes_ = 0;
   double baselineEventBytes_ = 0;
   double rate_;
   double targetRate_;
   double probeStartRate_;
   double minRate_;
   double maxRate_;
   uint32_t avgWeightCountdown_;
   double avgEventTime_ = -1;
   double baselineEventTime_ = -1;
   uint16_t bigJumpCount_ = 0;
   double firstBigJumpTime_ = 0;
   uint32_t initialEventsLeft_;
   bool rateReduced_ = false;
   double lastHistoryFullLog_ = -1;
   uint64_t rttSendTimeUs_ = 0;
   uint8_t rttIndex_ = 0;
   uint32_t rttHistory_[kKlcBweMaxRttHistory];
   uint32_t rttMin_ = kKlcBweRttUnset; // the least of the history, read on every send
   double lowBwProbeRate_;
   uint64_t nextLowBwProbeUs_ = 0;
   bool probeRequested_ = false;
   uint64_t extraAckAllowance_ = 0;
   uint64_t ackedTotal_ = 0;
};

// When the periodic statistics line is written: the rate or the RTT moved by 10 % or more since
// the last line, and at the latest on the eighth call after it.
struct KlcBweStatLog {
   bool Due(double rate, double rtt);
   double rate = 0;
   double rtt = 0;
   uint32_t calls = 0; // since the last line
};

// The pacing interval of a session.
struct KlcBwePacing {
   bool haveInterval = false;
   uint64_t intervalStartUs = 0;
   uint32_t intervalUs = 0;
   double bandwidth = 0;
   uint32_t budget = 0;
   uint32_t sent = 0; // all bytes taken in the interval (the caller adds them)
   uint32_t ctrlSent = 0;
};

struct KlcBweSendInput {
   uint32_t trigger = 0; // 0 and 1 allow the interval slop
   uint64_t nowUs = 0;
   double bandwidth = 0;   // bytes/s; 0 or less: no limit
   bool haveStats = false; // the transport measures itself
   uint32_t statsInFlight1 = 0;
   uint32_t statsInFlight2 = 0;
   uint64_t bytesSent = 0;
   uint64_t bytesAcked = 0;
   uint32_t slopUs = 0;
   uint32_t timerResUs = 10000;
   uint64_t headChunk = 0; // chunk length of the first message waiting, 0: none
   const KlcBweEstimator *estimator = nullptr;
};

constexpr uint64_t kKlcBweUnlimited = UINT64_MAX;

// The byte budget of one dispatch pass (kKlcBweUnlimited: no limit); *newInterval tells whether
// the call began a pacing interval. Inside an interval whose budget is used up it gives 0.
uint64_t KlcBweBytesToSend(KlcBwePacing *pacing, const KlcBweSendInput &in, bool *newInterval);
