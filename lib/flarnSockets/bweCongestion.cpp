// The congestion controller of the bandwidth-estimating socket, in the manner of BBR: startup
// until the bandwidth stops growing, a drain, gain cycling over eight phases, RTT probing with a
// window of 2 packets coordinated with the peer, and a re-probe after a quiet period. It turns
// the estimation's samples into cwnd (packets), the pacing rate and the bucket capacity.
#include "asyncBweSocketInt.h"

#include "log.h"
#include "random.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns sent packets, RTT samples and rate samples into a congestion window, a pacing rate and a
// bucket size. BweSocketCCInit must run first; after that, sent packets open rounds, and
// BweSocketCCOnAck feeds three windowed bandwidth filters, closes rounds and moves between modes.
// shiftModes and returnToPrevious keep a history of two modes, so that an RTT probe or a re-probe
// can resume what it interrupted. modelUpdate recomputes the outputs from the filters and
// therefore follows a mode change. State lives in s->cc, while the flight and the pacing outputs
// are shared through s->est.
constexpr double kHighGain = 2.885;
// The inverse of kHighGain, 1 / 2.885 = 0.34662, so a drain paces as far below the model bandwidth
// as start-up paced above it.
constexpr double kDrainGain = 0.3466204506065858;
constexpr double kMinBandwidth = 7000;
constexpr double kFilterStart = 500;
constexpr double kMaxCwnd = 2047;
constexpr double kProbeRttIntervalSec = 10;
constexpr double kQuietSec = 8;
constexpr double kPacket = kBwePacketBytes;
constexpr double kChunkPackets = static_cast<double>(kBweChunkBytes) / kBwePacketBytes;

// The growth so far is the new reference for "the bandwidth stopped growing".
void rememberGrowth(BweCongestion &c)
{
   c.growthAtFullBw = c.growthRounds;
   c.flatRounds = 0;
}

// The pipe is full: three rounds of growth below 25 %, or three rounds of samples from a busy
// sender without a 25 % rise. The second test keeps a start-up whose reference was taken at an
// over-estimated sample from running forever.
bool pipeFull(const BweCongestion &c)
{
   return c.growthRounds >= c.growthAtFullBw + 3 || c.flatRounds >= 3;
}

// Overwrites every stored sample, so no older value can resurface through best() after a restart.
void startFilter(WindowedFilter *f, double window, double value, double time)
{
   f->window = window;
   for (WindowedFilterSample &sample : f->samples) {
      sample = {value, time};
   }
}

double best(const WindowedFilter &f)
{
   return f.samples[0].value;
}

// The bandwidth that two packets per smoothed minimum RTT give.
double twoPacketRate(const BweCongestion &c)
{
   return 2 * kPacket / std::max(0.001, c.smoothedMinRtt);
}

// h: the model bandwidth in bytes per second.
double modelBandwidth(const BweCongestion &c)
{
   return std::max(twoPacketRate(c), std::max(kMinBandwidth, best(c.maxBwA)));
}

double modelBdp(const AsyncBweSocket *s, double h)
{
   const BweCongestion &c = s->cc;
   // The delay is the longer of the smoothed minimum RTT and the time of one packet at the higher
   // bandwidth. With h worth 100 packets per second and an RTT of 0.05 s the BDP is 5 packets.
   return std::clamp(std::max(kPacket / std::max(h, c.bwEstimate), c.smoothedMinRtt) * h / kPacket,
                     2.0, kMaxCwnd);
}

double modelExtra(const AsyncBweSocket *s, double h, double bdp)
{
   // Headroom for RTT jitter in packets, capped at the BDP so that it can at most double the base
   // of the window.
   return std::min(bdp, std::max(s->cc.rttVar, s->est.rttvar) * h / kPacket);
}

