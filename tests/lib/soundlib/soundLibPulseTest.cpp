// The PulseAudio back end against a private pulseaudio daemon with a null sink: a sox-made
// 1 kHz sine played with paplay reaches a record-monitor stream at the right frequency and at
// parec's level; stream formats and names as pactl reports them; playback into the sink; no
// daemon at all.

#include "preference.h"
#include "preferenceInt.h"
#include "pulseDaemon.h"
#include "soundMux.h"
#include "soundTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// The sample-format line of pactl's stream listings.
const std::string kFormatLine = std::string("Sample Spec") + "ification: ";

// The sink's 48 kHz stereo format equals that of the streams the tests open. PulseAudio names its
// monitor source vlktest.monitor, which is the name parec and startDaemon's default argument rely
// on.
constexpr const char *kNullSink =
    "load-module module-null-sink sink_name=vlktest rate=48000 channels=2\n"
    "set-default-sink vlktest\n";

// Left-channel samples of little-endian 16-bit stereo bytes.
std::vector<double> leftChannel(const std::string &bytes)
{
   std::vector<double> out;
   // A stereo frame takes 4 bytes. Testing i + 3 against the size drops a cut-off last frame and
   // needs no unsigned subtraction on empty input: 10 bytes give the frames at 0 and 4, so two
   // samples.
   for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
      int16_t v;
      // Copying the bytes avoids reading an int16_t through a char pointer that may be misaligned.
      memcpy(&v, bytes.data() + i, 2);
      // Scales to -1 up to just under 1, so 16384 becomes 0.5, the peak of the test tones.
      out.push_back(v / 32768.0);
   }
   return out;
}

// The steady middle half second of the loud part of a recording (empty when there is none).
std::vector<double> steadyTone(const std::vector<double> &x)
{
   // These start values make first >= last hold when no sample is loud, and also for an empty
   // recording.
   size_t first = x.size(), last = 0;
   for (size_t i = 0; i < x.size(); i++) {
      // The threshold is a tenth of the tones' 0.5 peak. A sine also has quiet samples around each
      // zero crossing, so only the outermost loud samples mark the ends, and silence before and
      // after is skipped.
      if (std::fabs(x[i]) > 0.05) {
         first = std::min(first, i);
         last = i;
      }
   }
   // first >= last is tested first because the unsigned difference would wrap. A span of 36000
   // samples is 0.75 s at 48 kHz, which leaves at least about 6000 samples between the
   // 24000-sample window and either edge of the tone.
   if (first >= last || last - first < 36000) {
      return {};
   }
   // A 1.5 s tone that is loud from 10000 to 82000 has its middle at 46000, so the window is 34000
   // to 58000, clear of the start and end of playback.
   const size_t mid = (first + last) / 2;
   return std::vector<double>(x.begin() + static_cast<long>(mid - 12000),
                              x.begin() + static_cast<long>(mid + 12000));
}

// The frequency of the strongest Hann-windowed Goertzel response in lo..hi Hz.
double peakHz(const std::vector<double> &x, double lo, double hi, double rate)
{
   // Silent input never beats a power of 0, so the result stays 0 Hz and fails the callers' check
   // for 1000 Hz.
   double best = 0, bestHz = 0;
   for (double f = lo; f <= hi; f += 0.05) {
      // The angle advanced per sample: 1000 Hz at 48000 samples a second gives 2π/48, about 0.131,
      // and a coefficient near 1.983.
      const double w = 2 * M_PI * f / rate;
      const double coeff = 2 * std::cos(w);
      double s1 = 0, s2 = 0;
      for (size_t n = 0; n < x.size(); n++) {
         // The window falls to 0 at both ends, so a cut that does not hit whole periods leaks less
         // into neighbouring frequencies. It divides by size - 1, so x needs at least two samples;
         // the callers pass 24000.
         const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * n / (x.size() - 1));
         const double s = x[n] * hann + coeff * s1 - s2;
         s2 = s1;
         s1 = s;
      }
      // Squared magnitude of the response, which does not depend on the phase of the tone.
      // Recordings that start at different moments can therefore be compared.
      const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
      if (power > best) {
         best = power;
         bestHz = f;
      }
   }
   return bestHz;
}

