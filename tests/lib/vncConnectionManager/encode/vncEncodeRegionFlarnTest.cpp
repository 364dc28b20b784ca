// The Flarn region encoder: its negotiation (refusals, protocol version, QP range, capabilities),
// its cache set-up, slice geometry, and sessions of one and two screens through a display-server
// double into the real client decoder: stream init once, frames shown exactly in lossless mode,
// slices on a pool, slice changes, resize, and the display server's reset and close.

#include "flarnRegionSession.h"

#include "vncError.h"
#include "vncFlarnCacheShared.h"
#include "vncProtocol.h"
#include "vncTestSupport.h"

#include <functional>

using namespace flarnregiontest;
using regiontest::Buf;

namespace {

// Frees an encoder through the destroy function in its own head, the way the display server would,
// so that a test that fails an assertion halfway still releases it.
struct EncoderDeleter {
   void operator()(VNCEncodeRegionFlarn *e) const
   {
      if (e != nullptr) {
         e->head.destroy(&e->head);
      }
   }
};
using Encoder = std::unique_ptr<VNCEncodeRegionFlarn, EncoderDeleter>;

// A create record of a capable client and an agent that allows everything.
struct Config {
   // Kept beside c because c.clientCaps points at it. A copied Config would still point into the
   // one it was copied from, so the helpers take it by reference.
   VNCClientCapsRecord caps = {};
   VNCRegionEncoderConfig c = {};
   Config(int32_t w, int32_t h, VNCThreadPool *pool, uint32_t numScreens = 1)
   {
      caps.encodingCaps = 1ull << VNC_CAP_FLARN_CODEC_RECT;
      c.id = 4;
      c.numScreens = numScreens;
      c.rect = {0, 0, w, h};
      c.clientCaps = &caps;
      // The Negotiation cases show how this mask acts: 0x8020 leads to version 3, 0x20 alone to
      // version 2, and 0x1 has nothing in common with the encoder.
      c.clientFlarnVersions = 0x8020;
      // Bits the Negotiation cases tell apart: 0x1 shared cache, 0x2 delta coding, 0x4 multislice,
      // 0x20 dynamic slices, 0x800 blue-green-red planes. Switching one off at either end clears
      // it in the encoder's flarnCaps.
      c.clientFlarnCaps = 0xa3f;
      c.sliceThreadPool = pool;
      VNCDynamicConfig &d = c.dynamicConfig;
      d.allowFlarnCodec = 1;
      d.flarnMaxVersion = 3;
      d.allowFlarnSharedCache = 1;
      d.allowFlarnMultislice = 1;
      d.allowFlarnDynamicSlices = 1;
      d.quality.jpegQualityMin = 25;
      d.quality.jpegQualityMax = 90;
   }
};

// The cast back from the generic encoder relies on head being the first member. A refused
// negotiation gives an empty Encoder, so callers check for null before they touch a field.
Encoder create(const Config &cfg)
{
   return Encoder(reinterpret_cast<VNCEncodeRegionFlarn *>(VNCEncodeRegionFlarn_Create(&cfg.c)));
}

// Pins the two pure geometry functions, which need no encoder: how many slices a screen may have,
// and the pixel row where a slice starts.
TEST(VNCEncodeRegionFlarn, GeometryOfSlices)
{
   struct Case {
      uint32_t w, h, maxSlices;
   };
   // 1920x1080 still has one slice and a single extra column gives two. 5120x2880 has no more than
   // 3840x2160, and 3840x16 gets one because it has just one row of 16-pixel blocks.
   const Case cases[] = {{1920, 1080, 1}, {2560, 1600, 2}, {5120, 2880, 4},
                         {3840, 16, 1},   {3840, 2160, 4}, {1921, 1080, 2}};
   for (const Case &k : cases) {
      EXPECT_EQ(VNCEncodeRegionFlarnMaxSlices(k.w, k.h), k.maxSlices) << k.w << "x" << k.h;
   }
   // 1080 rows in two slices: 540 rounded up to 544.
   EXPECT_EQ(VNCEncodeRegionFlarnSliceTop(1080, 0, 2), 0u);
   EXPECT_EQ(VNCEncodeRegionFlarnSliceTop(1080, 1, 2), 544u);
   // Four slices of 49 rows: whole block rows, none empty.
   const uint32_t tops[] = {0, 16, 32, 48};
   // 49 rows make four block rows, so each slice gets one. The even shares 12.25, 24.5 and 36.75
   // round up to 16, 32 and 48, which leaves the last slice a single pixel row.
   for (uint32_t i = 0; i < 4; i++) {
      EXPECT_EQ(VNCEncodeRegionFlarnSliceTop(49, i, 4), tops[i]);
   }
}

// Checks the mapping from JPEG quality to QP, then how an encoder builds its QP range from the
// configuration. The scales run in opposite directions: the highest quality gives the lowest QP.
TEST(VNCEncodeRegionFlarn, NearestQpAndQpRange)
{
   // Pairs of quality and expected QP. 28 and 27 sit on either side of the step from 7 to 8, and
   // the ends stay within 1 to 8.
   const int32_t nearest[][2] = {{100, 1}, {90, 1}, {80, 2}, {62, 3}, {55, 3}, {50, 4},
                                 {42, 5},  {28, 7}, {27, 8}, {25, 8}, {0, 8}};
   for (const auto &n : nearest) {
      EXPECT_EQ(VNCEncodeRegionFlarnNearestQp(n[0]), n[1]) << "quality " << n[0];
   }
   struct Case {
      uint8_t jpegMax, jpegMin, flarnMin, flarnMax;
      int32_t minQp, maxQp;
   };
   // A Flarn limit of 0 leaves the JPEG limit in force: 70 and 25 give QP 2 to 8. A set limit
   // replaces it, cut to 8 at most, so 12 becomes 8. If the maximum falls below the minimum it is
   // raised to it: qualities 40 and 90 map to 5 and 1 and give 5 to 5, and Flarn limits 3 and 2
   // give 3 to 3.
   const Case cases[] = {
       {90, 53, 0, 0, 1, 3},  {90, 50, 0, 0, 1, 4}, {70, 25, 0, 0, 2, 8}, {40, 90, 0, 0, 5, 5},
       {90, 25, 12, 0, 8, 8}, {90, 25, 3, 2, 3, 3}, {90, 25, 2, 6, 2, 6}, {90, 25, 0, 12, 1, 8},
   };
   Pool pool = makePool(2);
   for (const Case &k : cases) {
      Config cfg(64, 64, pool.get());
      VNCEncoderQuality &q = cfg.c.dynamicConfig.quality;
      q.jpegQualityMax = k.jpegMax;
      q.jpegQualityMin = k.jpegMin;
      q.flarnMinQp = k.flarnMin;
      q.flarnMaxQp = k.flarnMax;
      Encoder e = create(cfg);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->minQp, k.minQp) << (int)k.jpegMax << " " << (int)k.flarnMin;
      EXPECT_EQ(e->maxQp, k.maxQp) << (int)k.jpegMin << " " << (int)k.flarnMax;
   }
}

