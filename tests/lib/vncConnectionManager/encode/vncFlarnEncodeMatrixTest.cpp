// The round-trip matrix of the Flarn codec: content classes, screen sizes, protocol versions with
// capability sets, quality modes and slicing with cache modes, combined pairwise (every pair of
// values of two factors occurs in some case). After every frame the decoder's planes equal the
// encoder's; lossless streams reproduce the source exactly; build-to-lossless streams reach it
// while the screen is idle.

#include "flarnFrames.h"
#include "flarnRoundTrip.h"

#include "vthread.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

using namespace flarntest;

namespace {

// Each test case is a row of five indices, in the order content, size, protocol, quality and
// slicing. The rows from pairwise() become the suite's parameters, configFor() turns a row into
// codec settings, and rowName() builds its test name. The test body draws a base picture, lets
// drawContent() change it for four frames, then sends idle frames. Frame pixels and the dirty mask
// are shared between steps: drawing marks the mask, the codec consumes it, and the loop clears it
// before the next step.
enum Content { kTextScroll, kWindowDrag, kTyping, kVideo, kPhoto, kFlatUi, kNoise, kToggle };
const char *const kContentNames[] = {"TextScroll", "WindowDrag", "Typing", "Video",
                                     "Photo",      "FlatUi",     "Noise",  "Toggle"};
struct Size {
   uint32_t w, h;
};
const Size kSizes[] = {{16, 16}, {1000, 1001}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
enum Protocol { kV2, kV3Plain, kV3AllCaps, kV3Bgr };
const char *const kProtocolNames[] = {"V2", "V3", "V3Caps", "V3Bgr"};
enum Quality { kAlwaysLossless, kBuildToLossless, kFixedQp, kTightBudget };
const char *const kQualityNames[] = {"Lossless", "BuildToLossless", "FixedQp4", "TightBudget"};
enum Slicing { kOneNoCache, kOnePrivate, kTwoShared, kFourOnPool };
const char *const kSlicingNames[] = {"OneNoCache", "OnePrivate", "TwoShared", "FourOnPool"};

// Value counts in row order. Each must match its enum and table, since a row entry indexes kSizes
// and the name arrays directly: a count too large reads past their end, one too small leaves
// values untested.
constexpr std::array<int, 5> kLevels = {8, 5, 4, 4, 4};

using Row = std::array<int, 5>;

// A greedy all-pairs covering of the five factors, deterministic.
std::vector<Row> pairwise()
{
   // The lower factor comes first in each tuple. The counts give 40 + 96 + 60 + 48 = 244 pairs to
   // cover.
   std::set<std::array<int, 4>> uncovered; // factor a, value a, factor b, value b
   for (int a = 0; a < 5; a++) {
      for (int b = a + 1; b < 5; b++) {
         for (int va = 0; va < kLevels[a]; va++) {
            for (int vb = 0; vb < kLevels[b]; vb++) {
               uncovered.insert({a, va, b, vb});
            }
         }
      }
   }
   std::vector<Row> rows;
   while (!uncovered.empty()) {
      Row row{};
      // Seeding the row with a pair still uncovered means every pass erases at least one, so the
      // loop ends and no two rows are equal. The set is ordered, which makes the choice
      // repeatable. The first row is {0,0,0,0,0}; the second starts from content 0 with size 1 and
      // becomes {0,1,1,1,1}.
      auto first = *uncovered.begin();
      std::array<bool, 5> fixed{};
      row[first[0]] = first[1];
      row[first[2]] = first[3];
      fixed[first[0]] = fixed[first[2]] = true;
      for (int f = 0; f < 5; f++) {
         if (fixed[f]) {
            continue;
         }
         // Starting the gain at -1 accepts value 0 even when it covers nothing new, and the strict
         // comparison below keeps the lowest value on a tie.
         int best = 0, gain = -1;
         for (int v = 0; v < kLevels[f]; v++) {
            int g = 0;
            for (int o = 0; o < 5; o++) {
               if (o != f && fixed[o]) {
                  // The key has to be built lower factor first, as it was inserted, or the lookup
                  // would never match.
                  std::array<int, 4> key = o < f ? std::array<int, 4>{o, row[o], f, v}
                                                 : std::array<int, 4>{f, v, o, row[o]};
                  g += static_cast<int>(uncovered.count(key));
               }
            }
            if (g > gain) {
               gain = g;
               best = v;
            }
         }
         row[f] = best;
         fixed[f] = true;
      }
      for (int a = 0; a < 5; a++) {
         for (int b = a + 1; b < 5; b++) {
            uncovered.erase({a, row[a], b, row[b]});
         }
      }
      rows.push_back(row);
   }
   return rows;
}

// The static is initialised on the first call, so thread setup runs once and all pooled cases
// share the same four threads.
VNCThreadPool *slicePool()
{
   static VNCThreadPool *pool = [] {
      VThread_Init("flarnMatrix");
      VNCThreadPoolInitParams params{};
      params.name = "flarnMatrixSlices";
      params.numThreads = 4;
      return VNCThreadPool_Init(&params);
   }();
   return pool;
}

RoundTripConfig configFor(const Row &row)
{
   RoundTripConfig c;
   c.width = kSizes[row[1]].w;
   c.height = kSizes[row[1]].h;
   auto protocol = static_cast<Protocol>(row[2]);
   auto quality = static_cast<Quality>(row[3]);
   auto slicing = static_cast<Slicing>(row[4]);
   bool lossless = quality == kAlwaysLossless || quality == kBuildToLossless;
   // Lossless streams are blue, green, red: they need the client's BGR planes (protocol 3).
   if (lossless && protocol != kV3Bgr && protocol != kV3AllCaps) {
      // The row itself is unchanged, so the test name keeps the row's protocol: a case named V2
      // and Lossless runs protocol 3 with BGR planes.
      protocol = kV3Bgr;
   }
   c.protocolVersion = protocol == kV2 ? 2 : 3;
   if (protocol == kV3AllCaps) {
      c.caps = VNC_FLARN_CAP_BYTE_DELTA | flarn::kCapQuantMatrixDeltas | flarn::kCapIntraMode5 |
               flarn::kCapBgrPlanes;
   } else if (protocol == kV3Bgr) {
      c.caps = flarn::kCapBgrPlanes;
   }
   c.alwaysLossless = quality == kAlwaysLossless;
   c.buildToLossless = quality == kBuildToLossless;
   // A tight budget sets nothing here; it acts through the byte budget the test passes with each
   // frame.
   if (quality == kFixedQp) {
      c.minQp = c.maxQp = 4;
   }
   // Rounds up to whole blocks: 1001 rows give 63 block rows, 16 rows give 1.
   uint32_t blockRows = (c.height + 15) / 16;
   switch (slicing) {
   case kOneNoCache:
      break;
   case kOnePrivate:
      c.cacheEntries = 2000;
      break;
   case kTwoShared:
      // The slice count is capped at the block rows, so the 16x16 screen gets one slice, and
      // protocol 2 is held to one as well.
      c.slices = c.protocolVersion == 3 ? std::min(2u, blockRows) : 1;
      c.cacheEntries = 3000;
      if (c.slices == 1) {
         // With a single slice on protocol 3, as on the 16x16 screen, the shared cache is
         // requested by capability instead. Protocol 2 gets no extra bit.
         c.caps |= c.protocolVersion == 3 ? flarn::kCapSharedCache : 0;
      }
      break;
   case kFourOnPool:
      c.slices = c.protocolVersion == 3 ? std::min(4u, blockRows) : 1;
      c.cacheEntries = 4000;
      c.pool = slicePool();
      break;
   }
   return c;
}

class FlarnEncodeMatrix : public testing::TestWithParam<Row> {};

// Draws step k of a content class into f and marks what it changed.
void drawContent(Content content, uint32_t k, Frame &f, VNCBitmask *dirty)
{
   uint32_t w = f.width, h = f.height;
   auto mark = [&](uint32_t x, uint32_t y, uint32_t rw, uint32_t rh) {
      // Clamping the origin first keeps the unsigned w - x and h - y from wrapping. A rectangle
      // wholly outside ends with zero size and marks nothing.
      x = std::min(x, w);
      y = std::min(y, h);
      rw = std::min(rw, w - x);
      rh = std::min(rh, h - y);
      if (rw > 0 && rh > 0) {
         VNCBitmask_SetXYWH(dirty, static_cast<int32_t>(x), static_cast<int32_t>(y),
                            static_cast<int32_t>(rw), static_cast<int32_t>(rh));
      }
   };
   // The floor of 8 matters on the 16x16 screen, where a third would be 5. The window still fits
   // every listed size.
   uint32_t pw = std::max(w / 3, 8u), ph = std::max(h / 3, 8u);
   switch (content) {
   case kTextScroll:
      f.scrollUp(0, 0, w, h, std::min(h - 1, 12u));
      f.text(0, h > 12 ? h - 12 : 0, w, 12, k);
      mark(0, 0, w, h);
      break;
   case kWindowDrag: {
      Frame win(pw, ph);
      win.text(0, 0, pw, ph, 3);
      // The window moves 8 right and 4 down per step and stops at the edge. The background is
      // repainted over its old place, so the whole screen is marked.
      uint32_t x0 = std::min(8 * k, w - pw), y0 = std::min(4 * k, h - ph);
      f.fill(0, 0, w, h, 40, 80, 160);
      for (uint32_t y = 0; y < ph; y++) {
         for (uint32_t x = 0; x < pw; x++) {
            const uint8_t *p = &win.pixels[(y * pw + x) * 4];
            f.set(x0 + x, y0 + y, p[2], p[1], p[0]);
         }
      }
      mark(0, 0, w, h);
      break;
   }
   case kTyping:
      // At width 16, step 1 inks columns 11 to 15. Later steps start at column 15 and repaint the
      // same ink, so nothing is missed when their marks are clipped away.
      f.fill(std::min(4 + 7 * k, w - 1), h / 2, 5, 9, 20, 20, 20);
      mark(4 + 7 * k, h / 2, 5, 9);
      break;
   case kVideo:
      f.noise(w / 4, h / 4, w / 2, h / 2, 50 + k);
      mark(w / 4, h / 4, w / 2, h / 2);
      break;
   case kPhoto:
      f.gradient(0, 0, w, h);
      for (uint32_t y = 0; y < h; y += 3) {
         // The lattice shifts with k, so different pixels are nudged each step: row 0 starts at
         // column 1 for k = 1, row 3 at column 2. Redrawing the gradient first keeps the nudges
         // from adding up.
         for (uint32_t x = (y * 7 + k) % 5; x < w; x += 5) {
            uint8_t *p = f.at(x, y);
            p[1] = static_cast<uint8_t>(p[1] + 3);
         }
      }
      mark(0, 0, w, h);
      break;
   case kFlatUi:
      f.fill(0, 0, w, h, 230, 230, 235);
      f.fill(w / 8, h / 8, w / 4 + 2 * k, std::max(h / 16, 1u), 60, 120, 200);
      f.fill(w / 2, h / 2, w / 5, h / 5, static_cast<uint8_t>(100 + 20 * k), 60, 60);
      mark(0, 0, w, h);
      break;
   case kNoise:
      f.noise(0, 0, w, h, 900 + k);
      mark(0, 0, w, h);
      break;
   case kToggle: {
      Frame win(pw, ph);
      // The arguments 4 and 5 do not depend on k, so step 3 brings back the window of step 1 and
      // step 4 that of step 2, content a cache may already hold.
      if (k % 2) {
         win.noise(0, 0, pw, ph, 4);
      } else {
         win.text(0, 0, pw, ph, 5);
      }
      uint32_t x0 = (w - pw) / 2, y0 = (h - ph) / 2;
      for (uint32_t y = 0; y < ph; y++) {
         for (uint32_t x = 0; x < pw; x++) {
            const uint8_t *p = &win.pixels[(y * pw + x) * 4];
            f.set(x0 + x, y0 + y, p[2], p[1], p[0]);
         }
      }
      mark(x0, y0, pw, ph);
      break;
   }
   }
}

TEST_P(FlarnEncodeMatrix, PlanesAgreeAndLosslessHolds)
{
   const Row &row = GetParam();
   RoundTripConfig cfg = configFor(row);
   auto content = static_cast<Content>(row[0]);
   auto quality = static_cast<Quality>(row[3]);
   RoundTrip rt(cfg);
   ASSERT_TRUE(rt.valid());
   Frame f(cfg.width, cfg.height);
   f.fill(0, 0, cfg.width, cfg.height, 40, 80, 160);
   f.text(0, 0, cfg.width, cfg.height / 2, 11);
   VNCBitmask *dirty = VNCBitmask_Create(cfg.width, cfg.height, 16);
   VNCBitmask_Set(dirty);
   FrameOptions o;
   o.loopFilter = content == kVideo || content == kNoise;
   // The tight budget is an eighth of a bit per pixel plus 64 bytes: 32464 bytes at 1920x1080, 68
   // at 16x16. The other modes get 16 MiB.
   o.byteBudget =
       quality == kTightBudget ? static_cast<int32_t>(cfg.width * cfg.height / 64 + 64) : 1 << 24;
   double t = 0;
   // Build-to-lossless runs 13 frames in all, the other modes 8; the longer idle stretch gives
   // refinement time to finish.
   const uint32_t contentFrames = 4, idleFrames = quality == kBuildToLossless ? 8 : 3;
   for (uint32_t i = 0; i < 1 + contentFrames + idleFrames; i++) {
      if (i > 0 && i <= contentFrames) {
         drawContent(content, i, f, dirty);
      }
      o.now = t;
      // The clock advances after it is read, so frames 0 to 5 are 0.05 apart and later ones 0.5.
      t += i <= contentFrames ? 0.05 : 0.5;
      FrameStats s = rt.frame(f.pixels.data(), f.stride(), dirty, o);
      ASSERT_EQ(s.decode, VNC_SUCCESS) << "frame " << i;
      std::string where;
      ASSERT_TRUE(rt.planesAgree(&where)) << "frame " << i << ": " << where;
      // Without this the idle frames would still report the last change as dirty.
      VNCBitmask_Clear(dirty);
      // Build-to-lossless is held to exactness only on its last frame, number 12; the lossy modes
      // never are.
      bool exactNow = quality == kAlwaysLossless ||
                      (quality == kBuildToLossless && i == contentFrames + idleFrames);
      if (exactNow) {
         const std::vector<uint8_t> &shown = rt.framebuffer();
         // Three of every four bytes are compared; the fourth carries no colour.
         for (size_t p = 0; p < shown.size(); p += 4) {
            ASSERT_EQ(memcmp(&shown[p], &f.pixels[p], 3), 0)
                << "frame " << i << " pixel " << p / 4 << " of " << cfg.width << "x" << cfg.height;
         }
      }
   }
   VNCBitmask_Destroy(dirty);
}

// Test names must be unique and hold only letters, digits and underscores. Distinct rows and these
// tables provide both.
std::string rowName(const testing::TestParamInfo<Row> &p)
{
   const Row &r = p.param;
   return std::string(kContentNames[r[0]]) + "_" + std::to_string(kSizes[r[1]].w) + "x" +
          std::to_string(kSizes[r[1]].h) + "_" + kProtocolNames[r[2]] + "_" + kQualityNames[r[3]] +
          "_" + kSlicingNames[r[4]];
}

INSTANTIATE_TEST_SUITE_P(Pairwise, FlarnEncodeMatrix, testing::ValuesIn(pairwise()), rowName);

} // namespace