// Level relative to an amplitude of 1. Taking 10 log10 of the mean square equals 20 log10 of the
// RMS: a sine of peak 0.5 has mean square 0.125, so about -9.03 dB. Empty input gives 0/0, hence
// the callers check the sample count first.
double rmsDb(const std::vector<double> &x)
{
   double sum = 0;
   for (double v : x) {
      sum += v * v;
   }
   return 10 * std::log10(sum / x.size());
}

// Gives each test its own directory and daemon object. The daemon is not started here, because
// some tests need there to be none; the others call startDaemon first, before they create a back
// end.
class SoundPulseTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      PreferenceSetRoot(dir_.path().c_str());
      Preference_DisableUserPreferences();
   }
   void TearDown() override
   {
      // The server address and preferences outlive a single test, so they are reset here, which
      // GoogleTest does even after a failed ASSERT in the test body.
      SoundLib_SetPulseServer(nullptr);
      Preference_Exit();
      PreferenceSetRoot(nullptr);
   }
   // Starts the daemon and points SoundLib at it.
   void startDaemon(const std::string &script = kNullSink,
                    const char *keeperMonitor = "vlktest.monitor")
   {
      ASSERT_TRUE(daemon_.start(dir_.path(), script, keeperMonitor))
          << readFile(dir_ / "daemon.log");
      daemon_.isolateThisProcess();
      SoundLib_SetPulseServer(daemon_.server().c_str());
   }
   std::string pactl(const std::string &args)
   {
      return peerOutput(daemon_.peerEnv() + " pactl " + args);
   }

   // Declared before daemon_ and so destroyed after it: the directory that holds the daemon's
   // files is still there while the daemon object goes away.
   TempDir dir_;
   PulseDaemon daemon_;
};

TEST_F(SoundPulseTest, NoDaemonMeansNoBackEnd)
{
   // libpulse reads client settings from the home directory and from the file named by
   // PULSE_CLIENTCONFIG. Pointing both elsewhere keeps the developer's own sound setup from
   // changing the outcome.
   setenv("HOME", dir_.path().c_str(), 1);
   setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
   // Nothing creates a socket at this path. The expected text is still "Connection refused",
   // PulseAudio's own error string, not the system's message for a missing file.
   SoundLib_SetPulseServer(("unix:" + (dir_ / "nobody-listens")).c_str());
   LogLines log;
   EXPECT_EQ(SoundLib_CreatePulseBackend(nullptr), nullptr);
   EXPECT_TRUE(log.contains("SOUNDLIB: Connection failure: Connection refused\n")) << log.all();
   EXPECT_TRUE(log.contains(
       "SOUNDLIB: SoundLib_CreatePulseBackend: failed to connect to PA context (Connection "
       "refused)\n"))
       << log.all();
}

// A server that takes the connection and never answers: creation waits, then gives up.
TEST_F(SoundPulseTest, SilentServerTimesOut)
{
   setenv("HOME", dir_.path().c_str(), 1);
   setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
   const std::string path = dir_ / "silent";
   const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   ASSERT_GE(fd, 0);
   sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   // The path must fit in sun_path with its terminator. A longer one would be cut here, and the
   // socket would then differ from the address given to SoundLib below.
   snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
   ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
   // The kernel completes a client's connect from the backlog without an accept, so SoundLib sees
   // an open connection on which no reply ever comes. That is a different path from the refused
   // connection in the test above.
   ASSERT_EQ(listen(fd, 4), 0); // never accepted
   SoundLib_SetPulseServer(("unix:" + path).c_str());
   LogLines log;
   const auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(SoundLib_CreatePulseBackend(nullptr), nullptr);
   const double waited =
       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   // The lower bound proves that creation really waited and did not fail at once; the wide upper
   // bound only proves that it gives up, even on a slow machine.
   EXPECT_GT(waited, 4.0);
   EXPECT_LT(waited, 30.0);
   EXPECT_TRUE(log.contains(
       "SOUNDLIB: SoundLib_CreatePulseBackend: waiting for connection to Pulse server\n"))
       << log.all();
   EXPECT_TRUE(log.contains("SOUNDLIB: SoundLib_CreatePulseBackend: no answer from the Pulse "
                            "server\n"))
       << log.all();
   close(fd);
}

