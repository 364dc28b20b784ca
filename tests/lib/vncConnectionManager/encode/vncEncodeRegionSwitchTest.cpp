// The startup, static and switching region encoders and the debug utilities. The switching
// encoder's children are recording fakes installed in the creators table; frames alternate
// between text-like and video-like content in a hot region.

#include "videoTestSupport.h"
#include "vncEncodeRegionInt.h"
#include "vncEncodeRegionTypes.h"
#include "vncEncodeRegionUtil.h"
#include "vncEncodeRegionVideoInt.h"
#include "vncEncodeTightRect.h"
#include "vncError.h"
#include "vncTestSupport.h"

#include <gtest/gtest.h>

#include <random>

using namespace videotest;

namespace {

// ---- Startup and static ----

TEST(StartupEncoder, BlackFillOnEveryEncode)
{
   // The region is 300 x 200 at x = 100, so a rectangle written with region coordinates instead of
   // screen ones would show up. Creation is refused twice, once for the missing capability and
   // once for the exclusion flag, before the version that works.
   Config cfg(300, 200);
   cfg.c.rect = {100, 0, 400, 200};
   cfg.caps.encodingCaps = 0;
   EXPECT_EQ(VNCEncodeRegionStartup_Create(&cfg.c), nullptr) << "needs TightPNGRect";
   cfg.caps.encodingCaps = 1ull << VNC_CAP_TIGHT_PNG_RECT | 1ull << VNC_CAP_ACTIVE_REGION;
   cfg.c.excludeStartup = 1;
   EXPECT_EQ(VNCEncodeRegionStartup_Create(&cfg.c), nullptr);
   cfg.c.excludeStartup = 0;
   VNCRegionEncoder *e = VNCEncodeRegionStartup_Create(&cfg.c);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->type, (uint32_t)VNC_REGENC_STARTUP);
   Desktop d(300, 200);
   // The second pass has to give the same bytes as the first: this encoder has no notion of an
   // unchanged screen and stays idle afterwards.
   for (int i = 0; i < 2; i++) {
      Buf buf;
      VNCRegionEncoderFrame f = frameOf(d, nullptr, sysNow());
      ASSERT_EQ(VNCRegionEncoder_Encode(e, &f, &buf.b), VNC_SUCCESS);
      EXPECT_EQ(e->encodeState, (uint32_t)VNC_REGENC_STATE_IDLE);
      ASSERT_EQ(buf.b.rectCount, 2u);
      // The fill is the last rectangle: a 12-byte header (x, y, width, height of two bytes each,
      // then a four-byte encoding) plus one control byte and three colour bytes make 16. Counting
      // back from the end avoids depending on the size of the ActiveRegion rectangle in front.
      const uint8_t *fill = buf.b.data + buf.b.used - 16;
      EXPECT_EQ(be(fill, 2), 100u);
      EXPECT_EQ(be(fill + 4, 2), 300u);
      EXPECT_EQ(be(fill + 6, 2), 200u);
      EXPECT_EQ((int32_t)be(fill + 8, 4), -260);
      EXPECT_EQ(fill[12], 0x80);
      EXPECT_EQ(fill[13] | fill[14] | fill[15], 0);
      EXPECT_EQ((int32_t)be(buf.b.data + 8, 4), 0x4b4c5686) << "ActiveRegion first";
   }
   VNCRegionEncoder_Destroy(e);
}