// Each case starts from the Config that allows everything and changes one or two settings, so a
// difference in the result comes from that change. Nothing is encoded here, only creation is
// checked.
TEST(VNCEncodeRegionFlarn, Negotiation)
{
   Pool pool = makePool(2);
   struct Case {
      const char *what;
      std::function<void(Config &)> change;
      bool created;
      int32_t version;
      // The expected flarnCaps right after creation. The cache set-up can still clear more bits,
      // as CacheSetUp shows.
      uint64_t caps;
      const char *logLine = nullptr; // a line the choice logs
   };
   // Without lossless mode the client's 0xa3f loses 0x800 and becomes 0x23f. Losing multislice on
   // a single screen also clears dynamic slices and the shared cache: 0x23f without 0x4, 0x20 and
   // 0x1 is 0x21a.
   const Case cases[] = {
       {"everything, one screen", [](Config &) {}, true, 3, 0x23f, "use YCoCg colorspace"},
       {"lossless keeps the blue-green-red planes",
        [](Config &c) { c.c.dynamicConfig.alwaysLossless = 1; }, true, 3, 0xa3f,
        "use BGR colorspace"},
       {"no slice pool: single head loses the shared cache",
        [](Config &c) { c.c.sliceThreadPool = nullptr; }, true, 3, 0x21a,
        "Disabling shared cache for single head."},
       {"no slice pool, two screens keep the shared cache",
        [](Config &c) {
           c.c.sliceThreadPool = nullptr;
           // A second screen is reason enough to share a cache even without slices, so bit 0x1
           // survives and the result is 0x21b instead of 0x21a.
           c.c.numScreens = 2;
        },
        true, 3, 0x21b},
       {"client without shared cache", [](Config &c) { c.c.clientFlarnCaps = 0xa3e; }, true, 3,
        0x21a},
       {"multislice off by configuration",
        [](Config &c) { c.c.dynamicConfig.allowFlarnMultislice = 0; }, true, 3, 0x21a},
       {"dynamic slices off", [](Config &c) { c.c.dynamicConfig.allowFlarnDynamicSlices = 0; },
        true, 3, 0x21f},
       {"disabled caps", [](Config &c) { c.c.dynamicConfig.flarnDisabledCaps = 0x8; }, true, 3,
        0x237},
       {"minimum QP above 3 drops delta coding",
        [](Config &c) { c.c.dynamicConfig.quality.flarnMinQp = 4; }, true, 3, 0x23d,
        "disable DELTA encoding with qpMinFlarnCodec > 3"},
       {"version 2 negotiates nothing", [](Config &c) { c.c.clientFlarnVersions = 0x20; }, true, 2,
        0},
       {"agent capped at version 2", [](Config &c) { c.c.dynamicConfig.flarnMaxVersion = 2; }, true,
        2, 0},
       {"disabled by config", [](Config &c) { c.c.dynamicConfig.allowFlarnCodec = 0; }, false, 0, 0,
        "RegEnc-Flarn: Flarn codec disabled by config."},
       {"client without FlarnCodecRect", [](Config &c) { c.caps.encodingCaps = 0; }, false, 0, 0},
       {"no common version", [](Config &c) { c.c.clientFlarnVersions = 0x1; }, false, 0, 0,
        "no overlap of supported FlarnCodec versions"},
       {"agent below version 2", [](Config &c) { c.c.dynamicConfig.flarnMaxVersion = 1; }, false, 0,
        0},
       {"tiny screen", [](Config &c) { c.c.rect.right = 15; }, false, 0, 0,
        "Flarn codec disabled for tiny screen."},
       {"BGR required, client without it",
        [](Config &c) {
           c.c.dynamicConfig.flarnRequireBGR = 1;
           // 0x23f is the full client mask without 0x800, the blue-green-red planes that the
           // configuration insists on.
           c.c.clientFlarnCaps = 0x23f;
        },
        false, 0, 0, "config requires BGR colorspace but no client support"},
       {"BGR required over version 2",
        [](Config &c) {
           // Building to lossless needs the blue-green-red planes too. Version 2 negotiates no
           // capabilities, so they cannot be agreed on and creation is refused, although version 2
           // alone would be accepted.
           c.c.dynamicConfig.buildToLossless = 1;
           c.c.clientFlarnVersions = 0x20;
        },
        false, 0, 0},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      Config cfg(64, 48, pool.get());
      k.change(cfg);
      // Must exist before create, since the lines looked for are logged while the encoder is being
      // created.
      vnctest::LogLines logs;
      Encoder e = create(cfg);
      if (k.logLine != nullptr) {
         EXPECT_TRUE(logs.has(k.logLine));
      }
      // For a refused case the test ends here, so the version and caps in its table row are not
      // compared.
      ASSERT_EQ(e != nullptr, k.created);
      if (e == nullptr) {
         continue;
      }
      EXPECT_EQ(e->head.type, (uint32_t)VNC_REGENC_FLARN);
      EXPECT_STREQ(VNCRegionEncoder_GetName(&e->head), "FlarnCodec");
      EXPECT_EQ(e->protocolVersion, k.version);
      EXPECT_EQ(e->flarnCaps, k.caps) << std::hex << e->flarnCaps;
      EXPECT_EQ(e->head.usesSharedCache, (k.caps & 1) != 0);
      EXPECT_EQ(e->head.allowMultipleInflightFrames, 1);
      // The encoder holds the pool only when multislice was agreed, even if the configuration
      // offered one.
      EXPECT_EQ(e->slicePool != nullptr, (k.caps & VNC_FLARN_CAP_MULTISLICE) != 0);
      EXPECT_EQ(e->head.sendCMFHeaders, nullptr);
   }
}

