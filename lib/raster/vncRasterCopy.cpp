// Masked, compared, repaired and rotated copies of 16x16 pixel blocks.

#include "vncRasterCopy.h"

#include "log.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <smmintrin.h>

namespace {

// Copies 16x16 blocks whose bit is set in a change mask, with optional comparison, repair from
// another image and rotation. The exported copy functions differ only in what they pass to
// makeJob; run hands the Job to runUnrotated or runRotated, which return the number of blocks
// counted as changed. When comparing, they clear the bits of blocks that proved equal, so the mask
// is both input and output. Further helpers mark rectangles in a mask, merge masks and copy a
// whole frame without one.
constexpr int32_t kBlock = 16;
// Leaves the top byte of a 32-bit pixel out of comparisons; copies still carry it along.
constexpr uint32_t kLow24 = 0x00ffffff;

bool haveSse41()
{
   // Asked once and kept. streamRow64 may run only when this is true, as it uses an SSE4.1
   // instruction.
   static const bool have = __builtin_cpu_supports("sse4.1");
   return have;
}

// col and row count blocks, not pixels. Bits run from the lowest up: column 10 is bit 2 of byte 1.
bool testBit(const void *mask, uint32_t pitch, int32_t col, int32_t row)
{
   const auto *bytes = static_cast<const uint8_t *>(mask) + static_cast<size_t>(row) * pitch;
   return (bytes[col >> 3] >> (col & 7)) & 1;
}

void clearBit(void *mask, uint32_t pitch, int32_t col, int32_t row)
{
   auto *bytes = static_cast<uint8_t *>(mask) + static_cast<size_t>(row) * pitch;
   bytes[col >> 3] &= static_cast<uint8_t>(~(1u << (col & 7)));
}

// Equal 16-pixel rows of 32-bit pixels on their low 24 bits.
inline bool equalRow16(const uint8_t *a, const uint8_t *b)
{
   const __m128i low = _mm_set1_epi32(static_cast<int>(kLow24));
   __m128i diff = _mm_setzero_si128();
   for (int i = 0; i < 4; i++) {
      __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a) + i);
      __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b) + i);
      diff = _mm_or_si128(diff, _mm_xor_si128(va, vb));
   }
   diff = _mm_and_si128(diff, low);
   return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xffff;
}

bool equalPixel(const uint8_t *a, const uint8_t *b)
{
   uint32_t pa;
   uint32_t pb;
   memcpy(&pa, a, 4);
   memcpy(&pb, b, 4);
   return ((pa ^ pb) & kLow24) == 0;
}

bool equalRow(const uint8_t *a, const uint8_t *b, int32_t pixels, int32_t bytesPerPixel)
{
   // The low-24-bit rule holds for 4-byte pixels only; other sizes must match in every byte.
   if (bytesPerPixel != 4) {
      return memcmp(a, b, static_cast<size_t>(pixels) * bytesPerPixel) == 0;
   }
   if (pixels == kBlock) {
      return equalRow16(a, b);
   }
   for (int32_t i = 0; i < pixels; i++) {
      if (!equalPixel(a + 4 * i, b + 4 * i)) {
         return false;
      }
   }
   return true;
}

// Copies one 64-byte row reading the source with non-temporal loads (16-byte aligned source).
__attribute__((target("sse4.1"))) void streamRow64(uint8_t *dst, const uint8_t *src)
{
   auto *s = reinterpret_cast<__m128i *>(const_cast<uint8_t *>(src));
   auto *d = reinterpret_cast<__m128i *>(dst);
   // This load faults on an address that is not a multiple of 16, so callers test the source
   // first.
   __m128i v0 = _mm_stream_load_si128(s);
   __m128i v1 = _mm_stream_load_si128(s + 1);
   __m128i v2 = _mm_stream_load_si128(s + 2);
   __m128i v3 = _mm_stream_load_si128(s + 3);
   _mm_storeu_si128(d, v0);
   _mm_storeu_si128(d + 1, v1);
   _mm_storeu_si128(d + 2, v2);
   _mm_storeu_si128(d + 3, v3);
}