// The 20 pixel rows split into one block row of 16 and a clipped one of 4. The missing mask on the
// first frame stands for the whole screen, unlike the empty mask at the end, which produces no
// output.
TEST(StaticEncoder, RawSpansOfTheChangedBlocks)
{
   Config cfg(40, 20);
   cfg.c.rect = {1000, 500, 1040, 520};
   VNCRegionEncoder *e = VNCEncodeRegionStatic_Create(&cfg.c);
   ASSERT_NE(e, nullptr);
   Desktop d(40, 20);
   d.step(3);
   Buf buf;
   VNCRegionEncoderFrame f = frameOf(d, nullptr, sysNow());
   ASSERT_EQ(VNCRegionEncoder_Encode(e, &f, &buf.b), VNC_SUCCESS);
   // The whole screen first: two block rows, each one span (40 and 16 pixels tall... clipped).
   ASSERT_EQ(buf.b.rectCount, 2u);
   EXPECT_EQ(be(buf.b.data, 2), 1000u);
   EXPECT_EQ(be(buf.b.data + 2, 2), 500u);
   EXPECT_EQ(be(buf.b.data + 4, 2), 40u);
   EXPECT_EQ(be(buf.b.data + 6, 2), 16u);
   EXPECT_EQ(memcmp(buf.b.data + 12, d.pixels(), 40 * 4), 0);
   // Skips the first rectangle: 12 header bytes plus 40 * 16 pixels of 4 bytes, 2572 in all. Its
   // pixels start at row 16 of the desktop, and its screen position is 500 + 16 = 516.
   const uint8_t *second = buf.b.data + 12 + 40 * 16 * 4;
   EXPECT_EQ(be(second + 2, 2), 516u);
   EXPECT_EQ(be(second + 6, 2), 4u);
   EXPECT_EQ(memcmp(second + 12, d.pixels() + 16 * 40 * 4, 40 * 4), 0);
   // Then only what changed; nothing at all for an empty mask.
   Mask dirty = makeMask(40, 20);
   // Block column 2 starts at pixel 32, so x is 1000 + 32 = 1032, and just 40 - 32 = 8 pixels are
   // left of its 16.
   VNCBitmask_SetBlock(dirty.get(), 2, 1);
   buf.reset();
   f.dirtyMask = dirty.get();
   ASSERT_EQ(VNCRegionEncoder_Encode(e, &f, &buf.b), VNC_SUCCESS);
   ASSERT_EQ(buf.b.rectCount, 1u);
   EXPECT_EQ(be(buf.b.data, 2), 1032u);
   EXPECT_EQ(be(buf.b.data + 4, 2), 8u);
   buf.reset();
   VNCBitmask_Clear(dirty.get());
   ASSERT_EQ(VNCRegionEncoder_Encode(e, &f, &buf.b), VNC_SUCCESS);
   EXPECT_EQ(buf.b.used, 0u);
   EXPECT_EQ(e->encodeState, (uint32_t)VNC_REGENC_STATE_IDLE);
   VNCRegionEncoder_Destroy(e);
}

TEST(IntelEncoder, CreatesNothing)
{
   Config cfg(64, 64);
   EXPECT_EQ(VNCEncodeRegionIntel_Create(&cfg.c, 0, 1), nullptr);
   VNCNvEncHWCaps caps;
   // The pattern shows whether the query writes the field. It must stay 0x5a, so a caller has to
   // set the structure to known values before asking.
   memset(&caps, 0x5a, sizeof caps);
   VNCEncodeRegionIntel_QueryCaps(0, &cfg.c.dynamicConfig, &caps);
   EXPECT_EQ(caps.h264YUV444, 0x5a);
}

// The framework's default table holds these types: startup first, static as the last resort.
TEST(DefaultCreators, StartupFirstStaticLast)
{
   Config cfg(64, 64);
   memset(&cfg.c.dynamicConfig.quality, 0xff, sizeof cfg.c.dynamicConfig.quality);
   cfg.c.dynamicConfig.quality.qualityLevel = 3;
   cfg.caps.encodingCaps = 1ull << VNC_CAP_TIGHT_PNG_RECT;
   VNCRegionEncoder *e = VNCRegionEncoder_Create(&cfg.c);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->type, (uint32_t)VNC_REGENC_STARTUP);
   VNCRegionEncoder_Destroy(e);
   // With the same client and settings, leaving out the startup encoder makes creation fall
   // through to the static one, so a client with few abilities still gets an encoder.
   cfg.c.excludeStartup = 1;
   e = VNCRegionEncoder_Create(&cfg.c);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->type, (uint32_t)VNC_REGENC_STATIC);
   VNCRegionEncoder_Destroy(e);
}

// ---- Block entropy ----

TEST(SwitchEntropy, Table)
{
   std::vector<uint8_t> px(16 * 16 * 4, 0);
   EXPECT_DOUBLE_EQ(VNCEncodeRegionSwitchBlockEntropy(px.data(), 64, 16, 16), 0.0) << "one colour";
   // Four values, 64 pixels each: every share is 1, so the entropy is 0.
   for (int i = 0; i < 256; i++) {
      memset(&px[(size_t)i * 4], (i % 4) * 60, 3);
   }
   EXPECT_DOUBLE_EQ(VNCEncodeRegionSwitchBlockEntropy(px.data(), 64, 16, 16), 0.0);
   // Two values, 192 and 64 pixels: -(1/3) log2(1/3).
   for (int i = 0; i < 256; i++) {
      // The common colour has share 192 / 192 = 1 and adds 0; the other has 64 / 192 = 1/3 and
      // adds log2(3) / 3, about 0.53.
      memset(&px[(size_t)i * 4], i % 4 == 0 ? 90 : 0, 3);
   }
   EXPECT_NEAR(VNCEncodeRegionSwitchBlockEntropy(px.data(), 64, 16, 16), std::log2(3.0) / 3, 1e-12);
   std::mt19937 rng(1);
   for (uint8_t &b : px) {
      b = (uint8_t)rng();
   }
   // A true entropy of 256 pixels could not exceed log2(256) = 8. With shares relative to the
   // largest count it can: each colour at half that count adds 0.5 on its own.
   EXPECT_GT(VNCEncodeRegionSwitchBlockEntropy(px.data(), 64, 16, 16), 8.0);
   // A clipped block of 15 different values: every bin holds the largest count.
   EXPECT_DOUBLE_EQ(VNCEncodeRegionSwitchBlockEntropy(px.data(), 64, 3, 5), 0.0);
}

