// The client side of the update cache: numbered slots that record a sequence of rectangles,
// place the recorded blocks on the screen, and later copy blocks from a slot back to the screen
// (Replay) or from the screen into a slot (BackCopy). Block sets travel in the run-length wire
// form of vncBitmaskSerialize.h. Slot pixels are charged to the decoder's memory budget.

#include "vncDecodeInt.h"

#include "log.h"
#include "raster.h"
#include "util.h"
#include "vncBitmaskSerialize.h"
#include "vncUtil.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr uint32_t kBlock = 16;
// 12 bytes of rectangle header, then the op byte, a 16-bit slot and a 16-bit payload length: 12 +
// 1 + 2 + 2.
constexpr uint32_t kHeader = 17;
constexpr uint32_t kInitPayload = 14;
constexpr uint32_t kKnownFlags = 0x1c6;

enum : uint8_t { kInit = 0, kBegin = 1, kEnd = 2, kReplay = 3, kBackCopy = 6 };

// A dense bit string of n bits decoded from the wire form.
struct BlockBits {
   uint32_t *words = nullptr;
   uint32_t n = 0;

   // The extra word keeps the allocation non-empty even for zero bits; copySelected tells a
   // finished recording by its non-null map. For 33 bits this gives 2 + 1 = 3 words.
   BlockBits(uint32_t bits, const uint8_t *data, uint32_t length)
       : words(static_cast<uint32_t *>(UtilSafeCalloc0((bits + 31) / 32 + 1, 4))), n(bits)
   {
      VNCBitmask_DeserializeMask(words, n, data, length);
   }
   ~BlockBits() { free(words); }
   BlockBits(const BlockBits &) = delete;
   BlockBits &operator=(const BlockBits &) = delete;

   bool test(uint32_t i) const { return i < n && (words[i / 32] >> (i % 32) & 1) != 0; }
};

bool bit(const uint32_t *words, uint32_t i)
{
   return (words[i / 32] >> (i % 32) & 1) != 0;
}

// Copies a block of up to 16 x 16 pixels between buffers, clipped to the w x h limit at the
// destination and to both buffers.
void copyBlock(const VNCDecodeScreenBuffer &dst, uint32_t dx, uint32_t dy, uint32_t dw, uint32_t dh,
               const VNCDecodeScreenBuffer &src, uint32_t sx, uint32_t sy)
{
   // These tests must come before the unsigned subtractions below: with dx = 100 and a width of
   // 96, dst.width - dx would wrap to about 4 billion and no longer limit w.
   if (dx >= dst.width || dy >= dst.height || sx >= src.width || sy >= src.height) {
      return;
   }
   uint32_t w = std::min({dw, dst.width - dx, src.width - sx});
   uint32_t h = std::min({dh, dst.height - dy, src.height - sy});
   Raster_RectCopy(dst.pixels, dst.pitch, src.pixels, src.pitch, 4, sx, sy, dx, dy, w, h);
}

uint32_t slotColumns(const VNCDecodeCacheSlot &slot)
{
   // Rounds down, since only full 16-pixel columns are used: a width of 40 gives 2, and a width
   // under 16 gives 0, which the loops test before dividing.
   return slot.buffer.width / kBlock;
}

uint32_t slotRows(const VNCDecodeCacheSlot &slot)
{
   return (slot.buffer.height + kBlock - 1) / kBlock;
}

void next(VNCDecoder *dec)
{
   VNCDecodeGetNextUpdateRectangle(dec);
}

bool fail(VNCDecoder *dec, int32_t code)
{
   VNCDecodeHandleError(dec, code);
   return false;
}

void init(VNCDecoder *dec, const uint8_t *payload, uint32_t length)
{
   if (length != kInitPayload) {
      fail(dec, VNC_ERR_INVALID_OPERATION);
      return;
   }
   // The slots are freed before the request is checked, and the count stays 0 until the checks
   // pass, so after a refused init the other operations fail too.
   for (uint32_t i = 0; i < VNC_DECODE_MAX_CACHE_SLOTS; i++) {
      VNCDecodeFreeCacheSlot(dec, i);
   }
   dec->cache.slotCount = 0;
   const uint32_t flags = VNCDecodeGet32(payload + 4);
   const uint16_t slots = VNCDecodeGet16(payload + 8);
   const uint32_t kib = VNCDecodeGet32(payload + 10);
   if (slots > dec->options.updateCacheMaxSlots || kib > dec->options.updateCacheKiB) {
      fail(dec, VNC_ERR_REQUEST_TOO_LARGE);
      return;
   }
   if ((flags & ~kKnownFlags) != 0) {
      fail(dec, VNC_ERR_INVALID_OPERATION);
      return;
   }
   dec->cache.slotCount = slots;
   dec->cache.slotFlags = flags;
   next(dec);
}