// A sine played with paplay into the null sink, captured from its monitor by SoundLib (through
// the multiplexer, as desktop capture does) and by parec at the same time.
TEST_F(SoundPulseTest, MonitorCaptureMatchesParec)
{
   startDaemon();
   const std::string sine = dir_ / "sine.wav";
   // 1.5 s make 72000 frames, twice the 36000-sample span steadyTone asks for.
   ASSERT_EQ(
       system(("sox -q -n -r 48000 -c 2 -b 16 " + shellQuote(sine) + " synth 1.5 sine 1000 vol 0.5")
                  .c_str()),
       0);
   // The multiplexer has to be on before the back end is created, since that is when SoundLib
   // decides whether to wrap it. Otherwise the consumer would get nothing.
   SoundMux_PowerOn(1312);
   struct Capture {
      std::mutex mutex;
      std::string bytes;
      bool sawFormatFirst = false;
      size_t chunks = 0;
      static void cb(void *userData, uint32_t rate, uint32_t, uint32_t, uint32_t channels, uint64_t,
                     const uint8_t *data, size_t length)
      {
         auto *c = static_cast<Capture *>(userData);
         std::lock_guard<std::mutex> hold(c->mutex);
         // The first chunk should carry the format and no data, so that a consumer knows rate and
         // channels before any samples arrive. Appending its zero bytes changes nothing.
         if (c->chunks++ == 0) {
            c->sawFormatFirst = length == 0 && rate == 48000 && channels == 2;
         }
         c->bytes.append(reinterpret_cast<const char *>(data), length);
      }
   } capture;
   // Registered before the stream exists, so the consumer sees the first chunk and its bytes can
   // be compared with the owner's from the start.
   SoundMuxConsumer *consumer = SoundMux_RegisterConsumer(&capture, Capture::cb, 4);
   SoundLibBackend *b = SoundLib_CreateBackend(SOUNDLIB_API_PULSE, nullptr);
   ASSERT_NE(b, nullptr);
   EXPECT_EQ(b->ops->getApi(b), SOUNDLIB_API_PULSE);
   const SoundStreamParams p = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_RECORD_MONITOR);
   Owner owner;
   SoundLibStream *s = nullptr;
   ASSERT_TRUE(SoundLib_CreateSoundStream(b, &p, 96000, 1, Owner::cb, &owner, &s));
   ASSERT_TRUE(SoundLib_StartStream(s));

   const std::string parecOut = dir_ / "parec.raw";
   // system() blocks, so parec needs its own thread. It records until timeout ends it after 3 s;
   // that is the normal way out, so the exit status is ignored.
   std::thread parec([&] {
      (void)system((daemon_.peerEnv() +
                    " timeout 3 parec -d vlktest.monitor --format=s16le "
                    "--rate=48000 --channels=2 --latency-msec=30 > " +
                    shellQuote(parecOut))
                       .c_str());
   });
   // Gives parec time to attach before the tone. About 2.5 s of its 3 s then remain for the 1.5 s
   // sine.
   std::this_thread::sleep_for(std::chrono::milliseconds(500));
   ASSERT_EQ(system((daemon_.peerEnv() + " paplay " + shellQuote(sine)).c_str()), 0);
   parec.join();
   SoundLib_StopStream(s);
   SoundLib_CloseStream(s);
   SoundLib_CloseBackend(b);
   SoundMux_DeregisterConsumer(consumer);
   SoundMux_PowerOff();

   std::lock_guard<std::mutex> hold(capture.mutex);
   EXPECT_TRUE(capture.sawFormatFirst);
   EXPECT_EQ(owner.received, capture.bytes) << "the owner and the consumer got the same bytes";
   // The two recordings begin at different moments and cannot be compared sample by sample, so the
   // steady part of each is compared by frequency and level.
   const std::vector<double> ours = steadyTone(leftChannel(capture.bytes));
   const std::vector<double> theirs = steadyTone(leftChannel(readFile(parecOut)));
   ASSERT_FALSE(ours.empty()) << capture.bytes.size() << " bytes captured";
   ASSERT_FALSE(theirs.empty());
   EXPECT_NEAR(peakHz(ours, 980, 1020, 48000), 1000, 2);
   EXPECT_NEAR(peakHz(theirs, 980, 1020, 48000), 1000, 2);
   EXPECT_NEAR(rmsDb(ours), rmsDb(theirs), 0.5);
   // A peak of 0.5 gives an RMS of about 0.354, or -9.03 dB. Checking against this as well as
   // against parec also catches a gain error common to both recordings.
   EXPECT_NEAR(rmsDb(ours), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.5);
}

