// A test owner of the client decoder: it feeds server bytes (in pieces of a chosen size, or from a
// socket), keeps every client message the decoder writes and records the callbacks it gets.

#pragma once

#include "rasterCursor.h"
#include "vncDecode.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vnctest {

// Big-endian server bytes.
struct Bytes {
   std::vector<uint8_t> v;

   Bytes &u8(uint32_t x)
   {
      v.push_back((uint8_t)x);
      return *this;
   }
   Bytes &u16(uint32_t x) { return u8(x >> 8).u8(x); }
   Bytes &u32(uint32_t x) { return u16(x >> 16).u16(x); }
   Bytes &u32le(uint32_t x) { return u8(x).u8(x >> 8).u8(x >> 16).u8(x >> 24); }
   Bytes &u64(uint64_t x) { return u32((uint32_t)(x >> 32)).u32((uint32_t)x); }
   Bytes &str(const std::string &s)
   {
      v.insert(v.end(), s.begin(), s.end());
      return *this;
   }
   Bytes &raw(const std::vector<uint8_t> &b)
   {
      v.insert(v.end(), b.begin(), b.end());
      return *this;
   }
   Bytes &fill(size_t n, uint8_t b)
   {
      v.insert(v.end(), n, b);
      return *this;
   }
   Bytes &add(const Bytes &b) { return raw(b.v); }
   // A rectangle header.
   Bytes &rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t encoding)
   {
      return u16(x).u16(y).u16(w).u16(h).u32((uint32_t)encoding);
   }
   // The server's pixel format: 32 bits per pixel, depth 24, little-endian, shifts 16, 8, 0.
   Bytes &pixelFormat(uint8_t bpp = 32)
   {
      return u8(bpp).u8(24).u8(0).u8(1).u16(255).u16(255).u16(255).u8(16).u8(8).u8(0).fill(3, 0);
   }
   Bytes &serverInit(uint32_t w, uint32_t h, const std::string &name = "test")
   {
      return u16(w).u16(h).pixelFormat().u32((uint32_t)name.size()).str(name);
   }
   // A framebuffer update header.
   Bytes &update(uint32_t rects, uint8_t id = 0) { return u8(0).u8(id).u16(rects); }
   // A vendor server message header.
   Bytes &vlk(uint8_t subType, uint32_t length) { return u8(127).u8(subType).u16(length); }
};

inline uint16_t be16(const std::vector<uint8_t> &m, size_t at)
{
   return (uint16_t)(m.at(at) << 8 | m.at(at + 1));
}

inline uint32_t be32(const std::vector<uint8_t> &m, size_t at)
{
   return (uint32_t)be16(m, at) << 16 | be16(m, at + 2);
}

inline uint64_t be64(const std::vector<uint8_t> &m, size_t at)
{
   return (uint64_t)be32(m, at) << 32 | be32(m, at + 4);
}

class DecoderHarness {
 public:
   VNCDecoderOptions options{};
   VNCDecoderCallbacks callbacks{};
   VNCDecoder *dec = nullptr;
   // When set, client messages are also sent on this socket.
   int sendFd = -1;
   // Free for a test's own callbacks.
   void *userTag = nullptr;

   // The owner's outstanding read request.
   bool readPending = false;
   uint8_t *readBuf = nullptr;
   uint32_t readNeed = 0;
   uint32_t readRoom = 0;

   std::vector<std::vector<uint8_t>> written;
   std::vector<int32_t> errors;
   std::vector<std::string> events;
   // The desktop as the last layout reported it.
   uint8_t *framebuffer = nullptr;
   uint32_t fbWidth = 0;
   uint32_t fbHeight = 0;
   std::vector<VNCScreenRect> screens;
   uint32_t layouts = 0;
   std::vector<std::array<uint32_t, 4>> rects;
   std::vector<uint8_t> cutText;
   std::vector<uint8_t> serverInitBytes;
   MKSCursor *cursor = nullptr; // a copy of the last defined cursor
   uint32_t cursorDefines = 0;

