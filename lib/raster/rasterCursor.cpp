// Cursor rasters: plane sizes, expansion, copies, comparison, hashing, drawing, scaling and the
// conversions between mask, planar and alpha cursors.

#include "rasterCursor.h"

#include "cityHash.h"
#include "raster.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// This marks a size that does not fit in 32 bits. Real plane sizes are multiples of 4, so none of
// them can equal it.
constexpr uint32_t kTooLarge = 0xffffffffu;
constexpr uint32_t kAllOnes = 0xffffffffu;
// Scaled cursors beyond this many pixels per side are refused.
constexpr double kMaxScaledSide = 4096;

uint32_t planeSize(const MKSCursor *c, uint32_t bpp)
{
   return Raster_CalculateCursorSize(c->width, c->height, bpp);
}

// A row is padded to whole 32-bit words: 17 pixels at 1 bit take 4 bytes, and 33 take 8.
uint32_t rowBytes(uint32_t width, uint32_t bpp)
{
   return Raster_CalculateCursorSize(width, 1, bpp);
}

// The AND plane's bits per pixel: both planes share imageBpp in a mask cursor.
uint32_t andBpp(const MKSCursor *c)
{
   return c->kind == MKS_CURSOR_PLANAR ? c->maskDepth : c->imageBpp;
}

uint8_t *copyOf(const uint8_t *src, uint32_t size)
{
   // The caller owns the result. For size 0 the source is not touched, so it may then be null.
   auto *out = static_cast<uint8_t *>(UtilSafeMalloc0(size));
   if (size != 0) {
      memcpy(out, src, size);
   }
   return out;
}

// The record starts zeroed, so its plane pointers are null until the caller sets them, and
// RasterCursor_Free can be used on a partly built cursor. Depths are also left at zero for the
// caller to fill in.
MKSCursor *newRecord(const MKSCursor *from, uint32_t kind)
{
   auto *c = static_cast<MKSCursor *>(UtilSafeCalloc0(1, sizeof(MKSCursor)));
   c->kind = kind;
   c->hotX = from->hotX;
   c->hotY = from->hotY;
   c->width = from->width;
   c->height = from->height;
   return c;
}

bool samePlane(const uint8_t *a, const uint8_t *b, uint32_t size)
{
   return size == 0 || memcmp(a, b, size) == 0;
}

// A plane converted to 32 bits per pixel into out (the 32-bit plane size); false when its depth
// cannot be converted.
bool planeTo32(const MKSCursor *c, const uint8_t *plane, uint32_t depth, const uint32_t *palette,
               uint8_t *out)
{
   uint32_t size = planeSize(c, 32);
   if (depth == 32) {
      memcpy(out, plane, size);
      return true;
   }
   if (depth == 1) {
      Raster_ExpandCursorBitPlane(c->width, c->height, 32, plane, out, size);
      return true;
   }
   bool pseudo = palette != nullptr && depth == 8;
   if (!Raster_IsModeReasonable(depth, depth, pseudo)) {
      return false;
   }
   // Source rows are padded to 32 bits, so the pitch is not simply width times bytes: 5 pixels at
   // depth 24 hold 15 bytes but span 16. Output rows need no padding, being whole words already.
   Raster_ConvertPixelsTo32(out, c->width * 4, plane, rowBytes(c->width, depth), depth, pseudo,
                            palette, 0, 0, 0, 0, c->width, c->height);
   return true;
}