void begin(VNCDecoder *dec, uint16_t slot, const uint8_t *payload, uint32_t length)
{
   VNCDecodeCacheState &cache = dec->cache;
   if (cache.slotCount == 0 || cache.recordingSlot >= 0 || slot >= cache.slotCount) {
      fail(dec, VNC_ERR_INVALID_OPERATION);
      return;
   }
   // The payload names slots to give up, one bit per slot. They and the slot itself are freed
   // before the size check, so their bytes count towards the room for the new recording.
   const BlockBits recycle(cache.slotCount, payload, length);
   for (uint32_t i = 0; i < cache.slotCount; i++) {
      if (recycle.test(i)) {
         VNCDecodeFreeCacheSlot(dec, i);
      }
   }
   VNCDecodeFreeCacheSlot(dec, slot);
   VNCDecodeScreenBuffer &b = cache.slots[slot].buffer;
   // Computed in 64 bits: a rectangle of 40000 x 30000 needs 4,800,000,000 bytes, more than 32
   // bits hold.
   const uint64_t size = (uint64_t)dec->rectW * dec->rectH * 4;
   if (size > cache.memoryBudget) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "update cache slot %u of %ux%u beyond the memory budget",
                   slot, dec->rectW, dec->rectH);
      fail(dec, VNC_ERR_CACHE_FULL);
      return;
   }
   b.width = dec->rectW;
   b.height = dec->rectH;
   b.pitch = b.width * 4;
   b.size = size;
   if (size > 0) {
      b.pixels = static_cast<uint8_t *>(UtilSafeCalloc0(1, size));
      cache.memoryBudget -= size;
   }
   cache.recordingSlot = slot;
   next(dec);
}

void end(VNCDecoder *dec, uint16_t slot, const uint8_t *payload, uint32_t length)
{
   VNCDecodeCacheState &cache = dec->cache;
   if (cache.slotCount == 0 || cache.recordingSlot != (int32_t)slot) {
      fail(dec, VNC_ERR_INVALID_OPERATION);
      return;
   }
   // Closed before the bounds check, so a failed end leaves no open recording; the slot then has
   // no map, and copySelected refuses it.
   cache.recordingSlot = -1;
   if (!VNCDecodeCheckEncodedRectBounds(dec, true)) {
      return;
   }
   VNCDecodeCacheSlot &s = cache.slots[slot];
   // The map has one bit per 16 x 16 block, row by row, partial edge blocks included: 40 x 20
   // pixels give 3 x 2 = 6 bits.
   const uint32_t cols = (dec->rectW + kBlock - 1) / kBlock;
   const uint32_t rows = (dec->rectH + kBlock - 1) / kBlock;
   {
      BlockBits map(cols * rows, payload, length);
      free(s.map);
      s.map = map.words;
      s.mapBits = map.n;
      map.words = nullptr;
   }
   // copySelected rebuilds cols and rows from these values to index the map, so they must change
   // together with it.
   s.placedX = dec->rectX;
   s.placedY = dec->rectY;
   s.placedWidth = dec->rectW;
   s.placedHeight = dec->rectH;
   const VNCDecodeScreenBuffer &target = *dec->currentBuffer;
   const uint32_t slotCols = slotColumns(s);
   uint32_t stored = 0;
   // Set bits are numbered in map order, and that number, not the screen position, gives a block's
   // place in the slot. With 2 slot columns, stored block 5 sits at column 5 % 2 = 1 and row 5 / 2
   // = 2, so at pixel (16, 32).
   for (uint32_t row = 0; row < rows && slotCols > 0; row++) {
      for (uint32_t col = 0; col < cols; col++) {
         if (!bit(s.map, row * cols + col)) {
            continue;
         }
         // Stops when the slot has no room left. Only the inner loop ends, but stored no longer
         // changes, so later rows stop at their first set bit.
         if (stored / slotCols >= slotRows(s)) {
            break;
         }
         const uint32_t x = col * kBlock;
         const uint32_t y = row * kBlock;
         copyBlock(target, s.placedX + x, s.placedY + y, std::min(kBlock, s.placedWidth - x),
                   std::min(kBlock, s.placedHeight - y), s.buffer, stored % slotCols * kBlock,
                   stored / slotCols * kBlock);
         VNCDecodeUpdateRect(dec, dec->currentEntry, s.placedX + x, s.placedY + y,
                             std::min(kBlock, s.placedWidth - x),
                             std::min(kBlock, s.placedHeight - y));
         stored++;
      }
   }
   next(dec);
}

