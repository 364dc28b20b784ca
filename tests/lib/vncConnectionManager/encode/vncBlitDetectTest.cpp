// The blit detector on synthetic screens: scrolls and window moves found with exactly the blocks
// they explain, the priming and the thresholds that keep it from searching, content that gives
// no seeds, the budget's refusals, and the solid-block finder.

#include "vncBlitDetect.h"

#include "frameTestSupport.h"
#include "logCapture.h"
#include "vncBitmask.h"
#include "vncEncodeManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct DetectorDeleter {
   void operator()(VNCBlitDetect *d) const { VNCBlitDetect_Destroy(d); }
};
using Detector = std::unique_ptr<VNCBlitDetect, DetectorDeleter>;

struct MaskDeleter {
   void operator()(VNCBitmask *m) const { VNCBitmask_Destroy(m); }
};
using Mask = std::unique_ptr<VNCBitmask, MaskDeleter>;

Detector makeDetector(const TestFrame &f, int32_t policy = 0, uint8_t timing = 0)
{
   return Detector(VNCBlitDetect_Create(f.width, f.height, policy, 0, timing));
}

// Hands the blocks that changed from prev to next to the detector and searches next.
VNCBlitDetectResult *step(VNCBlitDetect *d, const TestFrame &prev, const TestFrame &next)
{
   Mask dirty(diffMask(prev, next));
   VNCBlitDetect_SetDirty(d, dirty.get());
   VNCBlitDetectResult *result = reinterpret_cast<VNCBlitDetectResult *>(1);
   EXPECT_EQ(VNCBlitDetect_Search(d, next.data(), next.stride(), &result, false), d);
   return result;
}

// The changed blocks of next that are exact copies of prev under (dx, dy).
Mask expectedMask(const TestFrame &prev, const TestFrame &next, int32_t dx, int32_t dy)
{
   Mask dirty(diffMask(prev, next));
   Mask m(VNCBitmask_CreateSimilar(dirty.get()));
   for (uint32_t r = 0; r < dirty->rows; r++) {
      for (uint32_t c = 0; c < dirty->cols; c++) {
         if (VNCBitmask_TestBlock(dirty.get(), c, r) &&
             blockCopied(next, prev, (int32_t)c * 16, (int32_t)r * 16, dx, dy)) {
            VNCBitmask_SetBlock(m.get(), c, r);
         }
      }
   }
   return m;
}

void expectResult(const VNCBlitDetectResult *r, const TestFrame &prev, const TestFrame &next,
                  int32_t dx, int32_t dy)
{
   ASSERT_NE(r, nullptr);
   EXPECT_EQ(r->dx, dx);
   EXPECT_EQ(r->dy, dy);
   Mask want = expectedMask(prev, next, dx, dy);
   EXPECT_EQ(VNCBitmask_Compare(r->mask, want.get()), 0) << "the mask is exactly the copies";
   EXPECT_EQ(r->matched, (int32_t)VNCBitmask_PopCount(want.get()));
   EXPECT_GE(r->matched, 20);
}

// Frame a scrolled by s pixels (content moves up for s > 0), new text in the exposed strip.
TestFrame scrolled(const TestFrame &a, int32_t s, uint32_t seed)
{
   TestFrame b = a;
   fillText(b, 0, 0, (int32_t)a.width, (int32_t)a.height, seed);
   moveArea(b, a, 0, 0, (int32_t)a.width, (int32_t)a.height, 0, -s);
   return b;
}

// Random high bytes: the detector looks at the low 24 bits only.
void scrambleIgnoredByte(TestFrame &f, uint32_t seed)
{
   TestRandom rnd(seed);
   for (uint32_t &p : f.pixels) {
      p = (p & 0xffffff) | (rnd.next() & 0xff000000u);
   }
}

