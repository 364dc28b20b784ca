// Pixel-format conversion between the bppdepth codes: every pixel is read into 8-bit channels
// (narrow channels widened by repeating their top bits) and written back keeping the top bits.

#include "raster.h"

#include "panic.h"

#include <cstring>

namespace {

// The channels are plain 8-bit values, 0 to 255, held in 32-bit fields. The 15, 16 and 32 branches
// of encode shift them into place without masking, so a larger value would spill into a
// neighbouring channel.
struct Rgb {
   uint32_t r, g, b, a;
};

// Masks of the one-byte layouts, indexed by code (0 = no entry).
struct ByteLayout {
   uint8_t red, green, blue;
};
// Red takes the lowest used bits in codes 3 and 8 but the highest in code 6. A mask must be one
// unbroken run of bits, because byteChannel derives its shift from the top bit and the bit count.
constexpr ByteLayout kByteLayouts[9] = {
    {0, 0, 0}, {0, 0, 0},          {0, 0, 0}, {0x04, 0x20, 0x80}, {0, 0, 0},
    {0, 0, 0}, {0x30, 0x0c, 0x03}, {0, 0, 0}, {0x07, 0x38, 0xc0},
};

bool isByteLayout(uint32_t code)
{
   // The range test comes first so that a code such as 15 or 32 does not index past the nine
   // entries. A zero red mask marks an empty slot, so a new layout needs a nonzero red mask to be
   // recognised.
   return code < 9 && kByteLayouts[code].red != 0;
}

uint32_t bytesOf(uint32_t code)
{
   // Codes 15, 3 and 6 are answered separately because dividing by 8 would give 1, 0 and 0. Codes
   // 8, 16, 24 and 32 divide to 1, 2, 3 and 4.
   return code == 15 ? 2 : code == 3 || code == 6 ? 1 : code / 8;
}

int topBit(uint32_t mask)
{
   // The mask must not be zero, as __builtin_clz has no defined result for it. Mask 0x38 has 26
   // leading zeros, which gives bit 5.
   return 31 - __builtin_clz(mask);
}

int width(uint32_t mask)
{
   return __builtin_popcount(mask);
}

// A channel of n bits widened to 8 by repeating its bits below it.
uint32_t widen(uint32_t c, int n)
{
   uint32_t v = 0;
   // Copies of c are laid down from bit 7, and the last one is shifted right when fewer than n
   // bits remain. With c = 22 and n = 5, 22 << 3 is 176 and 22 >> 2 is 5, together 181. The
   // largest n-bit value becomes 255. n must be at least 1, or filled would not advance.
   for (int filled = 0; filled < 8; filled += n) {
      v |= (8 - filled - n >= 0) ? c << (8 - filled - n) : c >> (filled + n - 8);
   }
   return v & 0xff;
}

// The channel of mask from a one-byte pixel.
uint32_t byteChannel(uint8_t p, uint8_t mask)
{
   int n = width(mask);
   // The shift is the position of the mask's lowest bit. For mask 0x38 it is 5 - 3 + 1 = 3, so
   // pixel 0x28 yields 5, which widens to 182.
   return widen((p & mask) >> (topBit(mask) - n + 1), n);
}

// The top bits of an 8-bit channel placed in mask.
uint8_t toByteChannel(uint32_t c8, uint8_t mask)
{
   // Bit 7 of the channel is moved onto the mask's top bit, and the AND then drops what falls
   // below the mask. For 182 and mask 0x38 the shift is 2, giving 45 and then 0x28, the same bits
   // that byteChannel started from.
   int shift = 7 - topBit(mask);
   uint32_t v = shift >= 0 ? c8 >> shift : c8 << -shift;
   return static_cast<uint8_t>(v & mask);
}

// The format is a template argument, so the branch is picked at compile time and not per pixel.
// The last branch needs a code with a filled row in kByteLayouts, since topBit cannot take an
// empty mask.
template <uint32_t Code> Rgb decode(const uint8_t *p)
{
   if constexpr (Code == 32) {
      uint32_t v;
      // memcpy is used because the pixel address need not be a multiple of 4.
      memcpy(&v, p, 4);
      return {(v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff, v >> 24};
   } else if constexpr (Code == 24) {
      return {p[2], p[1], p[0], 0xff};
   } else if constexpr (Code == 16 || Code == 15) {
      uint16_t v;
      memcpy(&v, p, 2);
      // In code 16 red is the top 5 bits, so the shift alone isolates it. Code 15 leaves bit 15
      // unused, so red has to be masked there.
      if constexpr (Code == 16) {
         return {widen(v >> 11, 5), widen((v >> 5) & 0x3f, 6), widen(v & 0x1f, 5), 0xff};
      } else {
         return {widen((v >> 10) & 0x1f, 5), widen((v >> 5) & 0x1f, 5), widen(v & 0x1f, 5), 0xff};
      }
   } else {
      const ByteLayout &l = kByteLayouts[Code];
      return {byteChannel(*p, l.red), byteChannel(*p, l.green), byteChannel(*p, l.blue), 0xff};
   }
}

// Narrowing truncates and does not round. As widen keeps the original bits on top, a code 16 pixel
// taken to 32 and back is unchanged: 22 becomes 181, and 181 >> 3 is 22 again. Code 15 behaves the
// same except that bit 15 is written as 0.
template <uint32_t Code> void encode(uint8_t *p, const Rgb &c)
{
   if constexpr (Code == 32) {
      uint32_t v = c.a << 24 | c.r << 16 | c.g << 8 | c.b;
      memcpy(p, &v, 4);
   } else if constexpr (Code == 24) {
      p[0] = static_cast<uint8_t>(c.b);
      p[1] = static_cast<uint8_t>(c.g);
      p[2] = static_cast<uint8_t>(c.r);
   } else if constexpr (Code == 16) {
      uint16_t v = static_cast<uint16_t>((c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3);
      memcpy(p, &v, 2);
   } else if constexpr (Code == 15) {
      uint16_t v = static_cast<uint16_t>((c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3);
      memcpy(p, &v, 2);
   } else {
      const ByteLayout &l = kByteLayouts[Code];
      *p = toByteChannel(c.r, l.red) | toByteChannel(c.g, l.green) | toByteChannel(c.b, l.blue);
   }
}

struct Job {
   uint8_t *dst;
   uint32_t dstPitch;
   const uint8_t *src;
   uint32_t srcPitch;
   uint32_t srcX, srcY, dstX, dstY, width, height;
};

// Pitches are in bytes, while the x offsets and width are in pixels. There is no clipping, so the
// caller must keep the rectangle inside both buffers. The row products are formed in size_t so
// that they do not wrap at 32 bits.
template <uint32_t From, uint32_t To> void convert(const Job &j)
{
   // This repeats the rule of bytesOf, which is not constexpr; a new code has to be added in both
   // places.
   constexpr uint32_t inBytes = From == 15 ? 2 : From == 3 || From == 6 ? 1 : From / 8;
   constexpr uint32_t outBytes = To == 15 ? 2 : To == 3 || To == 6 ? 1 : To / 8;
   for (uint32_t r = 0; r < j.height; r++) {
      const uint8_t *s = j.src + static_cast<size_t>(j.srcY + r) * j.srcPitch +
                         static_cast<size_t>(j.srcX) * inBytes;
      uint8_t *d = j.dst + static_cast<size_t>(j.dstY + r) * j.dstPitch +
                   static_cast<size_t>(j.dstX) * outBytes;
      for (uint32_t i = 0; i < j.width; i++) {
         Rgb c = decode<From>(s + i * inBytes);
         if constexpr (To == 32 && From != 32) {
            c.a = 0xff;
         }
         encode<To>(d + i * outBytes, c);
      }
   }
}

// Palette index pixels converted as from code 32.
template <uint32_t To> void convertIndexed(const Job &j, const uint32_t *palette)
{
   constexpr uint32_t outBytes = To == 15 ? 2 : To == 3 || To == 6 ? 1 : To / 8;
   for (uint32_t r = 0; r < j.height; r++) {
      // srcX is added unscaled because an index takes one byte.
      const uint8_t *s = j.src + static_cast<size_t>(j.srcY + r) * j.srcPitch + j.srcX;
      uint8_t *d = j.dst + static_cast<size_t>(j.dstY + r) * j.dstPitch +
                   static_cast<size_t>(j.dstX) * outBytes;
      for (uint32_t i = 0; i < j.width; i++) {
         // The index is not checked, so the palette needs an entry for the highest byte value that
         // occurs, up to 256 entries. The top byte of an entry is ignored here.
         uint32_t v = palette[s[i]];
         encode<To>(d + i * outBytes, Rgb{(v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff, 0xff});
      }
   }
}

// Dispatches on the destination code; false when it is not one of those listed.
template <uint32_t From> bool toAny(const Job &j, uint32_t to)
{
   switch (to) {
   case 3:
      convert<From, 3>(j);
      return true;
   case 6:
      convert<From, 6>(j);
      return true;
   case 8:
      convert<From, 8>(j);
      return true;
   case 15:
      convert<From, 15>(j);
      return true;
   case 16:
      convert<From, 16>(j);
      return true;
   case 24:
      convert<From, 24>(j);
      return true;
   case 32:
      convert<From, 32>(j);
      return true;
   default:
      return false;
   }
}

// There is no case for 32 because Raster_ConvertPixels hands that destination to
// Raster_ConvertPixelsTo32 before it gets here.
bool indexedToAny(const Job &j, uint32_t to, const uint32_t *palette)
{
   switch (to) {
   case 3:
      convertIndexed<3>(j, palette);
      return true;
   case 6:
      convertIndexed<6>(j, palette);
      return true;
   case 8:
      convertIndexed<8>(j, palette);
      return true;
   case 15:
      convertIndexed<15>(j, palette);
      return true;
   case 16:
      convertIndexed<16>(j, palette);
      return true;
   case 24:
      convertIndexed<24>(j, palette);
      return true;
   default:
      return false;
   }
}

} // namespace

extern "C" {

bool Raster_IsModeReasonable(uint32_t depth, uint32_t bitsPerPixel, bool pseudoColor)
{
   if (pseudoColor) {
      return bitsPerPixel == 8;
   }
   // A 32-bit pixel has to be paired with depth 24, so passing 32 for both is refused. Passing one
   // value for both accepts 16 and 24 but not 15.
   return ((bitsPerPixel == 24 || bitsPerPixel == 32) && depth == 24) ||
          (bitsPerPixel == 16 && (depth == 15 || depth == 16));
}

// Palette entries are copied whole, so their top byte reaches the destination, whereas
// convertIndexed discards it.
void Raster_ConvertIndexTo32(uint8_t *dst, uint32_t dstPitch, const uint8_t *src, uint32_t srcPitch,
                             const uint32_t *palette, uint32_t srcX, uint32_t srcY, uint32_t dstX,
                             uint32_t dstY, uint32_t width, uint32_t height)
{
   for (uint32_t r = 0; r < height; r++) {
      const uint8_t *s = src + static_cast<size_t>(srcY + r) * srcPitch + srcX;
      uint8_t *d = dst + static_cast<size_t>(dstY + r) * dstPitch + static_cast<size_t>(dstX) * 4;
      uint32_t i = 0;
      // Four pixels are looked up and stored with one 16-byte copy, and the loop after it takes
      // the remainder: a width of 7 is done as 4 and then 3.
      for (; i + 4 <= width; i += 4) {
         uint32_t v[4] = {palette[s[i]], palette[s[i + 1]], palette[s[i + 2]], palette[s[i + 3]]};
         memcpy(d + 4 * i, v, 16);
      }
      for (; i < width; i++) {
         memcpy(d + 4 * i, &palette[s[i]], 4);
      }
   }
}

void RasterCopyPixels(uint8_t *dst, uint32_t dstPitch, const uint8_t *src, uint32_t srcPitch,
                      uint32_t bppdepth, uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY,
                      uint32_t width, uint32_t height)
{
   Raster_RectCopy(dst, dstPitch, src, srcPitch, bytesOf(bppdepth), srcX, srcY, dstX, dstY, width,
                   height);
}

void Raster_ConvertPixelsTo32(uint8_t *dst, uint32_t dstPitch, const uint8_t *src,
                              uint32_t srcPitch, uint32_t srcDepth, bool pseudoColor,
                              const uint32_t *palette, uint32_t srcX, uint32_t srcY, uint32_t dstX,
                              uint32_t dstY, uint32_t width, uint32_t height)
{
   // pseudoColor decides what depth 8 means: palette indices when set, packed colour bits when
   // not. Depths below 8 are accepted too and are still read as one byte per index.
   if (pseudoColor) {
      if (srcDepth > 8) {
         Panic("Raster convert pixels invalid depth for pseudo color %d\n",
               static_cast<int>(srcDepth));
      }
      Raster_ConvertIndexTo32(dst, dstPitch, src, srcPitch, palette, srcX, srcY, dstX, dstY, width,
                              height);
      return;
   }
   Job j{dst, dstPitch, src, srcPitch, srcX, srcY, dstX, dstY, width, height};
   switch (srcDepth) {
   case 3:
      convert<3, 32>(j);
      return;
   case 6:
      convert<6, 32>(j);
      return;
   case 8:
      convert<8, 32>(j);
      return;
   case 15:
      convert<15, 32>(j);
      return;
   case 16:
      convert<16, 32>(j);
      return;
   case 24:
      convert<24, 32>(j);
      return;
   case 32:
      // Nothing is decoded here, so the top byte is not forced to 0xff as it is for the narrower
      // depths.
      RasterCopyPixels(dst, dstPitch, src, srcPitch, 32, srcX, srcY, dstX, dstY, width, height);
      return;
   default:
      Panic("Raster convert pixels invalid source depth %d\n", static_cast<int>(srcDepth));
   }
}

void Raster_ConvertPixelsFrom32(uint8_t *dst, uint32_t dstPitch, uint32_t dstBppdepth,
                                const uint8_t *src, uint32_t srcPitch, uint32_t srcX, uint32_t srcY,
                                uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height)
{
   Job j{dst, dstPitch, src, srcPitch, srcX, srcY, dstX, dstY, width, height};
   if (dstBppdepth == 32) {
      RasterCopyPixels(dst, dstPitch, src, srcPitch, 32, srcX, srcY, dstX, dstY, width, height);
   } else if (!toAny<32>(j, dstBppdepth)) {
      Panic("Raster convert pixels invalid depth %d\n", static_cast<int>(dstBppdepth));
   }
}

void Raster_ConvertPixels(uint8_t *dst, uint32_t dstPitch, uint32_t dstBppdepth, const uint8_t *src,
                          uint32_t srcPitch, uint32_t srcBppdepth, bool pseudoColor,
                          const uint32_t *palette, uint32_t srcX, uint32_t srcY, uint32_t dstX,
                          uint32_t dstY, uint32_t width, uint32_t height)
{
   if (dstBppdepth == 32) {
      Raster_ConvertPixelsTo32(dst, dstPitch, src, srcPitch, srcBppdepth, pseudoColor, palette,
                               srcX, srcY, dstX, dstY, width, height);
      return;
   }
   Job j{dst, dstPitch, src, srcPitch, srcX, srcY, dstX, dstY, width, height};
   int caseNumber;
   // This must come before the equal-code copy below. With both codes 8, the indices still have to
   // go through the palette to become packed pixels.
   if (pseudoColor) {
      if (srcBppdepth > 8) {
         Panic("Raster convert pixels invalid depth for pseudo color %d\n",
               static_cast<int>(srcBppdepth));
      }
      if (indexedToAny(j, dstBppdepth, palette)) {
         return;
      }
      caseNumber = 2;
   } else if (srcBppdepth == dstBppdepth) {
      RasterCopyPixels(dst, dstPitch, src, srcPitch, srcBppdepth, srcX, srcY, dstX, dstY, width,
                       height);
      return;
   } else if (srcBppdepth == 32) {
      Raster_ConvertPixelsFrom32(dst, dstPitch, dstBppdepth, src, srcPitch, srcX, srcY, dstX, dstY,
                                 width, height);
      return;
   } else {
      caseNumber = 5;
      bool done = false;
      if (isByteLayout(dstBppdepth) || dstBppdepth == 15 || dstBppdepth == 16 ||
          dstBppdepth == 24) {
         // Sources 3, 6 and 8 have no case, so converting 6 to 16 leaves done false and ends in
         // the Panic below with case 5.
         switch (srcBppdepth) {
         case 15:
            done = toAny<15>(j, dstBppdepth);
            break;
         case 16:
            done = toAny<16>(j, dstBppdepth);
            break;
         case 24:
            done = toAny<24>(j, dstBppdepth);
            break;
         default:
            break;
         }
      }
      if (done) {
         return;
      }
   }
   Panic("Raster convert pixels invalid conversion (case=%d, src_bppdepth=%d, bppdepth=%d)\n",
         caseNumber, static_cast<int>(srcBppdepth), static_cast<int>(dstBppdepth));
}

} // extern "C"
