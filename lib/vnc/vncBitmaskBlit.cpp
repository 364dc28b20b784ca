// Block bitmasks over framebuffers: masked compares and copies, planar copies, overlays and the
// diagnostic dump.

#include "vncBitmaskInt.h"

#include "vncBitmaskCompare.h"

#include "log.h"
#include "vncRasterCopy.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <string>

using namespace bitmask;
using bitmaskCompare::kBlock;

namespace {

// Equal runs of 32-bit pixels; without the top byte of each pixel when ignoreTopByte.
bool equalPixels(const uint8_t *a, const uint8_t *b, int32_t pixels, bool ignoreTopByte)
{
   // Without the exemption the pixels are plain bytes, and one memcmp settles the whole run.
   if (!ignoreTopByte) {
      return memcmp(a, b, static_cast<size_t>(pixels) * 4) == 0;
   }
   int32_t i = 0;
   const __m128i low = _mm_set1_epi32(0x00ffffff);
   for (; i + 4 <= pixels; i += 4) {
      __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 4 * i));
      __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 4 * i));
      // XOR leaves ones where the pixels differ, and the mask removes the top byte of each:
      // 0xff102030 against 0x00102030 gives 0xff000000, then 0, so they count as equal.
      __m128i diff = _mm_and_si128(_mm_xor_si128(va, vb), low);
      // The comparison yields one mask bit per zero byte, so 0xffff means that all sixteen bytes
      // agree.
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) != 0xffff) {
         return false;
      }
   }
   // The 1 to 3 pixels left over are compared singly, so nothing is read past the end of the run.
   // memcpy allows pixels at any alignment.
   for (; i < pixels; i++) {
      uint32_t pa;
      uint32_t pb;
      memcpy(&pa, a + 4 * i, 4);
      memcpy(&pb, b + 4 * i, 4);
      if ((pa ^ pb) & 0x00ffffff) {
         return false;
      }
   }
   return true;
}

// Compare operations handed to the walk template as its type parameter. keep has ones in the bits
// that matter, and ignoreTopByte carries the same choice to the scalar path, so both must come
// from the one constructor argument to agree.
struct Sse2Kernel {
   __m128i keep;
   bool ignoreTopByte;
   explicit Sse2Kernel(bool ignore)
       : keep(ignore ? _mm_set1_epi32(0x00ffffff) : _mm_set1_epi32(-1)), ignoreTopByte(ignore)
   {
   }
   // Compares 16 pixels, which is 64 bytes, and always reads all of them from both sides. The four
   // differences are ORed first, so one mask and one test decide the result.
   bool equal16(const uint8_t *a, const uint8_t *b) const
   {
      const auto *va = reinterpret_cast<const __m128i *>(a);
      const auto *vb = reinterpret_cast<const __m128i *>(b);
      __m128i diff = _mm_or_si128(
          _mm_or_si128(_mm_xor_si128(_mm_loadu_si128(va), _mm_loadu_si128(vb)),
                       _mm_xor_si128(_mm_loadu_si128(va + 1), _mm_loadu_si128(vb + 1))),
          _mm_or_si128(_mm_xor_si128(_mm_loadu_si128(va + 2), _mm_loadu_si128(vb + 2)),
                       _mm_xor_si128(_mm_loadu_si128(va + 3), _mm_loadu_si128(vb + 3))));
      diff = _mm_and_si128(diff, keep);
      return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xffff;
   }
   __m128i none() const { return _mm_setzero_si128(); }
   // Adds the differences of another 16 pixels to acc without testing, which lets several rows
   // share one decision. Accumulation starts from none(). The keep mask is not applied yet, so acc
   // may hold top-byte differences that do not count; ask clean() and do not test acc directly.
   __m128i orDiff16(__m128i acc, const uint8_t *a, const uint8_t *b) const
   {
      const auto *va = reinterpret_cast<const __m128i *>(a);
      const auto *vb = reinterpret_cast<const __m128i *>(b);
      return _mm_or_si128(
          _mm_or_si128(
              acc, _mm_or_si128(_mm_xor_si128(_mm_loadu_si128(va), _mm_loadu_si128(vb)),
                                _mm_xor_si128(_mm_loadu_si128(va + 1), _mm_loadu_si128(vb + 1)))),
          _mm_or_si128(_mm_xor_si128(_mm_loadu_si128(va + 2), _mm_loadu_si128(vb + 2)),
                       _mm_xor_si128(_mm_loadu_si128(va + 3), _mm_loadu_si128(vb + 3))));
   }
   // Applies keep once to everything accumulated. True means no relevant bit differed in any of
   // the runs ORed into acc.
   bool clean(__m128i acc) const
   {
      return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(acc, keep), _mm_setzero_si128())) ==
             0xffff;
   }
   // For runs of any length, where the fixed 64-byte reads of equal16 could go past the end.
   bool equal(const uint8_t *a, const uint8_t *b, int32_t pixels) const
   {
      return equalPixels(a, b, pixels, ignoreTopByte);
   }
};

} // namespace

