// The rebuilt desktop: layouts of screens and windows with their framebuffers, the reading of a
// framebuffer update rectangle by rectangle, the simple rectangle kinds (raw, copy, ROP fill and
// the control rectangles) and the delivery of the changed areas when an update ends.

#include "vncDecodeInt.h"

#include "log.h"
#include "raster.h"
#include "util.h"
#include "vncDecodeScheduler.h"
#include "vncRectQueue.h"
#include "vncUtil.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr uint32_t kRectHeader = 12;
constexpr uint64_t kMaxBuffer = 0x40000000;
constexpr uint32_t kMaxDataRect = 0x7fffffeb;
constexpr uint32_t kBlock = 16;

uint32_t entryCount(const VNCDecoder *dec)
{
   return dec->screenCount;
}

bool isWindow(const VNCScreenRect &entry)
{
   return entry.windowId != 0;
}

bool contains(const VNCScreenRect &e, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
   return (int64_t)x >= e.x && (int64_t)y >= e.y && (int64_t)x + w <= (int64_t)e.x + e.width &&
          (int64_t)y + h <= (int64_t)e.y + e.height;
}

void nextRect(VNCDecoder *dec)
{
   VNCDecodeGetNextUpdateRectangle(dec);
}

// Makes `entry` the target of the current rectangle, with coordinates relative to it.
void selectScreen(VNCDecoder *dec, uint32_t entry, bool allocate)
{
   VNCDecodeScreenBuffer &buffer = dec->screenBuffers[entry];
   const VNCScreenRect &rect = dec->screens[entry];
   if (dec->perScreen && buffer.pixels == nullptr && allocate && buffer.size != 0) {
      dec->framebuffers[entry] = static_cast<uint8_t *>(UtilSafeCalloc0(1, buffer.size));
      buffer.pixels = dec->framebuffers[entry];
      buffer.pitch = rect.width * 4;
      if (!isWindow(rect) && dec->cb.screenBuffer != nullptr) {
         dec->cb.screenBuffer(dec->userData, (uint32_t)dec->screenNumber[entry], buffer.pixels,
                              buffer.pitch);
      }
   }
   dec->currentEntry = (int32_t)entry;
   dec->currentBuffer = &buffer;
   dec->rectX = (uint16_t)(dec->rectX - rect.x);
   dec->rectY = (uint16_t)(dec->rectY - rect.y);
}

void notifyLayout(VNCDecoder *dec, uint8_t *desktop)
{
   const uint32_t count = entryCount(dec);
   if (dec->cb.screensChanged != nullptr) {
      dec->cb.screensChanged(dec->userData, dec->screens, count);
      if (!dec->perScreen && dec->cb.screenBuffer != nullptr) {
         for (uint32_t i = 0; i < count; i++) {
            if (!isWindow(dec->screens[i])) {
               dec->cb.screenBuffer(dec->userData, (uint32_t)dec->screenNumber[i],
                                    dec->screenBuffers[i].pixels, dec->screenBuffers[i].pitch);
            }
         }
      }
   } else if (dec->cb.modeChange != nullptr) {
      MKSDisplayMode mode = {};
      mode.width = dec->fbWidth;
      mode.height = dec->fbHeight;
      mode.depth = 24;
      mode.bitsPerPixel = 32;
      mode.bytesPerLine = dec->fbWidth * 4;
      mode.pixelKind = 2;
      mode.redMask = 0xff0000;
      mode.greenMask = 0xff00;
      mode.blueMask = 0xff;
      dec->cb.modeChange(dec->userData, &mode, dec->screens, (uint16_t)count, desktop);
   }
}

void setSingleScreen(VNCDecoder *dec, uint32_t width, uint32_t height)
{
   VNCScreenRect screen = {};
   screen.width = width;
   screen.height = height;
   if (VNCDecodeSetMode(dec, width, height, &screen, 1)) {
      nextRect(dec);
   }
}

