// Message reassembly: chunk parsing, per-channel partial messages, multi-path sequence checks
// and in-order delivery through the reorder queue.

#include "klcRecv.h"

#include "binheap.h"
#include "klcChannel.h"
#include "klcEventAdapters.h"
#include "klcAsockBackend.h"
#include "klcLog.h"
#include "klcMpt.h"
#include "klcSession.h"

#include <algorithm>

namespace {

// Turns the byte stream of a socket into whole messages and hands them to channels in sequence
// order. KlcRecvParseMessage alternates between reading a chunk header and consuming its payload;
// the position inside a chunk lives in KlcRecvState, so a stream may be cut anywhere. Each receive
// state keeps one partial message per channel, and the last chunk sends it to KlcQueueRecvMessage,
// which delivers it, parks it in the channel's reorder queue or drops it as a duplicate. The
// direct and adopt functions skip the copy for payload already placed in a buffer, but finish
// through the same consumePayload.
constexpr uint64_t kMinRecvBufBytes = 4096;

// The arguments are compared in reverse so that the earliest sequence number rises to the top. The
// heap passes untyped pointers, so the local struct must keep the same layout as
// KlcReorderQueue::Entry.
bool seqEntryBefore(const void *a, const void *b)
{
   // BinHeap: true when b must be nearer the top than a.
   struct E {
      uint16_t seq;
      KlcRecvMessage *msg;
   };
   return KlcSeqBefore(static_cast<const E *>(b)->seq, static_cast<const E *>(a)->seq);
}

void resetRecvMessage(KlcRecvMessage *msg)
{
   // The message object stays in channelMessageMap and is used again for the channel's next
   // message. The sequence fields are left as they are, because isNew makes the next first chunk
   // set the ones it uses.
   KlcReleaseRecvBuf(msg->buf);
   msg->buf = nullptr;
   msg->isNew = true;
   msg->isCtrl = false;
   msg->mptHeaderPresent = false;
   msg->dropMessageData = false;
}

// The partial message fails: it is thrown away and the parse reports status 6.
uint32_t failMessage(KlcRecvState *state, KlcRecvMessage *msg)
{
   resetRecvMessage(msg);
   state->current = nullptr;
   state->inChunk = false;
   return kKlcRecvMalformed;
}

// The sequence number the next message of channel on this socket has without a header.
uint16_t advanceImplicitSeq(KlcRecvState *state, uint32_t channelId)
{
   // A channel not seen before starts at 0. The value before the increment is returned, and the
   // counter wraps from 65535 to 0.
   uint16_t &next = state->implicitRcvNxt[channelId];
   return next++;
}

void handleAck(KlcChannel *channel, const KlcParsedChunkHeader &h)
{
   // The signed 16-bit difference survives wraparound: with sndUna 65534 and ackSeq 1 it is 3, so
   // three messages are acknowledged. With sndUna 10 and ackSeq 8 it is -2, an old
   // acknowledgement, which is ignored. One beyond sndNxt covers messages never sent and is
   // ignored as well; 0 changes nothing.
   auto n = static_cast<int16_t>(static_cast<uint16_t>(h.ackSeq - channel->sndUna));
   if (n < 0 || KlcSeqBefore(channel->sndNxt, h.ackSeq)) {
      KLC_PKTTRACE("%s: channel %u Received old or advanced ackSeq %u (sndUna %u sndNxt %u)\n",
                   __func__, channel->channelId, h.ackSeq, channel->sndUna, channel->sndNxt);
      return;
   }
   if (n > 0) {
      KlcOnMPTAck(channel, static_cast<uint16_t>(n));
   }
}

uint32_t handleNewChunk(KlcSession *session, KlcRecvState *state, const KlcParsedChunkHeader &h)
{
   state->chunk = h;
   state->chunkRead = 0;
   state->current = nullptr;
   state->skipping = false;
   state->inChunk = false;
   KlcChannel *channel = KlcGetChannelById(session, h.channelId);
   bool mpt = session->negotiated.caps.channelResync;
   bool counted = KlcSessionCountsRecvMpt(session, h.hasMpt != 0);
   if (channel == nullptr) {
      if (h.dataLen == 0) {
         return kKlcRecvOk;
      }
      KLC_DEBUG("%s: Received a chunk on an unknown channelId %u\n", __func__, h.channelId);
      // The payload of an unknown channel still has to be read past, otherwise its bytes would be
      // parsed as the next chunk header.
      state->skipping = true;
      state->inChunk = true;
      return kKlcRecvOk;
   }
   // One slot per channel, so chunks of different channels may interleave on a socket without
   // mixing their messages.
   std::unique_ptr<KlcRecvMessage> &slot = state->channelMessageMap[h.channelId];
   if (!slot) {
      slot = std::make_unique<KlcRecvMessage>(h.channelId, state->asockID);
   }
   KlcRecvMessage *msg = slot.get();
   if (mpt && !h.hasMpt) {
      // A header may be left out from version 3 on, where the receiver counts sequence numbers
      // itself. While the session is only started, the local version stands in for the negotiated
      // one.
      bool implicitOk = session->negotiated.mptVersion >= 3 ||
                        (session->state == kKlcSessionStarted && session->local.mptVersion >= 3);
      if (!implicitOk) {
         KLC_WARN("%s: Received a chunk without MPT header when we already negotiated channel "
                  "resync!\n",
                  __func__);
         return failMessage(state, msg);
      }
   }
   if (!msg->isNew && h.hasMpt) {
      // All chunks of a message share one sequence number. If the first chunk carried 7, a later
      // one carrying 8 fails the message. A message begun without a header is compared with its
      // implicit number.
      uint16_t expected = msg->mptHeaderPresent ? msg->seq : msg->implicitSeq;
      if (h.seq != expected) {
         KLC_WARN("%s: The MPT Seq of a chunk is inconsistent with those of previous chunks for "
                  "message seq %u ackSeq %u\n",
                  __func__, msg->seq, msg->ackSeq);
         return failMessage(state, msg);
      }
   }
   bool duplicate = false;
   if (h.hasMpt && !counted) {
      KLC_PKTTRACE("%s: MPT header on channel %u without channel resync: seq %u ackSeq %u\n",
                   __func__, h.channelId, h.seq, h.ackSeq);
   } else if (h.hasMpt) {
      // The duplicate test comes before the acknowledgement and does not skip it: a repeated
      // message can still carry a newer ackSeq.
      duplicate = KlcSeqBefore(h.seq, channel->rcvNxt);
      handleAck(channel, h);
      if (h.dataLen == 0) {
         return kKlcRecvOk; // a pure acknowledgement
      }
   }
   if (!h.hasMpt && h.dataLen == 0) {
      KLC_DEBUG("%s: Received a zero-length chunk that is not an MPT ACK, the client may be "
                "misbehaving: Session:%d Channel:%d\n",
                __func__, session->sessionId, static_cast<int>(h.channelId));
      return kKlcRecvOk;
   }
   if (msg->isNew) {
      msg->isCtrl = (mpt || counted) && (h.flags & kKlcChunkFlagCtrl) != 0;
      msg->mptHeaderPresent = h.hasMpt;
      msg->mptCounted = counted;
      msg->seq = h.seq;
      msg->ackSeq = h.ackSeq;
      if (counted) {
         if (h.hasMpt) {
            // An explicit number sets the implicit counter again. After a header with 7, the next
            // message without one counts as 8.
            state->implicitRcvNxt[h.channelId] = static_cast<uint16_t>(h.seq + 1);
         } else {
            msg->implicitSeq = advanceImplicitSeq(state, h.channelId);
         }
      }
      // Decided on the first chunk and kept for the whole message, so later chunks are dropped as
      // well even though they are still parsed. Implicitly numbered duplicates are recognised
      // later, in KlcQueueRecvMessage.
      msg->dropMessageData = duplicate;
      msg->isNew = false;
   }
   if (!msg->dropMessageData) {
      uint64_t held = msg->buf != nullptr ? msg->buf->recvLen : 0;
      // Checked against the declared length before any payload is stored, so an oversized message
      // is refused at its chunk header. Messages being dropped hold no data and are exempt.
      if (held + h.dataLen > session->config.maxRecvMessageBytes) {
         KLC_WARN("%s: Message on channel %u exceeds %lu bytes, refused\n", __func__,
                  h.channelId, static_cast<unsigned long>(session->config.maxRecvMessageBytes));
         return failMessage(state, msg);
      }
   }
   state->current = msg;
   state->inChunk = true;
   return kKlcRecvOk;
}

// Appends n payload bytes to the message, growing its buffer with what really arrived.
void appendPayload(KlcSession *session, KlcRecvState *state, KlcRecvMessage *msg,
                   const uint8_t *bytes, uint32_t n)
{
   // Still includes the n bytes being added, since consumePayload advances chunkRead afterwards.
   // chunkLeft is therefore at least n.
   uint64_t chunkLeft = state->chunk.dataLen - state->chunkRead;
   if (msg->buf == nullptr) {
      // Sized from the first chunk, never above the initial size: a peer that declares more
      // than it sends does not get the memory.
      msg->buf = KlcGetRecvBuf(std::min<uint64_t>(session->config.channelRecvBufInitialSize,
                                                  std::max<uint64_t>(chunkLeft, n)));
   }
   KlcRecvBuf *buf = msg->buf;
   if (buf->len - buf->recvLen < n) {
      // With 6000 bytes held and 3000 arriving, the buffer grows to 18000. In a last chunk with
      // 5000 bytes left it grows to 11000, exactly what the message needs. Since chunkLeft is at
      // least n, the cap never drops below what has to fit now.
      uint64_t want = std::max<uint64_t>(2 * (buf->recvLen + n), kMinRecvBufBytes);
      if ((state->chunk.flags & kKlcChunkFlagLast) != 0) {
         want = std::min(want, buf->recvLen + chunkLeft); // the message's whole size is known
      }
      buf = KlcReserveRecvBuf(buf, want);
   }
   msg->buf = KlcAppendRecvBuf(buf, bytes, n);
}

// n payload bytes of the current chunk: kept (copied from bytes unless they already are in
// place, bytes null), counted, and the message queued when its last chunk ends.
uint32_t consumePayload(KlcSession *session, KlcRecvState *state, const uint8_t *bytes, uint32_t n,
                        uint64_t *dataBytes)
{
   const KlcParsedChunkHeader &h = state->chunk;
   KlcRecvMessage *msg = state->current;
   // Channel 0 and messages flagged as control are left out of dataBytes. A skipped chunk has no
   // message, so it counts as data unless it is on channel 0.
   bool ctrl = h.channelId == 0 || (msg != nullptr && msg->isCtrl);
   if (!ctrl) {
      *dataBytes += n; // acknowledged whether kept or dropped
   }
   if (!state->skipping && msg != nullptr && !msg->dropMessageData) {
      if (bytes != nullptr) {
         appendPayload(session, state, msg, bytes, n);
      } else {
         // The payload has already been written behind the existing data, so only the length
         // moves. This path needs msg->buf to exist.
         msg->buf->recvLen += n;
      }
   }
   state->chunkRead += n;
   if (state->chunkRead != h.dataLen) {
      return kKlcRecvOk;
   }
   state->inChunk = false;
   // Remembered because the flag is cleared for the next chunk but still decides whether this one
   // belonged to a message.
   bool wasSkipping = state->skipping;
   state->skipping = false;
   if (!wasSkipping && msg != nullptr && !msg->dropMessageData) {
      state->lastHeaderLen = h.headerLen;
      state->lastDataLen = h.dataLen;
   }
   if (wasSkipping || msg == nullptr || (h.flags & kKlcChunkFlagLast) == 0) {
      return kKlcRecvOk;
   }
   state->current = nullptr;
   // A dropped message counts as handled. The channel is looked up again because it may have gone
   // since the chunk began; a null channel is accepted by the callee, which then discards the
   // data.
   bool queued = msg->dropMessageData ||
                 KlcQueueRecvMessage(session, KlcGetChannelById(session, h.channelId), msg);
   resetRecvMessage(msg);
   // The queue reports false when the reorder queue is full, and that is passed on as a malformed
   // stream.
   return queued ? kKlcRecvOk : kKlcRecvMalformed;
}

} // namespace

