// Cursor decoding: the shape rectangles (mask and alpha forms, RFB rich cursors, PNG cursors),
// visibility, position and the client side of the cursor cache, in which the server stores shapes
// under 64-bit ids and recalls them later.

#include "vncDecodeInt.h"

#include "imageUtil.h"
#include "log.h"
#include "random.h"
#include "rasterCursor.h"
#include "util.h"
#include "vncUtil.h"

#include <cstdlib>

namespace {

constexpr uint32_t kCursorClientSubType = 9;
// PNG cursors larger than this are refused before their pixels are decoded.
constexpr uint32_t kMaxPNGCursorSide = 1024;

enum CacheOp : uint8_t { kCacheClear = 0, kCacheRemove = 1, kCacheStore = 2, kCacheUse = 3 };
constexpr uint8_t kCacheMiss = 4;

MKSCursor *newCursor(uint32_t kind, uint32_t hotX, uint32_t hotY, uint32_t w, uint32_t h)
{
   auto *c = static_cast<MKSCursor *>(UtilSafeCalloc0(1, sizeof(MKSCursor)));
   c->kind = kind;
   c->hotX = hotX;
   c->hotY = hotY;
   c->width = w;
   c->height = h;
   return c;
}

uint8_t *copyBytes(const uint8_t *src, uint32_t n)
{
   auto *out = static_cast<uint8_t *>(UtilSafeMalloc0(n > 0 ? n : 1));
   memcpy(out, src, n);
   return out;
}

// Replaces the current cursor and reports it; next rectangle.
void defineCursor(VNCDecoder *dec, MKSCursor *cursor)
{
   VNCDecodeCursor_FreeData(dec->currentCursor);
   dec->currentCursor = cursor;
   if (dec->cb.cursorDefine != nullptr) {
      dec->cb.cursorDefine(dec->userData, cursor);
   }
}

// The 32-bit pixels of a decoded PNG, rows packed, or null when it is not 32-bit.
uint8_t *pngPixels(const ImageUtilImage &image)
{
   if (image.bpp != 32) {
      return nullptr;
   }
   const uint32_t row = image.width * 4;
   auto *out = static_cast<uint8_t *>(UtilSafeMalloc0((size_t)row * image.height + 1));
   for (uint32_t y = 0; y < image.height; y++) {
      memcpy(out + (size_t)row * y, image.data + (size_t)image.bytesPerLine * y, row);
   }
   return out;
}

bool readPNG(ImageUtilImage *image, const uint8_t *bytes, uint32_t length, int32_t flags)
{
   return ImageUtil_ReadPNGBufferWithLimits(image, bytes, length, flags, kMaxPNGCursorSide,
                                            kMaxPNGCursorSide);
}

MKSCursor *pngAlphaCursor(VNCDecoder *dec, const uint8_t *png, uint32_t length)
{
   ImageUtilImage image;
   if (!readPNG(&image, png, length, IMAGEUTIL_READ_WITH_ALPHA | IMAGEUTIL_READ_ADD_ALPHA)) {
      return nullptr;
   }
   uint8_t *pixels = pngPixels(image);
   MKSCursor *c = nullptr;
   if (pixels != nullptr) {
      c = newCursor(MKS_CURSOR_ALPHA, dec->rectX, dec->rectY, image.width, image.height);
      c->alphaImage = reinterpret_cast<uint32_t *>(pixels);
   }
   ImageUtil_FreeImageData(&image);
   return c;
}

// Both images decoded with an opaque filler at 32 bits per pixel; they must be the same size.
MKSCursor *pngMaskCursor(VNCDecoder *dec, const uint8_t *image, uint32_t imageLength,
                         const uint8_t *mask, uint32_t maskLength)
{
   ImageUtilImage xorImage;
   ImageUtilImage andMask;
   if (!readPNG(&xorImage, image, imageLength, IMAGEUTIL_READ_ADD_ALPHA)) {
      return nullptr;
   }
   MKSCursor *c = nullptr;
   if (readPNG(&andMask, mask, maskLength, IMAGEUTIL_READ_ADD_ALPHA)) {
      uint8_t *xorPixels = pngPixels(xorImage);
      uint8_t *andPixels = pngPixels(andMask);
      if (xorPixels != nullptr && andPixels != nullptr && xorImage.width == andMask.width &&
          xorImage.height == andMask.height) {
         c = newCursor(MKS_CURSOR_MASK, dec->rectX, dec->rectY, xorImage.width, xorImage.height);
         c->maskDepth = 24;
         c->imageBpp = 32;
         c->andMask = andPixels;
         c->xorImage = xorPixels;
      } else {
         free(xorPixels);
         free(andPixels);
      }
      ImageUtil_FreeImageData(&andMask);
   }
   ImageUtil_FreeImageData(&xorImage);
   return c;
}

int32_t findCached(const VNCDecoder *dec, const uint8_t id[8])
{
   uint64_t key;
   memcpy(&key, id, sizeof key);
   for (uint32_t i = 0; i < dec->cursorCacheCount; i++) {
      if (dec->cursorCache[i].id == key) {
         return (int32_t)i;
      }
   }
   return -1;
}

void removeCached(VNCDecoder *dec, uint32_t index)
{
   VNCDecodeCursor_FreeData(dec->cursorCache[index].cursor);
   dec->cursorCacheCount--;
   dec->cursorCache[index] = dec->cursorCache[dec->cursorCacheCount];
   dec->cursorCache[dec->cursorCacheCount] = {};
}

} // namespace

