// The BBR-style congestion controller of Tolm sockets: bandwidth from the maximum of delivery-rate
// samples over 8 flights, the minimum RTT over 8 seconds, and the STARTUP, DRAIN, PROBE_BW,
// PROBE_RTT and REFRESH modes that set cwnd and the pacing rate. Outside STARTUP and PROBE_RTT
// the window also holds what acknowledgements bring at once beyond the bandwidth estimate (the
// most over 10 flights, at most 100 ms of the estimate): a receiver that acknowledges a batch at
// a time would otherwise hold a window of 2 x BDP to a fraction of the bandwidth.
#include "fecSocketInt.h"

#include "log.h"
#include "random.h"

#include <algorithm>

namespace {

enum Mode { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3, REFRESH = 4 };

constexpr double kHighGain = 2.885;
constexpr double kStartBandwidth = 7000;
constexpr double kFilterStart = 500;
constexpr double kBandwidthFloor = 2000;
constexpr int kMaxCwnd = 2048;
constexpr double kAggregationFlights = 10;
constexpr double kAggregationMaxS = 0.1;

struct BBR {
   int mode = STARTUP, prevMode = STARTUP, prevPrevMode = STARTUP;
   double cwnd = 2, targetCwnd = 2, cwndGain = kHighGain, pacingGain = kHighGain, bdp = 2;
   double mss = 1200;
   WindowedFilter minRtt, minRttLong, minInflight;
   bool haveRttSample = false;
   double lastRtt = 1.0;
   WindowedFilter maxBw, maxBwAll, maxSend; // filters A, B and C, over flights
   double bwEstimate = kStartBandwidth;
   double riseTime = 0;
   uint64_t flights = 0;
   uint32_t flightEnd = 0;
   bool flightEndSet = false;
   int flightPackets = 0;
   bool flightPushed = false;
   int pushedFlights = 0;
   double refBw = kStartBandwidth, refSend = kStartBandwidth;
   int pushedAtRef = 0;
   double cycleGain = 1, cycleStart = 0;
   uint32_t cycleStartPacket = 0;
   int phase = 0;
   int32_t random = 1;
   double probeRttEnd = 0, divisor = 2;
   bool recovery = false;
   uint32_t recoveryMark = 0;
   double lastIdle = 0;
   double refreshGain = 1.25;
   // Acknowledgement aggregation: the epoch's start and the packets acknowledged in it, and the
   // most acknowledged beyond the estimate (filter over flights).
   double ackEpochStart = 0;
   double ackEpochAcked = 0;
   WindowedFilter extraAcked = {};
};

BBR *bbr(FECSocket *s)
{
   return static_cast<BBR *>(s->ccState);
}

void startFilter(WindowedFilter *f, double window, double value, double time)
{
   f->window = window;
   for (auto &sample : f->samples) {
      sample = {value, time};
   }
}

double minRtt(const BBR *b)
{
   return std::max(b->minRtt.samples[0].value, 1e-6);
}

// Until the first RTT sample the minimum RTT counts as 1 us, so pacing does not hold back the
// first flights (cwnd and the extra allowance bound them). An acknowledgement's update runs
// before its own RTT sample is fed, so the handshake's must not pace at 1.0 s.
double controlRtt(const BBR *b)
{
   return b->haveRttSample ? minRtt(b) : 1e-6;
}

// The bandwidth the gains apply to, in bytes per second.
double controlBandwidth(const BBR *b)
{
   return std::max({kBandwidthFloor, b->maxBw.samples[0].value, b->mss / controlRtt(b)});
}

void updateControl(FECSocket *s, int k)
{
   BBR *b = bbr(s);
   const double rttMin = controlRtt(b);
   const double bw = controlBandwidth(b);
   b->bdp = std::max(rttMin * bw / b->mss, 2.0);
   switch (b->mode) {
   case STARTUP:
      b->cwndGain = b->pacingGain = kHighGain;
      break;
   case DRAIN:
      b->cwndGain = kHighGain;
      b->pacingGain = 1 / kHighGain;
      break;
   case PROBE_BW:
      b->cwndGain = 2;
      b->pacingGain = b->cycleGain;
      break;
   case REFRESH:
      b->cwndGain = kHighGain;
      b->pacingGain = b->refreshGain;
      break;
   case PROBE_RTT:
      b->cwndGain = b->pacingGain = 1 / b->divisor;
      break;
   }
   const double aggregation =
       b->mode == STARTUP || b->mode == PROBE_RTT
           ? 0
           : std::min(b->extraAcked.samples[0].value, bw / b->mss * kAggregationMaxS);
   b->targetCwnd =
       std::clamp(b->cwndGain * b->bdp + 2 + aggregation, 2.0, static_cast<double>(kMaxCwnd));
   if (b->targetCwnd >= b->cwnd) {
      b->cwnd = b->targetCwnd;
   } else {
      b->cwnd = std::max(b->targetCwnd, b->cwnd - k / 2.0);
   }
   if (b->targetCwnd < s->packets.inflight) {
      b->pacingGain = std::min(b->pacingGain, 0.75);
   }
   s->pacingRate = bw / b->mss * b->pacingGain;
}

void setMode(FECSocket *s, int mode, double now)
{
   BBR *b = bbr(s);
   b->prevPrevMode = b->prevMode;
   b->prevMode = b->mode;
   b->mode = mode;
   if (mode == PROBE_RTT) {
      b->probeRttEnd = now + 0.1;
   } else if (mode == PROBE_BW) {
      do {
         b->random = Random_Simple(b->random);
      } while (b->random % 8 == 1);
      b->cycleStart = now;
      b->phase = 0;
      b->cycleStartPacket = s->lastPacketNumber;
   }
   updateControl(s, 0);
}

void restartMaxFilters(BBR *b, double value)
{
   const double flight = static_cast<double>(b->flights);
   startFilter(&b->maxBw, 8, value, flight);
   startFilter(&b->maxBwAll, 8, value, flight);
   startFilter(&b->maxSend, 8, value, flight);
}

void refresh(FECSocket *s, double now)
{
   BBR *b = bbr(s);
   if ((b->mode != STARTUP && b->mode != PROBE_BW && b->mode != REFRESH) ||
       now - b->riseTime <= 8) {
      return;
   }
   const double base =
       std::max({kStartBandwidth, 2 * b->mss / minRtt(b), b->maxBwAll.samples[0].value});
   b->refreshGain = std::clamp(b->bwEstimate / base, 1.25, kHighGain);
   restartMaxFilters(b, base);
   b->refBw = b->refSend = base;
   b->riseTime = now;
   if (b->mode != REFRESH) {
      setMode(s, REFRESH, now);
   }
   updateControl(s, 0);
   b->cwnd = b->targetCwnd;
}

bool probeRttCheck(FECSocket *s, double now)
{
   BBR *b = bbr(s);
   if (b->minInflight.samples[0].value > std::max(2.0, b->bdp / b->divisor)) {
      setMode(s, PROBE_RTT, now);
      return true;
   }
   return false;
}

// An epoch lasts while acknowledgements run ahead of the bandwidth estimate; its lead is the
// aggregation of the moment.
void updateAggregation(FECSocket *s, int k, double now)
{
   BBR *b = bbr(s);
   double expected = controlBandwidth(b) / b->mss * (now - b->ackEpochStart);
   if (b->ackEpochAcked <= expected || b->ackEpochAcked + k > kMaxCwnd) {
      b->ackEpochStart = now;
      b->ackEpochAcked = 0;
      expected = 0;
   }
   b->ackEpochAcked += k;
   MaxFilter_Update(&b->extraAcked, std::min(b->ackEpochAcked - expected, b->cwnd),
                    static_cast<double>(b->flights));
}

void onAck(FECSocket *s, int k, int /*lost*/, const FECMessageHeader *h,
           const FECBandwidthSample *sample, double now)
{
   BBR *b = bbr(s);
   MinFilter_Update(&b->minInflight, s->packets.inflight, now);
   const double flight = static_cast<double>(b->flights);
   if (sample->valid) {
      bool skip = false;
      if (b->recovery) {
         if (!FECPacketNumber_Before(b->recoveryMark, sample->priorDelivered)) {
            skip = true;
         } else {
            b->recovery = false;
         }
      }
      if (!skip && sample->unexpectedLoss) {
         b->recovery = true;
         b->recoveryMark = s->lastPacketNumber;
         restartMaxFilters(b, std::max({kStartBandwidth, 2 * b->mss / minRtt(b),
                                        sample->deliveryRate, b->maxBw.samples[0].value / 2}));
         if (!b->flightPushed) {
            b->flightPushed = true;
            b->pushedFlights++;
         }
      } else if (!skip && !b->recovery) {
         const bool fullWindow =
             sample->cwndLimited && sample->bytes > 0.8 * sample->packets * b->mss;
         const double top = b->maxBw.samples[0].value;
         if ((!sample->appLimited && !fullWindow) || sample->deliveryRate >= top ||
             sample->sendRate >= 1.1 * top) {
            MaxFilter_Update(&b->maxBw, sample->deliveryRate, flight);
            b->riseTime = now;
         }
         if (!sample->appLimited || fullWindow || sample->sendRate > b->maxSend.samples[0].value) {
            MaxFilter_Update(&b->maxSend, sample->sendRate, flight);
         }
         const double need = sample->appLimited && !fullWindow ? 1.3 * b->refSend : b->refSend;
         if (sample->sendRate > need && !b->flightPushed) {
            b->flightPushed = true;
            b->pushedFlights++;
         }
      }
      MaxFilter_Update(&b->maxBwAll, sample->deliveryRate, flight);
      if (b->mode != PROBE_RTT && b->mode != REFRESH) {
         b->bwEstimate = b->maxBw.samples[0].value;
      }
      if (sample->appLimited) {
         refresh(s, now);
      }
   }
   if (!b->recovery && b->flightEndSet && !FECPacketNumber_Before(h->echo, b->flightEnd)) {
      b->flightEndSet = false;
      b->flightPackets = 0;
      b->flightPushed = false;
      b->flights++;
      if (b->maxBw.samples[0].value > 1.25 * b->refBw) {
         b->refBw = b->maxBw.samples[0].value;
         b->refSend = b->maxSend.samples[0].value;
         b->pushedAtRef = b->pushedFlights;
      }
      const int pushedSince = b->pushedFlights - b->pushedAtRef;
      if (b->mode == STARTUP) {
         if (pushedSince >= 3) {
            setMode(s, DRAIN, now);
         } else {
            probeRttCheck(s, now);
         }
      } else if (b->mode == REFRESH) {
         if (pushedSince >= 3) {
            b->bwEstimate = b->maxBw.samples[0].value;
            setMode(s, DRAIN, now);
         } else if (b->maxBw.samples[0].value > b->bwEstimate) {
            MaxFilter_Update(&b->maxBw, b->bwEstimate, static_cast<double>(b->flights));
            setMode(s, b->prevMode, now);
         } else {
            probeRttCheck(s, now);
         }
      } else {
         probeRttCheck(s, now);
      }
   }
   switch (b->mode) {
   case PROBE_RTT:
      if (b->minInflight.samples[0].value <= b->cwnd && now >= b->probeRttEnd) {
         b->divisor = b->minRtt.samples[0].value <= 1.03 * b->minRttLong.samples[0].value + 0.003
                          ? 2
                          : b->divisor * 2;
         setMode(s, b->prevMode == PROBE_RTT ? PROBE_BW : b->prevMode, now);
      }
      break;
   case DRAIN:
      if (s->packets.inflight <= b->cwnd / kHighGain) {
         setMode(s, PROBE_BW, now);
      }
      break;
   case PROBE_BW:
      if (sample->valid && !FECPacketNumber_Before(sample->acked, b->cycleStartPacket)) {
         const double rttLimit = minRtt(b) + s->rttvar + 0.025;
         const bool keepGrowing = b->cycleGain > 1 && !sample->unexpectedLoss &&
                                  (b->lastRtt < 1.25 * rttLimit || b->lastRtt < rttLimit + 0.010) &&
                                  s->packets.inflight + 1 < std::max(2.0, b->pacingGain * b->bdp);
         if (!keepGrowing) {
            b->phase++;
            if (b->phase >= 8) {
               if (!probeRttCheck(s, now)) {
                  setMode(s, PROBE_BW, now);
               }
            } else {
               b->cycleStart = now;
               b->cycleStartPacket = s->lastPacketNumber;
               switch ((b->phase + b->random) % 8) {
               case 0:
                  b->cycleGain =
                      std::min(1.25 / (1 - std::min(FECSocketGetLossEstimate(s), 0.9)), kHighGain);
                  break;
               case 1:
                  b->cycleGain = 0.75;
                  break;
               default:
                  b->cycleGain = 1;
                  break;
               }
            }
         }
      }
      break;
   default:
      break;
   }
   updateAggregation(s, k, now);
   updateControl(s, k);
}

void onLossTimeout(FECSocket *s, double now)
{
   BBR *b = bbr(s);
   if (b->recovery) {
      return;
   }
   b->recovery = true;
   b->recoveryMark = s->lastPacketNumber;
   const double value =
       std::max({kStartBandwidth, 2 * b->mss / minRtt(b), b->maxBw.samples[0].value / 2});
   restartMaxFilters(b, value);
   MinFilter_Update(&b->minInflight, s->packets.inflight, now);
   b->bwEstimate = value;
   b->riseTime = now;
   setMode(s, PROBE_BW, now);
}

bool onIdle(FECSocket *s, double now)
{
   BBR *b = bbr(s);
   const double floor = std::max(kStartBandwidth, 2 * b->mss / minRtt(b));
   if (now - b->lastIdle >= 1.0) {
      b->lastIdle = now;
      b->flights++;
      refresh(s, now);
      if (b->mode == REFRESH) {
         restartMaxFilters(b, std::max(floor, 0.9 * b->maxBwAll.samples[0].value));
         updateControl(s, 0);
         b->cwnd = b->targetCwnd;
      }
   }
   return floor < 0.9 * b->maxBwAll.samples[0].value;
}

int getCwnd(FECSocket *s)
{
   return static_cast<int>(bbr(s)->cwnd);
}

double getPacingRate(FECSocket *s)
{
   const BBR *b = bbr(s);
   return b->mode == STARTUP ? b->bwEstimate * 1.25 : b->bwEstimate;
}

void print(FECSocket *s)
{
   const BBR *b = bbr(s);
   Log("socket %d cc: mode %d mnr %.3f/%.3f mnp %.1f mxb %.1f/%.1f/%.1f b %.1f g %.2f\n", s->id,
       b->mode, b->minRtt.samples[0].value * 1000, b->minRttLong.samples[0].value * 1000,
       b->minInflight.samples[0].value, b->maxBw.samples[0].value * 8 / 1000,
       b->maxBwAll.samples[0].value * 8 / 1000, b->bwEstimate * 8 / 1000, b->bdp, b->pacingGain);
}

void onRttSample(FECSocket *s, double rtt, double now)
{
   BBR *b = bbr(s);
   b->lastRtt = rtt;
   b->haveRttSample = true;
   MinFilter_Update(&b->minRtt, rtt, now);
   if (s->packets.inflight < 3 || rtt <= b->minRttLong.samples[0].value) {
      MinFilter_Update(&b->minRttLong, rtt, now);
   }
}

void onAppLimited(FECSocket *) {}

void onReordering(FECSocket *, double) {}

void onPacketSent(FECSocket *s, uint32_t /*bytes*/, double now, double /*deliveredTime*/)
{
   BBR *b = bbr(s);
   if (b->mode == PROBE_RTT) {
      FECSocketPacketListNoteAppLimited(s);
   }
   if (!b->flightEndSet) {
      b->flightEndSet = true;
      b->flightEnd = s->lastPacketNumber;
   }
   b->flightPackets++;
   MinFilter_Update(&b->minInflight, s->packets.inflight, now);
}

void destroy(FECSocket *s)
{
   delete bbr(s);
   s->ccState = nullptr;
   s->cc = nullptr;
}

const FECCongestionOps kBBROps = {onAck,         onLossTimeout, onIdle,       getCwnd,
                                  getPacingRate, getCwnd,       print,        onRttSample,
                                  onAppLimited,  onReordering,  onPacketSent, destroy};

} // namespace