// One copy request for all variants. repair may be null. cmp is what src is compared with and what
// unchanged blocks are repaired from; it equals dst for callers without a separate image. Strides
// are signed byte counts.
struct Job {
   uint32_t *mask;
   uint32_t maskPitch;
   const uint32_t *repair;
   uint32_t repairPitch;
   uint8_t *dst;
   int32_t dstStride;
   const uint8_t *src;
   int32_t srcStride;
   const uint8_t *cmp;
   int32_t cmpStride;
   int32_t x, y, width, height;
   int32_t bytesPerPixel;
   bool compare;
   bool streamingLoads;
   int32_t rotation;
};

// Widening to ptrdiff_t before multiplying keeps large offsets from overflowing int32_t and lets a
// negative stride step backwards.
uint8_t *at(uint8_t *base, int32_t stride, int32_t x, int32_t y, int32_t bpp)
{
   return base + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(x) * bpp;
}

const uint8_t *at(const uint8_t *base, int32_t stride, int32_t x, int32_t y, int32_t bpp)
{
   return base + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(x) * bpp;
}

void copyRow(uint8_t *d, const uint8_t *s, size_t bytes)
{
   if (d != s) {
      memmove(d, s, bytes);
   }
}

// 64 bytes from s to d with 128-bit loads and stores.
void copy64(uint8_t *d, const uint8_t *s)
{
   const auto *sv = reinterpret_cast<const __m128i *>(s);
   auto *dv = reinterpret_cast<__m128i *>(d);
   // All 64 bytes are read before the first store, so overlapping ranges still copy correctly.
   __m128i v0 = _mm_loadu_si128(sv), v1 = _mm_loadu_si128(sv + 1);
   __m128i v2 = _mm_loadu_si128(sv + 2), v3 = _mm_loadu_si128(sv + 3);
   _mm_storeu_si128(dv, v0);
   _mm_storeu_si128(dv + 1, v1);
   _mm_storeu_si128(dv + 2, v2);
   _mm_storeu_si128(dv + 3, v3);
}

// Per-block state of one band of block rows while its pixel rows are walked.
constexpr uint8_t kChanged = 1; // change-mask bit
constexpr uint8_t kRepair = 2;  // repair-mask bit
constexpr uint8_t kCopying = 4; // a difference was seen (or no compare): rows are copied
// Bounds the state array on the stack. 256 blocks are 4096 pixels; wider bands are walked in
// several chunks.
constexpr int32_t kChunkBlocks = 256;

