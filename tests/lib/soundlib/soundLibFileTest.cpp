// The dummy and file back ends on the poll loop: numbered play files that soxi reads, record
// files accepted only with an exact header, the pacing by queue level, and files never written
// through a link.

#include "peerCommand.h"
#include "soundTestSupport.h"
#include "soundWav.h"

#include <gtest/gtest.h>

#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class SoundFileTest : public ::testing::Test {
 protected:
   void SetUp() override { Poll_InitDefault(); }
   void TearDown() override { Poll_Exit(); }

   // Plays source through one stream of backend until it is written, then closes it.
   void play(SoundLibBackend *backend, const SoundStreamParams &p, const std::string &source,
             uint32_t bufferBytes)
   {
      Owner owner;
      owner.source = source;
      SoundLibStream *s = nullptr;
      ASSERT_TRUE(SoundLib_CreateSoundStream(backend, &p, bufferBytes, 1, Owner::cb, &owner, &s));
      ASSERT_TRUE(SoundLib_StartStream(s));
      ASSERT_TRUE(pollUntil([&] { return owner.sourceDone(); }, 10000));
      pollUntil([] { return false; }, 30); // a few runs that write nothing more
      SoundLib_StopStream(s);
      SoundLib_CloseStream(s);
   }

   // Records from backend until `bytes` arrived.
   std::string record(SoundLibBackend *backend, const SoundStreamParams &p, size_t bytes,
                      uint32_t bufferBytes, size_t takeLimit = SIZE_MAX)
   {
      Owner owner;
      owner.takeLimit = takeLimit;
      SoundLibStream *s = nullptr;
      EXPECT_TRUE(SoundLib_CreateSoundStream(backend, &p, bufferBytes, 1, Owner::cb, &owner, &s));
      EXPECT_TRUE(SoundLib_StartStream(s));
      EXPECT_TRUE(pollUntil([&] { return owner.receivedBytes() >= bytes; }, 10000));
      SoundLib_CloseStream(s);
      return owner.received.substr(0, bytes);
   }

   TempDir dir_;
};

struct PlayCase {
   SoundStreamParams p;
   const char *soxiEncoding;
   uint32_t frames;
};

// Successive play streams write <prefix>000.wav, 001, 002 that soxi reads back.
TEST_F(SoundFileTest, PlayStreamsWriteNumberedFilesThatSoxReads)
{
   const PlayCase cases[] = {
       {streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_PLAY), "Signed Integer PCM", 4800},
       {streamParams(22050, 8, 8, 1, SOUNDLIB_MODE_PLAY), "Unsigned Integer PCM", 3000},
       {streamParams(44100, 32, 32, 6, SOUNDLIB_MODE_PLAY), "Signed Integer PCM", 1000},
   };
   const std::string prefix = dir_ / "out";
   SoundLibBackend *b = SoundLib_CreateFileBackend(prefix.c_str());
   for (const PlayCase &c : cases) {
      std::string source;
      const uint32_t frameBytes = c.p.channels * c.p.containerSize / 8;
      for (uint32_t i = 0; i < c.frames * frameBytes; i++) {
         source += static_cast<char>(i * 13 + 1);
      }
      play(b, c.p, source, frameBytes * c.p.rate / 50);
   }
   SoundLib_CloseBackend(b);

   for (size_t n = 0; n < 3; n++) {
      const PlayCase &c = cases[n];
      char name[16];
      snprintf(name, sizeof name, "%03zu.wav", n);
      const std::string path = prefix + name;
      const std::string q = shellQuote(path);
      EXPECT_EQ(peerOutputTrimmed("soxi -c " + q), std::to_string(c.p.channels)) << path;
      EXPECT_EQ(peerOutputTrimmed("soxi -r " + q), std::to_string(c.p.rate)) << path;
      EXPECT_EQ(peerOutputTrimmed("soxi -s " + q), std::to_string(c.frames)) << path;
      EXPECT_EQ(peerOutputTrimmed("soxi -e " + q), c.soxiEncoding) << path;
      EXPECT_EQ(peerOutputTrimmed("soxi -b " + q), std::to_string(c.p.sampleSize)) << path;

      const std::string bytes = readFile(path);
      const uint32_t frameBytes = c.p.channels * c.p.containerSize / 8;
      ASSERT_EQ(bytes.size(), soundlib::kWavHeaderBytes + c.frames * frameBytes);
      uint8_t header[soundlib::kWavHeaderBytes];
      soundlib::wavBuildHeader(c.p, c.frames * frameBytes, header);
      EXPECT_EQ(bytes.substr(0, sizeof header),
                std::string(reinterpret_cast<char *>(header), sizeof header));
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
   }
}

