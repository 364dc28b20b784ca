// Block bitmasks: creation, single blocks, whole-mask and rectangle operations, resampling.

#include "vncBitmaskInt.h"

#include "util.h"
#include "vlkAssert.h"
#include "vncRasterCopy.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <emmintrin.h>

namespace bitmask {

// Writes n bits of one row as a masked edge word, whole words, then another masked edge word.
// Nothing is clipped here: col + n must stay within the row's columns, or padding bits and then
// the next row would be written. With col 30 and n 5, bits 30 and 31 of word 0 and bits 0 to 2 of
// word 1 change.
void setSpan(VNCBitmask *bm, uint32_t col, uint32_t row, uint32_t n, bool value)
{
   // With col 0 and n 0, col + n - 1 would wrap and give a word index far outside the mask.
   // Callers such as the intersect and expand functions depend on this check and pass zero
   // lengths.
   if (n == 0) {
      return;
   }
   uint32_t *w = bm->words + row * bm->pitch;
   uint32_t first = col >> 5;
   uint32_t last = (col + n - 1) >> 5;
   auto apply = [value](uint32_t &target, uint32_t bits) {
      target = value ? (target | bits) : (target & ~bits);
   };
   // Inside one word both bounds have to go into a single mask; the two edge writes below would
   // together change bits outside the span.
   if (first == last) {
      apply(w[first], bitRange(col & 31, ((col + n - 1) & 31) + 1));
      return;
   }
   apply(w[first], bitRange(col & 31, 32));
   for (uint32_t i = first + 1; i < last; i++) {
      w[i] = value ? ~0u : 0u;
   }
   apply(w[last], bitRange(0, ((col + n - 1) & 31) + 1));
}

} // namespace bitmask

using namespace bitmask;

namespace {

uint32_t log2Of(uint32_t blockSize)
{
   switch (blockSize) {
   case 8:
      return 3;
   case 16:
      return 4;
   case 32:
      return 5;
   default:
      NOT_REACHED();
   }
}

// Round-up multiplier for unsigned 32-bit division by d (Hacker's Delight, unsigned magic).
void divisionConstants(uint32_t d, VNCBitmask *bm)
{
   // A mask without columns has rowBits 0. It keeps zero constants, because the division by d
   // below cannot be done for it.
   bm->divMagic = 0;
   bm->divAdd = 0;
   bm->divShift = 0;
   if (d == 0) {
      return;
   }
   bool add = false;
   uint32_t p = 31;
   uint32_t q = 0x7fffffffu / d;
   uint32_t r = 0x7fffffffu - q * d;
   uint32_t delta;
   // q and r stay the quotient and remainder of 2^p - 1 by d while p grows, which avoids wider
   // arithmetic. The loop ends once the power of two covers the rounding error delta. For d = 32
   // it stops after one pass with p = 32 and q = 2^27 - 1, so divMagic is 2^27 and divShift is 0:
   // n * 2^27 >> 32 equals n / 32.
   do {
      p++;
      if (r + 1 >= d - r) {
         // From this size on, the final multiplier q + 1 no longer fits in 32 bits; add remembers
         // that the lost top bit has to be made up for.
         add |= q >= 0x7fffffffu;
         q = 2 * q + 1;
         r = 2 * r + 1 - d;
      } else {
         add |= q >= 0x80000000u;
         q = 2 * q;
         r = 2 * r + 1;
      }
      delta = d - 1 - r;
   } while (p < 64 && (uint64_t{1} << (p - 32)) < delta);
   bm->divMagic = q + 1;
   // Stored as all ones or all zeros, so it has to be used as a mask and not as a count.
   bm->divAdd = add ? ~0u : 0u;
   bm->divShift = p - 32;
}

// Derives all geometry from the pixel size but leaves words alone, so callers must set that
// pointer themselves. For 1920 x 1080 with 16-pixel blocks: 120 columns, 68 rows, pitch 4 words,
// rowBits 128 and wordCount 272. Bits 120 to 127 of each row are padding.
void layout(VNCBitmask *bm, uint32_t width, uint32_t height, uint32_t blockSize)
{
   uint32_t log2 = log2Of(blockSize);
   bm->width = width;
   bm->height = height;
   bm->log2BlockSize = log2;
   // Partial blocks at the right and bottom edges count as whole ones. The sum is done in 64 bits
   // because width + blockSize - 1 could wrap in 32.
   bm->cols = static_cast<uint32_t>((uint64_t{width} + blockSize - 1) >> log2);
   bm->rows = static_cast<uint32_t>((uint64_t{height} + blockSize - 1) >> log2);
   bm->pitch = (bm->cols + 31) / 32;
   bm->rowBits = 32 * bm->pitch;
   bm->wordCount = bm->rows * bm->pitch;
   divisionConstants(bm->rowBits, bm);
}

// The words sit directly behind the header in the same allocation, so one free releases both. This
// holds just for blocks sized by VNCBitmask_CalculateBitmaskSize, not for masks over a borrowed
// buffer.
uint32_t *wordsAfter(VNCBitmask *bm)
{
   return reinterpret_cast<uint32_t *>(bm + 1);
}

// Mask of the valid columns of word w of a row.
uint32_t validBits(const VNCBitmask *bm, uint32_t w)
{
   uint32_t firstCol = w * 32;
   if (firstCol + 32 <= bm->cols) {
      return ~0u;
   }
   // The shift count is 1 to 31 in the last case, so the shift is defined. With 120 columns, word
   // 3 starts at column 96 and yields the low 24 bits.
   return firstCol >= bm->cols ? 0u : (1u << (bm->cols - firstCol)) - 1;
}

// Blocks of a pixel rectangle for SetXYWH and ClearXYWH: not clipped or clipped.
void forEachTouchedRow(VNCBitmask *bm, int32_t x, int32_t y, int32_t w, int32_t h, bool value)
{
   Span cols = touched(x, w, bm->log2BlockSize, bm->cols);
   Span rows = touched(y, h, bm->log2BlockSize, bm->rows);
   // Leaving early keeps the unsigned casts below away from an empty column range.
   if (cols.empty() || rows.empty()) {
      return;
   }
   for (int64_t r = rows.first; r < rows.last; r++) {
      setSpan(bm, static_cast<uint32_t>(cols.first), static_cast<uint32_t>(r),
              static_cast<uint32_t>(cols.last - cols.first), value);
   }
}

// Length of lo..hi for rectangles whose edges may be far apart. An empty or inverted pair gives 0.
// With lo = INT32_MIN and hi = 10 the true length 2147483658 does not fit, so INT32_MAX is
// returned instead of a wrapped negative value.
int32_t saturatedExtent(int32_t lo, int32_t hi)
{
   if (lo >= hi) {
      return 0;
   }
   int64_t d = static_cast<int64_t>(hi) - lo;
   return d > INT32_MAX ? INT32_MAX : static_cast<int32_t>(d);
}

} // namespace

