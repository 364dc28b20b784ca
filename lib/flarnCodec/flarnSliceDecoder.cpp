// The slice decoder's frame loop: command streams, block completion with cache bookkeeping and
// check words, conversion of changed blocks to the framebuffer, the lazy copy that keeps
// untouched blocks equal in both plane sets, and the error report with the command history.

#include "flarnSliceDecoder.h"

#include "flarnCheckHash.h"
#include "flarnPixelConvert.h"
#include "flarnStreamHeader.h"
#include "vncFlarnCacheShared.h"

#include "log.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace flarn {

namespace {

// Size of the command history ring. Command n is stored in slot n % 1024, so command 1030
// overwrites command 6.
constexpr uint32_t kHistorySize = 1024;

} // namespace

// The first frame is decoded into planesA with planesB as its reference; decode() then swaps the
// two pointers after each frame. Both plane sets, the palette and the caches passed in belong to
// the caller. Only the bitmask and the slice cache made here are released by the destructor.
std::unique_ptr<SliceDecoder> SliceDecoder::create(const SliceParams &params,
                                                   VNCFlarnCacheScreenState *screenState,
                                                   VNCFlarnL2Cache *sharedCache,
                                                   FlarnPalette *palette)
{
   std::unique_ptr<SliceDecoder> s(new SliceDecoder);
   s->p_ = params;
   s->blocksPerRow_ = (params.width + 15) / 16;
   s->regionBlockRows_ = (params.height + 15) / 16;
   s->blockRows_ = params.sliceBlockRows;
   s->blockCount_ = s->blocksPerRow_ * s->blockRows_;
   // The last slice can end inside a block row. With a region height of 100, first block row 4 and
   // 3 block rows, the result is min(100 - 64, 48) = 36 pixel rows, while blockRows_ stays 3.
   s->sliceHeight_ = std::min(params.height - params.firstBlockRow * 16, s->blockRows_ * 16);
   s->stride_ = params.planeStride;
   s->planeSize_ = params.planeSize;
   s->sliceOffset_ = uint64_t{params.firstBlockRow} * 16 * s->stride_;
   // Offset of the top-left pixel of the region's last block, counted from the region's first
   // pixel; it is the upper bound in referenceAt(). For a 64x32 region with stride 64 it is (3 + 1
   // * 64) * 16 = 1072, which is row 16, column 48.
   s->lastBlockOffset_ = (uint64_t{s->blocksPerRow_ - 1} +
                          uint64_t{s->regionBlockRows_ - 1} * s->stride_) *
                         16;
   s->current_ = params.planesA + s->sliceOffset_;
   s->reference_ = params.planesB + s->sliceOffset_;
   s->palette_ = palette;
   s->persistent_ = VNCBitmask_Create(params.width, s->sliceHeight_, 16);
   s->toConvert_.assign(s->blockCount_, 0);
   s->history_.resize(kHistorySize);
   s->intraCbps_ = std::make_unique<CbpList>();
   s->interCbps_ = std::make_unique<CbpList>();
   // Without cache entries cache_ stays null, and completeBlock() and checkWords() then skip their
   // cache steps. A slice with a shared cache gets an L1 cache in front of it unless the stream
   // asked for a private one.
   if (screenState->entryCount > 0) {
      if (sharedCache == nullptr || params.privateCache) {
         s->cache_ = VNCFlarnSingleCache_Create(true, static_cast<uint8_t>(params.cacheLogFlags), 0,
                                                screenState, sharedCache);
      } else {
         s->cache_ = VNCFlarnL1Cache_Create(sharedCache, params.firstBlockRow, s->blockRows_,
                                            params.sliceIndex, params.sliceCount, screenState);
         s->isL1_ = true;
      }
      if (s->cache_ == nullptr) {
         return nullptr;
      }
   }
   return s;
}

