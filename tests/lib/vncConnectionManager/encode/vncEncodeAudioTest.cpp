// A connection's audio encoders on a fake clock: message forms and the full/incremental choice,
// Opus frames, leftovers, resampling and decimation, unsupported formats, silence markers, mixer
// messages, clips; Ogg payloads checked by oggz-validate, opusinfo and opusdec with sox, raw
// packets decoded with libopus, and both types through the project's client decoder.

#include "vncEncodeAudio.h"

#include "logCapture.h"
#include "peerCommand.h"
#include "vncDecodeHarness.h"
#include "vncError.h"
#include "vncPoll.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

using vnctest::Bytes;
using vnctest::DecoderHarness;

namespace {

using Msg = std::vector<uint8_t>;

uint32_t be32(const Msg &m, size_t at)
{
   return uint32_t{m[at]} << 24 | uint32_t{m[at + 1]} << 16 | uint32_t{m[at + 2]} << 8 |
          m[at + 3];
}
uint32_t be16(const Msg &m, size_t at)
{
   return uint32_t{m[at]} << 8 | m[at + 1];
}

// Interleaved 16-bit sine at freq Hz, starting at sample `from` (per channel).
std::vector<uint8_t> sine(uint32_t rate, uint32_t channels, size_t frames, double freq = 1000,
                          size_t from = 0, double amplitude = 12000)
{
   std::vector<uint8_t> out(frames * channels * 2);
   for (size_t f = 0; f < frames; f++) {
      const auto v = static_cast<int16_t>(
          std::lround(amplitude * std::sin(2 * M_PI * freq * double(from + f) / rate)));
      for (uint32_t c = 0; c < channels; c++) {
         memcpy(&out[(f * channels + c) * 2], &v, 2);
      }
   }
   return out;
}

// The frequency in [lo, hi] with the most power, to 0.5 Hz.
double peakFrequency(const std::vector<int16_t> &pcm, uint32_t channels, uint32_t rate,
                     double lo = 900, double hi = 1100)
{
   double best = 0, bestPower = -1;
   const size_t frames = pcm.size() / channels;
   for (double f = lo; f <= hi; f += 0.5) {
      double re = 0, im = 0;
      const double w = 2 * M_PI * f / rate;
      for (size_t i = 0; i < frames; i++) {
         re += pcm[i * channels] * std::cos(w * double(i));
         im += pcm[i * channels] * std::sin(w * double(i));
      }
      if (re * re + im * im > bestPower) {
         bestPower = re * re + im * im;
         best = f;
      }
   }
   return best;
}

class AudioFixture : public ::testing::Test {
 public:
   // Payload bytes of a full or incremental message.
   static Msg payload(const Msg &m)
   {
      switch (m[1]) {
      case 3:
         return Msg(m.begin() + 36, m.end());
      case 14:
         return Msg(m.begin() + 37, m.end());
      case 9:
         return Msg(m.begin() + 4, m.end());
      default:
         return Msg(m.begin() + 5, m.end());
      }
   }

 protected:
   void SetUp() override
   {
      a.host.ctx = this;
      a.host.writeAudioOutput = [](void *ctx, uint8_t *data, uint32_t n) {
         static_cast<AudioFixture *>(ctx)->out.emplace_back(data, data + n);
         free(data);
      };
      a.host.send = [](void *ctx, const uint8_t *data, uint32_t n) {
         static_cast<AudioFixture *>(ctx)->sent.emplace_back(data, data + n);
      };
      a.host.now = [](void *ctx) { return static_cast<AudioFixture *>(ctx)->clock; };
      a.host.bandwidth = [](void *ctx) { return static_cast<AudioFixture *>(ctx)->bandwidth; };
      a.host.supportsMixerScale = [](void *ctx) {
         return static_cast<AudioFixture *>(ctx)->mixerScale;
      };
      a.host.getChannelVolume = [](void *ctx, const char *, int32_t, int32_t *v) {
         auto *f = static_cast<AudioFixture *>(ctx);
         *v = f->osVolume;
         return f->osVolumeOk;
      };
      a.host.getMute = [](void *ctx, const char *, int32_t *v) {
         *v = static_cast<AudioFixture *>(ctx)->osMute;
         return true;
      };
      a.caps = {true, true, false, true, true, false};
      a.incrementalAudio = true;
   }
   void TearDown() override { VNCEncodeDestroyAudioEncoder(&a); }