bool validFormat(VNCDecoder *dec, const uint8_t *bytes)
{
   if (VNCDecodeValidPixelFormat(bytes)) {
      return true;
   }
   VNCDecodeLog(dec, VLK_LOG_WARNING, "VNCDecodeReadModeChange received unsupported/invalid mode!");
   VNCDecodeHandleError(dec, VNC_ERR_INVALID_PIXEL_FORMAT);
   return false;
}

// A wire topology entry: x, y, width, height, packed word and, with window ids, the id.
VNCScreenRect topologyEntry(const uint8_t *p, bool windowId)
{
   VNCScreenRect e = {};
   e.x = (int32_t)VNCDecodeGet32(p);
   e.y = (int32_t)VNCDecodeGet32(p + 4);
   e.width = VNCDecodeGet32(p + 8);
   e.height = VNCDecodeGet32(p + 12);
   const uint32_t packed = VNCDecodeGet32(p + 16);
   e.hdr = packed & 1;
   e.refreshRate = (packed >> 8) & 0x1ff;
   e.dpi = (packed >> 17) & 0xfff;
   e.windowId = windowId ? VNCDecodeGet64(p + 20) : 0;
   return e;
}

// ---- Rectangle handlers ----

void readRaw(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (!VNCDecodeCheckEncodedRectBounds(dec, true)) {
      return;
   }
   const VNCDecodeScreenBuffer &b = *dec->currentBuffer;
   const uint32_t w = dec->rectW;
   const uint32_t h = dec->rectH;
   if (dec->options.swapRedBlue) {
      Raster_ConvertColorOrder(b.pixels, b.pitch, item + kRectHeader, w * 4, 4, 0, 0, dec->rectX,
                               dec->rectY, w, h);
   } else {
      Raster_RectCopy(b.pixels, b.pitch, item + kRectHeader, w * 4, 4, 0, 0, dec->rectX, dec->rectY,
                      w, h);
   }
   VNCDecodeUpdateRect(dec, dec->currentEntry, dec->rectX, dec->rectY, w, h);
   nextRect(dec);
}

void readCopy(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (!VNCDecodeCheckEncodedRectBounds(dec, true)) {
      return;
   }
   int64_t srcX = VNCDecodeGet16(item + 12);
   int64_t srcY = VNCDecodeGet16(item + 14);
   if (dec->currentEntry >= 0) {
      const VNCScreenRect &entry = dec->screens[dec->currentEntry];
      srcX -= entry.x;
      srcY -= entry.y;
      if (srcX < 0 || srcY < 0) {
         VNCDecodeHandleError(dec, VNC_ERR_INVALID_RECT);
         return;
      }
   }
   const VNCDecodeScreenBuffer &b = *dec->currentBuffer;
   if (srcX + dec->rectW > b.width || srcY + dec->rectH > b.height) {
      VNCDecodeHandleError(dec, VNC_ERR_INVALID_RECT);
      return;
   }
   Raster_RectCopy(b.pixels, b.pitch, b.pixels, b.pitch, 4, (uint32_t)srcX, (uint32_t)srcY,
                   dec->rectX, dec->rectY, dec->rectW, dec->rectH);
   VNCDecodeUpdateRect(dec, dec->currentEntry, dec->rectX, dec->rectY, dec->rectW, dec->rectH);
   nextRect(dec);
}

void readROPFill(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (!VNCDecodeCheckEncodedRectBounds(dec, true)) {
      return;
   }
   VNCDecodeBeginSoftwareDecodeAll(dec);
   const uint32_t rop = VNCDecodeGet32(item + 16);
   if (rop > 15) {
      VNCDecodeHandleError(dec, VNC_ERR_INVALID_RECT);
      return;
   }
   const uint8_t *c = item + 12; // {ignored, red, green, blue}
   const uint32_t pixel = dec->options.swapRedBlue
                              ? 0xff000000u | (uint32_t)c[3] << 16 | (uint32_t)c[2] << 8 | c[1]
                              : 0xff000000u | (uint32_t)c[1] << 16 | (uint32_t)c[2] << 8 | c[3];
   const VNCDecodeScreenBuffer &b = *dec->currentBuffer;
   Raster_RectROPFill(b.pixels, b.pitch, 4, pixel, rop, dec->rectX, dec->rectY, dec->rectW,
                      dec->rectH);
   VNCDecodeUpdateRect(dec, dec->currentEntry, dec->rectX, dec->rectY, dec->rectW, dec->rectH);
   nextRect(dec);
}

