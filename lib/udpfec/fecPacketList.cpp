// Delivery and loss accounting of a Tolm socket: the ring of sent-datagram records, rate samples
// from acknowledgements, loss scans, the decaying loss history and the unexpected-loss test.
#include "fecSocketInt.h"

#include "log.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// One-sided normal tail beyond four standard deviations.
constexpr double kTailProbability = 3.167e-5;
// The table covers 1 to 100 packets and loss rates from 0 up to 0.15; other cases use a normal
// approximation.
constexpr int kTableTrials = 100;
constexpr int kTableRates = 50;
constexpr double kRateStep = 0.003;
constexpr double kReorderMemoryS = 5.0;

// A byte is enough, as k never exceeds n, which is at most 100.
uint8_t gLossTable[kTableTrials + 1][kTableRates];
std::once_flag gLossTableOnce;

// T[n][i]: the smallest k with P(Binomial(n, (i + 0.5) * 0.003) > k) <= kTailProbability.
void buildLossTable()
{
   for (int n = 1; n <= kTableTrials; n++) {
      for (int i = 0; i < kTableRates; i++) {
         const double p = (i + 0.5) * kRateStep;
         double pmf = std::pow(1 - p, n); // P(X = 0)
         double cdf = pmf;
         int k = 0;
         while (k < n && 1.0 - cdf > kTailProbability) {
            // Steps from P(X = k) to P(X = k + 1) without computing factorials.
            pmf *= static_cast<double>(n - k) / (k + 1) * p / (1 - p);
            cdf += pmf;
            k++;
         }
         gLossTable[n][i] = static_cast<uint8_t>(k);
      }
   }
}

// Slots are reused, so the stored number must match; a number that was overwritten, dropped or
// never recorded gives null.
FECPacketRecord *record(FECSocket *s, uint32_t packetNumber)
{
   FECPacketRecord &r = s->packets.slots[packetNumber % kFECPacketListSlots];
   return r.used && r.packetNumber == packetNumber ? &r : nullptr;
}

// Drops a record; one never counted is lost.
void dropRecord(FECSocket *s, FECPacketRecord *r)
{
   // pendingLost carries the loss to the next acknowledgement's lostOut, since drops also happen
   // outside acknowledgements.
   if (!r->softAcked) {
      s->packets.pendingLost++;
      s->packets.inflight--;
      s->packets.countedLost++;
   }
   r->used = false;
}

} // namespace

// Tells whether more packets are missing than the loss rate plausibly explains. For 10 packets at
// rate 0 the table uses p = 0.0015 and holds 2, so a third loss is unexpected.
bool FECSocketIsUnexpectedLoss(int packets, int delivered, double lossRate)
{
   std::call_once(gLossTableOnce, buildLossTable);
   const int lost = packets - delivered;
   const int i = static_cast<int>(std::floor(lossRate / kRateStep));
   if (packets >= 1 && packets <= kTableTrials && i >= 0 && i < kTableRates) {
      return lost > gLossTable[packets][i];
   }
   // Mean plus four standard deviations, rounded: 200 packets at rate 0.1 give 20 + 16.97 + 0.5,
   // cut to 37, so 38 losses are unexpected.
   const double np = packets * lossRate;
   return lost > static_cast<int>(np + 4 * std::sqrt(np * (1 - lossRate)) + 0.5);
}

void FECSocketInitializePacketList(FECSocket *s)
{
   FECPacketList &l = s->packets;
   l = FECPacketList();
   l.slots.assign(kFECPacketListSlots, FECPacketRecord());
   // Both marks start at the number the next datagram will get, so the range of records is empty.
   l.inflightStart = l.oldest = s->lastPacketNumber + 1;
}

void FECSocketFreePacketList(FECSocket *s)
{
   FECPacketList &l = s->packets;
   for (uint32_t pn = l.oldest;
        !l.slots.empty() && FECPacketNumber_Before(pn, s->lastPacketNumber + 1); pn++) {
      if (FECPacketRecord *r = record(s, pn)) {
         dropRecord(s, r);
      }
   }
   l.slots.clear();
   l.inflight = 0;
}

