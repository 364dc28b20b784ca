// Segments in the opening states, reset replies and the FIN check of Tolm sockets; the receive
// callback of connected sockets.
#include "fecSocketInt.h"

#include "fecHostSocket.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Not-after is the strict order with its arguments swapped and negated, so equal numbers count as
// ordered.
bool seqLE(uint32_t a, uint32_t b)
{
   return !FECSeq_Before(b, a);
}

// iss < ack <= sndNxt and sndUna <= ack.
bool acceptableOpeningAck(const FECSocket *s, uint32_t ack)
{
   return FECSeq_Before(s->iss, ack) && seqLE(ack, s->sndNxt) && seqLE(s->sndUna, ack);
}

// Adopts the peer's numbering from its opening segment. The SYN takes up one sequence number, so a
// segment with seq 1000 sets irs to 1000 and starts the receive and read positions at 1001. The
// FEC type becomes the lower of what the two sides support.
void establishPeer(FECSocket *s, const FECMessageHeader *h)
{
   s->irs = h->seq;
   const uint32_t next = FECSeq_Add(s->irs, 1);
   s->rcvNxt = s->rcvBase = s->rcvCutoff = s->rcvHigh = s->peerUna = s->readNxt = next;
   s->sndUna = s->sndPeerHigh = h->ack;
   s->firstReceived = s->highestReceived = h->packetNumber;
   s->highestAcked = h->echo;
   s->peerRecvCount = h->recvCount;
   s->fecType = std::min(s->fecTypeSupported, h->fecType);
   // Only a higher type at the peer is logged; a lower one has been adopted silently by the min
   // above.
   if (h->fecType > s->fecTypeSupported) {
      Log("%s: Peer supports higher incompatible FEC type (%d), setting FEC type to %d",
          "FECSocketSegmentArrives_OPENING", static_cast<int>(h->fecType),
          static_cast<int>(s->fecType));
   }
}

// The order of the checks matters: the acknowledgement is judged before RST, so a reset that does
// not acknowledge our own opening cannot end the attempt.
void synSent(FECSocket *s, const FECMessageHeader *h, double now)
{
   // A SYN without ACK, as when both ends open at once, is answered with a reset and closes this
   // socket. Other segments without ACK, resets included, are ignored.
   if (!(h->flags & FEC_FLAG_ACK)) {
      if ((h->flags & FEC_FLAG_SYN) && !(h->flags & FEC_FLAG_RST)) {
         FECSocketSendResetReply(s, h);
         FECSocketSetState(s, FEC_CLOSED, "ss,syn");
      }
      return;
   }
   if (!acceptableOpeningAck(s, h->ack)) {
      if (!(h->flags & FEC_FLAG_RST)) {
         FECSocketSendResetReply(s, h);
      }
      return;
   }
   if (h->flags & FEC_FLAG_RST) {
      s->socketErrno = ECONNREFUSED;
      FECSocketSetState(s, FEC_CLOSED, "FECSocketSegmentArrives_OPENING");
      return;
   }
   // An acceptable ACK without SYN carries no opening sequence number of the peer, so the socket
   // goes on waiting.
   if (!(h->flags & FEC_FLAG_SYN)) {
      return;
   }
   establishPeer(s, h);
   s->lastRecvTime = s->newestRecvTime = now;
   if (FECSeq_Before(s->iss, h->ack)) {
      FECSocketSetState(s, FEC_ESTABLISHED, "ss,syn,ack");
      FECSocketSendDataOrAck(s, now);
   } else {
      FECSocketEmitEmptyPacket(s, s->iss, s->rcvNxt, FEC_FLAG_SYN | FEC_FLAG_ACK);
      FECSocketSetState(s, FEC_SYN_RECEIVED, "ss,syn");
   }
   FECSocketSetReack(s, now, 50);
   FECSocketSetRexmit(s, now, 1000);
}

