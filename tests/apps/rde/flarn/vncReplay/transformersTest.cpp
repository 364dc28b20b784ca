// Source transformers: panning windows and their moves, merging by timestamp, supplying
// missing topology, repeating with continuing timestamps and fixed frame rates.

#include "replayTestSupport.h"
#include "vncr/fixedFramerateSource.h"
#include "vncr/mergeSource.h"
#include "vncr/missingTopologyEventSource.h"
#include "vncr/readers.h"
#include "vncr/repeaterSource.h"
#include "vncr/softwarePanSource.h"

#include <gmock/gmock.h>

#include <cstring>
#include <stdexcept>

using vncr::Event;
using vncr::TopologyRect;

namespace {

using Events = std::vector<std::shared_ptr<Event>>;

// The second argument becomes the captureTypes of the source, which the merge test combines.
std::shared_ptr<ListSource> list(Events events, uint32_t types = 2)
{
   return std::make_shared<ListSource>(std::move(events), types);
}

vncr::SoftwarePanOptions panOptions(int32_t updateMode, int32_t motion, vncr::SoftwarePanSize x,
                                    vncr::SoftwarePanSize y, int32_t step = 5)
{
   vncr::SoftwarePanOptions o;
   o.updateMode = updateMode;
   o.motion = motion;
   o.sizeX = x;
   o.sizeY = y;
   o.step = step;
   // A fixed seed, so that random motion takes the same path on every run.
   o.seed = 99;
   return o;
}

TEST(SoftwarePanSourceTest, TopologyBecomesOutputScreensSideBySide)
{
   struct Case {
      vncr::SoftwarePanSize x;
      vncr::SoftwarePanSize y;
      std::vector<TopologyRect> in;
      std::vector<TopologyRect> out;
   };
   // An offset size is taken off the input side: 1920 - 16 = 1904 and 1080 - 16 = 1064. A
   // percentage scales it: 1366 * 0.5 = 683. An output size replaces it, even by something larger,
   // as 800 for 640. The outputs start at x = 0 whatever the input origin, each where the one
   // before it ends: 0, then 1904.
   const Case cases[] = {
       {vncr::SoftwarePanOffsetSize{16},
        vncr::SoftwarePanOffsetSize{16},
        {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}},
        {{0, 0, 1904, 1064}, {1904, 0, 3808, 1064}}},
       {vncr::SoftwarePanOutputPercent{0.5f},
        vncr::SoftwarePanOutputSize{100},
        {{-1366, 50, 0, 818}},
        {{0, 0, 683, 100}}},
       {vncr::SoftwarePanOutputSize{800},
        vncr::SoftwarePanOutputPercent{1.0f},
        {{0, 0, 640, 480}, {640, 0, 1280, 720}},
        {{0, 0, 800, 480}, {800, 0, 1600, 720}}},
   };
   for (const Case &c : cases) {
      auto pan =
          vncr::CreateSoftwarePanSource(list({makeTopology(c.in, 12)}), panOptions(2, 1, c.x, c.y));
      auto e = pan->Read();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(asTopology(e).rects, c.out);
      EXPECT_EQ(e->timestamp, 12);
   }
}

// The x offsets of the window on one 32-pixel-wide screen panned to 16 pixels, frame by frame.
std::vector<int32_t> windowOffsets(const vncr::SoftwarePanOptions &options,
                                   const std::vector<int32_t> &frameNumbers, int32_t height = 1)
{
   Events events = {makeTopology({{0, 0, 32, height}})};
   for (int32_t n : frameNumbers) {
      events.push_back(makeFrame(n, n, {{0, 32, height}}));
   }
   auto pan = vncr::CreateSoftwarePanSource(list(events), options);
   // Takes the topology first; the pan source needs its rectangles to place the windows of the
   // frames.
   pan->Read();
   std::vector<int32_t> offsets;
   for (size_t i = 0; i < frameNumbers.size(); i++) {
      auto e = pan->Read();
      const auto &d = asFrame(e).dirtyScreens.at(0);
      EXPECT_EQ(d.width, 16);
      EXPECT_TRUE(e->IsComplete());
      // makeFrame's byte i is i & 255: the first byte names the pixel where the window starts.
      offsets.push_back(d.pixels.get()[0] / 4);
   }
   return offsets;
}