// Scales one 32-bit plane onto a margin filled with fillByte; returns the new plane.
uint8_t *scalePlane(const uint8_t *plane, uint32_t width, uint32_t height, uint32_t padX,
                    uint32_t padY, uint32_t newW, uint32_t newH, uint8_t fillByte, bool filter)
{
   // RasterCursor_Scale limits the sides and margins to 4096, so a working side is at most 12288
   // and these sums, the pitches and the signed rectangle fields stay in range.
   uint32_t workW = width + 2 * padX;
   uint32_t workH = height + 2 * padY;
   auto *work = static_cast<uint8_t *>(UtilSafeMalloc0(size_t{workW} * workH * 4));
   // The fill has to precede the copy, or it would erase the cursor placed in the middle.
   memset(work, fillByte, size_t{workW} * workH * 4);
   Raster_RectCopy(work, workW * 4, plane, width * 4, 4, 0, 0, padX, padY, width, height);
   auto *out = static_cast<uint8_t *>(UtilSafeCalloc0(size_t{newW} * newH, 4));
   Rect dstRect = {0, 0, static_cast<int32_t>(newW), static_cast<int32_t>(newH)};
   Rect srcRect = {0, 0, static_cast<int32_t>(workW), static_cast<int32_t>(workH)};
   Raster_Scale(out, newW * 4, &dstRect, &dstRect, work, workW * 4, &srcRect, filter ? 1 : 0);
   free(work);
   return out;
}

uint32_t load32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, 4);
   return v;
}

} // namespace