extern "C" {

// Runs the same layout on a temporary header, so the size agrees with what VNCBitmask_InitWithPtr
// will check. The result counts the header plus 4 bytes per word.
uint32_t VNCBitmask_CalculateBitmaskSize(uint32_t width, uint32_t height, uint32_t blockSize)
{
   VNCBitmask geometry;
   layout(&geometry, width, height, blockSize);
   return static_cast<uint32_t>(sizeof(VNCBitmask) + 4 * geometry.wordCount);
}

VNCBitmask *VNCBitmask_Create(uint32_t width, uint32_t height, uint32_t blockSize)
{
   uint32_t size = VNCBitmask_CalculateBitmaskSize(width, height, blockSize);
   // The zeroed allocation is what makes a new mask start with no block set;
   // VNCBitmask_InitWithPtr does not clear anything.
   return VNCBitmask_InitWithPtr(UtilSafeCalloc0(1, size), size, width, height, blockSize);
}

// Wraps words owned by the caller. The buffer must hold rows * pitch words in this layout and
// outlive the mask, since VNCBitmask_Destroy frees just the header. Bits already in the buffer are
// kept.
VNCBitmask *VNCBitmask_CreateWithMaskBuffer(uint32_t width, uint32_t height, uint32_t *words,
                                            uint32_t blockSize)
{
   auto *bm = static_cast<VNCBitmask *>(UtilSafeCalloc0(1, sizeof(VNCBitmask)));
   layout(bm, width, height, blockSize);
   bm->words = words;
   return bm;
}

VNCBitmask *VNCBitmask_InitWithPtr(void *block, uint32_t size, uint32_t width, uint32_t height,
                                   uint32_t blockSize)
{
   // The size must match exactly, not merely suffice, so a block sized for other dimensions or
   // another block size is refused before the header is written.
   VERIFY(size == VNCBitmask_CalculateBitmaskSize(width, height, blockSize));
   auto *bm = static_cast<VNCBitmask *>(block);
   layout(bm, width, height, blockSize);
   bm->words = wordsAfter(bm);
   return bm;
}

VNCBitmask *VNCBitmask_CreateSimilar(const VNCBitmask *bm)
{
   uint32_t size = static_cast<uint32_t>(sizeof(VNCBitmask) + 4 * bm->wordCount);
   auto *out = static_cast<VNCBitmask *>(UtilSafeCalloc0(1, size));
   *out = *bm;
   // The struct copy has just made words point at the source's bits. Without this redirect, the
   // new mask would write into the source and its own zeroed words would stay unused.
   out->words = wordsAfter(out);
   return out;
}

VNCBitmask *VNCBitmask_CreateCopy(const VNCBitmask *bm)
{
   VNCBitmask *out = VNCBitmask_CreateSimilar(bm);
   memcpy(out->words, bm->words, 4 * size_t{bm->wordCount});
   return out;
}

// Creates a view on a band of rows that shares the source's words: writes through one show up in
// the other, and the view must not be used after the words are gone. Width, pitch and division
// constants carry over because only the height changes. The caller keeps the band inside the
// source.
VNCBitmask *VNCBitmask_CreateSlice(const VNCBitmask *bm, uint32_t y, uint32_t h)
{
   auto *out = static_cast<VNCBitmask *>(UtilSafeMalloc0(sizeof(VNCBitmask)));
   *out = *bm;
   uint32_t size = blockSize(bm);
   out->height = h;
   out->rows = static_cast<uint32_t>((uint64_t{h} + size - 1) >> bm->log2BlockSize);
   out->wordCount = out->pitch * out->rows;
   // y is rounded down to a block row: y = 40 with 16-pixel blocks starts at row 2, which is pixel
   // row 32.
   out->words = bm->words + (y >> bm->log2BlockSize) * bm->pitch;
   return out;
}

VNCBitmask *VNCBitmask_CreateShared(const VNCBitmask *bm)
{
   return VNCBitmask_CreateSlice(bm, 0, bm->height);
}

void VNCBitmask_Destroy(VNCBitmask *bm)
{
   // Releases the words too when they were allocated behind the header; words of a slice, a shared
   // mask or a caller's buffer are left alone.
   free(bm);
}

void VNCBitmask_Validate(const VNCBitmask *bm)
{
   (void)bm;
}

uint32_t VNCBitmask_GetPixelWidth(const VNCBitmask *bm)
{
   return bm->width;
}

uint32_t VNCBitmask_GetPixelHeight(const VNCBitmask *bm)
{
   return bm->height;
}

// In bytes, whereas the pitch field counts words.
uint32_t VNCBitmask_GetMaskPitch(const VNCBitmask *bm)
{
   return 4 * bm->pitch;
}

uint32_t VNCBitmask_GetMaskSize(const VNCBitmask *bm)
{
   return 4 * bm->wordCount;
}

// Hands out the live words, not a copy. The block size comes back both through the pointer and as
// the return value.
uint32_t VNCBitmask_GetMask(VNCBitmask *bm, uint32_t **words, uint32_t *pitchBytes,
                            uint32_t *log2BlockSize)
{
   *words = bm->words;
   *pitchBytes = 4 * bm->pitch;
   *log2BlockSize = bm->log2BlockSize;
   return bm->log2BlockSize;
}

uint32_t VNCBitmask_GetConstMask(const VNCBitmask *bm, const uint32_t **words, uint32_t *pitchBytes,
                                 uint32_t *log2BlockSize)
{
   *words = bm->words;
   *pitchBytes = 4 * bm->pitch;
   *log2BlockSize = bm->log2BlockSize;
   return bm->log2BlockSize;
}

bool VNCBitmask_TestBlockAtPixel(const VNCBitmask *bm, uint32_t x, uint32_t y)
{
   return test(bm, x >> bm->log2BlockSize, y >> bm->log2BlockSize);
}

bool VNCBitmask_TestBlock(const VNCBitmask *bm, uint32_t col, uint32_t row)
{
   return test(bm, col, row);
}

bool VNCBitmask_TestBlockIndex(const VNCBitmask *bm, uint32_t index)
{
   // The index runs over real columns only, without the row padding, so it is not a bit position
   // in words. With 120 columns, index 250 is column 10 of row 2. The mask must have at least one
   // column, as both operators divide by cols.
   return test(bm, index % bm->cols, index / bm->cols);
}

void VNCBitmask_SetBlock(VNCBitmask *bm, uint32_t col, uint32_t row)
{
   word(bm, col, row) |= 1u << (col & 31);
}

void VNCBitmask_ClearBlock(VNCBitmask *bm, uint32_t col, uint32_t row)
{
   word(bm, col, row) &= ~(1u << (col & 31));
}

void VNCBitmask_ClearBlockAtPixel(VNCBitmask *bm, uint32_t x, uint32_t y)
{
   VNCBitmask_ClearBlock(bm, x >> bm->log2BlockSize, y >> bm->log2BlockSize);
}

void VNCBitmask_SetBlockSpan(VNCBitmask *bm, uint32_t col, uint32_t row, uint32_t n)
{
   setSpan(bm, col, row, n, true);
}

void VNCBitmask_ClearBlockSpan(VNCBitmask *bm, uint32_t col, uint32_t row, uint32_t n)
{
   setSpan(bm, col, row, n, false);
}

void VNCBitmask_SetBlockSpan16(VNCBitmask *bm, uint32_t col, uint32_t row, uint16_t bits)
{
   // ORs in sixteen columns at once, so zero bits leave blocks as they were. col & 16 selects the
   // half of the word, which rounds col down to a multiple of 16: column 48 lands in the upper
   // half of word 1. Bits past the last column are not filtered out.
   word(bm, col, row) |= static_cast<uint32_t>(bits) << (col & 16);
}

bool VNCBitmask_TestXYWH_All(const VNCBitmask *bm, int32_t x, int32_t y, int32_t w, int32_t h)
{
   Span cols = touched(x, w, bm->log2BlockSize, bm->cols);
   Span rows = touched(y, h, bm->log2BlockSize, bm->rows);
   for (int64_t r = rows.first; r < rows.last && !cols.empty(); r++) {
      for (int64_t c = cols.first; c < cols.last; c++) {
         if (!test(bm, static_cast<uint32_t>(c), static_cast<uint32_t>(r))) {
            return false;
         }
      }
   }
   // Also reached when the rectangle touches no block of the grid, so an empty range counts as
   // fully set; VNCBitmask_TestXYWH_Any gives false for it.
   return true;
}

bool VNCBitmask_TestXYWH_Any(const VNCBitmask *bm, int32_t x, int32_t y, int32_t w, int32_t h)
{
   Span cols = touched(x, w, bm->log2BlockSize, bm->cols);
   Span rows = touched(y, h, bm->log2BlockSize, bm->rows);
   if (cols.empty()) {
      return false;
   }
   uint32_t c0 = static_cast<uint32_t>(cols.first);
   // Inclusive last column, which is why an empty range had to leave first.
   uint32_t c1 = static_cast<uint32_t>(cols.last - 1);
   for (int64_t r = rows.first; r < rows.last; r++) {
      const uint32_t *row = bm->words + static_cast<uint32_t>(r) * bm->pitch;
      for (uint32_t wi = c0 >> 5; wi <= c1 >> 5; wi++) {
         // Only the first and last word are cut to the range. For columns 30 to 65 the tests cover
         // bits 30 and 31 of word 0, all of word 1, and bits 0 and 1 of word 2.
         uint32_t lo = wi == c0 >> 5 ? c0 & 31 : 0;
         uint32_t hi = wi == c1 >> 5 ? (c1 & 31) + 1 : 32;
         if (row[wi] & bitRange(lo, hi)) {
            return true;
         }
      }
   }
   return false;
}

bool VNCBitmask_IsEmpty(const VNCBitmask *bm)
{
   // Reads whole words, padding included. A stray bit beyond the last column would make the mask
   // count as non-empty, so writers have to keep the padding zero; population count and compare
   // depend on the same rule.
   uint32_t acc = 0;
   for (uint32_t i = 0; i < bm->wordCount; i++) {
      acc |= bm->words[i];
   }
   return acc == 0;
}

bool VNCBitmask_IsIntersecting(const VNCBitmask *a, const VNCBitmask *b)
{
   // Words are paired by index, so both masks need the same pitch and b at least as many words as
   // a. The two loops over a and b below share this precondition.
   for (uint32_t i = 0; i < a->wordCount; i++) {
      if (a->words[i] & b->words[i]) {
         return true;
      }
   }
   return false;
}

bool VNCBitmask_IsSupersetOf(const VNCBitmask *a, const VNCBitmask *b)
{
   for (uint32_t i = 0; i < a->wordCount; i++) {
      if (b->words[i] & ~a->words[i]) {
         return false;
      }
   }
   return true;
}

int VNCBitmask_Compare(const VNCBitmask *a, const VNCBitmask *b)
{
   // Zero means the same bits. The sign follows the first differing byte in memory and says
   // nothing about which mask has more blocks.
   return memcmp(a->words, b->words, 4 * size_t{b->wordCount});
}

// Compiled with the popcnt instruction enabled, so it may run only after the CPU check in
// VNCBitmask_PopCount. Words are taken in pairs; an odd last word is counted separately.
__attribute__((target("popcnt"))) static uint32_t popCountHw(const uint32_t *w, uint32_t n)
{
   uint64_t total = 0;
   uint32_t i = 0;
   for (; i + 2 <= n; i += 2) {
      uint64_t v;
      memcpy(&v, w + i, 8);
      total += static_cast<uint64_t>(__builtin_popcountll(v));
   }
   for (; i < n; i++) {
      total += static_cast<uint64_t>(__builtin_popcount(w[i]));
   }
   return static_cast<uint32_t>(total);
}

uint32_t VNCBitmask_PopCount(const VNCBitmask *bm)
{
   // The CPU is asked once and the answer kept for later calls.
   static const bool hw = __builtin_cpu_supports("popcnt");
   if (hw) {
      return popCountHw(bm->words, bm->wordCount);
   }
   uint32_t total = 0;
   for (uint32_t i = 0; i < bm->wordCount; i++) {
      total += static_cast<uint32_t>(__builtin_popcount(bm->words[i]));
   }
   return total;
}

uint32_t VNCBitmask_Area(const VNCBitmask *bm)
{
   // Blocks times block size squared: 3 blocks of 16 pixels give 3 << 8 = 768. Edge blocks count
   // in full even where they reach past the pixel area, so the result can exceed width * height.
   return VNCBitmask_PopCount(bm) << (2 * bm->log2BlockSize);
}

void VNCBitmask_Set(VNCBitmask *bm)
{
   for (uint32_t r = 0; r < bm->rows; r++) {
      // Goes row by row instead of filling all words, so that the padding bits stay zero.
      setSpan(bm, 0, r, bm->cols, true);
   }
}

void VNCBitmask_Clear(VNCBitmask *bm)
{
   memset(bm->words, 0, 4 * size_t{bm->wordCount});
}

void VNCBitmask_Copy(VNCBitmask *dst, const VNCBitmask *src)
{
   // The length comes from dst, so src must have the same geometry. The two must not share words,
   // as memcpy does not allow overlap.
   memcpy(dst->words, src->words, 4 * size_t{dst->wordCount});
}

void VNCBitmask_Invert(VNCBitmask *bm)
{
   if (bm->cols == 0) {
      return;
   }
   for (uint32_t r = 0; r < bm->rows; r++) {
      uint32_t *row = bm->words + r * bm->pitch;
      for (uint32_t w = 0; w < bm->pitch; w++) {
         // Inverting alone would turn the zero padding into ones and upset the functions that read
         // whole words.
         row[w] = ~row[w] & validBits(bm, w);
      }
   }
}

void VNCBitmask_Union(VNCBitmask *a, const VNCBitmask *b)
{
   VNCRaster_MaskUnion(a->words, b->words, a->wordCount);
}

void VNCBitmask_Subtract(VNCBitmask *a, const VNCBitmask *b)
{
   uint32_t i = 0;
   for (; i + 4 <= a->wordCount; i += 4) {
      __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a->words + i));
      __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b->words + i));
      // The intrinsic complements its first operand, so vb has to come first to get a & ~b. Loads
      // and stores are the unaligned forms because nothing here guarantees 16-byte alignment of
      // words. The scalar loop finishes the last 0 to 3 words.
      _mm_storeu_si128(reinterpret_cast<__m128i *>(a->words + i), _mm_andnot_si128(vb, va));
   }
   for (; i < a->wordCount; i++) {
      a->words[i] &= ~b->words[i];
   }
}

