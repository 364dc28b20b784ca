// Pieces of the Flarn codec encoder seen from inside a slice context: the QP range and tool
// switches a configuration gives, the rate controller's bounds, the stream's first commands,
// idle frames, the colour transform's padding, the block hashes and their use counts, solid
// blocks and the skip test.

#include "flarnFrames.h"
#include "flarnRoundTrip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace flarntest;

namespace {

// One configuration and what the context must make of it. The first group of fields is copied into
// RoundTripConfig, the want fields are compared with the context.
struct QpCase {
   const char *name;
   bool alwaysLossless;
   bool buildToLossless;
   int32_t minQp, maxQp;
   uint8_t videoQpFloor;
   int32_t wantMin, wantMax, wantVideoFloor;
   bool wantSkipOne, wantIch;
};

class FlarnEncodeQpRange : public testing::TestWithParam<QpCase> {};

TEST_P(FlarnEncodeQpRange, ConfigurationSetsRangeAndTools)
{
   const QpCase &c = GetParam();
   RoundTripConfig cfg;
   cfg.alwaysLossless = c.alwaysLossless;
   cfg.buildToLossless = c.buildToLossless;
   // Both lossless modes are given the BGR planes capability, and the last check expects exactly
   // these configurations to end up in BGR planes.
   if (c.alwaysLossless || c.buildToLossless) {
      cfg.caps = flarn::kCapBgrPlanes;
   }
   cfg.minQp = c.minQp;
   cfg.maxQp = c.maxQp;
   cfg.videoQpFloor = c.videoQpFloor;
   RoundTrip rt(cfg);
   // No frame is sent: the values read here are those the context holds as soon as the round trip
   // is constructed.
   const VNCFlarnEncode *ctx = rt.context(0);
   EXPECT_EQ(ctx->minQp, c.wantMin);
   EXPECT_EQ(ctx->maxQp, c.wantMax);
   EXPECT_EQ(ctx->videoQpFloor, c.wantVideoFloor);
   EXPECT_EQ(ctx->skipOneEnabled, c.wantSkipOne);
   EXPECT_EQ(ctx->ichEnabled, c.wantIch);
   EXPECT_EQ(ctx->bgrColourSpace, c.alwaysLossless || c.buildToLossless);
}

// In these rows a video floor of 0 comes out as 4, and the result is held inside the final QP
// range: a floor of 6 with maxQp 5 gives 5, a floor of 3 with minQp 6 gives 6, and always
// lossless, whose range is 1 to 1, gives 1. Build to lossless lowers minQp from 4 to 1 but keeps
// maxQp. Skip-one is on in the rows whose final maximum is 8 and off at 6 and below, while ich
// lasts down to 5.
const QpCase kQpCases[] = {
    {"AlwaysLossless", true, false, 3, 8, 0, 1, 1, 1, false, false},
    {"BuildToLossless", false, true, 4, 8, 0, 1, 8, 4, true, true},
    {"Plain", false, false, 2, 8, 1, 2, 8, 2, true, true},
    {"MaxQp6KeepsIch", false, false, 1, 6, 0, 1, 6, 4, false, true},
    {"MaxQp5KeepsIch", false, false, 1, 5, 6, 1, 5, 5, false, true},
    {"MaxQp4DropsBoth", false, false, 1, 4, 0, 1, 4, 4, false, false},
    {"FloorBelowMinQp", false, false, 6, 8, 3, 6, 8, 6, true, true},
};

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Configs, FlarnEncodeQpRange, testing::ValuesIn(kQpCases),
                         [](const testing::TestParamInfo<QpCase> &p) { return p.param.name; });

// Owns a dirty mask of 16-pixel blocks for the length of a scope. With all false the tests count
// on the mask from VNCBitmask_Create having no block set.
struct Dirty {
   VNCBitmask *m;
   Dirty(uint32_t w, uint32_t h, bool all) : m(VNCBitmask_Create(w, h, 16))
   {
      if (all) {
         VNCBitmask_Set(m);
      }
   }
   ~Dirty() { VNCBitmask_Destroy(m); }
   // A copy would hold the same mask and destroy it a second time.
   Dirty(const Dirty &) = delete;
   Dirty &operator=(const Dirty &) = delete;
};