// ---- Switching encoder over fakes ----

struct Child {
   VNCRegionEncoder head;
   std::vector<uint32_t> dirtyCounts;
   uint32_t marker;
};

// The two children differ in all they return: the text child (marker 1) ends idle with success,
// the video child ends in refine with a retry code. That lets the tests see whose result and state
// the switching encoder passes on. The marker is written in the machine's own byte order, four
// bytes per call.
int32_t childEncode(VNCRegionEncoder *e, const VNCRegionEncoderFrame *f, VNCEncodeBuf *buf)
{
   auto *c = reinterpret_cast<Child *>(e);
   c->dirtyCounts.push_back(VNCBitmask_PopCount(f->dirtyMask));
   uint8_t *p = VNCEncodeBufExpand(buf, 4);
   memcpy(p, &c->marker, 4);
   e->encodeState = c->marker == 1 ? VNC_REGENC_STATE_IDLE : VNC_REGENC_STATE_REFINE;
   e->stateTime = 42.0;
   return c->marker == 1 ? VNC_SUCCESS : VNC_ERR_RETRY;
}

void childDestroy(VNCRegionEncoder *e)
{
   delete reinterpret_cast<Child *>(e);
}

// Globals because the creators are plain function pointers and their lambdas cannot capture
// anything. The children belong to the switching encoder, so these pointers are invalid once it is
// destroyed and must be read before that.
Child *gText;
Child *gVideo;
bool gVideoFails;

VNCRegionEncoder *makeChild(const VNCRegionEncoderConfig *c, uint32_t type, uint32_t marker,
                            Child **slot)
{
   auto *ch = new Child();
   // The common initialisation comes first; the type, callbacks and flag set afterwards would
   // otherwise risk being overwritten. Both children allow several frames in flight, which the
   // switching encoder is later expected to report as well.
   VNCRegionEncoderInit(&ch->head, c, 0, 0);
   ch->head.type = type;
   ch->head.encode = childEncode;
   ch->head.destroy = childDestroy;
   ch->head.allowMultipleInflightFrames = 1;
   ch->marker = marker;
   *slot = ch;
   return &ch->head;
}

VNCRegionEncoderCreators fakeCreators()
{
   // Entries not filled in stay null, so the adaptive and software H.264 children are the ones
   // this table can supply.
   VNCRegionEncoderCreators c = {};
   c.adaptive = [](const VNCRegionEncoderConfig *cfg) {
      return makeChild(cfg, VNC_REGENC_ADAPTIVE, 1, &gText);
   };
   c.softwareH264 = [](const VNCRegionEncoderConfig *cfg) {
      return gVideoFails ? nullptr : makeChild(cfg, VNC_REGENC_H264_420, 2, &gVideo);
   };
   return c;
}

class SwitchTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      gVideoFails = false;
      // The framework is given the address of a fixture member, so the table has to be put back in
      // TearDown before the fixture goes away.
      VNCRegionEncoderSetCreators(&creators_);
   }
   void TearDown() override { VNCRegionEncoderSetCreators(nullptr); }

   VNCRegionEncoder *create(Config &cfg)
   {
      cfg.c.dynamicConfig.allowAdaptive = 1;
      VNCRegionEncoderCaps caps = {};
      caps.softwareH264 = 1;
      return VNCEncodeRegionSwitch_Create(&cfg.c, &caps);
   }

   vnctest::LogLines log;

 private:
   VNCRegionEncoderCreators creators_ = fakeCreators();
};