// Each stream format reaches the daemon as the PulseAudio sample format of the table, under
// the configured display name.
TEST_F(SoundPulseTest, FormatsAndNamesAsTheDaemonSeesThem)
{
   startDaemon();
   Preference_SetFromString("displayName=vlk test stream", true);
   struct Case {
      uint32_t sampleSize, containerSize;
      const char *spec;
   };
   // The container size picks the format here: 24-bit samples in 32-bit containers are expected as
   // s32le, just like full 32-bit samples, while packed 24-bit ones are s24le.
   const Case cases[] = {
       {16, 16, "s16le 2ch 48000Hz"}, {24, 32, "s32le 2ch 48000Hz"}, {32, 32, "s32le 2ch 48000Hz"},
       {24, 24, "s24le 2ch 48000Hz"}, {8, 8, "u8 2ch 48000Hz"},
   };
   SoundLibBackend *b = SoundLib_CreatePulseBackend(nullptr);
   ASSERT_NE(b, nullptr);
   for (const Case &c : cases) {
      const SoundStreamParams p =
          streamParams(48000, c.sampleSize, c.containerSize, 2, SOUNDLIB_MODE_RECORD);
      Owner owner;
      SoundLibStream *s = nullptr;
      ASSERT_TRUE(SoundLib_CreateSoundStream(b, &p, 9600, 1, Owner::cb, &owner, &s));
      ASSERT_TRUE(SoundLib_StartStream(s));
      // Plain record streams take the server's default fragments: wait for the daemon instead.
      std::string outputs;
      // Polls for up to 50 × 100 ms, about 5 s, and stops as soon as a format line shows up. The
      // last listing is kept for the checks and their failure messages.
      for (int i = 0; i < 50 && outputs.find(kFormatLine) == std::string::npos; i++) {
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         outputs = pactl("list source-outputs");
      }
      EXPECT_NE(outputs.find(kFormatLine + c.spec), std::string::npos)
          << outputs;
      EXPECT_NE(outputs.find("media.name = \"vlk test stream\""), std::string::npos) << outputs;
      EXPECT_NE(outputs.find("application.name = \"Velkor\""), std::string::npos) << outputs;
      // Closed before the next round opens its stream, because the poll above accepts the format
      // line of whichever stream is listed.
      SoundLib_CloseStream(s);
   }
   LogLines log;
   // 12 bits fit in a 16-bit container, so the general parameter check lets this through and the
   // refusal comes from the PulseAudio format lookup, as the log line shows.
   const SoundStreamParams twelve = streamParams(48000, 12, 16, 2, SOUNDLIB_MODE_RECORD);
   Owner owner;
   SoundLibStream *s = nullptr;
   EXPECT_FALSE(SoundLib_CreateSoundStream(b, &twelve, 9600, 1, Owner::cb, &owner, &s));
   EXPECT_TRUE(log.contains(
       "SOUNDLIB: Unsupported sample format: sample size = 12-bit, container size = 16-bit.\n"));
   // PulseAudio allows at most 32 channels in a sample specification, so 40 must be refused
   // although the sample format itself is fine.
   const SoundStreamParams wide = streamParams(48000, 16, 16, 40, SOUNDLIB_MODE_RECORD);
   EXPECT_FALSE(SoundLib_CreateSoundStream(b, &wide, 9600, 1, Owner::cb, &owner, &s));
   SoundLib_CloseBackend(b);
   EXPECT_EQ(pactl("list source-outputs").find("Velkor"), std::string::npos)
       << "every stream left the daemon";
}

