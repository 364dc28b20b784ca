// The colour transform of the Flarn codec encoder: captured 32-bit pixels (blue, green, red) into
// the three planes (YCoCg, or blue, green, red for BGR streams), padded to whole blocks, with the
// debug watermark in the first block of the first slice.

#include "vncFlarnEncodeInt.h"

#include "vncFlarnEncodeColourAvx2.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

namespace {

// Turns captured pixel rows into three byte planes at full resolution. VNCFlarnEncodeUpdateYCoCg
// walks the dirty spans, VNCFlarnEncodeUpdateYCoCgSpan clips a span to the picture and finds its
// source pixels, and VNCFlarnEncodeConvertRows converts them with the widest step that still fits,
// then pads to block size. The three converters must agree to the bit, since a pixel's column and
// the processor decide which one handles it.
constexpr uint32_t kWatermarkGlyphSize = 257;

// "FL" over "RN", one 8x8 letter per quarter.
const char kWatermarkGlyph[kWatermarkGlyphSize] = "******..*......."
                                                  "*.......*......."
                                                  "*.......*......."
                                                  "*****...*......."
                                                  "*.......*......."
                                                  "*.......*......."
                                                  "*.......******.."
                                                  "................"
                                                  "*****...*....*.."
                                                  "*....*..**...*.."
                                                  "*....*..*.*..*.."
                                                  "*****...*..*.*.."
                                                  "*..*....*...**.."
                                                  "*...*...*....*.."
                                                  "*....*..*....*.."
                                                  "................";

// 16 pixels of one row into the three planes.
inline void convert16(const uint8_t *src, uint8_t *p0, uint8_t *p1, uint8_t *p2, bool bgr)
{
   const __m128i *s = reinterpret_cast<const __m128i *>(src);
   __m128i px[4] = {_mm_loadu_si128(s), _mm_loadu_si128(s + 1), _mm_loadu_si128(s + 2),
                    _mm_loadu_si128(s + 3)};
   const __m128i byteMask = _mm_set1_epi32(0xFF);
   __m128i ch[3][2]; // channel (blue, green, red) as 16-bit lanes, two halves of 8 pixels
   for (int half = 0; half < 2; half++) {
      for (int c = 0; c < 3; c++) {
         // Shifting by 0, 8 or 16 bits brings blue, green or red to the low byte of each pixel;
         // the fourth byte is never read out. The values are at most 255, so the signed pack
         // cannot saturate.
         __m128i lo = _mm_and_si128(_mm_srli_epi32(px[2 * half], 8 * c), byteMask);
         __m128i hi = _mm_and_si128(_mm_srli_epi32(px[2 * half + 1], 8 * c), byteMask);
         ch[c][half] = _mm_packs_epi32(lo, hi);
      }
   }
   __m128i out[3][2];
   for (int half = 0; half < 2; half++) {
      __m128i b = ch[0][half], g = ch[1][half], r = ch[2][half];
      if (bgr) {
         out[0][half] = b;
         out[1][half] = g;
         out[2][half] = r;
         continue;
      }
      // Blue 50, green 100 and red 200 give co = 75, t = 125, cg = -25 >> 1 = -13 and a first
      // plane of 112; the other two planes store 203 and 115. The shifts round down, so co and cg
      // stay within -128..127 and the bias of 128 fits them into a byte.
      __m128i co = _mm_srai_epi16(_mm_sub_epi16(r, b), 1);
      __m128i t = _mm_add_epi16(b, co);
      __m128i cg = _mm_srai_epi16(_mm_sub_epi16(g, t), 1);
      const __m128i bias = _mm_set1_epi16(128), low = _mm_set1_epi16(0xFF);
      out[0][half] = _mm_add_epi16(t, cg);
      out[1][half] = _mm_and_si128(_mm_add_epi16(co, bias), low);
      out[2][half] = _mm_and_si128(_mm_add_epi16(cg, bias), low);
   }
   uint8_t *dst[3] = {p0, p1, p2};
   for (int c = 0; c < 3; c++) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst[c]), _mm_packus_epi16(out[c][0], out[c][1]));
   }
}

inline void convert1(const uint8_t *src, uint8_t *p0, uint8_t *p1, uint8_t *p2, bool bgr)
{
   int32_t b = src[0], g = src[1], r = src[2];
   if (bgr) {
      *p0 = static_cast<uint8_t>(b);
      *p1 = static_cast<uint8_t>(g);
      *p2 = static_cast<uint8_t>(r);
      return;
   }
   // Same steps and the same downward rounding as in convert16; a change to one has to be made in
   // the others too.
   int32_t co = (r - b) >> 1;
   int32_t t = b + co;
   int32_t cg = (g - t) >> 1;
   *p0 = static_cast<uint8_t>(t + cg);
   *p1 = static_cast<uint8_t>(co + 128);
   *p2 = static_cast<uint8_t>(cg + 128);
}

bool wantsWatermark(const VNCFlarnEncode *ctx, uint32_t column, uint32_t row)
{
   return ctx->config.dynamicConfig.watermark && ctx->sliceIndex == 0 && column == 0 && row == 0;
}

} // namespace