// Finishes the handshake on the accepting side. Sequence, RST, SYN and ACK are checked in that
// order, so no flag has effect before the segment has passed the sequence check.
void synReceived(FECSocket *s, const FECMessageHeader *h, uint8_t **buffer, size_t length,
                 double now)
{
   // Sending SYN and ACK again helps a peer that missed the first one. A reset gets no answer, or
   // two ends could go on answering each other.
   if (!FECSocketCheckSegmentSeq(s, h->seq, h->count)) {
      if (!(h->flags & FEC_FLAG_RST)) {
         FECSocketEmitEmptyPacket(s, s->iss, s->rcvNxt, FEC_FLAG_SYN | FEC_FLAG_ACK);
      }
      return;
   }
   if (h->flags & FEC_FLAG_RST) {
      s->socketErrno = ECONNREFUSED;
      FECSocketSetState(s, FEC_CLOSED, "sr,rst/connection refused");
      return;
   }
   if (h->flags & FEC_FLAG_SYN) {
      FECSocketRSTClose(s, "sr,val-seq,syn");
      return;
   }
   if (!(h->flags & FEC_FLAG_ACK)) {
      return;
   }
   // The acknowledgement must lie within sndUna..sndNxt and go beyond iss, since iss itself would
   // leave our SYN unacknowledged. With iss and sndUna 500 and sndNxt 501, only 501 passes. A FIN
   // that ends exactly at rcvNxt then closes the socket without a reset.
   if (!(seqLE(s->sndUna, h->ack) && seqLE(h->ack, s->sndNxt)) || h->ack == s->iss) {
      if ((h->flags & FEC_FLAG_FIN) && FECSeq_Add(h->seq, h->count) == s->rcvNxt) {
         FECSocketSetState(s, FEC_CLOSED, "sr,val-seq,ack,fin");
      } else {
         FECSocketRSTClose(s, "sr,val-seq,inv-ack");
      }
      return;
   }
   // Room in the queue is checked before the state changes, so a connection turned away here never
   // becomes established. Without a parent there is no queue to join.
   FECSocket *parent = s->parent;
   if (parent != nullptr) {
      if (parent->acceptQueue.size() >= static_cast<size_t>(kFECAcceptQueueMax)) {
         Warning("%s: accept queue full, dropping incoming connection\n",
                 "FECSocketAddToAcceptQueue");
         FECSocketRSTClose(s, "sr,ack,queue-full");
         return;
      }
   }
   s->sndUna = h->ack;
   FECSocketSetState(s, FEC_ESTABLISHED, "sr,ack");
   if (parent != nullptr) {
      // Taken before the push, because the callback fires only when the queue goes from empty to
      // non-empty. A consumer that leaves entries behind gets no further call from here until the
      // queue has been emptied.
      const bool wasEmpty = parent->acceptQueue.empty();
      s->refCount++; // the queue's
      parent->acceptQueue.push_back(s);
      if (wasEmpty && parent->acceptableCb != nullptr) {
         parent->acceptableCb(parent, parent->cbData);
      }
   }
   // Data on the segment that completes the handshake takes the same path as in the connected
   // states; only an empty segment is finished here.
   if (h->count == 0) {
      FECSocketSendDataOrAck(s, now);
      FECSocketSetReack(s, now, 50);
      FECSocketSetRexmit(s, now, 1000);
   } else {
      FECSocketSegmentArrivesSynchronized(s, h, buffer, length, now);
   }
}

} // namespace

// Builds a reset that matches the numbers the peer used. If the segment carried an ACK, that
// number becomes the reset's sequence. Otherwise the reset has sequence 0 and acknowledges what
// the segment occupied: an empty SYN with seq 700 gives 701, and a segment with seq 700 and count
// 3 gives 703.
void FECSocketSendResetReply(FECSocket *s, const FECMessageHeader *h)
{
   if (h->flags & FEC_FLAG_ACK) {
      FECSocketEmitEmptyPacket(s, h->ack, 0, FEC_FLAG_RST);
   } else {
      const uint32_t extra = (h->flags & FEC_FLAG_SYN) && h->count == 0 ? 1 : 0;
      FECSocketEmitEmptyPacket(s, 0, FECSeq_Add(h->seq, h->count + extra),
                               FEC_FLAG_RST | FEC_FLAG_ACK);
   }
}

// A time left in segmentEnd serves as the start once and is then cleared; zero means there is
// none, and the clock is read instead.
double FECSocketSegmentStart(FECSocket *s)
{
   const double start = s->segmentEnd > 0 ? s->segmentEnd : FECHost_GetTime();
   s->segmentEnd = 0;
   return start;
}

// The length is checked first, as the trailer and header are read at fixed offsets. The header is
// decoded only after the HMAC has matched, and a datagram failing either check is dropped without
// a reply.
void FECSocketSegmentArrives(FECSocket *s, uint8_t **buffer, size_t length, double now)
{
   if (length < kFECDatagramOverhead || length > s->options.maxLowLevelPacketSize ||
       !FECMessageData_ValidateHMAC(&s->hmac, *buffer, length)) {
      return;
   }
   FECMessageHeader h;
   FECMessageHeader_Decode(*buffer + kFECTrailerBytes, kFECHeaderBytes, &h);
   switch (s->state) {
   case FEC_CLOSED:
   case FEC_LISTEN:
   case FEC_PARENT:
      return;
   case FEC_SYN_SENT:
      synSent(s, &h, now);
      return;
   case FEC_SYN_RECEIVED:
      synReceived(s, &h, buffer, length, now);
      return;
   default:
      FECSocketSegmentArrivesSynchronized(s, &h, buffer, length, now);
      return;
   }
}

