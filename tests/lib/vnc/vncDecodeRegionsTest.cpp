// The decoder's Flarn codec regions: stream init and frame data written with the codec's own
// header and command writers, decoded at once, on the region pool or by the owner; the shared
// block cache within the memory budget; and the refusals of malformed region rectangles.

#include "vncDecodeHarness.h"
#include "vncTestSupport.h"

#include "flarnBitWriter.h"
#include "flarnDecode.h"
#include "flarnMtfList.h"
#include "flarnOpcodes.h"
#include "flarnStreamHeader.h"
#include "vncDecodeInt.h"
#include "vncError.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <memory>

using namespace flarn;
using vnctest::Bytes;
using vnctest::DecoderHarness;

namespace {

// Bytes of a session are built in memory and fed to a real decoder, then its pixels, errors, log
// lines and cache budget are checked. Tests call configure() before connect(), which brings the
// session up to the point where region rectangles are accepted. codecRect() wraps the payloads,
// and a region needs its stream init before its frame data. The 32 x 16 screen is two 16 x 16
// blocks side by side, so a frame here is one row of two blocks.
constexpr uint32_t kW = 32;
constexpr uint32_t kH = 16;

// With the defaults the stream has no cache entries; the shared cache test passes its own
// capabilities and an entry count equal to the size it gave the cache.
std::vector<uint8_t> initPayload(uint64_t caps = kCapBgrPlanes, uint64_t entries = 0)
{
   StreamInit init;
   init.protocolVersion = 3;
   init.encoderVersion = 3;
   init.caps = caps;
   init.cacheEntryValue = entries;
   init.layout.rows[0] = (kH + 15) / 16;
   FlarnByteSink sink;
   writeStreamInit(sink.writer(), init, (kH + 15) / 16);
   return sink.finish();
}

// One frame of one slice: the quantiser setup, then a solid block per 16 x 16 block.
std::vector<uint8_t> solidFrame(const std::vector<std::array<int32_t, 3>> &blocks)
{
   CommandList list;
   FlarnByteSink slice;
   auto cmd = [&](uint32_t opcode, uint32_t flags) {
      slice.writer().eg(0, list.encode(commandWord(opcode, flags)));
   };
   cmd(kSetQpMapping, 0);
   for (int m = 0; m < 8; m++) {
      // Exp-Golomb order of the nine values in each of the eight mappings. The writer and the
      // decoder must agree on these orders, or everything after the first differing code is
      // misread.
      const uint32_t orders[9] = {4, 3, 3, 2, 2, 2, 2, 2, 2};
      for (int f = 0; f < 9; f++) {
         slice.writer().eg(orders[f], f == 0 ? 50 : 0);
      }
   }
   cmd(kSetQp, 0);
   slice.writer().nz(1);
   // Colours are sent as signed differences from the previous block, plane by plane, starting from
   // zero: {10, 20, 30} then {40, 50, 60} writes 10, 20, 30 and then 30, 30, 30.
   int32_t last[3] = {};
   for (const auto &b : blocks) {
      cmd(kSolid, 2);
      for (int p = 0; p < 3; p++) {
         slice.writer().se(b[p] - last[p]);
         last[p] = b[p];
      }
   }
   cmd(kEof, 0);
   const std::vector<uint8_t> body = slice.finish();
   uint64_t mean = 0;
   uint32_t lengths[kMaxSlices] = {};
   // The header has a sink of its own, so the slice body is appended on a byte boundary after it.
   FlarnByteSink frame;
   writeFrameHeader(frame.writer(), 1, mean, lengths);
   std::vector<uint8_t> out = frame.finish();
   out.insert(out.end(), body.begin(), body.end());
   return out;
}

// The kinds used here are 0 for frame data, 1 for stream init, 2 for closing a region, 6 for
// resizing the shared cache and 7 for setting it up. The length field counts the payload alone.
Bytes codecRect(uint16_t kind, uint16_t region, const std::vector<uint8_t> &payload, uint32_t x = 0,
                uint32_t y = 0, uint32_t w = kW, uint32_t h = kH)
{
   Bytes b;
   b.rect(x, y, w, h, VNC_ENCODING_FLARN_CODEC_RECT)
       .u16(kind)
       .u16(region)
       .u32((uint32_t)payload.size())
       .raw(payload);
   return b;
}

void configure(DecoderHarness &h)
{
   h.options.allowFlarnCodec = true;
   h.options.flarnMaxProtocolVersion = 3;
   h.options.updateCacheKiB = 64;
}

// Returns void because ASSERT_EQ needs it; a failed assertion leaves this helper, not the calling
// test.
void connect(DecoderHarness &h)
{
   h.start();
   h.feed(Bytes().str("RFB 003.008\n").u8(1).u8(1).u32(0).serverInit(kW, kH));
   // Unified capabilities with the exchange bit: the slice capabilities go out.
   h.feed(Bytes().vlk(10, 16).u32(1).u64(0x8));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   ASSERT_NE(h.dec->caps.lastSliceCaps, 0u);
}

// The first plane is the lowest byte, so {10, 20, 30} reads back as 0x1e140a. x = 3 lies in the
// first block and x = 20 in the second; the mask drops the unused top byte.
void expectSolid(const DecoderHarness &h)
{
   EXPECT_EQ(h.pixel(3, 3) & 0xffffff, 0x1e140au);
   EXPECT_EQ(h.pixel(20, 3) & 0xffffff, 0x3c3228u);
}

class VNCDecodeRegions : public ::testing::Test {
 protected:
   void SetUp() override
   {
      if (!FlarnDecodeRegion_IsCPUSupported()) {
         GTEST_SKIP() << "the processor lacks SSSE3 or SSE4.1";
      }
      // The region pool's workers are threads of this program.
      VThread_Init("regionsTest");
   }
};

TEST_F(VNCDecodeRegions, DecodedAtOnceOnThePoolOrByTheOwner)
{
   for (int mode = 0; mode < 3; mode++) {
      DecoderHarness h;
      configure(h);
      // Static because the callback lambda captures nothing and can still reach it; the reset
      // keeps the count per mode.
      static uint32_t ownerCalls;
      ownerCalls = 0;
      if (mode == 1) {
         h.options.asyncFlarnDecode = true;
         h.options.poolFixedThreads = 2;
      }
      if (mode == 2) {
         h.callbacks.flarnDecode = [](void *ctx, uint32_t region, const uint8_t *, uint32_t n) {
            EXPECT_NE(ctx, nullptr);
            EXPECT_EQ(region, 15u);
            EXPECT_GT(n, 0u);
            ownerCalls++;
         };
      }
      connect(h);
      // Region 15 is the highest index accepted, as the "region16" case shows.
      h.feed(Bytes()
                 .update(2)
                 .add(codecRect(1, 15, initPayload()))
                 .add(codecRect(0, 15, solidFrame({{10, 20, 30}, {40, 50, 60}}))));
      ASSERT_EQ(h.status(), VNC_SUCCESS) << mode;
      if (mode < 2) {
         expectSolid(h);
         EXPECT_EQ(h.rects, (std::vector<std::array<uint32_t, 4>>{{0, 0, kW, kH}}));
      } else {
         // One call for two rectangles: the stream init stays inside the decoder and only frame
         // data goes to the owner. The decoder then neither draws nor reports a rectangle.
         EXPECT_EQ(ownerCalls, 1u);
         EXPECT_EQ(h.pixel(3, 3), 0u);
         EXPECT_TRUE(h.rects.empty());
      }
   }
}

struct RegionFailCase {
   const char *name;
   std::vector<uint8_t> rects; // after a stream init of region 0
   int32_t status;
   // Null when only the status is checked.
   const char *log;
};

class VNCDecodeRegionsFailure : public VNCDecodeRegions,
                                public ::testing::WithParamInterface<RegionFailCase> {};

TEST_P(VNCDecodeRegionsFailure, Status)
{
   vnctest::LogLines logs;
   DecoderHarness h;
   configure(h);
   connect(h);
   const Bytes rects = Bytes().raw(GetParam().rects);
   uint32_t count = 0;
   // Counts the rectangles for the update header by stepping over each one: 12 bytes of rectangle
   // header, 2 of kind, 2 of region and 4 of length, then the payload. The length is at offset 16,
   // so a two-byte payload advances 22. The bytes must hold whole rectangles.
   for (size_t at = 0; at < rects.v.size(); count++) {
      at += 20 + vnctest::be32(rects.v, at + 16);
   }
   h.feed(Bytes().update(1 + count).add(codecRect(1, 0, initPayload())).add(rects), 11);
   // Comparing the whole vector also proves that the error is reported just once.
   EXPECT_EQ(h.errors, std::vector<int32_t>{GetParam().status});
   if (GetParam().log != nullptr) {
      EXPECT_TRUE(logs.has(GetParam().log)) << GetParam().log;
   }
}

// Region 0 already has a context in each case, so "initGeometry" uses region 1 and
// "dataWithoutContext" region 3. "outside" ends at 48 x 24 on a 32 x 16 screen.
// "cacheResizeLength" sends three bytes instead of four and gets the size error despite the open
// context, so the length is checked first. Names become test names and must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, VNCDecodeRegionsFailure,
    ::testing::Values(RegionFailCase{"region16", codecRect(0, 16, {}).v, VNC_ERR_INVALID_OPERATION,
                                     "regionIdx 16 >= the max number of regions (16)"},
                      RegionFailCase{"initGeometry", codecRect(1, 1, initPayload(), 0, 0, 16, 16).v,
                                     VNC_ERR_INVALID_OPERATION, "region[1] 0,0 32x16"},
                      RegionFailCase{"secondInit", codecRect(1, 0, initPayload()).v,
                                     VNC_ERR_INVALID_OPERATION, "which has a context"},
                      RegionFailCase{"unknownKind", codecRect(8, 0, {}).v,
                                     VNC_ERR_INVALID_OPERATION, "unknown opcode"},
                      RegionFailCase{"dataWithoutContext", codecRect(0, 3, {1, 2}).v,
                                     VNC_ERR_INVALID_OPERATION, "without a context"},
                      RegionFailCase{"dataSize", codecRect(0, 0, {1}, 0, 0, 16, 16).v,
                                     VNC_ERR_INVALID_RECT, "region dimensions mismatch for idx 0"},
                      RegionFailCase{"malformedData", codecRect(0, 0, {0xff, 0xff, 0xff}).v,
                                     VNC_ERR_INVALID_OPERATION, nullptr},
                      RegionFailCase{"outside", codecRect(0, 0, {}, 16, 8, 32, 16).v,
                                     VNC_ERR_INVALID_OPERATION, "invalid rect bounds"},
                      RegionFailCase{"cacheWhileContexts", codecRect(6, 0, {0, 0, 0, 1}).v,
                                     VNC_ERR_INVALID_OPERATION, "while region contexts exist"},
                      RegionFailCase{"cacheResizeLength", codecRect(6, 0, {0, 0, 1}).v,
                                     VNC_ERR_BAD_MESSAGE_SIZE, nullptr}),
    [](const ::testing::TestParamInfo<RegionFailCase> &p) { return std::string(p.param.name); });

