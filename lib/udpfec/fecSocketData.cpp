// The data path of established Tolm sockets: datagrams out, the paced send loop with repair
// scheduling, segment processing with acknowledgements and decoding, and the read queue.
#include "fecSocketInt.h"

#include "fecHostSocket.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

bool seqLE(uint32_t a, uint32_t b)
{
   return !FECSeq_Before(b, a);
}

uint32_t seqDiff(uint32_t a, uint32_t b)
{
   return static_cast<uint32_t>(FECSeq_Diff(a, b));
}

void fillHeader(FECSocket *s, FECMessageHeader *h, uint32_t seq, uint32_t count, uint32_t ack,
                uint32_t flags, uint32_t fecType, uint32_t packetNumber, double now)
{
   *h = FECMessageHeader();
   h->connectionId = s->connectionId;
   h->seq = seq;
   h->count = count;
   h->ack = ack;
   h->packetNumber = packetNumber;
   h->fecType = fecType;
   h->flags = flags;
   const uint32_t end = FECSeq_Add(seq, count);
   if (s->finQueued && end == s->finPoint && !(flags & FEC_FLAG_RST)) {
      h->flags |= FEC_FLAG_FIN;
   }
   if (s->recvMatrix == nullptr || (flags & FEC_FLAG_RST)) {
      h->window = 2;
      h->synced = 1;
   } else {
      const int64_t space =
          FECSeq_Diff(FECSeq_Add(s->readNxt, s->options.maxWindowSize), s->rcvNxt);
      h->window = static_cast<uint32_t>(
          std::clamp<int64_t>(std::min<int64_t>(s->windowCap, space), 0, 1023));
      h->aheadCount =
          static_cast<uint32_t>(std::clamp(FECSeq_Diff(s->rcvHigh, s->rcvNxt), 0, 1023));
      h->unackedOffset = static_cast<uint32_t>(std::clamp(FECSeq_Diff(seq, s->sndUna), 0, 1023));
      h->synced = s->rcvHigh == s->rcvNxt && s->peerUna == s->rcvNxt;
   }
   h->recvCount = s->recvCount & 0xffff;
   h->echo = s->highestReceived;
   const double delay = (now - s->newestRecvTime) * 1000;
   h->ackDelayMs = delay <= 0 ? 0 : delay >= 65535 ? 65535 : static_cast<uint32_t>(delay);
}

// Queues one datagram on the socket's batch (FECSocketUnlock sends it); a borrowed payload is
// a send-matrix row that stays as it is until then. False when the kernel would block.
bool emit(FECSocket *s, const FECMessageHeader *h, const uint8_t *payload, size_t length,
          bool borrowed)
{
   uint8_t head[kFECDatagramOverhead];
   FECMessageHeader_Pack(head + kFECTrailerBytes, kFECHeaderBytes, h);
   uint8_t trailer[64];
   size_t trailerLength;
   FECMessageData_ConstructHMAC(&s->hmac, head + kFECTrailerBytes, kFECHeaderBytes, payload, length,
                                trailer, &trailerLength);
   memcpy(head, trailer, kFECTrailerBytes);
   const int fd = FECSocketSendFd(s);
   if (fd < 0) {
      return true; // nowhere to send: treated like a loss
   }
   if (s->tx == nullptr) {
      s->tx.reset(new FECTxBatch(s->options.maxLowLevelPacketSize));
   }
   const int family = FECSocketGetAddrFamilyFromAddr(s->remoteLength);
   const FECTxTarget to = {fd, reinterpret_cast<const sockaddr *>(&s->remote), s->remoteLength,
                           &s->local, family == AF_INET ? s->dscpV4 : s->dscpV6};
   return s->tx->Append(to, head, payload, length, borrowed);
}

int cwnd(FECSocket *s)
{
   return FECSocketCwnd(s);
}

bool canSendData(FECSocket *s)
{
   const double limit = cwnd(s) + s->extraAllowance;
   const uint32_t outstanding = seqDiff(s->sndNxt, s->sndUna);
   return s->packets.inflight < limit &&
          outstanding + 1 <= std::min(s->options.maxWindowSize, s->peerWindow) &&
          limit >= outstanding;
}

void noteAppLimited(FECSocket *s, size_t payloadLength)
{
   if (payloadLength + 144 < s->options.maxLowLevelPacketSize) {
      FECSocketPacketListNoteAppLimited(s);
      s->cc->onAppLimited(s);
   }
}

