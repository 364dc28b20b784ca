// Full-range BT.709 kernels and the span conversion of the video encoders.

#include "vncEncodeYUV.h"

#include "vlkAssert.h"

#include <libyuv/convert_from_argb.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The sums stay below 65536, so 16-bit arithmetic (which the vectoriser handles with the base
// instruction set) is exact; chroma wraps through zero on the way and ends in range.
inline uint8_t lumaF(uint16_t b, uint16_t g, uint16_t r)
{
   // The weights add up to 255 and the 128 rounds to nearest. White gives 255 * 255 + 128 = 65153,
   // the largest sum possible, which shifts down to 254; black gives 0.
   return (uint8_t)((uint16_t)(54 * r + 183 * g + 18 * b + 128) >> 8);
}

inline uint8_t chromaUF(uint16_t b, uint16_t g, uint16_t r)
{
   // The weights cancel out (127 - 98 - 29 = 0), so a grey pixel leaves just the bias, 32896 >> 8
   // = 128. Pure blue reaches 65281 >> 8 = 255 and pure yellow 511 >> 8 = 1, the two ends of the
   // range.
   return (uint8_t)((uint16_t)(127 * b - 98 * g - 29 * r + 32896) >> 8);
}

inline uint8_t chromaVF(uint16_t b, uint16_t g, uint16_t r)
{
   // These weights cancel out too, so grey is 128 here as well; red gives 255 and cyan 1.
   return (uint8_t)((uint16_t)(127 * r - 116 * g - 11 * b + 32896) >> 8);
}

inline uint32_t avgUp(uint32_t a, uint32_t b)
{
   // A half rounds up, so 10 and 11 give 11. This is the rounding of _mm_avg_epu8, which keeps the
   // scalar tail of a row equal to its vector part.
   return (a + b + 1) >> 1;
}

inline uint32_t pixelAt(const uint8_t *src, int i)
{
   // memcpy reads the pixel without asking for alignment. Callers take blue from the low byte,
   // green from the next and red from the third, which relies on a little-endian load; the fourth
   // byte is ignored.
   uint32_t v;
   memcpy(&v, src + 4 * i, 4);
   return v;
}

#ifdef __SSE2__
// 16-bit B, G and R of the eight pixels in a and b.
struct Channels {
   __m128i b, g, r;
};

inline Channels channels(__m128i a, __m128i c)
{
   const __m128i low = _mm_set1_epi32(0xff);
   // Lanes 0 to 3 come from a and 4 to 7 from c, so pixel order is kept. The pack saturates as
   // signed 16-bit, which changes nothing because the masks leave values of at most 255.
   return {_mm_packs_epi32(_mm_and_si128(a, low), _mm_and_si128(c, low)),
           _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, 8), low),
                           _mm_and_si128(_mm_srli_epi32(c, 8), low)),
           _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, 16), low),
                           _mm_and_si128(_mm_srli_epi32(c, 16), low))};
}

// (k0 x + k1 y + k2 z + bias) >> 8 in 16-bit lanes; the true sum stays in 0..65535.
inline __m128i weigh(__m128i x, int16_t k0, __m128i y, int16_t k1, __m128i z, int16_t k2,
                     uint16_t bias)
{
   // Single products may overflow a signed lane (183 * 255 = 46665), but the low 16 bits are the
   // same either way and the additions wrap. Since the final sum fits 16 unsigned bits, it comes
   // out exact.
   __m128i sum = _mm_add_epi16(_mm_mullo_epi16(x, _mm_set1_epi16(k0)),
                               _mm_mullo_epi16(y, _mm_set1_epi16(k1)));
   sum = _mm_add_epi16(sum, _mm_mullo_epi16(z, _mm_set1_epi16(k2)));
   // The shift has to be the logical one: a sum above 32767 looks negative as a signed lane, and
   // an arithmetic shift would smear its sign bit into the result. The bias 32896 keeps its bit
   // pattern through the cast.
   return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16((int16_t)bias)), 8);
}

inline __m128i lumaOf(const Channels &c)
{
   return weigh(c.r, 54, c.g, 183, c.b, 18, 128);
}

