// The ALSA back end without sound hardware: a private asoundrc routes "default" through ALSA's
// file plugin onto the null device, so what SoundLib plays lands in a file that aplay writes the
// same way, and what it records comes from a file. A fake libasound table drives the error paths.

#include "peerCommand.h"
#include "preference.h"
#include "preferenceInt.h"
#include "soundAlsaSymbols.h"
#include "soundTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Every test gets its own directory with a home/.asoundrc in it, so opening "default" writes to
// out.raw and reads from in.raw there. Each test then creates a real back end on that setup and
// drives it from the poll loop in its own thread of control.
class SoundAlsaTest : public ::testing::Test {
 protected:
   // The configuration file and HOME have to be in place before a test creates its back end,
   // because libasound looks the file up through HOME.
   void SetUp() override
   {
      // libasound reads ~/.asoundrc when it first opens a device: HOME is a private directory.
      ASSERT_EQ(mkdir((dir_ / "home").c_str(), 0700), 0);
      // The null slave accepts and discards whatever it gets, so no sound card is needed; the file
      // plugin keeps a headerless copy in out.raw and replaces captured data with the content of
      // in.raw.
      writeFile(dir_ / "home/.asoundrc", "pcm.!default {\n"
                                         "  type file\n"
                                         "  slave.pcm \"null\"\n"
                                         "  file \"" +
                                             (dir_ / "out.raw") +
                                             "\"\n"
                                             "  infile \"" +
                                             (dir_ / "in.raw") +
                                             "\"\n"
                                             "  format \"raw\"\n"
                                             "}\n");
      setenv("HOME", (dir_ / "home").c_str(), 1);
      PreferenceSetRoot(dir_.path().c_str());
      Preference_DisableUserPreferences();
      Poll_InitDefault();
   }
   // Undoes SetUp in reverse order. Tests close their back end before they end, so no stream is
   // left when the poll loop goes.
   void TearDown() override
   {
      Poll_Exit();
      Preference_Exit();
      PreferenceSetRoot(nullptr);
   }

   TempDir dir_;
   // One frame is 2 channels of 2 bytes, so 4 bytes, and a millisecond is 48 frames or 192 bytes.
   const SoundStreamParams play_ = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_PLAY);
};

// The same samples go through the plugin twice, once from SoundLib and once from aplay, and the
// two captures are compared. Both runs write out.raw, so the first has to be read before the
// second starts.
TEST_F(SoundAlsaTest, PlaybackBytesEqualAplayThroughTheSamePlugin)
{
   const std::string source = sineS16(1000, 48000, 24000, 0.5);
   SoundLibBackend *b = SoundLib_CreateAlsaBackend(nullptr);
   ASSERT_NE(b, nullptr);
   EXPECT_EQ(b->ops->getApi(b), SOUNDLIB_API_ALSA);
   Owner owner;
   owner.source = source;
   SoundLibStream *s = nullptr;
   ASSERT_TRUE(SoundLib_CreateSoundStream(b, &play_, 9600, 1, Owner::cb, &owner, &s));
   ASSERT_TRUE(SoundLib_StartStream(s));
   ASSERT_TRUE(pollUntil([&] { return owner.sourceDone(); }, 10000));
   // The condition is never true, so this just keeps the poll loop running for 100 ms after the
   // owner has handed out its last bytes, before the back end is closed.
   pollUntil([] { return false; }, 100);
   SoundLib_CloseBackend(b);
   const std::string ours = readFile(dir_ / "out.raw");
   EXPECT_EQ(ours.size(), source.size());
   EXPECT_TRUE(ours == source) << "SoundLib played the owner's bytes unchanged";

   writeFile(dir_ / "sine.raw", source);
   // A raw file has no header, so format, rate and channels are spelled out and must match play_.
   // HOME is passed on the command line so that aplay finds the same .asoundrc.
   ASSERT_EQ(system(("HOME=" + shellQuote(dir_ / "home") +
                     " aplay -q -D default -t raw -f S16_LE -r 48000 -c 2 " +
                     shellQuote(dir_ / "sine.raw"))
                        .c_str()),
             0);
   const std::string theirs = readFile(dir_ / "out.raw");
   ASSERT_GE(theirs.size(), source.size()) << "aplay pads its last period with silence";
   // Only the length of our capture is compared, since aplay's may be longer by its padding.
   EXPECT_TRUE(theirs.substr(0, ours.size()) == ours);
}

