// The send engine of the bandwidth-estimating socket: the owner's queue, the drain that frames
// acknowledgement debts and queued bytes into units and batches them into output buffers of at
// most kBweOutBufMaxBytes under the token bucket and the send window, the pacing timer, the
// transport's send callback and Flush.
#include "asyncBweSocketInt.h"

#include "log.h"
#include "vlkPoll.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Turns queued owner buffers and owed acknowledgements into framed output buffers for the
// transport. bweSend queues a buffer and either drains at once or arms the timer; the timer
// callback drains again, and a drain that leaves data behind arms the next timer. Each accepted
// output buffer belongs to sendCb, which completes the owner buffers whose last byte it carried.
// Outstanding sends and an armed timer each hold a socket reference, so every path that ends one
// must release it. The draining flag stops owner callbacks from starting a second drain inside the
// first.
constexpr uint32_t kChunkWhole = kBweChunkBytes / kBwePacketBytes; /* 13 packets */

void sendTimerCb(void *clientData);

// High byte first, the order in which bweParseUnits puts the header together.
void putHeader(uint8_t *p, uint16_t header)
{
   p[0] = static_cast<uint8_t>(header >> 8);
   p[1] = static_cast<uint8_t>(header);
}

uint16_t probeBits(const AsyncBweSocket *s)
{
   return static_cast<uint16_t>((s->est.probing ? kBweUnitProbing : 0) |
                                (s->est.atDepth ? kBweUnitAtDepth : 0));
}

bool connected(const AsyncBweSocket *s)
{
   return s->base.state == ASOCKSTATE_CONNECTED && s->transport != nullptr;
}

// Writes the debts into out while two bytes of room remain: probes, probe acks, packet acks.
void writeDebts(AsyncBweSocket *s, BweOutBuf *out, uint32_t cap, double now)
{
   const uint16_t bits = probeBits(s);
   // len never exceeds cap, so the unsigned subtraction cannot wrap. A probe is a data header of
   // length zero that asks for an acknowledgement.
   while (s->probesOwed > 0 && cap - out->len >= 2) {
      putHeader(out->bytes.get() + out->len, static_cast<uint16_t>(bits | kBweUnitAckRequest));
      out->len += 2;
      s->probesOwed--;
      s->est.probeSendTime = now;
      s->est.lastProbeTime = now;
      s->counters.probesSent++;
   }
   while (s->probeAcksOwed > 0 && cap - out->len >= 2) {
      putHeader(out->bytes.get() + out->len, static_cast<uint16_t>(kBweUnitAck | bits));
      out->len += 2;
      s->probeAcksOwed--;
      s->counters.probeAcksSent++;
   }
   while (s->packetAcksOwed > 0 && cap - out->len >= 2) {
      // One unit carries at most kBweMaxAckCount, so a debt of that limit plus 5 goes out as two
      // units, the second with count 5. The count is never zero here, which the peer would read as
      // a probe acknowledgement.
      const uint32_t n = std::min(s->packetAcksOwed, kBweMaxAckCount);
      putHeader(out->bytes.get() + out->len, static_cast<uint16_t>(kBweUnitAck | bits | n));
      out->len += 2;
      s->packetAcksOwed -= n;
      s->counters.acksSent++;
   }
   // Ends the delay only when all packet acknowledgements are written; debts that found no room go
   // into the next output buffer.
   if (s->packetAcksOwed == 0) {
      s->delayedAck = false;
   }
   bweUpdateDebts(s);
}

// Copies n queued bytes, oldest first, into dst; buffers fully taken move to the completions.
void takeQueued(AsyncBweSocket *s, uint8_t *dst, uint32_t n, BweOutBuf *out)
{
   // The caller must not ask for more than is queued, as front() is used unchecked. Taking 1000
   // bytes from buffers with 300 and 5000 left moves the first to the completions and leaves the
   // second at the head with taken raised by 700.
   while (n > 0) {
      BweOwnerBuf &b = s->queue.front();
      const uint32_t take = std::min<uint32_t>(n, static_cast<uint32_t>(b.len - b.taken));
      memcpy(dst, static_cast<const uint8_t *>(b.buf) + b.taken, take);
      dst += take;
      n -= take;
      b.taken += static_cast<int>(take);
      s->queuedBytes -= take;
      if (b.taken == b.len) {
         out->completions.push_back(b);
         s->queue.pop_front();
      }
   }
}