// The next data packet whatever the windows; false when there is none (or the kernel would
// block).
bool emitDataPacket(FECSocket *s, double now)
{
   const uint32_t index = seqDiff(s->sndNxt, s->sndUna);
   const uint8_t *payload;
   size_t length;
   if (!FECSendMatrix_GetDataPacket(s->sendMatrix, index, &payload, &length)) {
      if (FECSendMatrix_FlushBuffer(s->sendMatrix) && s->writeableCb != nullptr) {
         s->writeableCb(s, s->cbData);
      }
      if (s->sendMatrix == nullptr ||
          !FECSendMatrix_GetDataPacket(s->sendMatrix, index, &payload, &length)) {
         return false;
      }
   }
   FECMessageHeader h;
   fillHeader(s, &h, s->sndNxt, 1, s->rcvNxt, FEC_FLAG_ACK, 0, s->lastPacketNumber + 1, now);
   if (!emit(s, &h, payload, length, true)) {
      return false;
   }
   noteAppLimited(s, length);
   s->lastPacketNumber++;
   s->sndNxt = FECSeq_Add(s->sndNxt, 1);
   s->sentData++;
   FECSocketNotePacketSent(s, static_cast<uint32_t>(length + kFECDatagramOverhead), now);
   return true;
}

// One data packet; false when none may or can be sent (or the kernel would block).
bool sendDataPacket(FECSocket *s, double now)
{
   return s->sendMatrix != nullptr && canSendData(s) && emitDataPacket(s, now);
}

// The peer's window holds back all unsent data with nothing in flight: the acknowledgement that
// reopens it may be lost, and nothing else would draw another.
bool windowClosed(FECSocket *s)
{
   return s->peerWindow == 0 && s->sndNxt == s->sndUna && FECSocketHaveUnsentData(s);
}

} // namespace

namespace {

constexpr double kProbeMinS = 0.002;
constexpr int kProbeBackoffMax = 10;

// One repair packet over every unacknowledged packet, whatever the window.
bool emitRepair(FECSocket *s, double now)
{
   const uint32_t n = seqDiff(s->sndNxt, s->sndUna);
   const uint32_t seed = s->lastPacketNumber + 1;
   uint32_t rule = s->fecType;
   const uint8_t *payload;
   size_t length;
   if (!FECSendMatrix_CreateFECPacket(s->sendMatrix, n, seed, &rule, &payload, &length)) {
      return false;
   }
   FECMessageHeader h;
   fillHeader(s, &h, s->sndUna, n, s->rcvNxt, FEC_FLAG_ACK, rule, seed, now);
   // A repair row is released at once, and a resent packet may be acknowledged before the
   // batch goes: both are copied.
   const bool sent = emit(s, &h, payload, length, false);
   FECSendMatrix_ReleaseFECPacket(s->sendMatrix);
   if (!sent) {
      return false;
   }
   noteAppLimited(s, length);
   s->lastPacketNumber++;
   s->sentRepair++;
   s->repairDebt = std::max(s->repairDebt - 1, 0);
   FECSocketNotePacketSent(s, static_cast<uint32_t>(length + kFECDatagramOverhead), now);
   return true;
}

// Twice the smoothed RTT (at least 2 ms), doubled per probe without an answer, at most the
// acknowledgement delay, in seconds; behind a closed window, whose answers do not end the
// doubling, at most half the retransmit timeout (an answered probe re-arms the retransmit timer
// before it falls due, so a peer that answers is not taken for a loss).
double probeDelay(const FECSocket *s)
{
   const double cap = s->peerWindow == 0 ? s->rtoMs / 2000.0 : FECSocketAckDelayMs(s) / 1000.0;
   const double srtt = s->haveRtt ? s->srtt : s->srttMs / 1000.0;
   return std::min(std::max(2 * srtt, kProbeMinS) * (1 << s->probeBackoff), cap);
}

} // namespace

bool FECSocketSendRepairPacket(FECSocket *s, double now)
{
   if (s->sendMatrix == nullptr || s->packets.inflight >= cwnd(s) + s->extraAllowance) {
      return false;
   }
   return emitRepair(s, now);
}

void FECSocketProbe(FECSocket *s, double now)
{
   if (s->sendMatrix == nullptr) {
      return;
   }
   const bool closed = windowClosed(s);
   if (s->sndNxt == s->sndUna && !closed) {
      return;
   }
   const double delay = probeDelay(s);
   if (now - s->lastRecvTime < delay) {
      FECSocketSetProbe(s, s->lastRecvTime + delay);
      return;
   }
   // Behind a closed window the next packet goes past it: a peer whose window has reopened
   // places it, and either way it is answered with the peer's window.
   if (closed) {
      emitDataPacket(s, now);
   } else {
      emitRepair(s, now);
   }
   s->probeBackoff = std::min(s->probeBackoff + 1, kProbeBackoffMax);
   FECSocketSetProbe(s, now + probeDelay(s));
}