// Follows the second stage of set-up, where the encoder learns which cache it really gets.
// Capabilities agreed at creation are withdrawn here when the cache they depend on is absent: a
// single screen without the shared cache goes from 0x23f to 0x01a.
TEST(VNCEncodeRegionFlarn, CacheSetUp)
{
   Pool pool = makePool(2);
   // Sized for 4096 entries of 768 bytes, the count the shared case expects back in
   // cacheEntryCount.
   VNCFlarnL2Cache *l2 = VNCFlarnL2Cache_Create(4096ull * 768, 0, false);
   struct Case {
      const char *what;
      bool withPool;
      uint32_t privateKiB;
      bool passShared;
      uint32_t entries;
      bool shared;
      uint64_t caps;
      uint8_t singleCache;
   };
   // 320 x 240 needs 393.75 KiB of private cache.
   const Case cases[] = {
       {"shared cache", true, 0, true, 4096, true, 0x23f, 1},
       {"private cache", true, 1024, false, 1365, false, 0x01a, 0},
       {"private cache too small", true, 393, false, 0, false, 0x01a, 0},
       {"private cache just enough", true, 394, false, 525, false, 0x01a, 0},
       {"no cache", true, 0, false, 0, false, 0x01a, 0},
       {"a shared cache the stream cannot announce", false, 1024, true, 1365, false, 0x01a, 0},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      Config cfg(320, 240, k.withPool ? pool.get() : nullptr);
      Encoder e = create(cfg);
      ASSERT_NE(e, nullptr);
      // The last case passes the shared cache to an encoder that lost bit 0x1 for want of a slice
      // pool. It falls back to its 1024 KiB of private cache, because the client would not know
      // about the shared one.
      VNCRegionEncoder_InitUpdateCache(&e->head, 0, 0, 0, k.privateKiB, 0,
                                       k.passShared ? l2 : nullptr);
      EXPECT_EQ(e->cacheEntryCount, k.entries);
      EXPECT_EQ(e->sharedCache != nullptr, k.shared);
      EXPECT_EQ(e->flarnCaps, k.caps) << std::hex << e->flarnCaps;
      EXPECT_EQ(e->singleCacheWhenOneSlice, k.singleCache);
      // The per-screen cache state exists only when there are entries for it to refer to.
      EXPECT_EQ(e->screenState != nullptr, k.entries != 0);
      EXPECT_EQ(e->head.usesSharedCache, k.shared);
      EXPECT_EQ(e->planeStride, 320u);
      EXPECT_EQ(e->planeSize, 320u * 240);
      // All 300 blocks of 16x16 start out dirty, so the first frame sends the whole screen.
      EXPECT_EQ(VNCBitmask_PopCount(e->dirtyAccum), 20u * 15);
   }
   {
      // Padded planes and the slice limit of a large screen.
      Config cfg(2560, 1600, pool.get());
      // The width is 2657 - 100 = 2557, which checks that the size comes from both edges and that
      // the stride is padded up to 2560.
      cfg.c.rect = {100, 0, 2660 - 3, 1600};
      Encoder e = create(cfg);
      ASSERT_NE(e, nullptr);
      VNCRegionEncoder_InitUpdateCache(&e->head, 0, 0, 0, 0, 0, l2);
      EXPECT_EQ(e->planeStride, 2560u);
      EXPECT_EQ(e->blockRows, 100u);
      EXPECT_EQ(e->maxSlices, 2u);
      Config small(1000, 20, pool.get());
      Encoder f = create(small);
      VNCRegionEncoder_InitUpdateCache(&f->head, 0, 0, 0, 0, 0, l2);
      EXPECT_EQ(f->planeStride, 1024u);
      // The height is padded as well: 20 rows become two block rows, 32 pixel rows.
      EXPECT_EQ(f->planeSize, 1024u * 32);
   }
   // Both scopes above have already destroyed their encoders, which hold a pointer to this cache.
   VNCFlarnL2Cache_Destroy(l2);
}