void VNCBitmask_Intersect(VNCBitmask *a, const VNCBitmask *b)
{
   uint32_t i = 0;
   for (; i + 4 <= a->wordCount; i += 4) {
      __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a->words + i));
      __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b->words + i));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(a->words + i), _mm_and_si128(va, vb));
   }
   for (; i < a->wordCount; i++) {
      a->words[i] &= b->words[i];
   }
}

void VNCBitmask_UnionRowSubset(VNCBitmask *dst, const VNCBitmask *src, uint32_t y)
{
   const uint32_t *from = src->words + (y >> src->log2BlockSize) * src->pitch;
   // Merges as many rows as dst has, starting at the source row that holds y. Both masks need the
   // same pitch, and src must have that many rows left from there.
   VNCRaster_MaskUnion(dst->words, from, src->pitch * dst->rows);
}

void VNCBitmask_SetXYWH(VNCBitmask *bm, int32_t x, int32_t y, int32_t w, int32_t h)
{
   if (w <= 0 || h <= 0) {
      return;
   }
   // Not clipped to the pixel area, but kept to the block grid: a rectangle reaching past the
   // grid sets the blocks it touches inside it and writes nothing beyond the mask.
   const int64_t gridW = int64_t{bm->cols} << bm->log2BlockSize;
   const int64_t gridH = int64_t{bm->rows} << bm->log2BlockSize;
   // The sums are 64-bit, so x + w cannot overflow. x = -5 with w = 20 leaves pixels 0 to 14.
   const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(int64_t{x} + w, gridW);
   const int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(int64_t{y} + h, gridH);
   if (x0 >= x1 || y0 >= y1) {
      return;
   }
   if (bm->log2BlockSize == 4) {
      VNCRaster_SetMaskXYWH(reinterpret_cast<uint8_t *>(bm->words), 4 * bm->pitch,
                            static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                            static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0));
      return;
   }
   const int64_t size = int64_t{1} << bm->log2BlockSize;
   const uint32_t c0 = static_cast<uint32_t>(x0 >> bm->log2BlockSize);
   // Rounds the end up so that a partly covered block is included. With 8-pixel blocks, pixels 10
   // to 32 give x1 = 33, c0 = 1 and c1 = 5, hence columns 1 to 4. x1 was limited to the grid, so
   // c1 cannot exceed cols.
   const uint32_t c1 = static_cast<uint32_t>((x1 + size - 1) >> bm->log2BlockSize);
   const uint32_t r0 = static_cast<uint32_t>(y0 >> bm->log2BlockSize);
   const uint32_t r1 = static_cast<uint32_t>((y1 + size - 1) >> bm->log2BlockSize);
   for (uint32_t r = r0; r < r1; r++) {
      setSpan(bm, c0, r, c1 - c0, true);
   }
}