void FECSocketCCBBR_Init(FECSocket *s)
{
   if (s->cc != nullptr) {
      s->cc->destroy(s);
   }
   auto *b = new BBR;
   const double now = FECHost_GetTime();
   b->mss = s->options.maxLowLevelPacketSize;
   b->riseTime = now;
   b->lastIdle = now;
   b->cycleStartPacket = s->lastPacketNumber;
   b->random = static_cast<int32_t>(s->id * 2654435761u % 2147483646u) + 1;
   s->ccState = b;
   s->cc = &kBBROps;
   startFilter(&b->minRtt, 8, 1.0, now - 8);
   startFilter(&b->maxBw, 8, kFilterStart, 0);
   updateControl(s, 0);
   b->cwnd = b->targetCwnd = 2;
   startFilter(&b->minRttLong, 32, 1.0, now - 32);
   startFilter(&b->minInflight, 8, 100, now);
   startFilter(&b->maxBwAll, 8, kFilterStart, 0);
   startFilter(&b->maxSend, 8, kFilterStart, 0);
   startFilter(&b->extraAcked, kAggregationFlights, 0, 0);
   b->ackEpochStart = now;
}

int FECSocketCwnd(FECSocket *s)
{
   return s->cc != nullptr ? s->cc->getCwnd(s) : 2;
}