void modelUpdate(AsyncBweSocket *s, int32_t acked)
{
   BweCongestion &c = s->cc;
   const double h = modelBandwidth(c);
   c.bdp = modelBdp(s, h);
   c.extra = modelExtra(s, h, c.bdp);
   if (c.mode == kBweProbeRtt) {
      c.cwndGain = 0;
      c.pacingGain = 1;
      c.cwnd = c.targetCwnd = std::clamp(c.probeCwnd, 2.0, kMaxCwnd);
   } else {
      switch (c.mode) {
      case kBweStartup:
         c.cwndGain = c.pacingGain = kHighGain;
         break;
      case kBweDrain:
         c.cwndGain = kHighGain;
         c.pacingGain = kDrainGain;
         break;
      case kBweGainCycle:
         c.cwndGain = 2;
         c.pacingGain = c.cycleGain;
         break;
      default:
         c.cwndGain = kHighGain;
         c.pacingGain = c.reprobeGain;
         break;
      }
      // In gain cycling with a BDP of 20 and an extra of 5 the target is 2 * 25 + 2 = 52 packets.
      c.targetCwnd = std::clamp(c.cwndGain * (c.extra + c.bdp) + 2, 2.0, kMaxCwnd);
      if (c.cwnd <= c.targetCwnd) {
         c.cwnd = c.targetCwnd;
      } else {
         // Growth is immediate, but shrinking takes half a packet per acknowledged one: from 60
         // towards 52, four acknowledged packets give 58. Calls with acked 0 leave a window above
         // the target as it is.
         c.cwnd = std::max(c.targetCwnd, c.cwnd - 0.5 * acked);
      }
      if (c.targetCwnd < s->est.packetsInFlight) {
         // The flight exceeds the target, so pace at no more than three quarters of the model
         // bandwidth until the excess has drained.
         c.pacingGain = std::min(c.pacingGain, 0.75);
      }
   }
   s->est.pacingRate = h / kPacket * c.pacingGain;
   s->est.bucketCapacity = kChunkPackets > c.bdp + 1 ? kChunkPackets
                                                     : std::min(4 * kChunkPackets, c.bdp + 1);
}

// An RTT probe entered from gain cycling after a drain leaves prevMode at gain cycling and
// prevPrevMode at drain, so one returnToPrevious restores both.
void shiftModes(BweCongestion &c, uint32_t mode)
{
   c.prevPrevMode = c.prevMode;
   c.prevMode = c.mode;
   c.mode = mode;
}

// Back to the previous mode; the one before it becomes the previous again.
void returnToPrevious(BweCongestion &c)
{
   c.mode = c.prevMode;
   c.prevMode = c.prevPrevMode;
}

// A new gain cycle: a phase offset that is never 1 mod 8, index 0, the gain kept.
void startCycle(AsyncBweSocket *s, double now)
{
   BweCongestion &c = s->cc;
   do {
      // Offset 1 would put the 1.25 phase at index 7, the last, and the cycle would end before the
      // 0.75 phase that drains it. With offset 2 the two fall on indices 6 and 7.
      c.random = Random_Simple(c.random);
   } while (c.random % 8 == 1);
   c.cycleOffset = static_cast<uint32_t>(c.random % 8);
   c.cycleStart = now;
   c.cycleIndex = 0;
   c.cycleStartSeq = s->est.nextSeq;
}

// Takes the probing window to depth when it fits, or flags probing while the queue drains.
void probeRttStep(AsyncBweSocket *s, double cwnd)
{
   BweCongestion &c = s->cc;
   if (c.probeEndSeq != 0) {
      return;
   }
   if (cwnd > s->est.packetsInFlight) {
      // Marks the last packet sent before the depth was reached; the probe ends with a sample from
      // a later one.
      c.probeEndSeq = s->est.nextSeq;
      BweSocketNoteProbeRttState(s, true, true);
   } else if (!s->est.probing && s->est.packetsInFlight <= c.bdp) {
      BweSocketNoteProbeRttState(s, true, false);
   }
}

void enterMode(AsyncBweSocket *s, uint32_t mode, double now)
{
   BweCongestion &c = s->cc;
   shiftModes(c, mode);
   if (mode == kBweGainCycle) {
      startCycle(s, now);
   } else if (mode == kBweProbeRtt && c.probeEndSeq == 0) {
      // Compares with probeCwnd because cwnd still holds the old mode's window until the
      // modelUpdate below.
      if (c.probeCwnd > s->est.packetsInFlight) {
         c.probeEndSeq = s->est.nextSeq;
         BweSocketNoteProbeRttState(s, true, true);
      } else if (s->est.packetsInFlight <= c.bdp) {
         BweSocketNoteProbeRttState(s, true, false);
      }
   }
   modelUpdate(s, 0);
}