TEST(SoftwarePanSourceTest, BounceAndUpdateModes)
{
   const auto x16 = vncr::SoftwarePanOutputSize{16};
   const auto keepY = vncr::SoftwarePanOffsetSize{0};
   // Mode 0 moves on every frame, the first included. The offset stays within 0 to 15, and a
   // window that has reached an edge turns back: from 15 it goes to 10, from 0 to 5.
   EXPECT_EQ(windowOffsets(panOptions(0, 1, x16, keepY), {0, 1, 2, 3, 4, 5, 6}),
             (std::vector<int32_t>{5, 10, 15, 10, 5, 0, 5}));
   // Mode 1 moves only when the frame number falls back: 0, 1, 2 leave the window at 0, the second
   // 0 moves it to 5, and the 1 after it leaves it there.
   EXPECT_EQ(windowOffsets(panOptions(1, 1, x16, keepY), {0, 1, 2, 0, 1}),
             (std::vector<int32_t>{0, 0, 0, 5, 5}));
   // Mode 2 keeps the window still although the motion asks for a bounce.
   EXPECT_EQ(windowOffsets(panOptions(2, 1, x16, keepY), {0, 1, 2}),
             (std::vector<int32_t>{0, 0, 0}));
   // Motion 2 does not move the window along x, so this offset stays 0 although mode 0 updates it
   // on every frame.
   EXPECT_EQ(windowOffsets(panOptions(0, 2, x16, keepY), {0, 1}), (std::vector<int32_t>{0, 0}));
   // A step of 40 is larger than the whole range, so each move is cut off at an edge: 0 + 40
   // becomes 15, then 15 - 40 becomes 0.
   EXPECT_EQ(windowOffsets(panOptions(0, 3, x16, keepY, 40), {0, 1, 2}),
             (std::vector<int32_t>{15, 0, 15}));
   // Motion 0 is random, so only the range can be checked: 32 - 16 leaves offsets below 16.
   for (int32_t offset : windowOffsets(panOptions(0, 0, x16, keepY), {0, 1, 2, 3, 4, 5})) {
      EXPECT_LT(offset, 16);
   }
}

TEST(SoftwarePanSourceTest, RandomMotionRepeatsAfterRewind)
{
   Events events = {makeTopology({{0, 0, 32, 32}})};
   for (int i = 0; i < 6; i++) {
      events.push_back(makeFrame(i, i, {{0, 32, 32}}));
   }
   auto pan =
       vncr::CreateSoftwarePanSource(list(events), panOptions(0, 0, vncr::SoftwarePanOutputSize{8},
                                                              vncr::SoftwarePanOutputSize{8}));
   // One byte per frame serves as a fingerprint of where the window starts. It is not unique, as a
   // row is 128 bytes and rows two apart share their values, but the sequence as a whole has to
   // repeat.
   auto firstPixels = [&] {
      std::vector<uint8_t> out;
      for (const auto &e : drain(*pan)) {
         if (e->type == vncr::EventType::Frame) {
            out.push_back(asFrame(e).dirtyScreens.at(0).pixels.get()[0]);
         }
      }
      return out;
   };
   const auto first = firstPixels();
   pan->Rewind();
   // Rewind must restart both the random generator and the window position; if either went on from
   // the first pass, the second would take another path.
   EXPECT_EQ(firstPixels(), first);
}