void VNCDecodeSendCursorCache(VNCDecoder *dec, uint8_t operation, const uint8_t id[8])
{
   VNCDecodeMessage(kCursorClientSubType, 13).u8(operation).bytes(id, 8).send(dec);
}

// ---- Rectangles ----

void VNCDecodeCursor_ReadDefine(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   const uint64_t plane = Raster_CalculateCursorSize(dec->rectW, dec->rectH, 32);
   const uint8_t form = item[12];
   uint64_t data;
   if (form == 0) {
      data = 2 * plane;
   } else if (form == 1) {
      data = plane;
   } else {
      VNCDecodeHandleError(dec, VNC_ERR_UNSUPPORTED_CURSOR);
      return;
   }
   if (data > kVNCDecodeMaxCursorData) {
      VNCDecodeHandleError(dec, VNC_ERR_CURSOR_TOO_LARGE);
      return;
   }
   if (length < 14 + data) {
      VNCDecodeReadMoreInt(dec, VNCDecodeCursor_ReadDefine, (uint32_t)(14 + data));
      return;
   }
   MKSCursor *cursor = nullptr;
   if (dec->rectW != 0 && dec->rectH != 0) {
      const uint8_t *bytes = item + 14;
      if (form == 0) {
         cursor = newCursor(MKS_CURSOR_MASK, dec->rectX, dec->rectY, dec->rectW, dec->rectH);
         cursor->maskDepth = 24;
         cursor->imageBpp = 32;
         cursor->andMask = copyBytes(bytes, (uint32_t)plane);
         cursor->xorImage = copyBytes(bytes + plane, (uint32_t)plane);
      } else {
         cursor = newCursor(MKS_CURSOR_ALPHA, dec->rectX, dec->rectY, dec->rectW, dec->rectH);
         cursor->alphaImage = reinterpret_cast<uint32_t *>(copyBytes(bytes, (uint32_t)plane));
      }
   }
   defineCursor(dec, cursor);
   VNCDecodeNoteInteraction(dec, false);
   VNCDecodeGetNextUpdateRectangle(dec);
}