// A resize before the cache set-up only takes the new size, which the set-up then allocates.
TEST(VNCEncodeRegionFlarn, ResizeBeforeCacheSetUp)
{
   Pool pool = makePool(2);
   VNCFlarnL2Cache *l2 = VNCFlarnL2Cache_Create(1024ull * 768, 0, false);
   Config cfg(64, 48, pool.get());
   Encoder e = create(cfg);
   ASSERT_NE(e, nullptr);
   // Width 100 and height 64, at an offset, so that mistaking right or bottom for a size would
   // show up.
   const Rect r = {10, 20, 110, 84};
   ASSERT_EQ(VNCRegionEncoder_Resize(&e->head, &r), 1);
   // No planes yet: allocation is left to the cache set-up, which must use the new 100x64 and not
   // the 64x48 of creation.
   EXPECT_EQ(e->planesA, nullptr);
   VNCRegionEncoder_InitUpdateCache(&e->head, 0, 0, 0, 0, 0, l2);
   EXPECT_EQ(e->width, 100u);
   EXPECT_EQ(e->blockRows, 4u);
   EXPECT_EQ(e->planeStride, 128u);
   EXPECT_EQ(VNCBitmask_GetPixelWidth(e->dirtyAccum), 100u);
   // The encoder goes first because it still points at the shared cache destroyed next.
   e.reset();
   VNCFlarnL2Cache_Destroy(l2);
}

