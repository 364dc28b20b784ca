// The measuring half of the bandwidth-estimating socket: a record of every packet sent in a ring
// of 2048 slots, delivery-rate samples from the peer's cumulative acknowledgements, the smoothed
// RTT and time-out, late acknowledgements counted as loss, the send window, the token bucket,
// the probe-RTT flags exchanged in the unit headers, and the 100 ms keepalive and statistics timer.
#include "asyncBweSocketInt.h"

#include "log.h"
#include "seqNum.h"
#include "vlkPoll.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

// Measures the path and meters out what may be sent. BweSocketOnPacketSent stores with a packet a
// snapshot of what had been delivered so far; its acknowledgement turns the difference into a rate
// sample, which goes with the RTT to the congestion controller. The controller's window and pacing
// rate take effect through BweSocketGetSendWindow and bweRefillBudget. BweSocketEstimationInit
// must come first because it allocates the ring; start and stop switch the timer and the limits
// but leave the ring in place. Sequences are ordered with bweSeqDiff, so they may wrap.
constexpr double kPacket = kBwePacketBytes;
constexpr double kInitialTokens = 4.0 * kBweChunkBytes / kBwePacketBytes;
constexpr uint32_t kMaxSpanPackets = 511;

// A packet shares its slot with the one 2048 before it, so acknowledgement code looks records up
// with recordOf, which checks the sequence. 2048 divides 2^32, so the mapping survives a wrap.
BwePacketRecord &slotOf(BweEstimation &e, uint32_t seq)
{
   return (*e.ring)[seq % kBweRingSlots];
}

BwePacketRecord *recordOf(BweEstimation &e, uint32_t seq)
{
   BwePacketRecord &r = slotOf(e, seq);
   return r.occupied && r.seq == seq ? &r : nullptr;
}

void timerCb(void *clientData);

// Class, flags, function and client data must match those given to Poll_Callback at start, or the
// timer is not found. timerOn is cleared even when the removal fails.
int removeTimer(AsyncBweSocket *s)
{
   const AsyncSocketPollParams &pp = s->base.pollParams;
   const bool removed = Poll_CallbackRemove(pp.pollClass,
                                            static_cast<int>(pp.flags) | POLL_FLAG_PERIODIC,
                                            timerCb, s, POLL_REALTIME);
   s->est.timerOn = false;
   return removed ? 0 : -1;
}

void reset(AsyncBweSocket *s, double now)
{
   BweEstimation &e = s->est;
   e.lastRefill = e.lastAckCheck = e.lastProbeTime = e.lossDecayTime = now;
   e.lastDeliveryMark = e.lastStatsTime = now;
   e.nextStatsTime = now + s->opts.statsLogInterval;
   e.dFirstSendTime = e.dDeliveredTime = now;
   e.pacingRate = 20;
   e.haveRtt = false;
   e.srtt = 0.1;
   e.rttvar = 0.025;
   e.rto = 1;
   e.bucketCapacity = e.tokens = kInitialTokens;
   // The byte totals stay: packets sent before a stop may still be acknowledged after it, and
   // their records count in these totals.
   e.deliveryMarkBytes = e.bytesAcked;
   e.srStarted = false;
   // Needs srtt, rttvar and nextSeq, so it follows them. Its model update replaces pacingRate and
   // bucketCapacity, while tokens keep their start value of four chunks.
   BweSocketCCInit(s, now);
   // The loss estimate starts at 1 / (1 + 9) = 10 % and falls as acknowledgements come in on time.
   e.lossLate = 1;
   e.lossAcked = 9;
}

void updateRtt(BweEstimation &e, double x, uint32_t cwnd)
{
   if (!e.haveRtt) {
      e.haveRtt = true;
      e.rawSrtt = x;
      e.rawVar = x / 4;
   } else {
      // A larger window brings more samples per round trip, so one sample weighs less. Below a
      // window of 10 the weight is fixed at 0.1; at 10 it is 2 * 0.05 = 0.1 as well, and at 100 it
      // is 0.01.
      const double w = 0.5 / std::max<uint32_t>(cwnd, 1);
      const double dev = std::fabs(e.rawSrtt - x);
      if (w > 0.05) {
         e.rawSrtt = 0.9 * e.rawSrtt + 0.1 * x;
         e.rawVar = 0.95 * e.rawVar + 0.05 * dev;
      } else {
         e.rawSrtt = (1 - 2 * w) * e.rawSrtt + 2 * w * x;
         e.rawVar = (1 - w) * e.rawVar + w * dev;
      }
   }
   e.srtt = std::clamp(e.rawSrtt, 0.0001, 60.0);
   e.rttvar = std::clamp(e.rawVar, 0.0, 60.0);
   // An srtt of 0.4 and an rttvar of 0.2 give 1.25 * 1.2 = 1.5 s; short paths end up at the floor
   // of one second.
   e.rto = std::clamp(1.25 * (e.srtt + 4 * e.rttvar), 1.0, 5.0);
}