void VNCFlarnEncodeConvertRows(const VNCFlarnEncode *ctx, const uint8_t *src, int32_t srcStride,
                               uint8_t *dst, int32_t dstStride, int32_t dstPlaneDistance,
                               uint32_t width, uint32_t height)
{
   // The processor is asked once, on the first call, and the answer is kept for the life of the
   // process.
   static const bool avx2 = __builtin_cpu_supports("avx2");
   bool bgr = ctx->bgrColourSpace;
   uint32_t padded = (width + 15) & ~15u;
   for (uint32_t y = 0; y < height; y++) {
      const uint8_t *s = src + static_cast<ptrdiff_t>(y) * srcStride;
      uint8_t *p0 = dst + static_cast<ptrdiff_t>(y) * dstStride;
      uint8_t *p1 = p0 + dstPlaneDistance, *p2 = p1 + dstPlaneDistance;
      // A width of 1000 takes 992 pixels in groups of 32, none in a group of 16 because 1008 would
      // pass the end, and the last 8 singly. No step reads source pixels beyond the width.
      uint32_t x = avx2 ? flarnColour::convertAvx2(s, p0, p1, p2, width, bgr) : 0;
      for (; x + 16 <= width; x += 16) {
         convert16(s + 4 * x, p0 + x, p1 + x, p2 + x, bgr);
      }
      for (; x < width; x++) {
         convert1(s + 4 * x, p0 + x, p1 + x, p2 + x, bgr);
      }
      if (width > 0 && padded > width) {
         for (uint8_t *p : {p0, p1, p2}) {
            // Repeating the last pixel fills the block without adding an edge that would cost
            // bits; with a width of 1000, columns 1000 to 1007 copy column 999.
            memset(p + width, p[width - 1], padded - width);
         }
      }
   }
   // Bottom padding applies to heights of 1 to 15 and needs the right padding done first, as it
   // copies whole padded rows.
   if (height > 0 && height % 16 != 0 && height < 16) {
      for (int plane = 0; plane < 3; plane++) {
         uint8_t *base = dst + static_cast<ptrdiff_t>(plane) * dstPlaneDistance;
         const uint8_t *last = base + static_cast<ptrdiff_t>(height - 1) * dstStride;
         for (uint32_t y = height; y < 16; y++) {
            memcpy(base + static_cast<ptrdiff_t>(y) * dstStride, last, padded);
         }
      }
   }
}

void VNCFlarnEncodeUpdateYCoCgSpan(VNCFlarnEncode *ctx, uint8_t *dst, int32_t dstStride,
                                   int32_t dstPlaneDistance, uint32_t column, uint32_t row,
                                   uint32_t count)
{
   // With widthPx 1000, column 60 and count 3 the width is min(1000, 1008) - 960 = 40 pixels. The
   // column and row must lie inside the picture, or the unsigned subtraction wraps.
   uint32_t width = std::min(ctx->widthPx, 16 * (column + count)) - 16 * column;
   uint32_t height = std::min(ctx->heightPx, 16 * row + 16) - 16 * row;
   const VNCFlarnEncodeFrameParams *frame = ctx->frame;
   // Block rows count from the top of the slice, so the slice's first row is added; 64 bytes are
   // 16 pixels of 4 bytes.
   const uint8_t *src =
       frame->pixels +
       static_cast<ptrdiff_t>(16 * (ctx->firstBlockRow + row)) * frame->pixelStride +
       static_cast<ptrdiff_t>(64) * column;
   VNCFlarnEncodeConvertRows(ctx, src, frame->pixelStride, dst, dstStride, dstPlaneDistance, width,
                             height);
   // Drawn after the conversion, which would otherwise overwrite it. The glyph size counts 16 rows
   // of 16 letters and the closing zero.
   if (wantsWatermark(ctx, column, row)) {
      VNCRegionEncoder_DrawWatermarkYUV(dst, dstStride, kWatermarkGlyph, kWatermarkGlyphSize);
   }
}

void VNCFlarnEncodeUpdateYCoCg(VNCFlarnEncode *ctx, VNCFlarnEncodeSpanFn afterSpan)
{
   int32_t cursor = -1, col, row, n;
   while (VNCBitmask_IterateBlockIndexSpan(ctx->dirtyMask, &cursor, &col, &row, &n)) {
      uint8_t *dst = ctx->curPlanes + VNCFlarnEncodeBlockOffset(ctx, static_cast<uint32_t>(col),
                                                                static_cast<uint32_t>(row));
      VNCFlarnEncodeUpdateYCoCgSpan(ctx, dst, ctx->planeStride, ctx->planeDistance,
                                    static_cast<uint32_t>(col), static_cast<uint32_t>(row),
                                    static_cast<uint32_t>(n));
      // The callback runs once the span's pixels are in the planes, so it may read them; null
      // leaves it out.
      if (afterSpan != nullptr) {
         afterSpan(ctx, static_cast<uint32_t>(col), static_cast<uint32_t>(row),
                   static_cast<uint32_t>(n));
      }
   }
}