// ---- Sessions through the display-server double ----

TEST(VNCEncodeRegionFlarnSession, ScreensDecodeInTheClient)
{
   Pool pool = makePool(4);
   struct Case {
      const char *what;
      std::vector<Rect> screens;
      bool pool;
      uint32_t sharedEntries;
      uint32_t privateKiB;
      bool lossless;
      uint64_t caps;
      uint32_t version = 3; // the client's highest
   };
   // The caps combine both earlier stages. A lossless single screen on a private cache keeps 0x800
   // and ends at 0x81a, the lossy one at 0x01a, and version 2 has none at all.
   const Case cases[] = {
       {"one screen, private cache", {{0, 0, 200, 136}}, false, 0, 4096, true, 0x81a},
       {"protocol version 2", {{0, 0, 200, 136}}, false, 0, 4096, false, 0, 2},
       {"one screen, no cache, lossy", {{0, 0, 200, 136}}, false, 0, 0, false, 0x01a},
       {"one screen, slices and shared cache", {{0, 0, 200, 136}}, true, 2048, 0, true, 0xa3f},
       {"two screens, shared cache",
        {{0, 0, 200, 136}, {200, 0, 344, 104}},
        false,
        4096,
        0,
        true,
        0xa1b},
       {"two screens, slices, lossy",
        {{0, 0, 200, 136}, {200, 0, 344, 104}},
        true,
        4096,
        0,
        false,
        0x23f},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      Session x(k.screens, k.pool ? pool.get() : nullptr, k.sharedEntries, k.privateKiB,
                k.lossless);
      // Set before start, because the version is settled when the encoders are created.
      x.s.client.options.flarnMaxProtocolVersion = k.version;
      ASSERT_NO_FATAL_FAILURE(x.start());
      for (size_t i = 0; i < k.screens.size(); i++) {
         EXPECT_EQ(x.enc(i)->flarnCaps, k.caps) << std::hex << x.enc(i)->flarnCaps;
         EXPECT_EQ(x.enc(i)->protocolVersion, (int32_t)k.version);
      }
      // The first update: exactly one stream init per screen, then the whole screen.
      ASSERT_NO_FATAL_FAILURE(x.update(false));
      for (size_t i = 0; i < k.screens.size(); i++) {
         const std::vector<uint32_t> got = kinds(x.s, i);
         ASSERT_GE(got.size(), 2u);
         EXPECT_EQ(got[0], (uint32_t)VNC_FLARN_RECT_STREAM_INIT);
         for (size_t j = 1; j < got.size(); j++) {
            EXPECT_EQ(got[j], (uint32_t)VNC_FLARN_RECT_FRAME_DATA);
         }
         // One slice even with a pool: the screens are too small for more.
         EXPECT_EQ(x.enc(i)->sliceCount, 1u);
      }
      for (int f = 0; f < 6; f++) {
         ASSERT_NO_FATAL_FAILURE(x.update(true));
         for (size_t i = 0; i < k.screens.size(); i++) {
            for (uint32_t kind : kinds(x.s, i)) {
               EXPECT_EQ(kind, (uint32_t)VNC_FLARN_RECT_FRAME_DATA);
            }
         }
         if (k.lossless) {
            ASSERT_TRUE(x.s.showsExactly(x.views)) << "frame " << f;
         }
      }
      // Idle: refinement until nothing is due, then frames write nothing.
      for (int f = 0; f < 40; f++) {
         // Refinement is paced by time, so the clock moves on a second per idle update instead of
         // the test waiting.
         x.t += 1.0;
         ASSERT_NO_FATAL_FAILURE(x.update(false));
      }
      if (k.lossless) {
         EXPECT_TRUE(x.s.showsExactly(x.views));
      } else {
         EXPECT_LT(x.s.meanSquaredError(x.views), 2.0);
      }
      ASSERT_NO_FATAL_FAILURE(x.update(false));
      for (size_t i = 0; i < k.screens.size(); i++) {
         EXPECT_TRUE(x.s.screenRects[i].empty()) << "screen " << i;
         uint32_t state = 9;
         double when = 0;
         VNCRegionEncoder_GetEncodeState(x.s.encoders[i], &state, &when);
         EXPECT_EQ(state, (uint32_t)VNC_REGENC_STATE_IDLE);
         const VNCEncodeRegionFlarn *e = x.enc(i);
         // The calls are 1 first update, 6 changed frames, 40 idle ones and 1 last: 48. Only the
         // first and the six changed ones had dirty blocks, hence 7. Output beyond those comes
         // from refinement, which lossy streams must have used.
         EXPECT_EQ(e->encodeCalls, 48u);
         EXPECT_EQ(e->dirtyFrames, 7u);
         EXPECT_GE(e->outputFrames, 7u);
         EXPECT_EQ(e->outputFrames, e->dirtyFrames + e->boostFrames);
         if (!k.lossless) {
            EXPECT_GT(e->boostFrames, 0u) << "screen " << i;
         }
      }
   }
}