const char *flag(bool on, const char *text)
{
   return on ? text : "";
}

// Frees held rate references older than the hold time up to seq; the first younger processed
// record is returned as the older reference.
BwePacketRecord *walkReferences(BweEstimation &e, uint32_t upTo, double now)
{
   // An acknowledged record is held for about a round trip, between 5 ms and 1 s, to serve
   // rateSample as a reference.
   const double hold = std::max(0.005, std::min(1.0, e.srtt + e.rttvar));
   while (bweSeqDiff(upTo, e.refCursor) > 0) {
      const uint32_t seq = e.refCursor + 1;
      BwePacketRecord *r = recordOf(e, seq);
      if (r != nullptr) {
         // The cursor must not pass an unprocessed record, which processAcked still has to count.
         if (r->processed == 0) {
            return nullptr;
         }
         if (now - r->ackTime <= hold) {
            return r;
         }
         r->occupied = false;
      }
      e.refCursor = seq;
   }
   return nullptr;
}

// The rate sample of the acknowledgement of record r (sequence t).
void rateSample(AsyncBweSocket *s, BwePacketRecord &r, uint32_t t, double rtt, double now,
                BweRateSample *rs)
{
   BweEstimation &e = s->est;
   const double sendInterval = r.sendTime - r.firstSendTime;
   const double ackInterval = now - r.deliveredTime;
   // The longer interval wins, because a burst of sends or a bunch of acknowledgements would
   // otherwise overstate the rate. The floor also prevents a division by zero.
   const double interval = std::max(0.0001, std::max(sendInterval, ackInterval));
   const uint32_t packets = t - r.deliveredSeq;
   const uint64_t bytes = r.bytesSent - r.deliveredBytes;
   // The share of the span covered by the count of acknowledged packets: 8 of 10 give 0.8. The
   // cast to 16 bits keeps the difference right when the counter wraps.
   const double fraction =
       std::min(1.0, static_cast<uint16_t>(e.ackedCount - r.deliveredCount) /
                         static_cast<double>(std::max<uint32_t>(packets, 1)));
   // Called even when ref ends up unused, because the walk also frees old slots.
   BwePacketRecord *ref = walkReferences(e, r.deliveredSeq, now);
   double bw = static_cast<double>(bytes) * fraction / interval;
   rs->priorSeq = r.deliveredSeq;
   rs->seq = t;
   rs->valid = 1;
   rs->appLimited = r.appLimited;
   rs->cwndLimited = r.cwndLimited;
   rs->rttProbeLimited = r.rttProbeLimited;
   rs->lateInInterval = fraction < 1 ? 1 : 0;
   rs->deliveredPackets = packets;
   rs->deliveredBytes = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
   rs->interval = interval;
   if ((rtt < 0.005 || interval < 0.005) && packets <= kMaxSpanPackets) {
      // Too short a span to trust: measure over an older reference, or distrust the sample.
      if (ref != nullptr &&
          (now - ref->ackTime > 0.002 || static_cast<uint32_t>(t - ref->seq) > kMaxSpanPackets)) {
         const double longInterval = std::max(
             0.0001, std::max(r.sendTime - ref->sendTime, now - ref->ackTime));
         const double longBw = static_cast<double>(r.bytesSent - ref->bytesSent) / longInterval;
         bw = std::min(bw, longBw);
         // The reference itself is under 5 ms old, so a value near or above the present estimate
         // is halved.
         if (now - ref->ackTime < 0.005 && bw > 0.7 * BweSocketCCGetBWE(s, nullptr)) {
            bw /= 2;
         }
      } else {
         bw *= 0.1;
      }
   }
   // The smoothed send rate is a lower bound for the sample. If that rate comes from an
   // application-limited interval, the sample inherits the mark.
   if (e.srRate > bw) {
      bw = e.srRate;
      if (e.srPrevAppLimited) {
         rs->appLimited = 1;
      }
   }
   rs->sendBandwidth = rs->bandwidth = bw;
}