void sendCb(void *buf, int len, AsyncSocket *, void *clientData);

// Gives the bytes of an output buffer the transport refused back to the queue: its completions
// return to the head and the payload it took counts as untaken again, newest bytes first.
void requeue(AsyncBweSocket *s, BweOutBuf *out, uint32_t payload)
{
   const size_t completed = out->completions.size();
   // Walking backwards while pushing to the front restores the original order.
   for (auto it = out->completions.rbegin(); it != out->completions.rend(); ++it) {
      s->queue.push_front(*it);
   }
   out->completions.clear();
   if (payload == 0 || s->queue.empty()) {
      return;
   }
   // Starts at the one buffer that may be partly taken, just behind the returned completions, and
   // walks to the head. For 1000 bytes taken as 300 from A and 700 from B, B gives back 700 first
   // and then A 300. Bytes that an earlier output buffer took from A stay counted as taken.
   for (size_t i = std::min(completed, s->queue.size() - 1) + 1; i-- > 0 && payload > 0;) {
      BweOwnerBuf &b = s->queue[i];
      const uint32_t back = std::min<uint32_t>(payload, static_cast<uint32_t>(b.taken));
      b.taken -= static_cast<int>(back);
      payload -= back;
      s->queuedBytes += back;
   }
}

// One drain pass with the guard held.
int drainLocked(AsyncBweSocket *s, bool flush)
{
   const double now = bweNow();
   if (!connected(s)) {
      Warning("BweSock: %d (%d) socket not connected while draining sendBuf\n", bweId(s),
              bweFd(s));
      return ASOCKERR_NOTCONNECTED;
   }
   if (s->debts == 0 && bwePending(s) == 0) {
      return ASOCKERR_SUCCESS;
   }
   const bool estimating = s->est.running;
   uint32_t budget = bweRefillBudget(s, now);
   // A full transport stops new data, but debts are still written because they do not count
   // against the budget.
   if (estimating && s->sendsInFlight > 0 && bweTransportFull(s)) {
      budget = 0;
   }
   // The first drain has no predecessor and gives no interval. After that each gap counts half: a
   // gap of 2 ms on an average of 4 ms gives 3 ms.
   if (s->lastDrainTime > 0) {
      s->smoothedSendInterval = 0.5 * (now - s->lastDrainTime) + 0.5 * s->smoothedSendInterval;
   }
   s->lastDrainTime = now;
   uint32_t window = BweSocketGetSendWindow(s);

   if (!flush && s->transportRecvArmed) {
      const bool onlyPacketAcks =
          s->packetAcksOwed > 0 && s->probeAcksOwed == 0 && s->probesOwed == 0;
      // Holds back a few lone packet acknowledgements until their delay is over, so that later
      // data or acknowledgements can join them. The timer gets only the remaining time, not a
      // fresh delay.
      if (onlyPacketAcks && s->packetAcksOwed < kBweDelayedAckMax && s->delayedAck &&
          now - s->delayedAckStart < kBweGranularitySec && bwePending(s) == 0) {
         return bweArmSendTimerAfter(s, kBweGranularitySec - (now - s->delayedAckStart));
      }
      const uint32_t cwnd = BweSocketCCGetCwnd(s);
      if (estimating && s->debts == 0 && bwePending(s) > 0 &&
          now - s->lastSendTime < kBweGranularitySec && !s->est.probing && cwnd > 2 &&
          s->est.packetsInFlight > 0 && window > 0 && budget > 0) {
         // Wait for the window to fit a whole chunk rather than sending a sliver now.
         const uint64_t m = kBwePacketBytes * static_cast<uint64_t>(std::min(kChunkWhole, cwnd / 2));
         // With cwnd at 10, m is 5 packets. If the window has room for 2 and 8 are in flight,
         // returning acknowledgements can open it far enough, so the drain waits. It does not wait
         // if the budget or the queue could not fill m anyway, or if the window already fits it.
         if (m <= budget && m <= bwePending(s) && m > window &&
             window + static_cast<uint64_t>(kBwePacketBytes) * s->est.packetsInFlight >= m) {
            return bweArmSendTimerAfter(s, kBweGranularitySec - (now - s->lastSendTime));
         }
      }
   }

   bool sentData = false;
   uint32_t used = 0;
   // Each pass fills and sends one output buffer. Further passes follow while debts remain or
   // while data, window and budget all allow more.
   for (;;) {
      const uint64_t pending = bwePending(s);
      uint32_t cap = kBweOutBufSlackBytes;
      if (pending > 0) {
         // Without flush, used never passes budget, so the subtraction cannot wrap. The slack
         // leaves room for unit headers and debts, and is the whole buffer when no data waits.
         const uint64_t want = flush ? pending : std::min<uint64_t>(budget - used, pending);
         cap = static_cast<uint32_t>(
             std::min<uint64_t>(want + kBweOutBufSlackBytes, kBweOutBufMaxBytes));
      }
      auto *out = new (std::nothrow) BweOutBuf;
      if (out != nullptr) {
         out->bytes.reset(new (std::nothrow) uint8_t[cap]);
      }
      if (out == nullptr || out->bytes == nullptr) {
         delete out;
         return ASOCKERR_GENERIC;
      }
      out->sock = s;
      out->len = 0;
      uint32_t outPayload = 0;
      writeDebts(s, out, cap, now);
      // Flush ignores the budget but still obeys the window. More than two bytes of room are
      // needed, for a header and at least one payload byte.
      while (bwePending(s) > 0 && window > 0 && cap - out->len > 2 && (flush || used < budget)) {
         // The smallest limit wins. If only the budget binds, at two and a half packets, the units
         // carry one packet, one packet and half a packet.
         const uint64_t wish = flush ? kBwePacketBytes : budget - used;
         const uint32_t payload = static_cast<uint32_t>(std::min<uint64_t>(
             {wish, window, kBwePacketBytes, bwePending(s), cap - out->len - 2}));
         if (payload == 0) {
            delete out;
            return ASOCKERR_INVALID;
         }
         uint16_t header = static_cast<uint16_t>(payload);
         // Units ask for acknowledgement only while the estimation runs; otherwise the header
         // carries the bare length.
         if (estimating) {
            header |= static_cast<uint16_t>(probeBits(s) | kBweUnitAckRequest);
         } else if (s->warnNoEstimation) {
            s->warnNoEstimation = false;
            Log("BweSock: %d (%d) BW estimation not started until receive callback is "
                "registered.\n",
                bweId(s), bweFd(s));
         }
         putHeader(out->bytes.get() + out->len, header);
         takeQueued(s, out->bytes.get() + out->len + 2, payload, out);
         out->len += 2 + payload;
         outPayload += payload;
         used += payload;
         sentData = true;
         s->counters.dataUnitsSent++;
         s->counters.payloadBytesSent += payload;
         if (estimating) {
            BweSocketOnPacketSent(s, payload, now);
         }
         s->lastSendTime = now;
         // Read again after each packet, since the packet just recorded uses up part of the
         // window.
         window = BweSocketGetSendWindow(s);
      }
      if (out->len == 0) {
         delete out;
         break;
      }
      // Count and reference are taken before the call because sendCb gives both back and may run
      // inside it. After success, out belongs to sendCb and must not be touched here.
      s->sendsInFlight++;
      s->counters.sends++;
      AsyncSocketAddRef(&s->base);
      const int err = AsyncSocket_Send(s->transport, out->bytes.get(), static_cast<int>(out->len),
                                       sendCb, out);
      if (err != ASOCKERR_SUCCESS) {
         Warning("BweSock: %d (%d) transport send data failed. error %d\n", bweId(s), bweFd(s),
                 err);
         s->sendsInFlight--;
         // The refused payload goes back to the queue before out is deleted, since the completions
         // live in out.
         requeue(s, out, outPayload);
         delete out;
         AsyncSocketRelease(&s->base);
         return err;
      }
      // Sending may run owner callbacks that close the socket, so the connection is checked before
      // the loop goes on.
      if (!connected(s)) {
         Warning("BweSock: %d (%d) socket not connected while draining send\n", bweId(s),
                 bweFd(s));
         return ASOCKERR_NOTCONNECTED;
      }
      if (!flush && s->sendsInFlight > 0 && bweTransportFull(s)) {
         s->counters.transportFull++;
         // Marks the budget as spent. If debts remain, one more pass runs, but it writes no data.
         budget = used;
      }
      const bool budgetUsed = !flush && used >= budget;
      if (s->debts == 0 && (bwePending(s) == 0 || window == 0 || budgetUsed)) {
         break;
      }
   }
   if (window == 0) {
      s->counters.windowZero++;
      // Noted only when the window alone kept this drain from sending data, not when the budget
      // was empty as well.
      if (!sentData && (flush || budget > 0)) {
         BweSocketPacketListNoteCwndLimited(s);
      }
   } else if (!flush && used >= budget && bwePending(s) > 0) {
      s->counters.budgetZero++;
   }
   if (bwePending(s) > 0) {
      return AsyncBweSocketArmSendPollCb(s, false);
   }
   return ASOCKERR_SUCCESS;
}