namespace {

bool sendRepairPacket(FECSocket *s, double now)
{
   return FECSocketSendRepairPacket(s, now);
}

bool needMoreFEC(FECSocket *s, int extra)
{
   // Behind a window of 0 the peer has decoded all it may hold and places nothing more: repairs
   // are no use there, and the probe alone draws its window.
   if (s->sndNxt == s->sndUna || s->peerWindow == 0) {
      return false;
   }
   const double f = s->packets.inflight;
   const double p = FECSocketGetLossEstimate(s);
   const double expected = f - static_cast<int>(f * p + std::sqrt(f * p * (1 - p)));
   // Losses the acknowledgements revealed count as well: a receiver holding every packet up to
   // the window's end may still miss many it cannot rebuild.
   return expected < extra + FECSeq_Diff(s->sndNxt, s->sndPeerHigh) + s->repairDebt;
}

void armSendTimer(FECSocket *s, double now, int sent)
{
   const double bytesPerSecond = std::max(s->pacingRate, 1e-3) * s->options.maxLowLevelPacketSize;
   const int k = sent > 0 ? sent : cwnd(s);
   const double delay = std::min(0.010, k * s->options.maxLowLevelPacketSize / bytesPerSecond);
   FECSocketScheduleSend(s, now + delay);
}

// While data is unacknowledged, or held back by a closed window, a probe waits for a silence:
// the acknowledgement of the last datagrams of a flight, or the one that reopens the window, can
// be lost with nothing left in flight to draw another. An armed probe is only ever moved earlier
// (sends must not keep deferring it).
void armProbe(FECSocket *s, double now)
{
   const double due = now + probeDelay(s);
   if ((s->sndNxt != s->sndUna || windowClosed(s)) && (!s->probe.scheduled || due < s->probe.due)) {
      FECSocketSetProbe(s, due);
   }
}

void accountSent(FECSocket *s, double now, int sent, size_t bytes)
{
   s->extraAllowance = std::max(s->extraAllowance - sent, 0.0);
   s->pacingCredit = std::max(
       s->pacingCredit - static_cast<double>(bytes) / s->options.maxLowLevelPacketSize, 0.0);
   s->ackPending = s->ackNow = false;
   FECSocketSetRexmit(s, now, s->rtoMs);
}

// The next read-queue entry of decoded packets; false with EFAULT set on a bad chunk.
bool fillRecvBuf(FECSocket *s, bool *queued);

void scrollRecvMatrix(FECSocket *s)
{
   const uint32_t limit = FECSeq_Before(s->peerUna, s->readNxt) ? s->peerUna : s->readNxt;
   const int32_t k = FECSeq_Diff(limit, s->rcvBase);
   if (k <= 0 || s->recvMatrix == nullptr) {
      return;
   }
   for (int32_t c = 0; c < k; c++) {
      uint8_t *buf = FECRecvMatrix_GetDataBuf(s->recvMatrix, static_cast<uint32_t>(c));
      if (buf != nullptr && (FECPacket_Owners(buf) & FEC_PACKET_HELD_BY_QUEUE)) {
         FECRecvMatrix_ClearDataBuf(s->recvMatrix, static_cast<uint32_t>(c));
      }
   }
   FECRecvMatrix_Scroll(s->recvMatrix, static_cast<uint32_t>(k));
   s->rcvBase = FECSeq_Add(s->rcvBase, k);
   if (FECSeq_Diff(s->rcvBase, s->rcvCutoff) > 100) {
      s->rcvCutoff = FECSeq_Add(s->rcvBase, -100);
   }
}

bool fillRecvBuf(FECSocket *s, bool *queued)
{
   *queued = false;
   const size_t payloadMax = s->options.maxLowLevelPacketSize - kFECDatagramOverhead;
   while (s->recvMatrix != nullptr && s->readBytes + payloadMax <= s->readLimit &&
          FECSeq_Before(s->readNxt, s->rcvNxt)) {
      const uint32_t col = seqDiff(s->readNxt, s->rcvBase);
      uint8_t *payload;
      size_t length;
      FECRecvMatrix_GetDecodedData(s->recvMatrix, col, &payload, &length);
      FECChunkHeader chunk = {};
      size_t used = 0;
      if (payload == nullptr || length < kFECChunkHeaderBytes) {
         length = 0;
      } else {
         FECChunkHeader_Decode(payload, length, &chunk, &used);
      }
      if (payload == nullptr || length < kFECChunkHeaderBytes ||
          chunk.length > length - kFECChunkHeaderBytes) {
         Log("socket %d: Invalid chunk length, possible data corruption\n", s->id);
         s->socketErrno = EFAULT;
         return false;
      }
      uint8_t *buf = FECRecvMatrix_GetDataBuf(s->recvMatrix, col);
      FECPacket_SetRead(buf, static_cast<uint16_t>(kFECDatagramOverhead + kFECChunkHeaderBytes),
                        static_cast<uint16_t>(chunk.length));
      FECPacket_SetNext(buf, nullptr);
      FECPacket_Hold(buf, FEC_PACKET_HELD_BY_QUEUE);
      if (s->readTail != nullptr) {
         FECPacket_SetNext(s->readTail, buf);
      } else {
         s->readHead = buf;
      }
      s->readTail = buf;
      s->readBytes += chunk.length;
      s->readNxt = FECSeq_Add(s->readNxt, 1);
      *queued = true;
   }
   scrollRecvMatrix(s);
   return true;
}

void dequeueAndFree(FECSocket *s)
{
   uint8_t *buf = s->readHead;
   s->readHead = FECPacket_Next(buf);
   if (s->readHead == nullptr) {
      s->readTail = nullptr;
   }
   FECPacket_Release(s->pool, buf, FEC_PACKET_HELD_BY_QUEUE);
}

} // namespace