// A note marks the packets sent until one beyond the noted sequence is acknowledged, so it lasts
// about a round trip.
void clearPassedNotes(BweEstimation &e, uint32_t t)
{
   if (e.appLimited && bweSeqDiff(t, e.appLimitedSeq) > 0) {
      e.appLimited = false;
   }
   if (e.cwndLimited && bweSeqDiff(t, e.cwndLimitedSeq) > 0) {
      e.cwndLimited = false;
   }
   if (e.rttProbeLimited && bweSeqDiff(t, e.rttProbeLimitedSeq) > 0) {
      e.rttProbeLimited = false;
   }
}

// Marks up to k records after the processing cursor up to t processed; the number found late.
uint32_t processAcked(AsyncBweSocket *s, uint32_t t, int32_t k, double now)
{
   BweEstimation &e = s->est;
   double minRtt = 0;
   double minVar = 0;
   BweSocketCCGetMinRTT(s, &minRtt, &minVar);
   const uint32_t cwnd = BweSocketCCGetCwnd(s);
   uint32_t late = 0;
   // Gaps and records already processed move the cursor but do not count towards k, and a k of
   // zero or less processes nothing.
   for (int32_t done = 0; done < k && bweSeqDiff(t, e.processCursor) > 0;) {
      const uint32_t seq = e.processCursor + 1;
      e.processCursor = seq;
      BwePacketRecord *r = recordOf(e, seq);
      if (r == nullptr || r->processed != 0) {
         continue;
      }
      done++;
      r->processed = 1;
      r->ackTime = now;
      e.packetsInFlight--;
      e.bytesAcked += r->size;
      const double age = now - r->sendTime;
      // Late means past both limits of either test. With a minimum RTT of 0.05 and an srtt of 0.06
      // the first needs more than 0.3 s and the second more than 0.18 s, so 0.18 decides. Packets
      // sent during an RTT probe or into a full window are left out.
      if (r->rttProbeLimited == 0 && r->inflightBefore < cwnd &&
          ((age > 6 * minRtt && age > minRtt + 0.2) ||
           (age > 3 * e.srtt && age > e.srtt + 0.02))) {
         late++;
      }
   }
   return late;
}

void updateLoss(AsyncBweSocket *s, uint32_t late, int32_t k, double now)
{
   BweEstimation &e = s->est;
   const double cwnd = std::max<uint32_t>(BweSocketCCGetCwnd(s), 1);
   const double r = 2.0 * BweSocketCCGetBDP(s) / cwnd;
   // Lateness counts less when the window far exceeds the BDP: a BDP of 20 in a window of 80 gives
   // 0.5, so four late packets add 2.
   const double weight = r < 0.25 ? 0.25 : (r > 1 ? 1 : r);
   e.lossLate = std::max(0.0, e.lossLate + late * weight);
   e.lossAcked += std::max(k, 0);
   e.latePackets += late;
   // Scaling both sums by 0.75 keeps their ratio and lets new results weigh more. It waits for
   // half a second, ten round trips and enough packets, so the sums keep a solid base.
   if (now > e.lossDecayTime + 0.5 && now > e.lossDecayTime + 10 * e.srtt &&
       e.lossLate + e.lossAcked > std::max(200.0, 10 * cwnd)) {
      e.lossLate *= 0.75;
      e.lossAcked *= 0.75;
      e.lossDecayTime = now;
   }
}