// Keeps at most one timer armed. A zero-delay timer stays, since nothing could fire sooner;
// another one is removed and replaced, even by a later one.
int armTimer(AsyncBweSocket *s, int64_t delayUs, bool zero)
{
   if (s->sendTimerArmed) {
      if (s->sendTimerZero) {
         return ASOCKERR_SUCCESS;
      }
      const AsyncSocketPollParams &pp = s->base.pollParams;
      if (!Poll_CallbackRemove(pp.pollClass, static_cast<int>(pp.flags), sendTimerCb, s,
                               POLL_REALTIME)) {
         // The old timer could not be removed and will still fire, so it keeps its flag and its
         // reference, and no second one is armed.
         Warning("BweSock: %d (%d) Failed to remove send poll callback for rearming.\n", bweId(s),
                 bweFd(s));
      } else {
         s->sendTimerArmed = false;
         AsyncSocketRelease(&s->base);
      }
      if (s->sendTimerArmed) {
         return ASOCKERR_SUCCESS;
      }
   }
   const AsyncSocketPollParams &pp = s->base.pollParams;
   // This reference belongs to the armed timer and is released by its callback or by whoever
   // removes it.
   AsyncSocketAddRef(&s->base);
   s->sendTimerArmed = true;
   s->sendTimerZero = zero;
   s->sendTimerDue = bweNow() + static_cast<double>(delayUs) * 1e-6;
   if (Poll_Callback(pp.pollClass, static_cast<int>(pp.flags), sendTimerCb, s, POLL_REALTIME,
                     delayUs, pp.lock) != POLL_STATUS_OK) {
      Warning("BweSock: %d (%d) Failed to setup poll timer callback for %p\n", bweId(s), bweFd(s),
              static_cast<void *>(s));
      s->sendTimerArmed = false;
      AsyncSocketRelease(&s->base);
      return ASOCKERR_POLL;
   }
   return ASOCKERR_SUCCESS;
}