TEST(SoftwarePanSourceTest, WindowPixelsKeepTheInputStride)
{
   // Kept by the test so that the output can be compared with the input bytes afterwards.
   auto frame = makeFrame(0, 0, {{0, 8, 4}});
   auto pan = vncr::CreateSoftwarePanSource(
       list({makeTopology({{0, 0, 8, 4}}), frame}),
       panOptions(0, 3, vncr::SoftwarePanOffsetSize{4}, vncr::SoftwarePanOffsetSize{2}, 1));
   pan->Read();
   auto e = pan->Read();
   const auto &d = asFrame(e).dirtyScreens.at(0);
   EXPECT_EQ(d.width, 4);
   EXPECT_EQ(d.height, 2);
   // The stride stays that of the 8-pixel input row, 8 * 4 = 32, although the window is 4 pixels
   // wide. Hence the size is 2 rows x 32 = 64 bytes, not the 32 bytes the visible pixels take.
   EXPECT_EQ(d.stride, 32);
   EXPECT_EQ(d.size, 64u);
   const uint8_t *in = frame->dirtyScreens[0].pixels.get();
   for (int row = 0; row < 2; row++) {
      // Motion 3 with step 1 has moved the window to (1, 1): one row down is 32 bytes, one pixel
      // right is 4. Only 16 bytes per row are compared, the 4 pixels inside the window.
      EXPECT_EQ(memcmp(d.pixels.get() + row * 32, in + (row + 1) * 32 + 4, 16), 0) << row;
   }
}

TEST(SoftwarePanSourceTest, WindowsNeverLeaveTheInput)
{
   // Output sizes above the screen, frames larger or smaller than their rectangle, screens
   // without a rectangle: every copy stays inside the input block (checked by the sanitizers).
   struct Case {
      vncr::SoftwarePanSize x;
      vncr::SoftwarePanSize y;
      ScreenSize frame;
   };
   // Besides the sizes, the last case uses screen 3 while the topology has only screen 0, and the
   // percentage 1e30 gives a side far beyond what 32 bits can hold.
   const Case cases[] = {
       {vncr::SoftwarePanOutputSize{64}, vncr::SoftwarePanOutputSize{64}, {0, 16, 16}},
       {vncr::SoftwarePanOffsetSize{-8}, vncr::SoftwarePanOffsetSize{-8}, {0, 16, 16}},
       {vncr::SoftwarePanOffsetSize{4}, vncr::SoftwarePanOffsetSize{4}, {0, 8, 8}},
       {vncr::SoftwarePanOffsetSize{4}, vncr::SoftwarePanOffsetSize{4}, {0, 64, 64}},
       {vncr::SoftwarePanOutputSize{-3}, vncr::SoftwarePanOutputPercent{-2.0f}, {0, 16, 16}},
       {vncr::SoftwarePanOutputPercent{1e30f}, vncr::SoftwarePanOutputSize{0}, {0, 16, 16}},
       {vncr::SoftwarePanOffsetSize{4}, vncr::SoftwarePanOffsetSize{4}, {3, 16, 16}},
   };
   for (const Case &c : cases) {
      for (int32_t motion = 0; motion < 4; motion++) {
         Events events = {makeTopology({{0, 0, 16, 16}})};
         for (int i = 0; i < 8; i++) {
            events.push_back(makeFrame(i, i, {c.frame}));
         }
         // A step of 7 over eight frames takes the windows to the edges in every motion, random
         // motion apart.
         auto pan = vncr::CreateSoftwarePanSource(list(events), panOptions(0, motion, c.x, c.y, 7));
         for (const auto &e : drain(*pan)) {
            if (e->type != vncr::EventType::Frame) {
               continue;
            }
            for (const auto &d : asFrame(e).dirtyScreens) {
               EXPECT_GE(d.width, 0);
               EXPECT_GE(d.height, 0);
               // A window without bytes passes whatever its stride and height say, since the limit
               // is then the largest 64-bit value. Otherwise all its rows must fit in the size it
               // states.
               EXPECT_LE(uint64_t(d.stride) * uint64_t(d.height), d.size == 0 ? ~0ull : d.size);
            }
         }
      }
   }
}

