// Image scaling in 16.16 fixed point: nearest pixel, linear interpolation with 8-bit weights, or
// area averaging for reductions by half or more, with each source row scaled horizontally once.

#include "raster.h"

#include "util.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <emmintrin.h>

namespace {

// Resamples a rectangle of 4-byte pixels and writes only the part of the result inside the clip
// rectangle. Raster_Scale turns the sizes into 16.16 steps and start positions and picks a mode
// for each axis on its own. RowScaler does the horizontal half; its prepare must fill the column
// tables before scale can produce a row. The output loop fetches scaled rows through a small ring
// and combines them vertically with lerpRows or Average.
constexpr int64_t kOne = 0x10000;
// Also sizes the local arrays and caps the row ring in Raster_Scale, which rely on forCovered
// stopping at this count.
constexpr int kMaxAveraged = 32;

int64_t extentOf(int32_t lo, int32_t hi)
{
   if (lo >= hi) {
      return 0;
   }
   // Subtracts unsigned because the distance can exceed int32_t: from -2147483648 to 1 it gives
   // 0x80000001, which reads as negative and becomes INT32_MAX.
   int32_t d = static_cast<int32_t>(static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo));
   return d < 0 ? INT32_MAX : d;
}

// Repeats the edge pixel for positions outside the source. n must be at least 1, as n - 1 is the
// last index.
int64_t clampIndex(int64_t i, int64_t n)
{
   return i < 0 ? 0 : i >= n ? n - 1 : i;
}

// (a * (256 - w) + b * w) >> 8 on each byte, on two lanes of alternate bytes.
uint32_t lerp(uint32_t a, uint32_t b, uint32_t w)
{
   // w runs from 0 to 256, so a lane peaks at 255 * 256 = 65280 and cannot carry into the next.
   // Bytes 10 and 20 with w = 64 give (1920 + 1280) >> 8 = 12.
   uint32_t iw = 256 - w;
   uint32_t even = ((a & 0x00ff00ffu) * iw + (b & 0x00ff00ffu) * w) >> 8;
   uint32_t odd = (((a >> 8) & 0x00ff00ffu) * iw + ((b >> 8) & 0x00ff00ffu) * w) >> 8;
   return (even & 0x00ff00ffu) | ((odd & 0x00ff00ffu) << 8);
}

// lerp of n pixels of two rows with one weight, four pixels per step with 16-bit lanes.
void lerpRows(const uint32_t *upper, const uint32_t *lower, uint32_t w, uint32_t *out, uint32_t n)
{
   const __m128i wv = _mm_set1_epi16(static_cast<short>(w));
   const __m128i iwv = _mm_set1_epi16(static_cast<short>(256 - w));
   const __m128i zero = _mm_setzero_si128();
   uint32_t i = 0;
   for (; i + 4 <= n; i += 4) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(upper + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lower + i));
      // Each sum is at most 65280 and fits 16 bits unsigned, but can have the top bit set, so the
      // shift below must be logical.
      __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), iwv),
                                 _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), wv));
      __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), iwv),
                                 _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), wv));
      __m128i v = _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
   }
   for (; i < n; i++) {
      out[i] = lerp(upper[i], lower[i], w);
   }
}

// Weighted byte sums of up to 32 pixels, scaled back by mul / 2^32.
struct Average {
   uint64_t sum[4];
   explicit Average(int64_t step)
   {
      for (uint64_t &s : sum) {
         // Starting at half a step makes the final truncation round to nearest. With step 0x20000
         // and mul 0x8000, bytes 10 and 21 at full weight give 32 * 65536 with this half, and the
         // result is 16.
         s = static_cast<uint64_t>(step / 2);
      }
   }
   void add(uint32_t p, uint64_t weight)
   {
      for (int k = 0; k < 4; k++) {
         sum[k] += ((p >> (8 * k)) & 0xff) * weight;
      }
   }
   uint32_t result(uint64_t mul) const
   {
      uint32_t out = 0;
      for (int k = 0; k < 4; k++) {
         uint64_t v = (sum[k] * mul) >> 32;
         // step and mul are truncated separately, so the cap keeps an inexact product from
         // spilling into the next byte.
         out |= static_cast<uint32_t>(std::min<uint64_t>(v, 255)) << (8 * k);
      }
      return out;
   }
};