void endProbing(AsyncBweSocket *s, double now)
{
   BweCongestion &c = s->cc;
   c.lastProbeRtt = now;
   c.probeCwnd = 2;
   c.probeEndSeq = 0;
   // Rounds spent at probing depth say nothing about growth, so the flat rounds are counted anew.
   rememberGrowth(c);
   BweSocketNoteProbeRttState(s, false, true);
   returnToPrevious(c);
   modelUpdate(s, 0);
}

bool probeRttDue(const BweCongestion &c, double now)
{
   return now - c.lastProbeRtt >= kProbeRttIntervalSec;
}

void resetBandwidthFilters(BweCongestion &c, double value, double now)
{
   startFilter(&c.maxBwA, 2, value, now);
   startFilter(&c.maxBwB, 2, value, now);
   startFilter(&c.maxBwC, 2, value, now);
}

// After a quiet period without bandwidth updates, probe again from the best recent level.
void quietReprobeCheck(AsyncBweSocket *s, double now)
{
   BweCongestion &c = s->cc;
   if ((c.mode != kBweStartup && c.mode != kBweGainCycle && c.mode != kBweReprobe) ||
       now - c.lastBwUpdate <= kQuietSec) {
      return;
   }
   const double m = std::max({kMinBandwidth, twoPacketRate(c), best(c.maxBwB)});
   // The gain that leads from m back to the old estimate: 200000 over 100000 gives 2.0. The result
   // stays between 1.4425 and 2.885.
   c.reprobeGain = std::clamp(c.bwEstimate / m, kHighGain / 2, kHighGain);
   resetBandwidthFilters(c, m, now);
   c.fullBw = c.fullBwC = m;
   rememberGrowth(c);
   c.lastBwUpdate = now;
   // A second shift would make prevMode the re-probe itself, and returnToPrevious would land there
   // again.
   if (c.mode != kBweReprobe) {
      shiftModes(c, kBweReprobe);
   }
   modelUpdate(s, 0);
   c.cwnd = c.targetCwnd;
}

// Feeds the bandwidth filters with a valid sample and counts bandwidth growth.
void takeSample(AsyncBweSocket *s, const BweRateSample *rs, double now)
{
   BweCongestion &c = s->cc;
   const double bw = rs->bandwidth;
   const double a = best(c.maxBwA);
   const double cMax = best(c.maxBwC);
   const bool full = rs->cwndLimited != 0 &&
                     rs->deliveredBytes >= 0.8 * rs->deliveredPackets * kBwePacketBytes;
   const bool limited = rs->appLimited != 0 || s->est.srPrevAppLimited;
   bool aUpdated = false;
   bool growth;
   // The sender rather than the path may have set this rate, so a value below the maximum is
   // ignored and growth needs 30 % over the reference.
   if (rs->rttProbeLimited != 0 || (!full && limited)) {
      if (bw >= a) {
         MaxFilter_Update(&c.maxBwA, bw, now);
         aUpdated = true;
      }
      if (bw > cMax && bw > 0) {
         MaxFilter_Update(&c.maxBwC, bw, now);
      }
      growth = bw > 1.3 * c.fullBwC;
   } else {
      MaxFilter_Update(&c.maxBwA, bw, now);
      aUpdated = true;
      if (bw > 0) {
         MaxFilter_Update(&c.maxBwC, bw, now);
      }
      growth = bw > c.fullBwC;
   }
   if (aUpdated) {
      c.lastBwUpdate = now;
   }
   if (growth && !c.countedThisRound && !s->est.srPrevAppLimited) {
      c.growthRounds++;
      c.countedThisRound = true;
   }
   if (rs->rttProbeLimited == 0 && !limited) {
      c.fullSampleThisRound = true;
   }
   if (rs->rttProbeLimited == 0) {
      MaxFilter_Update(&c.maxBwB, bw, now);
      // Depends on the numeric order of the mode constants; reordering them changes which modes
      // refresh the estimate.
      if (c.mode <= kBweGainCycle) {
         c.bwEstimate = std::max(kMinBandwidth, best(c.maxBwA));
      }
   }
   if (rs->appLimited != 0) {
      quietReprobeCheck(s, now);
   }
}

