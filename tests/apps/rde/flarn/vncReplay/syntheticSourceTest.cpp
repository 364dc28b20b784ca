// The noise source against a Python reference of xoshiro128**, SplitMix64 and the jump, through
// every reader; the test tone's samples and timestamps.

#include "replayTestSupport.h"
#include "vncr/noiseSource.h"
#include "vncr/readers.h"
#include "vncr/sineWaveAudioSource.h"

#include "peerCommand.h"

#include <gmock/gmock.h>

#include <sstream>

namespace {

// Runs the reference script with the seed, the number of jumps and the number of words wanted, and
// parses the decimal numbers it prints. If the script fails or prints something else, the result
// is short or empty and the caller's comparison fails.
std::vector<uint32_t> referenceWords(uint64_t seed, int jumps, size_t count)
{
   std::istringstream out(peerOutput(std::string("/usr/bin/python3 ") + VLK_SOURCE_DIR +
                                     "/tests/apps/rde/flarn/vncReplay/xoshiroReference.py " +
                                     std::to_string(seed) + " " + std::to_string(jumps) + " " +
                                     std::to_string(count)));
   std::vector<uint32_t> words;
   uint64_t w;
   // Ends at the first token that is not a number as well as at the end of the output.
   while (out >> w) {
      words.push_back(static_cast<uint32_t>(w));
   }
   return words;
}

// The frame's pixels as little-endian words, screens in order.
std::vector<uint32_t> frameWords(const vncr::FrameEvent &frame)
{
   std::vector<uint32_t> words;
   for (const auto &d : frame.dirtyScreens) {
      const uint8_t *p = d.pixels.get();
      for (uint64_t i = 0; i + 4 <= d.size; i += 4) {
         // Put together byte by byte, so the words do not depend on the byte order of the machine.
         // Widening to uint32_t before the shift keeps a top byte of 128 or more from overflowing
         // a signed int.
         words.push_back(uint32_t{p[i]} | uint32_t{p[i + 1]} << 8 | uint32_t{p[i + 2]} << 16 |
                         uint32_t{p[i + 3]} << 24);
      }
   }
   return words;
}

// All pixels of a stream, frame after frame.
std::vector<std::vector<uint32_t>> streamWords(vncr::Source &source)
{
   std::vector<std::vector<uint32_t>> frames;
   for (const auto &e : drain(source)) {
      // Pixels may be compared only once the work of the frame is done, so each event has to
      // arrive complete.
      EXPECT_TRUE(e->IsComplete());
      if (e->type == vncr::EventType::Frame) {
         frames.push_back(frameWords(asFrame(e)));
      }
   }
   return frames;
}

// 16 x 4 and 8 x 4 pixels, 64 + 32 = 96 words per frame, which is the count asked of the reference
// below.
const std::vector<vncr::TopologyRect> kTwoScreens = {{0, 0, 16, 4}, {16, 0, 24, 4}};

TEST(NoiseSourceTest, FramesFollowTheReferenceGenerator)
{
   // The largest 64-bit value is among the seeds, zero is not: a seed of 0 asks the source to
   // choose one itself, and no reference could follow that.
   for (uint64_t seed : {uint64_t{1}, uint64_t{0xDEADBEEF}, ~uint64_t{0}}) {
      auto source = vncr::CreateNoiseSource(kTwoScreens, seed, 3);
      auto reader = vncr::CreateSynchronousReader(source);
      auto topology = reader->Read();
      ASSERT_NE(topology, nullptr);
      EXPECT_EQ(asTopology(topology).rects, kTwoScreens);
      for (int k = 0; k < 3; k++) {
         auto e = reader->Read();
         ASSERT_NE(e, nullptr);
         const auto &frame = asFrame(e);
         EXPECT_EQ(frame.frameNumber, k);
         EXPECT_EQ(frame.timestamp, -1);
         // The frame is one work item however many screens it has, since its screens are filled
         // one after the other from a single run of words.
         EXPECT_EQ(frame.workCount, 1);
         ASSERT_EQ(frame.dirtyScreens.size(), 2u);
         EXPECT_EQ(frame.dirtyScreens[1].screen, 1);
         EXPECT_EQ(frame.dirtyScreens[1].stride, 32);
         // Frame k starts k jumps after the seed, not where frame k - 1 stopped. That lets workers
         // fill frames in any order and still get the same pixels.
         EXPECT_EQ(frameWords(frame), referenceWords(seed, k, 96)) << seed << " frame " << k;
      }
      EXPECT_EQ(reader->Read(), nullptr);
      EXPECT_EQ(reader->Read(), nullptr);
   }
}

TEST(NoiseSourceTest, SamePixelsAfterRewindAndWithAnyWorkers)
{
   const std::vector<vncr::TopologyRect> screens = {
       {0, 0, 64, 32}, {64, 0, 96, 48}, {0, 32, 8, 40}};
   auto sync = vncr::CreateSynchronousReader(vncr::CreateNoiseSource(screens, 77, 12));
   const auto expected = streamWords(*sync);
   // Makes sure there is something to compare; two empty streams would be equal as well.
   ASSERT_EQ(expected.size(), 12u);
   sync->Rewind();
   EXPECT_EQ(streamWords(*sync), expected);
   for (int workers : {1, 8}) {
      auto async =
          vncr::CreateAsynchronousReader(vncr::CreateNoiseSource(screens, 77, 12), workers, 3);
      EXPECT_EQ(streamWords(*async), expected) << workers;
      // Rewinding the asynchronous reader also has to discard whatever it read ahead, or the
      // second pass would not start at frame 0.
      async->Rewind();
      EXPECT_EQ(streamWords(*async), expected) << workers;
      auto memory = vncr::CreateMemoryReader(vncr::CreateNoiseSource(screens, 77, 12), workers);
      EXPECT_EQ(streamWords(*memory), expected) << workers;
   }
}

TEST(NoiseSourceTest, ZeroFramesGiveOnlyTheTopology)
{
   auto source = vncr::CreateNoiseSource(kTwoScreens, 5, 0);
   auto first = source->Read();
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first->type, vncr::EventType::Topology);
   EXPECT_EQ(source->Read(), nullptr);
   EXPECT_EQ(source->Read(), nullptr);
}

