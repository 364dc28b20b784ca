// The region decoder around the slices: cache budgets and the shared cache, first-level cache
// commands across frames and slices, modify-slices and resize, and refusals that leave the
// region unusable instead of decoding on.

#include "flarnDecode.h"

#include "flarnBitWriter.h"
#include "flarnMtfList.h"
#include "flarnOpcodes.h"
#include "flarnStreamHeader.h"
#include "vncBitmask.h"
#include "vncFlarnCacheShared.h"
#include "vncTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace flarn;

namespace {

constexpr uint64_t kBudget = 1ull << 30;

// One slice's commands, keeping the encoder's copy of the command list across frames.
struct Commands {
   CommandList list;
   std::unique_ptr<FlarnByteSink> sink = std::make_unique<FlarnByteSink>();
   int32_t solid[3] = {};

   FlarnBitWriter &w() { return sink->writer(); }
   void cmd(uint32_t opcode, uint32_t flags = 0) { w().eg(0, list.encode(commandWord(opcode, flags))); }
   void setup()
   {
      cmd(kSetQpMapping);
      for (int m = 0; m < 8; m++) {
         const uint32_t orders[9] = {4, 3, 3, 2, 2, 2, 2, 2, 2};
         for (int f = 0; f < 9; f++) {
            w().eg(orders[f], f == 0 ? 50 : 0);
         }
      }
      cmd(kSetQp);
      w().nz(1);
   }
   void solidBlock(int32_t v0, int32_t v1, int32_t v2, bool cache)
   {
      cmd(kSolid, 2 | (cache ? 1 : 0));
      const int32_t v[3] = {v0, v1, v2};
      for (int p = 0; p < 3; p++) {
         w().se(v[p] - solid[p]);
         solid[p] = v[p];
      }
   }
   std::vector<uint8_t> take()
   {
      std::vector<uint8_t> out = sink->finish();
      sink = std::make_unique<FlarnByteSink>();
      return out;
   }
};

std::vector<uint8_t> initPayload(uint64_t caps, uint64_t entries, const SliceLayout &layout,
                                 uint32_t blockRows)
{
   StreamInit init;
   init.protocolVersion = 3;
   init.encoderVersion = 3;
   init.caps = caps;
   init.cacheEntryValue = entries;
   init.layout = layout;
   FlarnByteSink sink;
   writeStreamInit(sink.writer(), init, blockRows);
   return sink.finish();
}

struct Region {
   uint32_t width, height;
   uint64_t budget = kBudget;
   VNCFlarnL2Cache *shared = nullptr;
   FlarnDecodeRegion *region = nullptr;
   std::vector<uint8_t> framebuffer;
   VNCBitmask *changed;
   bool ownsShared;