void roundEnd(AsyncBweSocket *s, double now)
{
   BweCongestion &c = s->cc;
   c.roundStartMode = c.mode;
   c.roundSeq = 0;
   c.roundPackets = 0;
   c.countedThisRound = false;
   const double a = best(c.maxBwA);
   // With a reference of 100000, a maximum of 130000 becomes the new reference; 110000 makes the
   // round flat if it had an unlimited sample.
   const bool grew = a > 1.25 * c.fullBw;
   if (grew) {
      c.fullBw = a;
      c.fullBwC = best(c.maxBwC);
      rememberGrowth(c);
   } else if (c.fullSampleThisRound) {
      c.flatRounds++;
   }
   c.fullSampleThisRound = false;
   if (c.mode == kBweStartup) {
      if (pipeFull(c)) {
         enterMode(s, kBweDrain, now);
      } else if (probeRttDue(c, now)) {
         enterMode(s, kBweProbeRtt, now);
      } else {
         modelUpdate(s, 0);
      }
   } else if (c.mode == kBweReprobe) {
      // The path is slower than the reference, so lower it, or growth from the real level would go
      // unseen. Against 100000, a maximum of 70000 takes over.
      if (!grew && a > std::max(kMinBandwidth, twoPacketRate(c)) && a < 0.75 * c.fullBw) {
         c.fullBw = a;
         c.fullBwC = best(c.maxBwC);
         c.growthAtFullBw = c.growthRounds;
      }
      if (pipeFull(c)) {
         c.bwEstimate = std::max(kMinBandwidth, a);
         enterMode(s, kBweDrain, now);
      } else if (a > c.bwEstimate) {
         // The old estimate is beaten, so the re-probe has done its work and the interrupted mode
         // resumes.
         c.bwEstimate = a;
         MaxFilter_Update(&c.maxBwA, a, now);
         returnToPrevious(c);
         modelUpdate(s, 0);
      } else if (probeRttDue(c, now)) {
         enterMode(s, kBweProbeRtt, now);
      }
   }
}

double cycleGainOf(uint32_t index, uint32_t offset)
{
   switch ((index + offset) % 8) {
   case 0:
      return 1.25;
   case 1:
      return 0.75;
   default:
      return 1.0;
   }
}

void gainCycleStep(AsyncBweSocket *s, const BweRateSample *rs, double now)
{
   BweCongestion &c = s->cc;
   const double h = modelBandwidth(c);
   const double bdp = modelBdp(s, h);
   const double target = std::clamp((bdp + modelExtra(s, h, bdp)) * c.pacingGain, 2.0, kMaxCwnd);
   const double inflight = s->est.packetsInFlight;
   // True once a packet sent after the phase began is acknowledged, so at least a round trip has
   // passed.
   const bool roundOld = bweSeqDiff(rs->seq, c.cycleStartSeq) > 0;
   bool advance;
   if (c.cycleGain > 1) {
      // The raised phase lasts until the flight reaches the target or the RTT shows a queue. With
      // a threshold of 0.1 s that means an RTT over 0.125 s; for thresholds under 0.04 s the 10 ms
      // margin decides.
      advance = roundOld && ((c.lastRtt > 1.25 * c.rttThreshold &&
                              c.lastRtt > c.rttThreshold + 0.01) ||
                             inflight + 1 >= target);
   } else if (c.cycleGain < 0.8) {
      advance = roundOld || target >= inflight + 1;
   } else {
      advance = roundOld;
   }
   if (!advance) {
      return;
   }
   if (c.cycleIndex + 1 <= 7) {
      c.cycleIndex++;
      c.cycleStart = now;
      c.cycleStartSeq = s->est.nextSeq;
      c.cycleGain = cycleGainOf(c.cycleIndex, c.cycleOffset);
   } else if (probeRttDue(c, now)) {
      enterMode(s, kBweProbeRtt, now);
   } else {
      enterMode(s, kBweGainCycle, now);
   }
}

} // namespace