double FECSocketAckDelayMs(const FECSocket *s)
{
   const int x = s->srttMs + 4 * s->rttvarMs;
   return x < 200 ? 50 : std::min(x / 4.0, 200.0);
}

bool FECSocketHaveUnsentData(FECSocket *s)
{
   return s->sendMatrix != nullptr &&
          FECSendMatrix_HaveUnsentData(s->sendMatrix, seqDiff(s->sndNxt, s->sndUna));
}

bool FECSocketEmitEmptyPacket(FECSocket *s, uint32_t seq, uint32_t ack, uint32_t flags)
{
   FECMessageHeader h;
   fillHeader(s, &h, seq, 0, ack, flags, kFECTypeSupported, s->lastPacketNumber, FECHost_GetTime());
   if (s->finQueued && seq == s->finPoint && !(flags & FEC_FLAG_RST)) {
      h.flags |= FEC_FLAG_FIN;
   }
   const bool sent = emit(s, &h, nullptr, 0, false);
   if (sent) {
      s->sentEmpty++;
   }
   return sent;
}

void FECSocketSendRST(FECHost *host, int fd, const FECMessageHeader *to, const sockaddr *addr,
                      socklen_t length)
{
   (void)host;
   FECMessageHeader h = {};
   h.seq = to->ack;
   h.flags = FEC_FLAG_RST;
   uint8_t header[kFECHeaderBytes];
   FECMessageHeader_Pack(header, sizeof header, &h);
   const uint8_t trailer[kFECTrailerBytes] = {};
   FECDatagram_Emit(fd, addr, length, nullptr, -1, trailer, header, nullptr, 0);
}

bool FECSocketSendDataOrAck(FECSocket *s, double now)
{
   if (sendDataPacket(s, now)) {
      return true;
   }
   return FECSocketEmitEmptyPacket(s, s->sndNxt, s->rcvNxt, FEC_FLAG_ACK);
}

bool FECSocketTrySendFin(FECSocket *s, double now)
{
   if (s->sendMatrix == nullptr) {
      return false;
   }
   if (!s->finQueued) {
      if (s->sndUna != s->sndNxt || !canSendData(s) || FECSocketHaveUnsentData(s) ||
          !FECSendMatrix_QueueEmptyPacket(s->sendMatrix)) {
         return false;
      }
      s->finQueued = true;
      s->finPoint = FECSeq_Add(s->sndNxt, 1);
   }
   return sendDataPacket(s, now);
}