// The unrotated copies walk each band of block rows pixel row by pixel row across its blocks,
// so that memory is read in address order; every block still sees its own rows in order.
uint32_t runUnrotated(const Job &j)
{
   const int32_t bpp = j.bytesPerPixel;
   const int32_t right = j.x + j.width;
   const int32_t bottom = j.y + j.height;
   // Blocks lie on a grid that starts at pixel 0, not at j.x, to agree with the mask bits. With x
   // = 20 and width = 30 the columns are 1 to 3, holding pixels 20-31, 32-47 and 48-49. x and y
   // must not be negative.
   const int32_t firstCol = j.x / kBlock;
   const int32_t endCol = (right + kBlock - 1) / kBlock;
   const bool canStream = j.streamingLoads && bpp == 4 && haveSse41();
   uint32_t counted = 0;
   uint8_t state[kChunkBlocks];
   for (int32_t br = j.y / kBlock; br * kBlock < bottom; br++) {
      const int32_t y0 = std::max(br * kBlock, j.y);
      const int32_t y1 = std::min(br * kBlock + kBlock, bottom);
      for (int32_t chunk = firstCol; chunk < endCol; chunk += kChunkBlocks) {
         const int32_t n = std::min(kChunkBlocks, endCol - chunk);
         bool any = false;
         for (int32_t k = 0; k < n; k++) {
            uint8_t st = 0;
            if (testBit(j.mask, j.maskPitch, chunk + k, br)) {
               // Without comparison a changed block starts out copying, so the compare step below
               // is skipped for it.
               st |= kChanged | (j.compare ? 0 : kCopying);
            }
            if (j.repair != nullptr && testBit(j.repair, j.repairPitch, chunk + k, br)) {
               st |= kRepair;
            }
            state[k] = st;
            any |= st != 0;
         }
         if (!any) {
            continue;
         }
         for (int32_t row = y0; row < y1; row++) {
            for (int32_t k = 0; k < n; k++) {
               uint8_t &st = state[k];
               if (st == 0) {
                  continue;
               }
               const int32_t bc = chunk + k;
               const int32_t x0 = std::max(bc * kBlock, j.x);
               const int32_t x1 = std::min(bc * kBlock + kBlock, right);
               const bool full = bpp == 4 && x1 - x0 == kBlock;
               uint8_t *d = at(j.dst, j.dstStride, x0, row, bpp);
               // Only the repair bit is set here, so the block is restored from cmp and src is not
               // read.
               if ((st & kChanged) == 0) {
                  const uint8_t *c = at(j.cmp, j.cmpStride, x0, row, bpp);
                  if (full) {
                     copy64(d, c);
                  } else {
                     copyRow(d, c, static_cast<size_t>(x1 - x0) * bpp);
                  }
                  continue;
               }
               const uint8_t *s = at(j.src, j.srcStride, x0, row, bpp);
               if ((st & kCopying) == 0) {
                  const uint8_t *c = at(j.cmp, j.cmpStride, x0, row, bpp);
                  // The first differing row switches the block to copying for good: if rows 0 to 4
                  // match and row 5 differs, rows 5 to 15 are copied without further comparison.
                  if (full ? !equalRow16(s, c) : !equalRow(s, c, x1 - x0, bpp)) {
                     st |= kCopying;
                  }
               }
               // Skipping a matching row relies on dst already holding what cmp holds. Where the
               // repair bit is set that is not assumed, and the row is copied although it is
               // equal.
               if ((st & (kCopying | kRepair)) == 0) {
                  continue;
               }
               // Tested for every row, since the stride can change the alignment from one row to
               // the next.
               if (full && canStream && (reinterpret_cast<uintptr_t>(s) & 15) == 0) {
                  streamRow64(d, s);
               } else if (full) {
                  copy64(d, s);
               } else {
                  copyRow(d, s, static_cast<size_t>(x1 - x0) * bpp);
               }
            }
         }
         // The change bit can be settled only after the last row. A block that never differed
         // loses it and is not counted, even if its rows were copied for repair; blocks with just
         // a repair bit are not counted either.
         for (int32_t k = 0; k < n; k++) {
            if ((state[k] & kChanged) == 0) {
               continue;
            }
            if (state[k] & kCopying) {
               counted++;
            } else {
               clearBit(j.mask, j.maskPitch, chunk + k, br);
            }
         }
      }
   }
   return counted;
}

// A rotated changed block, pixel by pixel; returns whether it is counted.
bool rotateBlock(const Job &j, bool repairBit, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
   bool differs = !j.compare;
   for (int32_t row = y0; row < y1; row++) {
      for (int32_t col = x0; col < x1; col++) {
         int32_t sx;
         int32_t sy;
         // The loops run over destination pixels and look up the source pixel for each, so the
         // turned image has no gaps.
         VNCRaster_RotatePoint(col, row, &sx, &sy, j.width, j.height, j.rotation);
         const uint8_t *s = at(j.src, j.srcStride, sx, sy, 4);
         if (!differs) {
            // cmp is read at the destination position, so it must have the destination's
            // orientation. Pixels before the first difference are left alone unless repairBit is
            // set; from there on all are copied.
            differs = !equalPixel(s, at(j.cmp, j.cmpStride, col, row, 4));
            if (!differs && !repairBit) {
               continue;
            }
         }
         memcpy(at(j.dst, j.dstStride, col, row, 4), s, 4);
      }
   }
   return differs;
}