// Expects lastPacketNumber to be this datagram's number already and the ring to be initialised.
// The record copies the delivery reference of this moment, which a later echo turns into a rate
// sample.
void FECSocketNotePacketSent(FECSocket *s, uint32_t bytes, double now)
{
   FECPacketList &l = s->packets;
   const uint32_t pn = s->lastPacketNumber;
   FECPacketRecord &slot = l.slots[pn % kFECPacketListSlots];
   // This record is a whole ring older. It is dropped before inflight is tested below, because the
   // drop may lower inflight.
   if (slot.used) {
      dropRecord(s, &slot);
   }
   if (FECPacketNumber_Before(l.oldest + kFECPacketListSlots, pn + 1)) {
      l.oldest = pn + 1 - kFECPacketListSlots;
   }
   if (FECPacketNumber_Before(l.inflightStart, l.oldest)) {
      l.inflightStart = l.oldest;
   }
   // With nothing in flight the old reference times would count idle time as sending time. Zero
   // marks them as unset; the byte and packet references stay.
   if (l.inflight == 0) {
      l.refFirstSent = l.refDelivered = 0;
   }
   l.bytesSent += bytes;
   l.inflight++;
   FECPacketRecord &r = slot;
   r = FECPacketRecord();
   r.used = true;
   r.sendTime = now;
   r.bytesTotal = l.bytesSent;
   r.packetNumber = pn;
   if (l.refDelivered != 0) {
      r.firstSentTime = l.refFirstSent;
      r.deliveredTime = l.refDelivered;
   } else {
      r.firstSentTime = now - s->srtt;
      r.deliveredTime = now;
   }
   r.peerRecvCount = l.refRecvCount;
   r.deliveredBytes = l.refBytes;
   r.deliveredPacketNumber = l.refPacketNumber;
   r.hasDelivered = l.refHasPacket;
   r.appLimited = l.appLimited;
   r.cwndLimited = l.cwndLimited;
   r.reordering = l.reorderActive;
   if (s->cc != nullptr) {
      s->cc->onPacketSent(s, bytes, now, r.deliveredTime);
   }
}