void readTypematic(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (dec->cb.typematic != nullptr) {
      dec->cb.typematic(dec->userData, VNCDecodeGet32(item + 18), VNCDecodeGet32(item + 14));
   }
   nextRect(dec);
}

void readLEDState(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (dec->cb.ledState != nullptr) {
      dec->cb.ledState(dec->userData, VNCDecodeGet32(item + 12));
   }
   nextRect(dec);
}

void readFrameStamp(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (dec->cb.frameStamp != nullptr) {
      uint64_t stamp;
      memcpy(&stamp, item + 12, sizeof stamp);
      dec->cb.frameStamp(dec->userData, stamp);
   }
   nextRect(dec);
}

void readModeChange(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (validFormat(dec, item + 12)) {
      setSingleScreen(dec, dec->rectW, dec->rectH);
   }
}

void readDesktopSize(VNCDecoder *dec, uint8_t * /*item*/, uint32_t /*length*/)
{
   setSingleScreen(dec, dec->rectW, dec->rectH);
}

void readTopology(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   const uint32_t count = VNCDecodeGet16(item + 28);
   if (count > VNC_DECODE_MAX_SCREENS) {
      VNCDecodeHandleError(dec, VNC_ERR_INVALID_DISPLAY_MODE);
      return;
   }
   if (length < 30 + 20 * count) {
      VNCDecodeReadMoreInt(dec, readTopology, 30 + 20 * count);
      return;
   }
   VNCScreenRect entries[VNC_DECODE_MAX_SCREENS];
   for (uint32_t i = 0; i < count; i++) {
      entries[i] = topologyEntry(item + 30 + 20 * i, false);
   }
   if (VNCDecodeSetMode(dec, dec->rectW, dec->rectH, entries, count) &&
       validFormat(dec, item + 12)) {
      nextRect(dec);
   }
}

void readTopology2(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   const uint32_t stride = VNCDecodeGet16(item + 20);
   const uint32_t count = VNCDecodeGet16(item + 22);
   const bool windowIds = (item[19] & 1) != 0;
   if (count > VNC_DECODE_MAX_SCREENS) {
      VNCDecodeHandleError(dec, VNC_ERR_INVALID_DISPLAY_MODE);
      return;
   }
   if (stride < (windowIds ? 28u : 20u)) {
      VNCDecodeHandleError(dec, VNC_ERR_BAD_MESSAGE_SIZE);
      return;
   }
   if (length < 24 + stride * count) {
      VNCDecodeReadMoreInt(dec, readTopology2, 24 + stride * count);
      return;
   }
   VNCScreenRect entries[VNC_DECODE_MAX_SCREENS];
   for (uint32_t i = 0; i < count; i++) {
      entries[i] = topologyEntry(item + 24 + stride * i, windowIds);
   }
   if (VNCDecodeSetMode(dec, dec->rectW, dec->rectH, entries, count)) {
      nextRect(dec);
   }
}

void readDataRect(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   const uint32_t dataLength = VNCDecodeGet32(item + 16);
   if (dataLength >= kMaxDataRect) {
      VNCDecodeHandleError(dec, VNC_ERR_REQUEST_TOO_LARGE);
      return;
   }
   if (length < 20 + dataLength) {
      VNCDecodeReadMoreInt(dec, readDataRect, 20 + dataLength);
      return;
   }
   if (dec->cb.dataMessage != nullptr) {
      dec->cb.dataMessage(dec->userData, VNCDecodeGet32(item + 12), item + 20, dataLength);
   }
   nextRect(dec);
}

void readActiveRegion(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   const uint16_t screen = VNCDecodeGet16(item + 12);
   if (dec->caps.activeRegion && screen >= entryCount(dec)) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "active region %u outside the layout of %u entries", screen,
                   entryCount(dec));
      VNCDecodeHandleError(dec, VNC_ERR_INVALID_RECT);
      return;
   }
   dec->currentScreen = screen;
   nextRect(dec);
}