// Reads srtt, rttvar and nextSeq from the estimation, so these must be set before the call. The
// RTT filters start at 1.0, the upper clamp of a sample, backdated by their own window so that the
// first measured RTT takes over.
void BweSocketCCInit(AsyncBweSocket *s, double now)
{
   BweCongestion &c = s->cc;
   c = BweCongestion{};
   startFilter(&c.shortMinRtt, 10, 1.0, now - 10);
   startFilter(&c.longMinRtt, 20, 1.0, now - 20);
   startFilter(&c.minInflight, 10, 100, now);
   startFilter(&c.maxBwA, 2, kFilterStart, now);
   startFilter(&c.maxBwB, 2, kFilterStart, now);
   startFilter(&c.maxBwC, 2, kFilterStart, now);
   c.mode = c.prevMode = c.prevPrevMode = kBweStartup;
   c.cwnd = c.targetCwnd = 2;
   c.cycleStartSeq = s->est.nextSeq;
   c.lastProbeRtt = now;
   c.lastBwUpdate = now;
   c.lastIdleHandling = now;
   c.lastRtt = s->est.srtt;
   c.smoothedMinRtt = s->est.srtt;
   c.rttVar = s->est.rttvar;
   c.rttThreshold = c.smoothedMinRtt + s->est.rttvar + 0.025;
   modelUpdate(s, 0);
}

void BweSocketCCStop(AsyncBweSocket *s)
{
   s->cc = BweCongestion{};
}

void BweSocketCCOnAck(AsyncBweSocket *s, int32_t acked, uint32_t highestAcked,
                      const BweRateSample *rs, double now)
{
   // The sample enters the filters before the round is judged by them, and mode changes precede
   // the final modelUpdate. That last call passes the acknowledged count, which is what lets the
   // window shrink gradually.
   BweCongestion &c = s->cc;
   MinFilter_Update(&c.minInflight, s->est.packetsInFlight, now);
   if (rs->valid != 0) {
      takeSample(s, rs, now);
   }
   if (c.roundSeq != 0 && bweSeqDiff(highestAcked, c.roundSeq) >= 0) {
      roundEnd(s, now);
   }
   if (c.mode != kBweProbeRtt && probeRttDue(c, now)) {
      enterMode(s, kBweProbeRtt, now);
   }
   switch (c.mode) {
   case kBweDrain:
      // cwnd / 2.885 is close to BDP plus extra: for 20 and 5 the window is 74.1, and the drain
      // ends at 25 packets in flight or fewer.
      if (s->est.packetsInFlight <= c.cwnd / kHighGain) {
         enterMode(s, kBweGainCycle, now);
      }
      break;
   case kBweGainCycle:
      if (rs->valid != 0) {
         gainCycleStep(s, rs, now);
      }
      break;
   case kBweProbeRtt:
      if (c.probeEndSeq == 0) {
         probeRttStep(s, c.cwnd);
      } else if (rs->valid != 0 && bweSeqDiff(rs->seq, c.probeEndSeq) > 0) {
         endProbing(s, now);
      }
      break;
   default:
      break;
   }
   modelUpdate(s, acked);
}

// Runs after nextSeq was advanced for this packet, so roundSeq names the packet itself and the
// round ends when it is acknowledged.
void BweSocketCCNotePacketSent(AsyncBweSocket *s, uint32_t, double now)
{
   BweCongestion &c = s->cc;
   if (c.mode == kBweProbeRtt) {
      BweSocketPacketListNoteRttProbeLimited(s);
   }
   if (c.roundSeq == 0) {
      c.roundSeq = s->est.nextSeq;
   }
   c.roundPackets++;
   MinFilter_Update(&c.minInflight, s->est.packetsInFlight, now);
}

void BweSocketCCNoteRTT(AsyncBweSocket *s, uint32_t inflightAtSend, bool, bool probe,
                        double sample, double now)
{
   BweCongestion &c = s->cc;
   const double x = std::clamp(sample, 0.0001, 1.0);
   c.lastRtt = x;
   MinFilter_Update(&c.shortMinRtt, x, now);
   // With three or more packets in flight the sample may contain queueing, so it counts here only
   // as a new minimum.
   if (inflightAtSend < 3 || x <= best(c.longMinRtt)) {
      MinFilter_Update(&c.longMinRtt, x, now);
      c.smoothedMinRtt =
          0.75 * (best(c.longMinRtt) + best(c.shortMinRtt)) / 2 + 0.25 * c.smoothedMinRtt;
      c.rttVar = 0.75 * std::fabs(c.smoothedMinRtt - x) + 0.25 * c.rttVar;
   }
   if (probe && c.mode == kBweProbeRtt) {
      // An answered probe has measured the RTT directly, so there is no need to wait for
      // probeEndSeq.
      endProbing(s, now);
   }
   c.rttThreshold = c.smoothedMinRtt + s->est.rttvar + 0.025;
}