void sendTimerCb(void *clientData)
{
   auto *s = static_cast<AsyncBweSocket *>(clientData);
   // Cleared before the drain, which may arm the next timer with a reference of its own.
   s->sendTimerArmed = false;
   const double late = bweNow() - s->sendTimerDue;
   // Firing early counts as zero. A timer 2 ms late on an average of zero gives 1 ms.
   s->timerLateness = 0.5 * std::max(0.0, late) + 0.5 * s->timerLateness;
   if (connected(s)) {
      const int err = bweDrain(s, false);
      if (err != ASOCKERR_SUCCESS) {
         Warning("BweSock: %d (%d) PollCb drain sendBuf error %d for %p\n", bweId(s), bweFd(s),
                 err, static_cast<void *>(s));
         bweReportError(s, err);
      }
   }
   AsyncSocketRelease(&s->base);
}

// Takes over the output buffer from the drain. The bookkeeping is finished before the owner's
// callbacks run, because those may call bweSend and drain again.
void sendCb(void *, int len, AsyncSocket *, void *clientData)
{
   auto *out = static_cast<BweOutBuf *>(clientData);
   AsyncBweSocket *s = out->sock;
   const double now = bweNow();
   const bool full = len == static_cast<int>(out->len);
   s->transportBytes += static_cast<uint64_t>(std::max(len, 0));
   bweUpdateSendRate(s, s->transportBytes, now);
   if (!full) {
      Log("BweSock: %d (%d) sendCb partial send for asock %p\n", bweId(s), bweFd(s),
          static_cast<void *>(s));
   }
   if (s->sendsInFlight > 0) {
      s->sendsInFlight--;
   }
   // The timer was set to the full granularity because the transport was full. Now that the last
   // outstanding send is done, it is armed again by the token rule and may fire sooner.
   if (full && s->deferredOnFull && s->sendsInFlight == 0 && connected(s) &&
       !bweTransportFull(s)) {
      s->deferredOnFull = false;
      const int err = AsyncBweSocketArmSendPollCb(s, false);
      if (err != ASOCKERR_SUCCESS) {
         Warning("BweSock: %d (%d) Rearming send poll cb failed (%d) on asock %p transport %p "
                 "SendCb\n",
                 bweId(s), bweFd(s), err, static_cast<void *>(s),
                 static_cast<void *>(s->transport));
      }
   }
   // Holds the owner buffers whose last byte was in this output, so a large buffer spread over
   // several outputs completes once, with the last. A partial send reports zero bytes for each.
   for (BweOwnerBuf &b : out->completions) {
      if (b.fn != nullptr) {
         b.fn(b.buf, full ? b.taken : 0, &s->base, b.clientData);
      }
   }
   delete out;
   // Comes last, as it may free the socket.
   AsyncSocketRelease(&s->base);
}

} // namespace