struct RectKind {
   int32_t encoding;
   uint32_t total; // bytes with the header; 0: computed (raw)
   uint32_t codecKind;
   VNCDecodeStep handler;
};

const RectKind kRectKinds[] = {
    {VNC_ENCODING_RAW_RECT, 0, 0, readRaw},
    {VNC_ENCODING_COPY_RECT, 16, 0, readCopy},
    {VNC_ENCODING_ROP_FILL_RECT, 20, 4, readROPFill},
    {VNC_ENCODING_JPEG_RECT, 16, 4, VNCDecodeReadTightRect},
    {VNC_ENCODING_TIGHT_PNG_RECT, 16, 4, VNCDecodeReadTightRect},
    {VNC_ENCODING_H264_RECT, 20, 1, VNCDecodeReadH264Rect},
    {VNC_ENCODING_H264_YUV444_RECT, 20, 2, VNCDecodeReadH264YUV444Rect},
    {VNC_ENCODING_UPDATE_CACHE, 17, 0, VNCDecodeReadUpdateCacheRect},
    {VNC_ENCODING_FLARN_CODEC_RECT, 20, 3, VNCDecodeRegions_ReadFlarnCodecRect},
    {VNC_ENCODING_DEFINE_CURSOR, 14, 0, VNCDecodeCursor_ReadDefine},
    {VNC_ENCODING_CURSOR_STATE, 14, 0, VNCDecodeCursor_ReadState},
    {VNC_ENCODING_CURSOR_POSITION, 12, 0, VNCDecodeCursor_ReadPosition},
    {VNC_ENCODING_PNG_CURSOR, 20, 0, VNCDecodeCursor_ReadPNG},
    {VNC_ENCODING_CURSOR, 12, 0, VNCDecodeCursor_ReadRFB},
    {VNC_ENCODING_TYPEMATIC_INFO, 22, 0, readTypematic},
    {VNC_ENCODING_LED_STATE, 16, 0, readLEDState},
    {VNC_ENCODING_MODE_CHANGE, 28, 0, readModeChange},
    {VNC_ENCODING_VLK_FRAME_STAMP, 20, 0, readFrameStamp},
    {VNC_ENCODING_TOPOLOGY_CHANGE, 30, 0, readTopology},
    {VNC_ENCODING_TOPOLOGY_CHANGE2, 24, 0, readTopology2},
    {kVNCDecodeDataRect, 20, 0, readDataRect},
    {VNC_ENCODING_ACTIVE_REGION, 14, 0, readActiveRegion},
    {VNC_ENCODING_DESKTOP_SIZE, 12, 0, readDesktopSize},
};

const RectKind *findRectKind(int32_t encoding)
{
   for (const RectKind &kind : kRectKinds) {
      if (kind.encoding == encoding) {
         return &kind;
      }
   }
   return nullptr;
}

bool encodingDisabled(const VNCDecoder *dec, int32_t encoding)
{
   const uint32_t bit = VNCUtil_EncodingToCapBit(encoding);
   return bit < VNC_CAP_COUNT && dec->options.disabledEncodings[bit];
}