void FECSocketSendPackets(FECSocket *s, double now)
{
   if (s->sendMatrix == nullptr || s->cc == nullptr) {
      return;
   }
   const int window = cwnd(s);
   const double limit = window + s->extraAllowance;
   const double base = s->packets.inflight > 0 ? s->pacingCredit : 1;
   const double tokens = std::max((now - s->lastRefill) * s->pacingRate + base, s->extraAllowance);
   const int budget = static_cast<int>(std::min(limit, tokens));
   s->pacingCredit = std::min(limit, tokens);
   s->lastRefill = now;
   int sent = 0;
   size_t bytes = 0;
   bool windowFull = false;
   bool stopped = false;
   while (sent < budget && s->packets.inflight < limit && s->state != FEC_CLOSED) {
      const uint32_t before = s->packets.bytesSent;
      bool ok;
      if (needMoreFEC(s, 0)) {
         ok = sendRepairPacket(s, now);
      } else if (FECSocketHaveUnsentData(s)) {
         ok = sendDataPacket(s, now);
         if (!ok) {
            if (!needMoreFEC(s, 1)) {
               windowFull = true;
               break;
            }
            ok = sendRepairPacket(s, now);
         }
      } else if (s->srtt > 0.1 && FECSocketGetLossEstimate(s) > 0.02 && needMoreFEC(s, 1)) {
         ok = sendRepairPacket(s, now);
      } else {
         if (s->state == FEC_LAST_ACK || s->state == FEC_FIN_WAIT_1) {
            if (FECSocketTrySendFin(s, now)) {
               sent++;
               bytes += s->packets.bytesSent - before;
            }
         }
         stopped = true;
         break;
      }
      if (!ok) {
         stopped = true;
         break;
      }
      sent++;
      bytes += s->packets.bytesSent - before;
   }
   if (s->state == FEC_CLOSED) {
      return;
   }
   if (sent == 0 && (windowFull || s->packets.inflight >= limit)) {
      FECSocketPacketListNoteCwndLimited(s);
   }
   const double ackDelay = FECSocketAckDelayMs(s);
   const bool more = FECSocketHaveUnsentData(s) || needMoreFEC(s, 0);
   if (more && canSendData(s)) {
      if (sent > 0) {
         accountSent(s, now, sent, bytes);
      }
      FECSocketSetReack(s, now, ackDelay);
      armSendTimer(s, now, sent);
      if (sent == 0 && s->ackNow) {
         FECSocketEmitEmptyPacket(s, s->sndNxt, s->rcvNxt, FEC_FLAG_ACK);
         s->ackPending = s->ackNow = false;
      }
      armProbe(s, now);
      return;
   }
   if (!more && stopped && sent < budget) {
      FECSocketPacketListNoteAppLimited(s);
      s->cc->onAppLimited(s);
      s->extraAllowance = 0;
      s->pacingCredit = std::min(s->pacingCredit, 1.0);
   }
   if (sent > 0) {
      accountSent(s, now, sent, bytes);
      FECSocketSetReack(s, now, ackDelay);
   }
   if (sent == 0 && s->ackNow) {
      FECSocketEmitEmptyPacket(s, s->sndNxt, s->rcvNxt, FEC_FLAG_ACK);
      s->ackPending = s->ackNow = false;
      FECSocketSetReack(s, now, ackDelay);
   } else if (s->ackPending && !s->reack.scheduled) {
      FECSocketSetReack(s, now, ackDelay);
   }
   // Here the window holds data back: the acknowledgement that opens it runs the loop, so only
   // owed repairs (which the window does not bound) keep the pacing timer; a timer for data alone
   // would wake the host every few microseconds until then.
   if (more && needMoreFEC(s, 0)) {
      armSendTimer(s, now, sent);
   }
   armProbe(s, now);
}

bool FECSocketCheckSegmentSeq(FECSocket *s, uint32_t seq, uint32_t count)
{
   if (count > s->options.maxWindowSize) {
      LogThrottled(&s->seqLogCount, "socket %d %s: packet count greater than matrix size\n", s->id,
                   "FECSocketCheckSegmentSeq");
      return false;
   }
   if (FECSeq_Before(seq, s->rcvCutoff)) {
      LogThrottled(&s->seqLogCount, "socket %d %s: segSeq too old seq %u/%u cutoff %u\n", s->id,
                   "FECSocketCheckSegmentSeq", seq, count, s->rcvCutoff);
      return false;
   }
   const int32_t overshoot =
       FECSeq_Diff(FECSeq_Add(seq, count), FECSeq_Add(s->rcvNxt, s->options.maxWindowSize));
   if (overshoot > 0) {
      if (overshoot < 10) {
         LogThrottled(&s->seqLogCount,
                      "%s: cannot make enough room in matrix for incoming packet\n",
                      "FECSocketCheckSegmentSeq");
      } else {
         LogThrottled(&s->seqLogCount,
                      "%s: segment sequence numbers don't match up\nsegSeq %u segCount %d "
                      "rcvNxt %u rcvWnd %d\n",
                      "FECSocketCheckSegmentSeq", seq, static_cast<int>(count), s->rcvNxt,
                      static_cast<int>(s->options.maxWindowSize));
      }
      return false;
   }
   return true;
}

void FECSocketUpdateRtt(FECSocket *s, double sample)
{
   if (!s->haveRtt) {
      s->srtt = sample;
      s->rttvar = sample / 4;
      s->haveRtt = true;
   } else {
      const double a = std::min(0.05, 0.5 / std::max(cwnd(s), 1));
      const double old = s->srtt;
      s->srtt = (1 - 2 * a) * s->srtt + 2 * a * sample;
      s->rttvar = (1 - a) * s->rttvar + a * std::fabs(old - sample);
   }
   s->srttMs = std::max(1, static_cast<int>(s->srtt * 1000));
   s->rttvarMs = static_cast<int>(s->rttvar * 1000);
   const int x = s->srttMs + 4 * s->rttvarMs;
   s->rtoMs = std::clamp(x + x / 4, 1000, 5000);
}