TEST_F(SoundFileTest, PlayFilesAreNeverWrittenThroughALink)
{
   const std::string target = dir_ / "victim";
   writeFile(target, "keep me");
   ASSERT_EQ(symlink(target.c_str(), (dir_ / "out000.wav").c_str()), 0);
   LogLines log;
   SoundLibBackend *b = SoundLib_CreateFileBackend((dir_ / "out").c_str());
   play(b, streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_PLAY), std::string(3840, 'x'), 1920);
   play(b, streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_PLAY), std::string(3840, 'y'), 1920);
   SoundLib_CloseBackend(b);
   EXPECT_EQ(readFile(target), "keep me");
   EXPECT_TRUE(log.contains("Failed to open sound file")) << log.all();
   EXPECT_EQ(readFile(dir_ / "out001.wav").size(), soundlib::kWavHeaderBytes + 3840)
       << "the counter moved on and the next stream wrote its file";
}

TEST_F(SoundFileTest, RecordStreamReadsAMatchingFileThenZeros)
{
   const SoundStreamParams p = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_RECORD);
   const std::string samples = sineS16(440, 48000, 2400, 0.5);
   uint8_t header[soundlib::kWavHeaderBytes];
   soundlib::wavBuildHeader(p, static_cast<uint32_t>(samples.size()), header);
   // Bytes after the data chunk are not samples.
   writeFile(dir_ / "in.wav",
             std::string(reinterpret_cast<char *>(header), sizeof header) + samples + "LIST");
   SoundLibBackend *b = SoundLib_CreateFileBackend((dir_ / "in").c_str());
   for (size_t takeLimit : {SIZE_MAX, size_t{1000}, size_t{777}}) {
      const std::string got = record(b, p, samples.size() + 4000, 1920, takeLimit);
      EXPECT_EQ(got.substr(0, samples.size()), samples) << "taking " << takeLimit;
      EXPECT_EQ(got.substr(samples.size()), std::string(4000, '\0')) << "taking " << takeLimit;
   }
   SoundLib_CloseBackend(b);
}

// A record stream keeps a file only if its header is the one this back end writes.
TEST_F(SoundFileTest, RecordStreamRefusesOtherFiles)
{
   const SoundStreamParams p = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_RECORD);
   const std::string soxMade = dir_ / "sox.wav";
   ASSERT_EQ(system(("sox -q -n -r 48000 -c 2 -b 16 " + shellQuote(soxMade) + " synth 0.1 sine 440")
                        .c_str()),
             0);
   uint8_t header[soundlib::kWavHeaderBytes];
   soundlib::wavBuildHeader(streamParams(44100, 16, 16, 2, 2), 1920, header);
   const std::string otherRate =
       std::string(reinterpret_cast<char *>(header), sizeof header) + std::string(1920, 'z');
   struct Case {
      const char *name;
      std::string bytes;
   };
   const Case cases[] = {
       {"sox-made", readFile(soxMade)},
       {"other rate", otherRate},
       {"short", otherRate.substr(0, 30)},
       {"empty", ""},
   };
   for (const Case &c : cases) {
      writeFile(dir_ / "in.wav", c.bytes);
      LogLines log;
      SoundLibBackend *b = SoundLib_CreateFileBackend((dir_ / "in").c_str());
      EXPECT_EQ(record(b, p, 3840, 1920), std::string(3840, '\0')) << c.name;
      EXPECT_TRUE(log.contains("does not match the stream's format")) << c.name;
      SoundLib_CloseBackend(b);
   }
}