SliceDecoder::~SliceDecoder()
{
   // Blocks changed by the last frame are up to date only in the reference planes. Copying them
   // leaves the caller's two plane sets equal over this slice, and it has to happen before the
   // bitmask that lists them is destroyed.
   if (persistent_ != nullptr) {
      copyUnchangedBlocks();
   }
   VNCBitmask_Destroy(persistent_);
   if (cache_ != nullptr) {
      cache_->ops->destroy(cache_);
   }
}

bool SliceDecoder::fail(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogV(VLK_LOG_WARNING, fmt, args);
   va_end(args);
   return false;
}

bool SliceDecoder::failCommand()
{
   Warning("%d:%d,%d -- bad cmd %d(%s), count %lu\n", p_.sliceIndex, x_, p_.firstBlockRow + y_,
           word_, describeCommand(word_).c_str(), static_cast<unsigned long>(commandCount_));
   Warning("slice %d: last few commands:\n", p_.sliceIndex);
   // Once the ring has wrapped, only the newest 1024 commands can still be printed. After 1500
   // commands the list starts at 1500 - 1024 = 476.
   uint64_t first = commandCount_ > kHistorySize ? commandCount_ - kHistorySize : 0;
   for (uint64_t seq = first; seq < commandCount_; seq++) {
      const HistoryEntry &h = history_[seq % kHistorySize];
      Warning("%lu -- %d,%d: %s startBit %d\n", static_cast<unsigned long>(seq),
              h.block % blocksPerRow_, p_.firstBlockRow + h.block / blocksPerRow_,
              describeCommand(h.word).c_str(), h.startBit);
   }
   return false;
}

uint8_t *SliceDecoder::currentBlock() const
{
   return current_ + uint64_t{y_} * 16 * stride_ + x_ * 16;
}

// The offset is counted from the region's first pixel, not the slice's, so a vector may point into
// rows of other slices. An offset before the region or beyond its last block is replaced by the
// last block's offset: in a 64x32 region with stride 64, vector (-1, 0) at block 0 gives -1 and
// therefore reads at 1072.
const uint8_t *SliceDecoder::referenceAt(MotionVector mv) const
{
   int64_t offset = (int64_t{y_} * 16 + mv.y) * stride_ + int64_t{x_} * 16 + mv.x +
                    static_cast<int64_t>(sliceOffset_);
   if (offset < 0 || static_cast<uint64_t>(offset) > lastBlockOffset_) {
      offset = static_cast<int64_t>(lastBlockOffset_);
   }
   return reference_ - sliceOffset_ + offset;
}

void SliceDecoder::copyBlock(const uint8_t *from, uint8_t *to) const
{
   for (uint32_t plane = 0; plane < 3; plane++) {
      for (uint32_t y = 0; y < 16; y++) {
         uint64_t at = planeOffset(plane) + uint64_t{y} * stride_;
         memcpy(to + at, from + at, 16);
      }
   }
}

// The stream carries differences, x before y, which are added to the vector passed in, so the
// caller's previous vector is the prediction. The sums are made in unsigned arithmetic because
// signed overflow would be undefined. The vector is already modified when this returns false.
bool SliceDecoder::readMotionVector(MotionVector &mv)
{
   mv.x = static_cast<int32_t>(static_cast<uint32_t>(mv.x) + static_cast<uint32_t>(in_.se()));
   mv.y = static_cast<int32_t>(static_cast<uint32_t>(mv.y) + static_cast<uint32_t>(in_.se()));
   return !in_.bad();
}

// True when a mapping table was received and the one-based QP index selects an entry of it. This
// has to hold before mapping() is called, since that function subtracts 1 from the index without
// checking it.
bool SliceDecoder::needMapping() const
{
   return haveMapping_ && qpIndex_ >= 1 && qpIndex_ <= kQpCount;
}

const uint32_t *SliceDecoder::mapping() const
{
   return mapping_[qpIndex_ - 1];
}

void SliceDecoder::markChanged(uint32_t column, uint32_t row)
{
   VNCBitmask_SetBlock(changed_, column, row);
   // The plain store also drops kConverted, unlike the OR in markSpan(), so the block is converted
   // at the end of the frame even if a tool had already written it.
   toConvert_[row * blocksPerRow_ + column] = kConvert;
}