void FECSocketSegmentArrivesSynchronized(FECSocket *s, const FECMessageHeader *h, uint8_t **buffer,
                                         size_t length, double now)
{
   const size_t payload = length - kFECDatagramOverhead;
   // 1. Refused, data without payload, or a payload too short for a chunk header.
   if (!FECSocketCheckSegmentSeq(s, h->seq, h->count) || (h->count >= 1 && payload == 0) ||
       (payload >= 1 && payload <= 3) || h->fecType > FEC_RULE_BYTES) {
      if (!(h->flags & FEC_FLAG_RST)) {
         FECSocketEmitEmptyPacket(s, s->sndNxt, s->rcvNxt, FEC_FLAG_ACK);
      }
      return;
   }
   // 2.
   if (h->flags & FEC_FLAG_RST) {
      s->socketErrno = ECONNRESET;
      FECSocketSetState(s, FEC_CLOSED, "es,val-seq,rst");
      return;
   }
   if (h->flags & FEC_FLAG_SYN) {
      FECSocketRSTClose(s, "es,val-seq,syn");
      return;
   }
   if (!(h->flags & FEC_FLAG_ACK)) {
      if (h->flags & FEC_FLAG_FIN) {
         FECSocketCheckFIN(s, h, now);
      }
      return;
   }
   // 3. Acknowledgement validity.
   if (FECPacketNumber_Before(h->echo, s->highestAcked - 1024) ||
       FECPacketNumber_Before(s->lastPacketNumber, h->echo)) {
      return;
   }
   if (FECSeq_Before(h->ack, FECSeq_Add(s->sndUna, -1024)) || FECSeq_Before(s->sndNxt, h->ack)) {
      LogThrottled(&s->badAckLogCount, "[badAckSeq]\n");
      return;
   }
   // 4. Arrival and packet-number bookkeeping.
   s->lastRecvTime = now;
   const bool carriesData = h->count >= 1;
   bool newNumber = false;
   bool needAck = false;
   if (FECPacketNumber_Before(s->highestReceived, h->packetNumber)) {
      const uint32_t shift = h->packetNumber - s->highestReceived;
      s->receivedBitmap = shift >= 64 ? 0 : s->receivedBitmap << shift;
      s->highestReceived = h->packetNumber;
      s->newestRecvTime = now;
      newNumber = true;
      if (carriesData) {
         s->receivedBitmap |= 1;
         s->recvCount = (s->recvCount + 1) & 0xffff;
      }
   } else if (carriesData) {
      const uint32_t back = s->highestReceived - h->packetNumber;
      if (back > 63 || (s->receivedBitmap >> back) & 1) {
         return;
      }
      s->receivedBitmap |= uint64_t{1} << back;
      s->recvCount = (s->recvCount + 1) & 0xffff;
      newNumber = true;
   }
   needAck = carriesData;
   // 5. Reordering.
   if (s->havePrev && (FECPacketNumber_Before(h->packetNumber, s->prev.packetNumber) ||
                       FECPacketNumber_Before(h->echo, s->prev.echo) ||
                       FECRecvCount_Before(h->recvCount, s->prev.recvCount))) {
      FECSocketPacketListNoteReordering(s, now);
      s->cc->onReordering(s, now);
   }
   // 6. Delivery accounting.
   int acked = 0, lost = 0;
   double rtt = 0;
   FECBandwidthSample sample;
   FECSocketOnAck(s, h, &acked, &lost, &rtt, &sample, now);
   s->repairDebt =
       std::min(s->repairDebt + std::max(lost, 0), static_cast<int>(s->options.maxWindowSize));
   // Before the controller's update: a controller may set its own allowance.
   s->extraAllowance = std::max(acked - 1, 0);
   s->cc->onAck(s, acked, lost, h, &sample, now);
   FECSocketLossHistoryOnAck(s, acked, lost, now);
   // 7. RTT and the retransmit timer.
   const bool echoNewer = FECPacketNumber_Before(s->highestAcked, h->echo);
   const bool countAdvanced = FECRecvCount_Before(s->peerRecvCount, h->recvCount);
   if (echoNewer && countAdvanced && rtt > 0) {
      FECSocketUpdateRtt(s, rtt);
      s->cc->onRttSample(s, rtt, now);
   }
   if (echoNewer) {
      s->highestAcked = h->echo;
   }
   if (echoNewer || countAdvanced) {
      FECSocketSetRexmit(s, now, s->rtoMs);
      s->rexmitCount = 0;
      if (h->window > 0) {
         s->probeBackoff = 0;
      }
   }
   if (countAdvanced) {
      s->peerRecvCount = h->recvCount;
   }
   // 8. Cumulative acknowledgement.
   if (FECSeq_Before(s->sndUna, h->ack) && seqLE(h->ack, s->sndNxt)) {
      FECSendMatrix_RemoveRows(s->sendMatrix, seqDiff(h->ack, s->sndUna));
      s->sndUna = h->ack;
   }
   if (s->sndUna == s->sndNxt) {
      s->repairDebt = 0;
   }
   {
      uint32_t reach = FECSeq_Add(h->ack, h->aheadCount);
      if (FECSeq_Before(s->sndNxt, reach)) {
         reach = s->sndNxt;
      }
      if (FECSeq_Before(s->sndPeerHigh, reach)) {
         s->sndPeerHigh = reach;
      }
      if (FECSeq_Before(s->sndPeerHigh, s->sndUna)) {
         s->sndPeerHigh = s->sndUna;
      }
   }
   // 9. Receive marks.
   const uint32_t end = FECSeq_Add(h->seq, h->count);
   const bool highMoved = FECSeq_Before(s->rcvHigh, end);
   if (highMoved) {
      s->rcvHigh = end;
   }
   const uint32_t peerUna = FECSeq_Add(h->seq, -static_cast<int64_t>(h->unackedOffset));
   if (FECSeq_Before(s->peerUna, peerUna) && seqLE(peerUna, s->rcvHigh)) {
      s->peerUna = peerUna;
   }
   scrollRecvMatrix(s);
   // 10.
   (h->count == 0 ? s->recvEmpty : h->count == 1 ? s->recvData : s->recvRepair)++;
   s->peerWindow = h->window;
   // 11. Placing and decoding.
   bool decoded = false, queued = false;
   // The coding matrix spans rcvBase + maxWindowSize: a segment past it cannot be placed while
   // rcvBase lags rcvNxt; it is answered with an acknowledgement instead.
   const bool placeable =
       FECSeq_Diff(end, s->rcvBase) <= static_cast<int32_t>(s->options.maxWindowSize);
   if (carriesData && !placeable) {
      s->ackPending = s->ackNow = true;
   }
   if (carriesData && placeable && !FECSeq_Before(h->seq, s->rcvBase) && s->recvMatrix != nullptr) {
      const FECRecvResult placed =
          FECRecvMatrix_HandlePacket(s->recvMatrix, seqDiff(h->seq, s->rcvBase), h->count,
                                     h->fecType, h->packetNumber, buffer, length);
      s->recvDataInnovative += h->count == 1 && placed == FEC_RECV_INNOVATIVE;
      uint32_t col;
      while (FECRecvMatrix_IncrementNextDecodedColumn(s->recvMatrix, &col)) {
         if (s->readHead == nullptr && s->readNxt == s->rcvNxt && s->readableCb != nullptr) {
            s->readableCb(s, s->cbData);
            if (s->state == FEC_CLOSED || s->recvMatrix == nullptr) {
               return;
            }
         }
         s->rcvNxt = FECSeq_Add(s->rcvNxt, 1);
         decoded = true;
      }
      if (!fillRecvBuf(s, &queued)) {
         FECSocketRSTClose(s, "corruption");
         return;
      }
   }
   // 12. Acknowledgement and the FIN check.
   if (!newNumber && !carriesData && !highMoved && !decoded && !queued && s->reack.scheduled &&
       (!s->readShut || s->finQueued)) {
      FECSocketCheckFIN(s, h, now);
   } else {
      FECSocketCheckFIN(s, h, now);
      if (needAck || decoded || highMoved) {
         if ((carriesData && s->ackPending) || h->count > 1) {
            s->ackNow = true;
         }
         s->ackPending = true;
      }
   }
   // 13.
   if (s->state != FEC_CLOSED && FECSocketHaveUnsentData(s)) {
      FECSocketSendPackets(s, now);
   } else {
      s->sendAfterRead = true;
   }
   // 14.
   s->prev = *h;
   s->havePrev = true;
   s->peerSynced = h->synced != 0;
   // 15. Processing time and the window cap.
   if (carriesData) {
      s->segmentEnd = FECHost_GetTime();
      const double took = s->segmentEnd - now;
      s->perPacketTime = s->havePerPacketTime ? 0.01 * took + 0.99 * s->perPacketTime : took;
      s->havePerPacketTime = true;
      if (s->perPacketTime > 0) {
         // A side that only receives never measures srtt: its initial 100 ms stands in, or it
         // would grant its sender one packet per round trip for ever.
         const double srtt = s->haveRtt ? s->srtt : s->srttMs / 1000.0;
         const double cap = std::floor(srtt / s->perPacketTime);
         s->windowCap = static_cast<int>(std::clamp(cap, 1.0, 1023.0));
      }
   }
}