void VNCBitmask_RotateSetXYWH(VNCBitmask *bm, int32_t x, int32_t y, int32_t w, int32_t h,
                              int32_t rotation)
{
   VNCRaster_RotateSetMaskXYWH(bm->words, 4 * bm->pitch, x, y, w, h,
                               static_cast<int32_t>(bm->width), static_cast<int32_t>(bm->height),
                               rotation);
}

void VNCBitmask_SetRectangle(VNCBitmask *bm, const Rect *rect)
{
   VNCBitmask_SetXYWH(bm, rect->left, rect->top, rect->right - rect->left,
                      rect->bottom - rect->top);
}

void VNCBitmask_SetRectangleR(VNCBitmask *bm, const Rect *rect)
{
   // Saturating keeps the extent of a very wide rectangle positive; VNCBitmask_SetXYWH then cuts
   // it to the grid.
   VNCBitmask_SetXYWH(bm, rect->left, rect->top, saturatedExtent(rect->left, rect->right),
                      saturatedExtent(rect->top, rect->bottom));
}

void VNCBitmask_SetRegion(VNCBitmask *bm, const miRegion *region)
{
   // The boxes are ORed in one after another; blocks set before the call remain set.
   int32_t n = miRegionNumRects(region);
   const Rect *boxes = miRegionBoxes(region);
   for (int32_t i = 0; i < n; i++) {
      VNCBitmask_SetRectangle(bm, &boxes[i]);
   }
}