// The first command words of the stream that a context wrote in its last pass.
std::vector<uint32_t> firstWords(VNCFlarnEncode *ctx, size_t count)
{
   std::vector<uint32_t> words;
   // The history is read from slot 0, so these are the first commands only while commandCount has
   // not passed kCommandHistory; beyond that the slots are reused.
   uint32_t n = std::min<uint32_t>(ctx->commandCount, flarnenc::kCommandHistory);
   for (uint32_t i = 0; i < n; i++) {
      words.push_back(ctx->commandHistory[i].word);
   }
   // Taking the smaller size keeps resize from padding with zero words. A stream that is too short
   // gives a shorter vector, which the caller has to check before indexing.
   words.resize(std::min(words.size(), count));
   return words;
}

TEST(FlarnEncodeFrames, QuantInfoOnlyInTheFirstPassAndIdleFramesWriteNothing)
{
   RoundTripConfig cfg;
   cfg.width = 64;
   cfg.height = 32;
   cfg.twoPlaneSets = true; // the sets' step below
   RoundTrip rt(cfg);
   Frame f(64, 32);
   f.gradient(0, 0, 64, 32);
   Dirty all(64, 32, true), none(64, 32, false);
   FrameOptions o;
   rt.frame(f.pixels.data(), f.stride(), all.m, o);
   std::vector<uint32_t> first = firstWords(rt.context(0), 2);
   // Has to be an ASSERT, since the next lines index both words.
   ASSERT_EQ(first.size(), 2u);
   EXPECT_EQ(first[0], flarn::commandWord(flarn::kSetQpMapping, 0));
   EXPECT_EQ(first[1], flarn::commandWord(flarn::kSetQuantMatrix, 0));
   uint32_t before = rt.context(0)->commandCount;
   o.now = 0.05;
   f.noise(0, 0, 16, 16, 1);
   // The mask names just block (0, 0), the same 16x16 pixels the noise was drawn into, so mask and
   // content agree.
   Dirty one(64, 32, false);
   VNCBitmask_SetBlock(one.m, 0, 0);
   rt.frame(f.pixels.data(), f.stride(), one.m, o);
   for (uint32_t i = before; i < rt.context(0)->commandCount; i++) {
      EXPECT_NE(rt.context(0)->commandHistory[i % flarnenc::kCommandHistory].word,
                flarn::commandWord(flarn::kSetQpMapping, 0));
   }
   // Nothing dirty anywhere, less than 0.1 s after the last change: no bytes, planes in step.
   o.now = 0.1;
   // The last change was at 0.05, so only 0.05 s have passed at this frame.
   FrameStats s = rt.frame(f.pixels.data(), f.stride(), none.m, o);
   EXPECT_EQ(s.bytes, 0u);
   const VNCFlarnEncode *ctx = rt.context(0);
   // Compares all three planes in one go, including any samples beyond the visible picture.
   EXPECT_EQ(memcmp(ctx->curPlanes, ctx->refPlanes, 3 * size_t(ctx->planeDistance)), 0);
   EXPECT_TRUE(rt.planesAgree());
}

TEST(FlarnEncodeFrames, RateControllerStaysInBounds)
{
   RoundTripConfig cfg;
   cfg.width = 96;
   cfg.height = 64;
   cfg.minQp = 2;
   cfg.maxQp = 7;
   RoundTrip rt(cfg);
   Frame f(96, 64);
   Dirty all(96, 64, true);
   FrameOptions o;
   // Nothing to spend, almost nothing, and far more than a 96x64 frame can use, each held for
   // three frames so that the controller's error can build up. The state carries over from one
   // budget to the next.
   for (int32_t budget : {0, 1, 100000000}) {
      for (int i = 0; i < 3; i++) {
         // The seeds run 0, 1, 2 and then 1, 2, 3, so two frames in a row never get the same noise
         // and each one brings new content to code.
         f.noise(0, 0, 96, 64, static_cast<uint32_t>(i + budget));
         o.byteBudget = budget;
         o.now += 0.05;
         ASSERT_EQ(rt.frame(f.pixels.data(), f.stride(), all.m, o).decode, VNC_SUCCESS);
         const VNCFlarnEncode *ctx = rt.context(0);
         EXPECT_GE(ctx->targetBitsPerBlock, 10);
         EXPECT_LE(ctx->targetBitsPerBlock, 6144);
         EXPECT_GE(ctx->bitError, -30000);
         EXPECT_LE(ctx->bitError, 30000);
         // The lower bound checked is 1, not the configured minQp of 2; the upper one is the
         // configured maxQp.
         EXPECT_GE(ctx->controllerQp, 1);
         EXPECT_LE(ctx->controllerQp, 7);
      }
   }
   // A generous budget gives the largest target per block.
   EXPECT_EQ(rt.context(0)->targetBitsPerBlock, 6144);
   EXPECT_TRUE(rt.planesAgree());
}