void logStats(AsyncBweSocket *s, double now)
{
   BweEstimation &e = s->est;
   BweCounters &n = s->counters;
   uint32_t mode = 0;
   const double bwe = BweSocketCCGetBWE(s, &mode);
   double minRtt = 0;
   double minVar = 0;
   BweSocketCCGetMinRTT(s, &minRtt, &minVar);
   const int id = bweId(s);
   const int fd = bweFd(s);
   Log("BweSock: %d (%d) rtt %ums var %u pv %.2f%%(%u) bwe %.1fkbps dl %.1f/%.1fms rto %.1fs\n", id,
       fd, static_cast<unsigned>(e.srtt * 1000), static_cast<unsigned>(e.rttvar * 1000),
       BweSocketGetLossEstimate(s) * 100, e.latePackets, bwe * 8 / 1000, minRtt * 1000,
       s->cc.lastRtt * 1000, e.rto);
   Log("BweSock: %d (%d) fr/ar %.1f/%.1f pt(sl)/ea %.3f(%.3f)/%.3fms pb/pc %.1f/%lu\n", id, fd,
       e.srRate * 8 / 1000, e.deliveryKbps, e.pacingRate > 0 ? 1000 / e.pacingRate : 0.0,
       s->smoothedSendInterval * 1000, s->timerLateness * 1000, e.tokens,
       static_cast<unsigned long>(n.probesSent));
   Log("BweSock: %d (%d) cwnd %d/%d/%d swnd %lu/%u/%u sc/xb/xf %u/%u/%u bd/bf/bz/wz "
       "%.1f/%u/%u/%u\n",
       id, fd, static_cast<int>(BweSocketCCGetCwnd(s)), static_cast<int>(BweSocketCCGetSSThresh(s)),
       static_cast<int>(BweSocketCCGetBDP(s)),
       static_cast<unsigned long>(BweSocketGetSendWindow(s)), e.packetsInFlight, e.maxInFlight,
       static_cast<unsigned>(n.sends), static_cast<unsigned>(e.bytesSent - e.bytesAcked),
       s->sendsInFlight, s->cc.bdp, n.transportFull, n.budgetZero, n.windowZero);
   Log("BweSock: %d (%d) send/recv:d %lu/%lu a %lu/%lu b %lu/%lu r %u/%u rk %u/%u ka %u\n", id, fd,
       static_cast<unsigned long>(n.dataUnitsSent), static_cast<unsigned long>(n.dataUnitsRecv),
       static_cast<unsigned long>(n.acksSent), static_cast<unsigned long>(n.acksRecv),
       static_cast<unsigned long>(n.payloadBytesSent),
       static_cast<unsigned long>(n.payloadBytesRecv), n.probesSent, n.probesRecv,
       n.probeAcksSent, n.probeAcksRecv, n.keepAlives);
   BweSocketCCPrintStats(s);
   // Restarts the counters so that the next report covers its own interval; keepAlives alone runs
   // on. The list is positional and must follow the member order of BweCounters.
   const BweCounters kept = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n.keepAlives, 0, 0, 0, 0};
   n = kept;
   e.maxInFlight = e.packetsInFlight;
   e.lastStatsTime = now;
}

void timerCb(void *clientData)
{
   auto *s = static_cast<AsyncBweSocket *>(clientData);
   // The tick can report an error, and other references may go away in the course of that; this
   // one keeps the socket until the tick returns.
   AsyncSocketAddRef(&s->base);
   bweEstimationTick(s, bweNow());
   AsyncSocketRelease(&s->base);
}

} // namespace

int BweSocketEstimationInit(AsyncBweSocket *s, double now)
{
   BweEstimation &e = s->est;
   e.ring = std::make_unique<std::array<BwePacketRecord, kBweRingSlots>>();
   e.nextSeq = e.sndUna = e.highestAcked = SeqNum_32Zero;
   // Equal cursors mean that nothing is outstanding. The first packet gets the next sequence, as
   // sending increments before use.
   e.processCursor = e.refCursor = e.freeCursor = e.sndUna;
   e.appLimitedSeq = e.cwndLimitedSeq = e.rttProbeLimitedSeq = e.sndUna;
   reset(s, now);
   return 0;
}

// Does nothing when already running. The running flag is set after the poll has accepted the
// timer, so a failed start leaves the send window unbounded.
int BweSocketEstimationStart(AsyncBweSocket *s, double now)
{
   BweEstimation &e = s->est;
   if (e.running) {
      return 0;
   }
   const AsyncSocketPollParams &pp = s->base.pollParams;
   if (Poll_Callback(pp.pollClass, static_cast<int>(pp.flags) | POLL_FLAG_PERIODIC, timerCb, s,
                     POLL_REALTIME, static_cast<int64_t>(kBweTimerPeriodSec * 1e6),
                     pp.lock) != POLL_STATUS_OK) {
      Warning("BweSock: %d (%d) Failed to start Bwe socket timer poll\n", bweId(s), bweFd(s));
      return -1;
   }
   e.timerOn = true;
   e.idle = true;
   e.running = true;
   s->lastReadTime = now;
   e.lastAckCheck = e.lastProbeTime = now;
   return 0;
}

// Returns the estimates to their start values but keeps the ring and the flight, so late
// acknowledgements still find their records.
void BweSocketEstimationStop(AsyncBweSocket *s, double now)
{
   BweEstimation &e = s->est;
   if (!e.running) {
      return;
   }
   e.running = false;
   if (removeTimer(s) != 0) {
      Warning("BweSock: %d (%d) Failed to remove Bwe socket timer poll callback.\n", bweId(s),
              bweFd(s));
   }
   reset(s, now);
}