void BweSocketCCNotePeerProbeRttState(AsyncBweSocket *s, bool peerProbing, bool peerAtDepth,
                                      double now)
{
   BweCongestion &c = s->cc;
   if (!peerProbing || c.mode == kBweProbeRtt) {
      return;
   }
   const uint32_t inflight = s->est.packetsInFlight;
   // Both waits lie under the 10 s interval, so this side can join the peer's probe before its own
   // is due.
   const double wait = inflight < 3 ? 1 : 9;
   if (now - c.lastProbeRtt < wait) {
      return;
   }
   if (peerAtDepth || inflight <= c.bdp / 2) {
      enterMode(s, kBweProbeRtt, now);
   }
}

bool BweSocketCCOnIdleRTO(AsyncBweSocket *s, double now)
{
   BweCongestion &c = s->cc;
   // b is taken before the filters are reset, so successive passes in re-probe mode lower them by
   // 10 % until the floor a is reached: 100000, 90000, 81000. The result says whether there is
   // more to lower, and the caller keeps it as its idle flag.
   const double a = std::max(kMinBandwidth, twoPacketRate(c));
   const double b = 0.9 * best(c.maxBwB);
   if (now - c.lastIdleHandling > 1) {
      quietReprobeCheck(s, now);
      if (c.mode == kBweReprobe) {
         resetBandwidthFilters(c, std::max(a, b), now);
         modelUpdate(s, 0);
         c.cwnd = c.targetCwnd;
      }
      c.lastIdleHandling = now;
   }
   return a < b;
}

// A true result means the mode has already changed to RTT probing, so call it only when a probe
// can be sent.
bool BweSocketCCIdleRTT(AsyncBweSocket *s, double now)
{
   if (s->cc.mode == kBweProbeRtt || !probeRttDue(s->cc, now)) {
      return false;
   }
   enterMode(s, kBweProbeRtt, now);
   return true;
}

bool BweSocketCCAtProbeRttDepth(const AsyncBweSocket *s)
{
   return s->cc.probeCwnd >= s->est.packetsInFlight;
}

uint32_t BweSocketCCGetCwnd(const AsyncBweSocket *s)
{
   return static_cast<uint32_t>(s->cc.cwnd);
}

uint32_t BweSocketCCGetSSThresh(const AsyncBweSocket *s)
{
   return static_cast<uint32_t>(s->cc.cwnd);
}

uint32_t BweSocketCCGetBDP(const AsyncBweSocket *s)
{
   return static_cast<uint32_t>(s->cc.bdp);
}

// During start-up the rate is still growing, so the estimate is reported 25 % higher. mode may be
// null.
double BweSocketCCGetBWE(const AsyncBweSocket *s, uint32_t *mode)
{
   if (mode != nullptr) {
      *mode = s->cc.mode;
   }
   return s->cc.mode == kBweStartup ? s->cc.bwEstimate * 1.25 : s->cc.bwEstimate;
}

void BweSocketCCGetMinRTT(const AsyncBweSocket *s, double *minRtt, double *rttVar)
{
   *minRtt = s->cc.smoothedMinRtt;
   *rttVar = s->cc.rttVar;
}

void BweSocketCCPrintStats(AsyncBweSocket *s)
{
   const BweCongestion &c = s->cc;
   Log("BweSock: %d (%d) mode %d mnr %.1f/%.1f/%.1f/%.1f mnp %.1f mxb %.1f/%.1f/%.1f b %.1f g %.1f "
       "x %.1f t %.1f sb %.1f\n",
       bweId(s), bweFd(s), static_cast<int>(c.mode), best(c.shortMinRtt) * 1000,
       best(c.longMinRtt) * 1000, c.smoothedMinRtt * 1000, c.rttVar * 1000, best(c.minInflight),
       best(c.maxBwA) * 8 / 1000, best(c.maxBwB) * 8 / 1000, c.bwEstimate * 8 / 1000, c.bdp,
       c.pacingGain, c.extra, c.targetCwnd, s->est.bucketCapacity);
}
