// Desktop audio capture on a fake clock with timers the test fires: the API choice, power-on
// retries, the silence and missing-audio filters, capture start and stop, reloads; and a real
// private PulseAudio daemon whose null-sink monitor carries paplay's sine through capture and
// the audio encoder into the client decoder.

#include "vncAudio.h"
#include "vncAudioInt.h"
#include "vncEncodeAudio.h"

#include "logCapture.h"
#include "peerCommand.h"
#include "preference.h"
#include "preferenceInt.h"
#include "pulseDaemon.h"
#include "soundMux.h"
#include "vncDecodeHarness.h"
#include "vncError.h"
#include "vncPoll.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

using vnctest::Bytes;
using vnctest::DecoderHarness;

namespace {

class TempDir {
 public:
   TempDir()
   {
      char tmpl[] = "/tmp/vlkAudioCapXXXXXX";
      path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
   }
   ~TempDir() { peerOutput("rm -rf " + shellQuote(path_)); }
   const std::string &path() const { return path_; }
   std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
   std::string path_;
};

struct Timer {
   PollerFunction fn;
   void *data;
   uint64_t due;
   bool locked;
};

struct Chunk {
   uint32_t rate;
   size_t length;
   bool allZero;
};

// The capture's surroundings: one per test, reached from the hooks.
struct World {
   uint64_t nowUs = 5000000;
   uint64_t uptime = 100;
   bool ready = true;
   bool enable = true, silence = true, missing = true;
   std::vector<Timer> timers;
   std::mutex mutex;
   std::vector<Chunk> chunks;
   std::string pcm;
   size_t silences = 0;
   std::vector<std::array<int32_t, 4>> mixer;
   SoundLibBackend *replay = nullptr;
   VNCEncodeAudio *encoder = nullptr;

   // Runs the earliest timer, the clock moving to its time; false when none is pending.
   bool fire()
   {
      if (timers.empty()) {
         return false;
      }
      auto first = std::min_element(timers.begin(), timers.end(),
                                    [](const Timer &x, const Timer &y) { return x.due < y.due; });
      const Timer t = *first;
      timers.erase(first);
      nowUs = std::max(nowUs, t.due);
      t.fn(t.data);
      return true;
   }
   size_t pending(PollerFunction fn = nullptr) const
   {
      return static_cast<size_t>(std::count_if(timers.begin(), timers.end(), [&](const Timer &t) {
         return fn == nullptr || t.fn == fn;
      }));
   }
};

World *gWorld;

const VNCAudioHooks kHooks = {
    [] { return gWorld->ready; },
    [](uint32_t, uint32_t rate, uint32_t, uint32_t, uint32_t channels, uint64_t,
       const uint8_t *data, size_t length) {
       std::lock_guard<std::mutex> hold(gWorld->mutex);
       bool zero = true;
       for (size_t i = 0; i < length; i++) {
          zero &= data[i] == 0;
       }
       gWorld->chunks.push_back({rate, length, zero});
       gWorld->pcm.append(reinterpret_cast<const char *>(data), length);
       if (gWorld->encoder != nullptr) {
          VNCEncodeAudio_NotifyRawAudio(gWorld->encoder, 0, rate, 16, 16, channels, data,
                                        static_cast<uint32_t>(length));
       }
    },
    [](uint32_t instance) {
       std::lock_guard<std::mutex> hold(gWorld->mutex);
       gWorld->silences++;
       if (gWorld->encoder != nullptr) {
          VNCEncodeAudio_NotifySilence(gWorld->encoder, instance);
       }
    },
    [](uint32_t instance, int32_t channel, int32_t type, int32_t data, int32_t) {
       gWorld->mixer.push_back({static_cast<int32_t>(instance), channel, type, data});
    },
    [](bool *enable, bool *silence, bool *missing) {
       *enable = gWorld->enable;
       *silence = gWorld->silence;
       *missing = gWorld->missing;
    },
    [] { return gWorld->replay; },
    [] { return gWorld->nowUs; },
    [] { return gWorld->uptime; },
    [](PollerFunction fn, void *data, int64_t delayUs, VNCLock *lock) {
       gWorld->timers.push_back(
           {fn, data, gWorld->nowUs + static_cast<uint64_t>(delayUs), lock != nullptr});
    },
    [](PollerFunction fn, void *data) {
       auto &t = gWorld->timers;
       auto it = std::find_if(t.begin(), t.end(),
                              [&](const Timer &x) { return x.fn == fn && x.data == data; });
       if (it == t.end()) {
          return false;
       }
       t.erase(it);
       return true;
    },
};

class AudioCaptureTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      gWorld = &world;
      VNCPoll_Init(nullptr);
      PreferenceSetRoot(dir_.path().c_str());
      Preference_DisableUserPreferences();
      Preference_SetFromString("sound.backendType=dummy", true);
      VNCAudio_SetHooks(&kHooks);
   }
   void TearDown() override
   {
      VNCAudio_StopAudioCapture();
      VNCAudio_Exit();
      VNCAudio_SetForceSoundLibAPI(1);
      VNCAudio_SetHooks(nullptr);
      SoundLib_SetPulseServer(nullptr);
      Preference_Exit();
      PreferenceSetRoot(nullptr);
      VNCPoll_Exit();
      gWorld = nullptr;
   }
   // The capture's data path as the multiplexer calls it for instance 0.
   static void deliver(const std::vector<uint8_t> &bytes)
   {
      SoundMux_DataMulti(0, 48000, 16, 16, 2, 0, bytes.data(), bytes.size(),
                         SOUNDLIB_MODE_RECORD_MONITOR);
   }
   void startCapture()
   {
      VNCAudio_Init();
      ASSERT_EQ(VNCAudio_State(), 2u);
      VNCAudio_StartAudioCapture(nullptr);
   }

   TempDir dir_;
   World world;
};

