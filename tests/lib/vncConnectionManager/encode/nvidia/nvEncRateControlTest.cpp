// The custom rate control of the NVIDIA encoders on its own: the maximum QP from the byte budget,
// the HEVC/AV1 block map, skips and the final wipe, bandwidth saving, and a still screen that
// climbs to the best QP through the two boost passes and then idles.

#include "nvEncRateControl.h"

#include "vncTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

struct Mask {
   explicit Mask(int32_t width, int32_t height)
       : m(VNCBitmask_Create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 16))
   {
   }
   ~Mask() { VNCBitmask_Destroy(m); }
   Mask(const Mask &) = delete;
   Mask &operator=(const Mask &) = delete;
   VNCBitmask *m;
};

NvEncRcSettings settings(uint8_t qpMin = 10, uint8_t qpMax = 40)
{
   NvEncRcSettings s = {};
   s.id = 3;
   s.qpMin = qpMin;
   s.qpMax = qpMax;
   s.firstQp = 30;
   s.qpStep = -5;
   s.mbCost = 20;
   s.boostDelayMs = 100;
   s.idleMinQp = 30;
   return s;
}

// A rate control over a screen with the first picture already sent.
class RateControl {
 public:
   RateControl(const NvEncRcSettings &s, int32_t width, int32_t height)
       : rc(s, width, height, 100.0), dirty(width, height), cols((width + 15) / 16)
   {
      picture(0, 100.0, true);
   }

   // One picture: the first dirtyBlocks blocks in raster order changed, then the decision.
   NvEncRateControl::Decision picture(int32_t dirtyBlocks, double now, bool interactive = true,
                                      uint32_t budget = 30000)
   {
      VNCBitmask_Clear(dirty.m);
      for (int32_t i = 0; i < dirtyBlocks; i++) {
         VNCBitmask_SetBlock(dirty.m, static_cast<uint32_t>(i % cols),
                             static_cast<uint32_t>(i / cols));
      }
      rc.addDirty(dirty.m);
      rc.notePicture(nullptr, now);
      const NvEncRcFrame frame = {budget, now, interactive};
      return rc.decide(frame, pending);
   }
   // The picture went out: the changed blocks are sent.
   void sent(uint8_t avgQp)
   {
      rc.pictureSent(avgQp);
      rc.clearDirty();
   }

   NvEncRateControl rc;
   Mask dirty;
   int32_t cols;
   nvenc::RcParams pending = {};
};

struct MaxQpCase {
   const char *name;
   bool av1;
   uint8_t qpMin, qpMax, lastAvgQp;
   uint32_t expect;
};

void PrintTo(const MaxQpCase &c, std::ostream *os)
{
   *os << c.name;
}

class NvEncMaxQpTest : public ::testing::TestWithParam<MaxQpCase> {};

