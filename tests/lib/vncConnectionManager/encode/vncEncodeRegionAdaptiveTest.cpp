// The adaptive region encoder: the encodings it picks for a client, its quality clamps, the
// level that follows the bandwidth, copies of scrolled content in a safe order, fills, the
// refinement of an idle screen within its budget, update-cache replays, and whole sessions of
// one and two screens through a display-server double into the real client decoder.

#include "vncEncodeRegionAdaptiveInt.h"

#include "frameTestSupport.h"
#include "regionServerDouble.h"
#include "vncEncodeManager.h"
#include "vncEncodeRegionTypes.h"
#include "vncError.h"
#include "vncProtocol.h"
#include "vncTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

using regiontest::Buf;
using regiontest::ServerDouble;
using regiontest::WireRect;
using regiontest::wireRects;

namespace {

// Each argument is a bit position, not a ready mask: {1, 3} gives 2 | 8 = 10. The 64-bit one keeps
// positions above 31 in range; a position has to stay below 64. A repeated position changes
// nothing.
uint64_t capsOf(std::initializer_list<uint32_t> bits)
{
   uint64_t m = 0;
   for (uint32_t b : bits) {
      m |= 1ull << b;
   }
   return m;
}

// c.clientCaps points at the caps member of the same object, so a copied Config would still point
// into the one it was copied from. The tests declare it before the encoder, so it also outlives
// it.
struct Config {
   VNCClientCapsRecord caps = {};
   VNCRegionEncoderConfig c = {};
   // The rectangle starts at 0,0, so w and h serve as its right and bottom edges. The three
   // qualities are already in ascending order, and tests that need other settings overwrite them
   // before calling create().
   Config(int32_t w, int32_t h, uint64_t capMask)
   {
      caps.encodingCaps = capMask;
      c.id = 3;
      c.numScreens = 1;
      c.rect = {0, 0, w, h};
      c.clientCaps = &caps;
      c.clientTightOptions = 1;
      c.dynamicConfig.quality.jpegQualityMin = 25;
      c.dynamicConfig.quality.jpegQualityMid = 50;
      c.dynamicConfig.quality.jpegQualityMax = 90;
   }
};

// The encoder is freed through its own destroy operation, which takes the embedded head and not
// the outer struct; a plain delete would bypass it.
struct EncoderDeleter {
   void operator()(VNCEncodeRegionAdaptive *e) const
   {
      if (e != nullptr) {
         e->head.destroy(&e->head);
      }
   }
};
using Encoder = std::unique_ptr<VNCEncodeRegionAdaptive, EncoderDeleter>;

// The create call hands back the general encoder type, and the cast relies on head lying at the
// start of the adaptive struct. A refused configuration comes back as null and stays null through
// the cast, which the case table checks.
Encoder create(const Config &cfg)
{
   return Encoder(
       reinterpret_cast<VNCEncodeRegionAdaptive *>(VNCEncodeRegionAdaptive_Create(&cfg.c)));
}

// Leaves out delta coding and plain TightRect, so JPEG goes out as JpegRect, lossless data as
// TightPNGRect and fills as ROPFillRect, as the "16 x 16" case below shows.
const uint64_t kFullClient =
    capsOf({VNC_CAP_COPY_RECT, VNC_CAP_ROP_FILL_RECT, VNC_CAP_TIGHT_PNG_RECT, VNC_CAP_JPEG_RECT,
            VNC_CAP_ACTIVE_REGION});

// A tight rectangle carrying JPEG data (plain, delta-coded or deflated).
bool isJpeg(const VNCEncodeBuf &b, const WireRect &r)
{
   // The encoding has to be checked before the control byte. In other rectangles byte 12 means
   // something else: in a CopyRect it is the first half of the source x, which could equal one of
   // the JPEG values by chance.
   if (r.encoding != VNC_ENCODING_TIGHT_RECT && r.encoding != VNC_ENCODING_TIGHT_PNG_RECT &&
       r.encoding != VNC_ENCODING_JPEG_RECT) {
      return false;
   }
   // A rectangle header takes 12 bytes: four 16-bit fields for position and size, then the 32-bit
   // encoding. The payload, here the tight control byte, starts right after it.
   const uint8_t control = b.data[r.offset + 12];
   return control == 0x90 || control == 0xb0 || control == 0xc0 || control == 0xd0;
}

TEST(VNCEncodeRegionAdaptive, EncodingsForTheClient)
{
   struct Case {
      const char *what;
      int32_t w, h;
      uint8_t tightOptions;
      uint64_t caps;
      bool created;
      uint32_t main, fill, png;
   };
   // The cases come in contrasting pairs. With JpegRect and TightPNGRect both offered, JpegRect is
   // the main encoding unless the client also takes delta coding, which moves it to TightPNGRect.
   // Fills fall back to a tight encoding when ROPFillRect is missing, and to 0 when there is no
   // tight encoding either. A width of 15 is refused while 16 x 16, a single block, is accepted.
   const Case cases[] = {
       {"JpegRect only", 64, 64, 1, capsOf({VNC_CAP_JPEG_RECT}), true, VNC_CAP_JPEG_RECT, 0, 0},
       {"TightPNGRect with delta coding", 64, 64, 1,
        capsOf({VNC_CAP_TIGHT_PNG_RECT, VNC_CAP_TIGHT_DIFF_COMP_RECT, VNC_CAP_JPEG_RECT}), true,
        VNC_CAP_TIGHT_PNG_RECT, VNC_CAP_TIGHT_PNG_RECT, VNC_CAP_TIGHT_PNG_RECT},
       {"JpegRect and TightPNGRect", 64, 64, 1,
        capsOf({VNC_CAP_TIGHT_PNG_RECT, VNC_CAP_JPEG_RECT, VNC_CAP_ROP_FILL_RECT}), true,
        VNC_CAP_JPEG_RECT, VNC_CAP_ROP_FILL_RECT, VNC_CAP_TIGHT_PNG_RECT},
       {"TightRect only", 64, 64, 1, capsOf({VNC_CAP_TIGHT_RECT}), true, VNC_CAP_TIGHT_RECT,
        VNC_CAP_TIGHT_RECT, 0},
       {"no tight options needs JpegRect", 64, 64, 0, capsOf({VNC_CAP_TIGHT_PNG_RECT}), false, 0, 0,
        0},
       {"no tight options with JpegRect", 64, 64, 0,
        capsOf({VNC_CAP_TIGHT_PNG_RECT, VNC_CAP_JPEG_RECT}), true, VNC_CAP_JPEG_RECT,
        VNC_CAP_TIGHT_PNG_RECT, VNC_CAP_TIGHT_PNG_RECT},
       {"raw only", 64, 64, 1, capsOf({VNC_CAP_RAW_RECT}), false, 0, 0, 0},
       {"15 pixels wide", 15, 64, 1, kFullClient, false, 0, 0, 0},
       {"16 x 16", 16, 16, 1, kFullClient, true, VNC_CAP_JPEG_RECT, VNC_CAP_ROP_FILL_RECT,
        VNC_CAP_TIGHT_PNG_RECT},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      Config cfg(k.w, k.h, k.caps);
      cfg.c.clientTightOptions = k.tightOptions;
      Encoder e = create(cfg);
      ASSERT_EQ(e != nullptr, k.created);
      // For a refused client the expected encodings in the table are placeholders and must not be
      // compared.
      if (e == nullptr) {
         continue;
      }
      EXPECT_EQ(e->head.type, (uint32_t)VNC_REGENC_ADAPTIVE);
      EXPECT_EQ(e->mainEncoding, k.main);
      EXPECT_EQ(e->fillEncoding, k.fill);
      EXPECT_EQ(e->pngVariant, k.png);
      // A new encoder starts at the top of its range of 0 to 2, and drops only when a frame finds
      // too little bandwidth.
      EXPECT_EQ(e->level, 2.0f);
      EXPECT_EQ(e->head.allowMultipleInflightFrames, 1);
      // All blocks start out dirty, so a first frame goes out whole; the tests below rely on this
      // and mark nothing before it.
      EXPECT_EQ(VNCBitmask_PopCount(e->dirtyMask), e->dirtyMask->cols * e->dirtyMask->rows);
   }
}

TEST(VNCEncodeRegionAdaptive, QualitiesAreClampedInOrder)
{
   struct Case {
      int in[3];
      int out[3];
   };
   // The minimum is raised to at least 10, then each later value to at least the one before it.
   // For 5, 95, 50 the minimum becomes 10, the middle stays 95 and the maximum rises from 50 to
   // 95. For 30, 20, 10 all three end at 30.
   const Case cases[] = {
       {{5, 95, 50}, {10, 95, 95}},
       {{30, 20, 10}, {30, 30, 30}},
       {{40, 60, 80}, {40, 60, 80}},
       {{100, 100, 100}, {100, 100, 100}},
   };
   for (const Case &k : cases) {
      Config cfg(64, 64, kFullClient);
      VNCEncoderQuality &q = cfg.c.dynamicConfig.quality;
      q.jpegQualityMin = (uint8_t)k.in[0];
      q.jpegQualityMid = (uint8_t)k.in[1];
      q.jpegQualityMax = (uint8_t)k.in[2];
      // The capture has to exist before create(), because the quality line is logged while the
      // encoder is being built.
      vnctest::LogLines log;
      Encoder e = create(cfg);
      ASSERT_NE(e, nullptr);
      for (int i = 0; i < 3; i++) {
         EXPECT_EQ(e->levels[i].jpegQuality, k.out[i]) << k.in[0] << " " << i;
      }
      // The 3 after VNCENCODE is the id that Config gives the encoder.
      const std::string line = "VNCENCODE 3 RegEnc-Adaptive: JPEG quality levels (min, mid, max). "
                               "Input: (" +
                               std::to_string(k.in[0]) + ", " + std::to_string(k.in[1]) + ", " +
                               std::to_string(k.in[2]) + ") Clamped: (" + std::to_string(k.out[0]) +
                               ", " + std::to_string(k.out[1]) + ", " + std::to_string(k.out[2]) +
                               ")";
      EXPECT_TRUE(log.has(line)) << line;
   }
}

// Runs one frame through the encoder's own operation.
struct FrameRun {
   // Borrowed: the caller's Encoder keeps ownership, and only the dirty mask is freed here.
   VNCEncodeRegionAdaptive *e;
   Buf buf;
   // A test marks changed blocks here before calling frame(), which clears the mask afterwards, so
   // marks count for a single frame.
   VNCBitmask *dirty;
   explicit FrameRun(VNCEncodeRegionAdaptive *enc)
       : e(enc), dirty(VNCBitmask_CreateSimilar(enc->dirtyMask))
   {
   }
   ~FrameRun() { VNCBitmask_Destroy(dirty); }
   // Encodes into buf and parses the result back into rectangles. Their offsets refer to buf, so
   // they hold only until the next call resets it.
   std::vector<WireRect> frame(const TestFrame &f, double t, double bandwidth,
                               bool classifyAll = false)
   {
      buf.reset();
      VNCRegionEncoderFrame fr = {};
      // The frame record wants a writable pointer although the test picture is const.
      fr.pixels = const_cast<uint8_t *>(f.data());
      fr.stride = f.stride();
      fr.frameId = -1;
      fr.dirtyMask = dirty;
      fr.classifyAll = classifyAll;
      fr.bandwidth = bandwidth;
      fr.captureTime = t;
      // This has to be an EXPECT: the ASSERT macros return without a value and do not compile in a
      // function that returns one.
      EXPECT_EQ(e->head.encode(&e->head, &fr, &buf.b), VNC_SUCCESS);
      VNCBitmask_Clear(dirty);
      return wireRects(buf.b);
   }
};

TEST(VNCEncodeRegionAdaptive, LevelDropsAtOnceAndClimbsByQuarters)
{
   Config cfg(256, 128, kFullClient);
   Encoder e = create(cfg);
   ASSERT_NE(e, nullptr);
   FrameRun run(e.get());
   TestFrame f(256, 128);
   fillText(f, 0, 0, 256, 128, 1);
   run.frame(f, 1.0, 1e9);
   EXPECT_EQ(e->level, 2.0f) << "ample bandwidth keeps the best level";

   fillText(f, 0, 0, 256, 128, 2);
   // The whole screen is marked so that there is far more to send than the bandwidth of the next
   // frame allows.
   VNCBitmask_Set(run.dirty);
   run.frame(f, 1.1, 1000);
   EXPECT_EQ(e->level, 0.0f) << "no headroom: straight to level 0";
   // Blocks sent below the best level are remembered here, so that later idle frames can improve
   // them.
   EXPECT_FALSE(VNCBitmask_IsEmpty(e->refineMask));

   // Eight frames of 0.25 climb from 0 to 2, and the ninth shows that the level stops there.
   // Quarters are exact in binary floating point, so comparing for equality is sound.
   const float want[] = {0.25f, 0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 2.0f};
   for (size_t i = 0; i < sizeof want / sizeof want[0]; i++) {
      // The colour differs in each round, so block 1,1 (pixels 16 to 31 both ways) really changes
      // and the frame is not an idle one. The largest value, 0x00900000, stays within the red
      // byte.
      f.fill(16, 16, 16, 16, 0x00100000u * (uint32_t)(i + 1));
      VNCBitmask_SetBlock(run.dirty, 1, 1);
      run.frame(f, 1.2 + 0.1 * (double)i, 1e9);
      EXPECT_EQ(e->level, want[i]) << "frame " << i;
   }
}

// A lossless Tight client of an encoder that searches for moved areas and splits the rest.
void losslessCopies(ServerDouble &s)
{
   // Called before connect() and createEncoders(), so that the settings are in place when the
   // encoder is built. Lossless coding is what lets the tests compare the client's screen pixel by
   // pixel after an update.
   s.base.dynamicConfig.allowAdaptive = 1;
   s.base.dynamicConfig.adaptiveBlitDetect = 1;
   s.base.dynamicConfig.adaptiveSplit = 1;
   s.base.dynamicConfig.alwaysLossless = 1;
   s.base.excludeStartup = 1;
   s.base.clientTightOptions = 1;
}

TEST(VNCEncodeRegionAdaptive, ScrollGoesOutAsOrderedCopiesAndTheExposedStrip)
{
   // The sign is that of the copy vector, source minus destination. With 48 the content moves up
   // and is read from 48 rows further down; with -48 it moves down.
   for (int32_t dy : {48, -48}) {
      SCOPED_TRACE(dy);
      ServerDouble s({{0, 0, 320, 240}});
      losslessCopies(s);
      ASSERT_NO_FATAL_FAILURE(s.connect());
      s.createEncoders();
      ASSERT_EQ(VNCRegionEncoder_GetType(s.encoders[0]), (uint32_t)VNC_REGENC_ADAPTIVE);
      TestFrame a(320, 240);
      fillText(a, 0, 0, 320, 240, 1);
      s.update({&a}, {nullptr}, 1.0);
      ASSERT_TRUE(s.showsExactly({&a}));

      TestFrame b(320, 240);
      // The order matters: new text covers everything first, then the moved picture overwrites all
      // but the exposed strip. That strip is rows 192 to 239 for 48 and rows 0 to 47 for -48.
      fillText(b, 0, 0, 320, 240, 2);
      moveArea(b, a, 0, 0, 320, 240, 0, -dy);
      VNCBitmask *dirty = diffMask(a, b);
      s.update({&b}, {dirty}, 1.1);
      VNCBitmask_Destroy(dirty);
      EXPECT_TRUE(s.showsExactly({&b}));
      const std::vector<WireRect> &rects = s.screenRects[0];
      std::vector<WireRect> copies;
      size_t images = 0;
      for (const WireRect &r : rects) {
         if (r.encoding == VNC_ENCODING_COPY_RECT) {
            copies.push_back(r);
            // The CopyRect payload is the source x and then the source y, 16 bits each, so y sits
            // 2 bytes after the 12-byte header.
            const int32_t srcY = (int32_t)regiontest::rd16(s.last.b.data + r.offset + 14);
            EXPECT_EQ(srcY - r.y, dy) << "the source is the rectangle moved by the vector";
            // A copy reads what the client shows at that moment. An image drawn earlier could
            // overwrite pixels that a later copy still needs as its source.
            EXPECT_EQ(images, 0u) << "copies come before the images";
         } else if (r.encoding == VNC_ENCODING_TIGHT_PNG_RECT) {
            images++;
            // Allows one 16-pixel block of slack beyond the strip. For 48 an image may start at
            // row 176 or below, the strip itself starting at 192; for -48 it has to start above
            // row 64.
            EXPECT_TRUE(dy > 0 ? r.y >= 240 - dy - 16 : r.y < -dy + 16) << r.y;
         }
      }
      ASSERT_FALSE(copies.empty());
      EXPECT_GT(images, 0u) << "the exposed strip";
      // The order protects sources not yet read. With a vector of 48, the copy to row 0 reads from
      // row 48 on, so it has to run before a copy that writes to row 48. Equal rows are allowed,
      // since copies may lie side by side.
      for (size_t i = 1; i < copies.size(); i++) {
         // Scrolling up (content from below) copies top down, scrolling down bottom up.
         if (dy > 0) {
            EXPECT_LE(copies[i - 1].y, copies[i].y);
         } else {
            EXPECT_GE(copies[i - 1].y, copies[i].y);
         }
      }
   }
}

// The vectors (source minus destination) of the copies of the last update.
std::vector<std::pair<int32_t, int32_t>> copyVectors(const ServerDouble &s)
{
   std::vector<std::pair<int32_t, int32_t>> v;
   for (const WireRect &r : s.screenRects[0]) {
      if (r.encoding == VNC_ENCODING_COPY_RECT) {
         const int32_t srcX = (int32_t)regiontest::rd16(s.last.b.data + r.offset + 12);
         const int32_t srcY = (int32_t)regiontest::rd16(s.last.b.data + r.offset + 14);
         v.emplace_back(srcX - r.x, srcY - r.y);
      }
   }
   // Sorting and dropping duplicates turns the list into a set, so a scroll split into many
   // rectangles still yields one vector.
   std::sort(v.begin(), v.end());
   v.erase(std::unique(v.begin(), v.end()), v.end());
   return v;
}

// A scrolled text screen: src moved up by dy, the exposed strip new text.
TestFrame scrolled(const TestFrame &src, int32_t dy, uint32_t seed)
{
   TestFrame f(src.width, src.height);
   fillText(f, 0, 0, (int32_t)src.width, (int32_t)src.height, seed);
   moveArea(f, src, 0, 0, (int32_t)src.width, (int32_t)src.height, 0, -dy);
   return f;
}

TEST(VNCEncodeRegionAdaptive, ACaptureNotCodedBetweenTwoScrolls)
{
   constexpr int32_t kW = 320, kH = 240;
   TestFrame first(kW, kH);
   fillText(first, 0, 0, kW, kH, 1);
   const TestFrame before = scrolled(first, 32, 2);
   TestFrame rewritten = before;
   // Replaces rows 64 to 159, so part of what the last capture moves was never on the client when
   // this capture is skipped.
   fillText(rewritten, 0, 64, kW, 96, 3);
   const struct Case {
      const char *name;
      TestFrame skipped; // the capture between the two scrolls, handed to no encode
      // Whether the move must still be found in the run that leaves the capture out.
      bool moveFound;
   } cases[] = {
       {"changed nothing", before, true},
       {"new text over the scrolled area", rewritten, false},
       {"a scroll of its own", scrolled(before, 16, 4), false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const TestFrame last = scrolled(c.skipped, 48, 5);
      // The frames as the capture numbers them: a capture that changed nothing keeps the number
      // and has no previous picture.
      const std::vector<const TestFrame *> captures = {&first, &before, &c.skipped, &last};
      // Every capture coded, and the same with the skipped one left out.
      std::vector<std::pair<int32_t, int32_t>> vectors[2];
      // Run 0 encodes all four captures; run 1 passes over the third, and the two results are
      // compared afterwards.
      for (int run = 0; run < 2; run++) {
         const bool skip = run == 1;
         ServerDouble s({{0, 0, kW, kH}});
         losslessCopies(s);
         ASSERT_NO_FATAL_FAILURE(s.connect());
         s.createEncoders();
         uint64_t sequence = 1;
         // Collects changes since the last update that was sent. It starts full because the first
         // capture has no predecessor to compare with.
         VNCBitmask *pending = VNCBitmask_Create(kW, kH, 16);
         VNCBitmask_Set(pending);
         for (size_t k = 0; k < captures.size(); k++) {
            const TestFrame *prior = k > 0 ? captures[k - 1] : nullptr;
            VNCBitmask *changed = prior != nullptr ? diffMask(*prior, *captures[k]) : nullptr;
            const bool any = changed == nullptr || !VNCBitmask_IsEmpty(changed);
            // For the capture that changed nothing the numbers are 1, 2, 2, 3, so the skipping run
            // hands over 1, 2, 3 without a gap. In the other two cases they are 1, 2, 3, 4 and
            // that run hands over 1, 2, 4; the gap shows that the previous picture is not what the
            // client holds.
            sequence += k > 0 && any ? 1 : 0;
            if (changed != nullptr) {
               VNCBitmask_Union(pending, changed);
               VNCBitmask_Destroy(changed);
            }
            // The skip comes after the number and the pending mask were updated. Leaving earlier
            // would lose the changed blocks and hide the gap in the numbers.
            if (skip && k == 2) {
               continue; // its changes go with the next update
            }
            s.sequences = {sequence};
            // This is the capture just before, even if it was skipped and the client never
            // received it.
            s.previous = {k > 0 && any ? prior->data() : nullptr};
            s.update({captures[k]}, {pending}, 1.0 + 0.1 * (double)k);
            VNCBitmask_Clear(pending);
            // The picture must be exact in both runs: a move that is not found may cost bytes but
            // must not cost correctness.
            ASSERT_TRUE(s.showsExactly({captures[k]})) << k;
         }
         VNCBitmask_Destroy(pending);
         vectors[run] = copyVectors(s);
      }
      // The vectors were read after the loop, so they describe the last update alone, the scroll
      // by 48.
      const std::vector<std::pair<int32_t, int32_t>> scroll = {{0, 48}};
      EXPECT_EQ(vectors[0], scroll) << "coded one by one, the last scroll is found";
      if (c.moveFound) {
         EXPECT_EQ(vectors[1], vectors[0]) << "the same move as with every capture coded";
      } else {
         EXPECT_TRUE(vectors[1].empty())
             << "the previous picture is not the client's: no move " << vectors[1].size();
      }
   }
}

TEST(VNCEncodeRegionAdaptive, SolidRunsBecomeFills)
{
   struct Case {
      const char *what;
      uint64_t caps;
      int32_t encoding;
   };
   const Case cases[] = {
       {"ROPFillRect", kFullClient, VNC_ENCODING_ROP_FILL_RECT},
       {"tight fills", capsOf({VNC_CAP_TIGHT_RECT}), VNC_ENCODING_TIGHT_RECT},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      Config cfg(128, 64, k.caps);
      cfg.c.dynamicConfig.adaptiveSolidFill = 1;
      Encoder e = create(cfg);
      ASSERT_NE(e, nullptr);
      FrameRun run(e.get());
      // Row 0 of the blocks holds two plain runs, 64 pixels of each colour; the noise from row 16
      // down leaves nothing else to fill.
      TestFrame f(128, 64, 0x00204060);
      f.fill(64, 0, 64, 16, 0x00ff0000); // a second colour on the first row
      fillNoise(f, 0, 16, 128, 48, 5);   // the rest is detail
      const std::vector<WireRect> rects = run.frame(f, 1.0, 1e9);
      std::vector<WireRect> fills;
      for (const WireRect &r : rects) {
         // TightRect carries images as well as fills, so there the control byte has to tell them
         // apart. For ROPFillRect the encoding alone is enough.
         const bool fill = r.encoding == k.encoding && (r.encoding == VNC_ENCODING_ROP_FILL_RECT ||
                                                        run.buf.b.data[r.offset + 12] == 0x80);
         if (fill) {
            fills.push_back(r);
         }
      }
      ASSERT_EQ(fills.size(), 2u) << "one run per colour";
      EXPECT_EQ(fills[0].x, 0);
      EXPECT_EQ(fills[0].w, 64);
      EXPECT_EQ(fills[1].x, 64);
      EXPECT_EQ(fills[1].w, 64);
      EXPECT_EQ(fills[0].h, 16);
      EXPECT_FALSE(VNCBitmask_TestBlock(e->refineMask, 0, 0)) << "filled blocks are exact";
   }
}

TEST(VNCEncodeRegionAdaptive, IdleFrameRefinesOldBlocksWithinTheIdleBudget)
{
   Config cfg(512, 512, kFullClient);
   Encoder e = create(cfg);
   ASSERT_NE(e, nullptr);
   FrameRun run(e.get());
   TestFrame f(512, 512);
   fillNoise(f, 0, 0, 512, 512, 9);
   // Noise at a tiny bandwidth forces level 0, which leaves many blocks waiting for refinement.
   run.frame(f, 10.0, 1000);
   ASSERT_EQ(e->level, 0.0f);
   const uint32_t due = VNCBitmask_PopCount(e->refineMask);
   ASSERT_GT(due, 100u);
   EXPECT_EQ(e->head.encodeState, (uint32_t)VNC_REGENC_STATE_REFINE);

   // Too young: nothing is older than the last tier's 0.1 s.
   run.frame(f, 10.05, 0);
   // Half a tenth of a second after the first frame nothing is due, and an idle frame without work
   // writes no bytes at all.
   EXPECT_EQ(run.buf.b.used, 0u);

   // The idle budget of 8192 bytes buys blocks at the best level's lossless ratio.
   const double ratio = e->levels[2].pngRatio;
   run.frame(f, 12.0, 0);
   // The ratio is output bytes per source byte at 3 bytes a pixel, and a block has 256 pixels. A
   // ratio of 0.5 would give 8192 / 1.5 = 5461 pixels, or 21 whole blocks. The ratio is read
   // before the frame because coding the frame changes it.
   const uint32_t bought = (uint32_t)(8192.0 / (ratio * 3.0)) / 256;
   EXPECT_GT(run.buf.b.used, 0u);
   EXPECT_EQ(due - VNCBitmask_PopCount(e->refineMask), bought);
   EXPECT_NE(e->levels[2].pngRatio, ratio) << "the ratio learns from what was written";
}

TEST(VNCEncodeRegionAdaptive, ContentThatComesBackReplaysFromTheUpdateCache)
{
   ServerDouble s({{0, 0, 256, 192}});
   VNCDynamicConfig &dc = s.base.dynamicConfig;
   dc.allowAdaptive = 1;
   dc.adaptiveSplit = 1;
   dc.alwaysLossless = 1;
   dc.useUpdateCache = 1;
   s.base.excludeStartup = 1;
   s.base.clientTightOptions = 1;
   // The double has to offer the cache before connect(), so that it is agreed on when the encoder
   // is created.
   s.updateCacheFlags = VNC_UPDATE_CACHE_ENABLED;
   s.updateCacheSlots = 16;
   s.updateCacheKiB = 8192;
   ASSERT_NO_FATAL_FAILURE(s.connect());
   s.createEncoders();
   ASSERT_TRUE(VNCRegionEncoder_UsesUpdateCache(s.encoders[0]));
   auto *e = reinterpret_cast<VNCEncodeRegionAdaptive *>(s.encoders[0]);
   ASSERT_NE(e->updateCache, nullptr);

   TestFrame desk(256, 192, 0x00445566);
   TestFrame a = desk;
   TestFrame b = desk;
   // Both windows cover the same 160 x 96 area, so each change overwrites the other one completely
   // and going back means sending the whole window again, unless it is replayed.
   fillText(a, 32, 32, 160, 96, 1); // two windows taking turns at one place
   fillNoise(b, 32, 32, 160, 96, 2);
   s.update({&desk}, {nullptr}, 1.0);
   const TestFrame *shows[] = {&a, &b, &a, &b};
   const TestFrame *prev = &desk;
   double t = 1.0;
   size_t replays = 0;
   for (int i = 0; i < 4; i++) {
      VNCBitmask *dirty = diffMask(*prev, *shows[i]);
      t += 3.0; // settled: the blocks are cold by the next change
      // For a change at 4.0 s the idle frames run from 2.0 to 3.9 s, after the previous change at
      // 1.0 s, so time never steps back. They show the old picture, which is why prev moves on
      // only at the end of the round.
      for (int k = 0; k < 20; k++) {
         s.update({prev}, {nullptr}, t - 2.0 + 0.1 * k); // idle frames cool the heat map
      }
      s.update({shows[i]}, {dirty}, t);
      VNCBitmask_Destroy(dirty);
      ASSERT_TRUE(s.showsExactly({shows[i]})) << "frame " << i;
      for (const WireRect &r : s.screenRects[0]) {
         if (r.encoding == VNC_ENCODING_UPDATE_CACHE && s.last.b.data[r.offset + 12] == 3) {
            // Rounds 0 and 1 show each window for the first time, so only rounds 2 and 3 count;
            // the comparison adds 1 or 0.
            replays += i >= 2;
         }
      }
      prev = shows[i];
   }
   EXPECT_GE(replays, 2u) << "each window comes back from its slot";
}

TEST(VNCEncodeRegionAdaptive, SessionsOfOneAndTwoScreens)
{
   struct Case {
      const char *what;
      std::vector<Rect> screens;
      bool lossless;
   };
   // The second screen starts at x = 320 and is 240 x 176. The first is 200 high, which is 12
   // blocks and a half, so its last block row is cut short.
   const Case cases[] = {
       {"one screen, lossless", {{0, 0, 320, 200}}, true},
       {"two screens, lossless", {{0, 0, 320, 200}, {320, 0, 560, 176}}, true},
       {"two screens, lossy", {{0, 0, 320, 200}, {320, 0, 560, 176}}, false},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      ServerDouble s(k.screens);
      VNCDynamicConfig &dc = s.base.dynamicConfig;
      dc.allowAdaptive = 1;
      dc.adaptiveBlitDetect = 1;
      dc.adaptiveSolidFill = 1;
      dc.adaptiveSplit = 1;
      dc.adaptiveClassifyText = 1;
      dc.alwaysLossless = k.lossless;
      s.base.excludeStartup = 1;
      s.base.clientTightOptions = 1;
      ASSERT_NO_FATAL_FAILURE(s.connect());
      s.createEncoders();
      std::vector<TestFrame> frames;
      for (const Rect &r : k.screens) {
         frames.emplace_back((uint32_t)(r.right - r.left), (uint32_t)(r.bottom - r.top),
                             0x00334455);
      }
      // Taken only after all frames are in place: adding to the vector can move its elements and
      // would leave these pointers dangling. Later steps change the frames where they are, so the
      // views stay valid.
      std::vector<const TestFrame *> views;
      for (const TestFrame &f : frames) {
         views.push_back(&f);
      }
      std::vector<VNCBitmask *> none(frames.size(), nullptr);
      std::map<int32_t, size_t> sent; // rectangles by encoding over the session
      size_t jpegs = 0;
      // Has to run after each update, because it reads the rectangles and bytes of the latest one.
      auto tally = [&]() {
         for (const std::vector<WireRect> &rects : s.screenRects) {
            for (const WireRect &r : rects) {
               sent[r.encoding]++;
               jpegs += isJpeg(s.last.b, r);
            }
         }
      };
      double t = 1.0;
      s.update(views, none, t);
      tally();
      for (int step = 0; step < 6; step++) {
         std::vector<VNCBitmask *> dirty;
         for (size_t i = 0; i < frames.size(); i++) {
            // Kept as a copy because it is both the source of the scroll, whose areas overlap, and
            // the picture the dirty mask is computed against.
            TestFrame before = frames[i];
            TestFrame &f = frames[i];
            // Steps 0 and 3 write new text, 1 and 4 scroll up by 32 rows, 2 and 5 add noise. The
            // noise starts at 40,40, off the 16-pixel grid, so blocks at its edge mix noise with
            // other content.
            if (step % 3 == 0) {
               fillText(f, 16, 16, (int32_t)f.width - 32, (int32_t)f.height - 32,
                        (uint32_t)(step * 10 + i));
            } else if (step % 3 == 1) {
               moveArea(f, before, 0, 0, (int32_t)f.width, (int32_t)f.height, 0, -32);
               fillText(f, 0, (int32_t)f.height - 32, (int32_t)f.width, 32, (uint32_t)step);
            } else {
               fillNoise(f, 40, 40, 64, 48, (uint32_t)(step + i));
            }
            dirty.push_back(diffMask(before, f));
         }
         t += 0.1;
         s.update(views, dirty, t);
         tally();
         for (VNCBitmask *m : dirty) {
            VNCBitmask_Destroy(m);
         }
         // A lossy session may differ between steps, so it is judged only by its mean error after
         // the idle frames.
         if (k.lossless) {
            ASSERT_TRUE(s.showsExactly(views)) << "step " << step;
         }
      }
      // Idle frames refine whatever went out below the best level.
      for (int i = 0; i < 40; i++) {
         t += 2.0;
         s.update(views, none, t, 1e8);
         tally();
      }
      EXPECT_GT(sent[VNC_ENCODING_COPY_RECT], 0u) << "the scrolls";
      EXPECT_GT(sent[VNC_ENCODING_ROP_FILL_RECT], 0u) << "the plain background";
      EXPECT_GT(sent[VNC_ENCODING_TIGHT_PNG_RECT], 0u);
      EXPECT_GT(sent[VNC_ENCODING_ACTIVE_REGION], 0u);
      if (!k.lossless) {
         EXPECT_GT(jpegs, 0u) << "the noise";
      }
      if (k.lossless) {
         EXPECT_TRUE(s.showsExactly(views));
      } else {
         EXPECT_LT(s.meanSquaredError(views), 20.0);
      }
      for (VNCRegionEncoder *enc : s.encoders) {
         uint32_t state;
         double when;
         VNCRegionEncoder_GetEncodeState(enc, &state, &when);
         // Checked for each screen's encoder: an idle state means the refinement has run dry, not
         // merely that the last frame had little to send.
         EXPECT_EQ(state, (uint32_t)VNC_REGENC_STATE_IDLE) << "nothing left to refine";
      }
   }
}

} // namespace
