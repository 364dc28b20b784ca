// The owner of a client decoder under fuzzing: it delivers a server byte stream in pieces of
// pseudo-random size, answers the decoder's callbacks by reading what they are handed (so that a
// pointer or length out of bounds shows under the sanitizers) and stays quiet. The targets build
// their streams with FuzzStream: a connected session (RFB 3.8, no authentication) and then what
// the target shapes from its input.

#pragma once

#include "rasterCursor.h"
#include "vncDecode.h"
#include "vncError.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vncfuzz {

// Fields are appended high byte first, except in u32le, and the methods that append return the
// stream itself, so a message is written as one chain in wire order. No length or count is patched
// in later: a caller that announces n bytes or rectangles has to append exactly what it wants the
// decoder to see.
struct FuzzStream {
   std::vector<uint8_t> v;
   FuzzStream &u8(uint32_t x)
   {
      // The cast keeps the low eight bits, which is why the wider writers pass shifted values
      // unmasked: u16(0x1234) appends 0x12, then 0x34.
      v.push_back((uint8_t)x);
      return *this;
   }
   FuzzStream &u16(uint32_t x) { return u8(x >> 8).u8(x); }
   FuzzStream &u32(uint32_t x) { return u16(x >> 16).u16(x); }
   FuzzStream &u32le(uint32_t x) { return u8(x).u8(x >> 8).u8(x >> 16).u8(x >> 24); }
   FuzzStream &u64(uint64_t x) { return u32((uint32_t)(x >> 32)).u32((uint32_t)x); }
   FuzzStream &raw(const uint8_t *p, size_t n)
   {
      v.insert(v.end(), p, p + n);
      return *this;
   }
   // Encoding numbers are signed, and a negative one goes out as its two's complement bit pattern.
   // The encoding's own data has to follow at once.
   FuzzStream &rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t e)
   {
      return u16(x).u16(y).u16(w).u16(h).u32((uint32_t)e);
   }
   // The handshake without authentication and a w x h desktop of the default pixel format.
   FuzzStream &connect(uint32_t w, uint32_t h)
   {
      static const char version[] = "RFB 003.008\n";
      // After the 12 version bytes (without the terminating zero) come one security type, type 1
      // (none), and a zero security result.
      raw(reinterpret_cast<const uint8_t *>(version), 12).u8(1).u8(1).u32(0);
      // Size, then the pixel format: 32 bits per pixel, depth 24, little endian, true colour,
      // maxima of 255, shifts 16, 8 and 0, three padding bytes. The closing zero is the length of
      // an empty desktop name.
      return u16(w)
          .u16(h)
          .u8(32)
          .u8(24)
          .u8(0)
          .u8(1)
          .u16(255)
          .u16(255)
          .u16(255)
          .u8(16)
          .u8(8)
          .u8(0)
          .u8(0)
          .u8(0)
          .u8(0)
          .u32(0);
   }
   // Announces the rectangles; the caller appends them. The count is cut to 16 bits.
   FuzzStream &update(uint32_t rects) { return u8(0).u8(0).u16(rects); }
};

// Takes bytes from the front of the input.
struct FuzzInput {
   const uint8_t *p;
   size_t n;
   // Exhausted input yields the fallback instead of an error, so a record cut short is completed
   // with zeros; loops over records have to test n themselves.
   uint32_t byte(uint32_t otherwise = 0)
   {
      if (n == 0) {
         return otherwise;
      }
      n--;
      return *p++;
   }
   uint32_t u16() { return byte() << 8 | byte(); }
   // Up to max bytes, as many as are left.
   std::vector<uint8_t> take(size_t max)
   {
      // Clamping keeps the copy inside the input: take(1000) with 3 bytes left returns those 3 and
      // leaves n at 0.
      const size_t k = max < n ? max : n;
      std::vector<uint8_t> out(p, p + k);
      p += k;
      n -= k;
      return out;
   }
};

// The address of this object is the decoder's user data, and the static callbacks find their state
// through it, hence no copying. Targets adjust options and callbacks between construction and run,
// which creates the decoder from them.
class FuzzOwner {
 public:
   VNCDecoderOptions options{};
   VNCDecoderCallbacks callbacks{};

   FuzzOwner()
   {
      callbacks.read = onRead;
      callbacks.write = onWrite;
      callbacks.error = onError;
      callbacks.modeChange = onModeChange;
      callbacks.updateRect = onUpdateRect;
      callbacks.cursorDefine = onCursor;
      callbacks.serverCutText = onBytes;
      callbacks.serverInit = onBytes;
      callbacks.dataMessage = onData;
      callbacks.audioData = onAudio;
      callbacks.h264Data = onVideo;
      callbacks.hevcData = onVideo;
      callbacks.av1Data = onVideo;
      options.updateCacheKiB = 256;
      options.updateCacheMaxSlots = 8;
   }
   FuzzOwner(const FuzzOwner &) = delete;
   FuzzOwner &operator=(const FuzzOwner &) = delete;