KlcRecvMessage::~KlcRecvMessage()
{
   KlcReleaseRecvBuf(buf);
}

KlcRecvBuf *KlcPopRecvMessageBuf(KlcRecvMessage *msg)
{
   // Ownership moves to the caller. Clearing the field keeps the destructor and resetRecvMessage
   // from releasing the buffer a second time. The result is null for a message that received no
   // payload.
   KlcRecvBuf *buf = msg->buf;
   msg->buf = nullptr;
   return buf;
}

KlcReorderQueue::~KlcReorderQueue()
{
   clear();
}

void KlcReorderQueue::push(uint16_t seq, KlcRecvMessage *msg)
{
   // The queue owns msg from here until pop. The entry is appended first, and BinHeap_Push then
   // moves it to its place.
   heap_.push_back({seq, msg});
   BinHeap_Push(heap_.data(), heap_.size(), sizeof(Entry), seqEntryBefore);
}

bool KlcReorderQueue::peek(uint16_t *seq, KlcRecvMessage **msg) const
{
   if (heap_.empty()) {
      return false;
   }
   *seq = heap_.front().seq;
   *msg = heap_.front().msg;
   return true;
}

bool KlcReorderQueue::pop(uint16_t *seq, KlcRecvMessage **msg)
{
   if (heap_.empty()) {
      return false;
   }
   // The heap moves its top entry to the last slot, which is why the result is read from back()
   // before that slot is removed. The caller then owns the message.
   BinHeap_Pop(heap_.data(), heap_.size(), sizeof(Entry), seqEntryBefore);
   *seq = heap_.back().seq;
   *msg = heap_.back().msg;
   heap_.pop_back();
   return true;
}