// Processes one acknowledgement: samples the echoed packet, scans for losses up to it, judges
// reordering and trims old records. s->peerRecvCount must still hold the previous count, as it is
// read but not advanced here. The loss history is not updated either; the counts go out through
// ackedOut and lostOut.
void FECSocketOnAck(FECSocket *s, const FECMessageHeader *h, int *ackedOut, int *lostOut,
                    double *rttOut, FECBandwidthSample *sample, double now)
{
   FECPacketList &l = s->packets;
   *sample = FECBandwidthSample();
   *rttOut = 0;
   // The signed 16-bit difference survives wraparound, and an outdated acknowledgement counts as
   // zero new arrivals.
   int n = static_cast<int16_t>(static_cast<uint16_t>(h->recvCount - s->peerRecvCount));
   n = std::max(n, 0);
   const bool recentReorder = now - l.lastReordering < kReorderMemoryS;
   FECPacketRecord *er = l.slots.empty() ? nullptr : record(s, h->echo);
   // A repeated echo with no new arrivals brings nothing to measure.
   if (er != nullptr && (n > 0 || !er->acked)) {
      er->acked = true;
      *rttOut = std::max(1e-6, now - er->sendTime - h->ackDelayMs / 1000.0);
      if (er->hasDelivered) {
         sample->priorDelivered = er->deliveredPacketNumber;
         sample->acked = er->packetNumber;
         sample->packets = er->packetNumber - er->deliveredPacketNumber;
         sample->bytes = er->bytesTotal - er->deliveredBytes;
         sample->interval =
             std::max({er->sendTime - er->firstSentTime, now - er->deliveredTime, 1e-6});
         // Arrivals at the peer since the reference. If 9 of 10 packets with 12000 bytes arrived
         // over 0.1 s, sendRate is 120000 and deliveryRate 108000 bytes per second.
         const int d = static_cast<uint16_t>(h->recvCount - er->peerRecvCount);
         sample->sendRate = sample->bytes / sample->interval;
         const double share =
             sample->packets > 0 ? std::min(static_cast<double>(d) / sample->packets, 1.0) : 1.0;
         sample->deliveryRate = share * sample->bytes / sample->interval;
         sample->rtt = *rttOut;
         sample->appLimited = er->appLimited;
         sample->cwndLimited = er->cwndLimited;
         sample->reordering = er->reordering;
         const int packets = static_cast<int>(sample->packets);
         sample->unexpectedLoss =
             packets > 4 && packets - d > 1 && !er->reordering &&
             FECSocketIsUnexpectedLoss(packets, d, FECSocketGetLossEstimate(s));
         sample->valid = true;
      }
      // The echoed packet becomes the reference for datagrams sent from now on.
      l.refFirstSent = er->sendTime;
      l.refDelivered = now;
      l.refRecvCount = h->recvCount;
      l.refBytes = er->bytesTotal;
      l.refPacketNumber = er->packetNumber;
      l.refHasPacket = true;
      // The limit ends once a packet sent after the mark is echoed.
      if (l.appLimited && FECPacketNumber_Before(l.appLimitedUntil, er->packetNumber)) {
         l.appLimited = false;
      }
      if (l.cwndLimited && FECPacketNumber_Before(l.cwndLimitedUntil, er->packetNumber)) {
         l.cwndLimited = false;
      }
   }
   // Loss scan up to and including echo.
   int delivered = 0, lost = 0;
   const double threshold = s->srtt + (recentReorder ? 3 : 1) * s->rttvar;
   uint32_t pn = l.inflightStart;
   for (; !l.slots.empty() && !FECPacketNumber_Before(h->echo, pn) &&
          FECPacketNumber_Before(pn, s->lastPacketNumber + 1);
        pn++) {
      FECPacketRecord *r = record(s, pn);
      if (r == nullptr || r->softAcked) {
         continue;
      }
      // The peer reports a count, not which packets arrived, so the oldest uncounted records are
      // taken as delivered. With 10 to 14 open, echo 14 and n = 4, packets 10 to 13 count as
      // delivered and 14 as lost. After recent reordering, a packet younger than threshold stops
      // the scan and stays in flight.
      if (delivered < n) {
         delivered++;
      } else if (now - r->sendTime > threshold || !recentReorder) {
         lost++;
      } else {
         break;
      }
      r->softAcked = true;
      l.inflight--;
   }
   l.inflightStart = pn;
   l.countedDelivered += static_cast<uint64_t>(delivered);
   l.countedLost += static_cast<uint64_t>(lost);
   // Arrivals with no open record left, such as packets already counted lost. They are subtracted
   // from lostOut, which can go negative: n = 3 with one open record gives u = 2 and takes back
   // two losses.
   const int u = n - delivered;
   if (l.reorderActive) {
      l.reorderDelivered += delivered;
      // Net losses of the episode: new ones add, late arrivals cancel.
      l.reorderExtra = std::max(l.reorderExtra + delivered + lost - n, 0);
      // Judged only once the scan has passed every packet sent before the mark, so late arrivals
      // had their chance.
      if (sample->valid && FECPacketNumber_Before(l.reorderEnd, pn)) {
         if (l.reorderExtra > 1 && l.reorderDelivered > 4 &&
             FECSocketIsUnexpectedLoss(l.reorderDelivered + l.reorderExtra, l.reorderDelivered,
                                       FECSocketGetLossEstimate(s))) {
            sample->unexpectedLoss = true;
         }
         l.reorderDelivered = l.reorderExtra = 0;
         l.reorderEnd = s->lastPacketNumber;
         l.reorderActive = recentReorder;
      }
   }
   if (sample->valid) {
      // Must run before lostOut is set, because dropping uncounted records raises pendingLost.
      while (FECPacketNumber_Before(l.oldest, sample->priorDelivered)) {
         if (FECPacketRecord *r = record(s, l.oldest)) {
            dropRecord(s, r);
         }
         l.oldest++;
      }
      if (FECPacketNumber_Before(l.inflightStart, l.oldest)) {
         l.inflightStart = l.oldest;
      }
   }
   *ackedOut = n;
   *lostOut = lost + l.pendingLost - u;
   l.pendingLost = 0;
}

// Counts overdue packets as lost and returns their number. They are entered in the loss history
// here, so the caller must not add them again.
int FECSocketOnRTO(FECSocket *s, double now)
{
   FECPacketList &l = s->packets;
   int lost = 0;
   // A smoothed RTT of 100 ms with a variation of 20 ms gives 0.16 s.
   const double age = (3 * s->rttvarMs + s->srttMs) / 1000.0;
   uint32_t pn = l.inflightStart;
   for (; !l.slots.empty() && FECPacketNumber_Before(pn, s->lastPacketNumber + 1); pn++) {
      FECPacketRecord *r = record(s, pn);
      if (r == nullptr || r->softAcked) {
         continue;
      }
      // Records are in send order, so the first young one ends the scan.
      if (now - r->sendTime <= age) {
         break;
      }
      r->softAcked = true;
      l.inflight--;
      lost++;
   }
   l.inflightStart = pn;
   l.countedLost += static_cast<uint64_t>(lost);
   FECSocketLossHistoryOnAck(s, 0, lost, now);
   if (lost > 0 && s->cc != nullptr) {
      s->cc->onLossTimeout(s, now);
   }
   return lost;
}