   void create(uint32_t type)
   {
      a.audioType = type;
      VNCEncodeCreateAudioEncoder(&a);
   }
   void feed(const std::vector<uint8_t> &pcm, uint32_t rate = 48000, uint32_t channels = 2,
             uint32_t bits = 16, uint32_t instance = 0)
   {
      VNCEncodeAudio_NotifyRawAudio(&a, instance, rate, bits, bits, channels, pcm.data(),
                                    static_cast<uint32_t>(pcm.size()));
   }
   // 20 ms chunks of a 1 kHz sine at 48 kHz stereo, the clock advancing 20 ms per chunk.
   void play(int chunks)
   {
      for (int i = 0; i < chunks; i++) {
         feed(sine(48000, 2, 960, 1000, played));
         played += 960;
         clock += 0.02;
      }
   }
   // Decodes the length-prefixed Opus packets of raw (type 7) payloads.
   std::vector<int16_t> decodeRaw(uint32_t channels)
   {
      int err;
      OpusDecoder *d = opus_decoder_create(48000, static_cast<int>(channels), &err);
      std::vector<int16_t> pcm;
      int16_t frame[5760 * 2];
      for (const Msg &m : out) {
         const Msg p = payload(m);
         for (size_t at = 0; at + 2 <= p.size();) {
            const uint32_t n = be16(p, at);
            EXPECT_LE(at + 2 + n, p.size());
            const int got =
                opus_decode(d, &p[at + 2], static_cast<opus_int32>(n), frame, 5760, 0);
            EXPECT_EQ(got, 960);
            pcm.insert(pcm.end(), frame, frame + std::max(got, 0) * channels);
            at += 2 + n;
         }
      }
      opus_decoder_destroy(d);
      return pcm;
   }
   size_t rawPackets() const
   {
      size_t n = 0;
      for (const Msg &m : out) {
         const Msg p = payload(m);
         for (size_t at = 0; at + 2 <= p.size(); at += 2 + be16(p, at)) {
            n++;
         }
      }
      return n;
   }
   size_t payloadBytes() const
   {
      size_t n = 0;
      for (const Msg &m : out) {
         n += payload(m).size();
      }
      return n;
   }
   // The header-type flags of the last Ogg page of a payload (0x04: end of stream).
   static int lastPageFlags(const Msg &p)
   {
      int flags = -1;
      for (size_t at = 0; at + 27 <= p.size() && memcmp(&p[at], "OggS", 4) == 0;) {
         flags = p[at + 5];
         const size_t segments = p[at + 26];
         size_t body = 0;
         for (size_t i = 0; i < segments && at + 27 + i < p.size(); i++) {
            body += p[at + 27 + i];
         }
         at += 27 + segments + body;
      }
      return flags;
   }
   std::string kinds() const
   {
      std::string k;
      for (const Msg &m : out) {
         k += m[1] == 3 || m[1] == 14 ? (be32(m, 8) == 0 ? 'S' : 'F') : 'i';
      }
      return k;
   }