TEST_F(SoundAlsaTest, RecordingDeliversTheDevicesBytes)
{
   std::string input(96000, '\0');
   // The fixed seed gives the same bytes on each run, and noise makes a lost, repeated or shifted
   // block show up, which silence or a short pattern could hide.
   std::mt19937 rng(3);
   for (char &c : input) {
      c = static_cast<char>(rng());
   }
   writeFile(dir_ / "in.raw", input);
   SoundLibBackend *b = SoundLib_CreateAlsaBackend("default");
   ASSERT_NE(b, nullptr);
   // 1001 is 250 frames of 4 bytes plus one byte, so this limit does not fall on a frame boundary.
   // Both turns expect the input from its first byte, which relies on each newly opened stream
   // reading in.raw from the start.
   for (size_t takeLimit : {SIZE_MAX, size_t{1001}}) {
      Owner owner;
      owner.takeLimit = takeLimit;
      SoundLibStream *s = nullptr;
      const SoundStreamParams rec = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_RECORD);
      ASSERT_TRUE(SoundLib_CreateSoundStream(b, &rec, 9600, 1, Owner::cb, &owner, &s));
      ASSERT_TRUE(SoundLib_StartStream(s));
      ASSERT_TRUE(pollUntil([&] { return owner.receivedBytes() >= 40000; }, 10000));
      SoundLib_CloseStream(s);
      // The stream is closed first, so the text compared no longer grows; the lock is the one that
      // guards the owner's fields.
      std::lock_guard<std::mutex> hold(owner.mutex);
      EXPECT_TRUE(owner.received.substr(0, 40000) == input.substr(0, 40000)) << takeLimit;
      EXPECT_EQ(owner.errors, 0u);
   }
   SoundLib_CloseBackend(b);
}

// sound.bufferTime sets the PCM's buffer (offered whole on the first poll), within 40..1000 ms.
TEST_F(SoundAlsaTest, BufferTimeIsClamped)
{
   struct Case {
      const char *setting;
      uint32_t wantMs;
      bool warns;
   };
   // The case without a setting must stay first: a value set in one turn is not reset, so it would
   // still apply to a later null case. 39 and 40 sit on either side of the lower limit, and 1000
   // is the upper limit itself, which gives no warning.
   const Case cases[] = {
       {nullptr, 100, false}, {"20", 40, true},      {"39", 40, true},
       {"40", 40, false},     {"1000", 1000, false}, {"5000", 1000, true},
   };
   for (const Case &c : cases) {
      if (c.setting != nullptr) {
         Preference_SetFromString((std::string("sound.bufferTime=") + c.setting).c_str(), true);
      }
      // A new log for each turn keeps a warning from an earlier case from counting for this one.
      LogLines log;
      // The preference has to be set before this call, which is where the clamping warning is
      // logged.
      SoundLibBackend *b = SoundLib_CreateAlsaBackend(nullptr);
      ASSERT_NE(b, nullptr);
      char want[160];
      snprintf(want, sizeof want,
               "SOUNDLIB: SoundLib_CreateAlsaBackend: Ignoring invalid value of sound.bufferTime, "
               "using clamped value of %u msecs.\n",
               c.wantMs);
      // Comparing with the flag checks both ways: the warning must appear for clamped values and
      // must be absent for valid ones.
      EXPECT_EQ(log.contains(want), c.warns) << log.all();
      Owner owner;
      SoundLibStream *s = nullptr;
      ASSERT_TRUE(SoundLib_CreateSoundStream(b, &play_, 9600, 1, Owner::cb, &owner, &s));
      ASSERT_TRUE(SoundLib_StartStream(s));
      ASSERT_TRUE(pollUntil([&] { return owner.receivedBytes() > 0; }, 5000));
      const double ms = owner.firstOffer / 192.0; // 48 kHz 16-bit stereo: 192 bytes a ms
      // The device may round the buffer size, hence the 10 % margin. For a setting of 20 the
      // clamped 40 ms is 7680 bytes, and offers from 36 to 44 ms pass.
      EXPECT_NEAR(ms, c.wantMs, c.wantMs * 0.1) << (c.setting ? c.setting : "default");
      SoundLib_CloseBackend(b);
   }
}

