// The commands that reuse pixels in the slice decoder: BLIT with its motion-vector history,
// SKIP and SKIP_ONE, the block-cache replays and links, and the back-copy switch.

#include "flarnSliceDecoder.h"

#include "log.h"

#include <utility>

namespace flarn {

namespace {

// Implements the commands that fill or pass over blocks without coding new pixels. Copies take
// their source from the reference planes, replays from the block cache, and a skip just moves the
// block position. The cache commands turn a code from the stream into an entry index through the
// cache's operation table, where -1 means no entry. The vector history and the last replayed entry
// persist between commands, so later commands depend on the order of earlier ones.
constexpr uint32_t kCchCodeBits = 5;
constexpr uint32_t kVersion2LinkBits = 18;

// Adds modulo 2^16 and reads the result as signed, so 32767 + 1 becomes -32768.
int32_t addWrapped16(int32_t a, int64_t b)
{
   return static_cast<int16_t>(static_cast<uint16_t>(a + b));
}

} // namespace

// Updates a history of three vectors and copies from the newest. Starting from A, B, C, mode 0
// keeps the order, mode 1 gives N, A, B with N coded as a difference from A, mode 2 gives B, A, C
// and mode 3 gives C, A, B.
bool SliceDecoder::blit()
{
   uint32_t flags = flagsOf(word_);
   switch ((flags >> 1) & 3) {
   case 0:
      break;
   case 1:
      blit_[2] = blit_[1];
      blit_[1] = blit_[0];
      blit_[0].x = addWrapped16(blit_[0].x, in_.se());
      blit_[0].y = addWrapped16(blit_[0].y, in_.se());
      if (in_.bad()) {
         return false;
      }
      break;
   case 2:
      std::swap(blit_[0], blit_[1]);
      break;
   default: {
      MotionVector before = blit_[2];
      blit_[2] = blit_[1];
      blit_[1] = blit_[0];
      blit_[0] = before;
      break;
   }
   }
   copyBlock(referenceAt(blit_[0]), currentBlock());
   return completeBlock(flags & 1);
}

bool SliceDecoder::skipOne()
{
   // With the flag clear the current block's pixels are left as they are.
   if (flagsOf(word_) & 1) {
      copyBlock(referenceSame(), currentBlock());
   }
   return completeBlock(false);
}

// Passes over count + 1 blocks without touching pixels. At block 10 of 12, count 1 ends exactly at
// 12 and is accepted, while count 2 is refused.
bool SliceDecoder::skip()
{
   uint64_t count = skipCounts_.decode(in_.eg(0));
   // The first comparison bounds count, so the 64-bit sum in the second cannot wrap.
   if (in_.bad() || count >= blockCount_ || block_ + count + 1 > blockCount_) {
      return false;
   }
   block_ += static_cast<uint32_t>(count) + 1;
   // With 20 blocks per row, block 45 is at x 5, y 2.
   x_ = block_ % blocksPerRow_;
   y_ = block_ / blocksPerRow_;
   return true;
}

bool SliceDecoder::toggleBackCopy()
{
   backCopy_ = !backCopy_;
   return true;
}

bool SliceDecoder::cacheReplay(uint32_t opcode)
{
   if (cache_ == nullptr) {
      return false;
   }
   const VNCFlarnCacheOps *ops = cache_->ops;
   int32_t entry = -1;
   switch (opcode) {
   case kCacheReplayFull: {
      bool firstLevel = flagsOf(word_) & 1;
      if (firstLevel && !isL1_) {
         return false;
      }
      uint32_t width = firstLevel ? ops->pendingBits(cache_) : ops->indexBits(cache_);
      entry = ops->checkIndex(cache_, firstLevel, static_cast<uint32_t>(in_.u(width)));
      if (entry != -1 && ops->replayNote != nullptr) {
         ops->replayNote(cache_, x_, y_, entry);
      }
      break;
   }
   case kCacheReplayNext:
      // Needs an earlier replay, since the entry is found as the successor of the last one.
      if (!isL1_ || lastReplayed_ == -1) {
         return false;
      }
      entry = ops->nextOf(cache_, lastReplayed_);
      break;
   case kCacheReplayLinked: {
      VNCFlarnCacheHit hit;
      if (!ops->linkedEntry(cache_, x_, y_, &hit)) {
         return fail("replay linked for block with no linkage");
      }
      entry = hit.index;
      break;
   }
   default: {
      uint64_t position = isL1_ ? in_.u(kCchCodeBits) : in_.eg(0);
      entry = ops->cchEntry(cache_, x_, y_, static_cast<uint32_t>(position));
      break;
   }
   }
   // One test covers both a stream that ran out during an index read and a lookup that found
   // nothing.
   if (in_.bad() || entry == -1) {
      return false;
   }
   lastReplayed_ = entry;
   if (!ops->replay(cache_, entry, x_, y_, currentBlock())) {
      return false;
   }
   if (!checkWords()) {
      return false;
   }
   advance();
   return true;
}

// Ties an existing entry to the current position; it writes no pixels and does not advance the
// block itself. Before protocol version 3 an index outside the first level has a fixed width,
// later the cache determines it.
bool SliceDecoder::cacheLink()
{
   if (cache_ == nullptr) {
      return false;
   }
   const VNCFlarnCacheOps *ops = cache_->ops;
   bool firstLevel = flagsOf(word_) & 1;
   if (firstLevel && !isL1_) {
      return false;
   }
   uint32_t width = firstLevel                  ? ops->pendingBits(cache_)
                    : p_.protocolVersion < 3 ? kVersion2LinkBits
                                             : ops->indexBits(cache_);
   int32_t entry = ops->checkIndex(cache_, firstLevel, static_cast<uint32_t>(in_.u(width)));
   return !in_.bad() && entry != -1 && ops->link(cache_, entry, x_, y_);
}

} // namespace flarn
