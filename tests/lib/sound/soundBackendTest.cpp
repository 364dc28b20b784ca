// The packet-queue playback layer: the factory's order and keys (PulseAudio from a private
// daemon, ALSA through a private asoundrc), volume-scaled packets landing in ALSA's file plugin,
// a full queue, and OSS failing cleanly without a device.

#include "soundBackend.h"
#include "preference.h"
#include "preferenceInt.h"
#include "pulseDaemon.h"
#include "sndConvert.h"
#include "soundBackendInt.h"
#include "soundTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

namespace {

// Keeps each test away from the machine's own sound setup: configuration, home and output file
// live in a temporary directory, and the tests reach a backend through its ops table. The
// preference, environment and server settings are process-wide, so TearDown resets the ones that a
// following test could trip over.
class SoundBackendTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_EQ(mkdir((dir_ / "home").c_str(), 0700), 0);
      // Redefines ALSA's default device as a file plugin on top of the null device, so played
      // samples end up in out.raw and no hardware is needed.
      writeFile(dir_ / "home/.asoundrc", "pcm.!default {\n"
                                         "  type file\n"
                                         "  slave.pcm \"null\"\n"
                                         "  file \"" +
                                             (dir_ / "out.raw") +
                                             "\"\n"
                                             "  format \"raw\"\n"
                                             "}\n");
      // ALSA looks for .asoundrc in HOME, so this must be set before a backend opens a device.
      setenv("HOME", (dir_ / "home").c_str(), 1);
      setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
      // No socket exists at this path, so PulseAudio fails to connect unless a test starts its own
      // daemon and sets its address.
      SoundLib_SetPulseServer(("unix:" + (dir_ / "no-server")).c_str());
      PreferenceSetRoot(dir_.path().c_str());
      Preference_DisableUserPreferences();
      Poll_InitDefault();
   }
   void TearDown() override
   {
      Poll_Exit();
      Preference_Exit();
      PreferenceSetRoot(nullptr);
      SoundLib_SetPulseServer(nullptr);
      unsetenv("VELKOR_DISABLE_PULSE_AUDIO_SUPPORT");
      unsetenv("VM_ZUBLOADER_DISABLE_ALSA");
   }

   TempDir dir_;
   // A frame is 2 channels of 2 bytes, so a packet of 1920 bytes holds 480 frames, 10 ms at 48
   // kHz, and the queue of 8 packets holds 80 ms.
   const SoundBackendStreamParams stereo_ = {SOUNDBACKEND_PLAYBACK, 48000, 16, 2, 1920, 8};
};

TEST_F(SoundBackendTest, FactoryTriesPulseThenAlsaThenOss)
{
   struct Case {
      const char *name;
      const char *enablePulse;  // sound.enablePulseAudio, or null for the default
      const char *disablePulse; // VELKOR_DISABLE_PULSE_AUDIO_SUPPORT, or null
      bool alsaLoads;
      const char *want;
      std::vector<const char *> logged;
      const char *notLogged;
   };
   // Only the first character of the variable counts: 1yes disables PulseAudio and 01 does not. A
   // disabled PulseAudio is not tried at all, so its line must be missing from the log. In the
   // last case OSS is created successfully even without a device, as the device is opened only
   // with a stream.
   const Case cases[] = {
       {"no sound server",
        nullptr,
        nullptr,
        true,
        "ALSA",
        {"SoundBackend_Create: Pulse backend creation: failure.\n",
         "SoundBackend_Create: ALSA backend creation: success.\n"},
        "OSS backend"},
       {"pulse disabled by the variable",
        nullptr,
        "1yes",
        true,
        "ALSA",
        {"SoundBackend_Create: ALSA backend creation: success.\n"},
        "Pulse backend"},
       {"the variable must begin with 1",
        nullptr,
        "01",
        true,
        "ALSA",
        {"SoundBackend_Create: Pulse backend creation: failure.\n"},
        nullptr},
       {"pulse disabled by configuration",
        "FALSE",
        nullptr,
        false,
        "OSS",
        {"SoundBackend_Create: ALSA backend creation: failure.\n",
         "SoundBackend_Create: OSS backend creation: success.\n"},
        "Pulse backend"},
   };
   for (const Case &c : cases) {
      // Set in every round, with TRUE standing in for null, so no case inherits the value of the
      // one before. The two environment variables below are likewise set or cleared each time.
      Preference_SetFromString(
          (std::string("sound.enablePulseAudio=") + (c.enablePulse ? c.enablePulse : "TRUE"))
              .c_str(),
          true);
      if (c.disablePulse != nullptr) {
         setenv("VELKOR_DISABLE_PULSE_AUDIO_SUPPORT", c.disablePulse, 1);
      } else {
         unsetenv("VELKOR_DISABLE_PULSE_AUDIO_SUPPORT");
      }
      if (c.alsaLoads) {
         unsetenv("VM_ZUBLOADER_DISABLE_ALSA");
      } else {
         setenv("VM_ZUBLOADER_DISABLE_ALSA", "1", 1);
      }
      // Created after the settings and before the factory runs, so it captures this case's lines
      // only.
      LogLines log;
      SoundBackend *b = SoundBackend_Create();
      ASSERT_NE(b, nullptr) << c.name;
      EXPECT_STREQ(b->name, c.want) << c.name;
      for (const char *line : c.logged) {
         EXPECT_TRUE(log.contains(line)) << c.name << ": " << log.all();
      }
      if (c.notLogged != nullptr) {
         EXPECT_FALSE(log.contains(c.notLogged)) << c.name << ": " << log.all();
      }
      b->ops->destroy(b);
   }
}