// Compares the decoded state with what the encoder sent, when block hashes are switched on. The
// words must be consumed exactly here, after the cache update and before advance(), because the
// hash is taken at the current position and the cursor must already include this block.
bool SliceDecoder::checkWords()
{
   if (!hashBlocks_) {
      return true;
   }
   uint32_t sent = static_cast<uint32_t>(in_.u(32));
   uint32_t have = blockCheckHash(currentBlock(), stride_, planeSize_);
   if (sent != have) {
      return fail("mismatched checkhash at %d,%d: have: %x server: %x cmd %s\n", x_,
                  p_.firstBlockRow + y_, have, sent, describeCommand(word_).c_str());
   }
   // The cursor word is present only for slices with a cache; reading it without one would shift
   // all following commands by 32 bits.
   if (cache_ != nullptr) {
      uint32_t sentCursor = static_cast<uint32_t>(in_.u(32));
      uint32_t cursor = cache_->ops->cursor(cache_);
      if (sentCursor != cursor) {
         return fail("mismatched ccursor at %d,%d: have: %d server: %d\n", x_,
                     p_.firstBlockRow + y_, cursor, sentCursor);
      }
   }
   return true;
}

void SliceDecoder::advance()
{
   // The command rewrote the block: a conversion its tool made before no longer holds.
   toConvert_[block_] &= static_cast<uint8_t>(~kConverted);
   // Keeps block_ equal to y_ * blocksPerRow_ + x_. With 4 blocks per row, block 3 at (3, 0) is
   // followed by block 4 at (0, 1).
   block_++;
   if (++x_ == blocksPerRow_) {
      x_ = 0;
      y_++;
   }
}

// Called once the block's pixels are final, because the cache and the hash both read them from the
// current planes. All steps before advance() depend on x_ and y_ still naming this block.
bool SliceDecoder::completeBlock(bool cacheFlag)
{
   if (cache_ != nullptr) {
      // A block that is not to be cached still has to drop the cache link its position held from
      // earlier content.
      if (!cacheFlag) {
         cache_->ops->unlink(cache_, x_, y_);
      } else if (backCopy_) {
         cache_->ops->insertOrRefresh(cache_, x_, y_, currentBlock());
      } else {
         cache_->ops->insert(cache_, x_, y_, VNC_FLARN_CACHE_NO_KEY, currentBlock(), 0, 0, 0, 0);
      }
   }
   if (!checkWords()) {
      return false;
   }
   advance();
   return true;
}

// Sets *moved only for commands that pass over blocks without decoding them, which tells
// decodeStream() to end the changed span before the command. Setting commands return with block_
// where it was. An opcode without a case fails the stream.
bool SliceDecoder::runCommand(uint32_t word, bool *moved)
{
   switch (opcodeOf(word)) {
   case kDctIntra:
      return dctIntra();
   case kDctInter:
      return dctInter(false);
   case kDctBoost:
      return dctInter(true);
   case kIchIntra:
      return ichIntra();
   case kIchInter:
      return ichInter();
   case kMmapIntra:
      return mmapIntra();
   case kMmapInter:
      return mmapInter(false);
   case kMmapBoost:
      return mmapInter(true);
   case kSolid:
      return solid(false);
   case kSolidBoost:
      return solid(true);
   case kBlit:
      return blit();
   case kCacheReplayFull:
   case kCacheReplayNext:
   case kCacheReplayLinked:
   case kCacheReplayCch:
      return cacheReplay(opcodeOf(word));
   case kCacheLink:
      return cacheLink();
   case kCacheToggleBackcopy:
      return toggleBackCopy();
   case kSetQp:
      return setQp();
   case kSetQuantMatrix:
      return setQuantMatrix();
   case kSetQpMapping:
      return setQpMapping();
   case kToggleFlags:
      return toggleFlags();
   case kSkipOne:
      return skipOne();
   case kSkip:
      *moved = true;
      return skip();
   case kEof:
      *moved = true;
      // Moving block_ to the end makes the remaining blocks count as skipped, so decodeStream()
      // hands them to lazyCopy(). x_ and y_ keep their old values, and decode() resets them before
      // another stream starts.
      eof_ = true;
      block_ = blockCount_;
      return true;
   case kDelta:
      return delta();
   default:
      return false;
   }
}