// A rotated changed block, pixel by pixel, and the repair copy of unchanged blocks.
uint32_t runRotated(const Job &j)
{
   uint32_t counted = 0;
   for (int32_t br = 0; br * kBlock < j.height; br++) {
      // makeJob has set the origin to 0, so blocks are cut only at the right and bottom edges.
      const int32_t y0 = br * kBlock;
      const int32_t y1 = std::min(y0 + kBlock, j.height);
      for (int32_t bc = 0; bc * kBlock < j.width; bc++) {
         const int32_t x0 = bc * kBlock;
         const int32_t x1 = std::min(x0 + kBlock, j.width);
         bool changed = testBit(j.mask, j.maskPitch, bc, br);
         bool repairBit = j.repair != nullptr && testBit(j.repair, j.repairPitch, bc, br);
         if (!changed) {
            // With repairBit clear the loop does not start, and the unchanged block is left as it
            // is.
            for (int32_t row = y0; row < y1 && repairBit; row++) {
               copyRow(at(j.dst, j.dstStride, x0, row, 4), at(j.cmp, j.cmpStride, x0, row, 4),
                       static_cast<size_t>(x1 - x0) * 4);
            }
            continue;
         }
         if (rotateBlock(j, repairBit, x0, y0, x1, y1)) {
            counted++;
         } else {
            clearBit(j.mask, j.maskPitch, bc, br);
         }
      }
   }
   return counted;
}

int run(const Job &j)
{
   // Checked before the empty-size return, so a bad rotation is caught even for an empty
   // rectangle.
   if (j.rotation < 0 || j.rotation > 3) {
      NOT_REACHED();
   }
   if (j.width <= 0 || j.height <= 0) {
      return 0;
   }
   uint32_t counted = j.rotation == 0 ? runUnrotated(j) : runRotated(j);
   // Streaming loads can be weakly ordered; the fence completes them before later memory accesses.
   // It depends on the flag alone, even if no row met the conditions for streamRow64.
   if (j.streamingLoads) {
      _mm_mfence();
   }
   return static_cast<int>(counted);
}

Job makeJob(uint32_t *mask, uint32_t maskPitch, const uint32_t *repair, uint32_t repairPitch,
            uint8_t *dst, int32_t dstStride, const uint8_t *src, int32_t srcStride,
            const uint8_t *cmp, int32_t cmpStride, int32_t x, int32_t y, int32_t width,
            int32_t height, int32_t bitsPerPixel, bool compare, bool streamingLoads,
            int32_t rotation)
{
   // The initialisers go by position and must follow the field order of Job.
   Job j{mask,
         maskPitch,
         repair,
         repairPitch,
         dst,
         dstStride,
         src,
         srcStride,
         cmp,
         cmpStride,
         x,
         y,
         width,
         height,
         bitsPerPixel / 8,
         compare,
         streamingLoads,
         rotation};
   // For rotated jobs the caller's x, y, bitsPerPixel and streamingLoads have no effect.
   if (rotation != 0) {
      j.x = 0;
      j.y = 0;
      j.bytesPerPixel = 4;
      j.streamingLoads = false;
   }
   // A depth below 8 bits divides to 0 and falls back to 4 bytes per pixel.
   if (j.bytesPerPixel <= 0) {
      j.bytesPerPixel = 4;
   }
   return j;
}

} // namespace