TEST_F(VNCDecodeRegions, SharedCacheWithinTheBudget)
{
   DecoderHarness h;
   configure(h);
   connect(h);
   // Read after connecting, as the baseline for the charges below.
   const uint64_t budget = h.dec->cache.memoryBudget;
   // Setup with capabilities that were offered: 10 entries of 768 bytes are charged.
   h.feed(Bytes().update(1).add(codecRect(7, 0, Bytes().u32(10).u64(kCapSharedCache).v)));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(h.dec->cache.memoryBudget, budget - 7680);
   // Resizing gives the old charge back first.
   h.feed(Bytes().update(1).add(codecRect(6, 0, Bytes().u32(20).v)));
   // 20 x 768 = 15360; keeping the old charge as well would make it 23040. The resize has to
   // precede the stream init, since it is refused while a region context exists.
   EXPECT_EQ(h.dec->cache.memoryBudget, budget - 15360);
   // A stream over the shared cache adds no charge of its own; closing gives everything back.
   h.feed(Bytes()
              .update(2)
              .add(codecRect(1, 0, initPayload(kCapBgrPlanes | kCapSharedCache, 20)))
              .add(codecRect(0, 0, solidFrame({{10, 20, 30}, {40, 50, 60}}))));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   expectSolid(h);
   EXPECT_EQ(h.dec->cache.memoryBudget, budget - 15360);
   // Region 0 holds the only context, so closing it also releases the shared cache's charge.
   h.feed(Bytes().update(1).add(codecRect(2, 0, {})));
   EXPECT_EQ(h.dec->cache.memoryBudget, budget);
}

