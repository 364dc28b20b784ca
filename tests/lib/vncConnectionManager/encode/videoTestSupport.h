// Helpers of the video encoder tests: a create record for one screen, a synthetic desktop whose
// frames change like real ones (text typed, a page scrolled, a video playing), frame records
// over it, and the video rectangles split out of an update buffer.

#pragma once

#include "hostinfo.h"
#include "vncBitmask.h"
#include "vncEncodeBuf.h"
#include "vncProtocol.h"
#include "vncRegionEncoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace videotest {

// Seconds on the system timer, the clock of frame times.
inline double sysNow()
{
   return (double)Hostinfo_SystemTimerNS() * 1e-9;
}

// A create record with settings a display server would give; the client takes H264Rect.
struct Config {
   VNCClientCapsRecord caps = {};
   VNCRegionEncoderConfig c = {};

   Config(int32_t width, int32_t height)
   {
      caps.encodingCaps = 1ull << VNC_CAP_H264_RECT;
      c.id = 7;
      c.screenIndex = 1;
      c.numScreens = 1;
      c.rect = {0, 0, width, height};
      c.clientCaps = &caps;
      VNCEncoderQuality &q = c.dynamicConfig.quality;
      const uint8_t levels[4] = {28, 24, 18, 8};
      memcpy(q.h264QpLevels, levels, 4);
      VNCVideoEncoderSettings &v = c.dynamicConfig.video;
      v.h264QpMax = 40;
      const uint8_t ages[4] = {2, 5, 10, 20};
      memcpy(v.ageLevels, ages, 4);
      v.fpsThreshold = 10;
      v.videoQpFloor = 28;
      v.dirtyQpFloor = 20;
      v.maxThreads = 1;
   }
};

// 32-bit BGRA frames of a desktop: a window of text lines, a scrolling page and a video area.
class Desktop {
 public:
   Desktop(uint32_t width, uint32_t height)
       : width_(width), height_(height), pixels_((size_t)width * height * 4)
   {
      for (uint32_t y = 0; y < height; y++) {
         for (uint32_t x = 0; x < width; x++) {
            put(x, y, 0xe8, 0xe4, 0xe0);
         }
      }
   }

   uint32_t width() const { return width_; }
   uint32_t height() const { return height_; }
   uint8_t *pixels() { return pixels_.data(); }
   int32_t stride() const { return (int32_t)width_ * 4; }
   const std::vector<uint8_t> &bytes() const { return pixels_; }

   void put(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b)
   {
      uint8_t *p = &pixels_[((size_t)y * width_ + x) * 4];
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0xff;
   }

   // Draws frame n: glyph-like strokes typed into the top third, the middle third scrolled by
   // four rows a frame, a moving gradient in the bottom right.
   void step(uint32_t n)
   {
      const uint32_t third = height_ / 3;
      const uint32_t col = (n * 8) % std::max<uint32_t>(width_ / 2, 8);
      for (uint32_t y = 8; y < std::min(third, 24u); y++) {
         for (uint32_t x = col; x < std::min(width_, col + 6); x++) {
            const bool ink = ((x * 7 + y * 3 + n) % 5) < 2;
            put(x, y, ink ? 0x10 : 0xe8, ink ? 0x10 : 0xe4, ink ? 0x20 : 0xe0);
         }
      }
      for (uint32_t y = third; y < 2 * third; y++) {
         const uint32_t line = (y + 4 * n) % 12;
         for (uint32_t x = 0; x < width_ / 2; x++) {
            const bool ink = line < 8 && ((x / 3 + (y + 4 * n) / 12) % 7) < 4;
            put(x, y, ink ? 0x20 : 0xff, ink ? 0x20 : 0xff, ink ? 0x20 : 0xff);
         }
      }
      for (uint32_t y = 2 * third; y < height_; y++) {
         for (uint32_t x = width_ / 2; x < width_; x++) {
            put(x, y, (uint8_t)(x + 3 * n), (uint8_t)(y * 2 + n), (uint8_t)((x ^ y) + 5 * n));
         }
      }
   }