   Region(uint32_t w, uint32_t h, const std::vector<uint8_t> &init, VNCFlarnL2Cache *slot = nullptr)
      : width(w), height(h), shared(slot), framebuffer(w * h * 4, 0), changed(VNCBitmask_Create(w, h, 16)),
        ownsShared(slot == nullptr)
   {
      region = FlarnDecodeRegion_CreateContext(w, h, 0, 3, 0, &budget, ~uint64_t{0}, init.data(),
                                               static_cast<uint32_t>(init.size()), nullptr, &shared);
   }
   ~Region()
   {
      FlarnDecodeRegion_DestroyContext(region, &budget);
      VNCBitmask_Destroy(changed);
      if (ownsShared) {
         VNCFlarnL2Cache_Destroy(shared);
      }
   }
   VNCError decode(const std::vector<uint8_t> &payload)
   {
      VNCBitmask_Clear(changed);
      return FlarnDecodeRegion_Decode(region, framebuffer.data(), static_cast<int32_t>(width * 4),
                                      payload.data(), static_cast<uint32_t>(payload.size()), changed);
   }
   const uint8_t *pixel(uint32_t x, uint32_t y) const { return &framebuffer[(y * width + x) * 4]; }
};

std::vector<uint8_t> framePayload(uint64_t &mean, std::vector<std::vector<uint8_t>> slices)
{
   uint32_t lengths[kMaxSlices] = {};
   for (size_t i = 0; i + 1 < slices.size(); i++) {
      lengths[i] = static_cast<uint32_t>(slices[i].size());
   }
   FlarnByteSink sink;
   writeFrameHeader(sink.writer(), static_cast<uint32_t>(slices.size()), mean, lengths);
   std::vector<uint8_t> out = sink.finish();
   for (const auto &s : slices) {
      out.insert(out.end(), s.begin(), s.end());
   }
   return out;
}

TEST(FlarnDecodeRegionTest, CacheBudgetAndSharedCacheRules)
{
   SliceLayout one;
   one.rows[0] = 2;
   // A private cache of 1000 entries is charged 768000 bytes and given back.
   {
      Region r(32, 32, initPayload(kCapBgrPlanes, 1000, one, 2));
      ASSERT_NE(r.region, nullptr);
      EXPECT_EQ(r.budget, kBudget - 768000);
   }
   // Beyond the budget: refused, nothing charged.
   {
      uint64_t budget = 767999;
      VNCFlarnL2Cache *slot = nullptr;
      auto init = initPayload(kCapBgrPlanes, 1000, one, 2);
      EXPECT_EQ(FlarnDecodeRegion_CreateContext(32, 32, 0, 3, 0, &budget, ~uint64_t{0},
                                                init.data(), static_cast<uint32_t>(init.size()),
                                                nullptr, &slot),
                nullptr);
      EXPECT_EQ(budget, 767999u);
      EXPECT_EQ(slot, nullptr);
      auto shared = initPayload(kCapBgrPlanes | kCapSharedCache, 1000, one, 2);
      EXPECT_EQ(FlarnDecodeRegion_CreateContext(32, 32, 0, 3, 0, &budget, ~uint64_t{0},
                                                shared.data(), static_cast<uint32_t>(shared.size()),
                                                nullptr, &slot),
                nullptr);
      EXPECT_EQ(slot, nullptr);
   }
   // The shared cache is created once and charged once; a stream naming another size is refused.
   auto sharedInit = initPayload(kCapBgrPlanes | kCapSharedCache | kCapMultislice, 500, one, 2);
   Region a(32, 32, sharedInit);
   ASSERT_NE(a.region, nullptr);
   ASSERT_NE(a.shared, nullptr);
   EXPECT_EQ(VNCFlarnL2Cache_GetEntryCount(a.shared), 500u);
   EXPECT_EQ(a.budget, kBudget - 500 * 768);
   {
      Region b(32, 32, sharedInit, a.shared);
      ASSERT_NE(b.region, nullptr);
      EXPECT_EQ(b.budget, kBudget);
      Region other(32, 32, initPayload(kCapBgrPlanes | kCapSharedCache | kCapMultislice, 400, one, 2),
                   a.shared);
      EXPECT_EQ(other.region, nullptr);
      // A private cache over the shared storage cannot sit next to first-level caches.
      SliceLayout privateOne = one;
      privateOne.privateCache = true;
      Region priv(32, 32,
                  initPayload(kCapBgrPlanes | kCapSharedCache | kCapMultislice, 500, privateOne, 2),
                  a.shared);
      EXPECT_EQ(priv.region, nullptr);
   }
   uint32_t l1 = 0;
   bool single = true;
   FlarnDecodeRegion_DestroyContext(a.region, &a.budget);
   a.region = nullptr;
   VNCFlarnL2Cache_GetUsers(a.shared, &l1, &single);
   EXPECT_EQ(l1, 0u);
   EXPECT_FALSE(single);
   EXPECT_EQ(a.budget, kBudget);
}

TEST(FlarnDecodeRegionTest, FirstLevelCachesAcrossFramesAndSlices)
{
   // 48 x 32 pixels in two slices of one block row, over a shared cache of 64 entries.
   SliceLayout two;
   two.count = 2;
   two.rows[0] = 1;
   two.rows[1] = 1;
   uint64_t caps = kCapBgrPlanes | kCapSharedCache | kCapMultislice;
   Region r(48, 32, initPayload(caps, 64, two, 2));
   ASSERT_NE(r.region, nullptr);
   uint64_t mean = 0;
   Commands top, bottom;
   top.setup();
   bottom.setup();
   // Frame 1: the top slice inserts A and B and, in the same frame, replays its first pending
   // insertion (first-level index 0, two bits wide while two blocks are pending).
   top.solidBlock(10, 20, 30, true);
   top.solidBlock(40, 50, 60, true);
   top.cmd(kCacheReplayFull, 1);
   top.w().u(0, 2);
   top.cmd(kEof);
   bottom.solidBlock(200, 100, 50, true);
   bottom.cmd(kEof);
   ASSERT_EQ(r.decode(framePayload(mean, {top.take(), bottom.take()})), VNC_SUCCESS);
   EXPECT_EQ(r.pixel(40, 5)[0], 10);
   EXPECT_EQ(r.pixel(40, 5)[2], 30);
   // The commit places the top slice's blocks first: A in entry 0, B in 1, the bottom's in 2.
   VNCFlarnL2Cache_Commit(r.shared);
   // Frame 2: the top slice replays B, then the block that followed B when it was inserted (A,
   // replayed after it); the bottom slice replays A, which the other slice committed.
   top.cmd(kCacheReplayFull);
   top.w().u(1, 7);
   top.cmd(kCacheReplayNext);
   top.cmd(kEof);
   bottom.cmd(kCacheReplayFull);
   bottom.w().u(0, 7);
   bottom.cmd(kEof);
   ASSERT_EQ(r.decode(framePayload(mean, {top.take(), bottom.take()})), VNC_SUCCESS);
   EXPECT_EQ(r.pixel(3, 3)[0], 40);
   EXPECT_EQ(r.pixel(20, 3)[0], 10);
   EXPECT_EQ(r.pixel(3, 20)[0], 10);
   EXPECT_EQ(r.pixel(3, 20)[1], 20);
   VNCFlarnL2Cache_Commit(r.shared);
   // A first-level index that is not pending is refused and the region stays unusable.
   bottom.cmd(kCacheReplayFull, 1);
   bottom.w().u(0, 1);
   ASSERT_EQ(r.decode(framePayload(mean, {{}, bottom.take()})), VNC_ERR_INVALID_OPERATION);
   EXPECT_EQ(r.decode(framePayload(mean, {{}, {}})), VNC_ERR_INVALID_OPERATION);
}

TEST(FlarnDecodeRegionTest, ModifySlicesAndResize)
{
   SliceLayout one;
   one.rows[0] = 2;
   uint64_t caps = kCapBgrPlanes | kCapSharedCache | kCapMultislice | kCapModifySlices | kCapResize;
   Region r(32, 32, initPayload(caps, 0, one, 2));
   ASSERT_NE(r.region, nullptr);
   Commands c;
   c.setup();
   for (int i = 0; i < 4; i++) {
      c.solidBlock(50 * i, 10, 20, false);
   }
   c.cmd(kEof);
   ASSERT_EQ(r.decode(c.take()), VNC_SUCCESS);
   // Two slices of one row each: the content stays, new slices start with fresh lists.
   SliceLayout two;
   two.count = 2;
   two.rows[0] = two.rows[1] = 1;
   FlarnByteSink layout;
   writeSliceLayout(layout.writer(), caps, 2, two);
   const auto &bytes = layout.finish();
   ASSERT_EQ(FlarnDecodeRegion_ModifySlices(r.region, bytes.data(), static_cast<uint32_t>(bytes.size())),
             VNC_SUCCESS);
   uint64_t mean = 0;
   Commands fresh;
   fresh.cmd(kSkipOne);
   fresh.cmd(kEof);
   ASSERT_EQ(r.decode(framePayload(mean, {{}, fresh.take()})), VNC_SUCCESS);
   EXPECT_EQ(r.pixel(20, 3)[0], 50);  // kept
   // SKIP_ONE without decoded1 keeps the planes: both hold the frame before the rebuild.
   EXPECT_EQ(r.pixel(3, 20)[0], 100);
   // Resize to 48 x 16: one row of three blocks, planes start black.
   FlarnByteSink oneRow;
   SliceLayout single;
   single.rows[0] = 1;
   writeSliceLayout(oneRow.writer(), caps, 1, single);
   const auto &resize = oneRow.finish();
   ASSERT_EQ(FlarnDecodeRegion_Resize(r.region, 48, 16, resize.data(),
                                      static_cast<uint32_t>(resize.size())),
             VNC_SUCCESS);
   Region &old = r;
   VNCBitmask_Destroy(old.changed);
   old.width = 48;
   old.height = 16;
   old.framebuffer.assign(48 * 16 * 4, 0xEE);
   old.changed = VNCBitmask_Create(48, 16, 16);
   Commands after;
   after.setup();
   after.cmd(kSkip);
   after.w().eg(0, 16 + 1); // literal 1: two blocks
   after.solidBlock(7, 8, 9, false);
   after.cmd(kEof);
   ASSERT_EQ(r.decode(after.take()), VNC_SUCCESS);
   EXPECT_EQ(r.pixel(40, 8)[1], 8);
   EXPECT_EQ(r.pixel(0, 0)[0], 0xEE); // skipped, never converted
   // The old-size changed mask no longer fits.
   VNCBitmask *wrong = VNCBitmask_Create(32, 32, 16);
   std::vector<uint8_t> eof = {0x80};
   EXPECT_EQ(FlarnDecodeRegion_Decode(r.region, r.framebuffer.data(), 48 * 4, eof.data(), 1, wrong),
             VNC_ERR_INVALID_OPERATION);
   VNCBitmask_Destroy(wrong);
}

TEST(FlarnDecodeRegionTest, PayloadsThatNeedCapabilities)
{
   SliceLayout one;
   one.rows[0] = 1;
   Region r(16, 16, initPayload(kCapBgrPlanes, 0, one, 1));
   ASSERT_NE(r.region, nullptr);
   uint8_t layout[] = {0x80};
   EXPECT_EQ(FlarnDecodeRegion_ModifySlices(r.region, layout, 1), VNC_ERR_INVALID_OPERATION);
   Region s(16, 16, initPayload(kCapBgrPlanes, 0, one, 1));
   EXPECT_EQ(FlarnDecodeRegion_Resize(s.region, 32, 32, layout, 1), VNC_ERR_INVALID_OPERATION);
   // Zero-sized regions are refused.
   auto init = initPayload(kCapBgrPlanes, 0, one, 0);
   uint64_t budget = kBudget;
   VNCFlarnL2Cache *slot = nullptr;
   EXPECT_EQ(FlarnDecodeRegion_CreateContext(0, 16, 0, 3, 0, &budget, ~uint64_t{0}, init.data(),
                                             static_cast<uint32_t>(init.size()), nullptr, &slot),
             nullptr);
   FlarnDecodeRegion_DestroyContext(nullptr, &budget);
   FlarnDecodeRegion_ToggleTelemetry(r.region);
   EXPECT_EQ(budget, kBudget);
}

TEST(FlarnDecodeRegionTest, MalformedStreamsLogTheCommandAndTheHistory)
{
   vnctest::LogLines log;
   SliceLayout one;
   one.rows[0] = 1;
   Region r(48, 16, initPayload(kCapBgrPlanes, 0, one, 1));
   ASSERT_NE(r.region, nullptr);
   Commands c;
   c.cmd(kSkipOne, 1);
   c.cmd(kSkipOne);
   c.w().eg(0, 128 + 4096);
   ASSERT_EQ(r.decode(c.take()), VNC_ERR_INVALID_OPERATION);
   EXPECT_TRUE(log.has("0:2,0 -- bad cmd 4096(unknown opcode), count 3"));
   EXPECT_TRUE(log.has("slice 0: last few commands:"));
   EXPECT_TRUE(log.has("0 -- 0,0: SKIP_ONE/decoded1 startBit 0"));
   EXPECT_TRUE(log.has("1 -- 1,0: SKIP_ONE startBit 21"));

   Region h(48, 16, initPayload(kCapBgrPlanes, 0, one, 1));
   Commands d;
   d.cmd(kToggleFlags, 2);
   d.cmd(kSkipOne);
   d.w().u(0x12345678, 32);
   ASSERT_EQ(h.decode(d.take()), VNC_ERR_INVALID_OPERATION);
   EXPECT_TRUE(log.has("mismatched checkhash at 0,0: have: "));
   EXPECT_TRUE(log.has(" server: 12345678 cmd SKIP_ONE"));

   Region t(16, 16, initPayload(kCapBgrPlanes, 0, one, 1));
   Commands e;
   e.cmd(kSkipOne);
   e.cmd(kSkipOne);
   ASSERT_EQ(t.decode(e.take()), VNC_ERR_INVALID_OPERATION);
   EXPECT_TRUE(log.has("bad trailing cmd 1344.  block 1/1 seenEOF 0"));
}

} // namespace
