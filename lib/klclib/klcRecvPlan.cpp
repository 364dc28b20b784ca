// A read laid out for the predicted next messages, and the parse of what arrived in it.

#include "klcRecvPlan.h"

#include "asyncsocket.h"
#include "klcSession.h"

#include <algorithm>
#include <cstring>

namespace {

// One piece for the current chunk, a header and a payload per predicted message, one spill.
constexpr uint32_t kMaxPredicted = (kAsyncSocketMaxScatterPieces - 2) / 2;
// What a read takes beyond the predicted messages: the next header and small messages. More
// would be copied out of the receive buffer instead of read where it stays.
constexpr uint32_t kSpillBytes = 8192;
// A plan takes at most kMaxPredicted buffers, so one whole dropped plan fits in the spare list.
constexpr size_t kMaxSpareBufs = kMaxPredicted;

} // namespace

// drop() comes first because it moves the plan's unused buffers into spare_; the loop then
// releases those together with the older spares.
KlcRecvPlan::~KlcRecvPlan()
{
   drop();
   for (KlcRecvBuf *buf : spare_) {
      KlcReleaseRecvBuf(buf);
   }
}

// Spares are tried from the back. One that is too small is released on the way, so the list does
// not fill up with buffers left from smaller payloads.
KlcRecvBuf *KlcRecvPlan::takeBuf(uint64_t capacity)
{
   while (!spare_.empty()) {
      KlcRecvBuf *buf = spare_.back();
      spare_.pop_back();
      if (buf->len >= capacity) {
         buf->recvLen = 0;
         return buf;
      }
      KlcReleaseRecvBuf(buf);
   }
   return KlcGetRecvBuf(capacity);
}

// Empties the plan but keeps its message buffers for takeBuf. Pieces whose buffer was adopted by a
// message have a null buf here and are passed over.
void KlcRecvPlan::drop()
{
   for (Piece &piece : kinds_) {
      if (piece.buf == nullptr) {
         continue;
      }
      if (spare_.size() < kMaxSpareBufs) {
         spare_.push_back(piece.buf);
      } else {
         KlcReleaseRecvBuf(piece.buf);
      }
   }
   kinds_.clear();
   iov_.clear();
}

bool KlcRecvPlan::plan(KlcSession *session, KlcRecvState *state, uint8_t *room, uint32_t roomLen)
{
   drop();
   uint8_t *p = room;
   uint32_t left = roomLen;
   uint32_t lead = 0; // bytes of the current chunk read into the receive buffer
   if (state->inChunk) {
      uint64_t rest = state->chunk.dataLen - state->chunkRead;
      uint64_t targetLen = 0;
      uint8_t *target = KlcRecvDirectTarget(session, state, &targetLen);
      if (target != nullptr) {
         kinds_.push_back({Kind::kCurrent, nullptr});
         iov_.push_back({target, static_cast<size_t>(targetLen)});
         // The target can be shorter than the rest of the chunk: with 1000000 bytes to come it
         // covers at most 262144. Whatever follows it is still payload, so no header can be
         // predicted behind it.
         if (targetLen < rest) {
            return true; // the chunk goes on beyond this read
         }
      } else if (rest < kKlcDirectRecvMinBytes) {
         // A small rest goes into the receive buffer directly in front of the first predicted
         // header, and both share one piece.
         lead = static_cast<uint32_t>(rest);
      } else {
         return false; // a large payload that is not kept: read plainly
      }
   }
   const uint32_t header = state->lastHeaderLen;
   const uint64_t payload =
       std::min<uint64_t>(state->lastDataLen, session->config.channelRecvBufInitialSize);
   uint32_t count = 0;
   if (header != 0 && payload >= kKlcDirectRecvMinBytes && state->lastDataLen == payload &&
       payload <= kKlcDirectRecvMaxBytes) {
      // A last payload of 65536 gives 262144 / 65536 = 4 predicted messages, one of 200000 gives
      // 1, with kMaxPredicted as the upper bound.
      count = static_cast<uint32_t>(
          std::clamp<uint64_t>(kKlcDirectRecvMaxBytes / payload, 1, kMaxPredicted));
   }
   if (count == 0 && kinds_.empty()) {
      return false;
   }
   // Each turn must leave kSpillBytes of room behind its header, so the closing spill piece is
   // never squeezed out by predictions. The lead belongs to the first header alone and is zero
   // afterwards.
   for (uint32_t i = 0; i < count && left >= lead + header + kSpillBytes; i++) {
      kinds_.push_back({Kind::kParse, nullptr});
      iov_.push_back({p, static_cast<size_t>(lead + header)});
      p += lead + header;
      left -= lead + header;
      lead = 0;
      KlcRecvBuf *buf = takeBuf(payload);
      kinds_.push_back({Kind::kPredicted, buf});
      iov_.push_back({KlcRecvBufData(buf), static_cast<size_t>(payload)});
   }
   // No message was predicted and the room cannot even hold the rest of the current chunk, so the
   // plan is given up for an ordinary read.
   if (lead != 0 && left < lead) {
      drop();
      return false;
   }
   kinds_.push_back({Kind::kParse, nullptr});
   iov_.push_back({p, static_cast<size_t>(std::min(left, std::max(lead, kSpillBytes)))});
   return true;
}