   DecoderHarness()
   {
      callbacks.read = onRead;
      callbacks.write = onWrite;
      callbacks.error = onError;
      callbacks.modeChange = onModeChange;
      callbacks.serverInit = onServerInit;
      callbacks.updateRect = onUpdateRect;
      callbacks.serverCutText = onCutText;
      callbacks.cursorDefine = onCursorDefine;
      callbacks.cursorVisible = onCursorVisible;
   }
   ~DecoderHarness()
   {
      VNCDecode_FreeDecoder(dec);
      RasterCursor_Free(cursor);
   }
   DecoderHarness(const DecoderHarness &) = delete;
   DecoderHarness &operator=(const DecoderHarness &) = delete;

   void start(const char *password = nullptr)
   {
      VNCDecode_CreateDecoder(&options, &callbacks, &dec);
      VNCDecode_Start(dec, this, password);
   }

   // Delivers bytes in pieces of at most `chunk` while the decoder asks; answers how many it took.
   size_t feed(const std::vector<uint8_t> &bytes, size_t chunk = SIZE_MAX)
   {
      size_t at = 0;
      while (at < bytes.size() && readPending && VNCDecode_GetStatus(dec) == 186) {
         const size_t n = std::min({chunk, (size_t)readRoom, bytes.size() - at});
         memcpy(readBuf, bytes.data() + at, n);
         readPending = false;
         at += n;
         VNCDecode_CompleteRead(dec, (uint32_t)n);
      }
      return at;
   }
   size_t feed(const Bytes &b, size_t chunk = SIZE_MAX) { return feed(b.v, chunk); }

   int32_t status() const { return VNCDecode_GetStatus(dec); }
   uint32_t pixel(uint32_t x, uint32_t y) const
   {
      uint32_t p;
      memcpy(&p, framebuffer + ((size_t)y * fbWidth + x) * 4, 4);
      return p;
   }
   // Messages written since the last call.
   std::vector<std::vector<uint8_t>> take()
   {
      std::vector<std::vector<uint8_t>> out;
      out.swap(written);
      return out;
   }
   bool hasEvent(const std::string &e) const
   {
      return std::find(events.begin(), events.end(), e) != events.end();
   }

   static DecoderHarness *self(void *userData) { return static_cast<DecoderHarness *>(userData); }

 private:
   static void onRead(void *ud, uint8_t *buf, uint32_t need, uint32_t room)
   {
      DecoderHarness *h = self(ud);
      h->readPending = true;
      h->readBuf = buf;
      h->readNeed = need;
      h->readRoom = room;
   }
   static void onWrite(void *ud, uint8_t *buf, uint32_t len)
   {
      DecoderHarness *h = self(ud);
      h->written.emplace_back(buf, buf + len);
      for (uint32_t at = 0; h->sendFd >= 0 && at < len;) {
         const ssize_t n = send(h->sendFd, buf + at, len - at, MSG_NOSIGNAL);
         if (n <= 0) {
            break;
         }
         at += (uint32_t)n;
      }
      VNCDecode_CompleteWrite(h->dec, buf);
   }
   static void onError(void *ud, int32_t code) { self(ud)->errors.push_back(code); }
   static void onModeChange(void *ud, const MKSDisplayMode *mode, VNCScreenRect *screens,
                            uint16_t count, uint8_t *fb)
   {
      DecoderHarness *h = self(ud);
      h->framebuffer = fb;
      h->fbWidth = mode->width;
      h->fbHeight = mode->height;
      h->screens.assign(screens, screens + count);
      h->layouts++;
   }
   static void onServerInit(void *ud, const uint8_t *m, uint32_t len)
   {
      self(ud)->serverInitBytes.assign(m, m + len);
   }
   static void onUpdateRect(void *ud, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
   {
      self(ud)->rects.push_back({x, y, w, h});
   }
   static void onCutText(void *ud, const uint8_t *t, uint32_t len)
   {
      self(ud)->cutText.assign(t, t + len);
   }
   static void onCursorDefine(void *ud, MKSCursor *c)
   {
      DecoderHarness *h = self(ud);
      RasterCursor_Free(h->cursor);
      h->cursor = c != nullptr ? RasterCursor_AllocCopy(c) : nullptr;
      h->cursorDefines++;
   }
   static void onCursorVisible(void *ud, bool visible)
   {
      self(ud)->events.push_back(visible ? "visible" : "hidden");
   }
};

} // namespace vnctest