   // Runs the stream through a new decoder in pieces chosen by seed; frees the decoder.
   void run(const std::vector<uint8_t> &stream, uint32_t seed, const char *password = nullptr)
   {
      // dec_ has to be set before Start, because onWrite passes it back to the decoder.
      VNCDecode_CreateDecoder(&options, &callbacks, &dec_);
      VNCDecode_Start(dec_, this, password);
      // The same seed repeats the same piece sizes, so a failing input can be replayed. The
      // arithmetic wraps at 32 bits.
      uint32_t rng = seed * 2654435761u + 1;
      size_t at = 0;
      while (at < stream.size() && VNCDecode_GetStatus(dec_) == VNC_SUCCESS) {
         // Without an outstanding read there is no buffer to fill. The decoder may be waiting for
         // its frame to be completed; if that brings no new read either, the run ends.
         if (!pending_) {
            VNCDecode_CompleteFrame(dec_);
            if (!pending_) {
               break;
            }
         }
         rng = rng * 1103515245u + 12345u;
         // Uses the upper bits, as the low bits of such a generator repeat quickly. Sizes are 1 to
         // 256 before clamping to the rest of the stream and the offered room; seed 0 starts with
         // 199.
         size_t n = 1 + (rng >> 16) % 256;
         n = n < stream.size() - at ? n : stream.size() - at;
         n = n < room_ ? n : room_;
         memcpy(buf_, stream.data() + at, n);
         // Cleared before CompleteRead, since that call may ask for the next read through onRead;
         // clearing it afterwards would lose that request.
         pending_ = false;
         at += n;
         VNCDecode_CompleteRead(dec_, (uint32_t)n);
      }
      VNCDecode_FreeDecoder(dec_);
      dec_ = nullptr;
   }

 private:
   static FuzzOwner *self(void *ud) { return static_cast<FuzzOwner *>(ud); }
   void touch(const uint8_t *p, size_t n)
   {
      for (size_t i = 0; i < n; i++) {
         sink_ += p[i];
      }
   }
   // Just records the request. The bytes are delivered from the loop in run, so reads do not nest
   // inside this callback.
   static void onRead(void *ud, uint8_t *b, uint32_t, uint32_t room)
   {
      self(ud)->pending_ = true;
      self(ud)->buf_ = b;
      self(ud)->room_ = room;
   }
   static void onWrite(void *ud, uint8_t *b, uint32_t n)
   {
      self(ud)->touch(b, n);
      // The buffer is handed back here, so it has to be read before this call.
      VNCDecode_CompleteWrite(self(ud)->dec_, b);
   }
   static void onError(void *, int32_t code)
   {
      // Malformed input may raise any error code, and the loop in run then stops on the decoder's
      // status. An error that reports success is a contradiction.
      if (code == VNC_SUCCESS) {
         abort();
      }
   }
   static void onModeChange(void *ud, const MKSDisplayMode *m, VNCScreenRect *, uint16_t,
                            uint8_t *fb)
   {
      // The frame buffer is borrowed, and onUpdateRect checks rectangles against the size stored
      // with it.
      self(ud)->fb_ = fb;
      self(ud)->width_ = m->width;
      self(ud)->height_ = m->height;
   }
   static void onUpdateRect(void *ud, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
   {
      FuzzOwner *o = self(ud);
      if (o->fb_ == nullptr) {
         return;
      }
      if (x + w > o->width_ || y + h > o->height_) {
         abort();
      }
      // Reads the rectangle's last pixel, the furthest one in memory, at 4 bytes per pixel and
      // rows of width_ pixels. A 16 x 16 rectangle at the origin of a 64-wide desktop gives (15 *
      // 64 + 15) * 4 = 3900. Empty rectangles are left out because the -1 terms would point before
      // them.
      if (w > 0 && h > 0) {
         o->touch(o->fb_ + ((size_t)(y + h - 1) * o->width_ + x + w - 1) * 4, 4);
      }
   }
   static void onCursor(void *ud, MKSCursor *c)
   {
      if (c == nullptr) {
         return;
      }
      const uint32_t n = RasterCursor_CalculateCursorMemSize(c);
      // An alpha cursor is one image of n bytes; for other kinds n covers the AND mask and the XOR
      // image, half each.
      if (c->kind == MKS_CURSOR_ALPHA) {
         self(ud)->touch(reinterpret_cast<const uint8_t *>(c->alphaImage), n);
      } else {
         self(ud)->touch(c->andMask, n / 2);
         self(ud)->touch(c->xorImage, n / 2);
      }
   }
   static void onBytes(void *ud, const uint8_t *p, uint32_t n) { self(ud)->touch(p, n); }
   static void onData(void *ud, uint32_t, const uint8_t *p, uint32_t n) { self(ud)->touch(p, n); }
   static void onAudio(void *ud, const uint8_t *p, uint32_t n, uint32_t, uint32_t, uint32_t,
                       uint32_t, uint32_t, uint64_t, double, double)
   {
      self(ud)->touch(p, n);
   }
   static void onVideo(void *ud, const uint8_t *p, uint32_t n, uint16_t, uint32_t)
   {
      self(ud)->touch(p, n);
   }

   VNCDecoder *dec_ = nullptr;
   // True from onRead until run delivers the bytes; buf_ and room_ describe a usable buffer just
   // during that time.
   bool pending_ = false;
   uint8_t *buf_ = nullptr;
   uint32_t room_ = 0;
   uint8_t *fb_ = nullptr;
   uint32_t width_ = 0;
   uint32_t height_ = 0;
   // Volatile, so the compiler cannot drop the reads in touch, whose sum nobody uses.
   volatile uint32_t sink_ = 0;
};

} // namespace vncfuzz