inline __m128i uOf(const Channels &c)
{
   // Each weight has to stay next to its own channel and match chromaUF, because one row may be
   // produced partly here and partly by the scalar code.
   return weigh(c.b, 127, c.g, -98, c.r, -29, 32896);
}

inline __m128i vOf(const Channels &c)
{
   return weigh(c.r, 127, c.g, -116, c.b, -11, 32896);
}

inline __m128i load(const uint8_t *p)
{
   // Unaligned access is needed because a row begins wherever the stride and the first column of
   // the span put it.
   return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void store(uint8_t *p, __m128i v)
{
   _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}
#endif

void lumaRowF(const uint8_t *src, uint8_t *dst, int width)
{
   int i = 0;
#ifdef __SSE2__
   // Sixteen pixels are 64 source bytes and 16 luma bytes. A width of 37 takes two rounds here and
   // leaves 5 pixels to the scalar loop, so nothing is read or written beyond the row.
   for (; i + 16 <= width; i += 16) {
      const uint8_t *p = src + 4 * i;
      const __m128i lo = lumaOf(channels(load(p), load(p + 16)));
      const __m128i hi = lumaOf(channels(load(p + 32), load(p + 48)));
      store(dst + i, _mm_packus_epi16(lo, hi));
   }
#endif
   for (; i < width; i++) {
      const uint32_t v = pixelAt(src, i);
      dst[i] =
          lumaF((uint16_t)(v & 0xff), (uint16_t)((v >> 8) & 0xff), (uint16_t)((v >> 16) & 0xff));
   }
}

// U and V of one row pair (r1 may equal r0 for a last odd row).
void chromaRowNV12F(const uint8_t *r0, const uint8_t *r1, uint8_t *uv, int width)
{
   const int pairs = width / 2;
   int i = 0;
#ifdef __SSE2__
   // Eight 2 x 2 blocks (16 columns) at a time: rows averaged per byte, then even and odd
   // columns; _mm_avg_epu8 rounds up as the definition does.
   for (; i + 8 <= pairs; i += 8) {
      // A pair is two 4-byte pixels, hence 8 source bytes per index but only 2 bytes of output.
      const uint8_t *a = r0 + 8 * i;
      const uint8_t *c = r1 + 8 * i;
      __m128i v[4];
      for (int k = 0; k < 4; k++) {
         v[k] = _mm_avg_epu8(load(a + 16 * k), load(c + 16 * k));
      }
      auto columns = [](__m128i x, __m128i y) {
         const __m128 fx = _mm_castsi128_ps(x), fy = _mm_castsi128_ps(y);
         // The float shuffle serves only to pick 32-bit pixels from two registers; the casts leave
         // the bits alone. The first mask gathers pixels 0 and 2 of x and of y, the second pixels
         // 1 and 3, so averaging them joins each pixel with its right neighbour.
         return _mm_avg_epu8(_mm_castps_si128(_mm_shuffle_ps(fx, fy, _MM_SHUFFLE(2, 0, 2, 0))),
                             _mm_castps_si128(_mm_shuffle_ps(fx, fy, _MM_SHUFFLE(3, 1, 3, 1))));
      };
      const Channels ch = channels(columns(v[0], v[1]), columns(v[2], v[3]));
      // Each lane holds a value of at most 255, so V moved to the high byte cannot touch U, and
      // the little-endian store puts U first, then V.
      store(uv + 2 * i, _mm_or_si128(uOf(ch), _mm_slli_epi16(vOf(ch), 8)));
   }
#endif
   for (; i < pairs; i++) {
      const uint8_t *a = r0 + 8 * i;
      const uint8_t *c = r1 + 8 * i;
      // Rows are averaged before columns, as in the vector loop, and the order shows because every
      // step rounds up. With 1 and 3 in the upper row and 0 and 0 below, this gives avgUp(1, 2) =
      // 2; columns first would give avgUp(2, 0) = 1.
      const uint32_t b = avgUp(avgUp(a[0], c[0]), avgUp(a[4], c[4]));
      const uint32_t g = avgUp(avgUp(a[1], c[1]), avgUp(a[5], c[5]));
      const uint32_t r = avgUp(avgUp(a[2], c[2]), avgUp(a[6], c[6]));
      uv[2 * i] = chromaUF((uint16_t)b, (uint16_t)g, (uint16_t)r);
      uv[2 * i + 1] = chromaVF((uint16_t)b, (uint16_t)g, (uint16_t)r);
   }
   // The last column of an odd width has no right neighbour, so it is averaged over the two rows
   // only. It still writes a full U, V pair: width 5 fills 6 bytes, so uv must hold the width
   // rounded up to even.
   if ((width & 1) != 0) {
      const uint8_t *a = r0 + 8 * pairs;
      const uint8_t *c = r1 + 8 * pairs;
      const uint16_t b = (uint16_t)avgUp(a[0], c[0]);
      const uint16_t g = (uint16_t)avgUp(a[1], c[1]);
      const uint16_t r = (uint16_t)avgUp(a[2], c[2]);
      uv[2 * pairs] = chromaUF(b, g, r);
      uv[2 * pairs + 1] = chromaVF(b, g, r);
   }
}

// Luma of every row and chroma(row0, row1, pair index) of every row pair; a last odd row pairs
// with itself.
template <typename Chroma>
void forRowPairs(const uint8_t *src, int srcStride, uint8_t *dstY, int strideY, int width,
                 int height, Chroma chroma)
{
   for (int row = 0; row < height; row += 2) {
      const uint8_t *r0 = src + (size_t)row * srcStride;
      const bool pair = row + 1 < height;
      const uint8_t *r1 = pair ? r0 + srcStride : r0;
      lumaRowF(r0, dstY + (size_t)row * strideY, width);
      if (pair) {
         lumaRowF(r1, dstY + (size_t)(row + 1) * strideY, width);
      }
      chroma(r0, r1, row / 2);
   }
}

// I420 at full range: the NV12F samples with the chroma planes apart.
int argbToI420F(const uint8_t *src, int srcStride, uint8_t *dstY, int strideY, uint8_t *dstU,
                int strideU, uint8_t *dstV, int strideV, int width, int height)
{
   // Scratch for one interleaved chroma row, refilled for every row pair. Its size is the width
   // rounded up to even, to hold the pair that an odd last column adds.
   std::vector<uint8_t> uv((size_t)(width + 1) & ~(size_t)1);
   forRowPairs(src, srcStride, dstY, strideY, width, height,
               [&](const uint8_t *r0, const uint8_t *r1, int pair) {
                  chromaRowNV12F(r0, r1, uv.data(), width);
                  uint8_t *u = dstU + (size_t)pair * strideU;
                  uint8_t *v = dstV + (size_t)pair * strideV;
                  for (int i = 0; i < (width + 1) / 2; i++) {
                     u[i] = uv[2 * (size_t)i];
                     v[i] = uv[2 * (size_t)i + 1];
                  }
               });
   // The int result gives this function the same type as libyuv::ARGBToI420, which the conditional
   // choice in VNCEncodeYUVConvertSpan needs.
   return 0;
}

// Repeats the `bytes`-wide sample at column `last` (in samples) over the columns up to `end`,
// in rows [y0, y1) of a plane.
void padColumns(uint8_t *plane, int32_t stride, uint32_t bytes, uint32_t last, uint32_t end,
                uint32_t y0, uint32_t y1)
{
   for (uint32_t row = y0; row < y1; row++) {
      uint8_t *line = plane + (size_t)row * stride;
      for (uint32_t c = last + 1; c < end; c++) {
         memcpy(line + (size_t)c * bytes, line + (size_t)last * bytes, bytes);
      }
   }
}

// Repeats row `last` over the rows up to `end`, bytes [x0, x1).
void padRows(uint8_t *plane, int32_t stride, uint32_t last, uint32_t end, uint32_t x0, uint32_t x1)
{
   for (uint32_t row = last + 1; row < end; row++) {
      memcpy(plane + (size_t)row * stride + x0, plane + (size_t)last * stride + x0, x1 - x0);
   }
}

// The padding of one plane whose samples cover (sw x sh) of its (pw x ph), for the span's
// sample columns [x0, x1) and rows [y0, y1); `bytes` per sample.
void padPlane(uint8_t *plane, int32_t stride, uint32_t bytes, uint32_t sw, uint32_t sh, uint32_t pw,
              uint32_t ph, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1)
{
   // Only a span that reaches the right screen edge holds the column to be repeated; other spans
   // leave the padding alone. With sw 1366 and pw 1376, such a span fills columns 1366 to 1375 of
   // its rows.
   const bool right = x1 == sw && pw > sw;
   if (right) {
      padColumns(plane, stride, bytes, sw - 1, pw, y0, y1);
   }
   // This has to follow the right padding: the last row is copied out to pw when that was just
   // filled, so the bottom right corner gets its samples from here as well.
   if (y1 == sh && ph > sh) {
      padRows(plane, stride, sh - 1, ph, x0 * bytes, (right ? pw : x1) * bytes);
   }
}

} // namespace