void KlcReorderQueue::clear()
{
   for (Entry &e : heap_) {
      delete e.msg;
   }
   heap_.clear();
}

KlcRecvState *KlcAllocRecvState(int32_t asockID)
{
   return new KlcRecvState(asockID);
}

uint64_t KlcDestroyRecvState(KlcRecvState *state)
{
   uint64_t partial = 0;
   for (auto &entry : state->channelMessageMap) {
      KlcRecvMessage *msg = entry.second.get();
      // Adds up the payload of unfinished messages that dies with this state, leaving out control
      // and dropped messages. It has to be summed before the delete, which frees the buffers.
      if (!KlcIsControlRecvMessage(*msg) && msg->buf != nullptr && !msg->dropMessageData) {
         partial += msg->buf->recvLen;
      }
   }
   delete state;
   return partial;
}

// Works through data until it runs out or something is malformed. A payload may end anywhere: 300
// bytes of a 1000-byte chunk leave chunkRead at 300, and the next call goes on with the other 700.
// A cut header is not stored, so the caller must present those bytes again in front of the next
// data.
uint32_t KlcRecvParseMessage(KlcSession *session, KlcRecvState *state, const uint8_t *data,
                             uint32_t len, uint64_t *dataBytes, uint32_t *leftover)
{
   *dataBytes = 0;
   *leftover = 0;
   uint32_t pos = 0;
   while (pos < len) {
      if (!state->inChunk) {
         KlcParsedChunkHeader h{};
         uint32_t consumed = 0;
         bool complete = false;
         if (!KlcParseChunkHeader(data + pos, len - pos, &consumed, &h, &complete)) {
            KLC_WARN("%s: Couldn't parse chunk header!\n", __func__);
            return kKlcRecvMalformed;
         }
         if (!complete) {
            *leftover = len - pos;
            KLC_TRACE("%s: Incomplete chunk header, %u bytes leftover\n", __func__, *leftover);
            return kKlcRecvOk;
         }
         pos += consumed;
         uint32_t status = handleNewChunk(session, state, h);
         if (status != kKlcRecvOk) {
            return status;
         }
         continue;
      }
      // Never reads past the current chunk, so bytes behind it are parsed as the next header.
      uint32_t n = std::min(len - pos, state->chunk.dataLen - state->chunkRead);
      uint32_t status = consumePayload(session, state, data + pos, n, dataBytes);
      pos += n;
      if (status != kKlcRecvOk) {
         return status;
      }
   }
   return kKlcRecvOk;
}