// Visits the pixels covered by [pos, pos + step): index and 16.16 weight, at most 32 of them.
template <typename F> void forCovered(int64_t pos, int64_t step, F f)
{
   // The shift rounds down, so negative positions work too. From pos 0x18000 with step 0x20000, f
   // sees pixel 1 at 0x8000, pixel 2 at 0x10000 and pixel 3 at 0x8000. Indexes are not clamped
   // here; f has to do that.
   int64_t index = pos >> 16;
   int64_t weight = kOne - (pos & 0xffff);
   int64_t left = step;
   for (int n = 0; n < kMaxAveraged && left > 0; n++, index++) {
      int64_t w = std::min(weight, left);
      f(index, static_cast<uint64_t>(w));
      left -= w;
      weight = kOne;
   }
}

enum class Mode { Nearest, Linear, Average };

Mode modeFor(bool filter, int64_t extent, int64_t step)
{
   // One source pixel leaves nothing to blend, and at a step of exactly one the fractions are 0,
   // so picking gives the same pixels.
   if (!filter || extent == 1 || step == kOne) {
      return Mode::Nearest;
   }
   // A step of 0x20000 (2 to 1) averages; 0x18000 (3 to 2) and enlargements, whose step is below
   // kOne, interpolate.
   return step >= 2 * kOne ? Mode::Average : Mode::Linear;
}

// The tables are borrowed: Raster_Scale allocates and frees them, with 3 * outW entries in one
// block and outW in the other.
struct RowScaler {
   const uint8_t *src;
   uint32_t srcPitch;
   int32_t srcLeft, srcTop;
   int64_t srcW;
   int64_t x0, stepX;
   uint64_t mulX;
   Mode mode;
   uint32_t outW;
   // Per output column: the two source columns and the weight, and the weight repeated in four
   // 16-bit lanes (not used when averaging).
   uint32_t *idx0, *idx1, *weight;
   uint64_t *laneWeight;
   uint32_t simdFirst, simdEnd;

   void prepare(uint32_t *tables, uint64_t *lanes)
   {
      idx0 = tables;
      idx1 = tables + outW;
      weight = tables + 2 * static_cast<size_t>(outW);
      laneWeight = lanes;
      if (mode == Mode::Average) {
         return;
      }
      // Starts as an empty range, so the four-at-a-time loop in scale is skipped if no column has
      // both neighbours inside the source.
      simdFirst = outW;
      simdEnd = 0;
      for (uint32_t i = 0; i < outW; i++) {
         int64_t pos = x0 + static_cast<int64_t>(i) * stepX;
         // Positions never decrease from column to column, so the columns that pass form one
         // unbroken run.
         if ((pos >> 16) >= 0 && (pos >> 16) + 1 < srcW) {
            simdFirst = std::min(simdFirst, i);
            simdEnd = i + 1;
         }
         idx0[i] = static_cast<uint32_t>(clampIndex(pos >> 16, srcW));
         idx1[i] = static_cast<uint32_t>(clampIndex((pos >> 16) + 1, srcW));
         // Rounds the fraction to 8 bits, which can yield 256. Doubling a width gives x0 = -0x4000
         // and step 0x8000: column 0 reads pixel 0 twice, column 1 blends pixels 0 and 1 with
         // weight 64.
         weight[i] = static_cast<uint32_t>(((pos & 0xffff) + 128) >> 8);
         laneWeight[i] = weight[i] * 0x0001000100010001ull;
      }
   }