void readRectHeader(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   dec->rectX = VNCDecodeGet16(item);
   dec->rectY = VNCDecodeGet16(item + 2);
   dec->rectW = VNCDecodeGet16(item + 4);
   dec->rectH = VNCDecodeGet16(item + 6);
   dec->rectEncoding = (int32_t)VNCDecodeGet32(item + 8);
   const bool first = !dec->firstRectSeen;
   dec->firstRectSeen = true;
   const int32_t encoding = dec->rectEncoding;
   if (first && encoding != VNC_ENCODING_DESKTOP_SIZE && encoding != VNC_ENCODING_TOPOLOGY_CHANGE &&
       encoding != VNC_ENCODING_MODE_CHANGE) {
      VNCScreenRect screen = {};
      screen.width = dec->fbWidth;
      screen.height = dec->fbHeight;
      if (!VNCDecodeSetMode(dec, dec->fbWidth, dec->fbHeight, &screen, 1)) {
         return;
      }
   }
   const RectKind *kind = findRectKind(encoding);
   if (kind == nullptr ||
       (encodingDisabled(dec, encoding) && encoding != VNC_ENCODING_UPDATE_CACHE)) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "VNCDecode invalid rectangle encoding ID %d", encoding);
      VNCDecodeHandleError(dec, VNC_ERR_UNSUPPORTED_MESSAGE);
      return;
   }
   if (kind->codecKind != 0 && kind->codecKind != dec->codecKind) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "CodecType %s (%dx%d @ %d,%d)",
                   VNCUtil_EncodingRectToCodec(encoding), dec->rectW, dec->rectH, dec->rectX,
                   dec->rectY);
      dec->codecKind = kind->codecKind;
      if (dec->scheduler != nullptr) {
         VNCDecodeScheduler_ResetStatLogs(dec->scheduler);
      }
   }
   uint64_t total = kind->total;
   if (total == 0) {
      total = kRectHeader + (uint64_t)dec->rectW * dec->rectH * 4;
   }
   if (total == length) {
      kind->handler(dec, item, length);
   } else {
      VNCDecodeReadMoreChecked(dec, kind->handler, total);
   }
}

// The changed blocks of a screen as a few rectangles in desktop coordinates; clears the mask.
void deliverRects(VNCDecoder *dec, uint32_t entry, VNCRectQueue *queue)
{
   const VNCScreenRect &screen = dec->screens[entry];
   VNCBitmask *mask = dec->dirty[entry];
   int32_t cursor = -1;
   while (!VNCBitmask_IsEmpty(mask)) {
      Rect *rects;
      int32_t count;
      VNCRectQueue_RectsFromBitmask(queue, mask, &cursor, kBlock, INT32_MAX, &rects, 100000.0f,
                                    1.0f, &count);
      if (count == 0) {
         break;
      }
      for (int32_t i = 0; i < count; i++) {
         const Rect r = rects[i];
         VNCBitmask_ClearRectangleR(mask, &r);
         const int32_t right = std::min<int32_t>(r.right, (int32_t)screen.width);
         const int32_t bottom = std::min<int32_t>(r.bottom, (int32_t)screen.height);
         if (right > r.left && bottom > r.top) {
            dec->cb.updateRect(dec->userData, (uint32_t)(screen.x + r.left),
                               (uint32_t)(screen.y + r.top), (uint32_t)(right - r.left),
                               (uint32_t)(bottom - r.top));
         }
      }
   }
}

void renderFinished(VNCDecoder *dec)
{
   const uint32_t count = entryCount(dec);
   for (uint32_t i = 0; i < count; i++) {
      if (isWindow(dec->screens[i]) && !VNCBitmask_IsEmpty(dec->dirty[i]) &&
          dec->cb.windowUpdated != nullptr) {
         dec->cb.windowUpdated(dec->userData, dec->screens[i].windowId, dec->framebuffers[i],
                               dec->screenBuffers[i].pitch, 0);
      }
   }
   VNCRectQueue *queue = nullptr;
   for (uint32_t i = 0; i < count; i++) {
      if (isWindow(dec->screens[i])) {
         continue;
      }
      if (dec->deliveryMode == 4) {
         dec->cb.updateMask(dec->userData, (uint32_t)dec->screenNumber[i], dec->dirty[i]);
      } else if (dec->cb.updateRect != nullptr && !VNCBitmask_IsEmpty(dec->dirty[i])) {
         if (queue == nullptr) {
            queue = VNCRectQueue_Create(INT32_MAX);
         }
         deliverRects(dec, i, queue);
      }
   }
   VNCRectQueue_Destroy(queue);
   for (uint32_t i = 0; i < count; i++) {
      VNCBitmask_Clear(dec->dirty[i]);
   }
   dec->decodeDone = VNCDecodeNow(dec);
   double extra = 0;
   if (dec->cb.renderTime != nullptr) {
      extra =
          (double)dec->cb.renderTime(dec, (uint64_t)(dec->updateStart * 1e9), dec->userData) / 1e9;
   }
   dec->renderDone = VNCDecodeNow(dec) + extra;
}