TEST_F(SoundBackendTest, PulseFromADaemon)
{
   PulseDaemon daemon;
   ASSERT_TRUE(
       daemon.start(dir_.path(), "load-module module-null-sink sink_name=vlktest\n", nullptr));
   // Replaces the dead address from SetUp, and must come before SoundBackend_Create, which tries
   // to connect.
   SoundLib_SetPulseServer(daemon.server().c_str());
   LogLines log;
   SoundBackend *b = SoundBackend_Create();
   ASSERT_NE(b, nullptr);
   EXPECT_STREQ(b->name, "Pulse");
   EXPECT_TRUE(log.contains("SoundBackend_Create: Pulse backend creation: success.\n"));
   SoundBackendStream *s = b->ops->openStream(b, &stereo_);
   ASSERT_NE(s, nullptr);
   // 480 frames fill exactly one packet of stereo_.
   const std::string packet = sineS16(1000, 48000, 480, 0.5);
   EXPECT_TRUE(b->ops->queuePacket(b, s, packet.data(), static_cast<uint32_t>(packet.size())));
   b->ops->closeStream(b, s);
   b->ops->destroy(b);
}

// Packets scaled by the channel volumes reach the device in order.
TEST_F(SoundBackendTest, AlsaPlaysScaledPackets)
{
   setenv("VELKOR_DISABLE_PULSE_AUDIO_SUPPORT", "1", 1);
   SoundBackend *b = SoundBackend_Create();
   ASSERT_NE(b, nullptr);
   ASSERT_STREQ(b->name, "ALSA");
   SoundBackendStream *s = b->ops->openStream(b, &stereo_);
   ASSERT_NE(s, nullptr);
   // Volumes are in 1/65536 dB: about -6.02 dB times 65536 is -394566, a factor of almost exactly
   // one half.
   const int32_t volumes[] = {static_cast<int32_t>(std::lround(-20 * std::log10(2.0) * 65536)),
                              6 * 65536}; // half, and a gain that is clamped to 1
   b->ops->setVolume(b, s, volumes, 2);
   const std::string source = sineS16(440, 48000, 48000, 0.8);
   std::string expected(source.size(), '\0');
   // The expected bytes use the same conversion as the volume setting, so the rounding of -394566
   // affects both sides equally. The second factor is 1.0 because playback does not amplify.
   const double factors[] = {SndConvert_VolumeToScaleFactor(volumes[0]), 1.0};
   ASSERT_TRUE(SndConvert_ScaleData(expected.data(), source.data(),
                                    static_cast<uint32_t>(source.size()), 2, 16, factors, false));
   // The queue holds 8 packets, so after those a packet is accepted only once polling has drained
   // an earlier one. pollUntil keeps offering the same packet while the loop runs, which keeps the
   // order.
   for (size_t off = 0; off < source.size(); off += 1920) {
      ASSERT_TRUE(
          pollUntil([&] { return b->ops->queuePacket(b, s, source.data() + off, 1920); }, 5000))
          << off;
   }
   // The condition is never true, so this just polls for the whole period and lets the queued
   // packets reach the device; closing straight away could cut off the end.
   pollUntil([] { return false; }, 200);
   b->ops->closeStream(b, s);
   b->ops->destroy(b);
   // Read only after the stream is closed, when the file plugin has finished with the file.
   const std::string played = readFile(dir_ / "out.raw");
   EXPECT_EQ(played.size(), expected.size());
   // Compared as a bool, so a mismatch does not print the raw audio.
   EXPECT_TRUE(played == expected);
}

TEST_F(SoundBackendTest, FullQueueDropsThePacket)
{
   setenv("VELKOR_DISABLE_PULSE_AUDIO_SUPPORT", "1", 1);
   SoundBackend *b = SoundBackend_Create();
   ASSERT_NE(b, nullptr);
   SoundBackendStream *s = b->ops->openStream(b, &stereo_);
   ASSERT_NE(s, nullptr);
   LogLines log;
   const std::string packet(1920, '\x01');
   int accepted = 0;
   // Nothing polls inside the loop, so no packet leaves the queue. The limit of 100 ends the loop
   // even if no packet is ever refused.
   while (accepted < 100 && b->ops->queuePacket(b, s, packet.data(), 1920)) {
      accepted++;
   }
   EXPECT_EQ(accepted, 8) << "the queue holds packetCount packets while nothing polls";
   EXPECT_TRUE(log.contains("AlsaBackendQueuePacket: Host buffer full. Dropping sound frame\n"))
       << log.all();
   b->ops->closeStream(b, s);
   b->ops->destroy(b);
}