bool KlcQueueRecvMessage(KlcSession *session, KlcChannel *channel, KlcRecvMessage *msg)
{
   KlcRecvBuf *buf = KlcPopRecvMessageBuf(msg);
   if (buf == nullptr) {
      // An empty message still needs a buffer, since recvLen is read below and the receive event
      // carries one.
      buf = KlcGetRecvBuf(0);
   }
   if (channel == nullptr) {
      KlcReleaseRecvBuf(buf);
      return true;
   }
   bool dispatch = false;
   int32_t asockID = msg->asockID;
   // The peer's transport is judged by the socket its latest channel message came in on; channel 0
   // does not count. It is updated and logged only on a change.
   if (session->numAsockBackends != 0 && channel->channelId != 0) {
      KlcAsockBackend *be = nullptr;
      for (uint32_t i = 0; i < session->numAsockBackends; i++) {
         if (session->asockBackends[i]->asockID == asockID) {
            be = session->asockBackends[i];
         }
      }
      if (be == nullptr) {
         KLC_WARN("%s: channel %u message seq %u: could not find AsockBackend; will not track "
                  "traffic type.\n",
                  __func__, channel->channelId, msg->seq);
      } else {
         int32_t kind = be->desc.isControlAsock ? kKlcTransportTcp : kKlcTransportUdp;
         if (kind != session->peerActiveTransport) {
            session->peerActiveTransport = kind;
            KLC_INFO("%s: Detected change in peer active transport type to [%s].\n", __func__,
                     kind == kKlcTransportTcp ? "TCP" : "UDP");
         }
      }
   }
   if (!msg->mptCounted) {
      // Without sequence counting there is no order to restore, so the message is delivered as it
      // arrives.
      dispatch = KlcQueueChannelOnRecvEvent(channel, buf, msg->isCtrl, asockID);
   } else {
      uint16_t s = msg->mptHeaderPresent ? msg->seq : msg->implicitSeq;
      if (s == channel->rcvNxt) {
         // Read before the buffer is handed to the event, after which it is no longer used here.
         uint64_t bytes = buf->recvLen;
         channel->inOrderBytes += bytes;
         dispatch = KlcQueueChannelOnRecvEvent(channel, buf, msg->isCtrl, asockID);
         channel->rcvNxt++;
         KlcMptOnRecvInOrder(channel, bytes);
         uint16_t q;
         KlcRecvMessage *queued;
         // The arrival may close a gap. With rcvNxt at 5 and 6, 7 and 9 parked, message 5 releases
         // 6 and 7; rcvNxt ends at 8 and 9 keeps waiting.
         while (channel->reorder.peek(&q, &queued)) {
            if (KlcSeqBefore(channel->rcvNxt, q)) {
               break;
            }
            channel->reorder.pop(&q, &queued);
            // The same number can be parked twice, since nothing checks for it on the way in. The
            // second copy of 6 surfaces when rcvNxt is already 7 and is thrown away.
            if (q != channel->rcvNxt) {
               KLC_WARN("%s: channel %u reassembly queue seq %u < rcvNxt %u; indicates duplicate "
                        "seq; popping but ignoring.\n",
                        __func__, channel->channelId, q, channel->rcvNxt);
               delete queued;
               continue;
            }
            channel->rcvNxt++;
            KlcRecvBuf *next = KlcPopRecvMessageBuf(queued);
            uint64_t nextBytes = next->recvLen;
            channel->inOrderBytes += nextBytes;
            dispatch |= KlcQueueChannelOnRecvEvent(channel, next, queued->isCtrl, queued->asockID);
            KlcMptOnRecvInOrder(channel, nextBytes);
            delete queued;
         }
      } else if (KlcSeqBefore(channel->rcvNxt, s)) {
         // Bounds what a peer can make a channel hold while one number is missing. The refusal
         // releases the buffer and ends in kKlcRecvMalformed through consumePayload.
         if (channel->reorder.size() >= kKlcMaxReorderedMsgs) {
            KLC_WARN("%s: channel %u holds %u messages out of order, refusing seq %u\n", __func__,
                     channel->channelId, static_cast<uint32_t>(channel->reorder.size()), s);
            KlcReleaseRecvBuf(buf);
            return false;
         }
         // msg belongs to the parser, which resets and reuses it, so the parked entry needs an
         // object of its own. The buffer moves over without being copied and is never null here.
         auto *copy = new KlcRecvMessage(msg->channelId, msg->asockID);
         copy->isCtrl = msg->isCtrl;
         copy->seq = s;
         copy->buf = buf;
         channel->reorder.push(s, copy);
      } else {
         // The number has already been delivered. Dropping it is normal, so the result is still
         // true.
         KlcReleaseRecvBuf(buf);
      }
   }
   // Just notes that events wait; nothing is dispatched from inside the parser.
   session->pendingEvents |= dispatch;
   return true;
}