   // The blocks that step(n) changes.
   void markStep(VNCBitmask *mask) const
   {
      const uint32_t third = height_ / 3;
      VNCBitmask_SetXYWH(mask, 0, 0, (int32_t)width_, (int32_t)std::min(third, 24u));
      VNCBitmask_SetXYWH(mask, 0, (int32_t)third, (int32_t)width_ / 2, (int32_t)third);
      VNCBitmask_SetXYWH(mask, (int32_t)(width_ / 2), (int32_t)(2 * third),
                         (int32_t)(width_ - width_ / 2), (int32_t)(height_ - 2 * third));
   }

 private:
   uint32_t width_;
   uint32_t height_;
   std::vector<uint8_t> pixels_;
};

struct MaskDeleter {
   void operator()(VNCBitmask *m) const { VNCBitmask_Destroy(m); }
};
using Mask = std::unique_ptr<VNCBitmask, MaskDeleter>;

inline Mask makeMask(uint32_t width, uint32_t height)
{
   return Mask(VNCBitmask_Create(width, height, 16));
}

// An update buffer freed at the end of the scope.
struct Buf {
   VNCEncodeBuf b = {};
   Buf() { b.limit = 64u << 20; }
   ~Buf() { free(b.data); }
   Buf(const Buf &) = delete;
   Buf &operator=(const Buf &) = delete;
   void reset()
   {
      b.used = 0;
      b.rectCount = 0;
   }
};

// One video rectangle as read back.
struct VideoRect {
   uint16_t x, y, width, height;
   int32_t encoding;
   uint16_t flags, screen;
   std::vector<uint8_t> data;
};

inline uint32_t be(const uint8_t *p, int n)
{
   uint32_t v = 0;
   for (int i = 0; i < n; i++) {
      v = v << 8 | p[i];
   }
   return v;
}

// The video rectangles of buf, which must hold nothing else.
inline std::vector<VideoRect> videoRects(const VNCEncodeBuf &buf)
{
   std::vector<VideoRect> out;
   size_t at = 0;
   while (at + 20 <= buf.used) {
      const uint8_t *p = buf.data + at;
      VideoRect r;
      r.x = (uint16_t)be(p, 2);
      r.y = (uint16_t)be(p + 2, 2);
      r.width = (uint16_t)be(p + 4, 2);
      r.height = (uint16_t)be(p + 6, 2);
      r.encoding = (int32_t)be(p + 8, 4);
      r.flags = (uint16_t)be(p + 12, 2);
      r.screen = (uint16_t)be(p + 14, 2);
      const uint32_t n = be(p + 16, 4);
      EXPECT_LE(at + 20 + n, buf.used);
      if (at + 20 + n > buf.used) {
         break;
      }
      r.data.assign(p + 20, p + 20 + n);
      out.push_back(r);
      at += 20 + n;
   }
   EXPECT_EQ(at, buf.used);
   return out;
}

inline VNCRegionEncoderFrame frameOf(Desktop &d, VNCBitmask *dirty, double time,
                                     uint32_t budget = 0)
{
   VNCRegionEncoderFrame f = {};
   f.pixels = d.pixels();
   f.stride = d.stride();
   f.frameId = -1;
   f.dirtyMask = dirty;
   f.captureTime = time;
   f.byteBudget = budget;
   return f;
}

// A private temporary directory removed at the end of the scope.
class TempDir {
 public:
   TempDir()
   {
      char tmpl[] = "/tmp/vlkVideoXXXXXX";
      path_ = mkdtemp(tmpl);
   }
   ~TempDir() { EXPECT_EQ(system(("rm -rf '" + path_ + "'").c_str()), 0); }
   TempDir(const TempDir &) = delete;
   TempDir &operator=(const TempDir &) = delete;
   const std::string &path() const { return path_; }

 private:
   std::string path_;
};

inline void writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
   FILE *f = fopen(path.c_str(), "wb");
   ASSERT_NE(f, nullptr);
   fwrite(bytes.data(), 1, bytes.size(), f);
   fclose(f);
}

} // namespace videotest