// ---- Power-on ----

struct ApiCase {
   const char *name;
   const char *backendType;
   bool ready;
   const char *logged;
   uint32_t state;
};

class AudioCaptureApi : public AudioCaptureTest, public ::testing::WithParamInterface<ApiCase> {};

TEST_P(AudioCaptureApi, Choice)
{
   const ApiCase &c = GetParam();
   Preference_SetFromString((std::string("sound.backendType=") + c.backendType).c_str(), true);
   world.ready = c.ready;
   LogCapture log;
   VNCAudio_Init();
   EXPECT_NE(log.lines().find(c.logged), std::string::npos) << log.lines();
   EXPECT_EQ(VNCAudio_State(), c.state);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioCaptureApi,
    ::testing::Values(
        ApiCase{"Dummy", "dummy", true, "VNCAudio: Audio Stream created", 2},
        ApiCase{"DummyAnyCase", "DuMmY", true, "VNCAudio: Audio Stream created", 2},
        ApiCase{"LocalRefused", "LOCAL", false,
                "sound.backendType=LOCAL is not supported in vncServer, using default instead.",
                1},
        ApiCase{"UnknownName", "speakers", false,
                "VNCAudio: Ignoring invalid config option sound.backendType=speakers.", 1},
        ApiCase{"PhysicalRetries", "physical", false, "VNCAudio: Will retry powering on audio", 1},
        ApiCase{"PulseRetries", "pulse", false, "VNCAudio: Will retry powering on audio", 1},
        ApiCase{"AlsaDoesNotRetry", "alsa", false, "VNCAudio: Failed to power on audio", 0}),
    [](const ::testing::TestParamInfo<ApiCase> &p) { return std::string(p.param.name); });

TEST_F(AudioCaptureTest, DisabledAudioStaysOff)
{
   world.enable = false;
   LogCapture log;
   VNCAudio_Init();
   EXPECT_NE(log.lines().find("VNCAudio: VNCAudio - disabled by configuration"),
             std::string::npos);
   EXPECT_EQ(VNCAudio_State(), 0u);
   EXPECT_TRUE(world.timers.empty());
}

