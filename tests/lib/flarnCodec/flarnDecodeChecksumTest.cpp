// The decoder's output on the synthetic text, photo, lossless and dirty-UI streams, at full HD and
// small sizes, in one slice and in four (with and without a worker pool): a checksum of the
// framebuffer and the changed-block mask per case, recorded from a decoder known to be right.
// Any change of a decoded pixel or changed block, lossless or lossy, fails its row. Then, for both
// plane kinds, the framebuffer against a plain conversion of the decoder's reconstructed planes.

#include "flarnDecode.h"
#include "flarnDecodeRegionPlanes.h"

#include "flarnSyntheticStreams.h"
#include "vncBitmask.h"
#include "vncFlarnCacheShared.h"
#include "vncThreadPool.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace flarnsynth;

namespace {

struct ChecksumCase {
   const char *name;
   Content content;
   uint32_t width, height, slices;
   bool pool;
   uint64_t checksum;
};

uint64_t fnv1a(uint64_t h, const void *data, size_t size)
{
   const auto *p = static_cast<const uint8_t *>(data);
   for (size_t i = 0; i < size; i++) {
      h = (h ^ p[i]) * 0x100000001B3ull;
   }
   return h;
}

VNCThreadPool *slicePool()
{
   static VNCThreadPool *p = [] {
      VThread_Init("flarnDecodeChecksumTest");
      VNCThreadPoolInitParams params = {"checksumSlices", 0, 0, 0, 4};
      return VNCThreadPool_Init(&params);
   }();
   return p;
}

// A decoder of one stream's size, its framebuffer (filled with fill) and its changed-block mask.
struct Decoder {
   Decoder(const Stream &s, uint32_t width, uint32_t height, VNCThreadPool *pool, uint8_t fill)
       : framebuffer(size_t{width} * height * 4, fill),
         changed(VNCBitmask_Create(width, height, 16)),
         region(FlarnDecodeRegion_CreateContext(width, height, 0, 3, 0, &budget, ~uint64_t{0},
                                                s.init.data(),
                                                static_cast<uint32_t>(s.init.size()), pool,
                                                &shared)),
         stride(static_cast<int32_t>(width * 4))
   {
   }
   ~Decoder()
   {
      if (region != nullptr) {
         FlarnDecodeRegion_DestroyContext(region, &budget);
      }
      VNCFlarnL2Cache_Destroy(shared);
      VNCBitmask_Destroy(changed);
   }
   Decoder(const Decoder &) = delete;
   Decoder &operator=(const Decoder &) = delete;
   VNCError decode(const std::vector<uint8_t> &frame)
   {
      return FlarnDecodeRegion_Decode(region, framebuffer.data(), stride, frame.data(),
                                      static_cast<uint32_t>(frame.size()), changed);
   }