TEST(VNCBlitDetect, FindsScrollsAndMovesWithTheBlocksTheyExplain)
{
   struct Case {
      const char *what;
      bool window; // a window over a plain desktop, else full-screen text
      int32_t mx;  // how the content moves
      int32_t my;
      int32_t w = 640; // the screen, not always a whole number of blocks or vector lanes
      int32_t h = 480;
   };
   const Case cases[] = {
       {"text scrolls up 48", false, 0, -48},
       {"text scrolls down 32", false, 0, 32},
       {"text scrolls up 13 (not block aligned)", false, 0, -13},
       {"text moves left 24", false, -24, 0},
       {"window dragged (37, -22)", true, 37, -22},
       {"window dragged (-100, 61)", true, -100, 61},
       {"text scrolls up 17 on 1003 x 601", false, 0, -17, 1003, 601},
       {"text moves right 5 on 997 x 530", false, 5, 0, 997, 530},
       {"window dragged (3, 45) on 1003 x 601", true, 3, 45, 1003, 601},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const uint32_t w = static_cast<uint32_t>(c.w);
      const uint32_t h = static_cast<uint32_t>(c.h);
      TestFrame a(w, h);
      TestFrame b(w, h);
      if (c.window) {
         a.fill(0, 0, c.w, c.h, 0x00336699);
         b = a;
         fillText(a, 150, 120, 300, 200, 7);
         fillNoise(a, 150, 120, 300, 16, 8); // a title bar
         moveArea(b, a, 150, 120, 300, 200, c.mx, c.my);
      } else {
         fillText(a, 0, 0, c.w, c.h, 11);
         fillText(b, 0, 0, c.w, c.h, 12);
         moveArea(b, a, 0, 0, c.w, c.h, c.mx, c.my);
      }
      scrambleIgnoredByte(b, 99);
      Detector d = makeDetector(a);
      TestFrame black(w, h);
      EXPECT_EQ(step(d.get(), black, a), nullptr) << "the first call only primes";
      VNCBlitDetectResult *r = step(d.get(), a, b);
      expectResult(r, a, b, -c.mx, -c.my);
   }
}

TEST(VNCBlitDetect, FewChangedBlocksSkipTheSearchButUpdateTheBackBuffer)
{
   TestFrame a(512, 512);
   fillText(a, 0, 0, 512, 512, 3);
   TestFrame b = a;
   fillNoise(b, 64, 256, 80, 80, 4); // 25 blocks, below the 30 of a search
   TestFrame c = scrolled(b, 48, 5);

   Detector d = makeDetector(a);
   TestFrame black(512, 512);
   EXPECT_EQ(step(d.get(), black, a), nullptr);
   EXPECT_EQ(step(d.get(), a, b), nullptr);
   // Searched against b: the noise patch counts as copied, which it would not against a.
   expectResult(step(d.get(), b, c), b, c, 0, 48);

   // A raised threshold skips even the scroll.
   VNCBlitDetect_SetMinBlitThresholds(d.get(), 20, 100000);
   EXPECT_EQ(step(d.get(), c, scrolled(c, 48, 6)), nullptr);
}