TEST(NoiseSourceTest, TimeSeedStaysFixed)
{
   auto source = vncr::CreateNoiseSource(kTwoScreens, 0, 2);
   // The seed that was chosen has to be visible and must not be 0, the value that stands for
   // choosing one.
   EXPECT_NE(static_cast<vncr::NoiseSource &>(*source).Seed(), 0u);
   auto reader = vncr::CreateSynchronousReader(source);
   const auto first = streamWords(*reader);
   reader->Rewind();
   // Equal only if the seed was picked once at creation; picking it again on Rewind would change
   // the pixels.
   EXPECT_EQ(streamWords(*reader), first);
}

TEST(NoiseSourceTest, ScreenSizesFromRectangles)
{
   struct Case {
      vncr::TopologyRect rect;
      int32_t width;
      int32_t height;
   };
   // Sides are right - left and bottom - top, held between 0 and kMaxNoiseSide: 5 - 10 gives 0,
   // not -5. INT32_MAX - INT32_MIN is 4294967295, so the difference has to be taken in more than
   // 32 bits before it is limited.
   const Case cases[] = {
       {{1920, 0, 3840, 1080}, 1920, 1080},
       {{10, 10, 10, 20}, 0, 10},
       {{10, 10, 5, 5}, 0, 0},
       {{0, 0, 100000, 2}, vncr::kMaxNoiseSide, 2},
       {{INT32_MIN, 0, INT32_MAX, 1}, vncr::kMaxNoiseSide, 1},
       {{0, INT32_MIN, 1, INT32_MAX}, 1, vncr::kMaxNoiseSide},
   };
   for (const Case &c : cases) {
      auto reader = vncr::CreateSynchronousReader(vncr::CreateNoiseSource({c.rect}, 3, 1));
      // Skips the topology, which comes before the first frame.
      reader->Read();
      auto e = reader->Read();
      ASSERT_NE(e, nullptr);
      const auto &d = asFrame(e).dirtyScreens.at(0);
      EXPECT_EQ(d.width, c.width) << c.rect;
      EXPECT_EQ(d.height, c.height) << c.rect;
      EXPECT_EQ(d.stride, 4 * c.width) << c.rect;
      EXPECT_EQ(d.size, uint64_t(4) * c.width * c.height) << c.rect;
      // Holds for the screens without any pixels too: a size of 0 still comes with a block.
      EXPECT_NE(d.pixels, nullptr) << c.rect;
   }
}