TEST_F(AudioCaptureTest, RetryDelaysGrowOneSecondPerMinuteUpToTen)
{
   Preference_SetFromString("sound.backendType=physical", true);
   world.ready = false;
   world.missing = false;
   VNCAudio_Init();
   // {up-time since retrying began, delay of the next try}
   const std::vector<std::pair<uint64_t, uint64_t>> steps = {
       {0, 1}, {59, 1}, {60, 2}, {125, 3}, {600, 10}, {3600, 10}};
   ASSERT_EQ(world.timers.size(), 1u);
   EXPECT_EQ(world.timers[0].due - world.nowUs, 1000000u);
   for (const auto &[elapsed, delay] : steps) {
      world.uptime = 100 + elapsed;
      const uint64_t before = world.nowUs = world.timers[0].due;
      ASSERT_TRUE(world.fire());
      ASSERT_EQ(world.timers.size(), 1u) << elapsed;
      EXPECT_EQ(world.timers[0].due - before, delay * 1000000) << elapsed;
      EXPECT_EQ(VNCAudio_State(), 1u);
   }
   // Once the sound server is ready a try goes as far as the back end or its stream (neither
   // works on a machine without sound).
   world.ready = true;
   LogCapture log;
   ASSERT_TRUE(world.fire());
   EXPECT_NE(log.lines().find(" could not be "), std::string::npos) << log.lines();
   EXPECT_EQ(VNCAudio_State(), 1u);
}

TEST_F(AudioCaptureTest, ForcedReplayApiTakesTheReplaySource)
{
   Preference_SetFromString("sound.backendType=bogus", true);
   world.replay = SoundLib_CreateDummyBackend("replay");
   VNCAudio_SetForceSoundLibAPI(SOUNDLIB_API_REPLAY);
   LogCapture log;
   VNCAudio_Init();
   EXPECT_EQ(VNCAudio_State(), 2u);
   // Without a replay source nothing can be created.
   VNCAudio_Exit();
   world.replay = nullptr;
   VNCAudio_Init();
   EXPECT_EQ(VNCAudio_State(), 0u);
   EXPECT_NE(log.lines().find("VNCAudio: Audio backend could not be created"), std::string::npos);
}

TEST_F(AudioCaptureTest, ReloadFollowsTheEnableSwitch)
{
   LogCapture log;
   VNCAudio_ReloadConfig(nullptr);
   EXPECT_NE(log.lines().find("Not reloading audio config -- no connections are active."),
             std::string::npos);
   startCapture();
   world.enable = false;
   VNCAudio_ReloadConfig(nullptr);
   EXPECT_EQ(VNCAudio_State(), 0u);
   EXPECT_NE(log.lines().find("VNCAudio: Powering off audio"), std::string::npos);
   EXPECT_EQ(world.pending(), 0u) << "the missing-audio timer went with the stream";
   world.enable = true;
   VNCAudio_ReloadConfig(nullptr);
   EXPECT_EQ(VNCAudio_State(), 2u);
   EXPECT_NE(log.lines().find("VNCAudio: Powering on audio"), std::string::npos);
}

// ---- The data path ----

TEST_F(AudioCaptureTest, StartingCaptureTwiceRegistersOneConsumer)
{
   world.missing = false;
   startCapture();
   VNCAudio_StartAudioCapture(nullptr);
   world.chunks.clear();
   deliver(std::vector<uint8_t>(3840, 1));
   EXPECT_EQ(world.chunks.size(), 1u);
   VNCAudio_StopAudioCapture();
   deliver(std::vector<uint8_t>(3840, 1));
   EXPECT_EQ(world.chunks.size(), 1u);
}

TEST_F(AudioCaptureTest, SilenceDetectionStopsAfter262144ZeroBytes)
{
   world.missing = false;
   startCapture();
   world.chunks.clear();
   for (int i = 0; i < 4; i++) {
      deliver(std::vector<uint8_t>(65536, 0));
   }
   EXPECT_EQ(world.chunks.size(), 3u);
   EXPECT_EQ(world.silences, 1u);
   deliver(std::vector<uint8_t>(65536, 0));
   deliver({}); // empty chunks are dropped while silent
   EXPECT_EQ(world.chunks.size(), 3u);
   EXPECT_EQ(world.silences, 1u);
   std::vector<uint8_t> one(4, 0);
   one[3] = 1;
   deliver(one);
   EXPECT_EQ(world.chunks.size(), 4u);
   deliver({});
   EXPECT_EQ(world.chunks.size(), 5u);
}