TEST_P(NvEncMaxQpTest, BudgetGivesTheMaximumQp)
{
   const MaxQpCase &c = GetParam();
   NvEncRcSettings s = settings(c.qpMin, c.qpMax);
   s.av1 = c.av1;
   // 20 x 20 macroblocks; the first picture sent with the case's average QP.
   RateControl r(s, 320, 320);
   r.sent(c.lastAvgQp);
   // The smoothed count becomes (0 + 198) / 2 = 99: 30,000 / 100 = 300 bytes per macroblock.
   EXPECT_EQ(r.picture(198, 100.01), NvEncRateControl::Decision::Encode);
   EXPECT_EQ(r.rc.lerpDirtyMBs(), 99);
   EXPECT_EQ(r.rc.customMaxQp(), c.expect);
   EXPECT_EQ(r.pending.maxQP.interP, c.expect);
   EXPECT_EQ(r.pending.maxQP.interB, c.expect);
   EXPECT_EQ(r.pending.maxQP.intra, c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, NvEncMaxQpTest,
    ::testing::Values(
        // 45 - 300 / 10 = 15; an average QP 10 above the minimum keeps at least 24.
        MaxQpCase{"FarFromBest", false, 10, 40, 20, 24},
        MaxQpCase{"NearBest", false, 10, 40, 19, 15},
        MaxQpCase{"BelowMinimum", false, 20, 40, 25, 20},
        // 225 - 300 / 50 = 219, more than the scaled maximum 200.
        MaxQpCase{"AV1AboveMaximum", true, 50, 200, 55, 200},
        MaxQpCase{"AV1FarFromBest", true, 50, 250, 120, 219}),
    [](const auto &p) { return std::string(p.param.name); });

struct BlockCase {
   const char *name;
   std::vector<int8_t> mbs; // one row of two macroblocks
   int8_t block;
};

void PrintTo(const BlockCase &c, std::ostream *os)
{
   *os << c.name;
}

class NvEncBlockMapTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(NvEncBlockMapTest, HevcBlockTakesTheRuleOfItsMacroblocks)
{
   int8_t block = 99;
   NvEncMergeBlockDeltas(GetParam().mbs.data(), 2, 1, 2, &block, 1, 1);
   EXPECT_EQ(block, GetParam().block);
}

INSTANTIATE_TEST_SUITE_P(Rows, NvEncBlockMapTest,
                         ::testing::Values(BlockCase{"PositiveThenZero", {3, 0}, 0},
                                           BlockCase{"ZeroThenPositive", {0, 3}, 3},
                                           BlockCase{"NegativeWins", {-2, 3}, -2},
                                           BlockCase{"SmallestNegative", {-2, -7}, -7},
                                           BlockCase{"LargerPositiveLoses", {3, 5}, 3}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(NvEncBlockMapTest, NarrowScreensStayInsideTheMap)
{
   // AV1 144 pixels wide: 9 macroblock columns, 3 block columns of four macroblocks.
   std::vector<int8_t> mbs(9 * 5, -1);
   mbs[8] = -9;
   std::vector<int8_t> blocks(3 * 2, 0);
   NvEncMergeBlockDeltas(mbs.data(), 9, 5, 4, blocks.data(), 3, 2);
   EXPECT_EQ(blocks, (std::vector<int8_t>{-1, -1, -9, -1, -1, -1}));
}

TEST(NvEncRateControlTest, SkipsThenForcesAFinalWipe)
{
   vnctest::LogLines logs;
   NvEncRcSettings s = settings();
   s.logLevel = 7;
   s.boostDelayMs = 5000;
   RateControl r(s, 64, 64);
   r.sent(30);
   // Nothing changed and nothing aged enough to boost: skipped, the count rising.
   for (int i = 1; i <= 101; i++) {
      ASSERT_EQ(r.picture(0, 100.0 + i * 0.001), NvEncRateControl::Decision::Skip) << i;
      EXPECT_EQ(r.rc.consecutiveSkips(), i);
   }
   EXPECT_TRUE(logs.has("No dirty, mid-quality or refresh blocks, skipping encode count: 101"));
   // After more than 100 skips an encoder that is not idle sends the best quality everywhere.
   EXPECT_EQ(r.picture(0, 100.2), NvEncRateControl::Decision::Encode);
   EXPECT_TRUE(r.rc.finalWipe());
   EXPECT_TRUE(logs.has("Final wipe frame"));
   EXPECT_TRUE(logs.has("consecutiveEncodeSkips: 101 maxQuality: 0 dirtyMBs: 0 outAvgQP: 30 "
                        "lastMaxQP: 40 minQP: 10"));
   for (const nvenc::Qp *qp : {&r.pending.minQP, &r.pending.maxQP}) {
      EXPECT_EQ(qp->interP, 10u);
      EXPECT_EQ(qp->interB, 10u);
      EXPECT_EQ(qp->intra, 10u);
   }
   r.sent(10);
   EXPECT_TRUE(r.rc.idle());
   EXPECT_EQ(r.rc.consecutiveSkips(), 0);
}

TEST(NvEncRateControlTest, IdleUserGetsTheIdleMinimumOnce)
{
   vnctest::LogLines logs;
   NvEncRcSettings s = settings();
   s.bandwidthSaving = true;
   s.logLevel = 1;
   RateControl r(s, 64, 64);
   r.sent(30);
   r.picture(4, 100.1, false);
   EXPECT_EQ(r.rc.bandwidthMode(), 2);
   EXPECT_EQ(r.pending.minQP.interP, 30u);
   EXPECT_EQ(r.pending.minQP.intra, 30u);
   r.sent(30);
   r.picture(4, 100.2, false);
   EXPECT_EQ(logs.count("bwsaving Mode 2"), 1u);
   // The user is back: the minimum returns.
   r.sent(30);
   r.picture(4, 100.3, true);
   EXPECT_EQ(r.rc.bandwidthMode(), 0);
   EXPECT_EQ(r.pending.minQP.interP, 10u);
   EXPECT_EQ(logs.count("bwsaving Mode 0"), 1u);
}

TEST(NvEncRateControlTest, StillScreenClimbsToTheBestQpAndIdles)
{
   NvEncRcSettings s = settings();
   s.qpStep = -6;
   RateControl r(s, 256, 128);
   r.sent(30);
   // The whole screen changes once, then stays still; the encoder sends until it idles.
   ASSERT_EQ(r.picture(r.rc.macroblocks(), 100.1), NvEncRateControl::Decision::Encode);
   EXPECT_TRUE(
       std::all_of(r.rc.mbQps().begin(), r.rc.mbQps().end(), [](uint8_t q) { return q == 40; }));
   r.sent(40);
   bool sawMid = false, sawRefresh = false, wiped = false;
   double now = 100.1;
   for (int i = 0; i < 200 && !r.rc.idle(); i++) {
      now += 0.25;
      if (r.picture(0, now, true, 400000) == NvEncRateControl::Decision::Skip) {
         continue;
      }
      sawMid |= r.rc.midQualityMBs() > 0;
      sawRefresh |= r.rc.refreshMBs() > 0;
      wiped |= r.rc.finalWipe();
      // The fake driver's answer: the picture's QP is its maximum.
      r.sent(r.rc.customMaxQp());
   }
   EXPECT_TRUE(sawMid);
   EXPECT_TRUE(sawRefresh);
   EXPECT_TRUE(wiped);
   EXPECT_TRUE(r.rc.idle());
   EXPECT_TRUE(
       std::all_of(r.rc.mbQps().begin(), r.rc.mbQps().end(), [](uint8_t q) { return q == 10; }));
   EXPECT_EQ(VNCBitmask_PopCount(r.rc.refreshed()), static_cast<uint32_t>(r.rc.macroblocks()));
}

TEST(NvEncRateControlTest, MidQualityStepsStopAtTheMinimumAndCountZeroQpAsOne)
{
   NvEncRcSettings s = settings(10, 40);
   s.firstQp = 12;
   s.qpStep = -10;
   s.boostDelayMs = 10;
   RateControl r(s, 32, 16); // two macroblocks, current QP 12 (never dirty)
   r.sent(30);
   r.picture(0, 103.0); // both aged beyond 2 s
   // 12 - 10 would be 2: the step stops at the minimum; the refresh pass then has nothing left.
   EXPECT_EQ(r.rc.midQualityMBs(), 2);
   EXPECT_EQ(r.rc.refreshMBs(), 0);
   EXPECT_EQ(r.rc.mbQps(), (std::vector<uint8_t>{10, 10}));
   EXPECT_EQ(r.rc.mbDeltas(), (std::vector<int8_t>{-10, -10}));

   NvEncRcSettings zero = settings(0, 40);
   zero.firstQp = 0;
   zero.qpStep = -4;
   zero.mbCost = 100;
   zero.boostDelayMs = 10;
   RateControl z(zero, 16, 16); // one macroblock at QP 0
   z.sent(30);
   // Spending (4 x 100) / 1 = 400 bytes reaches the budget of 300 on the first macroblock.
   z.picture(0, 103.0, true, 300);
   EXPECT_EQ(z.rc.midQualityMBs(), 1);
   EXPECT_EQ(z.rc.refreshMBs(), 0);
}

TEST(NvEncRateControlTest, HevcMapCarriesTheBoost)
{
   NvEncRcSettings s = settings();
   s.hevc = true;
   s.boostDelayMs = 10;
   RateControl r(s, 64, 32); // 4 x 2 macroblocks, 2 x 1 blocks
   r.sent(30);
   // Mid quality (30 - 5), then refreshed in the same picture: 10 - 25 everywhere.
   r.picture(0, 103.0);
   EXPECT_EQ(r.rc.refreshMBs(), 8);
   EXPECT_EQ(r.rc.deltaMapSize(), 2u);
   EXPECT_EQ(r.rc.blockDeltas(), (std::vector<int8_t>{-15, -15}));
}

} // namespace