   void scale(int64_t row, uint32_t *out) const
   {
      const uint32_t *in =
          reinterpret_cast<const uint32_t *>(src + static_cast<ptrdiff_t>(srcTop + row) * srcPitch +
                                             static_cast<ptrdiff_t>(srcLeft) * 4);
      auto px = [in](int64_t i) {
         uint32_t v;
         memcpy(&v, in + i, 4);
         return v;
      };
      switch (mode) {
      case Mode::Nearest:
         for (uint32_t i = 0; i < outW; i++) {
            out[i] = px(idx0[i]);
         }
         return;
      case Mode::Linear: {
         // Inside [simdFirst, simdEnd) every output pixel reads a pixel and its right
         // neighbour: four at a time there, one by one at the edges.
         const __m128i zero = _mm_setzero_si128();
         const __m128i full = _mm_set1_epi16(256);
         auto two = [&](uint32_t i) {
            // Each 8-byte load takes a pixel and its right neighbour from memory, so columns with
            // a clamped neighbour must not come here.
            __m128i p0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + idx0[i]));
            __m128i p1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + idx0[i + 1]));
            __m128i both = _mm_unpacklo_epi32(p0, p1); // a0 a1 b0 b1
            __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(laneWeight + i));
            __m128i a = _mm_mullo_epi16(_mm_unpacklo_epi8(both, zero), _mm_sub_epi16(full, wv));
            __m128i b = _mm_mullo_epi16(_mm_unpackhi_epi8(both, zero), wv);
            return _mm_srli_epi16(_mm_add_epi16(a, b), 8);
         };
         uint32_t i = 0;
         for (; i < simdFirst && i < outW; i++) {
            out[i] = lerp(px(idx0[i]), px(idx1[i]), weight[i]);
         }
         for (; i + 4 <= simdEnd; i += 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                             _mm_packus_epi16(two(i), two(i + 2)));
         }
         for (; i < outW; i++) {
            out[i] = lerp(px(idx0[i]), px(idx1[i]), weight[i]);
         }
         return;
      }
      case Mode::Average:
         for (uint32_t i = 0; i < outW; i++) {
            Average avg(stepX);
            forCovered(x0 + static_cast<int64_t>(i) * stepX, stepX,
                       [&](int64_t index, uint64_t w) { avg.add(px(clampIndex(index, srcW)), w); });
            out[i] = avg.result(mulX);
         }
         return;
      }
   }
};

} // namespace

