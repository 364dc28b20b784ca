// The replay configuration record: playback modes, reader options, corrected values, pan
// settings, rectangles, sameness, and the source the paths name.

#include "replayConfig.h"
#include "replayRecord.h"

#include "vncr/noiseSource.h"
#include "vncr/sineWaveAudioSource.h"

#include "logCapture.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

using ::testing::HasSubstr;
using namespace vncr;

namespace {

// Writes replay fields into a ReplayRecord at their byte offsets, runs them through
// ParseReplayConfig and checks the ReplaySettings that come out. Later tests pass those settings
// on to SameReplaySettings, which compares two of them, and to CreateReplaySource, which turns the
// paths into a source or null. The record holds raw pointers to strings its ReplayRecord owns, so
// that object has to live through the parse; the settings are read after it is gone. The applied
// options stand for the ones already in force and matter where a record's value is refused.
ReplaySettings parse(const ReplayRecord &r, const ReplayReaderOptions &applied = {})
{
   return ParseReplayConfig(r.record(), applied);
}

TEST(ReplayConfigTest, PlaybackModeFromTheFirstFlag)
{
   struct Case {
      uint32_t flags;
      PlaybackMode mode;
      int32_t framerate;
   };
   // The first three rows set two mode flags each and so fix the precedence: lockstep, then
   // timestamps, then step by key, then fixed frame rate.
   const Case cases[] = {
       {kReplayLockstep | kReplayTimestamps, PlaybackMode::Lockstep, 0},
       {kReplayTimestamps | kReplayStepByKey, PlaybackMode::Timed, 0},
       {kReplayStepByKey | kReplayFixedFramerate, PlaybackMode::StepByKey, 0},
       {kReplayFixedFramerate, PlaybackMode::Timed, 29},
   };
   for (const Case &c : cases) {
      // The rate is in every record, so a 0 shows it was ignored. The third row even has the
      // fixed-rate flag, but step by key wins and the rate stays 0; in the fourth, 29.97 is cut to
      // 29, not rounded to 30.
      ReplaySettings s = parse(ReplayRecord(c.flags).set(kReplayFramerateOffset, 29.97));
      EXPECT_EQ(s.playbackMode, c.mode) << c.flags;
      EXPECT_EQ(s.readerOptions.fixedFramerate, c.framerate) << c.flags;
   }
}

TEST(ReplayConfigDeathTest, RecordWithoutAModeStops)
{
   // The repeat flag names no playback mode. The parse aborts in the child process of the death
   // test, so the other tests still run.
   EXPECT_DEATH(parse(ReplayRecord(kReplayRepeat)), "NOT_REACHED");
}

TEST(ReplayConfigTest, FrameRatesOutOfRangeKeepTheAppliedOne)
{
   ReplayReaderOptions applied;
   // 25 is a value none of the rates below could produce, so finding it proves the applied rate
   // was kept.
   applied.fixedFramerate = 25;
   LogCapture log;
   // NaN compares false with every bound, so a check that only looks for "too small" or "too
   // large" would let it through; 1e300 and infinity do not fit the int32_t result.
   for (double rate :
        {0.5, 0.0, -30.0, 1001.0, 1e300, std::nan(""), std::numeric_limits<double>::infinity()}) {
      // Cleared for each rate, or the message of an earlier one would satisfy the check.
      log.clear();
      ReplaySettings s =
          parse(ReplayRecord(kReplayFixedFramerate).set(kReplayFramerateOffset, rate), applied);
      EXPECT_EQ(s.readerOptions.fixedFramerate, 25) << rate;
      EXPECT_THAT(log.lines(), HasSubstr("Replay frame rate")) << rate;
   }
   // Both ends of the accepted range: 1000.9 passes and becomes 1000, while 1001.0 above is
   // refused.
   for (double rate : {1.0, 1000.9}) {
      ReplaySettings s =
          parse(ReplayRecord(kReplayFixedFramerate).set(kReplayFramerateOffset, rate), applied);
      EXPECT_EQ(s.readerOptions.fixedFramerate, static_cast<int32_t>(rate));
   }
}

TEST(ReplayConfigTest, ReaderOptions)
{
   // Only the timestamps flag is set and all other bytes are zero, so these are the values that
   // zero fields turn into: 4 workers and 4 frames of readahead.
   ReplaySettings plain = parse(ReplayRecord());
   EXPECT_EQ(plain.readerOptions.readerKind, 1);
   EXPECT_EQ(plain.readerOptions.workerThreads, 4);
   EXPECT_EQ(plain.readerOptions.readaheadFrames, 4);
   EXPECT_EQ(plain.readerOptions.repeatCount, 0);
   EXPECT_FALSE(plain.readerOptions.panOptions.has_value());
   EXPECT_FALSE(plain.wantsTone);

   // A negative readahead is treated like zero and gives 4 again, while the positive worker and
   // repeat counts are taken as they are.
   ReplaySettings s = parse(ReplayRecord(kReplayTimestamps | kReplayMemoryReader | kReplayRepeat)
                                .set(kReplayWorkersOffset, int32_t{7})
                                .set(kReplayReadaheadOffset, int32_t{-2})
                                .set(kReplayRepeatCountOffset, int32_t{3})
                                .set(kReplayToneOffset, uint8_t{1}));
   EXPECT_EQ(s.readerOptions.readerKind, 2);
   EXPECT_EQ(s.readerOptions.workerThreads, 7);
   EXPECT_EQ(s.readerOptions.readaheadFrames, 4);
   EXPECT_EQ(s.readerOptions.repeatCount, 3);
   EXPECT_EQ(s.readerOptions.repeatDelay, 10);
   EXPECT_TRUE(s.wantsTone);

   // With the repeat flag, zero and negative counts all become -1, so later code has one value to
   // test for.
   for (int32_t count : {0, -4}) {
      ReplaySettings endless = parse(
          ReplayRecord(kReplayTimestamps | kReplayRepeat).set(kReplayRepeatCountOffset, count));
      EXPECT_EQ(endless.readerOptions.repeatCount, -1) << count;
   }
   // Without the repeat flag the count of 5 has no effect.
   ReplaySettings noFlag = parse(ReplayRecord().set(kReplayRepeatCountOffset, int32_t{5}));
   EXPECT_EQ(noFlag.readerOptions.repeatCount, 0);

   LogCapture log;
   // Values that are too large are cut to the limit, not replaced by the default: 1000000 workers
   // become 64 and 1 << 30 frames become 256, with one log message naming both limits.
   ReplaySettings huge = parse(ReplayRecord()
                                   .set(kReplayWorkersOffset, int32_t{1000000})
                                   .set(kReplayReadaheadOffset, int32_t{1} << 30));
   EXPECT_EQ(huge.readerOptions.workerThreads, 64);
   EXPECT_EQ(huge.readerOptions.readaheadFrames, 256);
   EXPECT_THAT(log.lines(), HasSubstr("limited to 64 and 256"));
}

TEST(ReplayConfigTest, PanSettings)
{
   ReplaySettings s =
       parse(ReplayRecord(kReplayTimestamps | kReplayPanPerPass | kReplayPanY | kReplayPanXY)
                 .set(kReplayPanSizeXKindOffset, int32_t{2})
                 .set(kReplayPanSizeXOffset, int32_t{50})
                 .set(kReplayPanSizeYKindOffset, int32_t{7})
                 .set(kReplayPanSizeYOffset, int32_t{99}));
   // Stops the test here if there are no pan options, since the next line dereferences the
   // optional.
   ASSERT_TRUE(s.readerOptions.panOptions.has_value());
   const SoftwarePanOptions &p = *s.readerOptions.panOptions;
   EXPECT_EQ(p.updateMode, 1);
   EXPECT_EQ(p.motion, 2);
   // std::get throws if the variant holds another type, so these lines check the size kind as well
   // as the number. Kind 2 turns 50 into the fraction 0.5; the unknown kind 7 falls back to an
   // offset of 16 and drops the 99.
   EXPECT_EQ(std::get<SoftwarePanOutputPercent>(p.sizeX).value, 0.5f);
   EXPECT_EQ(std::get<SoftwarePanOffsetSize>(p.sizeY).value, 16);
   // The step was left at zero, which gives 5; the record below sets 9 and keeps it.
   EXPECT_EQ(p.step, 5);
   EXPECT_EQ(p.seed, 0u);

   ReplaySettings every = parse(ReplayRecord(kReplayTimestamps | kReplayPanEveryFrame)
                                    .set(kReplayPanStepOffset, int32_t{9})
                                    .set(kReplayPanSizeXKindOffset, int32_t{1})
                                    .set(kReplayPanSizeXOffset, int32_t{640}));
   ASSERT_TRUE(every.readerOptions.panOptions.has_value());
   EXPECT_EQ(every.readerOptions.panOptions->updateMode, 0);
   EXPECT_EQ(every.readerOptions.panOptions->motion, 0);
   EXPECT_EQ(every.readerOptions.panOptions->step, 9);
   EXPECT_EQ(std::get<SoftwarePanOutputSize>(every.readerOptions.panOptions->sizeX).value, 640);
}

TEST(ReplayConfigTest, RectanglesAndPaths)
{
   ReplaySettings none = parse(ReplayRecord());
   // A record without rectangles still gets one screen, 1280 by 720.
   EXPECT_EQ(none.topologyRects, (std::vector<TopologyRect>{{0, 0, 1280, 720}}));
   EXPECT_TRUE(none.sourcePaths.empty());

   const std::vector<TopologyRect> two = {{0, 0, 800, 600}, {800, 0, 1600, 600}};
   ReplaySettings s = parse(ReplayRecord().rects(two).paths({"a.png", "b.png"}));
   EXPECT_EQ(s.topologyRects, two);
   EXPECT_EQ(s.sourcePaths, (std::vector<std::string>{"a.png", "b.png"}));

   LogCapture log;
   // The count is overwritten after rects() has stored 2, so the record contradicts its contents.
   // A negative count gives the default screen, not the two rectangles.
   ReplaySettings negative = parse(ReplayRecord().rects(two).set(kReplayRectCountOffset, -3));
   EXPECT_EQ(negative.topologyRects, (std::vector<TopologyRect>{{0, 0, 1280, 720}}));
   // 40 is cut to 16, the number of rectangles ReplayRecord writes at most. Only two were filled
   // in, so just the size is checked.
   ReplaySettings many = parse(ReplayRecord().rects(two).set(kReplayRectCountOffset, 40));
   EXPECT_EQ(many.topologyRects.size(), 16u);
   EXPECT_THAT(log.lines(), HasSubstr("Replay screen count -3 out of range"));
   EXPECT_THAT(log.lines(), HasSubstr("Replay screen count 40 out of range"));

   // The path array is still set; the negative count alone must keep it from being read.
   ReplaySettings negativePaths =
       parse(ReplayRecord().paths({"x"}).set(kReplayPathCountOffset, int32_t{-1}));
   EXPECT_TRUE(negativePaths.sourcePaths.empty());
}

TEST(ReplayConfigTest, SamenessComparesEverySetting)
{
   const ReplayRecord base = ReplayRecord(kReplayTimestamps | kReplayPanEveryFrame)
                                 .rects({{0, 0, 64, 64}})
                                 .paths({"noise"});
   const ReplaySettings a = parse(base);
   EXPECT_TRUE(SameReplaySettings(a, parse(base)));
   // An empty rectangle equals any other empty one.
   EXPECT_TRUE(SameReplaySettings(parse(ReplayRecord().rects({{5, 5, 5, 9}})),
                                  parse(ReplayRecord().rects({{0, 0, 0, 0}}))));
   // Each entry departs from base in one respect. flags() replaces the whole word, so the flags to
   // keep are repeated. The setters return a reference, so each element is copy-constructed from a
   // temporary, and the copy constructor rebuilds the path pointers that would otherwise dangle.
   const ReplayRecord changes[] = {
       ReplayRecord(base).rects({{0, 0, 64, 65}}),
       ReplayRecord(base).paths({"noise", "noise"}),
       ReplayRecord(base).flags(kReplayTimestamps | kReplayPanEveryFrame | kReplayMemoryReader),
       ReplayRecord(base).set(kReplayWorkersOffset, int32_t{2}),
       ReplayRecord(base).set(kReplayReadaheadOffset, int32_t{9}),
       ReplayRecord(base).flags(kReplayTimestamps | kReplayPanEveryFrame | kReplayRepeat),
       ReplayRecord(base).flags(kReplayTimestamps | kReplayPanPerPass),
       ReplayRecord(base).flags(kReplayTimestamps | kReplayPanEveryFrame | kReplayPanX),
       ReplayRecord(base).set(kReplayPanStepOffset, int32_t{3}),
       ReplayRecord(base).set(kReplayPanSizeYKindOffset, int32_t{1}),
       ReplayRecord(base).flags(kReplayTimestamps),
   };
   for (size_t i = 0; i < std::size(changes); i++) {
      EXPECT_FALSE(SameReplaySettings(a, parse(changes[i]))) << i;
   }
   // The playback mode alone changes no reader setting.
   EXPECT_TRUE(SameReplaySettings(
       a, parse(ReplayRecord(base).flags(kReplayLockstep | kReplayPanEveryFrame))));
   // Adding an audio source to a copy must break sameness; handing the same source to a second
   // copy must restore it.
   ReplaySettings withTone = a;
   withTone.readerOptions.audioSource = CreateSineWaveAudioSource();
   EXPECT_FALSE(SameReplaySettings(a, withTone));
   ReplaySettings sameTone = a;
   sameTone.readerOptions.audioSource = withTone.readerOptions.audioSource;
   EXPECT_TRUE(SameReplaySettings(withTone, sameTone));
}

TEST(ReplayConfigTest, SourcesNamedByThePaths)
{
   char tmpl[] = "/tmp/vncrConfigXXXXXX";
   // mkdtemp writes the final name over the X characters, which is why tmpl is a writable array
   // and not a pointer to a literal.
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   const std::string dir = tmpl;
   // The temporary stream is destroyed at the end of this statement, which flushes and closes the
   // file before it is read below.
   std::ofstream(dir + "/noise.txt") << "source noise\ntopology (0, 0, 8, 8)\nseed 1\n";

   // The single path "noise" selects the generator, and its first event carries the record's
   // rectangles.
   auto noise = CreateReplaySource(parse(ReplayRecord().paths({"noise"}).rects({{0, 0, 32, 16}})));
   ASSERT_NE(dynamic_cast<NoiseSource *>(noise.get()), nullptr);
   auto topology = noise->Read();
   EXPECT_EQ(static_cast<TopologyEvent &>(*topology).rects,
             (std::vector<TopologyRect>{{0, 0, 32, 16}}));
   // Here the type comes from the file's text, not its name, and the seed of 1 shows that the
   // settings in it were read.
   auto file = CreateReplaySource(parse(ReplayRecord().paths({dir + "/noise.txt"})));
   ASSERT_NE(dynamic_cast<NoiseSource *>(file.get()), nullptr);
   EXPECT_EQ(static_cast<NoiseSource &>(*file).Seed(), 1u);
   LogCapture log;
   // "noise" among several paths is an image path like any other.
   EXPECT_EQ(CreateReplaySource(parse(ReplayRecord().paths({"noise", dir + "/noise.txt"}))),
             nullptr);
   EXPECT_THAT(log.lines(), HasSubstr("noise does not exist."));
   // No path at all and a path that does not exist both give null, not an abort.
   EXPECT_EQ(CreateReplaySource(parse(ReplayRecord())), nullptr);
   EXPECT_EQ(CreateReplaySource(parse(ReplayRecord().paths({dir + "/gone"}))), nullptr);
   std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