// Reads a command word into word_ and the history; false when it is malformed.
bool SliceDecoder::readCommandWord()
{
   uint32_t startBit = in_.bitsRead();
   uint64_t word = commands_.decode(in_.eg(0));
   // The word is clamped rather than truncated, so an oversized code cannot turn into a valid
   // command in the history. The range test below uses the full 64-bit value.
   word_ = static_cast<uint32_t>(std::min<uint64_t>(word, UINT32_MAX));
   // Recorded before the word is validated, so that the report of failCommand() ends with the
   // command that failed.
   history_[commandCount_ % kHistorySize] = HistoryEntry{block_, word_, startBit};
   commandCount_++;
   return !in_.bad() && word <= kMaxCommandWord && opcodeOf(word_) < kOpcodeCount;
}

// Each outer pass collects one run of decoded blocks, which ends at a row change, a skip, the end
// command or the end of the slice. The run is marked as changed and the blocks passed over after
// it are lazily copied. If blocks 10 to 12 are decoded and a skip then moves to 20, blocks 10 to
// 12 are marked and 13 to 19 go to lazyCopy().
bool SliceDecoder::decodeStream(bool lazy)
{
   while (!eof_ && block_ < blockCount_) {
      uint32_t spanStart = block_;
      uint32_t spanEnd = block_;
      uint32_t row = y_;
      while (block_ < blockCount_) {
         if (!readCommandWord()) {
            return failCommand();
         }
         uint32_t before = block_;
         bool moved = false;
         if (!runCommand(word_, &moved)) {
            return failCommand();
         }
         if (moved) {
            spanEnd = before;
            break;
         }
         spanEnd = block_;
         if (y_ != row) {
            break;
         }
      }
      markSpan(spanStart, spanEnd);
      if (lazy) {
         lazyCopy(spanEnd, block_);
      }
   }
   // When the blocks ran out before an end command was seen, that command is still in the stream
   // and must be consumed.
   return eof_ || readTrailing();
}

// After the last block only the end command and switching back-copy off are accepted; anything
// else fails, including switching it on.
bool SliceDecoder::readTrailing()
{
   while (!eof_) {
      if (!readCommandWord()) {
         return failCommand();
      }
      uint32_t opcode = opcodeOf(word_);
      if (opcode == kEof) {
         eof_ = true;
      } else if (opcode == kCacheToggleBackcopy && backCopy_) {
         backCopy_ = false;
      } else {
         Warning("bad trailing cmd %d.  block %d/%d seenEOF %d\n", word_, block_, blockCount_,
                 eof_);
         return failCommand();
      }
   }
   return true;
}

// Decoded blocks are full 16x16 squares, but the framebuffer gets only the part inside the region.
// At width 100, column 6 writes 100 - 96 = 4 pixels per row.
void SliceDecoder::convertBlock(uint32_t block)
{
   uint32_t col = block % blocksPerRow_, row = block / blocksPerRow_;
   uint32_t rows = std::min(16u, sliceHeight_ - row * 16);
   uint32_t cols = std::min(16u, p_.width - col * 16);
   bool bgr = (p_.caps & kCapBgrPlanes) != 0;
   for (uint32_t y = 0; y < rows; y++) {
      uint64_t at = uint64_t{row * 16 + y} * stride_ + col * 16;
      const uint8_t *p0 = current_ + at;
      // The row offset is computed as a signed 64-bit value, so a negative framebuffer stride also
      // works.
      uint8_t *out = framebuffer_ + static_cast<int64_t>(row * 16 + y) * framebufferStride_ +
                     col * 16 * 4;
      convertRow(p0, p0 + planeSize_, p0 + 2 * static_cast<uint64_t>(planeSize_), out, cols, bgr);
   }
}