TEST(FlarnEncodeColour, PartialBlocksRepeatTheLastColumnAndRow)
{
   RoundTripConfig cfg;
   cfg.width = 100;
   cfg.height = 40;
   cfg.twoPlaneSets = true; // converted into the current set
   RoundTrip rt(cfg);
   Frame f(100, 40);
   f.noise(0, 0, 100, 40, 3);
   Dirty all(100, 40, true);
   VNCFlarnEncode *ctx = rt.context(0);
   VNCFlarnEncodeFrameParams p{};
   p.pixels = f.pixels.data();
   p.pixelStride = f.stride();
   p.dirtyMask = all.m;
   // The conversion is called directly instead of through rt.frame, so the test itself has to
   // supply the frame parameters and the dirty mask that a pass works from.
   ctx->frame = &p;
   ctx->dirtyMask = all.m;
   VNCFlarnEncodeUpdateYCoCg(ctx);
   const uint8_t *plane = ctx->curPlanes;
   int32_t s = ctx->planeStride;
   for (int32_t k = 0; k < 3; k++) {
      const uint8_t *pk = plane + k * ctx->planeDistance;
      // 100x40 pixels take 7 by 3 blocks, that is 112x48 samples. Columns 100 to 111 must repeat
      // column 99 and rows 40 to 47 row 39, so sample (105, 45) equals (99, 39).
      for (int32_t y = 0; y < 48; y++) {
         for (int32_t x = 100; x < 112; x++) {
            EXPECT_EQ(pk[y * s + x], pk[std::min(y, 39) * s + 99]);
         }
         // A column inside the picture shows that the rows below it repeat their own column's last
         // sample, not just the corner.
         EXPECT_EQ(pk[y * s + 5], pk[std::min(y, 39) * s + 5]);
      }
   }
   // The transform itself: white and a mid grey.
   uint8_t px[8] = {255, 255, 255, 0, 10, 200, 30, 0};
   // Three planes of 256 bytes with a stride of 16, so the two pixels land at offsets 0 and 1 of
   // each plane.
   uint8_t out[3 * 16 * 16] = {};
   VNCFlarnEncodeConvertRows(ctx, px, 8, out, 16, 256, 2, 1);
   EXPECT_EQ(out[0], 255);
   EXPECT_EQ(out[256], 128);
   EXPECT_EQ(out[512], 128);
   // b 10, g 200, r 30: Co = 10, t = 20, Cg = 90, Y = 110.
   EXPECT_EQ(out[1], 110);
   EXPECT_EQ(out[257], 138);
   EXPECT_EQ(out[513], 218);
   // The context outlives p and the mask, which are destroyed before rt, so it must not keep
   // pointers to them.
   ctx->frame = nullptr;
   ctx->dirtyMask = nullptr;
}