// Joins carry and the bytes that arrived from piece "from" on, and parses them in one go. It adds
// to *dataBytes, since earlier pieces may have counted already. The leftover then points into
// gathered_ and holds until the next gathering.
uint32_t KlcRecvPlan::gatherAndParse(KlcSession *session, KlcRecvState *state, const uint8_t *carry,
                                     uint32_t carryLen, size_t from, uint64_t got,
                                     uint64_t *dataBytes, const uint8_t **leftover,
                                     uint32_t *leftoverLen)
{
   gathered_.resize(carryLen + got);
   uint8_t *p = gathered_.data();
   if (carryLen != 0) {
      memmove(p, carry, carryLen);
      p += carryLen;
   }
   // The pieces were filled in order, so all but the last one reached are full and got runs out
   // inside that last one.
   for (size_t i = from; i < iov_.size() && got != 0; i++) {
      uint64_t n = std::min<uint64_t>(got, iov_[i].iov_len);
      memcpy(p, iov_[i].iov_base, n);
      p += n;
      got -= n;
   }
   uint64_t more = 0;
   uint32_t left = 0;
   uint32_t status = KlcRecvParseMessage(session, state, gathered_.data(),
                                         static_cast<uint32_t>(gathered_.size()), &more, &left);
   *dataBytes += more;
   if (status == kKlcRecvOk && left != 0) {
      *leftover = gathered_.data() + gathered_.size() - left;
      *leftoverLen = left;
   }
   return status;
}

uint32_t KlcRecvPlan::complete(KlcSession *session, KlcRecvState *state, uint64_t got,
                               uint64_t *dataBytes, const uint8_t **leftover, uint32_t *leftoverLen)
{
   *dataBytes = 0;
   *leftover = nullptr;
   *leftoverLen = 0;
   uint32_t status = kKlcRecvOk;
   // With header 40, payload 65536 and four predictions, 70000 bytes split into 40, 65536, 40 and
   // 4384: the second payload buffer is adopted although it is only partly filled.
   for (size_t i = 0; i < iov_.size() && got != 0 && status == kKlcRecvOk; i++) {
      auto *base = static_cast<uint8_t *>(iov_[i].iov_base);
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(got, iov_[i].iov_len));
      got -= n;
      uint64_t more = 0;
      switch (kinds_[i].kind) {
      case Kind::kCurrent:
         status = KlcRecvDirectComplete(session, state, n, &more);
         break;
      case Kind::kPredicted:
         if (!KlcRecvAdoptPayload(session, state, kinds_[i].buf, n, &more, &status)) {
            // got was already reduced by n, so n is added back: this piece is gathered too.
            // Setting got to 0 afterwards ends the loop.
            status = gatherAndParse(session, state, nullptr, 0, i, got + n, dataBytes, leftover,
                                    leftoverLen);
            got = 0;
            break;
         }
         // The message owns the buffer now. Without the null, drop() would put it among the spares
         // and a later plan would read into it again.
         kinds_[i].buf = nullptr;
         break;
      case Kind::kParse: {
         uint32_t left = 0;
         status = KlcRecvParseMessage(session, state, base, n, &more, &left);
         if (status == kKlcRecvOk && left != 0) {
            if (got == 0) {
               *leftover = base + n - left;
               *leftoverLen = left;
            } else {
               // A header longer than predicted goes on in the next piece.
               *dataBytes += more;
               more = 0;
               status = gatherAndParse(session, state, base + n - left, left, i + 1, got, dataBytes,
                                       leftover, leftoverLen);
               got = 0;
            }
         }
         break;
      }
      }
      *dataBytes += more;
   }
   // Neither the receive buffer nor gathered_ is touched here, so a leftover pointer handed out
   // above stays usable.
   drop();
   return status;
}
