// Helpers of the NVIDIA region-encoder tests: a create record for a screen and client, an update
// buffer, the rectangles written into it, and a fixture that queries the GPU (stand-in) first,
// as the framework does, and encodes frames from a capture texture.

#pragma once

#include "hostinfo.h"
#include "nvidiaTestSupport.h"
#include "vncBitmask.h"
#include "vncEncodeBuf.h"
#include "vncEncodeRegionTypes.h"
#include "vncError.h"
#include "vncProtocol.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace nvtest {

inline VNCRegionEncoderConfig encoderConfig(const VNCClientCapsRecord *client, int32_t width,
                                            int32_t height)
{
   VNCRegionEncoderConfig c = {};
   c.id = 5;
   c.screenIndex = 1;
   c.rect = {0, 0, width, height};
   c.clientCaps = client;
   VNCNvEncSettings &n = c.dynamicConfig.nvenc;
   n.frameRate = 30;
   n.initialBandwidth = 1000000;
   n.qpMax = 40;
   n.qpMin = 10;
   n.firstQpLevel = 30;
   n.qualityBoostQpStep = -6;
   n.mbQualityCost = 20;
   n.bandwidthTargetPct = 100;
   n.qualityBoostDelayMs = 10;
   n.idleMinQp = 30;
   return c;
}

inline uint64_t capBit(uint32_t cap)
{
   return uint64_t{1} << cap;
}

// One rectangle of the update buffer.
struct VideoRect {
   uint16_t x, y, width, height;
   int32_t encoding;
   uint16_t flags;
   uint16_t screen;
   std::vector<uint8_t> data;
};

inline uint32_t be32(const uint8_t *p)
{
   return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline uint16_t be16(const uint8_t *p)
{
   return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// An update buffer of a limit, freed with the helper.
struct UpdateBuffer {
   explicit UpdateBuffer(uint32_t limit = 64u << 20) { buf.limit = limit; }
   ~UpdateBuffer() { free(buf.data); }
   UpdateBuffer(const UpdateBuffer &) = delete;
   UpdateBuffer &operator=(const UpdateBuffer &) = delete;

   // The video rectangles from offset on.
   std::vector<VideoRect> rects(uint32_t offset = 0) const
   {
      std::vector<VideoRect> out;
      uint32_t at = offset;
      while (at + 20 <= buf.used) {
         const uint8_t *p = buf.data + at;
         VideoRect r = {be16(p),
                        be16(p + 2),
                        be16(p + 4),
                        be16(p + 6),
                        static_cast<int32_t>(be32(p + 8)),
                        be16(p + 12),
                        be16(p + 14),
                        {}};
         const uint32_t n = be32(p + 16);
         EXPECT_LE(at + 20 + n, buf.used);
         r.data.assign(p + 20, p + 20 + n);
         out.push_back(r);
         at += 20 + n;
      }
      EXPECT_EQ(at, buf.used);
      return out;
   }

   VNCEncodeBuf buf = {};
};

// The environment, a display, the capture texture and one encoder at a time.
class EncoderFixture : public ::testing::Test {
 protected:
   static constexpr int kWidth = 256;
   static constexpr int kHeight = 128;

   void SetUp() override
   {
      if (!display_.ok()) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      client_.encodingCaps = capBit(VNC_CAP_H264_RECT);
      base_ = static_cast<double>(Hostinfo_SystemTimerNS()) * 1e-9 - 100.0;
   }
   void TearDown() override { destroy(); }

   // The framework's order: the build's query, then creation. Times of the test (the
   // connection's start, frame times) count from base_, 100 s before the test began.
   VNCRegionEncoder *create(const VNCRegionEncoderConfig &c, uint32_t codec, bool legacy = false)
   {
      destroy();
      VNCNvEncHWCaps caps = {};
      EXPECT_TRUE(legacy ? VNCEncodeRegionNvEnc_SDK81_QueryCaps(c.id, &c.dynamicConfig, &caps)
                         : VNCEncodeRegionNvEnc_QueryCaps(c.id, &c.dynamicConfig, &caps));
      config_ = c;
      config_.startTime += base_;
      encoder_ = legacy ? VNCEncodeRegionNvEnc_SDK81_Create(&config_, codec)
                        : VNCEncodeRegionNvEnc_Create(&config_, codec);
      return encoder_;
   }
   // The encoder only; the capture texture stays.
   void destroyEncoder()
   {
      if (encoder_ != nullptr) {
         VNCRegionEncoder *e = encoder_;
         encoder_ = nullptr;
         e->destroy(e);
      }
   }
   void destroy()
   {
      destroyEncoder();
      texture_.reset();
   }
   CaptureTexture &texture()
   {
      if (!texture_) {
         texture_ = std::make_unique<CaptureTexture>(kWidth, kHeight);
         EXPECT_TRUE(texture_->ok());
      }
      return *texture_;
   }

   // One frame from a texture record (the capture's own by default; a record is the storage of
   // a texture name, which the capture keeps for each of its textures); the whole screen
   // changed when dirty.
   int32_t encode(bool dirty, double time, const GLuint *record = nullptr, uint32_t budget = 100000)
   {
      CaptureTexture &t = texture();
      captureName_ = t.texture();
      VNCBitmask *mask = VNCBitmask_Create(kWidth, kHeight, 16);
      if (dirty) {
         VNCBitmask_Set(mask);
      }
      VNCRegionEncoderFrame f = {};
      f.pixels = reinterpret_cast<uint8_t *>(
          const_cast<GLuint *>(record != nullptr ? record : &captureName_));
      f.stride = GL_TEXTURE_2D;
      f.frameId = frameId_++;
      f.dirtyMask = mask;
      f.bandwidth = 1000000;
      f.captureTime = base_ + time;
      f.byteBudget = budget;
      f.glContext = t.context();
      const int32_t r = encoder_->encode(encoder_, &f, &out_.buf);
      VNCBitmask_Destroy(mask);
      return r;
   }

   EncoderEnvironment env_;
   GLDisplay display_;
   VNCClientCapsRecord client_ = {};
   VNCRegionEncoderConfig config_ = {};
   VNCRegionEncoder *encoder_ = nullptr;
   UpdateBuffer out_;
   std::unique_ptr<CaptureTexture> texture_;
   GLuint captureName_ = 0;
   double base_ = 0;
   int32_t frameId_ = 0;
};

} // namespace nvtest
