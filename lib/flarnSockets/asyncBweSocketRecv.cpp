// The receive engine of the bandwidth-estimating socket: the owner's receive, the incremental
// unit parser over the 65536-byte receive buffer (payload is delivered from that buffer without
// another copy), and the transport's receive callback that owes acknowledgements, takes the
// peer's and decides whether to send at once.
#include "asyncBweSocketInt.h"

#include "log.h"

#include <algorithm>
#include <cstring>

namespace {

// Moves bytes from the transport to the owner through one shared receive buffer. A transport read
// enters recvLocked, which parses it into pieces that point into that buffer, sends what is due
// and then delivers the pieces. The owner's bweRecv enters the same delivery loop from the other
// side: it hands out what is left over and arms the transport read once nothing remains. That
// order matters, because a new read overwrites the bytes the pieces point to. The delivering flag
// keeps the two entries from nesting, and transportRecvArmed tells both whether a read may still
// land.
void transportRecvCb(void *buf, int len, AsyncSocket *transport, void *clientData);

// Arms the transport's partial receive into the receive buffer.
int armTransportRecv(AsyncBweSocket *s)
{
   // Set before the call, because the transport may call back from inside it and recvLocked reads
   // this flag.
   s->transportRecvArmed = true;
   const int err = AsyncSocket_RecvPartial(s->transport, s->recvBuf.get(),
                                           static_cast<int>(kBweRecvBufBytes), transportRecvCb, s);
   if (err != ASOCKERR_SUCCESS) {
      s->transportRecvArmed = false;
      Warning("BweSock: %d (%d) transport read failed. error %d\n", bweId(s), bweFd(s), err);
   }
   return err;
}

// Copies buffered payload into the owner's receive. ASOCKERR_GENERIC for a bad entry.
int copyPayload(AsyncBweSocket *s)
{
   AsyncSocket *asock = &s->base;
   auto *dst = static_cast<uint8_t *>(asock->recvBuf);
   // payloadIndex and payloadOffset form a cursor that survives between calls. With pieces of 100
   // and 300 bytes and 250 bytes of room, the first gives 100 and the second 150; the cursor then
   // stands at index 1, offset 150, payloadBytes is 150, and the next call resumes there.
   while (asock->recvPos < asock->recvLen && s->payloadIndex < s->payloads.size()) {
      const BwePayloadPiece &piece = s->payloads[s->payloadIndex];
      if (piece.len == 0 || s->payloadOffset >= piece.len) {
         Warning("BweSock: %d (%d) BWE read failed. error %d\n", bweId(s), bweFd(s), -1);
         return ASOCKERR_GENERIC;
      }
      const uint32_t room = static_cast<uint32_t>(asock->recvLen - asock->recvPos);
      const uint32_t n = std::min(room, piece.len - s->payloadOffset);
      memcpy(dst + asock->recvPos, piece.data + s->payloadOffset, n);
      asock->recvPos += static_cast<int32_t>(n);
      s->payloadOffset += n;
      s->payloadBytes -= n;
      if (s->payloadOffset == piece.len) {
         s->payloadIndex++;
         s->payloadOffset = 0;
      }
   }
   // The list is dropped only when its last piece is used up, so a half-read list keeps its
   // cursor.
   if (s->payloadIndex >= s->payloads.size()) {
      bweClearPayload(s);
   }
   return ASOCKERR_SUCCESS;
}

// Alternates between filling the owner's buffer and arming the transport until the owner stops
// reading, a read is outstanding or something fails. Run it through bweDeliver, which holds the
// guard. Error, state and receive function are checked again on each pass, since a dispatch may
// have changed them.
int deliverLocked(AsyncBweSocket *s)
{
   AsyncSocket *asock = &s->base;
   for (;;) {
      if (asock->errorSeen) {
         return ASOCKERR_GENERIC;
      }
      if (asock->state != ASOCKSTATE_CONNECTED || s->transport == nullptr) {
         return ASOCKERR_NOTCONNECTED;
      }
      if (asock->recvFn == nullptr) {
         break;
      }
      if (asock->recvLen - asock->recvPos <= 0) {
         Warning("BweSock: %d (%d) BWE read failed. error %d\n", bweId(s), bweFd(s), -1);
         return ASOCKERR_INVALID;
      }
      if (s->payloadBytes > 0) {
         const int err = copyPayload(s);
         if (err != ASOCKERR_SUCCESS) {
            return err;
         }
         int dispatchErr = ASOCKERR_SUCCESS;
         // A true result ends the loop. ASOCKERR_CLOSED leaves at once without touching the
         // transport; otherwise the code below the loop cancels the read.
         if (AsyncSocketCheckAndDispatchRecv(asock, &dispatchErr)) {
            if (dispatchErr == ASOCKERR_CLOSED) {
               return dispatchErr;
            }
            break;
         }
         continue;
      }
      // A read is already outstanding, so its callback will continue the delivery.
      if (s->transportRecvArmed) {
         return ASOCKERR_SUCCESS;
      }
      // Comes before arming, so that acknowledgements parsed by an immediate callback find the
      // estimation started.
      if (BweSocketEstimationStart(s, bweNow()) != 0) {
         Warning("BweSock: %d (%d) Bandwidth estimation couldn't be started\n", bweId(s),
                 bweFd(s));
         return ASOCKERR_GENERIC;
      }
      const int err = armTransportRecv(s);
      if (err != ASOCKERR_SUCCESS) {
         return err;
      }
      // A transport holding data already (a WebSocket) may have called back at once.
      if (s->payloadBytes == 0) {
         // Nothing arrived during arming, so the callback will do the rest. If data did arrive,
         // the nested recvLocked parsed it, but its bweDeliver returned at once because of the
         // guard; the next pass of this loop delivers those bytes.
         return ASOCKERR_SUCCESS;
      }
   }
   // The owner stopped reading: so does the transport, until everything is delivered.
   if (s->transportRecvArmed) {
      // A later bweRecv arms the read again, after handing out the bytes still held.
      bweCancelTransportRecv(s);
   }
   return ASOCKERR_SUCCESS;
}

// Decides whether the debts and queued data go out now, or wait for the timer.
void maybeSendNow(AsyncBweSocket *s, double now)
{
   const uint64_t pending = bwePending(s);
   // The floor keeps the division below finite when the pacing rate is zero. The rate counts
   // packets per second, so chunkTime is the time one chunk takes at that pace.
   const double rate = std::max(s->est.pacingRate, 1e-3);
   const double chunkTime = static_cast<double>(kBweChunkBytes) / kBwePacketBytes / rate;
   const bool onlyPacketAcks =
       s->packetAcksOwed > 0 && s->probeAcksOwed == 0 && s->probesOwed == 0;
   // Starts the delay clock for a few packet acknowledgements with no data to carry them. The
   // clock is not restarted while it runs, so further packets cannot push the acknowledgement
   // back. recvLocked still arms a timer for the debt, and the drain then waits out the rest of
   // the delay.
   if (onlyPacketAcks && s->packetAcksOwed < kBweDelayedAckMax && !s->delayedAck &&
       pending == 0) {
      s->delayedAck = true;
      s->delayedAckStart = now;
   }
   // At least a full chunk must be queued, and one of three things must hold: a debt can travel
   // with it, nothing is in flight, or the last send is older than the shorter of the timer
   // granularity and the chunk time.
   const bool bigBacklog =
       pending > kBweChunkBytes - 1 &&
       (s->debts > 0 || s->est.packetsInFlight == 0 ||
        now - s->lastSendTime > std::min(kBweGranularitySec, chunkTime));
   const bool ackDue = s->delayedAck && now - s->delayedAckStart > kBweGranularitySec;
   if (bigBacklog || ackDue || s->probeAcksOwed > 0 || s->probesOwed > 0 ||
       !s->transportRecvArmed) {
      const int err = bweDrain(s, false);
      if (err != ASOCKERR_SUCCESS) {
         Warning("BweSock: %d (%d) DrainSendBuf failed (%d) on asock %p transport %p\n", bweId(s),
                 bweFd(s), err, static_cast<void *>(s), static_cast<void *>(s->transport));
         bweReportError(s, err);
      }
   }
}

// The error exit of the receive callback.
void recvFailed(AsyncBweSocket *s, int code)
{
   // Estimation is stopped only if the cancel worked. A failed cancel leaves transportRecvArmed
   // set, so a later callback that finds errorSeen comes back here and tries again.
   if (s->transportRecvArmed && bweCancelTransportRecv(s) == ASOCKERR_SUCCESS) {
      BweSocketEstimationStop(s, bweNow());
   }
   bweReportError(s, code);
}

// Handles one transport read: parse, send, deliver, then arm the timer for what is still owed. The
// connection state is checked again between steps because each may run code that closes the
// socket.
void recvLocked(AsyncBweSocket *s, int n)
{
   if (s->base.errorSeen) {
      if (s->transportRecvArmed) {
         recvFailed(s, ASOCKERR_GENERIC);
      }
      return;
   }
   const double now = bweNow();
   s->lastReadBytes = n;
   s->lastReadTime = now;
   if (n <= 0 || static_cast<uint32_t>(n) > kBweRecvBufBytes) {
      Warning("BweSock: %d (%d) bufLeft %d while processing hdrs for %p\n", bweId(s), bweFd(s), n,
              static_cast<void *>(s));
      bweClearPayload(s);
      Warning("BweSock: %d (%d) Error %d processing hdrs for %p\n", bweId(s), bweFd(s),
              ASOCKERR_GENERIC, static_cast<void *>(s));
      recvFailed(s, ASOCKERR_GENERIC);
      return;
   }
   bweParseUnits(s, s->recvBuf.get(), static_cast<uint32_t>(n), now);
   if (s->base.state != ASOCKSTATE_CONNECTED) {
      return;
   }
   maybeSendNow(s, now);
   // Returns success without work when this read arrived inside deliverLocked. A real error is
   // kept until the end, so that the send timer is armed before it is reported.
   const int err = bweDeliver(s);
   if (err != ASOCKERR_SUCCESS && err != ASOCKERR_CLOSED) {
      Warning("BweSock: %d (%d) recvCb couldn't drain (%d) RecvBuf for asock %p transport %p\n",
              bweId(s), bweFd(s), err, static_cast<void *>(s), static_cast<void *>(s->transport));
   }
   if (s->base.state != ASOCKSTATE_CONNECTED) {
      return;
   }
   // Pieces point into the receive buffer: the next read must not land there before they
   // are delivered.
   if (s->payloadBytes > 0 && s->transportRecvArmed) {
      bweCancelTransportRecv(s);
   }
   if (s->debts > 0 || bwePending(s) > 0) {
      const int armErr = AsyncBweSocketArmSendPollCb(s, false);
      if (armErr != ASOCKERR_SUCCESS) {
         Warning("BweSock: %d (%d) Arming send poll cb failed (%d) on bweSocket %p transport %p "
                 "recvCb\n",
                 bweId(s), bweFd(s), armErr, static_cast<void *>(s),
                 static_cast<void *>(s->transport));
      }
   }
   BweSocketOnAppLimited(s);
   if (err != ASOCKERR_SUCCESS && err != ASOCKERR_CLOSED) {
      bweReportError(s, err);
   }
}

// The reference keeps the socket alive while the owner's callbacks run inside recvLocked.
void transportRecvCb(void *, int len, AsyncSocket *, void *clientData)
{
   auto *s = static_cast<AsyncBweSocket *>(clientData);
   AsyncSocketAddRef(&s->base);
   recvLocked(s, len);
   AsyncSocketRelease(&s->base);
}

} // namespace