// Creating the back end succeeds in every case, even for an unknown device; the device name and
// the format are only judged when a stream is created.
TEST_F(SoundAlsaTest, StreamCreationCases)
{
   struct Case {
      const char *name;
      const char *device;
      SoundStreamParams p;
      bool opens;
      // Null means the log is not checked for this case.
      const char *logged;
   };
   // Names that merely begin with "default" are expected to open although no such card exists,
   // while any other unknown name must fail. The last expected message ends at the colon because
   // libasound's own error text follows it.
   const Case cases[] = {
       {"record monitor", nullptr, streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_RECORD_MONITOR),
        false, "SOUNDLIB: alsaCreateStream: ALSA doesn't support RECORD_MONITOR mode\n"},
       {"24 bits in 32", nullptr, streamParams(48000, 24, 32, 2, SOUNDLIB_MODE_PLAY), true,
        nullptr},
       {"20 bits in 24", nullptr, streamParams(48000, 20, 24, 2, SOUNDLIB_MODE_PLAY), true,
        nullptr},
       {"8 bits", nullptr, streamParams(8000, 8, 8, 1, SOUNDLIB_MODE_PLAY), true, nullptr},
       {"12 bits", nullptr, streamParams(48000, 12, 16, 2, SOUNDLIB_MODE_PLAY), false,
        "SOUNDLIB: Unsupported sample format: sample size = 12-bit, container size = 16-bit.\n"},
       {"default with a suffix", "defaultNoSuchCard", play_, true, nullptr},
       {"default with a card", "default:CARD=Nothing", play_, true, nullptr},
       {"another device", "nosuchdevice", play_, false,
        "SOUNDLIB: SoundAlsaConfigureDevice: Failed to open ALSA sound device: nosuchdevice: "},
   };
   for (const Case &c : cases) {
      LogLines log;
      SoundLibBackend *b = SoundLib_CreateAlsaBackend(c.device);
      ASSERT_NE(b, nullptr);
      Owner owner;
      SoundLibStream *s = nullptr;
      EXPECT_EQ(SoundLib_CreateSoundStream(b, &c.p, 9600, 1, Owner::cb, &owner, &s), c.opens)
          << c.name;
      if (c.logged != nullptr) {
         EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.all();
      }
      SoundLib_CloseBackend(b);
   }
}

// The variable's value is repeated in the log as the reason. The second attempt shows that a
// refused load is not remembered: once the variable is gone, the library loads in the same
// process.
TEST_F(SoundAlsaTest, DisableVariableStopsLoading)
{
   setenv("VM_ZUBLOADER_DISABLE_ALSA", "by test", 1);
   LogLines log;
   EXPECT_EQ(SoundLib_CreateAlsaBackend(nullptr), nullptr);
   EXPECT_TRUE(log.contains("SOUNDLIB: SoundLoadAlsa: Not loading ALSA library: by test\n"));
   EXPECT_TRUE(log.contains("SOUNDLIB: SoundLib_CreateAlsaBackend: Failed loading ALSA sound "
                            "library.\n"));
   unsetenv("VM_ZUBLOADER_DISABLE_ALSA");
   SoundLibBackend *b = SoundLib_CreateAlsaBackend(nullptr);
   ASSERT_NE(b, nullptr);
   EXPECT_TRUE(log.contains("SOUNDLIB: ALSA user-space library version: "));
   SoundLib_CloseBackend(b);
}

// ---- A libasound whose device misbehaves as told ----

struct FakeDevice {
   snd_pcm_sframes_t ioResult = 0;    // what readi and writei answer
   snd_pcm_sframes_t retryResult = 0; // what they answer after a recovery
   // Zero lets the recovery succeed; a negative error code makes it fail.
   int recoverResult = 0;
   int ioCalls = 0;
   int recoverCalls = 0;
   // Set by a successful recovery and cleared by the next read or write, so retryResult answers
   // exactly one call and ioResult applies again after it.
   bool recovered = false;
};
// The fakes are lambdas without captures, as plain function pointers require, so their state has
// to be global.
FakeDevice gDevice;
SoundAlsaSymbols gFake;
// Only its address is used, as a handle that is not null; the fakes never look behind it.
int gFakePcm;