// Tracks where the peer's stream ends and drives the closing states. The first FIN fixes the end
// point: seq 100 with count 4 sets 104. A later FIN ending elsewhere, or data without FIN that
// reaches 104 or beyond, contradicts it and closes the socket.
void FECSocketCheckFIN(FECSocket *s, const FECMessageHeader *h, double now)
{
   const uint32_t end = FECSeq_Add(h->seq, h->count);
   const bool fin = (h->flags & FEC_FLAG_FIN) != 0;
   if (fin) {
      if (!s->peerFinSeen) {
         s->peerFinSeen = true;
         s->peerFinPoint = end;
      } else if (end != s->peerFinPoint) {
         FECSocketSetState(s, FEC_CLOSED, "FECSocketCheckFIN");
         return;
      }
   } else if (s->peerFinSeen && !FECSeq_Before(end, s->peerFinPoint) && h->count > 0) {
      FECSocketSetState(s, FEC_CLOSED, "FECSocketCheckFIN");
      return;
   }
   // A FIN takes effect only once everything before it has arrived. One that comes ahead of a gap
   // has its end point recorded above but changes no state yet.
   const bool carriesFin = fin && end == s->rcvNxt;
   const bool ownFinAcked =
       (h->flags & FEC_FLAG_ACK) && s->finQueued && !FECSeq_Before(h->ack, s->finPoint);
   // Compared after the switch, so that the timer is set on entering FIN_WAIT_2 or TIME_WAIT and
   // not again for each later segment; in TIME_WAIT a repeated FIN restarts it.
   const int before = s->state;
   bool restartTimeWait = false;
   switch (s->state) {
   case FEC_ESTABLISHED:
      if (carriesFin) {
         FECSocketSetState(s, FEC_CLOSE_WAIT, "es,val-seq,ack,fin");
      }
      break;
   case FEC_LAST_ACK:
      if (ownFinAcked) {
         FECSocketSetState(s, FEC_CLOSED, "lastack,acked-fin");
      }
      break;
   case FEC_FIN_WAIT_1:
      if (ownFinAcked) {
         if (carriesFin) {
            s->readShut = true;
            FECSocketSetState(s, FEC_TIME_WAIT, "fw1,ack-fin,fin");
         } else {
            FECSocketSetState(s, FEC_FIN_WAIT_2, "fw1,ack-fin,!fin");
         }
      } else if (carriesFin) {
         s->readShut = true;
         FECSocketSetState(s, FEC_CLOSING, "fw1,!ack-fin,fin");
      }
      break;
   case FEC_FIN_WAIT_2:
      if (carriesFin) {
         s->readShut = true;
         FECSocketSetState(s, FEC_TIME_WAIT, "fw2,!ack-fin,fin");
      }
      break;
   case FEC_CLOSING:
      if (ownFinAcked) {
         FECSocketSetState(s, FEC_TIME_WAIT, "closing,acked-fin");
      }
      break;
   case FEC_TIME_WAIT:
      restartTimeWait = carriesFin;
      break;
   default:
      break;
   }
   if ((s->state != before && (s->state == FEC_FIN_WAIT_2 || s->state == FEC_TIME_WAIT)) ||
       restartTimeWait) {
      FECSocketSetTimeWait(s, now, 10000);
   }
}

namespace {

// A datagram of the peer goes to segment processing; others are skipped.
void deliverActive(void *context, const FECRxBatch::Message &msg, uint8_t **buffer, size_t length)
{
   auto *s = static_cast<FECSocket *>(context);
   // The state is tested for each datagram because an earlier one of the same batch may have
   // closed the socket. The address lengths must agree before the bytes are compared.
   if (s->state != FEC_CLOSED && msg.fromLength == s->remoteLength &&
       memcmp(&msg.from, &s->remote, s->remoteLength) == 0 && length >= kFECDatagramOverhead &&
       length <= s->options.maxLowLevelPacketSize) {
      FECSocketSegmentArrives(s, buffer, length, FECSocketSegmentStart(s));
   }
}

} // namespace

// Reads under the socket lock, with a budget of kFECReadBatch datagrams per call so that a busy
// peer cannot keep the caller here without end.
void FECSocketHostActiveReadableCb(void *data, int fd)
{
   auto *s = static_cast<FECSocket *>(data);
   FECSocketLock(s);
   FECPacketPool *pool;
   FECRxBatch *rx = FECSocketRxBatch(s, &pool);
   if (rx == nullptr) {
      Log("%s: cannot allocate read buffer", "FECSocketHostActiveReadableCb");
   }
   for (int left = kFECReadBatch; rx != nullptr && left > 0 && s->state != FEC_CLOSED;) {
      // Cleared so that the first datagram of this read does not start from a time left by an
      // earlier one.
      s->segmentEnd = 0;
      bool more = true;
      const int n = rx->Read(fd, pool, deliverActive, s, left, &more);
      if (n < 0 || !more) {
         break;
      }
      left -= n;
   }
   // A pending send goes out once, after the whole batch, even when no read buffer was available.
   // The flag is cleared first, so a request made while sending is not lost.
   if (s->sendAfterRead && s->state != FEC_CLOSED) {
      s->sendAfterRead = false;
      FECSocketSendPackets(s, FECHost_GetTime());
   }
   FECSocketUnlock(s);
}