extern "C" int ARGBToF444(const uint8_t *src, int srcStride, uint8_t *dstY, int strideY,
                          uint8_t *dstU, int strideU, uint8_t *dstV, int strideV, int width,
                          int height)
{
   // A negative height is refused, whereas libyuv's own converters take it as an image stored
   // bottom-up.
   if (src == nullptr || dstY == nullptr || dstU == nullptr || dstV == nullptr || width <= 0 ||
       height <= 0) {
      return -1;
   }
   for (int row = 0; row < height; row++) {
      const uint8_t *s = src + (size_t)row * srcStride;
      uint8_t *y = dstY + (size_t)row * strideY;
      uint8_t *u = dstU + (size_t)row * strideU;
      uint8_t *v = dstV + (size_t)row * strideV;
      int i = 0;
#ifdef __SSE2__
      // Only eight pixels per round, since each plane gets one byte per pixel; the 64-bit stores
      // write exactly those eight bytes and so stay within the row.
      for (; i + 8 <= width; i += 8) {
         const Channels ch = channels(load(s + 4 * i), load(s + 4 * i + 16));
         const __m128i zero = _mm_setzero_si128();
         _mm_storel_epi64(reinterpret_cast<__m128i *>(y + i), _mm_packus_epi16(lumaOf(ch), zero));
         _mm_storel_epi64(reinterpret_cast<__m128i *>(u + i), _mm_packus_epi16(uOf(ch), zero));
         _mm_storel_epi64(reinterpret_cast<__m128i *>(v + i), _mm_packus_epi16(vOf(ch), zero));
      }
#endif
      for (; i < width; i++) {
         const uint32_t px = pixelAt(s, i);
         const uint16_t b = (uint16_t)(px & 0xff);
         const uint16_t g = (uint16_t)((px >> 8) & 0xff);
         const uint16_t r = (uint16_t)((px >> 16) & 0xff);
         y[i] = lumaF(b, g, r);
         u[i] = chromaUF(b, g, r);
         v[i] = chromaVF(b, g, r);
      }
   }
   return 0;
}