// Dynamic slices: the load moves one slice to several and back, each change announced by one
// modify-slices rectangle the client follows; no second change within five seconds.
TEST(VNCEncodeRegionFlarnSession, SliceChangesFollowTheLoad)
{
   Pool pool = makePool(4);
   Session x({{0, 0, 176, 120}}, pool.get(), 2048, 0, true);
   ASSERT_NO_FATAL_FAILURE(x.start());
   ASSERT_NO_FATAL_FAILURE(x.update(false));
   VNCEncodeRegionFlarn *e = x.enc(0);
   ASSERT_EQ(e->sliceCount, 1u);
   // A small screen has one slice; pretend it may have four, under a sustained high load.
   e->maxSlices = 4;
   // The last low-load frame now lies 11 dirty frames back, which counts as sustained load, and
   // the change time of -100 puts the last slice change well outside the five-second wait.
   e->dirtyFrames = 30;
   e->lastLowLoadFrame = 19;
   e->lastSliceChange = -100;
   ASSERT_NO_FATAL_FAILURE(x.update(true));
   std::vector<uint32_t> got = kinds(x.s, 0);
   ASSERT_FALSE(got.empty());
   // The new layout has to come before the frame data that is cut to it, or the client would
   // decode with the old slices.
   EXPECT_EQ(got[0], (uint32_t)VNC_FLARN_RECT_MODIFY_SLICES);
   EXPECT_EQ(std::count(got.begin(), got.end(), (uint32_t)VNC_FLARN_RECT_MODIFY_SLICES), 1);
   ASSERT_EQ(e->sliceCount, 4u);
   // 120 rows are 7.5 block rows, so the even shares 30, 60 and 90 round up to 32, 64 and 96. The
   // last slice keeps the remaining 24 rows.
   const uint32_t tops[] = {0, 32, 64, 96};
   for (uint32_t i = 0; i < 4; i++) {
      EXPECT_EQ(e->sliceTop[i], tops[i]);
   }
   EXPECT_EQ(e->sliceHeight[3], 24u);
   EXPECT_TRUE(x.s.showsExactly(x.views));
   for (int f = 0; f < 4; f++) {
      ASSERT_NO_FATAL_FAILURE(x.update(true));
      ASSERT_TRUE(x.s.showsExactly(x.views)) << "frame " << f;
   }
   // Low load, but the last change is recent.
   e->lastHighLoadFrame = 0;
   e->dirtyFrames = 100;
   ASSERT_NO_FATAL_FAILURE(x.update(true));
   EXPECT_EQ(e->sliceCount, 4u);
   got = kinds(x.s, 0);
   EXPECT_EQ(std::count(got.begin(), got.end(), (uint32_t)VNC_FLARN_RECT_MODIFY_SLICES), 0);
   // Five seconds later it goes back to one slice.
   e->lastSliceChange -= 6;
   ASSERT_NO_FATAL_FAILURE(x.update(true));
   got = kinds(x.s, 0);
   ASSERT_FALSE(got.empty());
   EXPECT_EQ(got[0], (uint32_t)VNC_FLARN_RECT_MODIFY_SLICES);
   EXPECT_EQ(e->sliceCount, 1u);
   for (int f = 0; f < 3; f++) {
      ASSERT_NO_FATAL_FAILURE(x.update(true));
      ASSERT_TRUE(x.s.showsExactly(x.views)) << "frame " << f;
   }
}