TEST(VNCBlitDetect, ContentWithoutSeedsGivesNoResult)
{
   struct Case {
      const char *what;
      void (*paint)(TestFrame &f, uint32_t phase);
   };
   const Case cases[] = {
       {"one colour", [](TestFrame &f, uint32_t phase) { f.fill(0, 0, 256, 1024, phase * 77); }},
       {"horizontal stripes (equal to their one-pixel shift)",
        [](TestFrame &f, uint32_t phase) {
           for (uint32_t y = 0; y < f.height; y++) {
              f.fill(0, (int32_t)y, 256, 1, ((y + phase * 48) % 5) * 0x00302010u);
           }
        }},
       {"detail only in the left block column",
        [](TestFrame &f, uint32_t phase) {
           f.fill(0, 0, 256, 1024, 0x00808080);
           TestFrame tall(16, 2048);
           fillNoise(tall, 0, 0, 16, 2048, 42);
           moveArea(f, tall, 0, (int32_t)(phase * 48), 16, 1024, 0, -(int32_t)(phase * 48));
        }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TestFrame a(256, 1024);
      TestFrame b(256, 1024);
      c.paint(a, 1);
      c.paint(b, 2);
      Mask dirty(diffMask(a, b));
      ASSERT_GE(VNCBitmask_PopCount(dirty.get()), 30u) << "enough change to search";
      Detector d = makeDetector(a);
      TestFrame black(256, 1024, 0x00123456);
      EXPECT_EQ(step(d.get(), black, a), nullptr);
      EXPECT_EQ(step(d.get(), a, b), nullptr);
   }
}

TEST(VNCBlitDetect, RefusedBudgetReprimesBeforeTheNextSearch)
{
   TestFrame a(512, 512);
   fillText(a, 0, 0, 512, 512, 21);
   TestFrame b(512, 512);
   fillNoise(b, 0, 0, 512, 512, 22);
   TestFrame c = scrolled(b, 48, 23);
   TestFrame e = scrolled(c, 48, 24);
   TestFrame f = scrolled(e, 48, 25);

   VNCEncodeManager_NoteBlitSuccess(0); // long ago
   Detector d = makeDetector(a, 1);
   EXPECT_EQ(step(d.get(), TestFrame(512, 512), a), nullptr) << "primes";
   EXPECT_EQ(step(d.get(), a, b), nullptr) << "searches, finds nothing";
   EXPECT_EQ(step(d.get(), b, c), nullptr) << "refused: searched < 2 s ago, nothing since";
   VNCEncodeManager_NoteUserInteraction(false);
   EXPECT_EQ(step(d.get(), c, e), nullptr) << "allowed again, but the back buffer is stale";
   expectResult(step(d.get(), e, f), e, f, 0, 48);
}

TEST(VNCBlitDetect, StatisticsLineWithTiming)
{
   TestFrame a(640, 480);
   fillText(a, 0, 0, 640, 480, 31);
   TestFrame b = scrolled(a, 48, 32);
   Detector d = makeDetector(a, 0, 1);
   LogCapture log;
   step(d.get(), TestFrame(640, 480), a);
   EXPECT_EQ(log.lines().find("VNCBLIT:"), std::string::npos) << "no search, no line";
   VNCBlitDetectResult *r = step(d.get(), a, b);
   ASSERT_NE(r, nullptr);
   Mask dirty(diffMask(a, b));
   const std::string &text = log.lines();
   EXPECT_NE(text.find("VNCBLIT: bloomHits:"), std::string::npos) << text;
   EXPECT_NE(text.find("dirtyMCUs:" + std::to_string(VNCBitmask_PopCount(dirty.get()))),
             std::string::npos)
       << text;
   EXPECT_NE(text.find("frame:2"), std::string::npos) << text;
}

// The same blocks to the detector, searched against the caller's previous frame.
VNCBlitDetectResult *stepPrevious(VNCBlitDetect *d, const TestFrame &prev, const TestFrame &next,
                                  const TestFrame *previous)
{
   Mask dirty(diffMask(prev, next));
   VNCBlitDetect_SetDirty(d, dirty.get());
   VNCBlitDetectResult *result = reinterpret_cast<VNCBlitDetectResult *>(1);
   EXPECT_EQ(VNCBlitDetect_SearchPrevious(d, next.data(), next.stride(),
                                          previous != nullptr ? previous->data() : nullptr,
                                          previous != nullptr ? previous->stride() : 0, &result),
             d);
   return result;
}

TEST(VNCBlitDetect, TheCallersPreviousFrameFindsTheMovesOfTheOwnCopy)
{
   struct Case {
      const char *what;
      // The frames after the first: content of the one before moved by (mx, my) over the area
      // (x, y, w, h), the rest repainted with seed (0: left as it was).
      struct Move {
         int32_t x, y, w, h, mx, my;
         uint32_t repaint;
      } moves[3];
   };
   const Case cases[] = {
       {"scroll up, up, down",
        {{0, 0, 640, 480, 0, -48, 2}, {0, 0, 640, 480, 0, -17, 3}, {0, 0, 640, 480, 0, 32, 4}}},
       {"a part of the screen scrolls",
        {{64, 96, 320, 256, 0, -32, 0},
         {64, 96, 320, 256, 0, -32, 0},
         {64, 96, 320, 256, 0, 16, 0}}},
       {"no move: new content each frame",
        {{0, 0, 0, 0, 0, 0, 5}, {0, 0, 0, 0, 0, 0, 6}, {0, 0, 0, 0, 0, 0, 7}}},
       {"a window dragged, then few blocks change",
        {{150, 120, 300, 200, 37, -22, 0},
         {200, 100, 40, 40, 0, 0, 8},
         {187, 98, 300, 200, -9, 5, 0}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<TestFrame> frames;
      frames.emplace_back(640, 480);
      fillText(frames[0], 0, 0, 640, 480, 1);
      fillNoise(frames[0], 150, 120, 300, 16, 9);
      for (const Case::Move &m : c.moves) {
         TestFrame next = frames.back();
         if (m.repaint != 0 && m.w == 0) {
            fillText(next, 0, 0, 640, 480, m.repaint);
         } else if (m.repaint != 0) {
            fillNoise(next, m.x, m.y, m.w, m.h, m.repaint);
         } else {
            fillText(next, m.x, m.y, m.w, m.h, 100 + (uint32_t)frames.size());
         }
         if (m.mx != 0 || m.my != 0) {
            moveArea(next, frames.back(), m.x, m.y, m.w, m.h, m.mx, m.my);
         }
         frames.push_back(next);
      }
      Detector own = makeDetector(frames[0]);
      Detector caller = makeDetector(frames[0]);
      TestFrame black(640, 480);
      EXPECT_EQ(step(own.get(), black, frames[0]), nullptr);
      EXPECT_EQ(stepPrevious(caller.get(), black, frames[0], &black), nullptr) << "primes";
      int32_t found = 0;
      for (size_t i = 1; i < frames.size(); i++) {
         SCOPED_TRACE(i);
         const VNCBlitDetectResult *a = step(own.get(), frames[i - 1], frames[i]);
         const VNCBlitDetectResult *b =
             stepPrevious(caller.get(), frames[i - 1], frames[i], &frames[i - 1]);
         ASSERT_EQ(a == nullptr, b == nullptr);
         if (a != nullptr) {
            found++;
            EXPECT_EQ(a->dx, b->dx);
            EXPECT_EQ(a->dy, b->dy);
            EXPECT_EQ(a->matched, b->matched);
            EXPECT_EQ(VNCBitmask_Compare(a->mask, b->mask), 0);
         }
      }
      const bool moves = c.moves[0].mx != 0 || c.moves[0].my != 0;
      EXPECT_EQ(found > 0, moves);
   }
}

TEST(VNCBlitDetect, WithoutThePreviousFrameNothingIsSearchedAndTheOwnCopyPrimesAgain)
{
   TestFrame a(512, 512);
   fillText(a, 0, 0, 512, 512, 51);
   TestFrame b = scrolled(a, 48, 52);
   TestFrame c = scrolled(b, 48, 53);
   TestFrame e = scrolled(c, 48, 54);
   TestFrame f = scrolled(e, 48, 55);
   Detector d = makeDetector(a);
   EXPECT_EQ(stepPrevious(d.get(), TestFrame(512, 512), a, nullptr), nullptr) << "primes";
   expectResult(stepPrevious(d.get(), a, b, &a), a, b, 0, 48);
   EXPECT_EQ(stepPrevious(d.get(), b, c, nullptr), nullptr) << "no previous frame: no search";
   {
      SCOPED_TRACE("the changed set is that of b to c, searched against c");
      expectResult(stepPrevious(d.get(), c, e, &c), c, e, 0, 48);
   }
   // Back to the own copy: made blank, so the next call primes it.
   EXPECT_EQ(step(d.get(), e, f), nullptr);
   expectResult(step(d.get(), f, scrolled(f, 48, 56)), f, scrolled(f, 48, 56), 0, 48);
}

TEST(VNCBlitDetect, OverlayTintsTheResultBlocks)
{
   TestFrame a(320, 240);
   fillText(a, 0, 0, 320, 240, 41);
   TestFrame b = scrolled(a, 48, 42);
   Detector d = makeDetector(a);
   step(d.get(), TestFrame(320, 240), a);
   VNCBlitDetectResult *r = step(d.get(), a, b);
   ASSERT_NE(r, nullptr);
   const Rect all = {0, 0, 320, 240};
   TestFrame view(320, 240);
   VNCBlitDetect_Overlay(d.get(), &all, view.data(), view.stride());
   uint32_t tinted = 0;
   for (uint32_t y = 0; y < 240; y += 16) {
      for (uint32_t x = 0; x < 320; x += 16) {
         if (VNCBitmask_TestBlockAtPixel(r->mask, x, y)) {
            EXPECT_EQ((view.at(x + 3, y + 3) >> 16) & 0xff, 0xffu);
            tinted++;
         }
      }
   }
   EXPECT_EQ(tinted, (uint32_t)r->matched);
   EXPECT_EQ(view.at(0, 200) & 0xffffff, b.at(0, 200) & 0xffffff) << "elsewhere the frame";
}

TEST(VNCBlitDetect, FindSolidRegions)
{
   // 40 x 40: three block columns and rows, the last of each partial.
   TestFrame f(40, 40, 0x00112233);
   f.at(20, 5) = 0x00112234; // block (1, 0) not solid
   f.at(3, 20) = 0x01112233; // block (0, 1): only the ignored byte differs
   Mask mask(VNCBitmask_Create(40, 40, 16));
   VNCBitmask_Set(mask.get());
   VNCBitmask_ClearBlock(mask.get(), 1, 1); // not asked
   Mask solid(VNCBitmask_CreateSimilar(mask.get()));
   VNCBitmask_Set(solid.get()); // stale bits inside the mask are cleared
   VNCBlitDetect_FindSolidRegions(mask.get(), 40, 40, solid.get(), f.data(), f.stride());
   struct Want {
      uint32_t col, row;
      bool solid;
      const char *why;
   };
   const Want wants[] = {
       {0, 0, true, "one colour"},
       {1, 0, false, "one pixel differs"},
       {2, 0, false, "the run reaches past the width"},
       {0, 1, true, "the ignored byte does not count"},
       {1, 1, true, "outside the mask: untouched"},
       {2, 1, false, "past the width"},
       {0, 2, false, "reaches below the height"},
       {1, 2, false, "reaches below the height"},
   };
   for (const Want &w : wants) {
      EXPECT_EQ(VNCBitmask_TestBlock(solid.get(), w.col, w.row), w.solid)
          << w.col << "," << w.row << ": " << w.why;
   }
}

// A block of one colour but for one pixel is not solid wherever that pixel lies, and whichever
// colour byte it differs in; a difference in the ignored fourth byte alone leaves it solid.
TEST(VNCBlitDetect, FindSolidRegionsSeesEveryPixelOfABlock)
{
   struct Case {
      int32_t x, y;
      uint32_t xorBits;
      bool solid;
   };
   std::vector<Case> cases;
   for (int32_t y = 0; y < 16; y += 5) {
      for (int32_t x = 0; x < 16; x++) {
         cases.push_back({x, y, 0x000001u << (8 * (x % 3)), false});
      }
   }
   cases.push_back({15, 15, 0x800000u, false});
   cases.push_back({0, 0, 0x01000000u, true});
   cases.push_back({9, 15, 0xff000000u, true});
   for (const Case &c : cases) {
      // The block at (16, 16) of a 48 x 48 frame, with neighbours of another colour.
      TestFrame f(48, 48, 0x00445566);
      f.fill(16, 16, 16, 16, 0x00a0b0c0);
      f.at((uint32_t)(16 + c.x), (uint32_t)(16 + c.y)) ^= c.xorBits;
      Mask mask(VNCBitmask_Create(48, 48, 16));
      VNCBitmask_SetBlock(mask.get(), 1, 1);
      Mask solid(VNCBitmask_CreateSimilar(mask.get()));
      VNCBlitDetect_FindSolidRegions(mask.get(), 48, 48, solid.get(), f.data(), f.stride());
      EXPECT_EQ(VNCBitmask_TestBlock(solid.get(), 1, 1), c.solid)
          << "pixel " << c.x << "," << c.y << " xor " << std::hex << c.xorBits;
   }
}

} // namespace