extern "C" void Raster_Scale(uint8_t *dst, uint32_t dstPitch, const Rect *dstRect,
                             const Rect *clipRect, const uint8_t *src, uint32_t srcPitch,
                             const Rect *srcRect, int32_t filter)
{
   int64_t dstW = extentOf(dstRect->left, dstRect->right);
   int64_t dstH = extentOf(dstRect->top, dstRect->bottom);
   int64_t srcW = extentOf(srcRect->left, srcRect->right);
   int64_t srcH = extentOf(srcRect->top, srcRect->bottom);
   Rect c;
   if (dstW == 0 || dstH == 0 || srcW == 0 || srcH == 0 || !Rect_Intersect(&c, dstRect, clipRect)) {
      return;
   }
   const bool filtered = filter == 1;
   float sx = static_cast<float>(dstW) / static_cast<float>(srcW);
   float sy = static_cast<float>(dstH) / static_cast<float>(srcH);
   // Source distance per output pixel: stretching 100 pixels to 200 gives sx = 2 and a step of
   // 32768, half a pixel.
   int64_t stepX = static_cast<int64_t>(65536.0f / sx);
   int64_t stepY = static_cast<int64_t>(65536.0f / sy);
   // Counting from the unclipped edge makes a clipped draw sample the same positions as a full
   // one.
   int64_t x0 = (static_cast<int64_t>(c.left) - dstRect->left) * stepX;
   int64_t y0 = (static_cast<int64_t>(c.top) - dstRect->top) * stepY;
   if (filtered) {
      x0 += stepX / 2 - 0x8000;
      y0 += stepY / 2 - 0x8000;
   }
   const uint32_t outW = static_cast<uint32_t>(extentOf(c.left, c.right));
   const uint32_t outH = static_cast<uint32_t>(extentOf(c.top, c.bottom));

   RowScaler rows{src,
                  srcPitch,
                  srcRect->left,
                  srcRect->top,
                  srcW,
                  x0,
                  stepX,
                  static_cast<uint64_t>(static_cast<int64_t>(sx * 65536.0f)),
                  modeFor(filtered, srcW, stepX),
                  outW,
                  nullptr,
                  nullptr,
                  nullptr,
                  nullptr,
                  0,
                  0};
   auto *tables = static_cast<uint32_t *>(UtilSafeMalloc0(3 * sizeof(uint32_t) * outW));
   auto *lanes = static_cast<uint64_t *>(UtilSafeMalloc0(sizeof(uint64_t) * outW));
   rows.prepare(tables, lanes);

   const Mode vertical = modeFor(filtered, srcH, stepY);
   // An output row touches at most its step rounded up, plus one, source rows: a step of 2.5
   // starting at 0.75 covers rows 0 to 3, and the formula gives 4. Consecutive rows then fall into
   // different slots, so the pointers held for one output row stay valid together.
   const int ringSize =
       filtered ? static_cast<int>(std::min<int64_t>(kMaxAveraged, (stepY + kOne - 1) / kOne + 1))
                : 1;
   // The ring of horizontally scaled rows: a tag of the source row each holds, then the pixels.
   auto *work = static_cast<uint32_t *>(
       UtilSafeMalloc0(static_cast<size_t>(ringSize) * (outW + 2) * sizeof(uint32_t)));
   auto slot = [&](int s) { return work + static_cast<size_t>(s) * (outW + 2); };
   for (int s = 0; s < ringSize; s++) {
      // Clamped rows are never negative, so -1 forces the first lookup in each slot to scale a
      // row.
      int64_t none = -1;
      memcpy(slot(s), &none, sizeof(none));
   }
   // The returned pointer holds its row only until another row with the same remainder by ringSize
   // is requested.
   auto scaled = [&](int64_t row) {
      row = clampIndex(row, srcH);
      uint32_t *entry = slot(static_cast<int>(row % ringSize));
      int64_t tag;
      memcpy(&tag, entry, sizeof(tag));
      if (tag != row) {
         rows.scale(row, entry + 2);
         memcpy(entry, &row, sizeof(row));
      }
      return static_cast<const uint32_t *>(entry + 2);
   };
   const uint64_t mulY = static_cast<uint64_t>(static_cast<int64_t>(sy * 65536.0f));

   for (uint32_t j = 0; j < outH; j++) {
      int64_t b = y0 + static_cast<int64_t>(j) * stepY;
      uint8_t *out = dst + static_cast<size_t>(c.top + static_cast<int64_t>(j)) * dstPitch +
                     static_cast<size_t>(c.left) * 4;
      if (vertical == Mode::Nearest) {
         memcpy(out, scaled(b >> 16), static_cast<size_t>(outW) * 4);
      } else if (vertical == Mode::Linear) {
         uint32_t w = static_cast<uint32_t>(((b & 0xffff) + 128) >> 8);
         const uint32_t *upper = scaled(b >> 16);
         const uint32_t *lower = scaled((b >> 16) + 1);
         lerpRows(upper, lower, w, reinterpret_cast<uint32_t *>(out), outW);
      } else {
         const uint32_t *covered[kMaxAveraged];
         uint64_t weights[kMaxAveraged];
         int n = 0;
         forCovered(b, stepY, [&](int64_t index, uint64_t w) {
            covered[n] = scaled(index);
            weights[n++] = w;
         });
         for (uint32_t i = 0; i < outW; i++) {
            Average avg(stepY);
            for (int k = 0; k < n; k++) {
               avg.add(covered[k][i], weights[k]);
            }
            uint32_t v = avg.result(mulY);
            memcpy(out + 4 * i, &v, 4);
         }
      }
   }
   free(work);
   free(tables);
   free(lanes);
}
