// Frequency and probability maps: the C and vector routines give the same counts on random
// masks, the window arithmetic of the documented cases, thresholds, and the update models.

#include "vncFreqMap.h"
#include "bitmaskModel.h"
#include "vncProbabilityMap.h"

#include <cstring>
#include <vector>

namespace {

// Owns one map for a scope, so the map is destroyed even when a failed ASSERT returns early from
// the test. The conversion operator lets it be passed straight to the C functions.
struct FreqMap {
   VNCFreqMap *m;
   FreqMap(uint32_t w, uint32_t h, double start = 0) : m(VNCFreqMap_Create(w, h, start)) {}
   ~FreqMap() { VNCFreqMap_Destroy(m); }
   VNCFreqMap *operator->() const { return m; }
   operator VNCFreqMap *() const { return m; }
};

TEST(VncFreqMapTest, CAndVectorRoutinesAgree)
{
   // Checked before any vector routine runs, since an SSE4.1 instruction on a processor without it
   // would kill the whole test program instead of failing one test.
   if (!__builtin_cpu_supports("sse4.1")) {
      GTEST_SKIP() << "no SSE4.1";
   }
   std::mt19937 rng(4);
   for (const Geometry &g : geometries()) {
      if (g.blockSize != 16) {
         continue;
      }
      // Both maps live through all 400 frames and get the same masks and times, so a difference in
      // one step is caught at once and cannot be hidden by a fresh start.
      FreqMap c(g.width, g.height), v(g.width, g.height);
      Mask mask(g.width, g.height, 16);
      double now = 0;
      for (int frame = 0; frame < 400; frame++) {
         BlockModel bm = randomModel(rng, int32_t(mask->cols), int32_t(mask->rows));
         loadModel(mask, bm);
         VNCFrequencyMap_NoteBitmask_C(c, mask);
         VNCFrequencyMap_NoteBitmask_SSE41(v, mask);
         ASSERT_EQ(0, VNCFreqMap_CompareMap(c, v)) << g.width << " frame " << frame;
         ASSERT_EQ(c->max_block_frames, v->max_block_frames);
         // At 64 ticks a second the largest step is 39/640 s, about 3.9 ticks. Most steps end
         // inside a tick, so both routines must carry the same remainder forward.
         now += (rng() % 40) / 640.0; // 0 to about 4 ticks
         if (frame % 97 == 0) {
            // Three seconds are 192 ticks, enough to push the window into halving its counts,
            // which the small steps alone would reach far less often.
            now += 3; // a pause
         }
         VNCFrequencyMap_Decay_C(c, now);
         VNCFrequencyMap_Decay_SSE2(v, now);
         ASSERT_EQ(0, VNCFreqMap_CompareMap(c, v));
         ASSERT_EQ(c->tot_frames, v->tot_frames);
         ASSERT_EQ(c->max_block_frames, v->max_block_frames);
         // The clocks are doubles compared exactly, not within a tolerance: both routines have to
         // advance the start by the same amount.
         ASSERT_EQ(c->clock_start, v->clock_start);
      }
   }
}

TEST(VncFreqMapTest, CountsMatchTheModelAndSaturate)
{
   // 1000 by 100 pixels give 63 by 7 blocks, neither side a multiple of 16, so the partly covered
   // last column and row are counted too. No time is noted in this test, so no halving disturbs
   // the sums.
   FreqMap f(1000, 100);
   Mask mask(1000, 100, 16);
   std::vector<uint32_t> counts(size_t(f->block_width) * f->block_height);
   std::mt19937 rng(7);
   for (int frame = 0; frame < 300; frame++) {
      BlockModel bm = randomModel(rng, int32_t(mask->cols), int32_t(mask->rows));
      bm.set(0, 0); // noted 300 times

      loadModel(mask, bm);
      VNCFreqMap_NoteDirty(f, mask);
      EXPECT_EQ(1, f->dirty);
      for (size_t i = 0; i < counts.size(); i++) {
         // The sum is formed in 32 bits and then capped, so 255 + 1 stays 255 where a byte would
         // wrap to 0.
         counts[i] = std::min<uint32_t>(255, counts[i] + bm.bits[i]);
      }
   }
   uint32_t best = 0;
   for (size_t i = 0; i < counts.size(); i++) {
      ASSERT_EQ(counts[i], f->block_frames[i]);
      best = std::max(best, counts[i]);
   }
   EXPECT_EQ(best, f->max_block_frames);
   EXPECT_EQ(255u, best); // a count at 255 stays there
}

TEST(VncFreqMapTest, WindowArithmetic)
{
   FreqMap f(64, 64, 10.0);
   EXPECT_EQ(0.0, VNCFreqMap_GetMaxFPS(f));
   Mask mask(64, 64, 16);
   VNCBitmask_SetBlock(mask, 1, 1);
   VNCFreqMap_NoteDirty(f, mask);
   // Half a second is 32 ticks, added to the 1 a new window starts with: 33. The one marked block
   // has count 1, hence the rate of 1 * 64 / 33 below.
   VNCFreqMap_NoteTime(f, 10.5);
   EXPECT_EQ(0, f->dirty);
   EXPECT_EQ(33, f->tot_frames);
   EXPECT_DOUBLE_EQ(64.0 / 33, VNCFreqMap_GetMaxFPS(f));
   EXPECT_DOUBLE_EQ(10.5, VNCFreqMap_GetClock(f));
   // Less than a tick later: nothing moves.
   VNCFreqMap_NoteTime(f, 10.5 + 1 / 128.0);
   EXPECT_EQ(33, f->tot_frames);
   // 3 s after a window of 60: n = 252, one halving.
   VNCFreqMap_SetTotFrames(f, 60);
   f->block_frames[0] = 9;
   VNCFreqMap_SetMaxBlockFrames(f, 9);
   // The clock still stands at 10.5 because the half tick before was not consumed, so 192 ticks
   // are added to 60. The halving rounds block counts down, 9 to 4, while the window's length is
   // expected as 127, one above the plain half of 252.
   VNCFreqMap_NoteTime(f, 13.5);
   EXPECT_EQ(127, f->tot_frames);
   EXPECT_EQ(4, f->block_frames[0]);
   EXPECT_EQ(4, VNCFreqMap_GetMaxBlockFrames(f));
   EXPECT_DOUBLE_EQ(13.5, VNCFreqMap_GetClock(f));
   // A part of a tick stays for the next call.
   VNCFreqMap_NoteTime(f, 13.5 + 1.5 / 64);
   EXPECT_DOUBLE_EQ(13.5 + 1.0 / 64, VNCFreqMap_GetClock(f));
   VNCFreqMap_Reset(f);
   EXPECT_EQ(1, f->tot_frames);
   EXPECT_EQ(0, f->block_frames[0]);
}

TEST(VncFreqMapTest, RateThresholds)
{
   FreqMap f(80, 32);
   Mask mask(80, 32, 16);
   VNCFreqMap_SetTotFrames(f, 64); // one second: counts are frames per second
   const uint8_t counts[10] = {0, 1, 5, 10, 30, 60, 0, 2, 60, 255};
   // 80 by 32 pixels are 5 by 2 blocks, and the counts lie row after row without padding, so one
   // copy of 10 bytes fills both rows.
   memcpy(f->block_frames, counts, 10);
   VNCFreqMap_SetMaxBlockFrames(f, 255);
   VNCFreqMap_GetBitmaskAboveFPS(f, mask, 10);
   BlockModel m = modelOf(mask);
   for (int i = 0; i < 10; i++) {
      EXPECT_EQ(counts[i] > 10, m.bits[i]) << i;
   }
   VNCFreqMap_GetBitmaskLessEqualFPS(f, mask, 10);
   m = modelOf(mask);
   for (int i = 0; i < 10; i++) {
      EXPECT_EQ(counts[i] <= 10, m.bits[i]) << i;
   }
   VNCFreqMap_GetBitmaskAboveFPS(f, mask, 1e6); // threshold past 255: nothing
   EXPECT_TRUE(VNCBitmask_IsEmpty(mask));
   // The ratio is taken of the largest count, 255, so only 30, 60, 60 and 255 pass.
   VNCFreqMap_GetBitmaskAboveRatio(f, mask, 0.1); // 25.5 fps
   EXPECT_EQ(4u, VNCBitmask_PopCount(mask));
   uint32_t total = 0;
   uint32_t groups[2] = {};
   // The group entries are running totals, not counts per row: row 1 adds 60, 2, 60 and 255 to the
   // 4 of row 0, giving 8, the same as the total.
   VNCFreqMap_GetBitmaskAboveRatioWithSkiplist(f, mask, &total, 1, groups, 0.0);
   EXPECT_EQ(8u, total);
   EXPECT_EQ(4u, groups[0]); // row 0: 1, 5, 10 and 30 are above 0
   EXPECT_EQ(8u, groups[1]);
   EXPECT_EQ(255.0, VNCFreqMap_GetMaxFPS(f));
   VNCFreqMap_GetBitmaskLessEqualRatio(f, mask, 1.0);
   EXPECT_EQ(10u, VNCBitmask_PopCount(mask));

   std::vector<uint32_t> image(80 * 32, 0);
   Rect all = {0, 0, 80, 32};
   VNCFreqMap_DebugOverlay(f, &all, 0, 0, reinterpret_cast<uint8_t *>(image.data()), 80 * 4);
   bool painted = false;
   for (int y = 8; y < 16; y++) {
      for (int x = 0; x < 80; x++) {
         ASSERT_EQ(0u, image[y * 80 + x]); // the lower half of each block stays clear
      }
   }
   // Without this check an overlay that draws nothing would pass the loop above.
   for (uint32_t p : image) {
      painted |= p != 0;
   }
   EXPECT_TRUE(painted);
}

TEST(VncFreqMapTest, BuffersAndCopies)
{
   uint32_t size = VNCFreqMap_CalculateFreqMapSize(100, 50);
   EXPECT_EQ(sizeof(VNCFreqMap) + 7 * 4, size);
   // Eight-byte elements give the block the alignment the map's header needs; the size is rounded
   // up to whole elements.
   std::vector<uint64_t> block((size + 7) / 8, 0);
   VNCFreqMap *placed = VNCFreqMap_InitWithPtr(block.data(), size, 100, 50, 2.0);
   std::vector<uint8_t> counts(7 * 4, 0);
   VNCFreqMap *over = VNCFreqMap_CreateWithMapBuffer(100, 50, counts.data(), 1.0);
   placed->block_frames[5] = 9;
   // The copy writes through to the caller's count buffer and takes the clock along, 2.0 in place
   // of 1.0.
   VNCFreqMap_Copy(over, placed);
   EXPECT_EQ(9, counts[5]);
   EXPECT_EQ(2.0, VNCFreqMap_GetClock(over));
   EXPECT_EQ(0, VNCFreqMap_CompareMap(over, placed));
   EXPECT_EQ(7u, VNCFreqMap_GetBlockWidth(over));
   EXPECT_EQ(4u, VNCFreqMap_GetBlockHeight(over));
   EXPECT_EQ(28u, VNCFreqMap_GetBlockFramesSize(over));
   VNCFreqMap_Destroy(over);
   VNCFreqMap_Destroy(placed); // the caller's block stays the caller's
   Mask mask(100, 50, 16);
   VNCBitmask_Set(mask);
   VNCFreqMap *timed = VNCFreqMap_Create(100, 50, 0);
   // The marks must still count 1 after the call: a window halved after noting them would turn the
   // 1 into 0.
   VNCFreqMap_NoteTimeAndDirty(timed, mask);
   EXPECT_EQ(1, timed->max_block_frames);
   VNCFreqMap_Destroy(timed);
}

TEST(VncFreqMapDeathTest, WrongBufferSizeStops)
{
   std::vector<uint8_t> block(256);
   EXPECT_DEATH(VNCFreqMap_InitWithPtr(block.data(), 10, 100, 50, 0), "VERIFY lib/vnc/vncFreqMap");
}

// Expected value after one decay, in plain integers. The subtraction is signed so that small
// values stop at 0: for model 4, 255 goes to 173, 111, 65, 30, 4 and then 0, as 4 - 1 - 19 is
// negative.
uint8_t decayModel(uint32_t model, uint8_t p)
{
   int shift = model == 4 ? 2 : model == 8 ? 3 : model == 16 ? 4 : 5;
   int sub = model == 4 ? 19 : model == 8 ? 5 : model == 16 ? 2 : 1;
   int v = p - (p >> shift) - sub;
   return uint8_t(std::max(v, 0));
}

// Expected value after one hit, capped at 255. A caller applies it after the decay.
uint8_t raiseModel(uint32_t model, uint8_t p)
{
   int add = model == 4 ? 68 : model == 8 ? 32 : model == 16 ? 16 : 8;
   return uint8_t(std::min(255, p + add));
}

TEST(VncProbabilityMapTest, UpdatesMatchTheModels)
{
   std::mt19937 rng(8);
   for (uint32_t model : {4u, 8u, 16u, 32u}) {
      VNCProbabilityMap *map = VNCProbabilityMap_Create(1000, 100, model, 0.5);
      ASSERT_EQ(64u, map->pitch);
      Mask hits(1000, 100, 16), decay(1000, 100, 16);
      // A start of 0.5 is stored as 127, the whole part of 0.5 * 255.
      std::vector<uint8_t> expected(size_t(map->cols) * map->rows, 127);
      for (int frame = 0; frame < 40; frame++) {
         BlockModel h = randomModel(rng, int32_t(map->cols), int32_t(map->rows));
         BlockModel d = randomModel(rng, int32_t(map->cols), int32_t(map->rows));
         loadModel(hits, h);
         loadModel(decay, d);
         bool all = frame % 2 == 0;
         if (all) {
            VNCProbabilityMap_UpdateAll(map, hits);
         } else {
            VNCProbabilityMap_UpdateMasked(map, hits, decay);
         }
         for (size_t i = 0; i < expected.size(); i++) {
            if (all || d.bits[i]) {
               expected[i] = decayModel(model, expected[i]);
            }
            // A hit raises the block even if the decay mask leaves it out. The order matters: for
            // model 4 a value of 0 decays to 0 and rises to 68, while raising first would end at
            // 32.
            if (h.bits[i]) {
               expected[i] = raiseModel(model, expected[i]);
            }
         }
         for (uint32_t r = 0; r < map->rows; r++) {
            for (uint32_t c = 0; c < map->pitch; c++) {
               uint8_t got = map->bytes[r * map->pitch + c];
               // The row pitch is 64 for 63 columns; the padding byte has to stay 0 through every
               // update.
               ASSERT_EQ(c < map->cols ? expected[r * map->cols + c] : 0, got)
                   << model << " frame " << frame << " at " << c << "," << r;
            }
         }
      }
      // The two masks are reused as outputs here. The same threshold must split the blocks into
      // exact complements, with 127 itself on the lower side.
      VNCProbabilityMap_GetBitmaskGreater(map, hits, 0.5);
      BlockModel above = modelOf(hits);
      VNCProbabilityMap_GetBitmaskLessEqual(map, decay, 0.5);
      BlockModel below = modelOf(decay);
      for (size_t i = 0; i < expected.size(); i++) {
         ASSERT_EQ(expected[i] > 127, above.bits[i]);
         ASSERT_EQ(expected[i] <= 127, below.bits[i]);
      }
      VNCProbabilityMap_Destroy(map);
   }
}

TEST(VncProbabilityMapTest, DocumentedSettlingAndSlices)
{
   VNCProbabilityMap *map = VNCProbabilityMap_Create(32, 32, 4, 0.0);
   Mask hits(32, 32, 16);
   VNCBitmask_SetBlock(hits, 0, 0);
   map->bytes[1] = 255; // block (1, 0), never hit
   for (int i = 0; i < 6; i++) {
      EXPECT_NE(0, map->bytes[1]) << i;
      VNCProbabilityMap_UpdateAll(map, hits);
   }
   EXPECT_EQ(0, map->bytes[1]);
   for (int i = 0; i < 30; i++) {
      VNCProbabilityMap_UpdateAll(map, hits);
   }
   // The settled value for a block hit at every update: 196 - 49 - 19 is 128, and adding 68 gives
   // 196 again.
   EXPECT_EQ(196, map->bytes[0]);

   VNCProbabilityMap *slice = VNCProbabilityMap_CreateSlice(map, 16, 16);
   EXPECT_EQ(1u, slice->rows);
   EXPECT_EQ(map->bytes + map->pitch, slice->bytes);
   Mask sliceHits(32, 16, 16);
   VNCBitmask_SetBlock(sliceHits, 1, 0);
   VNCProbabilityMap_UpdateMasked(slice, sliceHits, sliceHits);
   EXPECT_EQ(68, map->bytes[map->pitch + 1]);
   EXPECT_EQ(196, map->bytes[0]); // rows outside the slice are untouched
   VNCProbabilityMap_Destroy(slice);
   // A start above 1 is clamped to the full value, 255.
   VNCProbabilityMap *full = VNCProbabilityMap_Create(32, 32, 8, 2.0);
   EXPECT_EQ(255, full->bytes[0]);
   EXPECT_EQ(0, full->bytes[2]); // beyond the columns
   VNCProbabilityMap_Destroy(full);
   VNCProbabilityMap_Destroy(map);
}

TEST(VncProbabilityMapDeathTest, UnknownModelStops)
{
   // Creation accepts the model 12; the stop comes only at the update. It happens in the death
   // test's child process, so the parent still has the map to destroy.
   VNCProbabilityMap *map = VNCProbabilityMap_Create(32, 32, 12, 0.0);
   Mask hits(32, 32, 16);
   EXPECT_DEATH(VNCProbabilityMap_UpdateAll(map, hits), "NOT_REACHED lib/vnc/vncProbabilityMap");
   VNCProbabilityMap_Destroy(map);
}

} // namespace