void VNCDecodeCursor_ReadState(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   const uint8_t flags = item[13];
   dec->caps.pointerKnown = true;
   if (!dec->caps.serverCursorMode && dec->cb.mouseMode != nullptr) {
      dec->cb.mouseMode(dec->userData, (flags & 0x2) != 0 ? 1 : 2, 1, 2);
   }
   if (dec->cb.cursorVisible != nullptr) {
      dec->cb.cursorVisible(dec->userData, (flags & 0x1) != 0);
   }
   if (dec->cb.cursorState != nullptr) {
      dec->cb.cursorState(dec->userData, (flags & 0x4) != 0);
   }
   VNCDecodeNoteInteraction(dec, false);
   VNCDecodeGetNextUpdateRectangle(dec);
}

void VNCDecodeCursor_ReadPosition(VNCDecoder *dec, uint8_t * /*item*/, uint32_t /*length*/)
{
   VNCDecodeCursor_SetPosition(dec, dec->rectX, dec->rectY);
   VNCDecodeGetNextUpdateRectangle(dec);
}

void VNCDecodeCursor_ReadRFB(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   const uint64_t w = dec->rectW;
   const uint64_t h = dec->rectH;
   if (w * h >= (1u << 30) || w * h * 4 > kVNCDecodeMaxCursorData) {
      VNCDecodeHandleError(dec, VNC_ERR_CURSOR_TOO_LARGE);
      return;
   }
   const uint32_t maskRow = (uint32_t)(w + 7) / 8;
   const uint32_t total = (uint32_t)(12 + w * h * 4 + h * maskRow);
   if (length < total) {
      VNCDecodeReadMoreInt(dec, VNCDecodeCursor_ReadRFB, total);
      return;
   }
   MKSCursor *cursor = nullptr;
   if (w != 0 && h != 0) {
      cursor = newCursor(MKS_CURSOR_ALPHA, dec->rectX, dec->rectY, (uint32_t)w, (uint32_t)h);
      auto *pixels = static_cast<uint32_t *>(UtilSafeMalloc0(w * h * 4));
      const uint8_t *src = item + 12;
      const uint8_t *mask = src + w * h * 4;
      for (uint32_t y = 0; y < h; y++) {
         for (uint32_t x = 0; x < w; x++) {
            const uint8_t *p = src + (y * w + x) * 4;
            const bool opaque = (mask[y * maskRow + x / 8] & (0x80 >> (x % 8))) != 0;
            pixels[y * w + x] =
                (opaque ? 0xff000000u : 0) | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
         }
      }
      cursor->alphaImage = pixels;
   }
   defineCursor(dec, cursor);
   if (!dec->caps.pointerKnown && dec->cb.cursorVisible != nullptr) {
      dec->cb.cursorVisible(dec->userData, true);
   }
   VNCDecodeGetNextUpdateRectangle(dec);
}

void VNCDecodeCursor_ReadPNG(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   const uint32_t first = VNCDecodeGet32LE(item + 12);
   const uint32_t second = VNCDecodeGet32LE(item + 16);
   const uint64_t data = (uint64_t)first + second;
   if (data > kVNCDecodeMaxCursorData) {
      VNCDecodeHandleError(dec, VNC_ERR_CURSOR_TOO_LARGE);
      return;
   }
   if (length < 20 + data) {
      VNCDecodeReadMoreInt(dec, VNCDecodeCursor_ReadPNG, (uint32_t)(20 + data));
      return;
   }
   const uint16_t form = dec->rectW;
   if (form > 1 || (form == 0 && (first == 0) != (second == 0))) {
      VNCDecodeHandleError(dec, VNC_ERR_UNSUPPORTED_CURSOR);
      return;
   }
   MKSCursor *cursor = nullptr;
   if (first != 0 || second != 0) {
      cursor = form == 1 ? pngAlphaCursor(dec, item + 20, first)
                         : pngMaskCursor(dec, item + 20, first, item + 20 + first, second);
      if (cursor == nullptr) {
         VNCDecodeLog(dec, VLK_LOG_WARNING, "PNG cursor of form %u cannot be decoded", form);
         VNCDecodeHandleError(dec, VNC_ERR_UNSUPPORTED_CURSOR);
         return;
      }
   }
   defineCursor(dec, cursor);
   VNCDecodeGetNextUpdateRectangle(dec);
}