void KlcRecvStateCleanupRecvMessages(KlcSession *session, KlcRecvState *state)
{
   for (auto it = state->channelMessageMap.begin(); it != state->channelMessageMap.end();) {
      KlcRecvMessage *msg = it->second.get();
      if (KlcGetChannelById(session, it->first) != nullptr) {
         ++it;
         continue;
      }
      // Between messages the slot holds nothing and can go. A partial message stays, because its
      // remaining chunks may still follow on this socket.
      if (msg->isNew) {
         KLC_DEBUG("%s: Cleaned up the KlcRecvMessage for invalid/closed channelId %d\n", __func__,
                   static_cast<int>(it->first));
         if (state->current == msg) {
            // Erasing the entry destroys the message, so the pointer to it must not survive.
            state->current = nullptr;
         }
         it = state->channelMessageMap.erase(it);
      } else {
         KLC_WARN("%s: Partial message on invalid channel, not cleaning it up for now: channelId "
                  "%d, asockID %d, mptHeaderPresent %d, dropMessageData %d, partialMsgBytes %zu\n",
                  __func__, static_cast<int>(it->first), msg->asockID, msg->mptHeaderPresent,
                  msg->dropMessageData,
                  static_cast<size_t>(msg->buf != nullptr ? msg->buf->recvLen : 0));
         ++it;
      }
   }
}