void VNCBitmask_ClearXYWH(VNCBitmask *bm, int32_t x, int32_t y, int32_t w, int32_t h)
{
   forEachTouchedRow(bm, x, y, w, h, false);
}

void VNCBitmask_ClearRectangle(VNCBitmask *bm, const Rect *rect)
{
   VNCBitmask_ClearXYWH(bm, rect->left, rect->top,
                        static_cast<int32_t>(static_cast<int64_t>(rect->right) - rect->left),
                        static_cast<int32_t>(static_cast<int64_t>(rect->bottom) - rect->top));
}

void VNCBitmask_ClearRectangleR(VNCBitmask *bm, const Rect *rect)
{
   VNCBitmask_ClearXYWH(bm, rect->left, rect->top, saturatedExtent(rect->left, rect->right),
                        saturatedExtent(rect->top, rect->bottom));
}

void VNCBitmask_IntersectXYWH(VNCBitmask *bm, int32_t x, int32_t y, int32_t w, int32_t h)
{
   Span cols = touched(x, w, bm->log2BlockSize, bm->cols);
   Span rows = touched(y, h, bm->log2BlockSize, bm->rows);
   if (cols.empty() || rows.empty()) {
      // Nothing is touched: every row lies above or below the rectangle, or beside it.
      VNCBitmask_Clear(bm);
      return;
   }
   for (uint32_t r = 0; r < bm->rows; r++) {
      if (r < rows.first || r >= rows.last) {
         memset(bm->words + r * bm->pitch, 0, 4 * size_t{bm->pitch});
         continue;
      }
      // Clears the columns on both sides of the range and leaves those inside it as they are. With
      // 120 columns and a range of 3 up to but excluding 8, columns 0 to 2 and 8 to 119 go. Either
      // length may be zero.
      setSpan(bm, 0, r, static_cast<uint32_t>(cols.first), false);
      setSpan(bm, static_cast<uint32_t>(cols.last), r, bm->cols - static_cast<uint32_t>(cols.last),
              false);
   }
}