   uint64_t budget = 1ull << 30;
   VNCFlarnL2Cache *shared = nullptr;
   std::vector<uint8_t> framebuffer;
   VNCBitmask *changed;
   FlarnDecodeRegion *region;
   int32_t stride;
};

// Decodes the case's stream (after its priming frame) and returns the checksum of the result.
uint64_t decodeChecksum(const ChecksumCase &c)
{
   Stream s = makeStream(c.content, c.width, c.height, c.slices);
   Decoder d(s, c.width, c.height, c.pool ? slicePool() : nullptr, 0);
   EXPECT_NE(d.region, nullptr);
   if (d.region == nullptr) {
      return 0;
   }
   if (!s.prime.empty()) {
      EXPECT_EQ(d.decode(s.prime), VNC_SUCCESS);
      VNCBitmask_Clear(d.changed);
   }
   EXPECT_EQ(d.decode(s.frame), VNC_SUCCESS);
   uint64_t h = fnv1a(0xCBF29CE484222325ull, d.framebuffer.data(), d.framebuffer.size());
   const uint32_t *words = nullptr;
   uint32_t pitch = 0, log2Block = 0;
   VNCBitmask_GetConstMask(d.changed, &words, &pitch, &log2Block);
   return fnv1a(h, words, VNCBitmask_GetMaskSize(d.changed));
}

const ChecksumCase kCases[] = {
    {"text1080p", Content::Text, 1920, 1080, 1, false, 0x172ea7c6734a2450ull},
    {"text640x480FourSlicesPool", Content::Text, 640, 480, 4, true, 0x6685210ce3ecd99bull},
    {"textOddSize", Content::Text, 203, 77, 1, false, 0x90830e87b8e88d64ull},
    {"photo1080p", Content::Photo, 1920, 1080, 1, false, 0x508f397692ea4adbull},
    {"photo640x480FourSlices", Content::Photo, 640, 480, 4, false, 0x4214ae377f11b920ull},
    {"photoOddSize", Content::Photo, 203, 77, 1, false, 0xe1f8c19b69787414ull},
    {"photoModes1080p", Content::PhotoModes, 1920, 1080, 1, false, 0x4e021108030d41eull},
    {"photoModes640x480FourSlices", Content::PhotoModes, 640, 480, 4, true, 0x2e23ef9b0cacdd35ull},
    {"lossless1080p", Content::Lossless, 1920, 1080, 1, false, 0x4b95874a2605b721ull},
    {"lossless640x480FourSlicesPool", Content::Lossless, 640, 480, 4, true, 0x80c7f929b7ab8e4full},
    {"dirty1080p", Content::Dirty, 1920, 1080, 1, false, 0xdfc8785228dd3cc3ull},
    {"dirtyOddSize", Content::Dirty, 203, 77, 1, false, 0x757d6e581426f925ull},
};

TEST(FlarnDecodeChecksumTest, EveryStreamDecodesToItsRecordedPixels)
{
   for (const ChecksumCase &c : kCases) {
      SCOPED_TRACE(c.name);
      uint64_t h = decodeChecksum(c);
      EXPECT_EQ(h, c.checksum) << c.name << ": 0x" << std::hex << h;
   }
}

// The framebuffer pixel of plane values p0, p1, p2, as blue, green, red, 0.
uint32_t expectedPixel(uint8_t p0, uint8_t p1, uint8_t p2, bool bgr)
{
   auto clamp = [](int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
   if (bgr) {
      return p0 | p1 << 8 | p2 << 16;
   }
   int32_t co = p1 - 128, cg = p2 - 128, t = p0 - cg;
   return clamp(t - co) | clamp(p0 + cg) << 8 | clamp(t + co) << 16;
}

struct PlaneKindCase {
   const char *name;
   Content content;
   uint32_t width, height, slices;
   uint64_t caps;
};

const PlaneKindCase kPlaneKindCases[] = {
    {"mixedBgr", Content::Mixed, 256, 160, 1, kCapBgrPlanes},
    {"mixedYCoCg", Content::Mixed, 256, 160, 1, 0},
    {"mixedOddSizeBgr", Content::Mixed, 203, 77, 1, kCapBgrPlanes},
    {"mixedOddSizeYCoCg", Content::Mixed, 203, 77, 1, 0},
    {"mixedFourSlicesYCoCg", Content::Mixed, 640, 480, 4, 0},
    {"textYCoCg", Content::Text, 203, 77, 1, 0},
    {"photoYCoCg", Content::Photo, 203, 77, 1, 0},
    {"losslessYCoCg", Content::Lossless, 203, 77, 1, 0},
};

// Each frame's framebuffer shows exactly the planes the decoder reconstructed, whichever tool
// wrote a block and whatever changed its edges afterwards. The framebuffer starts as a pattern
// no conversion writes (byte 3 set), so a pixel left unwritten fails too.
TEST(FlarnDecodeChecksumTest, FramebufferShowsTheReconstructedPlanes)
{
   for (const PlaneKindCase &c : kPlaneKindCases) {
      SCOPED_TRACE(c.name);
      Stream s = makeStream(c.content, c.width, c.height, c.slices, c.caps);
      Decoder d(s, c.width, c.height, nullptr, 0xA5);
      ASSERT_NE(d.region, nullptr);
      ASSERT_EQ(d.decode(s.frame), VNC_SUCCESS);
      uint32_t stride = 0, planeSize = 0;
      const uint8_t *planes = FlarnDecodeRegionReferencePlanes(d.region, &stride, &planeSize);
      uint32_t wrong = 0;
      for (uint32_t y = 0; y < c.height; y++) {
         for (uint32_t x = 0; x < c.width; x++) {
            const uint8_t *p = planes + size_t{y} * stride + x;
            uint32_t want = expectedPixel(p[0], p[planeSize], p[2 * size_t{planeSize}],
                                          (c.caps & kCapBgrPlanes) != 0);
            uint32_t have;
            memcpy(&have, &d.framebuffer[(size_t{y} * c.width + x) * 4], sizeof have);
            if (have != want && wrong++ == 0) {
               ADD_FAILURE() << "pixel " << x << "," << y << ": 0x" << std::hex << have
                             << " instead of 0x" << want;
            }
         }
      }
      EXPECT_EQ(wrong, 0u);
   }
}

} // namespace