// A sine played through SoundLib reaches the sink: parec hears 1 kHz on its monitor.
TEST_F(SoundPulseTest, PlaybackReachesTheSink)
{
   startDaemon();
   SoundLibBackend *b = SoundLib_CreatePulseBackend("vlktest");
   ASSERT_NE(b, nullptr);
   Owner owner;
   owner.source = sineS16(1000, 48000, 96000, 0.5); // 2 s
   SoundLibStream *s = nullptr;
   const SoundStreamParams p = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_PLAY);
   ASSERT_TRUE(SoundLib_CreateSoundStream(b, &p, 9600, 1, Owner::cb, &owner, &s));
   const std::string parecOut = dir_ / "parec.raw";
   std::thread parec([&] {
      (void)system((daemon_.peerEnv() +
                    " timeout 2 parec -d vlktest.monitor --format=s16le "
                    "--rate=48000 --channels=2 --latency-msec=30 > " +
                    shellQuote(parecOut))
                       .c_str());
   });
   // Recording starts about 0.3 s before the 2 s tone and ends after 2 s, while the tone is still
   // playing. The end of the recording therefore lies inside the tone.
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   ASSERT_TRUE(SoundLib_StartStream(s));
   // Listed right after the start, while the stream still has data to play; after the stop below
   // it would no longer be there.
   const std::string inputs = pactl("list sink-inputs");
   parec.join();
   SoundLib_StopStream(s); // drains what is queued
   SoundLib_CloseBackend(b);
   EXPECT_NE(inputs.find(kFormatLine + "s16le 2ch 48000Hz"), std::string::npos) << inputs;
   const std::vector<double> heard = leftChannel(readFile(parecOut));
   // Takes the last 24000 samples, half a second. The min keeps the start iterator inside a
   // shorter recording, which then fails the size check below with the frame count in the message.
   std::vector<double> tail(heard.end() - std::min<long>(heard.size(), 24000), heard.end());
   ASSERT_EQ(tail.size(), 24000u) << "parec: " << heard.size() << " frames; played "
                                  << owner.sourcePos;
   EXPECT_NEAR(peakHz(tail, 980, 1020, 48000), 1000, 2);
   EXPECT_NEAR(rmsDb(tail), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.5);
}

// Stopping disconnects the stream; starting it again connects a new one.
TEST_F(SoundPulseTest, StartAfterStop)
{
   startDaemon();
   SoundLibBackend *b = SoundLib_CreatePulseBackend(nullptr);
   ASSERT_NE(b, nullptr);
   Owner owner;
   SoundLibStream *s = nullptr;
   const SoundStreamParams p = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_RECORD_MONITOR);
   ASSERT_TRUE(SoundLib_CreateSoundStream(b, &p, 9600, 1, Owner::cb, &owner, &s));
   // Round 0 ends with a stop, round 1 with a pause and round 2 with a stop, so the same stream is
   // restarted once after each kind of halt.
   for (int round = 0; round < 3; round++) {
      const size_t before = owner.receivedBytes();
      ASSERT_TRUE(SoundLib_StartStream(s));
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // The owner's count grows across rounds, so each round measures from its own start. 19200
      // bytes are 100 ms of 48 kHz 16-bit stereo, with 5 s allowed for them to arrive.
      while (owner.receivedBytes() < before + 19200 && std::chrono::steady_clock::now() < end) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_GE(owner.receivedBytes(), before + 19200) << "round " << round;
      if (round == 1) {
         SoundLib_PauseStream(s);
         const size_t paused = owner.receivedBytes();
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         // In 200 ms a running stream would deliver 38400 bytes. Allowing 12000, or 62.5 ms,
         // tolerates data already on its way yet still tells a paused stream from a running one.
         EXPECT_LE(owner.receivedBytes(), paused + 12000) << "a corked stream delivers nothing "
                                                             "beyond what was under way";
      } else {
         SoundLib_StopStream(s);
      }
   }
   SoundLib_CloseBackend(b);
}

// Without a sink the record-monitor stream records the default source, a null source that is
// no monitor: it delivers nothing.
TEST_F(SoundPulseTest, NoMonitorNoData)
{
   // The script loads no sink, so there is no monitor to name and the keeper argument is null.
   startDaemon("load-module module-null-source source_name=plain rate=48000 channels=2\n"
               "set-default-source plain\n",
               nullptr);
   SoundLibBackend *b = SoundLib_CreatePulseBackend(nullptr);
   ASSERT_NE(b, nullptr);
   Owner owner;
   SoundLibStream *s = nullptr;
   const SoundStreamParams p = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_RECORD_MONITOR);
   ASSERT_TRUE(SoundLib_CreateSoundStream(b, &p, 9600, 1, Owner::cb, &owner, &s));
   ASSERT_TRUE(SoundLib_StartStream(s));
   std::this_thread::sleep_for(std::chrono::milliseconds(800));
   // Without this check, a stream that never connected would also pass the zero-byte test below. A
   // running stream would have brought about 153600 bytes in the 800 ms.
   EXPECT_NE(pactl("list short source-outputs"), "") << "connected to the null source";
   EXPECT_EQ(owner.receivedBytes(), 0u);
   SoundLib_CloseBackend(b);
}

} // namespace