// Registers the owner's buffer and delivers at once what is already buffered, so fn may run before
// this returns; the reference covers that. Called from inside such an fn, it only registers, and
// the outer delivery loop serves the new request.
int bweRecv(AsyncSocket *asock, void *buf, int len, bool fireOnPartial, AsyncSocketRecvCb fn,
            void *clientData)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (fn == nullptr || len <= 0 || buf == nullptr) {
      Warning("BweSock: %d (%d) Recv called with invalid arguments!\n", bweId(s), bweFd(s));
      return ASOCKERR_INVALID;
   }
   if (s->transport == nullptr || asock->state != ASOCKSTATE_CONNECTED) {
      Warning("BweSock: %d (%d) Recv attempted on socket not connected\n", bweId(s), bweFd(s));
      return ASOCKERR_NOTCONNECTED;
   }
   AsyncSocketAddRef(asock);
   int err = AsyncSocketSetRecvBuf(asock, buf, len, fireOnPartial, fn, clientData);
   if (err == ASOCKERR_SUCCESS) {
      err = bweDeliver(s);
      // A close during delivery is not a failure of this call.
      if (err == ASOCKERR_CLOSED) {
         err = ASOCKERR_SUCCESS;
      }
   }
   AsyncSocketRelease(asock);
   return err;
}