extern "C" {

// Copies the changed blocks within the rectangle and leaves the mask as it was. dst only fills the
// cmp field: without comparison or repair it is not read.
int VNCRaster_CopyMasked(uint32_t *mask, uint32_t maskPitch, uint8_t *dst, int32_t dstStride,
                         const uint8_t *src, int32_t srcStride, int32_t x, int32_t y, int32_t width,
                         int32_t height, int32_t bitsPerPixel, bool streamingLoads)
{
   return run(makeJob(mask, maskPitch, nullptr, 0, dst, dstStride, src, srcStride, dst, dstStride,
                      x, y, width, height, bitsPerPixel, false, streamingLoads, 0));
}

// dst doubles as the comparison image, so a block that already matches is not written and loses
// its mask bit.
int VNCRaster_CompareCopyMasked(uint32_t *mask, uint32_t maskPitch, uint8_t *dst, int32_t dstStride,
                                const uint8_t *src, int32_t srcStride, int32_t x, int32_t y,
                                int32_t width, int32_t height, int32_t bitsPerPixel,
                                bool streamingLoads)
{
   return run(makeJob(mask, maskPitch, nullptr, 0, dst, dstStride, src, srcStride, dst, dstStride,
                      x, y, width, height, bitsPerPixel, true, streamingLoads, 0));
}

// Blocks marked only in repairMask come from cmp; where both bits are set, src wins.
int VNCRaster_RepairAndCopy(uint32_t *mask, uint32_t maskPitch, const uint32_t *repairMask,
                            uint32_t repairPitch, uint8_t *dst, int32_t dstStride,
                            const uint8_t *src, int32_t srcStride, const uint8_t *cmp,
                            int32_t cmpStride, int32_t x, int32_t y, int32_t width, int32_t height,
                            int32_t bitsPerPixel, bool streamingLoads)
{
   return run(makeJob(mask, maskPitch, repairMask, repairPitch, dst, dstStride, src, srcStride, cmp,
                      cmpStride, x, y, width, height, bitsPerPixel, false, streamingLoads, 0));
}

// A block marked in both masks is written from src in full, even if the comparison then clears its
// change bit.
int VNCRaster_RepairAndCompareCopy(uint32_t *mask, uint32_t maskPitch, const uint32_t *repairMask,
                                   uint32_t repairPitch, uint8_t *dst, int32_t dstStride,
                                   const uint8_t *src, int32_t srcStride, const uint8_t *cmp,
                                   int32_t cmpStride, int32_t x, int32_t y, int32_t width,
                                   int32_t height, int32_t bitsPerPixel, bool streamingLoads)
{
   return run(makeJob(mask, maskPitch, repairMask, repairPitch, dst, dstStride, src, srcStride, cmp,
                      cmpStride, x, y, width, height, bitsPerPixel, true, streamingLoads, 0));
}

// width and height are the destination's; for rotations 1 and 3 the source is height pixels wide
// and width pixels high. Rotation 0 takes the unrotated path, where x, y and the depth count
// again.
int VNCRaster_RotateCopyMasked(uint32_t *mask, uint32_t maskPitch, uint8_t *dst, int32_t dstStride,
                               const uint8_t *src, int32_t srcStride, int32_t x, int32_t y,
                               int32_t width, int32_t height, int32_t bitsPerPixel,
                               bool streamingLoads, int32_t rotation)
{
   return run(makeJob(mask, maskPitch, nullptr, 0, dst, dstStride, src, srcStride, dst, dstStride,
                      x, y, width, height, bitsPerPixel, false, streamingLoads, rotation));
}

int VNCRaster_RotateCompareCopyMasked(uint32_t *mask, uint32_t maskPitch, uint8_t *dst,
                                      int32_t dstStride, const uint8_t *src, int32_t srcStride,
                                      int32_t x, int32_t y, int32_t width, int32_t height,
                                      int32_t bitsPerPixel, bool streamingLoads, int32_t rotation)
{
   return run(makeJob(mask, maskPitch, nullptr, 0, dst, dstStride, src, srcStride, dst, dstStride,
                      x, y, width, height, bitsPerPixel, true, streamingLoads, rotation));
}

// Repair copies are not turned, because cmp shares the destination's layout; only src is read
// through the rotation.
int VNCRaster_RotateRepairAndCopy(uint32_t *mask, uint32_t maskPitch, const uint32_t *repairMask,
                                  uint32_t repairPitch, uint8_t *dst, int32_t dstStride,
                                  const uint8_t *src, int32_t srcStride, const uint8_t *cmp,
                                  int32_t cmpStride, int32_t x, int32_t y, int32_t width,
                                  int32_t height, int32_t bitsPerPixel, bool streamingLoads,
                                  int32_t rotation)
{
   return run(makeJob(mask, maskPitch, repairMask, repairPitch, dst, dstStride, src, srcStride, cmp,
                      cmpStride, x, y, width, height, bitsPerPixel, false, streamingLoads,
                      rotation));
}

int VNCRaster_RotateRepairAndCompareCopy(uint32_t *mask, uint32_t maskPitch,
                                         const uint32_t *repairMask, uint32_t repairPitch,
                                         uint8_t *dst, int32_t dstStride, const uint8_t *src,
                                         int32_t srcStride, const uint8_t *cmp, int32_t cmpStride,
                                         int32_t x, int32_t y, int32_t width, int32_t height,
                                         int32_t bitsPerPixel, bool streamingLoads,
                                         int32_t rotation)
{
   return run(makeJob(mask, maskPitch, repairMask, repairPitch, dst, dstStride, src, srcStride, cmp,
                      cmpStride, x, y, width, height, bitsPerPixel, true, streamingLoads,
                      rotation));
}

void VNCRaster_SetMaskXYWH(uint8_t *maskBytes, uint32_t maskPitch, int32_t x, int32_t y,
                           int32_t width, int32_t height)
{
   if (width <= 0 || height <= 0) {
      return;
   }
   // Rounds outward, so a partly covered block is marked too. x = 20 and width = 30 give c0 = 1
   // and c1 = 4, masks 0xfe and 0x0f, and thus bits 0x0e. Nothing is clipped: the rectangle must
   // lie within the mask.
   int32_t c0 = x / kBlock;
   int32_t c1 = (x + width + kBlock - 1) / kBlock; // exclusive
   int32_t r0 = y / kBlock;
   int32_t r1 = (y + height + kBlock - 1) / kBlock;
   int32_t firstByte = c0 >> 3;
   int32_t lastByte = (c1 - 1) >> 3;
   uint8_t firstMask = static_cast<uint8_t>(0xffu << (c0 & 7));
   uint8_t lastMask = static_cast<uint8_t>(0xffu >> (7 - ((c1 - 1) & 7)));
   for (int32_t r = r0; r < r1; r++) {
      uint8_t *row = maskBytes + static_cast<size_t>(r) * maskPitch;
      if (firstByte == lastByte) {
         row[firstByte] |= firstMask & lastMask;
         continue;
      }
      // The edge bytes are merged so that bits already set outside the span survive. For x = 0 and
      // width = 400, bytes 0 to 2 become 0xff and byte 3 gains bit 0.
      row[firstByte] |= firstMask;
      for (int32_t b = firstByte + 1; b < lastByte; b++) {
         row[b] = 0xff;
      }
      row[lastByte] |= lastMask;
   }
}

// Moves the rectangle into the turned frame, whose size is frameWidth by frameHeight, and marks it
// there. Subtracting position and extent together yields a top-left corner again.
void VNCRaster_RotateSetMaskXYWH(uint32_t *mask, uint32_t maskPitch, int32_t x, int32_t y,
                                 int32_t w, int32_t h, int32_t frameWidth, int32_t frameHeight,
                                 int32_t rotation)
{
   int32_t mx;
   int32_t my;
   int32_t mw;
   int32_t mh;
   switch (rotation) {
   case 0:
      mx = x, my = y, mw = w, mh = h;
      break;
   case 1:
      // In a 100x50 frame, x = 10, y = 5, w = 20, h = 8 becomes x = 87, y = 10, 8 wide and 20
      // high.
      mx = frameWidth - y - h, my = x, mw = h, mh = w;
      break;
   case 2:
      mx = frameWidth - x - w, my = frameHeight - y - h, mw = w, mh = h;
      break;
   case 3:
      mx = y, my = frameHeight - x - w, mw = h, mh = w;
      break;
   default:
      NOT_REACHED();
   }
   Warning("VNCRaster_SetMaskXYWH(%d, %d, %d, %d)\n", mx, my, mw, mh);
   VNCRaster_SetMaskXYWH(reinterpret_cast<uint8_t *>(mask), maskPitch, mx, my, mw, mh);
}

// count is in 32-bit words, not bytes; words receives the result, and neither array needs 16-byte
// alignment.
void VNCRaster_MaskUnion(uint32_t *words, const uint32_t *otherWords, uint32_t count)
{
   uint32_t i = 0;
   for (; i + 4 <= count; i += 4) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(words + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(otherWords + i));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(words + i), _mm_or_si128(a, b));
   }
   for (; i < count; i++) {
      words[i] |= otherWords[i];
   }
}