// Hashing spans of every length (across the groups the counts are changed in, with video blocks
// left out): each block of the span outside video gets its block's hash, no other changes, and the
// hash use counts stay the tally of the stored hashes.
TEST(FlarnEncodeHash, SpansKeepHashesAndUseCountsInStep)
{
   struct Case {
      uint32_t column, row, count;
      std::vector<uint32_t> video; // columns of the row in video
   };
   // The last case has its whole span in video, so no hash may change at all.
   const Case cases[] = {{0, 0, 1, {}},           {3, 1, 15, {}},
                         {0, 0, 16, {}},          {1, 1, 17, {}},
                         {0, 0, 40, {}},          {5, 1, 33, {6, 21, 22, 23}},
                         {0, 0, 40, {0, 15, 16}}, {7, 1, 9, {7, 8, 9, 10, 11, 12, 13, 14, 15}}};
   constexpr uint32_t kWidth = 16 * 40, kHeight = 32;
   RoundTripConfig cfg;
   cfg.width = kWidth;
   cfg.height = kHeight;
   cfg.twoPlaneSets = true; // hashed from the current set
   RoundTrip rt(cfg);
   VNCFlarnEncode *ctx = rt.context(0);
   Dirty all(kWidth, kHeight, true);
   VNCFlarnEncodeFrameParams p{};
   ctx->frame = &p;
   ctx->dirtyMask = all.m;
   uint32_t seed = 1;
   // The cases share one context. Later spans replace hashes that earlier ones stored, so the
   // counts of the old hashes must go down as well as those of the new ones up.
   for (const Case &k : cases) {
      // Repeated blocks (a column pattern of period 3) beside noise, so counts above 1 occur.
      Frame f(kWidth, kHeight);
      f.noise(0, 0, kWidth, kHeight, seed++);
      // Fills block columns 0, 3, 6 and so on to 39: 14 equal blocks in each row.
      for (uint32_t x = 0; x < kWidth; x += 48) {
         f.fill(x, 0, 16, kHeight, 20, 40, 60);
      }
      // The frame lives for one case only, so the pointer has to be set anew each time before
      // converting.
      p.pixels = f.pixels.data();
      p.pixelStride = f.stride();
      VNCFlarnEncodeUpdateYCoCg(ctx);
      VNCBitmask_Clear(ctx->videoMask);
      for (uint32_t c : k.video) {
         VNCBitmask_SetBlock(ctx->videoMask, c, k.row);
      }
      const uint32_t blocks = ctx->blockCols * ctx->blockRows;
      // Taken after the conversion, so that a difference can only come from the hashing call.
      const std::vector<uint64_t> before(ctx->blockHashes, ctx->blockHashes + blocks);
      VNCFlarnEncodeHashSpan(ctx, k.column, k.row, k.count);
      // Counts are kept by the low 16 bits of the hash. The tally takes in all 80 blocks, also
      // those not hashed so far, so their initial values must be counted in the context too.
      std::vector<uint16_t> tally(65536, 0);
      for (uint32_t i = 0; i < blocks; i++) {
         const uint32_t x = i % ctx->blockCols, y = i / ctx->blockCols;
         const bool hashed = y == k.row && x >= k.column && x < k.column + k.count &&
                             std::find(k.video.begin(), k.video.end(), x) == k.video.end();
         const uint64_t want =
             hashed ? VNCFlarnCache_HashBlock(ctx->curPlanes + VNCFlarnEncodeBlockOffset(ctx, x, y),
                                              ctx->planeStride, ctx->planeDistance)
                    : before[i];
         EXPECT_EQ(ctx->blockHashes[i], want) << k.column << "+" << k.count << " block " << i;
         tally[ctx->blockHashes[i] & 0xFFFF]++;
      }
      EXPECT_TRUE(tally == ctx->hashUseCounts) << k.column << "+" << k.count;
   }
   VNCBitmask_Clear(ctx->videoMask);
   ctx->frame = nullptr;
   ctx->dirtyMask = nullptr;
}

// Every pixel of rows of each width (the 32-, 16- and 1-pixel paths and their mixes) against the
// transform pixel by pixel, in YCoCg and in BGR planes.
TEST(FlarnEncodeColour, RowsOfEveryWidthMatchThePixelTransform)
{
   RoundTripConfig cfg;
   RoundTrip rt(cfg);
   VNCFlarnEncode *ctx = rt.context(0);
   // The test switches the colour space on the live context and puts the old value back at the
   // end.
   const bool keepBgr = ctx->bgrColourSpace;
   std::mt19937 rng(11);
   for (bool bgr : {false, true}) {
      ctx->bgrColourSpace = bgr;
      // For example 33 is 32 + 1, 48 is 32 + 16, and 95 is two runs of 32, one of 16 and 15 single
      // pixels.
      for (uint32_t width : {1u, 15u, 16u, 31u, 32u, 33u, 48u, 95u, 1920u}) {
         const uint32_t rows = 16;
         // The output stride is rounded up to whole blocks, 33 to 48, while the source rows are
         // packed without a gap. Samples past the width are not compared.
         const int32_t stride = int32_t((width + 15) & ~15u);
         const int32_t distance = stride * int32_t(rows);
         std::vector<uint8_t> px(size_t(width) * 4 * rows);
         for (auto &b : px) {
            b = uint8_t(rng());
         }
         std::vector<uint8_t> out(size_t(distance) * 3);
         VNCFlarnEncodeConvertRows(ctx, px.data(), int32_t(width) * 4, out.data(), stride, distance,
                                   width, rows);
         for (uint32_t y = 0; y < rows; y++) {
            for (uint32_t x = 0; x < width; x++) {
               const uint8_t *p = &px[(size_t(y) * width + x) * 4];
               int32_t b = p[0], g = p[1], r = p[2];
               // The shifts must round down for negative values. With b 255, g 0, r 0: co = -128,
               // t = 127, cg = -64, so the planes hold 63, 0 and 64.
               int32_t co = (r - b) >> 1, t = b + co, cg = (g - t) >> 1;
               const int32_t want[3] = {bgr ? b : t + cg, bgr ? g : (co + 128) & 0xFF,
                                        bgr ? r : (cg + 128) & 0xFF};
               for (int32_t k = 0; k < 3; k++) {
                  ASSERT_EQ(want[k], out[size_t(k) * distance + size_t(y) * stride + x])
                      << "width " << width << " bgr " << bgr << " at " << x << "," << y << " plane "
                      << k;
               }
            }
         }
      }
   }
   ctx->bgrColourSpace = keepBgr;
}