TEST(NoiseSourceTest, FromMetadata)
{
   vncr::Metadata md;
   md.sourceType = "noise";
   // Without a topology item there are no screens to fill, so no source is made.
   EXPECT_EQ(vncr::CreateNoiseSource(md), nullptr);
   // The later topology wins: its two 4 x 1 screens give 8 words per frame, where the first would
   // give 4. The seed is read as hexadecimal, 0x10 being 16, and the unknown item is passed over.
   md.items = {{"topology", "(0, 0, 2, 2)", {}},
               {"seed", "0x10", {}},
               {"numframes", "2", {}},
               {"image", "ignored.png", {}},
               {"topology", "(0, 0, 4, 1) (4, 0, 8, 1)", {}}};
   auto source = vncr::CreateNoiseSource(md);
   ASSERT_NE(source, nullptr);
   EXPECT_EQ(static_cast<vncr::NoiseSource &>(*source).Seed(), 16u);
   auto reader = vncr::CreateSynchronousReader(source);
   auto frames = streamWords(*reader);
   ASSERT_EQ(frames.size(), 2u);
   EXPECT_EQ(frames[1], referenceWords(16, 1, 8));
   md.items = {{"topology", "no rectangle", {}}, {"seed", "3", {}}};
   EXPECT_EQ(vncr::CreateNoiseSource(md), nullptr);
}

TEST(SineWaveAudioSourceTest, SamplesAndTimestamps)
{
   auto source = vncr::CreateSineWaveAudioSource();
   EXPECT_EQ(source->captureTypes, 0u);
   std::vector<int64_t> stamps;
   std::shared_ptr<int16_t> block;
   for (int i = 0; i < 5; i++) {
      auto e = source->Read();
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(e->type, vncr::EventType::Audio);
      EXPECT_TRUE(e->IsComplete());
      const auto &audio = static_cast<const vncr::AudioEvent &>(*e);
      EXPECT_EQ(audio.sampleRate, 48000u);
      EXPECT_EQ(audio.channels, 2u);
      // 2400 sample frames x 2 channels x 2 bytes is 9600 bytes, or 50 ms at 48000 Hz.
      EXPECT_EQ(audio.size, 9600u);
      if (block) {
         // Every event shares one block of samples, so nobody may change the samples of an event
         // in place.
         EXPECT_EQ(audio.samples, block);
      }
      block = audio.samples;
      stamps.push_back(e->timestamp);
   }
   // The first step is 25 ms, half a block, and the later ones are 50 ms, the length of a block.
   EXPECT_EQ(stamps, (std::vector<int64_t>{0, 25, 75, 125, 175}));
   const int16_t *s = block.get();
   EXPECT_EQ((std::vector<int16_t>(s, s + 6)), (std::vector<int16_t>{0, 0, 857, 857, 1712, 1712}));
   // The wave repeats every 400 sample frames and 2400 / 400 is 6, so a block holds whole periods
   // and joins the next one without a jump. Index 2 * frame is the left channel.
   for (int frame = 400; frame < 2400; frame++) {
      ASSERT_EQ(s[2 * frame], s[2 * (frame % 400)]) << frame;
   }
   source->Rewind();
   // Reads just three events; the limit ends the loop, not the source.
   EXPECT_EQ(timestamps(drain(*source, 3)), (std::vector<int64_t>{0, 25, 75}));
}

} // namespace