TEST_F(VNCDecodeRegions, SharedCacheRefusals)
{
   struct Case {
      std::vector<uint8_t> rect;
      int32_t status;
   };
   // 1000 entries of 768 bytes need 768000 bytes, more than the budget allows; the second case
   // asks for a capability bit that was not offered.
   const Case cases[] = {
       {codecRect(6, 0, Bytes().u32(1000).v).v, VNC_ERR_CACHE_FULL},
       {codecRect(7, 0, Bytes().u32(10).u64(1ull << 40).v).v, VNC_ERR_INVALID_OPERATION},
   };
   for (const Case &c : cases) {
      // A fresh decoder per case, so errors holds that case's status alone.
      DecoderHarness h;
      configure(h);
      connect(h);
      h.feed(Bytes().update(1).raw(c.rect));
      EXPECT_EQ(h.errors, std::vector<int32_t>{c.status});
   }
}

// Outside the fixture, so it also runs on processors without the SIMD support; configure() is left
// out to keep the codec option at its default.
TEST(VNCDecodeRegionsOff, StreamInitWithoutTheCodecIsRefused)
{
   vnctest::LogLines logs;
   DecoderHarness h;
   h.start();
   h.feed(Bytes().str("RFB 003.008\n").u8(1).u8(1).u32(0).serverInit(kW, kH));
   h.feed(Bytes().update(1).add(codecRect(1, 0, initPayload())));
   EXPECT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_INVALID_OPERATION});
   EXPECT_TRUE(logs.has("flarnCodec not enabled"));
}

} // namespace