// Offers room in the current message's buffer so that a receive can write payload straight into
// place. Null means the bytes must go through KlcRecvParseMessage instead. After a receive of at
// most *len bytes, KlcRecvDirectComplete must be called with the number that arrived, before the
// state is used for anything else.
uint8_t *KlcRecvDirectTarget(KlcSession *session, KlcRecvState *state, uint64_t *len)
{
   KlcRecvMessage *msg = state->current;
   if (!state->inChunk || state->skipping || msg == nullptr || msg->dropMessageData) {
      return nullptr;
   }
   uint64_t rest = state->chunk.dataLen - state->chunkRead;
   if (rest < kKlcDirectRecvMinBytes) {
      return nullptr;
   }
   uint64_t room = std::min(rest, kKlcDirectRecvMaxBytes);
   if (msg->buf == nullptr) {
      msg->buf = KlcGetRecvBuf(std::min<uint64_t>(session->config.channelRecvBufInitialSize,
                                                  std::max(rest, room)));
   }
   uint64_t need = msg->buf->recvLen + room;
   if (msg->buf->len < need) {
      // Doubled, up to what the chunk still declares: a payload arriving in small receives
      // moves its buffer a few times, not once per receive.
      uint64_t doubled = std::min<uint64_t>(2 * msg->buf->len, msg->buf->recvLen + rest);
      // With len 100000, recvLen 90000, room 20000 and rest 300000, need is 110000 and doubled is
      // 200000, so 200000 is reserved. When the chunk is nearly done, doubled is capped by rest.
      // Reserving may return another buffer, so the result is stored and the target address is
      // worked out afterwards.
      msg->buf = KlcReserveRecvBuf(msg->buf, std::max(need, doubled));
   }
   *len = room;
   return KlcRecvBufData(msg->buf) + msg->buf->recvLen;
}

uint32_t KlcRecvDirectComplete(KlcSession *session, KlcRecvState *state, uint64_t n,
                               uint64_t *dataBytes)
{
   *dataBytes = 0;
   // The null pointer tells consumePayload that the bytes are already in place behind recvLen.
   return consumePayload(session, state, nullptr, static_cast<uint32_t>(n), dataBytes);
}

bool KlcRecvAdoptPayload(KlcSession *session, KlcRecvState *state, KlcRecvBuf *buf, uint64_t n,
                         uint64_t *dataBytes, uint32_t *status)
{
   KlcRecvMessage *msg = state->current;
   // Works only at the very start of a message's payload, with no buffer yet, and when the n bytes
   // fit both the chunk and buf. On false nothing has changed, status is not written and buf stays
   // with the caller.
   if (!state->inChunk || state->skipping || msg == nullptr || msg->dropMessageData ||
       msg->buf != nullptr || state->chunkRead != 0 || state->chunk.dataLen < n || buf->len < n) {
      return false;
   }
   // Ownership passes to the message. The payload must sit at the start of buf with recvLen still
   // 0, since consumePayload adds n to it. dataBytes is added to here, not reset, so the caller
   // sets it beforehand.
   msg->buf = buf;
   *status = consumePayload(session, state, nullptr, static_cast<uint32_t>(n), dataBytes);
   return true;
}