// Packets sent while the flag is set carry it in their records. Calling again moves the end mark
// forward.
void FECSocketPacketListNoteAppLimited(FECSocket *s)
{
   s->packets.appLimited = true;
   s->packets.appLimitedUntil = s->lastPacketNumber;
}

void FECSocketPacketListNoteCwndLimited(FECSocket *s)
{
   s->packets.cwndLimited = true;
   s->packets.cwndLimitedUntil = s->lastPacketNumber;
}

// Only the first call opens an episode; later calls just renew the time that makes reordering
// count as recent.
void FECSocketPacketListNoteReordering(FECSocket *s, double now)
{
   FECPacketList &l = s->packets;
   if (!l.reorderActive) {
      l.reorderActive = true;
      l.reorderDelivered = l.reorderExtra = 0;
      l.reorderEnd = s->lastPacketNumber;
   }
   l.lastReordering = now;
}

void FECSocketInitializeLossHistory(FECSocket *s)
{
   s->loss = FECLossHistory();
}

// lost may be negative when late arrivals take back earlier losses, so the total is held at zero.
void FECSocketLossHistoryOnAck(FECSocket *s, int delivered, int lost, double now)
{
   FECLossHistory &h = s->loss;
   h.delivered += delivered;
   h.lost = std::max(h.lost + lost, 0.0);
   const int cwnd = s->cc != nullptr ? s->cc->getCwnd(s) : 2;
   // Scaling both totals keeps the ratio but gives new packets more weight: 8 lost and 400
   // delivered become 6 and 300. Waiting for time and volume keeps the estimate from resting on a
   // few packets.
   if (now - h.lastDecay > 0.5 && now - h.lastDecay > 10 * s->srtt &&
       h.lost + h.delivered > std::max(200.0, 10.0 * cwnd)) {
      h.lost *= 0.75;
      h.delivered *= 0.75;
      h.lastDecay = now;
   }
}

// Gives 0 before anything has been counted.
double FECSocketGetLossEstimate(const FECSocket *s)
{
   const double total = s->loss.lost + s->loss.delivered;
   return total > 0 ? s->loss.lost / total : 0;
}

namespace {

const char *flag(bool set, const char *text)
{
   return set ? text : "";
}

} // namespace

void FECBandwidthSample_Print(const char *title, const FECBandwidthSample *sample)
{
   if (!sample->valid) {
      Log("%s: (invalid bw sample)\n", title);
      return;
   }
   // Rates are stored in bytes per second and logged in kilobits per second; packet numbers are
   // shortened modulo 4096.
   Log("%s: %u..%u (%.1fms) sendBw %.1f bw %.1f %s%s%s\n", title, sample->priorDelivered % 4096,
       sample->acked % 4096, sample->interval * 1000, sample->sendRate * 8 / 1000,
       sample->deliveryRate * 8 / 1000, flag(sample->appLimited, "app "),
       flag(sample->cwndLimited, "cwnd "), flag(sample->unexpectedLoss, "(UNEXPECTED LOSS) "));
}

void FECSocketPrintPacketList(FECSocket *s, double now)
{
   const FECPacketList &l = s->packets;
   if (l.slots.empty()) {
      return;
   }
   const uint32_t end = s->lastPacketNumber + 1;
   for (uint32_t pn = l.oldest; FECPacketNumber_Before(pn, end); pn++) {
      const int slot = static_cast<int>(pn % kFECPacketListSlots);
      const FECPacketRecord *r = record(s, pn);
      if (r == nullptr) {
         Log("%d/%d: NULL\n", slot, l.inflight);
         continue;
      }
      // The sz figure is the running total of bytes sent through this packet. INFLIGHT depends
      // only on the position from inflightStart on, so it can appear beside softAcked.
      Log("%d/%d: seq %u sz %d sendAge %.1f %s%s%s%s%s\n", slot, l.inflight, pn % 4096,
          static_cast<int>(r->bytesTotal), (now - r->sendTime) * 1000, flag(r->acked, "acked "),
          flag(r->softAcked, "softAcked "),
          flag(!FECPacketNumber_Before(pn, l.inflightStart), "INFLIGHT "),
          flag(r->appLimited, "appLimited "), flag(r->cwndLimited, "cwndLimited "));
   }
}