void VNCBitmask_IntersectRectangle(VNCBitmask *bm, const Rect *rect)
{
   VNCBitmask_IntersectXYWH(bm, rect->left, rect->top,
                            static_cast<int32_t>(static_cast<int64_t>(rect->right) - rect->left),
                            static_cast<int32_t>(static_cast<int64_t>(rect->bottom) - rect->top));
}

bool VNCBitmask_TrimRectangle(const VNCBitmask *bm, Rect *rect)
{
   // Signed comparisons throughout: a rectangle left of or above the area stays outside it.
   rect->left = std::max(rect->left, 0);
   rect->top = std::max(rect->top, 0);
   // Clips to the pixel size, not the block grid. The comparison is 64-bit because width is
   // unsigned. The rectangle is changed even when the function returns false for an empty result.
   rect->right = static_cast<int32_t>(std::min<int64_t>(rect->right, bm->width));
   rect->bottom = static_cast<int32_t>(std::min<int64_t>(rect->bottom, bm->height));
   return rect->right > rect->left && rect->bottom > rect->top;
}

bool VNCBitmask_SelectArea(VNCBitmask *bm, uint32_t area)
{
   // Turns the pixel area into a number of whole blocks, rounding down: 1000 pixels with 16-pixel
   // blocks allow 3. The first blocks in word order are kept and the rest cleared; the result is
   // true when nothing had to be cleared.
   uint32_t budget = area >> bm->log2BlockSize >> bm->log2BlockSize;
   uint32_t i = 0;
   for (; i < bm->wordCount; i++) {
      uint32_t count = static_cast<uint32_t>(__builtin_popcount(bm->words[i]));
      // Equality must not continue here: a word that uses up the budget exactly still has to lead
      // to the clearing of the words after it.
      if (count < budget) {
         budget -= count;
         continue;
      }
      // This word reaches the budget: keep its lowest budget bits.
      bool untouched = count == budget;
      while (static_cast<uint32_t>(__builtin_popcount(bm->words[i])) > budget) {
         // Drops the highest set bit. The word cannot be zero, since its count exceeds the budget,
         // so the leading-zero count is defined. With a budget of 2 and bits 1, 4, 9 and 20 set,
         // bits 20 and 9 go.
         bm->words[i] &= ~(0x80000000u >> __builtin_clz(bm->words[i]));
      }
      for (uint32_t j = i + 1; j < bm->wordCount; j++) {
         untouched &= bm->words[j] == 0;
         bm->words[j] = 0;
      }
      return untouched;
   }
   return true;
}