// Video-like pixels (noise) or text-like ones (two colours) in the left half of the screen.
void paint(Desktop &d, bool video, uint32_t seed)
{
   std::mt19937 rng(seed);
   for (uint32_t y = 0; y < d.height(); y++) {
      for (uint32_t x = 0; x < d.width() / 2; x++) {
         const uint8_t v = video ? (uint8_t)rng() : ((x + y + seed) % 5 ? 255 : 0);
         d.put(x, y, v, video ? (uint8_t)rng() : v, video ? (uint8_t)rng() : v);
      }
   }
}

// The adaptive creator still works here, so the failure comes from the video child alone: an
// encoder with a single child must not be handed out.
TEST_F(SwitchTest, MissingChildFailsCreation)
{
   Config cfg(64, 64);
   gVideoFails = true;
   EXPECT_EQ(create(cfg), nullptr);
   EXPECT_TRUE(log.has("VNCEncodeRegionSwitch_Create: could not create a child software video "
                       "encoder."));
}

TEST_F(SwitchTest, SwitchesByEntropyAtMostEveryOneAndAHalfSeconds)
{
   // 240 frames at 0.05 s make 12 s, in blocks of 80 frames or 4 s. Each block is longer than the
   // 1.5 s minimum between switches, so the encoder has time to follow the change of content. The
   // encoder starts as text.
   constexpr uint32_t kW = 256, kH = 128;
   Config cfg(kW, kH);
   VNCRegionEncoder *e = create(cfg);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->type, (uint32_t)VNC_REGENC_SWITCH_TEXT);
   EXPECT_EQ(e->allowMultipleInflightFrames, 1);
   Desktop d(kW, kH);
   Mask dirty = makeMask(kW, kH);
   VNCBitmask_SetXYWH(dirty.get(), 0, 0, kW / 2, kH);
   Buf buf;
   const double t0 = sysNow();
   std::vector<double> switches;
   uint32_t lastType = e->type;
   size_t endOfVideoBeforeText = 0;
   for (int n = 0; n < 240; n++) {
      const double t = t0 + n * 0.05;
      const bool video = (n / 80) % 2 == 0; // 4 s video, 4 s text, 4 s video
      paint(d, video, (uint32_t)n);
      buf.reset();
      VNCRegionEncoderFrame f = frameOf(d, dirty.get(), t);
      const int32_t rc = VNCRegionEncoder_Encode(e, &f, &buf.b);
      const bool isVideo = e->type == VNC_REGENC_SWITCH_VIDEO;
      EXPECT_EQ(rc, isVideo ? VNC_ERR_RETRY : VNC_SUCCESS);
      EXPECT_EQ(e->encodeState,
                isVideo ? (uint32_t)VNC_REGENC_STATE_REFINE : (uint32_t)VNC_REGENC_STATE_IDLE);
      if (e->type != lastType) {
         switches.push_back(t);
         if (!isVideo) {
            // End of video (20 bytes, flags 6), then the text child's output.
            ASSERT_EQ(buf.b.used, 24u);
            EXPECT_EQ((int32_t)be(buf.b.data + 8, 4), 0x4b4c5614);
            EXPECT_EQ(be(buf.b.data + 12, 2), 6u);
            EXPECT_EQ(be(buf.b.data + 16, 4), 0u);
            EXPECT_EQ(be(buf.b.data + 20, 4), be(reinterpret_cast<const uint8_t *>("\1\0\0\0"), 4));
            endOfVideoBeforeText++;
         }
         lastType = e->type;
      }
   }
   ASSERT_GE(switches.size(), 2u);
   // The run starts with text, so switches alternate video, text, video; each second one leaves
   // video, and integer division gives that number for odd totals too.
   EXPECT_EQ(endOfVideoBeforeText, switches.size() / 2);
   // t0 is read after creation, so the time measured from it can fall slightly short of 1.5 s; the
   // 0.05 s of slack covers that. Gaps between later switches come from the same frame times and
   // need none.
   EXPECT_GE(switches[0] - t0, 1.45) << "1.5 s after creation";
   for (size_t i = 1; i < switches.size(); i++) {
      EXPECT_GT(switches[i] - switches[i - 1], 1.5);
   }
   EXPECT_TRUE(log.has("RegEnc-Switch: 7 Screen 1 switching to h264 4:2:0 encoder."));
   EXPECT_TRUE(log.has("RegEnc-Switch: 7 Screen 1 switching to adaptive encoder."));
   VNCRegionEncoder_Destroy(e);
}