extern "C" {

uint32_t Raster_CalculateCursorSize(uint32_t width, uint32_t height, uint32_t bitsPerPixel)
{
   // The product is formed in 64 bits. The limit is the first bit count for which adding 31
   // reaches 2^32.
   uint64_t bits = uint64_t{width} * bitsPerPixel;
   if (bits >= 0xffffffe1u) {
      return kTooLarge;
   }
   // Bits are rounded up to words, then turned into bytes. For 33 by 32 pixels at 1 bit, a row is
   // 2 words or 8 bytes, so the plane is 256 bytes.
   uint64_t total = ((bits + 31) >> 5) * 4 * height;
   return total > 0xffffffffu ? kTooLarge : static_cast<uint32_t>(total);
}

// Counts plane bytes and not the record itself. A 32 by 32 mask cursor at 32 bits gives 2 * 4096 =
// 8192; a planar one with a 1-bit AND plane gives 128 + 4096 = 4224. A null cursor or an unlisted
// kind gives 0.
uint32_t RasterCursor_CalculateCursorMemSize(const MKSCursor *cursor)
{
   if (cursor == nullptr) {
      return 0;
   }
   switch (cursor->kind) {
   case MKS_CURSOR_ALPHA:
      return planeSize(cursor, 32);
   case MKS_CURSOR_MASK: {
      uint32_t one = planeSize(cursor, cursor->imageBpp);
      // From 0x80000000 on, doubling would wrap. The test also catches kTooLarge coming from
      // planeSize.
      return one >= 0x80000000u ? kTooLarge : 2 * one;
   }
   case MKS_CURSOR_PLANAR: {
      // The sum is taken in 64 bits, so kTooLarge from one plane is not wrapped into a small
      // number by adding the other.
      uint64_t sum =
          uint64_t{planeSize(cursor, cursor->maskDepth)} + planeSize(cursor, cursor->imageBpp);
      return sum > 0xffffffffu ? kTooLarge : static_cast<uint32_t>(sum);
   }
   default:
      return 0;
   }
}

void Raster_ExpandCursorBitPlane(uint32_t width, uint32_t height, uint32_t bitsPerPixel,
                                 const uint8_t *bits, uint8_t *out, uint32_t outLen)
{
   // The caller states its buffer length, and it must cover the whole expanded plane, row padding
   // included. The depth should be whole bytes, since it is divided by 8 below.
   VERIFY(outLen >= Raster_CalculateCursorSize(width, height, bitsPerPixel));
   Raster_BitsToPixels(bits, rowBytes(width, 1), out, rowBytes(width, bitsPerPixel),
                       bitsPerPixel / 8, width, height, kAllOnes, 0);
}

void Raster_ExpandPlanarCursorData(uint32_t width, uint32_t height, uint32_t depth1,
                                   const uint8_t *data1, uint32_t depth2, const uint8_t *data2,
                                   uint32_t targetBpp, uint8_t *out, uint32_t outSize)
{
   uint32_t size = Raster_CalculateCursorSize(width, height, targetBpp);
   // The two planes are written back to back, the first at offset 0 and the second at size, so the
   // output must hold both. For 32 by 32 at 32 bits that is 8192 bytes, with the second plane at
   // 4096.
   VERIFY(size != kTooLarge && uint64_t{outSize} >= 2 * uint64_t{size});
   const uint32_t depths[2] = {depth1, depth2};
   const uint8_t *planes[2] = {data1, data2};
   for (int i = 0; i < 2; i++) {
      uint8_t *dst = out + size_t{size} * i;
      // A plane is either expanded from 1 bit or copied as it is; there is no conversion between
      // other depths.
      if (depths[i] == 1) {
         Raster_ExpandCursorBitPlane(width, height, targetBpp, planes[i], dst, size);
      } else if (depths[i] == targetBpp) {
         memcpy(dst, planes[i], size);
      } else {
         NOT_IMPLEMENTED();
      }
   }
}

// Planes are read at 4 bytes per pixel whatever imageBpp says, so a mask cursor must be in 32-bit
// form first, as RasterCursor_ConvertAndXorTo32Bpp produces. Kinds other than mask are drawn from
// alphaImage.
void Raster_DrawCursor(uint8_t *fb, uint32_t fbPitch, const MKSCursor *cursor,
                       const RasterCursorPlacement *p)
{
   uint32_t pitch = cursor->width * 4;
   if (cursor->kind == MKS_CURSOR_MASK) {
      // The AND plane has to go first. Where it is 0 it clears the screen pixel and the XOR pass
      // then puts the cursor colour there; in the opposite order that colour would be wiped out.
      Raster_RectROPCopy(fb, fbPitch, cursor->andMask, pitch, 4, p->srcX, p->srcY, 1, p->dstX,
                         p->dstY, p->width, p->height);
      Raster_RectROPCopy(fb, fbPitch, cursor->xorImage, pitch, 4, p->srcX, p->srcY, 6, p->dstX,
                         p->dstY, p->width, p->height);
      return;
   }
   Raster_AlphaBlendOver(fb, p->dstX, p->dstY, fbPitch,
                         reinterpret_cast<const uint8_t *>(cursor->alphaImage), p->srcX, p->srcY,
                         pitch, p->width, p->height);
}

// Returns a deep copy that the caller releases with RasterCursor_Free. Null comes back for a null
// cursor, a zero width or height, or a plane size that does not fit 32 bits, which is tested
// before anything is allocated.
MKSCursor *RasterCursor_AllocCopy(const MKSCursor *cursor)
{
   if (cursor == nullptr || cursor->width == 0 || cursor->height == 0) {
      return nullptr;
   }
   uint32_t andSize;
   uint32_t xorSize;
   switch (cursor->kind) {
   case MKS_CURSOR_MASK:
   case MKS_CURSOR_PLANAR:
      andSize = planeSize(cursor, andBpp(cursor));
      xorSize = planeSize(cursor, cursor->imageBpp);
      break;
   case MKS_CURSOR_ALPHA:
      andSize = planeSize(cursor, 32);
      xorSize = 0;
      break;
   default:
      NOT_IMPLEMENTED();
   }
   if (andSize == kTooLarge || xorSize == kTooLarge) {
      return nullptr;
   }
   auto *copy = static_cast<MKSCursor *>(UtilSafeMalloc0(sizeof(MKSCursor)));
   *copy = *cursor;
   // The assignment above also copied the source's plane pointers. Those used by this kind are
   // replaced here with new blocks, so that freeing one cursor does not free the planes of the
   // other.
   if (cursor->kind == MKS_CURSOR_ALPHA) {
      copy->alphaImage = reinterpret_cast<uint32_t *>(
          copyOf(reinterpret_cast<const uint8_t *>(cursor->alphaImage), andSize));
   } else {
      copy->andMask = copyOf(cursor->andMask, andSize);
      copy->xorImage = copyOf(cursor->xorImage, xorSize);
   }
   return copy;
}

// The kind decides which pointers are released, so it must still match the planes that were
// allocated. The record is freed too and must itself come from the heap.
void RasterCursor_Free(MKSCursor *cursor)
{
   if (cursor == nullptr) {
      return;
   }
   switch (cursor->kind) {
   case MKS_CURSOR_MASK:
   case MKS_CURSOR_PLANAR:
      free(cursor->andMask);
      free(cursor->xorImage);
      break;
   case MKS_CURSOR_ALPHA:
      free(cursor->alphaImage);
      break;
   default:
      NOT_IMPLEMENTED();
   }
   free(cursor);
}

// The return value tells whether the question applies, and *invisible is written only when it is
// true. A cursor is invisible if the AND plane is all ones and the XOR plane all zeros, which
// leaves the screen as it was. An empty plane counts as invisible.
bool Raster_IsCursorImageInvisible(const MKSCursor *cursor, bool *invisible)
{
   if (cursor == nullptr || cursor->kind != MKS_CURSOR_MASK) {
      return false;
   }
   // The planes are read at their own pixel size (32 bits in every protocol cursor).
   uint32_t size = planeSize(cursor, cursor->imageBpp);
   bool clear = true;
   if (size != 0 && size != kTooLarge) {
      for (uint32_t i = 0; i < size && clear; i++) {
         clear = cursor->andMask[i] == 0xff && cursor->xorImage[i] == 0;
      }
   }
   *invisible = clear;
   return true;
}

// Returns 0 for equal and 1 for different, with no ordering implied. The pointer test also makes
// two nulls equal. Planes are compared bytewise, so a difference in row padding or unused bits
// counts.
int RasterCursor_DiffCursors(const MKSCursor *a, const MKSCursor *b)
{
   if (a == b) {
      return 0;
   }
   if (a == nullptr || b == nullptr) {
      return 1;
   }
   if (a->kind != b->kind || a->hotX != b->hotX || a->hotY != b->hotY || a->width != b->width ||
       a->height != b->height) {
      return 1;
   }
   switch (a->kind) {
   case MKS_CURSOR_ALPHA:
      return samePlane(reinterpret_cast<const uint8_t *>(a->alphaImage),
                       reinterpret_cast<const uint8_t *>(b->alphaImage), planeSize(a, 32))
                 ? 0
                 : 1;
   case MKS_CURSOR_MASK:
   case MKS_CURSOR_PLANAR:
      // Depths are compared before the planes because the sizes below come from a alone and must
      // hold for b as well.
      if (a->maskDepth != b->maskDepth || a->imageBpp != b->imageBpp) {
         return 1;
      }
      return samePlane(a->andMask, b->andMask, planeSize(a, andBpp(a))) &&
                     samePlane(a->xorImage, b->xorImage, planeSize(a, a->imageBpp))
                 ? 0
                 : 1;
   default:
      NOT_IMPLEMENTED();
   }
}

// Plane hashes are chained through the seed, starting from the XOR plane for mask cursors and from
// the AND plane for planar ones; changing that order changes the value. The depth fields are not
// hashed, so cursors that differ only in maskDepth can share a hash while RasterCursor_DiffCursors
// tells them apart.
uint64_t RasterCursor_HashCursor(const MKSCursor *cursor)
{
   if (cursor == nullptr) {
      return 0;
   }
   uint64_t h = 0;
   switch (cursor->kind) {
   case MKS_CURSOR_ALPHA:
      h = CityHash64(cursor->alphaImage, planeSize(cursor, 32));
      break;
   case MKS_CURSOR_MASK: {
      uint32_t size = planeSize(cursor, cursor->imageBpp);
      h = CityHash64_WithSeed(cursor->andMask, size, CityHash64(cursor->xorImage, size));
      break;
   }
   case MKS_CURSOR_PLANAR:
      h = CityHash64_WithSeed(cursor->xorImage, planeSize(cursor, cursor->imageBpp),
                              CityHash64(cursor->andMask, planeSize(cursor, cursor->maskDepth)));
      break;
   default:
      break;
   }
   // The record's first 20 bytes: kind, hot spot, width and height.
   return CityHash64_WithSeed(cursor, 20, h);
}

// No pixels are copied: dst ends up pointing at the planes of src, so just one of the two may be
// passed to RasterCursor_Free. Planes that dst held before are overwritten without being freed.
void RasterCursor_ConvertColorToPlanarInPlace(const MKSCursor *src, MKSCursor *dst)
{
   dst->kind = MKS_CURSOR_PLANAR;
   dst->hotX = src->hotX;
   dst->hotY = src->hotY;
   dst->width = src->width;
   dst->height = src->height;
   // A mask cursor keeps its AND plane at imageBpp, but a planar one takes that depth from
   // maskDepth, so it has to be set to match.
   dst->maskDepth = src->imageBpp;
   dst->imageBpp = src->imageBpp;
   dst->andMask = src->andMask;
   dst->xorImage = src->xorImage;
}

// Builds a new mask cursor and leaves the source alone. Null is returned for other kinds, for an
// oversized plane, or when planeTo32 cannot handle one of the depths.
MKSCursor *RasterCursor_ConvertAndXorTo32Bpp(const MKSCursor *cursor, const uint32_t *palette)
{
   if (cursor == nullptr ||
       (cursor->kind != MKS_CURSOR_MASK && cursor->kind != MKS_CURSOR_PLANAR)) {
      return nullptr;
   }
   uint32_t size = planeSize(cursor, 32);
   if (size == kTooLarge) {
      return nullptr;
   }
   MKSCursor *out = newRecord(cursor, MKS_CURSOR_MASK);
   out->andMask = static_cast<uint8_t *>(UtilSafeCalloc0(1, size));
   out->xorImage = static_cast<uint8_t *>(UtilSafeCalloc0(1, size));
   if (!planeTo32(cursor, cursor->andMask, andBpp(cursor), palette, out->andMask) ||
       !planeTo32(cursor, cursor->xorImage, cursor->imageBpp, palette, out->xorImage)) {
      // Both planes are already attached to out, so this one call releases them along with the
      // record.
      RasterCursor_Free(out);
      return nullptr;
   }
   out->maskDepth = 24;
   out->imageBpp = 32;
   return out;
}

MKSCursor *RasterCursor_ConvertColorToAlpha(const MKSCursor *cursor, bool allowInverted)
{
   // Both planes must have 4 bytes per pixel, as the loop steps through them in words. Shallower
   // cursors have to be widened first.
   if (cursor == nullptr || cursor->kind == MKS_CURSOR_ALPHA || cursor->imageBpp / 8 != 4 ||
       andBpp(cursor) / 8 != 4) {
      return nullptr;
   }
   uint32_t size = planeSize(cursor, 32);
   if (size == kTooLarge) {
      return nullptr;
   }
   MKSCursor *out = newRecord(cursor, MKS_CURSOR_ALPHA);
   out->alphaImage = static_cast<uint32_t *>(UtilSafeCalloc0(1, size));
   // This cannot wrap, because four times the same count was just found to fit in 32 bits.
   uint32_t pixels = cursor->width * cursor->height;
   for (uint32_t i = 0; i < pixels; i++) {
      uint32_t x = load32(cursor->xorImage + 4 * i) & 0x00ffffffu;
      uint32_t a = load32(cursor->andMask + 4 * i) & 0x00ffffffu;
      uint32_t v;
      // The top byte of both planes is ignored. A white AND with a black XOR leaves the screen
      // alone and becomes transparent. A zero AND replaces the screen, so XOR 0x00ff0000 becomes
      // opaque 0xffff0000. The remaining pairs depend on what is beneath and have no exact alpha
      // form, so the whole conversion is refused unless allowInverted is set.
      if (x == 0 && a == 0x00ffffffu) {
         v = 0;
      } else if (a == 0) {
         v = 0xff000000u | x;
      } else if (!allowInverted) {
         RasterCursor_Free(out);
         return nullptr;
      } else if (x == 0x00ffffffu && a == 0x00ffffffu) {
         v = 0xff808080u; // inverting white: opaque mid grey
      } else {
         v = 0xc0606060u; // other inversions: translucent grey (premultiplied)
      }
      out->alphaImage[i] = v;
   }
   return out;
}

// Returns a new cursor that includes a scaled margin, so it is larger than the scaled image alone.
// Mask cursors must be at 32 bits because scalePlane works in 4-byte pixels.
MKSCursor *RasterCursor_Scale(const MKSCursor *cursor, double scaleX, double scaleY)
{
   if (cursor == nullptr) {
      return nullptr;
   }
   if (cursor->kind != MKS_CURSOR_MASK && cursor->kind != MKS_CURSOR_ALPHA) {
      NOT_IMPLEMENTED();
   }
   // The comparison is written in negated form so that NaN is refused along with zero and negative
   // scales.
   if (!(scaleX > 0 && scaleY > 0) || !std::isfinite(scaleX) || !std::isfinite(scaleY) ||
       (cursor->kind == MKS_CURSOR_MASK && cursor->imageBpp != 32)) {
      return nullptr;
   }
   // The margin is at least 2 pixels and grows with strong scaling in either direction. At scale 2
   // it is 3, so a width of 32 gives (32 + 6) * 2 = 76; at 0.5 it is also 3 and the width becomes
   // 19.
   double padXd = std::max(std::trunc(1 / scaleX), std::trunc(scaleX)) + 1;
   double padYd = std::max(std::trunc(1 / scaleY), std::trunc(scaleY)) + 1;
   double newWd = std::ceil((cursor->width + 2 * padXd) * scaleX);
   double newHd = std::ceil((cursor->height + 2 * padYd) * scaleY);
   // The limits are tested while the values are still doubles, since converting one that does not
   // fit to uint32_t is undefined.
   if (padXd > kMaxScaledSide || padYd > kMaxScaledSide || newWd > kMaxScaledSide ||
       newHd > kMaxScaledSide || cursor->width > kMaxScaledSide ||
       cursor->height > kMaxScaledSide) {
      return nullptr;
   }
   uint32_t padX = static_cast<uint32_t>(padXd);
   uint32_t padY = static_cast<uint32_t>(padYd);
   uint32_t newW = static_cast<uint32_t>(newWd);
   uint32_t newH = static_cast<uint32_t>(newHd);

   auto *out = static_cast<MKSCursor *>(UtilSafeCalloc0(1, sizeof(MKSCursor)));
   out->kind = cursor->kind;
   out->width = newW;
   out->height = newH;
   // The hot spot moves with the margin before scaling: 5 at scale 2 becomes (5 + 3) * 2 = 16.
   out->hotX = static_cast<uint32_t>((cursor->hotX + padXd) * scaleX);
   out->hotY = static_cast<uint32_t>((cursor->hotY + padYd) * scaleY);
   if (cursor->kind == MKS_CURSOR_ALPHA) {
      out->alphaImage = reinterpret_cast<uint32_t *>(
          scalePlane(reinterpret_cast<const uint8_t *>(cursor->alphaImage), cursor->width,
                     cursor->height, padX, padY, newW, newH, 0, true));
   } else {
      // The margin is filled with 0xff in the AND plane and 0 in the XOR plane, the pair that
      // leaves the screen unchanged. Filtering is off because blended mask values would be neither
      // fully set nor clear.
      out->maskDepth = cursor->maskDepth;
      out->imageBpp = cursor->imageBpp;
      out->andMask = scalePlane(cursor->andMask, cursor->width, cursor->height, padX, padY, newW,
                                newH, 0xff, false);
      out->xorImage = scalePlane(cursor->xorImage, cursor->width, cursor->height, padX, padY, newW,
                                 newH, 0, false);
   }
   return out;
}

// Width and height must be set beforehand, and alphaImage must be null or a heap block, since it
// goes to realloc. Rows are packed without the source's padding. If the allocation fails, the
// cursor keeps its old image.
void Raster_FillAlphaCursorDataFromDXGK(MKSCursor *cursor, uint32_t srcPitch, const uint8_t *src)
{
   size_t row = size_t{cursor->width} * 4;
   void *image = realloc(cursor->alphaImage, row * cursor->height);
   if (image == nullptr && row * cursor->height != 0) {
      return;
   }
   cursor->alphaImage = static_cast<uint32_t *>(image);
   for (uint32_t y = 0; y < cursor->height; y++) {
      memcpy(reinterpret_cast<uint8_t *>(cursor->alphaImage) + row * y, src + size_t{srcPitch} * y,
             row);
   }
}

void Raster_FillColorCursorDataFromDXGK(MKSCursor *cursor, uint32_t srcPitch, int32_t monochrome,
                                        uint8_t *src)
{
   size_t size = size_t{cursor->width} * cursor->height * 4;
   void *andMask = realloc(cursor->andMask, size);
   if (andMask == nullptr && size != 0) {
      return;
   }
   // The pointer is stored before the second realloc because the old block may already be gone; if
   // that one fails, the cursor still refers to valid memory.
   cursor->andMask = static_cast<uint8_t *>(andMask);
   void *xorImage = realloc(cursor->xorImage, size);
   if (xorImage == nullptr && size != 0) {
      return;
   }
   cursor->xorImage = static_cast<uint8_t *>(xorImage);
   if (monochrome) {
      // Both bit planes, height rows each, copied into rows padded to 32 bits and expanded.
      uint32_t padded = rowBytes(cursor->width, 1);
      // The source pitch may be shorter than a padded row. At 17 pixels the padded row is 4 bytes;
      // with a pitch of 3, three bytes are copied and calloc has left the fourth at zero.
      uint32_t taken = std::min(padded, srcPitch);
      auto *bits = static_cast<uint8_t *>(calloc(2 * size_t{cursor->height}, padded));
      if (bits == nullptr && cursor->height != 0) {
         return;
      }
      // The source holds the AND rows first and the XOR rows after them, hence twice the height.
      for (uint32_t y = 0; y < 2 * cursor->height; y++) {
         memcpy(bits + size_t{padded} * y, src + size_t{srcPitch} * y, taken);
      }
      uint32_t plane = planeSize(cursor, cursor->imageBpp);
      // imageBpp must be set by the caller. The buffers hold 4 bytes per pixel, and passing the
      // smaller length makes the check in Raster_ExpandCursorBitPlane fail if that depth would
      // need more.
      Raster_ExpandCursorBitPlane(cursor->width, cursor->height, cursor->imageBpp, bits,
                                  cursor->andMask,
                                  static_cast<uint32_t>(std::min(size, size_t{plane})));
      Raster_ExpandCursorBitPlane(cursor->width, cursor->height, cursor->imageBpp,
                                  bits + size_t{padded} * cursor->height, cursor->xorImage,
                                  static_cast<uint32_t>(std::min(size, size_t{plane})));
      free(bits);
      return;
   }
   for (uint32_t y = 0; y < cursor->height; y++) {
      uint8_t *row = src + size_t{srcPitch} * y;
      for (uint32_t x = 0; x < cursor->width; x++) {
         uint32_t p = load32(row + 4 * x);
         uint32_t a = 0;
         // A nonzero top byte means the colour is XORed with the screen: 0xff00ff00 gives AND
         // 0xffffffff and XOR 0x0000ff00. With a zero top byte the AND is 0 and the colour
         // replaces the screen. The cleared pixel is also written back, so the caller's source
         // buffer changes.
         if (p >> 24 != 0) {
            a = kAllOnes;
            p &= 0x00ffffffu;
            memcpy(row + 4 * x, &p, 4);
         }
         size_t at = (size_t{y} * cursor->width + x) * 4;
         memcpy(cursor->andMask + at, &a, 4);
         memcpy(cursor->xorImage + at, &p, 4);
      }
   }
}

} // extern "C"