void BweSocketEstimationDestroy(AsyncBweSocket *s)
{
   BweEstimation &e = s->est;
   if (e.ring != nullptr) {
      while (bweSeqDiff(e.nextSeq, e.freeCursor) > 0) {
         const uint32_t seq = ++e.freeCursor;
         BwePacketRecord *r = recordOf(e, seq);
         if (r == nullptr) {
            continue;
         }
         if (r->processed == 0) {
            e.packetsDiscarded++;
            e.packetsInFlight--;
         }
         r->occupied = false;
      }
      e.ring.reset();
   }
   BweSocketCCStop(s);
}

void BweSocketOnPacketSent(AsyncBweSocket *s, uint32_t size, double now)
{
   BweEstimation &e = s->est;
   const uint32_t seq = ++e.nextSeq;
   e.idle = true;
   e.lastAckCheck = e.lastProbeTime = now;
   BwePacketRecord &slot = slotOf(e, seq);
   // A whole ring of packets has been sent since this record. If it is still unprocessed it is
   // given up, counted as discarded and taken out of the flight.
   if (slot.occupied) {
      if (slot.processed == 0) {
         Log("BweSock: %d (%d) discarding packet before ack %d/%d: seq %u sz %u sendAge %.1f "
             "%s%s%s%s%s%s\n",
             bweId(s), bweFd(s), static_cast<int>(seq % kBweRingSlots), static_cast<int>(e.packetsInFlight),
             slot.seq % 4096, slot.size, (now - slot.sendTime) * 1000, flag(slot.acked, "acked "),
             "", flag(bweSeqDiff(slot.seq, e.processCursor) > 0, "INFLIGHT "),
             flag(slot.appLimited, "appLimited "), flag(slot.cwndLimited, "cwndLimited "),
             flag(slot.rttProbeLimited, "rttProbeLimited "));
         e.packetsDiscarded++;
         e.packetsInFlight--;
         // Its bytes leave the flight too, so that bytes in flight stay bounded.
         e.bytesAcked += slot.size;
      }
      slot.occupied = false;
   }
   if (e.packetsInFlight == 0) {
      // After an empty flight the next sample would include the idle time. Starting the send
      // interval one srtt + rttvar back makes it span about a round trip instead.
      e.dFirstSendTime = now - (e.srtt + e.rttvar);
      e.dDeliveredTime = now;
   }
   e.bytesSent += size;
   const uint32_t inflightBefore = e.packetsInFlight;
   e.packetsInFlight++;
   e.maxInFlight = std::max(e.maxInFlight, e.packetsInFlight);
   // Must come before the record is filled: in RTT probing it sets rttProbeLimited, which the
   // record copies.
   BweSocketCCNotePacketSent(s, size, now);
   BwePacketRecord r{};
   r.sendTime = now;
   r.bytesSent = e.bytesSent;
   r.inflightBefore = inflightBefore;
   r.size = size;
   r.seq = seq;
   r.appLimited = e.appLimited ? 1 : 0;
   r.cwndLimited = e.cwndLimited ? 1 : 0;
   r.rttProbeLimited = e.rttProbeLimited ? 1 : 0;
   r.firstSendTime = e.dFirstSendTime;
   r.deliveredTime = e.dDeliveredTime;
   r.deliveredCount = e.dCount;
   r.deliveredBytes = e.dBytes;
   r.deliveredSeq = e.dSeq;
   r.occupied = true;
   slot = r;
   // Charged in fractions of a nominal packet and without a floor; a bucket below zero has to be
   // refilled before the next budget.
   e.tokens -= static_cast<double>(size) / kPacket;
}