void updateFinished(VNCDecoder *dec)
{
   dec->currentScreen = -1;
   VNCDecodeRegions_FinishWork(dec);
   renderFinished(dec);
   VNCDecodeRegions_FlushCache(dec);
   if (!dec->inDeferredPlay) {
      VNCDecodeSendAck(dec, dec->updateId, dec->decodeDone - dec->updateStart,
                       dec->renderDone - dec->decodeDone);
   }
}

} // namespace

void VNCDecodeReadUpdate(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   dec->updateStart = VNCDecodeNow(dec);
   dec->updateId = item[1];
   dec->rectsLeft = VNCDecodeGet16(item + 2);
   dec->currentBuffer = nullptr;
   dec->cache.recordingSlot = -1;
   dec->deliveryMode = dec->cb.updateMask != nullptr ? 4 : 3;
   VNCDecodeGetNextUpdateRectangle(dec);
}

void VNCDecodeGetNextUpdateRectangle(VNCDecoder *dec)
{
   if (!VNCDecodeHealthy(dec)) {
      return;
   }
   dec->currentBuffer = nullptr;
   if (dec->rectsLeft > 0) {
      dec->rectsLeft--;
      VNCDecodeReadNextInt(dec, kRectHeader, readRectHeader);
      return;
   }
   updateFinished(dec);
   if (!dec->options.waitForFrameComplete || dec->scheduler != nullptr) {
      VNCDecodeReadNextMessage(dec);
   }
}

bool VNCDecodeSetMode(VNCDecoder *dec, uint32_t width, uint32_t height,
                      const VNCScreenRect *entries, uint32_t count)
{
   const bool perScreen = dec->caps.activeRegion && dec->cb.screensChanged != nullptr;
   for (uint32_t i = 0; i < count; i++) {
      const VNCScreenRect &e = entries[i];
      if (!perScreen && isWindow(e)) {
         VNCDecodeWarn(dec, "%s: unsupported window geometry", "VNCDecodeSetMode");
         VNCDecodeHandleError(dec, VNC_ERR_INVALID_PIXEL_FORMAT);
         return false;
      }
      if (!isWindow(e) && (e.x < 0 || e.y < 0 || (uint64_t)e.x + e.width > width ||
                           (uint64_t)e.y + e.height > height)) {
         VNCDecodeHandleError(dec, VNC_ERR_INVALID_PIXEL_FORMAT);
         return false;
      }
      if (perScreen && (uint64_t)e.width * e.height * 4 > kMaxBuffer) {
         VNCDecodeHandleError(dec, VNC_ERR_INVALID_PIXEL_FORMAT);
         return false;
      }
   }
   const uint64_t desktopSize = (uint64_t)width * height * 4;
   if (!perScreen && desktopSize > kMaxBuffer) {
      VNCDecodeHandleError(dec, VNC_ERR_INVALID_PIXEL_FORMAT);
      return false;
   }
   VNCDecodeFreeScreens(dec);
   dec->perScreen = perScreen;
   dec->fbWidth = width;
   dec->fbHeight = height;
   dec->screenCount = count;
   int32_t screenNumber = 0;
   for (uint32_t i = 0; i < count; i++) {
      dec->screens[i] = entries[i];
      dec->screenNumber[i] = isWindow(entries[i]) ? -1 : screenNumber++;
   }
   uint8_t *desktop = nullptr;
   if (!perScreen) {
      desktop = static_cast<uint8_t *>(UtilSafeCalloc0(1, desktopSize > 0 ? desktopSize : 1));
      dec->framebuffers[0] = desktop;
   }
   for (uint32_t i = 0; i < count; i++) {
      const VNCScreenRect &e = entries[i];
      VNCDecodeScreenBuffer &b = dec->screenBuffers[i];
      b.width = e.width;
      b.height = e.height;
      if (perScreen) {
         b.size = (uint64_t)e.width * e.height * 4;
      } else {
         b.pitch = width * 4;
         b.pixels = desktop + (size_t)e.x * 4 + (size_t)e.y * b.pitch;
         b.size = desktopSize;
      }
      dec->dirty[i] = VNCBitmask_Create(e.width, e.height, kBlock);
   }
   notifyLayout(dec, desktop);
   dec->codecKind = 0;
   bool windows = false;
   for (uint32_t i = 0; i < count; i++) {
      windows = windows || isWindow(entries[i]);
   }
   if (!windows) {
      VNCDecodeEnableH264(dec);
   }
   return true;
}