TEST_F(SoundBackendTest, StreamsThatCannotOpen)
{
   struct Case {
      const char *name;
      const char *alsaDevice;
      SoundBackendStreamParams p;
   };
   // The device case has to be last: its preference stays set for the rest of the loop and would
   // make any case after it fail for the wrong reason.
   const Case cases[] = {
       {"recording", nullptr, {SOUNDBACKEND_RECORDING, 48000, 16, 2, 1920, 8}},
       {"24-bit samples", nullptr, {SOUNDBACKEND_PLAYBACK, 48000, 24, 2, 1920, 8}},
       {"no packets", nullptr, {SOUNDBACKEND_PLAYBACK, 48000, 16, 2, 1920, 0}},
       {"a device that does not exist", "nosuchdevice", stereo_},
   };
   for (const Case &c : cases) {
      if (c.alsaDevice != nullptr) {
         Preference_SetFromString((std::string("sound.alsaDevice=") + c.alsaDevice).c_str(), true);
      }
      // Created directly, without the factory, so ALSA is the backend whatever else is enabled.
      // Creation succeeds in each case and only opening the stream fails; with a null stream there
      // is nothing to close, but the backend must still be destroyed.
      SoundBackend *b = AlsaBackend_Create();
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->ops->openStream(b, &c.p), nullptr) << c.name;
      b->ops->destroy(b);
   }
}

// No OSS device on this machine: opening fails with the device check or the first request.
TEST_F(SoundBackendTest, OssFailsCleanlyWithoutADevice)
{
   struct stat st;
   if (stat("/dev/dsp", &st) == 0) {
      GTEST_SKIP() << "this machine has an OSS device";
   }
   // An ordinary file exists and can be opened but rejects sound requests, which gets past the
   // name check to the first ioctl.
   writeFile(dir_ / "plain-file", "");
   struct Case {
      const char *fileName; // sound.fileName, or null for the default /dev/dsp
      SoundBackendStreamParams p;
      const char *logged;
   };
   // The table stores this string's c_str(), so the string has to outlive the loop.
   const std::string plain = dir_ / "plain-file";
   // The default name comes first because sound.fileName, once set, stays set. The 24-bit and
   // recording cases must log their own reasons even though the file would reject the first device
   // request anyway.
   const Case cases[] = {
       {nullptr, stereo_, "OSSBackendOpenStream: Invalid sound file name: /dev/dsp.\n"},
       {plain.c_str(), stereo_,
        "OSSBackendSetParams: Failed to set OSS parameter (SNDCTL_DSP_RESET): "},
       {plain.c_str(),
        {SOUNDBACKEND_PLAYBACK, 48000, 24, 2, 1920, 8},
        "OSSBackendSetParams: sampleSize: 24 is not supported.\n"},
       {plain.c_str(),
        {SOUNDBACKEND_RECORDING, 48000, 16, 2, 1920, 8},
        "OSSBackendOpenStream: Recording is not implemented.\n"},
   };
   for (const Case &c : cases) {
      if (c.fileName != nullptr) {
         Preference_SetFromString((std::string("sound.fileName=") + c.fileName).c_str(), true);
      }
      LogLines log;
      SoundBackend *b = OSSBackend_Create();
      ASSERT_NE(b, nullptr);
      EXPECT_STREQ(b->name, "OSS");
      EXPECT_EQ(b->ops->openStream(b, &c.p), nullptr);
      EXPECT_TRUE(log.contains(c.logged)) << log.all();
      b->ops->destroy(b);
   }
   // A failed open must not let any samples through to the file.
   EXPECT_EQ(readFile(plain), "") << "nothing was written to the file";
}

TEST(SoundBackendVersion, AtLeast)
{
   struct Case {
      const char *text;
      int major, minor, micro;
      bool ok;
   };
   // Parts are compared as numbers from the left: 16.1.0 passes against 0.9.15 on its major number
   // alone, and 1.1 passes against 1.0.17 without a third part. 1.0 falls short of 1.0.17. A
   // single number is not accepted, so 2 fails although it is larger, as do empty and non-numeric
   // texts.
   const Case cases[] = {
       {"1.2.8", 1, 0, 17, true},  {"1.0.17", 1, 0, 17, true},  {"1.0.16", 1, 0, 17, false},
       {"1.0", 1, 0, 17, false},   {"1.1", 1, 0, 17, true},     {"2", 1, 0, 17, false},
       {"16.1.0", 0, 9, 15, true}, {"0.9.14", 0, 9, 15, false}, {"", 0, 9, 15, false},
       {"x.y", 0, 9, 15, false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(soundbackend::versionAtLeast(c.text, c.major, c.minor, c.micro), c.ok) << c.text;
   }
   // Null fails even against 0.0.0, which any readable version would meet.
   EXPECT_FALSE(soundbackend::versionAtLeast(nullptr, 0, 0, 0));
}

} // namespace