void VNCRaster_FullscreenCopy(uint8_t *dst, int32_t dstStride, const uint8_t *src,
                              int32_t srcStride, int32_t width, int32_t height, int32_t ignored,
                              bool streamingLoads, bool streamingStores)
{
   (void)ignored;
   if (width <= 0 || height <= 0) {
      return;
   }
   // Streaming loads are used only along with streaming stores; otherwise memcpy moves the groups.
   const bool streamIn = streamingLoads && streamingStores && haveSse41();
   // A width of 100 gives 6 groups of 64 bytes and a tail of 16 bytes.
   const size_t groups = static_cast<size_t>(width) / kBlock;
   const size_t tail = (static_cast<size_t>(width) % kBlock) * 4;
   for (int32_t row = 0; row < height; row++) {
      uint8_t *d = at(dst, dstStride, 0, row, 4);
      const uint8_t *s = at(src, srcStride, 0, row, 4);
      for (size_t g = 0; g < groups; g++, d += 64, s += 64) {
         if (!streamingStores) {
            memcpy(d, s, 64);
            continue;
         }
         __m128i v[4];
         if (streamIn && (reinterpret_cast<uintptr_t>(s) & 15) == 0) {
            uint8_t tmp[64] __attribute__((aligned(16)));
            // streamRow64 writes to memory, so the pixels pass through a buffer on their way to
            // the stores below.
            streamRow64(tmp, s);
            memcpy(v, tmp, 64);
         } else {
            for (int i = 0; i < 4; i++) {
               v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s) + i);
            }
         }
         // _mm_stream_si128 needs a 16-byte aligned address; other destinations get ordinary
         // stores.
         bool aligned = (reinterpret_cast<uintptr_t>(d) & 15) == 0;
         for (int i = 0; i < 4; i++) {
            if (aligned) {
               _mm_stream_si128(reinterpret_cast<__m128i *>(d) + i, v[i]);
            } else {
               _mm_storeu_si128(reinterpret_cast<__m128i *>(d) + i, v[i]);
            }
         }
      }
      // The loop has moved d and s just past the last group; a tail of 0 copies nothing.
      memcpy(d, s, tail);
   }
   if (streamingStores) {
      // Non-temporal stores are weakly ordered; the fence makes them visible before any store that
      // follows.
      _mm_sfence();
   }
}

// Finds the source point for a destination point, with width and height those of the destination.
// For 100x50, point (0, 0) comes from (49, 0) at rotation 1, (99, 49) at 2 and (0, 99) at 3.
void VNCRaster_RotatePoint(int32_t x, int32_t y, int32_t *outX, int32_t *outY, int32_t width,
                           int32_t height, int32_t rotation)
{
   switch (rotation) {
   case 0:
      *outX = x, *outY = y;
      break;
   case 1:
      *outX = height - 1 - y, *outY = x;
      break;
   case 2:
      *outX = width - 1 - x, *outY = height - 1 - y;
      break;
   case 3:
      *outX = y, *outY = width - 1 - x;
      break;
   default:
      NOT_REACHED();
   }
}

} // extern "C"