// Fills the table the back end calls instead of libasound. Entries not set here keep their
// value-initialized state, so a back end that starts using another libasound function needs a fake
// for it here too.
SoundAlsaSymbols *fakeLoad()
{
   SoundAlsaSymbols &f = gFake;
   f = SoundAlsaSymbols{};
   f.snd_strerror = [](int) -> const char * { return "fake error"; };
   f.snd_lib_error_set_handler = [](snd_lib_error_handler_t) { return 0; };
   f.snd_pcm_open = [](snd_pcm_t **pcm, const char *, snd_pcm_stream_t, int) {
      *pcm = reinterpret_cast<snd_pcm_t *>(&gFakePcm);
      return 0;
   };
   f.snd_pcm_close = [](snd_pcm_t *) { return 0; };
   // The size callers reserve for the opaque structure; the fakes never write into it.
   f.snd_pcm_hw_params_sizeof = []() -> size_t { return 64; };
   f.snd_pcm_hw_params_any = [](snd_pcm_t *, snd_pcm_hw_params_t *) { return 0; };
   f.snd_pcm_hw_params_set_access = [](snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_access_t) {
      return 0;
   };
   f.snd_pcm_hw_params_set_format = [](snd_pcm_t *, snd_pcm_hw_params_t *, snd_pcm_format_t) {
      return 0;
   };
   f.snd_pcm_hw_params_set_channels = [](snd_pcm_t *, snd_pcm_hw_params_t *, unsigned) {
      return 0;
   };
   // Leaving the rate untouched means the requested rate is granted exactly.
   f.snd_pcm_hw_params_set_rate_near = [](snd_pcm_t *, snd_pcm_hw_params_t *, unsigned *, int *) {
      return 0;
   };
   f.snd_pcm_hw_params_set_buffer_time_near = [](snd_pcm_t *, snd_pcm_hw_params_t *, unsigned *,
                                                 int *) { return 0; };
   f.snd_pcm_hw_params_set_period_time_near = [](snd_pcm_t *, snd_pcm_hw_params_t *, unsigned *us,
                                                 int *) {
      *us = 1000; // 1 ms polls keep the test short
      return 0;
   };
   f.snd_pcm_hw_params_get_buffer_size = [](const snd_pcm_hw_params_t *, snd_pcm_uframes_t *n) {
      *n = 64;
      return 0;
   };
   f.snd_pcm_hw_params = [](snd_pcm_t *, snd_pcm_hw_params_t *) { return 0; };
   f.snd_pcm_sw_params_sizeof = []() -> size_t { return 64; };
   f.snd_pcm_sw_params_current = [](snd_pcm_t *, snd_pcm_sw_params_t *) { return 0; };
   f.snd_pcm_sw_params_set_start_threshold = [](snd_pcm_t *, snd_pcm_sw_params_t *,
                                                snd_pcm_uframes_t) { return 0; };
   f.snd_pcm_sw_params = [](snd_pcm_t *, snd_pcm_sw_params_t *) { return 0; };
   f.snd_pcm_writei = [](snd_pcm_t *, const void *, snd_pcm_uframes_t n) -> snd_pcm_sframes_t {
      gDevice.ioCalls++;
      const snd_pcm_sframes_t r = gDevice.recovered ? gDevice.retryResult : gDevice.ioResult;
      gDevice.recovered = false;
      // A positive answer is capped at the frames offered, as a real device never takes more; zero
      // and error codes pass through unchanged.
      return r > 0 ? std::min<snd_pcm_sframes_t>(r, static_cast<snd_pcm_sframes_t>(n)) : r;
   };
   f.snd_pcm_readi = [](snd_pcm_t *, void *buf, snd_pcm_uframes_t n) -> snd_pcm_sframes_t {
      gDevice.ioCalls++;
      const snd_pcm_sframes_t r = gDevice.recovered ? gDevice.retryResult : gDevice.ioResult;
      gDevice.recovered = false;
      if (r > 0) {
         const snd_pcm_uframes_t got = std::min<snd_pcm_uframes_t>(r, n);
         // The 4 is the frame size of the 16-bit stereo stream that run() opens; another format
         // there would need another factor.
         memset(buf, 0x5A, got * 4);
         return static_cast<snd_pcm_sframes_t>(got);
      }
      return r;
   };
   // With recoverResult 0 the following read or write answers retryResult; otherwise the device
   // stays in its failing state.
   f.snd_pcm_recover = [](snd_pcm_t *, int, int) {
      gDevice.recoverCalls++;
      gDevice.recovered = gDevice.recoverResult == 0;
      return gDevice.recoverResult;
   };
   return &gFake;
}

// The table is a global, so there is nothing to release.
void fakeUnload(SoundAlsaSymbols *) {}