void FECSocketEmptyReadQueue(FECSocket *s)
{
   while (s->readHead != nullptr) {
      dequeueAndFree(s);
   }
   s->readBytes = 0;
}

namespace {

ssize_t doSend(FECSocket *s, const void *bytes, size_t length, int *error)
{
   if (s->sendMatrix == nullptr) {
      *error = s->socketErrno = ENOTCONN;
      return -1;
   }
   if (s->writeShut) {
      *error = s->socketErrno = EBADF;
      return -1;
   }
   if (length == 0) {
      return 0;
   }
   const size_t n = FECSendMatrix_QueueData(s->sendMatrix, seqDiff(s->sndNxt, s->sndUna),
                                            static_cast<const uint8_t *>(bytes), length);
   if (n == 0) {
      *error = s->socketErrno = EAGAIN;
      return -1;
   }
   if (!s->sendScheduled) {
      FECSocketSendPackets(s, FECHost_GetTime());
   }
   return static_cast<ssize_t>(n);
}

} // namespace

ssize_t FECSocket_Send(FECSocket *s, const void *bytes, size_t length, int *error)
{
   FECSocketLock(s);
   const ssize_t n = doSend(s, bytes, length, error);
   FECSocketUnlock(s);
   return n;
}

ssize_t FECSocket_TrySend(FECSocket *s, const void *bytes, size_t length, int *error)
{
   if (!FECSocketTryLock(s)) {
      *error = EAGAIN;
      return -1;
   }
   const ssize_t n = doSend(s, bytes, length, error);
   FECSocketUnlock(s);
   return n;
}