TEST(MergeSourceTest, InterleavesByTimestamp)
{
   struct Case {
      vncr::MergeSourceEndsWhen endsWhen;
      std::vector<int64_t> frames;
      std::vector<int64_t> audio;
      std::vector<int64_t> out;
   };
   using W = vncr::MergeSourceEndsWhen;
   // With FirstEnds the 75 is lost, because the frames are over after 66; with SecondEnds it is
   // the last event. With EitherEnds the 100 is not delivered, as the audio ends after 20, while
   // BothEnd hands out what is left. An empty first input under FirstEnds gives nothing at all.
   const Case cases[] = {
       {W::FirstEnds, {0, 33, 66}, {0, 25, 75}, {0, 0, 25, 33, 66}},
       {W::SecondEnds, {0, 33, 66}, {0, 25, 75}, {0, 0, 25, 33, 66, 75}},
       {W::EitherEnds, {0, 33, 66}, {0, 25, 75}, {0, 0, 25, 33, 66}},
       {W::EitherEnds, {0, 100}, {10, 20}, {0, 10, 20}},
       {W::BothEnd, {0, 100}, {10, 20}, {0, 10, 20, 100}},
       {W::BothEnd, {}, {10, 20}, {10, 20}},
       {W::FirstEnds, {}, {10, 20}, {}},
   };
   for (const Case &c : cases) {
      Events frames;
      Events audio;
      for (int64_t t : c.frames) {
         frames.push_back(makeFrame(0, t, {}));
      }
      for (int64_t t : c.audio) {
         audio.push_back(makeAudio(t));
      }
      auto merge = vncr::CreateMergeSource(list(frames, 2), list(audio, 0), c.endsWhen);
      ASSERT_NE(merge, nullptr);
      // The capture types of both inputs are joined bit by bit: 2 | 0 is 2 here, and 1 | 2 is 3 at
      // the end of the test.
      EXPECT_EQ(merge->captureTypes, 2u);
      const auto out = drain(*merge);
      EXPECT_EQ(timestamps(out), c.out) << static_cast<int>(c.endsWhen);
      // The end has to last: an input that still holds events must not be read again after the
      // merge has finished.
      EXPECT_EQ(merge->Read(), nullptr);
      if (c.endsWhen == W::FirstEnds && c.frames.size() == 3) {
         // Equal timestamps: the first input's event first.
         EXPECT_EQ(out[0]->type, vncr::EventType::Frame);
         EXPECT_EQ(out[1]->type, vncr::EventType::Audio);
      }
      merge->Rewind();
      // Rewind must also drop an event already taken from one input but not yet handed out, such
      // as the 75 under FirstEnds.
      EXPECT_EQ(timestamps(drain(*merge)), c.out);
   }
   EXPECT_EQ(vncr::CreateMergeSource(list({}), nullptr, W::BothEnd), nullptr);
   EXPECT_EQ(vncr::CreateMergeSource(nullptr, list({}), W::BothEnd), nullptr);
   EXPECT_EQ(vncr::CreateMergeSource(list({}, 1), list({}, 2), W::BothEnd)->captureTypes, 3u);
}

TEST(MissingTopologyEventSourceTest, SuppliesAndFixesTopology)
{
   auto source = vncr::CreateMissingTopologyEventSource(list({
       makeFrame(0, 5, {{0, 800, 600}, {1, 800, 600}}),
       makeFrame(1, 6, {{0, 800, 600}, {1, 800, 600}}),
       makeTopology({{100, 50, 200, 150}}, 7),
       makeFrame(2, 8, {{0, 100, 100}}),
       makeFrame(3, 9, {{0, 50, 20}}),
       makeAudio(10),
   }));
   ASSERT_NE(source, nullptr);
   auto events = drain(*source);
   // Six events go in and two topologies are added: one before the first frame, one before frame
   // 3.
   ASSERT_EQ(events.size(), 8u);
   // No topology is known yet, so the two 800 x 600 screens are laid side by side from 0. The new
   // event takes the timestamp of the frame that called for it, 5.
   EXPECT_EQ(asTopology(events[0]).rects,
             (std::vector<TopologyRect>{{0, 0, 800, 600}, {800, 0, 1600, 600}}));
   EXPECT_EQ(events[0]->timestamp, 5);
   EXPECT_EQ(asFrame(events[1]).frameNumber, 0);
   // Frame 1 has the same sizes, so no second topology comes before it.
   EXPECT_EQ(asFrame(events[2]).frameNumber, 1);
   EXPECT_EQ(asTopology(events[3]).rects, (std::vector<TopologyRect>{{100, 50, 200, 150}}));
   EXPECT_EQ(asFrame(events[4]).frameNumber, 2);
   // Frame 3 is 50 x 20 where the topology says 100 x 100. The corner (100, 50) is kept and the
   // far sides follow the frame: 100 + 50 = 150 and 50 + 20 = 70.
   EXPECT_EQ(asTopology(events[5]).rects, (std::vector<TopologyRect>{{100, 50, 150, 70}}));
   EXPECT_EQ(events[5]->timestamp, 9);
   EXPECT_EQ(asFrame(events[6]).frameNumber, 3);
   EXPECT_EQ(events[7]->type, vncr::EventType::Audio);
   source->Rewind();
   EXPECT_EQ(drain(*source).size(), 8u);
   EXPECT_EQ(vncr::CreateMissingTopologyEventSource(nullptr), nullptr);
}