// The resting child's mask grows with every change and goes out whole when it becomes active.
TEST_F(SwitchTest, RestingChildAccumulatesChanges)
{
   constexpr uint32_t kW = 256, kH = 128;
   Config cfg(kW, kH);
   VNCRegionEncoder *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Desktop d(kW, kH);
   Mask dirty = makeMask(kW, kH);
   Buf buf;
   const double t0 = sysNow();
   int n = 0;
   // Video in a 4-block corner until the switch.
   while (e->type != VNC_REGENC_SWITCH_VIDEO && n < 200) {
      VNCBitmask_Clear(dirty.get());
      VNCBitmask_SetXYWH(dirty.get(), 0, 0, 32, 32);
      if (n == 3) {
         VNCBitmask_SetBlock(dirty.get(), 15, 7); // once, elsewhere
      }
      paint(d, true, (uint32_t)n);
      buf.reset();
      VNCRegionEncoderFrame f = frameOf(d, dirty.get(), t0 + 0.05 * n++);
      VNCRegionEncoder_Encode(e, &f, &buf.b);
   }
   ASSERT_EQ(e->type, (uint32_t)VNC_REGENC_SWITCH_VIDEO);
   // The video child's first frame: the whole screen it never sent (every block).
   ASSERT_FALSE(gVideo->dirtyCounts.empty());
   // 256 x 128 pixels are 16 x 8 = 128 blocks. The video child rested from the start with its
   // whole mask set, so its first frame must cover blocks that did not change during the run.
   EXPECT_EQ(gVideo->dirtyCounts.front(), 16u * 8);
   // The text child saw the whole screen first, then four blocks per frame, five once.
   EXPECT_EQ(gText->dirtyCounts.front(), 16u * 8);
   EXPECT_EQ(gText->dirtyCounts[3], 5u);
   EXPECT_EQ(gText->dirtyCounts[4], 4u);
   VNCRegionEncoder_Destroy(e);
}

// The pixels are noise, which would call for video, but no block is reported as changed. In 60
// frames over 6 s, four times the minimum interval, the encoder must stay with text. The text
// child still gets each frame, with the full screen first and an empty count after it.
TEST_F(SwitchTest, NoHotBlockChangesNothing)
{
   Config cfg(64, 64);
   VNCRegionEncoder *e = create(cfg);
   ASSERT_NE(e, nullptr);
   Desktop d(64, 64);
   paint(d, true, 1);
   Buf buf;
   const double t0 = sysNow();
   for (int n = 0; n < 60; n++) {
      buf.reset();
      VNCRegionEncoderFrame f = frameOf(d, nullptr, t0 + n * 0.1);
      ASSERT_EQ(VNCRegionEncoder_Encode(e, &f, &buf.b), VNC_SUCCESS);
   }
   EXPECT_EQ(e->type, (uint32_t)VNC_REGENC_SWITCH_TEXT);
   EXPECT_EQ(gText->dirtyCounts.size(), 60u);
   EXPECT_EQ(gText->dirtyCounts[1], 0u);
   VNCRegionEncoder_Destroy(e);
}

// ---- Debug utilities ----

TEST(EncodeRegionUtil, MatrixAndTimes)
{
   vnctest::LogLines log;
   const uint8_t m[6] = {1, 2, 3, 40, 50, 255};
   VNCEncodeRegionPrintMatrix("qp", m, 3, 2);
   EXPECT_TRUE(log.has("VNCENCODE 0 RegEnc-Util: qp - HEAD"));
   EXPECT_TRUE(log.has("VNCENCODE 0 RegEnc-Util: qp -   1   2   3 "));
   EXPECT_TRUE(log.has("VNCENCODE 0 RegEnc-Util: qp -  40  50 255 "));
   EXPECT_TRUE(log.has("VNCENCODE 0 RegEnc-Util: qp - TAIL"));
   VNCEncodeRegionTimes times = {};
   // The time list stops at 15 entries; the five extra calls must be ignored rather than written
   // past the end.
   for (int i = 0; i < 20; i++) {
      VNCEncodeRegionNoteTime(&times);
   }
   EXPECT_EQ(times.count, 15u);
   VNCEncodeRegionPrintTimes(&times, nullptr);
   EXPECT_TRUE(log.has("VNCENCODE 0 RegEnc-Util: Encode times detail (ms): "));
   EXPECT_TRUE(log.has(" - Total: "));
   EXPECT_EQ(VNCEncodeRegionCheckDebugHotkeys(), 0);
   // The variable starts non-null so the check proves that the call overwrites it. It is a local
   // copy, so setting it to null does not alter stdout itself.
   FILE *slot = stdout;
   VNCEncodeRegionOpenFile(&slot, "/tmp/never");
   EXPECT_EQ(slot, nullptr);
}

} // namespace