// The bytes are not copied here, so buf must stay valid until fn is called or an error is
// returned.
int bweSend(AsyncSocket *asock, void *buf, int len, AsyncSocketSendCb fn, void *clientData)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (buf == nullptr || len <= 0) {
      Warning("BweSock: %d (%d) Send called with invalid arguments!buffer: %p length: %d\n",
              bweId(s), bweFd(s), buf, len);
      return ASOCKERR_INVALID;
   }
   if (!connected(s)) {
      Warning("BweSock: %d (%d) Send attempted on socket not connected\n", bweId(s), bweFd(s));
      return ASOCKERR_NOTCONNECTED;
   }
   const bool wasEmpty = s->queue.empty();
   s->queue.push_back({buf, len, 0, fn, clientData});
   s->queuedBytes += static_cast<uint64_t>(len);
   // With bytes already queued, a running drain or an armed timer will reach the new ones too.
   if (!wasEmpty) {
      return ASOCKERR_SUCCESS;
   }
   AsyncSocketAddRef(asock);
   const int err = s->lowLatency ? bweDrain(s, false) : AsyncBweSocketArmSendPollCb(s, true);
   int result = ASOCKERR_SUCCESS;
   if (err != ASOCKERR_SUCCESS) {
      // If the new buffer is still last and untouched, it is taken out again and the error is
      // returned, without calling fn. If some bytes were taken or the entry is gone, it can no
      // longer be withdrawn, so the error goes through bweReportError and the call returns
      // success.
      if (!s->queue.empty() && s->queue.back().buf == buf && s->queue.back().taken == 0) {
         s->queuedBytes -= static_cast<uint64_t>(len);
         s->queue.pop_back();
         result = err;
      } else {
         bweReportError(s, err);
      }
   }
   AsyncSocketRelease(asock);
   return result;
}

// A nested call, for example from an owner callback during a send, returns success without work;
// the outer drain looks at the queue again on its next pass. The reference keeps the socket alive
// until the flag is cleared.
int bweDrain(AsyncBweSocket *s, bool flush)
{
   if (s->draining) {
      return ASOCKERR_SUCCESS;
   }
   s->draining = true;
   AsyncSocketAddRef(&s->base);
   const int err = drainLocked(s, flush);
   s->draining = false;
   AsyncSocketRelease(&s->base);
   return err;
}

