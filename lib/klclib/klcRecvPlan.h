/*
 * A socket read laid out for the bytes likely next, so that large payloads land where they stay
 * instead of being copied out of the receive buffer. After a large chunk the next messages are
 * predicted alike: the read takes the rest of the current chunk (straight into its message when
 * that is large, else into the receive buffer), then per predicted message its header into the
 * receive buffer and its payload into a new message buffer, then a spill into the receive buffer.
 *
 * What arrived is then parsed in stream order: a predicted payload whose header turned out as
 * predicted (a new message's first chunk, kept, at least that long) becomes the message's buffer;
 * from the first piece that does not fit on, the bytes are gathered in order and parsed as usual,
 * so a wrong prediction costs a copy, never a byte. Planning and completing run under the session
 * lock; the read itself is one scattered socket read.
 */
#pragma once

#include "klcRecv.h"

#include <cstdint>
#include <sys/uio.h>
#include <vector>

class KlcRecvPlan {
 public:
   KlcRecvPlan() = default;
   ~KlcRecvPlan();
   KlcRecvPlan(const KlcRecvPlan &) = delete;
   KlcRecvPlan &operator=(const KlcRecvPlan &) = delete;

   /*
    * Lays out the next read over room (the free receive buffer, no kept header bytes before it)
    * for state; false when nothing is worth predicting (then the plan is empty and the read is an
    * ordinary one into room).
    */
   bool plan(KlcSession *session, KlcRecvState *state, uint8_t *room, uint32_t roomLen);
   // The read's pieces in stream order (valid until the next plan, complete or drop).
   const std::vector<iovec> &pieces() const { return iov_; }
   /*
    * got bytes arrived over the pieces: parsed as planned, queueing complete messages. The
    * parse status (klcRecv.h); dataBytes: payload bytes of data messages consumed; *leftover
    * and *leftoverLen: bytes of an incomplete chunk header at the end, which the caller moves to
    * the start of its receive buffer (they may lie inside it). The plan is empty afterwards.
    */
   uint32_t complete(KlcSession *session, KlcRecvState *state, uint64_t got, uint64_t *dataBytes,
                     const uint8_t **leftover, uint32_t *leftoverLen);
   // Forgets the plan (its unused buffers are kept for the next one).
   void drop();

 private:
   enum class Kind : uint8_t { kParse, kCurrent, kPredicted };
   struct Piece {
      Kind kind;
      KlcRecvBuf *buf; // kPredicted: the message buffer the payload lands in
   };
   KlcRecvBuf *takeBuf(uint64_t capacity);
   uint32_t gatherAndParse(KlcSession *session, KlcRecvState *state, const uint8_t *carry,
                           uint32_t carryLen, size_t from, uint64_t got, uint64_t *dataBytes,
                           const uint8_t **leftover, uint32_t *leftoverLen);

   std::vector<Piece> kinds_;
   std::vector<iovec> iov_;
   std::vector<KlcRecvBuf *> spare_;
   std::vector<uint8_t> gathered_;
};