void VNCDecodeFreeScreens(VNCDecoder *dec)
{
   dec->currentBuffer = nullptr;
   for (uint32_t i = 0; i < VNC_DECODE_MAX_SCREENS; i++) {
      free(dec->framebuffers[i]);
      dec->framebuffers[i] = nullptr;
      VNCBitmask_Destroy(dec->dirty[i]);
      dec->dirty[i] = nullptr;
      dec->screenBuffers[i] = VNCDecodeScreenBuffer{};
   }
}

int32_t VNCDecodeFindEntry(const VNCDecoder *dec)
{
   const uint32_t x = dec->rectX;
   const uint32_t y = dec->rectY;
   const uint32_t w = dec->rectW;
   const uint32_t h = dec->rectH;
   const uint32_t count = entryCount(dec);
   if (dec->caps.activeRegion) {
      const int32_t screen = dec->currentScreen;
      return screen >= 0 && (uint32_t)screen < count && contains(dec->screens[screen], x, y, w, h)
                 ? screen
                 : -1;
   }
   for (uint32_t i = 0; i < count; i++) {
      if (contains(dec->screens[i], x, y, w, h)) {
         return (int32_t)i;
      }
   }
   return -1;
}

void VNCDecodeSelectEntry(VNCDecoder *dec, uint32_t entry, bool allocate)
{
   selectScreen(dec, entry, allocate);
}

bool VNCDecodeCheckEncodedRectBounds(VNCDecoder *dec, bool allocate)
{
   const uint32_t x = dec->rectX;
   const uint32_t y = dec->rectY;
   const uint32_t w = dec->rectW;
   const uint32_t h = dec->rectH;
   if (VNCDecodeCacheRecording(dec)) {
      VNCDecodeScreenBuffer *slot = VNCDecodeCacheRecordingBuffer(dec);
      if ((uint64_t)x + w <= slot->width && (uint64_t)y + h <= slot->height) {
         dec->currentBuffer = slot;
         dec->currentEntry = -1;
         return true;
      }
   } else {
      const int32_t entry = VNCDecodeFindEntry(dec);
      if (entry >= 0) {
         selectScreen(dec, (uint32_t)entry, allocate);
         return true;
      }
   }
   VNCDecodeLog(dec, VLK_LOG_INFO,
                "VNCDecode invalid bounds rect (%d,%d x %d,%d) current VBB (%d,%d)", (int)x, (int)y,
                (int)(x + w), (int)(y + h), (int)dec->fbWidth, (int)dec->fbHeight);
   VNCDecodeHandleError(dec, VNC_ERR_INVALID_RECT);
   return false;
}

void VNCDecodeUpdateRect(VNCDecoder *dec, int32_t entry, uint32_t x, uint32_t y, uint32_t w,
                         uint32_t h)
{
   if (entry < 0 || w == 0 || h == 0 || VNCDecodeCacheRecording(dec)) {
      return;
   }
   VNCBitmask_SetXYWH(dec->dirty[entry], (int32_t)x, (int32_t)y, (int32_t)w, (int32_t)h);
}

void VNCDecodeBeginSoftwareDecodeAll(VNCDecoder *dec)
{
   if (dec->cb.beginSoftwareDecode == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < entryCount(dec); i++) {
      dec->cb.beginSoftwareDecode(dec->userData, i, 0);
   }
}

void VNCDecodeEnableH264(VNCDecoder *dec)
{
   if (dec->h264Disabled && dec->options.allowH264) {
      dec->h264Disabled = false;
      VNCDecodeLog(dec, VLK_LOG_WARNING, "H.264/HEVC no longer disabled");
      VNCDecodeSendEncodingsAndCaps(dec);
   }
}