// Antialiased text: strokes in a few grey levels and colours, the content of the palette tool.
void fillShadedText(TestFrame &f, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t seed)
{
   static const uint32_t kInk[] = {0x00202020, 0x00606060, 0x00a0a0a0, 0x00c04020, 0x002040c0};
   TestRandom rnd(seed);
   f.fill(x, y, w, h, 0x00f4f0ec);
   // Only whole 16-row lines and whole 8-pixel cells get strokes; a remainder at the bottom or
   // right stays background.
   for (int32_t line = y; line + 16 <= y + h; line += 16) {
      for (int32_t cell = x; cell + 8 <= x + w; cell += 8) {
         for (int s = 0; s < 4; s++) {
            // One random value supplies position, size and ink. For v = 0x1234 the stroke starts
            // at cell + 5, line + 4, is 1 wide and 5 high, and uses ink 1. Vertically a stroke
            // stays in its line, since 2 + 9 + 5 is 16.
            const uint32_t v = rnd.next();
            f.fill(cell + 1 + (int32_t)(v % 6), line + 2 + (int32_t)((v >> 3) % 10),
                   1 + (int32_t)((v >> 7) % 3), 1 + (int32_t)((v >> 9) % 5), kInk[(v >> 12) % 5]);
         }
      }
   }
}

// A resize is announced by one resize rectangle; the client follows it with the slices, the
// planes and the cache state the encoder starts over with, and keeps what outlives the size (the
// palette tool's tables), as the encoder does.
TEST(VNCEncodeRegionFlarnSession, ResizeIsAnnouncedOnce)
{
   Pool pool = makePool(4);
   for (bool lossless : {true, false}) {
      SCOPED_TRACE(lossless ? "lossless" : "lossy");
      Session x({{0, 0, 160, 112}}, pool.get(), 2048, 0, lossless);
      ASSERT_NO_FATAL_FAILURE(x.start());
      for (uint32_t f = 0; f < 4; f++) {
         fillShadedText(x.frames[0], 0, 0, 160, 112, 10 + f);
         ASSERT_NO_FATAL_FAILURE(x.update(false));
         // The frame is painted directly, so all blocks are marked dirty for the update that
         // follows.
         VNCBitmask_Set(x.enc(0)->dirtyAccum);
      }
      VNCRegionEncoder *head = x.s.encoders[0];
      // Refusals and a move leave the stream as it was.
      const Rect tiny = {0, 0, 15, 112};
      EXPECT_EQ(VNCRegionEncoder_Resize(head, &tiny), 0);
      const Rect moved = {0, 0, 160, 112};
      // The size is unchanged, so the call succeeds and the next update must carry no resize
      // rectangle, just kind 0.
      EXPECT_EQ(VNCRegionEncoder_Resize(head, &moved), 1);
      ASSERT_NO_FATAL_FAILURE(x.update(true));
      EXPECT_EQ(kinds(x.s, 0), std::vector<uint32_t>(kinds(x.s, 0).size(), 0u));

      const Rect bigger = {0, 0, 232, 150};
      // The client learns the new topology before the encoder is resized, so it knows the larger
      // screen by the time the resize rectangle arrives.
      x.s.screens = {bigger};
      ASSERT_NO_FATAL_FAILURE(x.s.sendTopology());
      ASSERT_EQ(VNCRegionEncoder_Resize(head, &bigger), 1);
      VNCEncodeRegionFlarn *e = x.enc(0);
      EXPECT_EQ(e->width, 232u);
      EXPECT_EQ(e->blockRows, 10u);
      // Zero means the slices are not laid out yet; the next update does that for the new size.
      EXPECT_EQ(e->sliceCount, 0u);
      x.frames[0] = TestFrame(232, 150, 0x00102030);
      fillShadedText(x.frames[0], 4, 4, 220, 140, 99);
      x.views[0] = &x.frames[0];
      ASSERT_NO_FATAL_FAILURE(x.update(false));
      std::vector<uint32_t> got = kinds(x.s, 0);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0], (uint32_t)VNC_FLARN_RECT_RESIZE);
      EXPECT_EQ(std::count(got.begin(), got.end(), (uint32_t)VNC_FLARN_RECT_RESIZE), 1);
      // A resize continues the stream. A second stream init would make the client drop the palette
      // tables that both ends are meant to keep.
      EXPECT_EQ(std::count(got.begin(), got.end(), (uint32_t)VNC_FLARN_RECT_STREAM_INIT), 0);
      const WireRect &r = x.s.screenRects[0][0];
      EXPECT_EQ(r.w, 232);
      EXPECT_EQ(r.h, 150);
      for (int f = 0; f < 3; f++) {
         fillShadedText(x.frames[0], 16, 16, 160, 96, 200 + (uint32_t)f);
         VNCBitmask_Set(e->dirtyAccum);
         ASSERT_NO_FATAL_FAILURE(x.update(false));
         got = kinds(x.s, 0);
         EXPECT_EQ(std::count(got.begin(), got.end(), (uint32_t)VNC_FLARN_RECT_RESIZE), 0);
         if (lossless) {
            ASSERT_TRUE(x.s.showsExactly(x.views)) << "frame " << f;
         }
      }
      for (int f = 0; f < 20; f++) {
         x.t += 1.0;
         ASSERT_NO_FATAL_FAILURE(x.update(false));
      }
      EXPECT_LT(x.s.meanSquaredError(x.views), lossless ? 0.0001 : 2.0);
   }
}