// ORs into dst each source span moved up one row and, separately, moved left one column. The
// unmoved blocks are not added as such: a span at columns 4 to 6 sets 3 to 5 in its own row, so
// dst must already hold column 6 if it is wanted.
void VNCBitmask_ExpandUpLeft(VNCBitmask *dst, const VNCBitmask *src)
{
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   int32_t n;
   while (VNCBitmask_IterateBlockIndexSpan(src, &cursor, &col, &row, &n)) {
      if (row > 0) {
         setSpan(dst, static_cast<uint32_t>(col), static_cast<uint32_t>(row - 1),
                 static_cast<uint32_t>(n), true);
      }
      // At the left edge the moved span loses its first block: columns 0 to 2 become 0 and 1, and
      // a single block at column 0 gives length zero.
      int32_t from = std::max(col - 1, 0);
      setSpan(dst, static_cast<uint32_t>(from), static_cast<uint32_t>(row),
              static_cast<uint32_t>(col - 1 + n - from), true);
   }
}

// Counterpart that moves spans down and right, bounded by the source grid, so dst needs the same
// grid. These writes lie ahead of the cursor; if dst shared words with src, they would be picked
// up again and spread further.
void VNCBitmask_ExpandDownRight(VNCBitmask *dst, const VNCBitmask *src)
{
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   int32_t n;
   while (VNCBitmask_IterateBlockIndexSpan(src, &cursor, &col, &row, &n)) {
      if (static_cast<uint32_t>(row) + 1 < src->rows) {
         setSpan(dst, static_cast<uint32_t>(col), static_cast<uint32_t>(row + 1),
                 static_cast<uint32_t>(n), true);
      }
      // Cuts the moved span at the last column: columns 118 and 119 of 120 leave just column 119.
      uint32_t to = std::min(static_cast<uint32_t>(col + 1 + n), src->cols);
      setSpan(dst, static_cast<uint32_t>(col + 1), static_cast<uint32_t>(row),
              to - static_cast<uint32_t>(col + 1), true);
   }
}

