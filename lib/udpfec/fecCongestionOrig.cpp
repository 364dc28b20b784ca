// The loss-based congestion controller of Tolm sockets: slow start up to a threshold, additive
// growth steered by a trend from the queueing delay, recovery after a loss timeout, decay while
// idle, and a short drain that lets the minimum RTT be measured again. The pacing rate is one
// window per smoothed RTT.
//
// The estimators, as this controller settles them, over intervals of acknowledgements longer
// than 50 ms:
// - delivery rate: packets the peer counted (its recvCount) per second, the first interval as
//   measured and then 7/8 old + 1/8 new;
// - queueing delay: the smaller of the interval's mean RTT sample and the time the window takes
//   at the delivery rate, less the minimum RTT. A queue shows in both; RTT jitter alone, or a
//   rate that lags a growing window, shows in one only;
// - trend: that delay over the minimum RTT taken as 1 ms to 0.1 s, clamped to 0..1. It is known
//   from the first interval with both a rate and an RTT sample, and it never shrinks the window
//   within a second of reordering (reordered samples are no queue).
#include "fecSocketInt.h"

#include <algorithm>

namespace {

// 0 slow start; 1 to 3 additive growth with the trend below 0.25 (or unknown), between 0.25
// and 0.75, above 0.75; 4 recovery; 5 drain.
enum Mode { SLOW_START = 0, GROWING = 1, HOLDING = 2, SHRINKING = 3, RECOVERY = 4, DRAIN = 5 };

constexpr double kMinCwnd = 2;
constexpr double kMaxCwnd = 2048;
constexpr double kRateIntervalS = 0.050;
constexpr double kSpanMinS = 0.001;
constexpr double kSpanMaxS = 0.1;
// One packet of window floor per 25 ms of minimum RTT (after timeouts and idle periods).
constexpr double kFloorPerPacketS = 0.025;
constexpr double kMinRttWindowS = 8;
constexpr double kMinInflightWindowS = 8;
constexpr double kMaxInflightWindowS = 1;
constexpr double kDrainCwnd = 4;
constexpr double kReorderQuietS = 1;
constexpr double kPayloadOverhead = 48;

struct Orig {
   int mode = SLOW_START;
   double cwnd = kMinCwnd;
   double ssthresh = kMinCwnd;
   double drainSavedCwnd = 0;
   uint32_t recoveryPoint = 0;
   WindowedFilter minRtt = {}, minInflight = {}, maxInflight = {};
   bool haveRtt = false;
   bool rateStarted = false, haveRate = false;
   double rateStart = 0;
   uint32_t rateCount = 0;
   double deliveryRate = 0; // packets per second
   double rttSum = 0;       // RTT samples of the current interval
   int rttSamples = 0;
   bool trendKnown = false;
   double trend = 0;
   double lastReordering = -1e9;
};

Orig *orig(FECSocket *s)
{
   return static_cast<Orig *>(s->ccState);
}

void startFilter(WindowedFilter *f, double window, double value, double time)
{
   f->window = window;
   for (auto &sample : f->samples) {
      sample = {value, time};
   }
}

// Until the first sample the socket's starting srtt (100 ms) stands in.
double srttOf(const FECSocket *s)
{
   return s->haveRtt && s->srtt > 0 ? s->srtt : s->srttMs / 1000.0;
}

double minRttOf(const FECSocket *s, const Orig *o)
{
   return o->haveRtt ? std::max(o->minRtt.samples[0].value, 1e-6) : s->srttMs / 1000.0;
}

double clampCwnd(double cwnd)
{
   return std::clamp(cwnd, kMinCwnd, kMaxCwnd);
}

void updatePacing(FECSocket *s, const Orig *o)
{
   const double srtt = srttOf(s);
   s->pacingRate = clampCwnd(o->cwnd) / srtt;
   s->extraAllowance = std::max(1.0, std::max(0.01, srtt / 4) * s->pacingRate);
}

void startInterval(Orig *o, const FECMessageHeader *h, double now)
{
   o->rateStart = now;
   o->rateCount = h->recvCount;
   o->rttSum = 0;
   o->rttSamples = 0;
}

void updateRate(FECSocket *s, Orig *o, const FECMessageHeader *h, double now)
{
   if (!o->rateStarted) {
      o->rateStarted = true;
      startInterval(o, h, now);
      return;
   }
   if (now - o->rateStart <= kRateIntervalS) {
      return;
   }
   const uint32_t delivered = (h->recvCount - o->rateCount) & 0xffff;
   const double rate = delivered / (now - o->rateStart);
   o->deliveryRate = o->haveRate ? 0.875 * o->deliveryRate + 0.125 * rate : rate;
   o->haveRate = true;
   if (o->rttSamples > 0 && o->deliveryRate > 0) {
      const double minRtt = minRttOf(s, o);
      const double drain = clampCwnd(o->cwnd) / o->deliveryRate;
      const double queueing = std::max(std::min(o->rttSum / o->rttSamples, drain) - minRtt, 0.0);
      o->trend = std::clamp(queueing / std::clamp(minRtt, kSpanMinS, kSpanMaxS), 0.0, 1.0);
      o->trendKnown = true;
   }
   startInterval(o, h, now);
}

// The mode of additive growth that the trend calls for.
int growthMode(const Orig *o)
{
   if (!o->trendKnown || o->trend < 0.25) {
      return GROWING;
   }
   return o->trend > 0.75 ? SHRINKING : HOLDING;
}

// One acknowledged packet.
void onePacket(Orig *o, double now)
{
   if (o->mode == RECOVERY) {
      o->cwnd = std::max(o->ssthresh, o->cwnd - 0.5);
      return;
   }
   if (o->mode == DRAIN) {
      return;
   }
   const bool windowUsed = o->cwnd < 2 * o->maxInflight.samples[0].value;
   if (o->mode == SLOW_START) {
      if (windowUsed) {
         o->cwnd = std::min(o->cwnd + 1, kMaxCwnd);
      }
      if (o->cwnd >= o->ssthresh) {
         o->mode = GROWING;
      }
      return;
   }
   o->mode = growthMode(o);
   if (o->mode == GROWING && windowUsed) {
      o->cwnd = std::min(o->cwnd + 1 / o->cwnd, kMaxCwnd);
   } else if (o->mode == SHRINKING && now - o->lastReordering > kReorderQuietS) {
      o->cwnd = std::max(o->cwnd - 1 / o->cwnd, kMinCwnd);
   }
}

void onAck(FECSocket *s, int acked, int /*lost*/, const FECMessageHeader *h,
           const FECBandwidthSample * /*sample*/, double now)
{
   Orig *o = orig(s);
   const int inflight = s->packets.inflight;
   MinFilter_Update(&o->minInflight, inflight, now);
   updateRate(s, o, h, now);
   if (o->mode == DRAIN && inflight < kDrainCwnd + 1) {
      o->cwnd = o->drainSavedCwnd;
      o->mode = GROWING;
      startFilter(&o->minInflight, kMinInflightWindowS, inflight, now);
   }
   // More could not have been in flight: the rest of a larger count is no acknowledgement.
   const int count = std::min(acked, kFECPacketListSlots);
   for (int i = 0; i < count; i++) {
      onePacket(o, now);
   }
   if (o->mode == RECOVERY && o->cwnd <= o->ssthresh && o->cwnd >= inflight &&
       FECPacketNumber_Before(o->recoveryPoint, h->echo)) {
      o->mode = GROWING;
   }
   if (o->mode == GROWING && o->minInflight.samples[0].value > kDrainCwnd) {
      o->drainSavedCwnd = o->cwnd;
      o->cwnd = std::min(o->cwnd, kDrainCwnd);
      o->mode = DRAIN;
   }
   updatePacing(s, o);
}

// Leaves a drain with the window it interrupted.
void endDrain(Orig *o)
{
   if (o->mode == DRAIN) {
      o->cwnd = o->drainSavedCwnd;
      o->mode = GROWING;
   }
}

double windowFloor(const FECSocket *s, const Orig *o)
{
   return std::max(kMinCwnd, minRttOf(s, o) / kFloorPerPacketS);
}

void onLossTimeout(FECSocket *s, double /*now*/)
{
   Orig *o = orig(s);
   endDrain(o);
   o->ssthresh = std::max(windowFloor(s, o), std::min(o->ssthresh, o->cwnd) / 2);
   o->mode = RECOVERY;
   o->recoveryPoint = s->lastPacketNumber;
   updatePacing(s, o);
}

bool onIdle(FECSocket *s, double /*now*/)
{
   Orig *o = orig(s);
   endDrain(o);
   const double value = std::max(windowFloor(s, o), 0.75 * o->cwnd);
   o->cwnd = o->ssthresh = value;
   if (o->mode == RECOVERY) {
      o->mode = GROWING;
   }
   updatePacing(s, o);
   return value > kMinCwnd;
}

int getCwnd(FECSocket *s)
{
   return static_cast<int>(clampCwnd(orig(s)->cwnd));
}

double getPacingRate(FECSocket *s)
{
   return (s->options.maxLowLevelPacketSize - kPayloadOverhead) * clampCwnd(orig(s)->cwnd) /
          srttOf(s);
}

int getSsthresh(FECSocket *s)
{
   return static_cast<int>(clampCwnd(orig(s)->ssthresh));
}

void print(FECSocket *) {}

void onRttSample(FECSocket *s, double rtt, double now)
{
   Orig *o = orig(s);
   if (!o->haveRtt) {
      startFilter(&o->minRtt, kMinRttWindowS, rtt, now);
      o->haveRtt = true;
   }
   MinFilter_Update(&o->minRtt, rtt, now);
   o->rttSum += rtt;
   o->rttSamples++;
}

void onAppLimited(FECSocket *) {}

void onReordering(FECSocket *s, double now)
{
   orig(s)->lastReordering = now;
}

void onPacketSent(FECSocket *s, uint32_t /*bytes*/, double now, double /*deliveredTime*/)
{
   Orig *o = orig(s);
   MaxFilter_Update(&o->maxInflight, s->packets.inflight, now);
   MinFilter_Update(&o->minInflight, s->packets.inflight, now);
}

void destroy(FECSocket *s)
{
   delete orig(s);
   s->ccState = nullptr;
   s->cc = nullptr;
}

const FECCongestionOps kOrigOps = {onAck,         onLossTimeout, onIdle,       getCwnd,
                                   getPacingRate, getSsthresh,   print,        onRttSample,
                                   onAppLimited,  onReordering,  onPacketSent, destroy};

} // namespace

void FECSocketCCOrig_Init(FECSocket *s)
{
   if (s->cc != nullptr) {
      s->cc->destroy(s);
   }
   auto *o = new Orig;
   const double now = FECHost_GetTime();
   o->ssthresh = 65535.0 / s->options.maxLowLevelPacketSize;
   startFilter(&o->minInflight, kMinInflightWindowS, 0, now);
   startFilter(&o->maxInflight, kMaxInflightWindowS, 0, now);
   s->ccState = o;
   s->cc = &kOrigOps;
}