int bweDeliver(AsyncBweSocket *s)
{
   if (s->delivering) {
      return ASOCKERR_SUCCESS;
   }
   s->delivering = true;
   const int err = deliverLocked(s);
   s->delivering = false;
   return err;
}

// Forgets undelivered pieces but leaves the parser's own state alone, so a unit that continues in
// the next read is still followed correctly.
void bweClearPayload(AsyncBweSocket *s)
{
   s->payloads.clear();
   s->payloadBytes = 0;
   s->payloadIndex = 0;
   s->payloadOffset = 0;
}

int bweCancelTransportRecv(AsyncBweSocket *s)
{
   if (s->transport == nullptr) {
      s->transportRecvArmed = false;
      return ASOCKERR_SUCCESS;
   }
   // On failure transportRecvArmed stays set, because the transport may still write into the
   // receive buffer.
   const int err = AsyncSocket_CancelRecvEx(s->transport, nullptr, nullptr, nullptr, true);
   if (err != ASOCKERR_SUCCESS) {
      Warning("BweSock: %d (%d) Error %d canceling recv for transport %p\n", bweId(s), bweFd(s),
              err, static_cast<void *>(s->transport));
      return err;
   }
   s->transportRecvArmed = false;
   return ASOCKERR_SUCCESS;
}