void VNCBitmask_ResampleMask(VNCBitmask *dst, const uint8_t *srcBits, uint32_t srcPitchBytes,
                             uint32_t srcLog2, int32_t x, int32_t y, int32_t w, int32_t h)
{
   // Reads the source as bytes with the lowest bit first, matching the word layout on a
   // little-endian machine: column 37 is bit 5 of byte 4, the same bit as bit 5 of word 1.
   auto srcSet = [&](int64_t c, int64_t r) {
      return (srcBits[static_cast<size_t>(r) * srcPitchBytes + static_cast<size_t>(c >> 3)] >>
              (c & 7)) &
             1;
   };
   // A finer source: one set source block is enough to set the dst block around it. From 8 to 16
   // pixels the shift is 1, so source column 5 sets column 2. Blocks are only ever set, so dst
   // must be cleared first if old ones are unwanted.
   if (srcLog2 < dst->log2BlockSize) {
      uint32_t shift = dst->log2BlockSize - srcLog2;
      Span cols = touched(x, w, srcLog2, UINT32_MAX);
      Span rows = touched(y, h, srcLog2, UINT32_MAX);
      for (int64_t r = rows.first; r < rows.last && !cols.empty(); r++) {
         for (int64_t c = cols.first; c < cols.last; c++) {
            int64_t dc = c >> shift;
            int64_t dr = r >> shift;
            // The grid limits are checked before the source is read, because the source spans
            // above were not limited by any mask size. The source must still cover the part that
            // maps into dst.
            if (dc < dst->cols && dr < dst->rows && srcSet(c, r)) {
               VNCBitmask_SetBlock(dst, static_cast<uint32_t>(dc), static_cast<uint32_t>(dr));
            }
         }
      }
      return;
   }
   // An equal or coarser source: each dst block looks up the source block containing it. From 32
   // to 8 pixels the shift is 2, so columns 4 to 7 all read source column 1; with shift 0 the bits
   // map one to one.
   uint32_t shift = srcLog2 - dst->log2BlockSize;
   Span cols = touched(x, w, dst->log2BlockSize, dst->cols);
   Span rows = touched(y, h, dst->log2BlockSize, dst->rows);
   for (int64_t r = rows.first; r < rows.last && !cols.empty(); r++) {
      for (int64_t c = cols.first; c < cols.last; c++) {
         if (srcSet(c >> shift, r >> shift)) {
            VNCBitmask_SetBlock(dst, static_cast<uint32_t>(c), static_cast<uint32_t>(r));
         }
      }
   }
}

void VNCBitmask_Resample(VNCBitmask *dst, const VNCBitmask *src, int32_t x, int32_t y, int32_t w,
                         int32_t h)
{
   VNCBitmask_ResampleMask(dst, reinterpret_cast<const uint8_t *>(src->words), 4 * src->pitch,
                           src->log2BlockSize, x, y, w, h);
}

void VNCBitmask_RotateResample(VNCBitmask *dst, const VNCBitmask *src, int32_t rotation)
{
   if (src->cols == 0) {
      return;
   }
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   // Rotation happens in block coordinates of the source grid, without scaling. Both masks
   // therefore need the same block size, and dst must have room for the rotated grid, since the
   // resulting position is not checked here.
   while (VNCBitmask_FindNextSetBlockIndex(src, &cursor, &col, &row)) {
      int32_t rc;
      int32_t rr;
      VNCRaster_RotatePoint(col, row, &rc, &rr, static_cast<int32_t>(src->cols),
                            static_cast<int32_t>(src->rows), rotation);
      VNCBitmask_SetBlock(dst, static_cast<uint32_t>(rc), static_cast<uint32_t>(rr));
   }
}

} // extern "C"