// Instantiates the walk with the 128-bit kernel. VNCBitmask_BlitCompareMasked chooses this one on
// CPUs without AVX2.
bool bitmaskCompare::walkSse2(const Args &g)
{
   return walk<Sse2Kernel>(g);
}

extern "C" {

bool VNCBitmask_BlitCompareMasked(VNCBitmask *bm, const uint8_t *fbA, int32_t strideA,
                                  const uint8_t *fbB, int32_t strideB, int32_t x, int32_t y,
                                  int32_t w, int32_t h, int32_t bpp, bool ignoreTopByte)
{
   (void)bpp;
   // An empty rectangle returns before the walk and leaves the mask as it was.
   if (w <= 0 || h <= 0) {
      return false;
   }
   // Evaluated on the first call that gets here and reused afterwards. The AVX2 walk must stay
   // behind this check, as its instructions would fault on a CPU without them.
   static const bool avx2 = __builtin_cpu_supports("avx2");
   const bitmaskCompare::Args args = {bm, fbA, strideA, fbB, strideB, x, y, w, h, ignoreTopByte};
   return avx2 ? bitmaskCompare::walkAvx2(args) : bitmaskCompare::walkSse2(args);
}

bool VNCBitmask_BlitCompare(VNCBitmask *bm, const uint8_t *fbA, int32_t strideA, const uint8_t *fbB,
                            int32_t strideB, int32_t x, int32_t y, int32_t w, int32_t h,
                            int32_t bpp, bool ignoreTopByte)
{
   // Marks the blocks of the rectangle as candidates before the masked compare. This ORs into the
   // mask, so blocks set earlier take part as well unless the caller clears them first.
   VNCBitmask_SetXYWH(bm, x, y, w, h);
   return VNCBitmask_BlitCompareMasked(bm, fbA, strideA, fbB, strideB, x, y, w, h, bpp,
                                       ignoreTopByte);
}

bool VNCBitmask_BlitCompareInvMasked(const VNCBitmask *bm, const uint8_t *fbA, int32_t strideA,
                                     const uint8_t *fbB, int32_t strideB, int32_t x, int32_t y,
                                     int32_t w, int32_t h, int32_t bpp, bool ignoreTopByte)
{
   // bm is const and the compare needs a mask it can modify, so the work is done on an inverted
   // copy: the blocks examined are those not set in bm.
   VNCBitmask *inverted = VNCBitmask_CreateCopy(bm);
   VNCBitmask_Invert(inverted);
   VNCBitmask_BlitCompareMasked(inverted, fbA, strideA, fbB, strideB, x, y, w, h, bpp,
                                ignoreTopByte);
   // The answer comes from what remains in the whole copy, not from the return value of the
   // compare. It has to be taken before the copy is destroyed.
   bool empty = VNCBitmask_IsEmpty(inverted);
   VNCBitmask_Destroy(inverted);
   return empty;
}

// Copies the masked spans between two framebuffers at the same pixel positions, 4 bytes per pixel.
// The strides may differ, but both buffers must cover every span the mask yields.
void VNCBitmask_BlitCopyFullscreenMasked(const VNCBitmask *bm, uint8_t *dst, int32_t dstStride,
                                         const uint8_t *src, int32_t srcStride)
{
   int32_t cursor = -1;
   Rect span;
   while (VNCBitmask_IterateSpans(bm, &cursor, &span)) {
      size_t bytes = static_cast<size_t>(span.right - span.left) * 4;
      for (int32_t row = span.top; row < span.bottom; row++) {
         // row is widened before the multiplication, so that the offset of a large framebuffer
         // does not overflow 32 bits.
         memcpy(dst + static_cast<ptrdiff_t>(row) * dstStride + span.left * 4,
                src + static_cast<ptrdiff_t>(row) * srcStride + span.left * 4, bytes);
      }
   }
}

// Copies masked blocks of three planes with one byte per sample. step is the line length in bytes
// and planeSize the distance between planes; both apply to src and dst alike, so the two images
// must share one layout.
void VNCBitmask_BlitCopyPlanar444Masked(const VNCBitmask *bm, uint8_t *dst, const uint8_t *src,
                                        int32_t step, int32_t planeSize)
{
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   int32_t n;
   while (VNCBitmask_IterateBlockIndexSpan(bm, &cursor, &col, &row, &n)) {
      for (int32_t plane = 0; plane < 3; plane++) {
         // Offset of the span's first sample: the plane start, then kBlock lines per block row and
         // kBlock bytes per block column. The mask's own block size is not consulted, so its
         // blocks must be kBlock pixels wide and high.
         ptrdiff_t base =
             static_cast<ptrdiff_t>(plane) * planeSize +
             static_cast<ptrdiff_t>(kBlock) * (static_cast<ptrdiff_t>(row) * step + col);
         for (int32_t r = 0; r < kBlock; r++) {
            ptrdiff_t at = base + static_cast<ptrdiff_t>(r) * step;
            // A run of n blocks goes out as one copy per line. Whole blocks are copied even at the
            // right and bottom edges, so the planes need padding up to full blocks.
            memcpy(dst + at, src + at, static_cast<size_t>(n) * kBlock);
         }
      }
   }
}

int VNCBitmask_CompareCopyMasked(VNCBitmask *bm, uint8_t *dst, int32_t dstStride,
                                 const uint8_t *src, int32_t srcStride, int32_t x, int32_t y,
                                 int32_t w, int32_t h, int32_t bitsPerPixel, int streamingLoads)
{
   // Passes the mask as raw words with its pitch in bytes, and returns the raster result
   // unchanged. Only the low byte of streamingLoads counts: 1 turns the option on, while 256
   // becomes 0 and leaves it off. The wrappers below treat the flag the same way.
   return VNCRaster_CompareCopyMasked(bm->words, 4 * bm->pitch, dst, dstStride, src, srcStride, x,
                                      y, w, h, bitsPerPixel,
                                      static_cast<uint8_t>(streamingLoads) != 0);
}

int VNCBitmask_RotateCompareCopyMasked(VNCBitmask *bm, uint8_t *dst, int32_t dstStride,
                                       const uint8_t *src, int32_t srcStride, int32_t x, int32_t y,
                                       int32_t w, int32_t h, int32_t bitsPerPixel,
                                       int streamingLoads, int32_t rotation)
{
   // The same hand-over with a rotation added. The mask's dimensions are not passed along, so the
   // rectangle has to suit the mask, the buffers and the rotation together.
   return VNCRaster_RotateCompareCopyMasked(bm->words, 4 * bm->pitch, dst, dstStride, src,
                                            srcStride, x, y, w, h, bitsPerPixel,
                                            static_cast<uint8_t>(streamingLoads) != 0, rotation);
}

int VNCBitmask_BlitCopyMasked(VNCBitmask *bm, uint8_t *dst, int32_t dstStride, const uint8_t *src,
                              int32_t srcStride, int32_t x, int32_t y, int32_t w, int32_t h,
                              int32_t bitsPerPixel, int streamingLoads)
{
   return VNCRaster_CopyMasked(bm->words, 4 * bm->pitch, dst, dstStride, src, srcStride, x, y, w, h,
                               bitsPerPixel, static_cast<uint8_t>(streamingLoads) != 0);
}

int VNCBitmask_RotateBlitCopyMasked(VNCBitmask *bm, uint8_t *dst, int32_t dstStride,
                                    const uint8_t *src, int32_t srcStride, int32_t x, int32_t y,
                                    int32_t w, int32_t h, int32_t bitsPerPixel, int streamingLoads,
                                    int32_t rotation)
{
   return VNCRaster_RotateCopyMasked(bm->words, 4 * bm->pitch, dst, dstStride, src, srcStride, x, y,
                                     w, h, bitsPerPixel, static_cast<uint8_t>(streamingLoads) != 0,
                                     rotation);
}

int VNCBitmask_CompareCopy(VNCBitmask *bm, uint8_t *dst, int32_t dstStride, const uint8_t *src,
                           int32_t srcStride, int32_t x, int32_t y, int32_t w, int32_t h,
                           int32_t bitsPerPixel, int streamingLoads)
{
   // Fills in the mask for the rectangle first, since the masked variant works from the blocks it
   // finds set. Earlier blocks stay set. The mask update is limited to the grid, but the raster
   // call receives the rectangle as given.
   VNCBitmask_SetXYWH(bm, x, y, w, h);
   return VNCBitmask_CompareCopyMasked(bm, dst, dstStride, src, srcStride, x, y, w, h, bitsPerPixel,
                                       streamingLoads);
}

int VNCBitmask_RotateCompareCopy(VNCBitmask *bm, uint8_t *dst, int32_t dstStride,
                                 const uint8_t *src, int32_t srcStride, int32_t x, int32_t y,
                                 int32_t w, int32_t h, int32_t bitsPerPixel, int streamingLoads,
                                 int32_t rotation)
{
   // The rectangle is marked without rotation, in the mask's own coordinates; the rotation affects
   // the raster call alone.
   VNCBitmask_SetXYWH(bm, x, y, w, h);
   return VNCBitmask_RotateCompareCopyMasked(bm, dst, dstStride, src, srcStride, x, y, w, h,
                                             bitsPerPixel, streamingLoads, rotation);
}

int VNCBitmask_RepairAndCompareCopy(VNCBitmask *bm, const VNCBitmask *bm2, uint8_t *dst,
                                    int32_t dstStride, const uint8_t *src, int32_t srcStride,
                                    const uint8_t *cmp, int32_t cmpStride, int32_t x, int32_t y,
                                    int32_t w, int32_t h, int32_t bitsPerPixel, int streamingLoads)
{
   // Two masks go in, each with its own byte pitch, so they need not share a row layout as far as
   // this call is concerned. bm is passed as writable, bm2 comes in as const. cmp is a third image
   // with its own stride.
   return VNCRaster_RepairAndCompareCopy(bm->words, 4 * bm->pitch, bm2->words, 4 * bm2->pitch, dst,
                                         dstStride, src, srcStride, cmp, cmpStride, x, y, w, h,
                                         bitsPerPixel, static_cast<uint8_t>(streamingLoads) != 0);
}

int VNCBitmask_RepairAndCopy(VNCBitmask *bm, const VNCBitmask *bm2, uint8_t *dst, int32_t dstStride,
                             const uint8_t *src, int32_t srcStride, const uint8_t *cmp,
                             int32_t cmpStride, int32_t x, int32_t y, int32_t w, int32_t h,
                             int32_t bitsPerPixel, int streamingLoads)
{
   return VNCRaster_RepairAndCopy(bm->words, 4 * bm->pitch, bm2->words, 4 * bm2->pitch, dst,
                                  dstStride, src, srcStride, cmp, cmpStride, x, y, w, h,
                                  bitsPerPixel, static_cast<uint8_t>(streamingLoads) != 0);
}

int VNCBitmask_RotateRepairAndCompareCopy(VNCBitmask *bm, const VNCBitmask *bm2, uint8_t *dst,
                                          int32_t dstStride, const uint8_t *src, int32_t srcStride,
                                          const uint8_t *cmp, int32_t cmpStride, int32_t x,
                                          int32_t y, int32_t w, int32_t h, int32_t bitsPerPixel,
                                          int streamingLoads, int32_t rotation)
{
   // Argument order matters here: both mask and pitch pairs come first, then dst, src and cmp with
   // their strides. The strides and coordinates share one integer type, so swapping them would
   // compile without complaint.
   return VNCRaster_RotateRepairAndCompareCopy(
       bm->words, 4 * bm->pitch, bm2->words, 4 * bm2->pitch, dst, dstStride, src, srcStride, cmp,
       cmpStride, x, y, w, h, bitsPerPixel, static_cast<uint8_t>(streamingLoads) != 0, rotation);
}

int VNCBitmask_RotateRepairAndCopy(VNCBitmask *bm, const VNCBitmask *bm2, uint8_t *dst,
                                   int32_t dstStride, const uint8_t *src, int32_t srcStride,
                                   const uint8_t *cmp, int32_t cmpStride, int32_t x, int32_t y,
                                   int32_t w, int32_t h, int32_t bitsPerPixel, int streamingLoads,
                                   int32_t rotation)
{
   return VNCRaster_RotateRepairAndCopy(
       bm->words, 4 * bm->pitch, bm2->words, 4 * bm2->pitch, dst, dstStride, src, srcStride, cmp,
       cmpStride, x, y, w, h, bitsPerPixel, static_cast<uint8_t>(streamingLoads) != 0, rotation);
}

// Logs the mask as text, one line per block row, with a star for a set block: four columns with 0
// and 2 set print as "*.*.". A null label drops the bracketed prefix.
void VNCBitmask_Debug(const VNCBitmask *bm, const char *label)
{
   static const char kDashes[] = "-------------------------------------";
   if (label != nullptr) {
      Warning("\n[%s]%s\n", label, kDashes);
   } else {
      Warning("\n%s\n", kDashes);
   }
   std::string line;
   for (uint32_t r = 0; r < bm->rows; r++) {
      // The string is reused for the next row, so the previous row's characters have to go first.
      line.clear();
      for (uint32_t c = 0; c < bm->cols; c++) {
         line.push_back(test(bm, c, r) ? '*' : '.');
      }
      if (label != nullptr) {
         Warning("[%s]%s\n", label, line.c_str());
      } else {
         Warning("%s\n", line.c_str());
      }
   }
   Warning("\n");
}

// Writes the whole rectangle to dst: pixels in set blocks are blended with colour, the others
// copied unchanged. Nothing is clipped, so the rectangle must lie inside both images and the mask;
// negative coordinates would turn into huge unsigned ones in the block test.
// VNCBitmask_TrimRectangle can cut it to the mask's area beforehand.
void VNCBitmask_Overlay(const VNCBitmask *bm, const Rect *rect, uint32_t colour, const uint8_t *src,
                        int32_t srcStride, uint8_t *dst, float alpha, int32_t dstStride)
{
   float scaled = alpha * 255.0f;
   // Limits the weight to 0 to 255 before the conversion, as converting an out-of-range float is
   // undefined. Alpha 0.5 gives 127.5, cut to 127. A NaN fails both comparisons and ends up as 0.
   uint32_t a = scaled >= 255.0f ? 255u : scaled > 0.0f ? static_cast<uint32_t>(scaled) : 0u;
   // Two lanes of alternate bytes: p * (256 - a) + c * a, shifted back by 8 per lane.
   const uint32_t cEven = colour & 0x00ff00ffu;
   const uint32_t cOdd = (colour >> 8) & 0x00ff00ffu;
   for (int32_t y = rect->top; y < rect->bottom; y++) {
      const uint8_t *s = src + static_cast<ptrdiff_t>(y) * srcStride;
      uint8_t *d = dst + static_cast<ptrdiff_t>(y) * dstStride;
      for (int32_t x = rect->left; x < rect->right; x++) {
         uint32_t p;
         memcpy(&p, s + 4 * x, 4);
         if (VNCBitmask_TestBlockAtPixel(bm, static_cast<uint32_t>(x), static_cast<uint32_t>(y))) {
            // The weights add up to 256, so a lane reaches at most 255 * 256 = 65280 and cannot
            // carry into its neighbour. With pixel byte 200, colour byte 100 and a = 127: (200 *
            // 129 + 100 * 127) >> 8 = 150. A weight of 0 returns the pixel exactly.
            uint32_t even = ((p & 0x00ff00ffu) * (256 - a) + cEven * a) >> 8;
            uint32_t odd = (((p >> 8) & 0x00ff00ffu) * (256 - a) + cOdd * a) >> 8;
            // The masks drop the fraction bits that the shift moved down from the upper lane into
            // the gap between lanes. All four bytes are blended, the top one included.
            p = (even & 0x00ff00ffu) | ((odd & 0x00ff00ffu) << 8);
         }
         memcpy(d + 4 * x, &p, 4);
      }
   }
}

} // extern "C"