TEST_F(AudioCaptureTest, MissingAudioIsFilledForASecondThenSilence)
{
   world.silence = false;
   startCapture();
   EXPECT_EQ(world.timers.size(), 1u);
   EXPECT_EQ(world.timers[0].due - world.nowUs, 50000u);
   EXPECT_TRUE(world.timers[0].locked);
   deliver(std::vector<uint8_t>(3840, 7));
   ASSERT_EQ(world.timers.size(), 1u);
   EXPECT_EQ(world.timers[0].due - world.nowUs, 40000u);
   world.chunks.clear();
   // Two seconds without audio.
   const uint64_t end = world.nowUs + 2000000;
   while (world.fire() && world.nowUs < end) {
   }
   ASSERT_FALSE(world.chunks.empty());
   for (const Chunk &c : world.chunks) {
      EXPECT_EQ(c.length, 3840u);
      EXPECT_TRUE(c.allZero);
   }
   // About one second of 20 ms filler, one silence notification, then nothing is pending.
   EXPECT_NEAR(static_cast<double>(world.chunks.size()), 50, 1);
   EXPECT_EQ(world.silences, 1u);
   EXPECT_TRUE(world.timers.empty());
}

// After 100 ms of filler (the first 40 ms after real audio, then 20 ms each) the debt is 80 ms.
// Real audio then drops chunks while debt + chunk duration exceeds the time since the last real
// audio (100 ms) by more than 10 ms; each dropped chunk pays its duration off the debt.
struct ResumeCase {
   const char *name;
   std::vector<size_t> chunkMs;
   std::vector<bool> passed;
};

class AudioCaptureResume : public AudioCaptureTest,
                           public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(AudioCaptureResume, Drops)
{
   const ResumeCase &c = GetParam();
   world.silence = false;
   startCapture();
   deliver(std::vector<uint8_t>(3840, 7));
   world.chunks.clear();
   while (world.chunks.size() < 4) {
      ASSERT_TRUE(world.fire());
   }
   ASSERT_EQ(world.nowUs - 5000000, 100000u);
   world.chunks.clear();
   std::vector<bool> passed;
   for (size_t ms : c.chunkMs) {
      const size_t before = world.chunks.size();
      deliver(std::vector<uint8_t>(ms * 192, 9));
      passed.push_back(world.chunks.size() > before);
   }
   EXPECT_EQ(passed, c.passed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioCaptureResume,
    ::testing::Values(ResumeCase{"TwentyMsChunksCatchUpAtOnce", {20, 20}, {true, true}},
                      ResumeCase{"FortyMsChunks", {40, 40, 40}, {false, true, true}},
                      ResumeCase{"SixtyMsChunks", {60, 60}, {false, true}},
                      // A chunk longer than the debt clears it instead of wrapping around.
                      ResumeCase{"ChunkLongerThanTheDebt", {100, 20, 20}, {false, true, true}}),
    [](const ::testing::TestParamInfo<ResumeCase> &p) { return std::string(p.param.name); });

// ---- Through a real sound server into the client decoder ----

constexpr const char *kNullSink =
    "load-module module-null-sink sink_name=vlktest rate=48000 channels=2\n"
    "set-default-sink vlktest\n";

double peakHz(const std::string &bytes, double lo, double hi)
{
   std::vector<double> x;
   for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
      int16_t s;
      memcpy(&s, &bytes[i], 2);
      x.push_back(s);
   }
   double best = 0, bestPower = -1;
   for (double f = lo; f <= hi; f += 0.25) {
      double re = 0, im = 0;
      for (size_t i = 0; i < x.size(); i++) {
         re += x[i] * std::cos(2 * M_PI * f * double(i) / 48000);
         im += x[i] * std::sin(2 * M_PI * f * double(i) / 48000);
      }
      if (re * re + im * im > bestPower) {
         bestPower = re * re + im * im;
         best = f;
      }
   }
   return best;
}