void BweSocketOnRecvAckPacket(AsyncBweSocket *s, uint32_t count, bool peerAtDepth, double now)
{
   BweEstimation &e = s->est;
   if (count == 0) {
      // The answer to a probe; an unsolicited one carries no sample.
      if (e.probeSendTime <= 0) {
         return;
      }
      const double sample = now - e.probeSendTime;
      // Cleared so that a second answer gives no second sample, and so that a new probe may be
      // owed.
      e.probeSendTime = 0;
      if (sample > 0) {
         updateRtt(e, sample, BweSocketCCGetCwnd(s));
         BweSocketCCNoteRTT(s, 0, peerAtDepth, true, sample, now);
      }
      return;
   }
   const uint32_t t = e.sndUna + count;
   // Rejects an acknowledgement of packets not yet sent or without a record. The counters have not
   // moved at this point, so the next acknowledgement is still read correctly.
   BwePacketRecord *r = bweSeqDiff(t, e.nextSeq) <= 0 ? recordOf(e, t) : nullptr;
   if (r == nullptr) {
      Log("BweSock: %d (%d) packet not at seq %u sndUna %u nAcks %u inflight %u.\n", bweId(s),
          bweFd(s), t % 4096, e.sndUna % 4096, count, e.packetsInFlight);
      return;
   }
   e.highestAcked = t;
   e.ackedCount = static_cast<uint16_t>(e.ackedCount + count);
   // The signed 16-bit difference since the last acknowledgement, correct across a wrap: from
   // 65534 to 3 it is 5.
   const int32_t k = static_cast<int16_t>(static_cast<uint16_t>(e.ackedCount - e.ackedCountRoundEnd));
   BweRateSample rs{};
   double rtt = 0;
   if (!(r->acked != 0 && k <= 0)) {
      r->acked = 1;
      rtt = std::max(0.0001, now - r->sendTime);
      // Without an earlier delivery there is no span to measure, so such a packet yields an RTT
      // but no rate.
      if (r->deliveredSeq != 0) {
         rateSample(s, *r, t, rtt, now, &rs);
      }
      e.dFirstSendTime = r->sendTime;
      e.dDeliveredTime = now;
      e.dCount = e.ackedCount;
      e.dBytes = r->bytesSent;
      e.dSeq = t;
      clearPassedNotes(e, t);
   }
   const uint32_t inflightAtSend = r->inflightBefore;
   // Runs before updateRtt, so lateness is judged by the RTT known before this acknowledgement,
   // and the controller later sees the reduced flight.
   const uint32_t late = processAcked(s, t, k, now);
   if (rtt > 0) {
      updateRtt(e, rtt, BweSocketCCGetCwnd(s));
      BweSocketCCNoteRTT(s, inflightAtSend, peerAtDepth, false, rtt, now);
   }
   updateLoss(s, late, k, now);
   if (Log_IsEnabled(VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG))) {
      char line[160];
      BweSocketBandwidthSample_Print("BweSock: sample", &rs, line, sizeof line);
      Log_Level(VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG), "%s", line);
   }
   BweSocketCCOnAck(s, k, e.highestAcked, &rs, now);
   e.sndUna = e.highestAcked;
   e.ackedCountRoundEnd = e.ackedCount;
}

uint32_t BweSocketGetSendWindow(AsyncBweSocket *s)
{
   BweEstimation &e = s->est;
   if (!e.running) {
      return UINT32_MAX;
   }
   const uint64_t cwnd = BweSocketCCGetCwnd(s);
   const uint64_t inflightBytes = e.bytesSent - e.bytesAcked;
   const uint32_t d = e.nextSeq - e.sndUna;
   uint64_t window = 0;
   if (inflightBytes < cwnd * kBwePacketBytes && d < cwnd) {
      // Both bytes and packets are limited. A window of 10 with three packets' worth of bytes and
      // four sequences outstanding leaves min(7, 6) = 6 packets.
      window = std::min(cwnd * kBwePacketBytes - inflightBytes, kBwePacketBytes * (cwnd - d));
      if (window > kBwePacketBytes) {
         return static_cast<uint32_t>(window);
      }
   }
   // At most one packet of room is left here. Going beyond the window takes an empty transport
   // queue, some measured loss and no RTT probe.
   if (d > 0 && s->sendsInFlight == 0 && cwnd > 2 && BweSocketGetLossEstimate(s) > 0.001 &&
       !e.probing) {
      // Acknowledgements are late: allow more in flight while the RTT is not inflated.
      double minRtt = 0;
      double minVar = 0;
      BweSocketCCGetMinRTT(s, &minRtt, &minVar);
      const double c = static_cast<double>(cwnd);
      const double g = std::max<double>(c, d) + std::min(c, 1.0 * kBweChunkBytes / kPacket);
      const double u = 0.2 / std::max(minRtt, 0.0001);
      // A window of 20 and a minimum RTT of 0.1 s give u = 2 and a limit of 40 packets, unless g
      // is smaller. Shorter RTTs allow up to six times the window, within the 2048 slots.
      const double v = std::min({2048.0, c * std::clamp(u, 1.1, 6.0), g});
      if (d < v && !(e.srtt > 6 * minRtt && e.srtt > minRtt + 0.2)) {
         window = std::max<uint64_t>(window, static_cast<uint64_t>(kPacket * (v - d)));
      }
   }
   return static_cast<uint32_t>(std::min<uint64_t>(window, UINT32_MAX));
}

double BweSocketGetLossEstimate(const AsyncBweSocket *s)
{
   const double sum = s->est.lossLate + s->est.lossAcked;
   return sum > 0 ? s->est.lossLate / sum : 0;
}

