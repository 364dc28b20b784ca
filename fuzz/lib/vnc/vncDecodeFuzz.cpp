// Fuzzes the client decoder's read loop with every server byte. Input: an options byte, a
// chunking seed byte, then the server's byte stream, delivered in pieces of pseudo-random size.
// The callbacks read what they are handed, so that a pointer or length out of bounds shows.

#include "rasterCursor.h"
#include "vncDecode.h"
#include "vncError.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Owner {
   VNCDecoder *dec = nullptr;
   bool pending = false;
   uint8_t *buf = nullptr;
   uint32_t room = 0;
   uint8_t *framebuffer = nullptr;
   uint32_t width = 0;
   uint32_t height = 0;
   uint32_t sink = 0;
};

Owner *owner(void *ud)
{
   return static_cast<Owner *>(ud);
}

void touch(Owner *o, const uint8_t *p, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      o->sink += p[i];
   }
}

void onRead(void *ud, uint8_t *buf, uint32_t, uint32_t room)
{
   owner(ud)->pending = true;
   owner(ud)->buf = buf;
   owner(ud)->room = room;
}

void onWrite(void *ud, uint8_t *buf, uint32_t len)
{
   touch(owner(ud), buf, len);
   VNCDecode_CompleteWrite(owner(ud)->dec, buf);
}

void onError(void *, int32_t code)
{
   if (code == VNC_SUCCESS) {
      abort();
   }
}

void onModeChange(void *ud, const MKSDisplayMode *mode, VNCScreenRect *, uint16_t, uint8_t *fb)
{
   owner(ud)->framebuffer = fb;
   owner(ud)->width = mode->width;
   owner(ud)->height = mode->height;
}

void onUpdateRect(void *ud, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
   Owner *o = owner(ud);
   if (o->framebuffer == nullptr) {
      return;
   }
   if (x + w > o->width || y + h > o->height) {
      abort();
   }
   if (w > 0 && h > 0) {
      touch(o, o->framebuffer + ((size_t)(y + h - 1) * o->width + x + w - 1) * 4, 4);
   }
}

void onCursor(void *ud, MKSCursor *c)
{
   if (c != nullptr) {
      touch(owner(ud), reinterpret_cast<const uint8_t *>(c->kind == 2 ? (void *)c->alphaImage
                                                                       : (void *)c->xorImage),
            RasterCursor_CalculateCursorMemSize(c) / (c->kind == 2 ? 1 : 2));
   }
}

void onBytes(void *ud, const uint8_t *p, uint32_t n)
{
   touch(owner(ud), p, n);
}

void onData(void *ud, uint32_t, const uint8_t *p, uint32_t n)
{
   touch(owner(ud), p, n);
}

void onScreens(void *, VNCScreenRect *, uint32_t) {}

void onScreenBuffer(void *ud, uint32_t, uint8_t *buf, uint32_t pitch)
{
   if (buf != nullptr && pitch > 0) {
      touch(owner(ud), buf, 4);
   }
}

void onMask(void *, uint32_t, VNCBitmask *mask)
{
   (void)VNCBitmask_PopCount(mask);
}

void onWindow(void *ud, uint64_t, uint8_t *buf, uint32_t, uint32_t)
{
   if (buf != nullptr) {
      touch(owner(ud), buf, 4);
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   const uint8_t flags = data[0];
   uint32_t rng = data[1] * 2654435761u + 1;
   VNCDecoderOptions options = {};
   options.allowVLKAck = (flags & 0x1) != 0;
   options.waitForFrameComplete = (flags & 0x2) != 0;
   options.swapRedBlue = (flags & 0x4) != 0;
   options.allowVLKPointer = (flags & 0x8) != 0;
   options.allowClientStateAck = (flags & 0x10) != 0;
   options.allowSessionCloseNotification = true;
   options.updateCacheKiB = 256;
   options.updateCacheMaxSlots = 8;
   VNCDecoderCallbacks cb = {};
   cb.read = onRead;
   cb.write = onWrite;
   cb.error = onError;
   cb.modeChange = onModeChange;
   cb.updateRect = onUpdateRect;
   cb.cursorDefine = onCursor;
   cb.serverCutText = onBytes;
   cb.serverInit = onBytes;
   cb.dataMessage = onData;
   if ((flags & 0x20) != 0) {
      cb.updateMask = onMask;
   }
   if ((flags & 0x40) != 0) {
      cb.screensChanged = onScreens;
      cb.screenBuffer = onScreenBuffer;
      cb.windowUpdated = onWindow;
   }
   Owner o;
   VNCDecode_CreateDecoder(&options, &cb, &o.dec);
   VNCDecode_Start(o.dec, &o, (flags & 0x80) != 0 ? "fuzzpass" : nullptr);
   size_t at = 2;
   while (at < size && VNCDecode_GetStatus(o.dec) == VNC_SUCCESS) {
      if (!o.pending) {
         VNCDecode_CompleteFrame(o.dec);
         if (!o.pending) {
            break;
         }
      }
      rng = rng * 1103515245u + 12345u;
      size_t n = 1 + (rng >> 16) % 64;
      n = n < size - at ? n : size - at;
      n = n < o.room ? n : o.room;
      memcpy(o.buf, data + at, n);
      o.pending = false;
      at += n;
      VNCDecode_CompleteRead(o.dec, (uint32_t)n);
   }
   VNCDecode_FreeDecoder(o.dec);
   return 0;
}