TEST_F(AudioCaptureTest, PaplaySineReachesTheClientDecoderThenOneSilenceMarker)
{
   PulseDaemon daemon;
   ASSERT_TRUE(daemon.start(dir_.path(), kNullSink)) << dir_.path();
   daemon.isolateThisProcess();
   SoundLib_SetPulseServer(daemon.server().c_str());
   const std::string sine = dir_ / "sine.wav";
   ASSERT_EQ(system(("sox -q -n -r 48000 -c 2 -b 16 " + shellQuote(sine) +
                     " synth 1.5 sine 1000 vol 0.5")
                        .c_str()),
             0);

   // The connection's audio: raw Opus packets, messages collected for the decoder.
   struct Sink {
      std::mutex mutex;
      std::vector<std::vector<uint8_t>> messages;
   } sink;
   VNCEncodeAudio enc{};
   enc.host.ctx = &sink;
   enc.host.writeAudioOutput = [](void *ctx, uint8_t *data, uint32_t n) {
      auto *s = static_cast<Sink *>(ctx);
      s->messages.emplace_back(data, data + n);
      free(data);
   };
   enc.caps = {true, false, false, true, true, false};
   enc.incrementalAudio = true;
   enc.audioType = kVNCAudioTypeOpus;
   VNCEncodeCreateAudioEncoder(&enc);
   world.encoder = &enc;
   world.missing = false; // the monitor delivers zeros on its own once playback ends

   Preference_SetFromString("sound.backendType=pulse", true);
   startCapture();
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   ASSERT_EQ(system((daemon.peerEnv() + " paplay " + shellQuote(sine)).c_str()), 0);
   // The monitor's zeros after playback: silence detection ends them with one notification.
   for (int i = 0; i < 60; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard<std::mutex> hold(world.mutex);
      if (world.silences > 0) {
         break;
      }
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(500));
   VNCAudio_StopAudioCapture();
   VNCAudio_Exit();
   std::lock_guard<std::mutex> hold(world.mutex);
   world.encoder = nullptr;
   VNCEncodeDestroyAudioEncoder(&enc);
   EXPECT_EQ(world.silences, 1u);

   DecoderHarness h;
   std::string decoded;
   h.userTag = &decoded;
   h.callbacks.audioData = [](void *ud, const uint8_t *p, uint32_t n, uint32_t, uint32_t,
                              uint32_t, uint32_t, uint32_t, uint64_t, double, double) {
      static_cast<std::string *>(DecoderHarness::self(ud)->userTag)
          ->append(reinterpret_cast<const char *>(p), n);
   };
   h.start();
   h.feed(Bytes().str("RFB 003.008\n").u8(1).u8(1).u32(0).serverInit(16, 16));
   size_t markers = 0;
   for (const auto &m : sink.messages) {
      markers += m[1] == 3 && m.size() == 36 && m[11] == 0 && m[10] == 0;
      h.feed(m);
   }
   EXPECT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(markers, 1u);
   EXPECT_EQ(sink.messages.back().size(), 36u) << "nothing after the silence marker";
   // The loudest stretch of a second: the sine.
   size_t best = 0;
   double bestEnergy = 0;
   for (size_t at = 0; at + 192000 <= decoded.size(); at += 19200) {
      double e = 0;
      for (size_t i = at; i < at + 192000; i += 4) {
         int16_t s;
         memcpy(&s, &decoded[i], 2);
         e += double(s) * s;
      }
      if (e > bestEnergy) {
         bestEnergy = e;
         best = at;
      }
   }
   ASSERT_GT(bestEnergy, 0) << decoded.size() << " bytes decoded";
   EXPECT_NEAR(peakHz(decoded.substr(best, 192000), 990, 1010), 1000, 2);
}

} // namespace