// Parses n bytes that may start or end anywhere in a unit; the parser fields in the socket carry
// the position over to the next read. The pieces point into bytes, which must stay unchanged until
// they are delivered.
void bweParseUnits(AsyncBweSocket *s, const uint8_t *bytes, uint32_t n, double now)
{
   BweCounters &c = s->counters;
   uint32_t pos = 0;
   while (pos < n) {
      if (s->inPayload) {
         // A 1000-byte unit cut after 400 bytes gives a piece of 400 and leaves payloadLeft at 600
         // with inPayload set; the next read adds a piece of 600. The packet is owed an
         // acknowledgement only after that last byte.
         const uint32_t take = std::min(s->payloadLeft, n - pos);
         s->payloads.push_back({bytes + pos, take});
         s->payloadBytes += take;
         c.payloadBytesRecv += take;
         pos += take;
         s->payloadLeft -= take;
         if (s->payloadLeft == 0) {
            s->inPayload = false;
            if (s->unitEndsPacket) {
               s->packetAcksOwed++;
            }
         }
         continue;
      }
      uint16_t header;
      if (s->headerSplit) {
         header = static_cast<uint16_t>(s->headerByte << 8 | bytes[pos]);
         s->headerSplit = false;
         pos++;
      } else if (n - pos == 1) {
         s->headerByte = bytes[pos];
         s->headerSplit = true;
         break;
      } else {
         header = static_cast<uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
         pos += 2;
      }
      BweSocketNotePeerProbeRttState(s, (header & kBweUnitProbing) != 0,
                                     (header & kBweUnitAtDepth) != 0, now);
      if ((header & kBweUnitAck) != 0) {
         const uint32_t count = header & kBweUnitCountMask;
         // A count of zero answers a probe; a larger count acknowledges that many packets.
         if (count == 0) {
            c.probeAcksRecv++;
         } else {
            c.acksRecv++;
         }
         BweSocketOnRecvAckPacket(s, count, (header & kBweUnitAtDepth) != 0, now);
         continue;
      }
      const uint32_t len = header & kBweUnitLengthMask;
      const bool endsPacket = (header & kBweUnitAckRequest) != 0;
      c.dataUnitsRecv++;
      if (len > 0) {
         s->inPayload = true;
         s->payloadLeft = len;
         s->unitEndsPacket = endsPacket;
      } else if (endsPacket) {
         s->probeAcksOwed++;
         c.probesRecv++;
      }
   }
   bweUpdateDebts(s);
}