extern "C" int ARGBToNV12F(const uint8_t *src, int srcStride, uint8_t *dstY, int strideY,
                           uint8_t *dstUV, int strideUV, int width, int height)
{
   if (src == nullptr || dstY == nullptr || dstUV == nullptr || width <= 0 || height <= 0) {
      return -1;
   }
   // Each chroma row takes the width rounded up to even in bytes, and there are (height + 1) / 2
   // of them.
   forRowPairs(src, srcStride, dstY, strideY, width, height,
               [&](const uint8_t *r0, const uint8_t *r1, int pair) {
                  chromaRowNV12F(r0, r1, dstUV + (size_t)pair * strideUV, width);
               });
   return 0;
}

void VNCEncodeYUVConvertSpan(VNCYUVLayout layout, bool fullRange, const VNCYUVPlanes &planes,
                             const uint8_t *fb, int32_t fbStride, uint32_t x, uint32_t y,
                             uint32_t width, uint32_t height)
{
   const uint32_t sw = planes.screenWidth;
   const uint32_t sh = planes.screenHeight;
   // Past this point the span starts inside the screen and is not empty, so w and h below come out
   // above zero.
   if (width == 0 || height == 0 || x >= sw || y >= sh) {
      return;
   }
   // The span grows outwards to even coordinates because a chroma sample covers a 2 x 2 block,
   // which must be computed from all its pixels. For x 3 and width 4 on a wide screen, x0 is 2 and
   // x1 is 8, so 6 columns are converted.
   const uint32_t x0 = x & ~1u;
   const uint32_t y0 = y & ~1u;
   // The inner minimum clips to the screen and the outer one undoes a round-up past an odd edge:
   // with sw 101, an end of 101 becomes 102 and then 101 again. So x1 is odd only when it equals
   // an odd sw.
   const uint32_t x1 = std::min(sw, (std::min(sw, x + width) + 1) & ~1u);
   const uint32_t y1 = std::min(sh, (std::min(sh, y + height) + 1) & ~1u);
   const uint32_t w = x1 - x0;
   const uint32_t h = y1 - y0;
   const uint8_t *src = fb + (size_t)y0 * fbStride + (size_t)x0 * 4;
   uint8_t *const *p = planes.plane;
   const int32_t *s = planes.stride;
   uint8_t *py = p[0] + (size_t)y0 * s[0] + x0;
   int planeCount = 1; // planes at full resolution
   // Samples are written up to the screen size and padding goes from there to the plane size, so a
   // plane must not be smaller than the screen.
   VERIFY(planes.planeWidth >= sw && planes.planeHeight >= sh);
   switch (layout) {
   case VNCYUVLayout::I444: {
      uint8_t *pu = p[1] + (size_t)y0 * s[1] + x0;
      uint8_t *pv = p[2] + (size_t)y0 * s[2] + x0;
      (fullRange ? ARGBToF444 : libyuv::ARGBToI444)(src, fbStride, py, s[0], pu, s[1], pv, s[2],
                                                    (int)w, (int)h);
      planeCount = 3;
      break;
   }
   case VNCYUVLayout::NV12: {
      // Chroma has half the rows, but the byte offset stays x0: x0 / 2 pairs of 2 bytes each,
      // exact because x0 is even.
      uint8_t *puv = p[1] + (size_t)(y0 / 2) * s[1] + x0;
      (fullRange ? ARGBToNV12F : libyuv::ARGBToNV12)(src, fbStride, py, s[0], puv, s[1], (int)w,
                                                     (int)h);
      break;
   }
   case VNCYUVLayout::I420: {
      // With U and V in separate planes a sample is one byte, so the column offset is halved along
      // with the row.
      uint8_t *pu = p[1] + (size_t)(y0 / 2) * s[1] + x0 / 2;
      uint8_t *pv = p[2] + (size_t)(y0 / 2) * s[2] + x0 / 2;
      (fullRange ? argbToI420F : libyuv::ARGBToI420)(src, fbStride, py, s[0], pu, s[1], pv, s[2],
                                                     (int)w, (int)h);
      break;
   }
   }
   const uint32_t pw = planes.planeWidth;
   const uint32_t ph = planes.planeHeight;
   // Padding runs after the conversion because it repeats samples just written. For I444 this
   // covers all three planes, otherwise only luma.
   for (int i = 0; i < planeCount; i++) {
      padPlane(p[i], s[i], 1, sw, sh, pw, ph, x0, x1, y0, y1);
   }
   if (layout != VNCYUVLayout::I444) {
      // Half-resolution chroma: NV12 samples are U, V pairs.
      const uint32_t bytes = layout == VNCYUVLayout::NV12 ? 2 : 1;
      // An odd screen size still has a chroma sample for its last column or row, hence the
      // rounding up: sw 1365 gives csw 683, and a plane 1376 wide then repeats sample 682 over 683
      // to 687.
      const uint32_t csw = (sw + 1) / 2, csh = (sh + 1) / 2;
      for (int i = 1; i < (layout == VNCYUVLayout::NV12 ? 2 : 3); i++) {
         // Since x1 is even unless it is the screen edge, (x1 + 1) / 2 equals csw only for a span
         // that reaches that edge, which is the test padPlane makes; the rows work the same way.
         padPlane(p[i], s[i], bytes, csw, csh, pw / 2, ph / 2, x0 / 2, (x1 + 1) / 2, y0 / 2,
                  (y1 + 1) / 2);
      }
   }
}