namespace {

// Whole read-queue buffers a read takes off the queue, to be copied out once the lock is given
// up (the host thread keeps delivering meanwhile); the queue's hold keeps each alive until then.
constexpr int kDetachedMax = 64;
struct Detached {
   uint8_t *buf;
   uint16_t offset;
   uint16_t length;
   size_t at; // where in the caller's buffer
};

// Takes up to size bytes from the read queue (refilling it from the matrix), in stream order:
// whole buffers go to detached (up to kDetachedMax), the rest is copied into out here. *copied
// gets the bytes taken, *refilled whether the queue took packets from the matrix; false on a bad
// chunk.
bool takeFromQueue(FECSocket *s, uint8_t *out, size_t size, Detached *detached, int *count,
                   size_t *copied, bool *refilled)
{
   *count = 0;
   *copied = 0;
   *refilled = false;
   while (*copied < size) {
      if (s->readHead == nullptr) {
         bool queued;
         if (!fillRecvBuf(s, &queued)) {
            return false;
         }
         *refilled = *refilled || queued;
         if (!queued) {
            break;
         }
      }
      uint8_t *buf = s->readHead;
      const uint16_t offset = FECPacket_ReadOffset(buf);
      const uint16_t unread = FECPacket_Unread(buf);
      const size_t n = std::min<size_t>(unread, size - *copied);
      s->readBytes -= n;
      if (n == unread && *count < kDetachedMax) {
         detached[(*count)++] = {buf, offset, unread, *copied};
         s->readHead = FECPacket_Next(buf);
         if (s->readHead == nullptr) {
            s->readTail = nullptr;
         }
      } else {
         memcpy(out + *copied, buf + offset, n);
         FECPacket_SetRead(buf, static_cast<uint16_t>(offset + n),
                           static_cast<uint16_t>(unread - n));
         if (unread == n) {
            dequeueAndFree(s);
         }
      }
      *copied += n;
   }
   return true;
}

} // namespace

ssize_t FECSocket_Recv(FECSocket *s, void *buffer, size_t size)
{
   FECSocketLock(s);
   ssize_t result = -1;
   Detached detached[kDetachedMax];
   int count = 0;
   if (buffer == nullptr) {
      s->socketErrno = EFAULT;
   } else if (s->state == FEC_CLOSED || s->state >= FEC_LAST_ACK) {
      s->socketErrno = ENOTCONN;
   } else if (s->readShut) {
      result = 0;
   } else if (s->recvMatrix == nullptr) {
      s->socketErrno = ENOTCONN;
   } else {
      size_t copied;
      bool refilled;
      if (!takeFromQueue(s, static_cast<uint8_t *>(buffer), size, detached, &count, &copied,
                         &refilled)) {
         FECSocketRSTClose(s, "corruption");
         s->socketErrno = EFAULT;
      } else {
         if (refilled) {
            FECSocketEmitEmptyPacket(s, s->sndNxt, s->rcvNxt, FEC_FLAG_ACK);
         }
         if (copied > 0) {
            result = static_cast<ssize_t>(copied);
         } else if (s->state == FEC_CLOSE_WAIT && s->readNxt == s->rcvNxt &&
                    s->readHead == nullptr) {
            result = 0;
         } else {
            s->socketErrno = EAGAIN;
         }
      }
   }
   if (count > 0) {
      FECSocketAddRef(s);
      FECSocketUnlock(s);
      for (int i = 0; i < count; i++) {
         memcpy(static_cast<uint8_t *>(buffer) + detached[i].at,
                detached[i].buf + detached[i].offset, detached[i].length);
      }
      FECSocketLock(s);
      for (int i = 0; i < count; i++) {
         FECPacket_Release(s->pool, detached[i].buf, FEC_PACKET_HELD_BY_QUEUE);
      }
      FECSocketDropRef(s);
   }
   FECSocketUnlock(s);
   return result;
}