void SliceDecoder::markSpan(uint32_t first, uint32_t end)
{
   if (first >= end) {
      return;
   }
   // Conversion waits for the end of the frame: the loop filter of later blocks may still
   // change these blocks' edges, and each block is then converted once.
   for (uint32_t b = first; b < end; b++) {
      // The OR preserves a kConverted bit set by a tool: the value becomes 3, and decode()
      // converts only blocks whose value is exactly 1.
      toConvert_[b] |= kConvert;
   }
   VNCBitmask_SetBlockSpan(changed_, first % blocksPerRow_, first / blocksPerRow_, end - first);
}

// persistent_ lists the blocks changed by the previous frame. Only there does the current plane
// set, which is one frame older, differ from the reference, so skipped blocks outside the mask
// already hold the right pixels and need no copy.
void SliceDecoder::lazyCopy(uint32_t first, uint32_t end)
{
   for (uint32_t b = first; b < end; b++) {
      uint32_t col = b % blocksPerRow_, row = b / blocksPerRow_;
      if (VNCBitmask_TestBlock(persistent_, col, row)) {
         uint64_t at = uint64_t{row} * 16 * stride_ + col * 16;
         copyBlock(reference_ + at, current_ + at);
      }
   }
}

void SliceDecoder::copyUnchangedBlocks()
{
   lazyCopy(0, blockCount_);
}

void SliceDecoder::swapPlanes()
{
   std::swap(current_, reference_);
}

bool SliceDecoder::decode(uint8_t *framebuffer, int32_t framebufferStride, const uint8_t *data,
                          uint32_t len, VNCBitmask *changedMask)
{
   in_ = FlarnBitReader(data, len);
   changed_ = VNCBitmask_CreateSlice(changedMask, p_.firstBlockRow * 16, sliceHeight_);
   block_ = x_ = y_ = 0;
   eof_ = false;
   framebuffer_ = framebuffer + static_cast<int64_t>(framebufferStride) * p_.firstBlockRow * 16;
   framebufferStride_ = framebufferStride;
   bool ok = true;
   if (len > 0) {
      ok = decodeStream(true);
      // Further streams in the same payload start on a byte boundary and go over the slice again
      // from block 0, on top of the first stream's result. They run without the lazy copy: it
      // would overwrite blocks the first stream decoded with the previous frame's pixels.
      while (ok && (p_.caps & kCapMultislice) && in_.bytesRead() < len) {
         in_.alignToByte();
         block_ = x_ = y_ = 0;
         eof_ = false;
         ok = decodeStream(false);
      }
      if (ok && in_.overrun()) {
         ok = fail("slice %d: stream runs %u bits past its %u bytes\n", p_.sliceIndex,
                   in_.bitsRead() - 8 * len, len);
      }
      // Runs after a failed stream too, so spans marked before the failure still reach the
      // framebuffer. Zeroing the entries is what lets the next frame start without marks.
      for (uint32_t b = 0; b < blockCount_; b++) {
         if (toConvert_[b] != 0) {
            if (toConvert_[b] == kConvert) {
               convertBlock(b);
            }
            toConvert_[b] = 0;
         }
      }
      // The next frame's lazy copy needs to know where the two plane sets differ, which is exactly
      // the set of blocks changed now.
      VNCBitmask_Copy(persistent_, changed_);
   } else {
      // An unchanged frame brings the current planes level with the reference. Both sets are then
      // equal, so the mask is cleared and the swap below changes no visible pixels.
      copyUnchangedBlocks();
      VNCBitmask_Clear(persistent_);
   }
   // Must follow the conversion, which reads from current_. From here on referencePlanes() returns
   // the frame just decoded.
   swapPlanes();
   in_ = FlarnBitReader();
   VNCBitmask_Destroy(changed_);
   changed_ = nullptr;
   return ok;
}

} // namespace flarn