// Runs the back end on the fake table. A test sets gDevice, calls run(), checks the counters, the
// log and the owner, and closes the back end itself.
class SoundAlsaFakeTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      // The device state is global and would otherwise carry counts and results over from the
      // previous test.
      gDevice = FakeDevice{};
      SoundAlsaSetLoader(fakeLoad, fakeUnload);
      Poll_InitDefault();
   }
   void TearDown() override
   {
      Poll_Exit();
      // Keeps the fake loader from staying installed for tests that want the real library.
      SoundAlsaSetLoader(nullptr, nullptr);
   }

   // Runs a stream of mode against the fake device until it reports an error or timeoutMs pass.
   Owner *run(uint32_t mode, int timeoutMs, SoundLibBackend **backend)
   {
      *backend = SoundLib_CreateAlsaBackend(nullptr);
      // EXPECT is used because the ASSERT macros return without a value and do not compile in a
      // function that returns one.
      EXPECT_NE(*backend, nullptr);
      SoundLibStream *s = nullptr;
      const SoundStreamParams p = streamParams(48000, 16, 16, 2, mode);
      EXPECT_TRUE(SoundLib_CreateSoundStream(*backend, &p, 256, 1, Owner::cb, &owner_, &s));
      EXPECT_TRUE(SoundLib_StartStream(s));
      // The result is ignored on purpose: for cases that expect no error, running into the timeout
      // is the normal end.
      pollUntil(
          [&] {
             std::lock_guard<std::mutex> hold(owner_.mutex);
             return owner_.errors > 0;
          },
          timeoutMs);
      return &owner_;
   }
   // A member rather than a local of run(), because the stream stays open after run() returns and
   // keeps calling back into it.
   Owner owner_;
};

// With 1 ms polls the 400 refusals take roughly 0.4 s, far below the 10 s limit.
TEST_F(SoundAlsaFakeTest, DeviceThatTakesNothingFor400PollsReportsOneError)
{
   gDevice.ioResult = -EAGAIN;
   LogLines log;
   SoundLibBackend *b = nullptr;
   Owner *o = run(SOUNDLIB_MODE_PLAY, 10000, &b);
   EXPECT_EQ(o->errors, 1u);
   EXPECT_EQ(gDevice.ioCalls, 400);
   EXPECT_TRUE(log.contains("SOUNDLIB: playPoll: ALSA sound stream not accepting sound bytes.\n"));
   // Time for about 30 more polls, which would raise the count if the timer were still running.
   pollUntil([] { return false; }, 30);
   EXPECT_EQ(gDevice.ioCalls, 400) << "polling stopped";
   SoundLib_CloseBackend(b);
}

TEST_F(SoundAlsaFakeTest, ErrorsAreRecoveredOrReported)
{
   struct Case {
      const char *name;
      uint32_t mode;
      snd_pcm_sframes_t ioResult, retryResult;
      int recoverResult;
      bool reportsError;
      const char *logged;
   };
   // In the recovered cases a call answers -EPIPE, the recovery returns 0 and the retry moves 16
   // frames. When recovery fails, its own message is expected; when only the retry fails, the
   // message of the write or read is.
   const Case cases[] = {
       {"play recovered", SOUNDLIB_MODE_PLAY, -EPIPE, 16, 0, false, nullptr},
       {"play recovery fails", SOUNDLIB_MODE_PLAY, -EPIPE, 0, -EIO, true,
        "SOUNDLIB: recover: Failed recovering from ALSA device error: fake error.\n"},
       {"play retry fails", SOUNDLIB_MODE_PLAY, -EPIPE, -EIO, 0, true,
        "SOUNDLIB: playPoll: Failed writing to ALSA sound device, error: fake error.\n"},
       {"record recovered", SOUNDLIB_MODE_RECORD, -EPIPE, 16, 0, false, nullptr},
       {"record recovery fails", SOUNDLIB_MODE_RECORD, -ESTRPIPE, 0, -EIO, true,
        "SOUNDLIB: recover: Failed recovering from ALSA device error: fake error.\n"},
       {"record retry fails", SOUNDLIB_MODE_RECORD, -EPIPE, -EIO, 0, true,
        "SOUNDLIB: recordRead: Failed recording from ALSA sound device, error: fake error.\n"},
   };
   for (const Case &c : cases) {
      gDevice = FakeDevice{};
      gDevice.ioResult = c.ioResult;
      gDevice.retryResult = c.retryResult;
      gDevice.recoverResult = c.recoverResult;
      // The owner is shared by all cases, so its count must start from zero each time.
      owner_.errors = 0;
      LogLines log;
      SoundLibBackend *b = nullptr;
      // 5000 ms is only an upper limit, since run() returns at the first error; without one, the
      // stream runs for the full 100 ms.
      run(c.mode, c.reportsError ? 5000 : 100, &b);
      EXPECT_EQ(owner_.errors, c.reportsError ? 1u : 0u) << c.name;
      // At least one, not exactly one: after a good retry the device fails again on the next call,
      // so a recovered stream goes through this repeatedly.
      EXPECT_GE(gDevice.recoverCalls, 1) << c.name;
      if (c.logged != nullptr) {
         EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.all();
      }
      SoundLib_CloseBackend(b);
   }
}

} // namespace