// A single screen on a private cache ends set-up without bit 0x200, unlike the session above that
// could resize. The call must return 0 and leave the width at 160.
TEST(VNCEncodeRegionFlarnSession, ResizeNeedsTheCapability)
{
   Session x({{0, 0, 160, 112}}, nullptr, 0, 4096, true);
   ASSERT_NO_FATAL_FAILURE(x.start());
   const Rect bigger = {0, 0, 232, 150};
   EXPECT_EQ(VNCRegionEncoder_Resize(x.s.encoders[0], &bigger), 0);
   EXPECT_EQ(x.enc(0)->width, 160u);
}

// The display server's reset (contexts go, the shared cache stays) and close (both go) let new
// encoders start their streams again.
TEST(VNCEncodeRegionFlarnSession, NewStreamsAfterResetAndClose)
{
   Pool pool = makePool(4);
   for (uint16_t kind : {VNC_FLARN_RECT_RESET, VNC_FLARN_RECT_CLOSE}) {
      SCOPED_TRACE(kind);
      Session x({{0, 0, 144, 96}, {144, 0, 256, 80}}, pool.get(), 2048, 0, true);
      ASSERT_NO_FATAL_FAILURE(x.start());
      for (int f = 0; f < 3; f++) {
         ASSERT_NO_FATAL_FAILURE(x.update(true));
      }
      ASSERT_TRUE(x.s.showsExactly(x.views));
      // The encoders go before the control message and before the shared cache, which they point
      // at.
      x.s.destroyEncoders();
      ASSERT_NO_FATAL_FAILURE(x.s.sendCodecControl(kind));
      if (kind == VNC_FLARN_RECT_CLOSE) {
         VNCFlarnL2Cache_Destroy(x.s.sharedCache);
         x.s.sharedCache = nullptr;
         x.s.makeSharedCache(2048, 0);
         // After a close the client has dropped its shared cache too, so the fresh one must be
         // announced again. After a reset both ends keep theirs and this step is left out.
         x.s.codecSetupSent = false;
      }
      ASSERT_NO_FATAL_FAILURE(x.s.createEncoders());
      for (TestFrame &f : x.frames) {
         fillText(f, 0, 0, (int32_t)f.width, (int32_t)f.height, 1234);
      }
      ASSERT_NO_FATAL_FAILURE(x.update(false));
      for (size_t i = 0; i < 2; i++) {
         std::vector<uint32_t> got = kinds(x.s, i);
         ASSERT_FALSE(got.empty());
         EXPECT_EQ(got[0], (uint32_t)VNC_FLARN_RECT_STREAM_INIT);
      }
      for (int f = 0; f < 3; f++) {
         ASSERT_NO_FATAL_FAILURE(x.update(true));
         // Exact frames show that both ends still agree on the cache contents, whether kept or
         // started over.
         ASSERT_TRUE(x.s.showsExactly(x.views)) << "frame " << f;
      }
   }
}

} // namespace