void BweSocketOnAppLimited(AsyncBweSocket *s)
{
   BweEstimation &e = s->est;
   // The application is the limit when nothing is queued, a token is left and the flight is within
   // the BDP; otherwise pacing or the path may explain a low rate.
   if (bwePending(s) != 0 || e.tokens < 1 || e.packetsInFlight > BweSocketCCGetBDP(s) ||
       !e.running) {
      return;
   }
   e.appLimited = true;
   e.appLimitedSeq = e.nextSeq;
   e.srAppLimited = true;
   if (e.packetsInFlight == 0) {
      // Saved tokens would let the next data leave as a burst.
      e.tokens = std::min(e.tokens, 1.0);
   }
}

void BweSocketPacketListNoteCwndLimited(AsyncBweSocket *s)
{
   s->est.cwndLimited = true;
   s->est.cwndLimitedSeq = s->est.nextSeq;
}

void BweSocketPacketListNoteRttProbeLimited(AsyncBweSocket *s)
{
   s->est.rttProbeLimited = true;
   s->est.rttProbeLimitedSeq = s->est.nextSeq;
   s->est.srAppLimited = true;
}

void BweSocketNoteProbeRttState(AsyncBweSocket *s, bool probing, bool atDepth)
{
   BweEstimation &e = s->est;
   const bool wasBoth = e.probing && e.atDepth;
   const bool ended = e.probing && !probing;
   e.probing = probing;
   e.atDepth = atDepth;
   // Reaching depth or ending the probe owes the peer one probe unit, unless one is already owed
   // or unanswered. debts must stay the sum of the three owed counts.
   if (((probing && atDepth && !wasBoth) || ended) && s->probesOwed == 0 &&
       e.probeSendTime <= 0) {
      s->probesOwed = 1;
      s->debts = s->packetAcksOwed + s->probeAcksOwed + s->probesOwed;
   }
}

void BweSocketNotePeerProbeRttState(AsyncBweSocket *s, bool probing, bool atDepth, double now)
{
   BweEstimation &e = s->est;
   const bool started = probing && !e.peerProbing;
   const bool reachedDepth = probing && atDepth && !e.peerAtDepth;
   const bool stopped = !probing && e.peerProbing;
   e.peerProbing = probing;
   e.peerAtDepth = atDepth;
   // Repeated flags are dropped here, so the controller sees changes only.
   if (started || reachedDepth || stopped) {
      BweSocketCCNotePeerProbeRttState(s, probing, atDepth, now);
   }
}

int BweSocketGetNetworkStats(AsyncBweSocket *s, AsyncSocketNetworkStats *stats)
{
   if (stats == nullptr) {
      return -1;
   }
   const BweEstimation &e = s->est;
   double m = 0;
   double v = 0;
   BweSocketCCGetMinRTT(s, &m, &v);
   uint32_t rttMs = static_cast<uint32_t>(m * 1000);
   if (rttMs == 0) {
      rttMs = 1;
   }
   stats->rttMs = rttMs;
   // Scales by the rounded RTT so that the pair stays in proportion: 0.05 s and 0.01 s give 50 and
   // 10.
   stats->rttVarMs = m > 0 ? static_cast<int32_t>(rttMs / m * v) : 0;
   if (e.running) {
      stats->inflightBytes = static_cast<uint32_t>(e.bytesSent - e.bytesAcked);
      const double capacity = rttMs * BweSocketCCGetBWE(s, nullptr) / 1000;
      stats->capacityBytes = static_cast<uint32_t>(std::clamp(capacity, 0.0, 2147483647.0));
   } else {
      stats->inflightBytes = 0;
      stats->capacityBytes = 2147483647u;
   }
   stats->queuedBytes = static_cast<int32_t>(std::min<uint64_t>(bwePending(s), INT32_MAX));
   stats->lossPercent = BweSocketGetLossEstimate(s) * 100;
   return 0;
}

void bweUpdateSendRate(AsyncBweSocket *s, uint64_t totalBytes, double now)
{
   BweEstimation &e = s->est;
   if (!e.srStarted) {
      e.srStarted = true;
      e.srRate = 7000;
      e.srPrevAppLimited = true;
      e.srByteMark = totalBytes;
      e.srTimeMark = now;
      return;
   }
   const double elapsed = now - e.srTimeMark;
   if (elapsed <= std::max(0.002, std::min(2.0, e.srtt + e.rttvar))) {
      return;
   }
   // Describes the interval just closed, so it must be saved before srAppLimited is set for the
   // new one.
   e.srPrevAppLimited = e.srAppLimited;
   // 20000 bytes in 0.1 s after a rate of 100000 give 150000.
   e.srRate = std::max(7000.0, 0.5 * (static_cast<double>(totalBytes - e.srByteMark) / elapsed) +
                                   0.5 * e.srRate);
   e.srAppLimited = e.appLimited || e.rttProbeLimited;
   e.srByteMark = totalBytes;
   e.srTimeMark = now;
}