// Picks the delay from what the next send is waiting for: nothing, the window, the transport or a
// token.
int AsyncBweSocketArmSendPollCb(AsyncBweSocket *s, bool immediate)
{
   if (!connected(s)) {
      return ASOCKERR_NOTCONNECTED;
   }
   const BweEstimation &e = s->est;
   double delay;
   bool zero = false;
   s->deferredOnFull = false;
   if (immediate || s->debts > 0 || e.packetsInFlight == 0) {
      delay = 0;
      zero = true;
   } else if (!e.running) {
      // Practically at once, but not marked as zero, so a later call may still replace the timer.
      delay = 1e-6;
   } else if (bwePending(s) == 0 || BweSocketGetSendWindow(s) == 0) {
      delay = kBweGranularitySec;
   } else if (s->sendsInFlight > 0 && bweTransportFull(s)) {
      delay = kBweGranularitySec;
      s->deferredOnFull = true;
   } else {
      // Time until one whole token is there. With 0.25 tokens and 1000 per second it is 0.75 ms,
      // capped at the granularity.
      const double untilToken = e.tokens >= 1 ? 0 : (1 - e.tokens) / std::max(e.pacingRate, 1e-3);
      delay = std::min(kBweGranularitySec, untilToken);
   }
   return armTimer(s, static_cast<int64_t>(std::llround(delay * 1e6)), zero);
}

int bweArmSendTimerAfter(AsyncBweSocket *s, double delaySec)
{
   if (!connected(s)) {
      return ASOCKERR_NOTCONNECTED;
   }
   // The lower bound keeps the delay at one microsecond or more, even when the computed remainder
   // is zero or negative.
   const double delay = std::clamp(delaySec, 1e-6, kBweGranularitySec);
   return armTimer(s, static_cast<int64_t>(std::llround(delay * 1e6)), false);
}

void bweRemoveSendTimer(AsyncBweSocket *s)
{
   if (!s->sendTimerArmed) {
      return;
   }
   const AsyncSocketPollParams &pp = s->base.pollParams;
   if (!Poll_CallbackRemove(pp.pollClass, static_cast<int>(pp.flags), sendTimerCb, s,
                            POLL_REALTIME)) {
      Warning("BweSock: %d (%d) Failed to remove Bwe socket send poll callback.\n", bweId(s),
              bweFd(s));
      // The timer stays armed with its reference, which its callback will release when it fires.
      return;
   }
   s->sendTimerArmed = false;
   AsyncSocketRelease(&s->base);
}

void bweCompleteQueued(AsyncBweSocket *s)
{
   if (s->queue.empty()) {
      return;
   }
   AsyncSocketAddRef(&s->base);
   std::deque<BweOwnerBuf> queue;
   // The queue is detached first, so a callback that queues a new buffer does not change the list
   // being walked. Each buffer reports zero bytes, even one that was partly sent.
   queue.swap(s->queue);
   s->queuedBytes = 0;
   for (BweOwnerBuf &b : queue) {
      if (b.fn != nullptr) {
         b.fn(b.buf, 0, &s->base, b.clientData);
      }
   }
   AsyncSocketRelease(&s->base);
}

// Pushes out what the window allows without regard to pacing, then flushes the transport. Bytes
// the window holds back stay queued for the timer. The timeout applies to the transport's flush
// alone.
int bweFlush(AsyncSocket *asock, int timeoutMS)
{
   AsyncBweSocket *s = bweSocket(asock);
   if (!connected(s)) {
      Warning("BweSock: %d (%d) Flush attempted on socket not connected\n", bweId(s), bweFd(s));
      return ASOCKERR_NOTCONNECTED;
   }
   AsyncSocketAddRef(asock);
   int err = bweDrain(s, true);
   if (err != ASOCKERR_SUCCESS) {
      Warning("BweSock: %d (%d) Flush failed (%d) on socket %p\n", bweId(s), bweFd(s), err,
              static_cast<void *>(s));
   } else if (s->transport == nullptr || s->transport->vt->flush == nullptr) {
      err = ASOCKERR_INVALID;
   } else {
      err = AsyncSocket_Flush(s->transport, timeoutMS);
   }
   AsyncSocketRelease(asock);
   return err;
}