// Record streams whose owner holds less than 100 ms run twice as often; play streams whose
// owner holds more do.
// The timer's period from the shortest gap between data events (a loaded machine only makes gaps
// longer): 20 ms buffers are asked for every 20 ms, and twice as often when the owner's queue
// level is on the fast side of the 100 ms mark.
TEST_F(SoundFileTest, QueueLevelHalvesThePeriod)
{
   for (uint32_t mode : {SOUNDLIB_MODE_RECORD, SOUNDLIB_MODE_PLAY}) {
      double shortestMs[2] = {};
      for (int fast = 0; fast < 2; fast++) {
         SoundLibBackend *b = SoundLib_CreateDummyBackend(nullptr);
         const SoundStreamParams p = streamParams(48000, 16, 16, 2, mode);
         Owner owner;
         const uint32_t lowWater = 19200; // 100 ms of 48 kHz 16-bit stereo
         // Record: below the mark is fast; play: above it is.
         const uint32_t delta = fast == 0 ? 0 : 4;
         owner.queueLevel = mode == SOUNDLIB_MODE_RECORD ? lowWater - delta : lowWater + delta;
         std::vector<std::chrono::steady_clock::time_point> times;
         owner.onEvent = [&times](SoundLibEventKind kind) {
            if (kind == SOUNDLIB_EVENT_DATA) {
               times.push_back(std::chrono::steady_clock::now());
            }
         };
         SoundLibStream *s = nullptr;
         ASSERT_TRUE(SoundLib_CreateSoundStream(b, &p, 3840, 1, Owner::cb, &owner, &s));
         ASSERT_TRUE(SoundLib_StartStream(s));
         pollUntil(
             [&] {
                std::lock_guard<std::mutex> hold(owner.mutex);
                return times.size() >= 12;
             },
             5000);
         SoundLib_CloseBackend(b);
         std::lock_guard<std::mutex> hold(owner.mutex);
         ASSERT_GE(times.size(), 12u) << mode;
         const size_t data = std::count(owner.kinds.begin(), owner.kinds.end(), SOUNDLIB_EVENT_DATA);
         EXPECT_EQ(std::count(owner.kinds.begin(), owner.kinds.end(), SOUNDLIB_EVENT_QUEUE_LEVEL),
                   static_cast<long>(data))
             << "one queue-level question per buffer";
         shortestMs[fast] = 1e9;
         for (size_t i = 1; i < times.size(); i++) {
            shortestMs[fast] = std::min(
                shortestMs[fast],
                std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
         }
      }
      EXPECT_GE(shortestMs[0], 15.0) << mode;
      EXPECT_LE(shortestMs[1], shortestMs[0] * 0.75) << mode;
      EXPECT_GE(shortestMs[1], 7.0) << mode;
   }
}

TEST_F(SoundFileTest, PauseStopsTheTimerAndStartResumes)
{
   SoundLibBackend *b = SoundLib_CreateDummyBackend(nullptr);
   const SoundStreamParams p = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_RECORD);
   Owner owner;
   SoundLibStream *s = nullptr;
   ASSERT_TRUE(SoundLib_CreateSoundStream(b, &p, 1920, 1, Owner::cb, &owner, &s));
   ASSERT_TRUE(SoundLib_StartStream(s));
   ASSERT_TRUE(pollUntil([&] { return owner.receivedBytes() >= 3 * 1920; }, 5000));
   SoundLib_PauseStream(s);
   const size_t paused = owner.receivedBytes();
   pollUntil([] { return false; }, 100);
   EXPECT_EQ(owner.receivedBytes(), paused);
   ASSERT_TRUE(SoundLib_StartStream(s));
   EXPECT_TRUE(pollUntil([&] { return owner.receivedBytes() >= paused + 3 * 1920; }, 5000));
   SoundLib_CloseBackend(b);
}

// An owner that stops its own stream from inside an event leaves no timer behind.
TEST_F(SoundFileTest, StopFromInsideAnEvent)
{
   SoundLibBackend *b = SoundLib_CreateDummyBackend(nullptr);
   const SoundStreamParams p = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_PLAY);
   Owner owner;
   SoundLibStream *s = nullptr;
   ASSERT_TRUE(SoundLib_CreateSoundStream(b, &p, 1920, 1, Owner::cb, &owner, &s));
   owner.onEvent = [&](SoundLibEventKind kind) {
      if (kind == SOUNDLIB_EVENT_QUEUE_LEVEL) {
         SoundLib_StopStream(s);
      }
   };
   ASSERT_TRUE(SoundLib_StartStream(s));
   ASSERT_TRUE(
       pollUntil([&] { return SoundLib_GetStreamState(s) == SOUNDLIB_STATE_STOPPED; }, 5000));
   SoundLib_CloseStream(s);
   pollUntil([] { return false; }, 50); // a timer left behind would run on the freed stream
   SoundLib_CloseBackend(b);
}

} // namespace
