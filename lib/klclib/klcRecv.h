/*
 * Klc message reassembly: turns a received byte stream of chunks into channel messages. One
 * KlcRecvState per socket (or per session transport) keeps the chunk being read and one partial
 * message per channel; multi-path sequence numbers order the messages of a channel through its
 * reorder queue (a binary heap by 16-bit serial order).
 *
 * The peer controls what arrives, so memory is bounded: a message is refused above the session's
 * maximum message size, buffers grow with the bytes that really arrived, the reorder queue holds
 * at most kKlcMaxReorderedMsgs messages, and payload for unknown channels is skipped without
 * records. Runs under the session lock.
 */
#pragma once

#include "klcWire.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

struct KlcSession;
struct KlcChannel;

struct KlcRecvMessage {
   uint32_t channelId = 0;
   int32_t asockID = 0;
   bool mptHeaderPresent = false;
   bool mptCounted = false; // delivered in sequence order
   uint16_t seq = 0;
   uint16_t ackSeq = 0;
   uint16_t implicitSeq = 0;
   bool isCtrl = false;
   bool dropMessageData = false;
   bool isNew = true;
   KlcRecvBuf *buf = nullptr;

   KlcRecvMessage(uint32_t channel, int32_t asock) : channelId(channel), asockID(asock) {}
   ~KlcRecvMessage();
   KlcRecvMessage(const KlcRecvMessage &) = delete;
   KlcRecvMessage &operator=(const KlcRecvMessage &) = delete;
};

// Channel 0, or a control message carried on a data channel.
inline bool KlcIsControlRecvMessage(const KlcRecvMessage &msg)
{
   return msg.channelId == 0 || msg.isCtrl;
}
// Takes the buffer out of the message.
KlcRecvBuf *KlcPopRecvMessageBuf(KlcRecvMessage *msg);

// 16-bit serial order: a before b.
inline bool KlcSeqBefore(uint16_t a, uint16_t b)
{
   return static_cast<int16_t>(static_cast<uint16_t>(b - a)) > 0;
}

// The reorder queue of a channel: the lowest sequence on top.
class KlcReorderQueue {
 public:
   KlcReorderQueue() = default;
   ~KlcReorderQueue();
   KlcReorderQueue(const KlcReorderQueue &) = delete;
   KlcReorderQueue &operator=(const KlcReorderQueue &) = delete;

   bool isEmpty() const { return heap_.empty(); }
   size_t size() const { return heap_.size(); }
   // Takes over msg.
   void push(uint16_t seq, KlcRecvMessage *msg);
   bool peek(uint16_t *seq, KlcRecvMessage **msg) const;
   bool pop(uint16_t *seq, KlcRecvMessage **msg);
   void clear();

 private:
   struct Entry {
      uint16_t seq;
      KlcRecvMessage *msg;
   };
   static_assert(sizeof(Entry) == 16, "reorder queue elements are {u16 sequence, message}");
   std::vector<Entry> heap_;
};

struct KlcRecvState {
   explicit KlcRecvState(int32_t asock) : asockID(asock) {}
   KlcRecvState(const KlcRecvState &) = delete;
   KlcRecvState &operator=(const KlcRecvState &) = delete;

   int32_t asockID;
   bool inChunk = false;
   KlcParsedChunkHeader chunk{};
   uint32_t chunkRead = 0; // payload bytes of the chunk read so far
   bool skipping = false;  // the chunk's payload is not kept (no record)
   KlcRecvMessage *current = nullptr;
   // Header and payload lengths of the last chunk kept whole: the next one is likely alike.
   uint32_t lastHeaderLen = 0;
   uint32_t lastDataLen = 0;
   std::unordered_map<uint32_t, std::unique_ptr<KlcRecvMessage>> channelMessageMap;
   // Implicit sequence numbers of messages received without an MPT header, per channel.
   std::unordered_map<uint32_t, uint16_t> implicitRcvNxt;
};

KlcRecvState *KlcAllocRecvState(int32_t asockID);
// Frees the state; returns the partial payload bytes thrown away on data channels.
uint64_t KlcDestroyRecvState(KlcRecvState *state);

enum : uint32_t { kKlcRecvOk = 0, kKlcRecvFailure = 1, kKlcRecvMalformed = 6 };

/*
 * Parses len bytes (the leftover of the last call first). 0, or 6 for a malformed or
 * inconsistent chunk or a message beyond the limits, or 1 when a record cannot be kept.
 * dataBytes: payload bytes of data messages consumed; leftover: bytes of an incomplete chunk
 * header at the end, which the caller keeps for the next call. Queues complete messages.
 */
uint32_t KlcRecvParseMessage(KlcSession *session, KlcRecvState *state, const uint8_t *data,
                             uint32_t len, uint64_t *dataBytes, uint32_t *leftover);
// Direct receives: while the payload of a kept message is being read, the next receive may land
// in the message buffer itself instead of being copied there. The target is reserved for at most
// kKlcDirectRecvMaxBytes of the chunk's rest; null when the state is not inside such a payload or
// the rest is small. The message buffer grows by doubling (never past the chunk's declared end),
// so it holds at most twice what arrived plus twice one target.
constexpr uint64_t kKlcDirectRecvMinBytes = 8192;
constexpr uint64_t kKlcDirectRecvMaxBytes = 262144;
uint8_t *KlcRecvDirectTarget(KlcSession *session, KlcRecvState *state, uint64_t *len);
// n bytes arrived at the target (n at most its length): the chunk and message go on as parsed.
uint32_t KlcRecvDirectComplete(KlcSession *session, KlcRecvState *state, uint64_t n,
                               uint64_t *dataBytes);
// When the state is at the start of a new message's first chunk, kept, whose payload has at
// least n bytes and no buffer yet: buf (capacity at least n, holding n payload bytes already)
// becomes the message's buffer and the bytes go on as parsed (*status); false otherwise, with
// nothing changed.
bool KlcRecvAdoptPayload(KlcSession *session, KlcRecvState *state, KlcRecvBuf *buf, uint64_t n,
                         uint64_t *dataBytes, uint32_t *status);
// Drops the records (without partial data) of channels not in the session any more.
void KlcRecvStateCleanupRecvMessages(KlcSession *session, KlcRecvState *state);
// Delivers in order with network continuity, otherwise at once; takes the message's buffer.
// False when the channel's reorder queue is full (a protocol error).
bool KlcQueueRecvMessage(KlcSession *session, KlcChannel *channel, KlcRecvMessage *msg);