TEST(MissingTopologyEventSourceTest, ScreenBeyondTheNextNewOneIsUnfixable)
{
   // Nothing is known before this frame, so the only screen that could be added is 0. Screen 1
   // already leaves a gap, and -1 can never be a screen.
   for (int32_t screen : {1, 5, -1}) {
      auto source =
          vncr::CreateMissingTopologyEventSource(list({makeFrame(0, 0, {{screen, 4, 4}})}));
      try {
         // The source is created outside the try block: the error belongs to the Read that meets
         // the frame, not to the creation.
         source->Read();
         ADD_FAILURE() << "no error for screen " << screen;
      } catch (const std::logic_error &e) {
         EXPECT_STREQ(e.what(), "Unfixable topology");
      }
   }
}

TEST(RepeaterSourceTest, PassesContinueTheTimestamps)
{
   struct Case {
      int count;
      int64_t duration;
      std::vector<int64_t> in;
      std::vector<int64_t> out;
   };
   // Each pass is shifted by the last timestamp handed out plus the duration. For {0, 40} with 10
   // the second pass starts at 40 + 10 = 50. For {5, 7} with 0 the shifts are 7 and 14, giving 12,
   // 14 and 19, 21. A count of 0 plays the events once, like 1, and an empty source ends at once.
   const Case cases[] = {
       {2, 10, {0, 40}, {0, 40, 50, 90}},
       {3, 0, {5, 7}, {5, 7, 12, 14, 19, 21}},
       {1, 10, {0, 40}, {0, 40}},
       {0, 10, {0, 40}, {0, 40}},
       {2, 10, {}, {}},
   };
   for (const Case &c : cases) {
      Events in;
      for (int64_t t : c.in) {
         in.push_back(makeFrame(0, t, {}));
      }
      auto repeater = vncr::CreateRepeaterSource(list(in), c.count, c.duration);
      EXPECT_EQ(timestamps(drain(*repeater)), c.out) << c.count;
      EXPECT_EQ(repeater->Read(), nullptr);
   }
}

TEST(RepeaterSourceTest, SharedEventsAreNotShiftedInPlace)
{
   // A memory reader serves the same objects every pass; each pass still shifts by its offset.
   Events in = {makeTopology({{0, 0, 4, 4}}, 0), makeFrame(0, 10, {{0, 4, 4}}), makeAudio(20)};
   auto memory = vncr::CreateMemoryReader(list(in), 2);
   // A count of -1 repeats without end, so the limit of 9 given to drain is what stops the
   // reading, after three passes.
   auto repeater = vncr::CreateRepeaterSource(memory, -1, 5);
   const auto out = drain(*repeater, 9);
   // The shifts are 20 + 5 = 25 and 45 + 5 = 50. Shifting the shared objects themselves would add
   // the second shift on top of the first.
   EXPECT_EQ(timestamps(out), (std::vector<int64_t>{0, 10, 20, 25, 35, 45, 50, 60, 70}));
   EXPECT_EQ(timestamps(in), (std::vector<int64_t>{0, 10, 20}));
   // The shifted frame is a new event that still points to the pixels of the original; only the
   // event around them is copied.
   EXPECT_EQ(asFrame(out[4]).dirtyScreens[0].pixels, asFrame(in[1]).dirtyScreens[0].pixels);
   EXPECT_EQ(asTopology(out[3]).rects, asTopology(in[0]).rects);
}