   VNCEncodeAudio a{};
   std::vector<Msg> out;
   std::vector<Msg> sent;
   double clock = 1000.0;
   double bandwidth = 1e7;
   bool mixerScale = false;
   int32_t osVolume = 55;
   bool osVolumeOk = true;
   int32_t osMute = 1;
   size_t played = 0;
};

// ---- Raw Opus (type 7) and the message forms ----

TEST_F(AudioFixture, TwentyMillisecondsIsOneFrameAndTheFirstMessageIsFull)
{
   create(kVNCAudioTypeOpus);
   play(1);
   ASSERT_EQ(out.size(), 1u);
   const Msg &m = out[0];
   EXPECT_EQ(m[0], 127);
   EXPECT_EQ(m[1], 3);
   EXPECT_EQ(be16(m, 2), 36u);
   EXPECT_EQ(be32(m, 4), m.size() - 36);
   EXPECT_EQ(be32(m, 8), 48000u);
   EXPECT_EQ(be32(m, 12), 2u);
   EXPECT_EQ(be32(m, 16), 16u);
   EXPECT_EQ(be32(m, 20), 16u);
   const uint64_t stamp = uint64_t{be32(m, 28)} << 32 | be32(m, 24);
   EXPECT_EQ(stamp, 1000000000u);
   EXPECT_EQ(be32(m, 32), 7u << 24);
   EXPECT_EQ(rawPackets(), 1u);
   // Then incremental messages while the timing holds; every packet decodes to 960 samples.
   play(9);
   EXPECT_EQ(kinds(), "Fiiiiiiiii");
   EXPECT_EQ(be16(out[1], 2), out[1].size());
   const std::vector<int16_t> pcm = decodeRaw(2);
   ASSERT_EQ(pcm.size(), 10u * 960 * 2);
   EXPECT_NEAR(peakFrequency(std::vector<int16_t>(pcm.begin() + 960 * 2, pcm.end()), 2, 48000),
               1000, 2);
}

TEST_F(AudioFixture, LeftoverSamplesLeadTheNextCall)
{
   create(kVNCAudioTypeOpus);
   feed(sine(48000, 2, 1000));
   EXPECT_EQ(rawPackets(), 1u);
   clock += 0.02;
   feed(sine(48000, 2, 919, 1000, 1000));
   EXPECT_EQ(rawPackets(), 1u); // 40 + 919 < 960
   clock += 0.02;
   feed(sine(48000, 2, 1, 1000, 1919));
   EXPECT_EQ(rawPackets(), 2u);
}

// The full/incremental choice, from the time the second chunk arrives relative to its expected
// time (the first full message plus the bytes since it).
struct TimingCase {
   const char *name;
   std::vector<double> gapsMs; // clock advance before each further 20 ms chunk
   bool clientIncremental;
   bool configIncremental;
   std::string kinds;
};

class AudioTiming : public AudioFixture, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(AudioTiming, Choice)
{
   const TimingCase &c = GetParam();
   a.caps.incremental = c.clientIncremental;
   a.incrementalAudio = c.configIncremental;
   create(kVNCAudioTypeOpus);
   play(1);
   clock -= 0.02;
   for (double gap : c.gapsMs) {
      clock += gap / 1000;
      feed(sine(48000, 2, 960, 1000, played));
      played += 960;
   }
   EXPECT_EQ(kinds(), c.kinds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioTiming,
    ::testing::Values(
        TimingCase{"OnTime", {20, 20, 20}, true, true, "Fiii"},
        TimingCase{"WithinAMillisecondEarly", {19.5}, true, true, "Fi"},
        TimingCase{"EarlyByMore", {10}, true, true, "FF"},
        TimingCase{"SlightlyLateFourRunsThenFull", {60, 20, 20, 20, 20, 20}, true, true,
                   "FiiiiFi"},
        TimingCase{"VeryLate", {600}, true, true, "FF"},
        TimingCase{"ClientWithoutIncremental", {20, 20}, false, true, "FFF"},
        TimingCase{"ConfigurationOff", {20, 20}, true, false, "FFF"},
        TimingCase{"FullAtLeastEveryThreeSeconds", std::vector<double>(151, 20.0), true, true,
                   "F" + std::string(150, 'i') + "F"}),
    [](const ::testing::TestParamInfo<TimingCase> &p) { return std::string(p.param.name); });

// Input formats: which the encoder takes, and what each gives.
struct FormatCase {
   const char *name;
   uint32_t rate, channels, bits;
   size_t frames;   // input frames per channel
   size_t packets;  // Opus frames out
   bool encoderKept;
};

class AudioFormats : public AudioFixture, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(AudioFormats, Input)
{
   const FormatCase &c = GetParam();
   create(kVNCAudioTypeOpus);
   std::vector<uint8_t> pcm = sine(c.rate == 0 ? 48000 : c.rate, c.channels, c.frames);
   if (c.bits == 8) {
      pcm.resize(pcm.size() / 2, 0x80);
   } else if (c.bits == 32) {
      pcm.resize(pcm.size() * 2);
   }
   LogCapture log;
   feed(pcm, c.rate, c.channels, c.bits);
   EXPECT_EQ(rawPackets(), c.packets);
   EXPECT_EQ(a.encoders[0] != nullptr, c.encoderKept);
   if (!c.encoderKept) {
      // Logged once; later chunks are dropped quietly.
      EXPECT_NE(log.lines().find("Unsupported"), std::string::npos) << log.lines();
      const std::string before = log.lines();
      feed(pcm, c.rate, c.channels, c.bits);
      EXPECT_EQ(log.lines(), before);
   }
   if (c.packets > 0) {
      EXPECT_EQ(be32(out[0], 8), 48000u);
      EXPECT_EQ(be32(out[0], 12), c.channels);
   }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFormats,
    ::testing::Values(FormatCase{"Stereo48k", 48000, 2, 16, 1920, 2, true},
                      FormatCase{"Mono48k", 48000, 1, 16, 960, 1, true},
                      FormatCase{"Decimated96k", 96000, 2, 16, 1920, 1, true},
                      FormatCase{"NearEnoughTo96k", 95500, 2, 16, 1920, 1, true},
                      FormatCase{"Decimated192k", 192000, 2, 16, 3840, 1, true},
                      FormatCase{"Resampled44k", 44100, 2, 16, 4410, 5, true},
                      FormatCase{"EightBit", 48000, 2, 8, 960, 1, true},
                      FormatCase{"ThirtyTwoBit", 48000, 2, 32, 960, 1, true},
                      // More than one message can carry: encoded in slices.
                      FormatCase{"TenSecondChunk", 48000, 2, 16, 480000, 500, true},
                      FormatCase{"RateNearNoBase", 50000, 2, 16, 1000, 0, false},
                      FormatCase{"TwentyFourBit", 48000, 2, 24, 960, 0, false},
                      FormatCase{"NoChannels", 48000, 0, 16, 960, 0, false},
                      FormatCase{"ThreeChannelsDropped", 48000, 3, 16, 960, 0, true},
                      FormatCase{"ZeroRateStartsNothing", 0, 2, 16, 960, 0, true}),
    [](const ::testing::TestParamInfo<FormatCase> &p) { return std::string(p.param.name); });

TEST_F(AudioFixture, FormatChangeFlushesAndRestartsWithAFullMessage)
{
   create(kVNCAudioTypeOpus);
   play(2);
   feed(sine(48000, 2, 500)); // a leftover
   clock += 0.01;
   feed(sine(48000, 1, 960), 48000, 1);
   // The flush pads the leftover to a frame and sends it full; the mono stream starts full.
   EXPECT_EQ(kinds(), "FiFF");
   EXPECT_EQ(be32(out[3], 12), 1u);
}

TEST_F(AudioFixture, BitRateFollowsTheBandwidthFigure)
{
   // 10 kB/s of bandwidth gives 8 kbit/s: far smaller packets than at the automatic ceiling.
   create(kVNCAudioTypeOpus);
   play(25);
   const size_t wide = payloadBytes();
   VNCEncodeDestroyAudioEncoder(&a);
   out.clear();
   bandwidth = 10000;
   create(kVNCAudioTypeOpus);
   play(25);
   EXPECT_LT(payloadBytes() * 4, wide);
}

// ---- Silence and mixer ----

TEST_F(AudioFixture, SilenceFlushesThenSendsOneMarker)
{
   create(kVNCAudioTypeOggOpus);
   play(3);
   feed(sine(48000, 2, 100)); // a leftover the flush must send
   clock += 0.002;
   VNCEncodeAudio_NotifySilence(&a, 0);
   ASSERT_GE(out.size(), 3u);
   EXPECT_EQ(kinds().substr(kinds().size() - 2), "FS");
   const Msg &marker = out.back();
   EXPECT_EQ(marker.size(), 36u);
   EXPECT_EQ(be32(marker, 4), 0u);
   EXPECT_EQ(be32(marker, 12), 2u);
   EXPECT_EQ(be32(marker, 16), 16u);
   EXPECT_EQ(be32(marker, 20), 16u);
   EXPECT_EQ(be32(marker, 32), 0u);
   // The flushed Ogg stream ends with an end-of-stream page.
   EXPECT_EQ(lastPageFlags(payload(out[out.size() - 2])) & 4, 4);
   // After the marker audio starts a new stream, full.
   out.clear();
   play(1);
   EXPECT_EQ(kinds(), "F");

   // A client without silence notification gets nothing.
   a.caps.silence = false;
   out.clear();
   VNCEncodeAudio_NotifySilence(&a, 0);
   EXPECT_TRUE(out.empty());
}

struct MixerCase {
   const char *name;
   uint32_t instance;
   int32_t channel, type, data;
   bool stored;
};

class AudioMixer : public AudioFixture, public ::testing::WithParamInterface<MixerCase> {};

TEST_P(AudioMixer, NotificationIsStoredAndSent)
{
   const MixerCase &c = GetParam();
   a.caps.multiAudio = true;
   create(kVNCAudioTypeOpus);
   sent.clear();
   VNCEncodeAudio_NotifyMixer(&a, "dev", c.instance, c.channel, c.type, c.data, 0);
   ASSERT_EQ(sent.size(), 1u);
   const Msg &m = sent[0];
   EXPECT_EQ(m[1], c.instance == 0 ? 8 : 16);
   EXPECT_EQ(m.size(), c.instance == 0 ? 20u : 24u);
   EXPECT_EQ(be16(m, 2), m.size());
   EXPECT_EQ(be32(m, 4), static_cast<uint32_t>(c.channel));
   EXPECT_EQ(be32(m, 8), static_cast<uint32_t>(c.type));
   EXPECT_EQ(static_cast<int32_t>(be32(m, 12)), c.data);
   if (c.instance != 0) {
      EXPECT_EQ(m[20], c.instance);
      EXPECT_EQ(m[21] | m[22] | m[23], 0);
   }
   const int32_t *state = a.mixer[c.instance];
   EXPECT_EQ(state[0] == c.data || state[1] == c.data || state[2] == c.data, c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioMixer,
    ::testing::Values(MixerCase{"Mute", 0, 0, 0, 1, true},
                      MixerCase{"VolumeChannel0", 0, 0, 1, 70, true},
                      MixerCase{"VolumeChannel1", 0, 1, 1, 30, true},
                      MixerCase{"VolumeChannel2SentNotStored", 0, 2, 1, 44, false},
                      MixerCase{"InstanceThreeLittleEndian", 3, 1, 1, 66, true}),
    [](const ::testing::TestParamInfo<MixerCase> &p) { return std::string(p.param.name); });

TEST_F(AudioFixture, CreationSendsTheStoredMixerStateUnlessTheClientReadsVolumes)
{
   a.mixer[0][0] = 1;
   a.mixer[0][1] = 80;
   a.mixer[0][2] = 60;
   create(kVNCAudioTypeOggOpus);
   ASSERT_EQ(sent.size(), 3u);
   EXPECT_EQ(be32(sent[0], 8), 0u);
   EXPECT_EQ(be32(sent[0], 12), 1u);
   EXPECT_EQ(be32(sent[1], 12), 80u);
   EXPECT_EQ(be32(sent[2], 4), 1u);
   EXPECT_EQ(be32(sent[2], 12), 60u);
   VNCEncodeDestroyAudioEncoder(&a);

   sent.clear();
   a.caps.volumeForward = true;
   mixerScale = true;
   create(kVNCAudioTypeOggOpus);
   EXPECT_TRUE(sent.empty());
   // Volume changes are read from the system instead; a failed read sends nothing.
   VNCEncodeAudio_NotifyMixer(&a, "dev", 0, 1, 1, 10, 0);
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(be32(sent[0], 12), 55u);
   EXPECT_EQ(a.mixer[0][2], 55);
   osVolumeOk = false;
   VNCEncodeAudio_NotifyMixer(&a, "dev", 0, 1, 1, 10, 0);
   EXPECT_EQ(sent.size(), 1u);
   VNCEncodeAudio_NotifyMixerInScale(&a, "dev", 0, 0, 0, 0);
   ASSERT_EQ(sent.size(), 2u);
   EXPECT_EQ(be32(sent[1], 12), 1u);
   EXPECT_EQ(a.mixer[0][0], 1);
}

TEST_F(AudioFixture, PausedClientsAndTheAacChildGetNoEncoders)
{
   a.clientPaused = true;
   create(kVNCAudioTypeOpus);
   EXPECT_EQ(a.encoders[0], nullptr);
   a.clientPaused = false;
   LogCapture log;
   create(kVNCAudioTypeClipsAac);
   EXPECT_EQ(a.encoders[0], nullptr);
   EXPECT_NE(log.lines().find("Failed to create clips child encoder with audioType: 6"),
             std::string::npos);
   play(2);
   EXPECT_TRUE(out.empty());
}

// ---- Peers ----

class TempDir {
 public:
   TempDir()
   {
      char tmpl[] = "/tmp/vlkAudioXXXXXX";
      path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
   }
   ~TempDir()
   {
      if (!path_.empty()) {
         peerOutput("rm -rf " + shellQuote(path_));
      }
   }
   std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
   std::string path_;
};

bool toolsPresent()
{
   return peerOutput("for t in oggz-validate opusinfo opusdec sox; do command -v $t; done | wc -l") ==
          "4\n";
}

void writeFile(const std::string &path, const std::vector<Msg> &messages)
{
   std::ofstream f(path, std::ios::binary);
   for (const Msg &m : messages) {
      const Msg p = AudioFixture::payload(m);
      f.write(reinterpret_cast<const char *>(p.data()), static_cast<std::streamsize>(p.size()));
   }
}

// Type 3 heads its stream with an empty packet, not OpusHead, so only its Ogg framing is a
// matter for outside tools; the client decoder plays it below.
TEST_F(AudioFixture, OggStreamFramingPassesOggzValidate)
{
   if (!toolsPresent()) {
      GTEST_SKIP() << "oggz-tools, opus-tools or sox missing";
   }
   create(kVNCAudioTypeOggOpus);
   play(100);
   VNCEncodeAudio_NotifySilence(&a, 0); // ends the stream
   TempDir dir;
   const std::string ogg = dir.file("a.ogg");
   writeFile(ogg, out);
   EXPECT_EQ(peerOutput("oggz-validate " + ogg + " 2>&1; echo rc=$?"), "rc=0\n");
   EXPECT_EQ(lastPageFlags(payload(out[out.size() - 2])) & 4, 4);
}

// sox's frequency and RMS of a decoded file, from 0.05 s on.
std::pair<double, double> soxStat(const std::string &wav)
{
   const std::string stat = peerOutput("sox " + wav + " -n trim 0.05 remix 1 stat 2>&1");
   const size_t f = stat.find("Rough   frequency:");
   const size_t r = stat.find("RMS     amplitude:");
   if (f == std::string::npos || r == std::string::npos) {
      ADD_FAILURE() << stat;
      return {0, 0};
   }
   return {std::stod(stat.substr(f + 18)), std::stod(stat.substr(r + 18))};
}

TEST_F(AudioFixture, EachClipIsAnOggOpusStreamTheOpusToolsRead)
{
   if (!toolsPresent()) {
      GTEST_SKIP() << "oggz-tools, opus-tools or sox missing";
   }
   VNCPoll_Init(nullptr);
   create(kVNCAudioTypeClips);
   // 600 ms of audio in 20 ms chunks; clips close every 200 ms on the poll loop.
   for (int i = 0; i < 30; i++) {
      play(1);
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
      usleep(20000);
   }
   VNCEncodeDestroyAudioEncoder(&a);
   VNCPoll_Exit();
   ASSERT_GE(out.size(), 2u);
   TempDir dir;
   for (size_t i = 0; i < out.size(); i++) {
      SCOPED_TRACE(i);
      const Msg &m = out[i];
      ASSERT_EQ(m[1], 3);
      EXPECT_EQ(be32(m, 32), 5u << 24);
      EXPECT_EQ(be32(m, 12), 2u);
      EXPECT_EQ(be32(m, 16), 16u);
      const uint32_t overlapMs = be32(m, 8);
      EXPECT_EQ(overlapMs, i == 0 ? 0u : 100u);
      EXPECT_GT(be32(m, 20), overlapMs);
      const std::string file = dir.file("clip" + std::to_string(i) + ".opus");
      writeFile(file, {m});
      EXPECT_EQ(peerOutput("oggz-validate " + file + " 2>&1; echo rc=$?"), "rc=0\n");
      const std::string info = peerOutput("opusinfo " + file + " 2>&1");
      EXPECT_NE(info.find("type opus"), std::string::npos) << info;
      EXPECT_NE(info.find("Encoded with velkor"), std::string::npos) << info;
      EXPECT_NE(info.find("Channels: 2"), std::string::npos) << info;
      const std::string wav = dir.file("clip" + std::to_string(i) + ".wav");
      ASSERT_EQ(peerOutput("opusdec --quiet " + file + " " + wav + " >/dev/null 2>&1; echo $?"),
                "0\n");
      const auto [freq, rms] = soxStat(wav);
      EXPECT_NEAR(freq, 1000, 5);
      EXPECT_NEAR(rms, 12000.0 / 32768 / std::sqrt(2.0), 0.03);
   }
}

TEST_F(AudioFixture, TheClientDecoderPlaysBothTypes)
{
   for (uint32_t type : {kVNCAudioTypeOpus, kVNCAudioTypeOggOpus}) {
      SCOPED_TRACE(type);
      out.clear();
      create(type);
      play(60);
      VNCEncodeAudio_NotifySilence(&a, 0);
      VNCEncodeDestroyAudioEncoder(&a);

      DecoderHarness h;
      std::vector<int16_t> pcm;
      h.userTag = &pcm;
      h.callbacks.audioData = [](void *ud, const uint8_t *p, uint32_t n, uint32_t, uint32_t,
                                 uint32_t, uint32_t, uint32_t, uint64_t, double, double) {
         auto *got = static_cast<std::vector<int16_t> *>(DecoderHarness::self(ud)->userTag);
         const auto *s = reinterpret_cast<const int16_t *>(p);
         got->insert(got->end(), s, s + n / 2);
      };
      h.start();
      h.feed(Bytes().str("RFB 003.008\n").u8(1).u8(1).u32(0).serverInit(16, 16));
      for (const Msg &m : out) {
         h.feed(m);
      }
      EXPECT_EQ(h.status(), VNC_SUCCESS);
      ASSERT_GE(pcm.size(), 48000u * 2);
      const std::vector<int16_t> second(pcm.begin() + 9600, pcm.begin() + 9600 + 48000 * 2);
      EXPECT_NEAR(peakFrequency(second, 2, 48000), 1000, 2);
   }
}

} // namespace