// ---- Position ----

void VNCDecodeCursor_SetPosition(VNCDecoder *dec, uint16_t x, uint16_t y)
{
   if (dec->options.logVerbosity > 4) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "  cursor position is %d, %d", x, y);
   }
   if (dec->cb.cursorPosition != nullptr) {
      dec->cb.cursorPosition(dec->userData, x, y);
   }
   VNCDecodeNoteInteraction(dec, false);
}

void VNCDecodeCursor_SetWarpedPosition(VNCDecoder *dec, uint16_t x, uint16_t y)
{
   if (dec->options.logVerbosity > 4) {
      VNCDecodeLog(dec, VLK_LOG_INFO, " warped cursor position is %d, %d", x, y);
   }
   if (dec->cb.cursorWarp != nullptr) {
      dec->cb.cursorWarp(dec->userData, x, y);
   }
}

// ---- Cache ----

void VNCDecodeCursor_HandleVLKCursorCache(VNCDecoder *dec, const uint8_t *message)
{
   const uint8_t op = message[4];
   const uint8_t *id = message + 5;
   dec->cursorCacheUsed = true;
   switch (op) {
   case kCacheClear:
      VNCDecodeCursor_DestroyCursorCache(dec);
      return;
   case kCacheRemove: {
      const int32_t index = findCached(dec, id);
      if (index >= 0) {
         removeCached(dec, (uint32_t)index);
      }
      return;
   }
   case kCacheStore: {
      const int32_t index = findCached(dec, id);
      if (index >= 0) {
         removeCached(dec, (uint32_t)index);
      }
      if (dec->cursorCacheCount == kVNCDecodeCursorCacheSize) {
         dec->cursorRandom = Random_Simple(dec->cursorRandom);
         const uint32_t victim = (uint32_t)dec->cursorRandom % kVNCDecodeCursorCacheSize;
         uint8_t victimId[8];
         memcpy(victimId, &dec->cursorCache[victim].id, sizeof victimId);
         VNCDecodeSendCursorCache(dec, 1, victimId);
         removeCached(dec, victim);
      }
      auto &entry = dec->cursorCache[dec->cursorCacheCount++];
      memcpy(&entry.id, id, sizeof entry.id);
      entry.cursor = VNCDecodeCursorCopy(dec->currentCursor);
      return;
   }
   case kCacheUse: {
      const int32_t index = findCached(dec, id);
      if (index < 0) {
         static const uint8_t zero[8] = {};
         VNCDecodeSendCursorCache(dec, kCacheMiss, zero);
         return;
      }
      VNCDecodeCursor_FreeData(dec->currentCursor);
      dec->currentCursor = VNCDecodeCursorCopy(dec->cursorCache[index].cursor);
      if (dec->cb.cursorDefine != nullptr) {
         dec->cb.cursorDefine(dec->userData, dec->currentCursor);
      }
      return;
   }
   default:
      VNCDecodeHandleError(dec, VNC_ERR_UNSUPPORTED_SERVER_MESSAGE);
      return;
   }
}

void VNCDecodeCursor_FreeData(MKSCursor *cursor)
{
   VNCUtil_FreeMKSCursor(cursor);
}

void VNCDecodeCursor_DestroyCursorCache(VNCDecoder *dec)
{
   for (uint32_t i = 0; i < dec->cursorCacheCount; i++) {
      VNCDecodeCursor_FreeData(dec->cursorCache[i].cursor);
      dec->cursorCache[i] = {};
   }
   dec->cursorCacheCount = 0;
}

MKSCursor *VNCDecodeCursorCopy(const MKSCursor *cursor)
{
   return cursor != nullptr ? RasterCursor_AllocCopy(cursor) : nullptr;
}