TEST(RepeaterSourceTest, RewindRestartsThePassCount)
{
   auto inner = list({makeFrame(0, 0, {}), makeFrame(1, 40, {})});
   auto repeater = vncr::CreateRepeaterSource(inner, 2, 10);
   EXPECT_EQ(drain(*repeater).size(), 4u);
   repeater->Rewind();
   // If the passes already played still counted, the second drain would come up short.
   EXPECT_EQ(drain(*repeater).size(), 4u);
}

TEST(FixedFramerateSourceTest, StampsFramesAtTheRate)
{
   struct Case {
      int rate;
      std::vector<int64_t> out;
   };
   // A topology, two frames, audio, a frame: what is not a frame takes the next frame's stamp.
   const Case cases[] = {
       {25, {0, 0, 40, 80, 80}},
       {30, {0, 0, 33, 66, 66}},
       {1, {0, 0, 1000, 2000, 2000}},
   };
   for (const Case &c : cases) {
      auto fixed = vncr::CreateFixedFramerateSource(
          list({makeTopology({}, 500), makeFrame(0, 7, {}), makeFrame(1, 7, {}), makeAudio(3),
                makeFrame(2, 1, {})}),
          c.rate);
      EXPECT_EQ(timestamps(drain(*fixed)), c.out) << c.rate;
      fixed->Rewind();
      // The same stamps again show that Rewind sets the frame count back to 0.
      EXPECT_EQ(timestamps(drain(*fixed)), c.out) << c.rate;
   }
   EXPECT_EQ(vncr::CreateFixedFramerateSource(nullptr, 30), nullptr);
}

} // namespace

namespace {

// GoogleTest runs suites whose names end in DeathTest before the others, so the child processes
// are started before other tests have created threads.
TEST(SoftwarePanDeathTest, UnknownMotionOrEventStopsTheProcess)
{
   auto panWith = [](int32_t motion, Events events) {
      return vncr::CreateSoftwarePanSource(
          list(std::move(events)),
          panOptions(0, motion, vncr::SoftwarePanOffsetSize{1}, vncr::SoftwarePanOffsetSize{1}));
   };
   auto badMotion = panWith(4, {makeTopology({{0, 0, 8, 8}}), makeFrame(0, 0, {{0, 8, 8}})});
   // The topology passes even with an unknown motion. The value matters only when a frame has to
   // move a window.
   badMotion->Read();
   // The statement runs in a child process, so the parent carries on. The pattern allows a leading
   // ../ because the source path in the message depends on the directory the build runs in.
   EXPECT_DEATH(badMotion->Read(),
                "NOT_REACHED (\\.\\./)?apps/rde/flarn/vncReplay/softwarePanSource.cpp");
   // The pan source handles topologies and frames only. Audio therefore has to be merged in after
   // panning, not before.
   auto audio = panWith(1, {makeAudio(0)});
   EXPECT_DEATH(audio->Read(),
                "NOT_REACHED (\\.\\./)?apps/rde/flarn/vncReplay/softwarePanSource.cpp");
}

TEST(EventDeathTest, BaseEventHasNoWork)
{
   // A plain event is a frame without work items, so it counts as complete from the start. Calling
   // DoWork on it is a programming error: a type with work has to override it.
   vncr::Event bare;
   EXPECT_EQ(bare.type, vncr::EventType::Frame);
   EXPECT_TRUE(bare.IsComplete());
   EXPECT_DEATH(bare.DoWork(0),
                "NOT_REACHED (\\.\\./)?apps/rde/flarn/vncReplay/include/vncr/event.h");
}

} // namespace