TEST(FlarnEncodeSolid, WhiteRoundsToTheTopAndRepeatsWithoutColour)
{
   RoundTripConfig cfg;
   cfg.width = 32;
   cfg.height = 16;
   RoundTrip rt(cfg);
   VNCFlarnEncode *ctx = rt.context(0);
   ctx->qp = 2;
   // Sets the shift for the QP chosen above, so the result does not hang on the configured tables.
   // White must still come back as 255 with no distortion.
   ctx->quant.solidShift[2][0] = ctx->quant.solidShift[2][1] = 1;
   memset(ctx->blockBuffer, 255, 256);
   memset(ctx->blockBuffer + 256, 128, 512);
   flarnenc::SolidRecord r;
   flarnenc::Candidate c;
   ASSERT_TRUE(VNCFlarnEncodeGatherSolid(ctx, &r, &c));
   EXPECT_EQ(r.colour[0], 255);
   EXPECT_EQ(r.colour[1], 128);
   EXPECT_EQ(c.word, flarn::commandWord(flarn::kSolid, 3)); // colour and cache
   EXPECT_EQ(c.distortion, 0);
   // Makes the colour just gathered the last one sent, so the same block now needs a command with
   // no flags.
   std::copy(r.colour, r.colour + 3, ctx->lastSolidColour);
   ASSERT_TRUE(VNCFlarnEncodeGatherSolid(ctx, &r, &c));
   EXPECT_EQ(c.word, flarn::commandWord(flarn::kSolid, 0));
   // Row 1, column 1 of the plane, off by a single step: even that is enough to refuse the block.
   ctx->blockBuffer[256 + 17] = 129; // plane 1 not uniform
   EXPECT_FALSE(VNCFlarnEncodeGatherSolid(ctx, &r, &c));
}

TEST(FlarnEncodeSkip, GivesUpAtTheSadLimitWhateverTheQp)
{
   RoundTripConfig cfg;
   cfg.width = 16;
   cfg.height = 16;
   RoundTrip rt(cfg);
   VNCFlarnEncode *ctx = rt.context(0);
   VNCFlarnEncodeSetPosition(ctx, 0, 0);
   // The deviations get the same large value for every row of the table, so the rows differ only
   // in diff and QP.
   memset(ctx->planeDeviation, 0x7F, sizeof ctx->planeDeviation);
   struct Row {
      int32_t diff; // added to every sample of plane 0
      int32_t qp;
      bool accepted;
      int32_t sad;
   };
   // The sum is 256 times diff: 3 gives 768 and passes, 4 gives 1024 and is refused with its sum
   // reported. At 7, which would be 1792, the search stops early and reports INT_MAX. The rows at
   // QP 2 expect the same limits as those at QP 8.
   const Row rows[] = {
       {0, 8, true, 0},        {3, 8, true, 768},   {4, 8, false, 1024}, {7, 8, false, INT_MAX},
       {7, 2, false, INT_MAX}, {4, 2, false, 1024}, {2, 2, true, 512},
   };
   for (const Row &r : rows) {
      for (int i = 0; i < 256; i++) {
         // The expected sums hold only if the addition does not wrap, so the reference samples of
         // plane 0 must be at most 248.
         ctx->blockBuffer[i] =
             static_cast<uint8_t>(ctx->refBlock[(i / 16) * ctx->planeStride + i % 16] + r.diff);
      }
      // The other two planes match the reference exactly, leaving plane 0 as the sole source of
      // difference. The block buffer is packed at 256 bytes a plane, the reference uses the
      // context's stride and plane distance.
      for (int p = 1; p < 3; p++) {
         for (int i = 0; i < 256; i++) {
            ctx->blockBuffer[256 * p + i] =
                ctx->refBlock[p * ctx->planeDistance + (i / 16) * ctx->planeStride + i % 16];
         }
      }
      ctx->qp = r.qp;
      flarnenc::Candidate c;
      // Left unset on purpose of the check below: the call has to write the sum when it refuses
      // the block too.
      int32_t sad;
      EXPECT_EQ(VNCFlarnEncodeGatherSkipOne(ctx, &c, &sad), r.accepted) << r.diff << " " << r.qp;
      EXPECT_EQ(sad, r.sad) << r.diff << " " << r.qp;
   }
}

} // namespace