uint32_t bweRefillBudget(AsyncBweSocket *s, double now)
{
   BweEstimation &e = s->est;
   if (!e.running) {
      return 4 * kBweChunkBytes;
   }
   if (e.packetsInFlight == 0) {
      // With nothing in flight no acknowledgement will come to restart sending, so one packet must
      // remain possible.
      e.tokens = std::max(e.tokens, 1.0);
   }
   if (now - s->lastSendTime > 1) {
      e.tokens = std::min(e.tokens, e.bucketCapacity);
   }
   e.tokens = std::min(e.tokens + std::max(0.0, now - e.lastRefill) * e.pacingRate, 2048.0);
   e.lastRefill = now;
   // Tokens are not spent here but in BweSocketOnPacketSent. 3.5 tokens and 0.02 s at 200 packets
   // per second make 7.5, a budget of 7 packets if the capacity allows.
   const double whole = std::floor(std::min(e.tokens, e.bucketCapacity));
   return whole > 0 ? static_cast<uint32_t>(whole) * kBwePacketBytes : 0;
}

void bweEstimationTick(AsyncBweSocket *s, double now)
{
   BweEstimation &e = s->est;
   if (!e.running) {
      return;
   }
   if (s->opts.keepAliveTimeout > 0 && now - s->lastReadTime >= s->opts.keepAliveTimeout) {
      Log("BweSock: %d (%d) nothing received for %.1fs, timing out\n", bweId(s), bweFd(s),
          now - s->lastReadTime);
      bweReportError(s, ASOCKERR_TIMEOUT);
      return;
   }
   if (now - e.lastAckCheck >= e.rto) {
      e.lastAckCheck = now;
      // BweSocketCCOnIdleRTO returns false once there is nothing more to lower; the next packet
      // sent sets idle again.
      if (BweSocketGetSendWindow(s) > 0 && e.idle) {
         e.idle = BweSocketCCOnIdleRTO(s, now);
      }
      // BweSocketCCIdleRTT stands last because it switches to RTT probing when it returns true,
      // which must not happen unless the keepalive is due.
      if (s->opts.keepAliveInterval > 0 && now - e.lastProbeTime >= s->opts.keepAliveInterval &&
          BweSocketCCIdleRTT(s, now)) {
         s->counters.keepAlives++;
         AsyncBweSocketArmSendPollCb(s, true);
      }
   }
   if (now - e.lastDeliveryMark >= e.srtt) {
      const double ms = (now - e.lastDeliveryMark) * 1000;
      // Bytes times 8 over milliseconds is kbit/s: 25000 bytes in 100 ms are 2000, and a quarter
      // of that enters the average.
      const double kbps = static_cast<double>(e.bytesAcked - e.deliveryMarkBytes) * 8 / ms;
      e.deliveryKbps = 0.25 * kbps + 0.75 * e.deliveryKbps;
      e.lastDeliveryMark = now;
      e.deliveryMarkBytes = e.bytesAcked;
   }
   if (s->opts.statsLogInterval > 0 && now >= e.nextStatsTime) {
      const bool sent = s->lastSendTime > e.lastStatsTime;
      // A socket that sent nothing logs after 30 intervals instead of one.
      if (sent || now - e.lastStatsTime >= 30 * s->opts.statsLogInterval) {
         logStats(s, now);
      }
      e.nextStatsTime = now + s->opts.statsLogInterval;
   }
}

// Writes at most outSize bytes, cutting longer text. Sequences are shortened modulo 4096 as in the
// other messages, and rates become kbit/s.
void BweSocketBandwidthSample_Print(const char *prefix, const BweRateSample *rs, char *out,
                                    size_t outSize)
{
   if (rs->valid == 0) {
      snprintf(out, outSize, "%s: (invalid bw sample)\n", prefix);
      return;
   }
   snprintf(out, outSize, "%s: %u..%u (%.1fms) sendBw %.1f bw %.1f %s%s%s%s\n", prefix,
            rs->priorSeq % 4096, rs->seq % 4096, rs->interval * 1000, rs->sendBandwidth * 8 / 1000,
            rs->bandwidth * 8 / 1000, flag(rs->appLimited, "app "), flag(rs->cwndLimited, "cwnd "),
            flag(rs->rttProbeLimited, "rtt "), flag(rs->lateInInterval, "loss "));
}