// Replay (slot to screen) and BackCopy (screen to slot) of the selected stored blocks.
void copySelected(VNCDecoder *dec, uint8_t op, uint16_t slot, const uint8_t *payload,
                  uint32_t length)
{
   VNCDecodeCacheState &cache = dec->cache;
   // The slot index is tested before the array is read. Width and map together demand a recording
   // that was begun and ended, and was not empty.
   const bool valid = cache.slotCount > 0 && cache.recordingSlot < 0 && slot < cache.slotCount &&
                      cache.slots[slot].buffer.width > 0 && cache.slots[slot].map != nullptr;
   if (!valid) {
      if (op == kBackCopy) {
         VNCDecodeLog(dec, VLK_LOG_INFO, "      buffer.width=%u",
                      slot < VNC_DECODE_MAX_CACHE_SLOTS ? cache.slots[slot].buffer.width : 0);
      }
      fail(dec, VNC_ERR_INVALID_OPERATION);
      return;
   }
   if (!VNCDecodeCheckEncodedRectBounds(dec, true)) {
      return;
   }
   VNCDecodeCacheSlot &s = cache.slots[slot];
   const uint32_t cols = (s.placedWidth + kBlock - 1) / kBlock;
   const uint32_t rows = (s.placedHeight + kBlock - 1) / kBlock;
   uint32_t storedCount = 0;
   // The payload's selection holds one bit per stored block, not per map position, so its length
   // is the number of set map bits.
   for (uint32_t i = 0; i < s.mapBits; i++) {
      storedCount += bit(s.map, i);
   }
   const BlockBits selection(storedCount, payload, length);
   const VNCDecodeScreenBuffer &screen = *dec->currentBuffer;
   const uint32_t slotCols = slotColumns(s);
   uint32_t stored = 0;
   for (uint32_t row = 0; row < rows && slotCols > 0; row++) {
      for (uint32_t col = 0; col < cols; col++) {
         if (!bit(s.map, row * cols + col)) {
            continue;
         }
         if (stored / slotCols >= slotRows(s)) {
            break;
         }
         const uint32_t x = s.placedX + col * kBlock;
         const uint32_t y = s.placedY + row * kBlock;
         const uint32_t w = std::min(kBlock, s.placedWidth - col * kBlock);
         const uint32_t h = std::min(kBlock, s.placedHeight - row * kBlock);
         const uint32_t sx = stored % slotCols * kBlock;
         const uint32_t sy = stored / slotCols * kBlock;
         // With map bits 1, 4 and 5 set, selection bit 1 stands for map block 4.
         if (selection.test(stored)) {
            if (op == kReplay) {
               copyBlock(screen, x, y, w, h, s.buffer, sx, sy);
               // The reported area is clipped to the screen as the copy is: on a screen 100 wide,
               // a block at x = 96 reports 4 pixels, and one that starts outside reports 0.
               VNCDecodeUpdateRect(dec, dec->currentEntry, x, y,
                                   x < screen.width ? std::min(w, screen.width - x) : 0,
                                   y < screen.height ? std::min(h, screen.height - y) : 0);
            } else {
               copyBlock(s.buffer, sx, sy, w, h, screen, x, y);
            }
         }
         // Unselected blocks are counted too, since each keeps its place in the slot.
         stored++;
      }
   }
   next(dec);
}

void readUpdateCacheData(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   const uint8_t op = item[12];
   const uint16_t slot = VNCDecodeGet16(item + 13);
   const uint32_t payloadLength = VNCDecodeGet16(item + 15);
   // The header must already be there, as its fields are read before this test. With too few bytes
   // the function passes itself as the continuation and parses the item again; a 14-byte payload
   // waits for 17 + 14 = 31.
   if (length < kHeader + payloadLength) {
      VNCDecodeReadMoreInt(dec, readUpdateCacheData, kHeader + payloadLength);
      return;
   }
   const uint8_t *payload = item + kHeader;
   switch (op) {
   case kInit:
      init(dec, payload, payloadLength);
      break;
   case kBegin:
      begin(dec, slot, payload, payloadLength);
      break;
   case kEnd:
      end(dec, slot, payload, payloadLength);
      break;
   default:
      copySelected(dec, op, slot, payload, payloadLength);
      break;
   }
}

} // namespace

void VNCDecodeReadUpdateCacheRect(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   if (dec->options.disabledEncodings[VNC_CAP_UPDATE_CACHE]) {
      VNCDecodeHandleError(dec, VNC_ERR_INVALID_OPERATION);
      return;
   }
   const uint8_t op = item[12];
   if (op != kInit && op != kBegin && op != kEnd && op != kReplay && op != kBackCopy) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "      unsupported op: %d, slot: %d", op,
                   VNCDecodeGet16(item + 13));
      VNCDecodeHandleError(dec, VNC_ERR_UNSUPPORTED_SERVER_MESSAGE);
      return;
   }
   readUpdateCacheData(dec, item, length);
}

// Gives the slot's bytes back to the budget and resets it to the empty state, so freeing an empty
// slot or the same slot twice changes nothing. The index is not checked here.
void VNCDecodeFreeCacheSlot(VNCDecoder *dec, uint32_t slot)
{
   VNCDecodeCacheSlot &s = dec->cache.slots[slot];
   if (s.buffer.pixels != nullptr) {
      dec->cache.memoryBudget += s.buffer.size;
   }
   free(s.buffer.pixels);
   free(s.map);
   s = VNCDecodeCacheSlot{};
}

bool VNCDecodeCacheRecording(const VNCDecoder *dec)
{
   return dec->cache.recordingSlot >= 0;
}

VNCDecodeScreenBuffer *VNCDecodeCacheRecordingBuffer(VNCDecoder *dec)
{
   // Valid only while VNCDecodeCacheRecording returns true; otherwise recordingSlot is negative
   // and must not be used as an index.
   return &dec->cache.slots[dec->cache.recordingSlot].buffer;
}
