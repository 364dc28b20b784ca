// The decoder's audio: Ogg Opus streams made by opusenc (serial 3) must decode to the PCM that
// opusdec gives after the pre-skip (checked sample by sample and with sox stats on the difference);
// raw Opus packets, format changes, incremental data, the separate audio channel and the
// refusals of unknown codecs and streams.

#include "vncDecodeHarness.h"
#include "vncTestSupport.h"

#include "peerCommand.h"
#include "vncError.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <fstream>

using vnctest::Bytes;
using vnctest::DecoderHarness;

namespace {

constexpr uint32_t kOggCodec = 3u << 24;
constexpr uint32_t kRawCodec = 7u << 24;

struct Pcm {
   std::vector<int16_t> samples;
   std::vector<std::string> formats; // "rate/channels/bits" of each delivery
   std::vector<uint64_t> stamps;
   uint32_t pauses = 0;
};

Pcm *pcmOf(void *ud)
{
   return static_cast<Pcm *>(static_cast<DecoderHarness *>(ud)->userTag);
}

void listen(DecoderHarness &h, Pcm &pcm)
{
   h.userTag = &pcm;
   h.callbacks.audioData = [](void *ud, const uint8_t *p, uint32_t n, uint32_t rate, uint32_t bits,
                              uint32_t, uint32_t channels, uint32_t, uint64_t stamp, double,
                              double) {
      Pcm *out = pcmOf(ud);
      const auto *s = reinterpret_cast<const int16_t *>(p);
      out->samples.insert(out->samples.end(), s, s + n / 2);
      out->formats.push_back(std::to_string(rate) + "/" + std::to_string(channels) + "/" +
                             std::to_string(bits));
      out->stamps.push_back(stamp);
   };
   h.callbacks.pauseAudio = [](void *ud) { pcmOf(ud)->pauses++; };
}

void connect(DecoderHarness &h)
{
   h.start();
   h.feed(Bytes().str("RFB 003.008\n").u8(1).u8(1).u32(0).serverInit(16, 16));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
}

// A full audio message (sub-type 3) with the payload.
Bytes audioMessage(const std::vector<uint8_t> &payload, uint32_t rate, uint32_t channels,
                   uint32_t codec, uint64_t stamp = 0)
{
   Bytes b;
   b.vlk(3, 36).u32((uint32_t)payload.size()).u32(rate).u32(channels).u32(16).u32(0);
   b.u32((uint32_t)stamp).u32((uint32_t)(stamp >> 32)).u32(codec).raw(payload);
   return b;
}

Bytes incremental(const std::vector<uint8_t> &payload)
{
   return Bytes().vlk(9, 4 + (uint32_t)payload.size()).raw(payload);
}

std::vector<uint8_t> readFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
}

// The 16-bit samples of a canonical WAV file (the data chunk).
std::vector<int16_t> wavSamples(const std::vector<uint8_t> &wav)
{
   for (size_t at = 12; at + 8 <= wav.size();) {
      const uint32_t size =
          wav[at + 4] | wav[at + 5] << 8 | wav[at + 6] << 16 | (uint32_t)wav[at + 7] << 24;
      if (memcmp(&wav[at], "data", 4) == 0) {
         const size_t n = std::min<size_t>(size, wav.size() - at - 8) / 2;
         std::vector<int16_t> out(n);
         memcpy(out.data(), &wav[at + 8], n * 2);
         return out;
      }
      at += 8 + size + (size & 1);
   }
   return {};
}

class TempDir {
 public:
   TempDir()
   {
      char t[] = "/tmp/vncAudioTestXXXXXX";
      path_ = mkdtemp(t) != nullptr ? t : "";
   }
   ~TempDir() { peerOutput("rm -rf " + shellQuote(path_)); }
   std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
   std::string path_;
};

bool have(const std::string &tool)
{
   return !peerOutputTrimmed("command -v " + tool).empty();
}

TEST(VNCDecodeAudio, OggOpusEqualsOpusdecAfterThePreSkip)
{
   if (!have("sox") || !have("opusenc") || !have("opusdec")) {
      GTEST_SKIP() << "sox or opus-tools missing";
   }
   TempDir dir;
   peerOutput("sox -n -r 48000 -c 2 -b 16 " + dir.file("in.wav") +
              " synth 1.3 sine 440 sine 660 gain -3 2>/dev/null");
   peerOutput("opusenc --quiet --serial 3 " + dir.file("in.wav") + " " + dir.file("in.opus"));
   peerOutput("opusdec --quiet --no-dither --rate 48000 " + dir.file("in.opus") + " " +
              dir.file("ref.wav"));
   const std::vector<uint8_t> ogg = readFile(dir.file("in.opus"));
   const std::vector<int16_t> reference = wavSamples(readFile(dir.file("ref.wav")));
   ASSERT_GT(ogg.size(), 1000u);
   ASSERT_GT(reference.size(), 48000u);

   DecoderHarness h;
   Pcm pcm;
   listen(h, pcm);
   connect(h);
   // The first piece in a full message, the rest as incremental messages of up to 700 bytes.
   Bytes stream = audioMessage(std::vector<uint8_t>(ogg.begin(), ogg.begin() + 500), 48000, 2,
                               kOggCodec, 1000000);
   for (size_t at = 500; at < ogg.size(); at += 700) {
      const size_t n = std::min<size_t>(700, ogg.size() - at);
      stream.add(incremental(std::vector<uint8_t>(ogg.begin() + at, ogg.begin() + at + n)));
   }
   h.feed(stream, 257);
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   // opusdec cuts the last page's padding; this decoder keeps it.
   ASSERT_GE(pcm.samples.size(), reference.size());
   ASSERT_LE(pcm.samples.size(), reference.size() + 2 * 960);
   int maxDiff = 0;
   for (size_t i = 0; i < reference.size(); i++) {
      maxDiff = std::max(maxDiff, std::abs(pcm.samples[i] - reference[i]));
   }
   EXPECT_LE(maxDiff, 1);
   EXPECT_EQ(pcm.formats.front(), "48000/2/16");
   EXPECT_EQ(pcm.pauses, 1u);               // the end-of-stream page
   EXPECT_GE(pcm.stamps.front(), 1000000u); // from the full message's stamp on
   // sox reads the difference as silence.
   std::ofstream raw(dir.file("ours.raw"), std::ios::binary);
   raw.write(reinterpret_cast<const char *>(pcm.samples.data()),
             (std::streamsize)reference.size() * 2);
   raw.close();
   const std::string stats =
       peerOutput("sox -m -v 1 -t raw -r 48000 -c 2 -e signed -b 16 " + dir.file("ours.raw") +
                  " -v -1 " + dir.file("ref.wav") + " -n stats 2>&1 | grep 'Max level'");
   ASSERT_FALSE(stats.empty());
   EXPECT_LE(std::stod(stats.substr(stats.find_last_of(' ') + 1)), 0.0001) << stats;
}

// Opus packets made with libopus's encoder, as {u16 length, packet}.
std::vector<uint8_t> rawPackets(uint32_t rate, uint32_t channels, int frames)
{
   int error = 0;
   OpusEncoder *enc =
       opus_encoder_create((opus_int32)rate, (int)channels, OPUS_APPLICATION_AUDIO, &error);
   const int frameSamples = (int)rate / 50;
   std::vector<int16_t> pcm((size_t)frameSamples * channels);
   std::vector<uint8_t> out;
   for (int f = 0; f < frames; f++) {
      for (size_t i = 0; i < pcm.size(); i++) {
         pcm[i] = (int16_t)(8000 * std::sin(0.05 * (double)(f * frameSamples + i)));
      }
      uint8_t packet[1500];
      const int n = opus_encode(enc, pcm.data(), frameSamples, packet, sizeof packet);
      out.push_back((uint8_t)(n >> 8));
      out.push_back((uint8_t)n);
      out.insert(out.end(), packet, packet + n);
   }
   opus_encoder_destroy(enc);
   return out;
}

TEST(VNCDecodeAudio, RawPacketsFormatChangesAndIncrementalData)
{
   DecoderHarness h;
   Pcm pcm;
   listen(h, pcm);
   connect(h);
   // Incremental data before any full message is dropped.
   h.feed(incremental(rawPackets(48000, 2, 1)));
   EXPECT_TRUE(pcm.formats.empty());
   h.feed(audioMessage(rawPackets(48000, 2, 3), 48000, 2, kRawCodec, 5000));
   ASSERT_EQ(pcm.formats.size(), 1u);
   EXPECT_EQ(pcm.samples.size(), 3u * 960 * 2);
   EXPECT_EQ(pcm.stamps[0], 5000u);
   // Incremental data uses the stored format; its stamp follows from the bytes delivered.
   h.feed(incremental(rawPackets(48000, 2, 1)));
   ASSERT_EQ(pcm.formats.size(), 2u);
   EXPECT_EQ(pcm.stamps[1], 5000u + 3840u * 1000000 / 192000);
   // A new rate recreates the stream (pausing the old one).
   h.feed(audioMessage(rawPackets(16000, 1, 2), 16000, 1, kRawCodec));
   ASSERT_EQ(pcm.formats.size(), 3u);
   EXPECT_EQ(pcm.formats[2], "16000/1/16");
   EXPECT_EQ(pcm.pauses, 1u);
   // A rate of 0 ends the stream and delivers nothing.
   h.feed(audioMessage({}, 0, 1, kRawCodec));
   EXPECT_EQ(pcm.formats.size(), 3u);
   EXPECT_EQ(h.status(), VNC_SUCCESS);
}

struct AudioFailCase {
   const char *name;
   std::vector<uint8_t> message;
   int32_t status;
};

class VNCDecodeAudioFailure : public ::testing::TestWithParam<AudioFailCase> {};

TEST_P(VNCDecodeAudioFailure, Status)
{
   DecoderHarness h;
   Pcm pcm;
   listen(h, pcm);
   connect(h);
   h.feed(Bytes().raw(GetParam().message), 5);
   EXPECT_EQ(h.errors, std::vector<int32_t>{GetParam().status});
}

std::vector<uint8_t> oggPageWithSerial(uint32_t serial)
{
   // A minimal Ogg page: header type 2 (first page), one segment of 8 bytes.
   std::vector<uint8_t> page = {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
   for (int i = 0; i < 4; i++) {
      page.push_back((uint8_t)(serial >> (8 * i)));
   }
   page.insert(page.end(), {0, 0, 0, 0, 0, 0, 0, 0, 1, 8});
   page.insert(page.end(), {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'});
   // The CRC over the page with a zero CRC field (Ogg's polynomial 0x04c11db7, no reflection).
   uint32_t crc = 0;
   for (uint8_t b : page) {
      crc ^= (uint32_t)b << 24;
      for (int k = 0; k < 8; k++) {
         crc = (crc & 0x80000000u) != 0 ? crc << 1 ^ 0x04c11db7u : crc << 1;
      }
   }
   for (int i = 0; i < 4; i++) {
      page[22 + i] = (uint8_t)(crc >> (8 * i));
   }
   return page;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VNCDecodeAudioFailure,
    ::testing::Values(AudioFailCase{"unknownCodec", audioMessage({1, 2}, 48000, 2, 5u << 24).v,
                                    VNC_ERR_UNSUPPORTED_SERVER_MESSAGE},
                      AudioFailCase{"oggSerial",
                                    audioMessage(oggPageWithSerial(4), 48000, 2, kOggCodec).v,
                                    VNC_ERR_UNSUPPORTED_SERVER_MESSAGE},
                      AudioFailCase{"payloadBeyondTheItem",
                                    Bytes().vlk(3, 36).u32(0xfffffff0).fill(28, 0).v,
                                    VNC_ERR_REQUEST_TOO_LARGE}),
    [](const ::testing::TestParamInfo<AudioFailCase> &p) { return std::string(p.param.name); });

TEST(VNCDecodeAudio, SerialThreePageIsTaken)
{
   DecoderHarness h;
   Pcm pcm;
   listen(h, pcm);
   connect(h);
   h.feed(audioMessage(oggPageWithSerial(3), 48000, 2, kOggCodec));
   EXPECT_EQ(h.status(), VNC_SUCCESS);
}

TEST(VNCDecodeAudio, SeparateAudioChannel)
{
   struct AudioOwner {
      bool pending = false;
      uint8_t *buf = nullptr;
      uint32_t room = 0;
   };
   static AudioOwner owner;
   owner = AudioOwner{};
   DecoderHarness h;
   Pcm pcm;
   listen(h, pcm);
   h.callbacks.audioRead = [](void *, uint8_t *b, uint32_t, uint32_t r) {
      owner.pending = true;
      owner.buf = b;
      owner.room = r;
   };
   connect(h);
   auto feedAudio = [&](const Bytes &bytes) {
      for (size_t at = 0; at < bytes.v.size() && owner.pending;) {
         const size_t n = std::min<size_t>({3, owner.room, bytes.v.size() - at});
         memcpy(owner.buf, bytes.v.data() + at, n);
         owner.pending = false;
         at += n;
         VNCDecode_CompleteReadAudio(h.dec, (uint32_t)n);
      }
   };
   // Full, incremental, full again: each read from its own header.
   feedAudio(Bytes()
                 .add(audioMessage(rawPackets(48000, 1, 2), 48000, 1, kRawCodec))
                 .add(incremental(rawPackets(48000, 1, 1)))
                 .add(audioMessage(rawPackets(48000, 1, 1), 48000, 1, kRawCodec)));
   EXPECT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(pcm.formats.size(), 3u);
   EXPECT_EQ(pcm.samples.size(), 4u * 960);
   // Anything but audio stops the decoder.
   feedAudio(Bytes().vlk(4, 6).u16(1));
   EXPECT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_UNSUPPORTED_SERVER_MESSAGE});
}

TEST(VNCDecodeAudio, MixerMessagesAndTheirOnceOnlyLogs)
{
   vnctest::LogLines logs;
   DecoderHarness h;
   std::vector<std::string> mixer;
   h.userTag = &mixer;
   h.callbacks.audioMixerMulti = [](void *ud, uint32_t stream, uint32_t type, uint32_t channel,
                                    uint32_t d1, uint32_t) {
      static_cast<std::vector<std::string> *>(static_cast<DecoderHarness *>(ud)->userTag)
          ->push_back(std::to_string(stream) + " " + std::to_string(type) + " " +
                      std::to_string(channel) + " " + std::to_string(d1));
   };
   connect(h);
   // Channel id at 4, type at 8 (the server's layout), the stream as a little-endian word at 20.
   h.feed(Bytes().vlk(16, 24).u32(1).u32(2).u32(77).u32(0).u32le(5));
   for (int i = 0; i < 3; i++) {
      h.feed(Bytes().vlk(16, 24).u32(9).u32(0).u32(1).u32(0).u32le(0));
      h.feed(Bytes().vlk(16, 24).u32(0).u32(4).u32(1).u32(0).u32le(0));
   }
   EXPECT_EQ(mixer, std::vector<std::string>{"5 2 1 77"});
   EXPECT_EQ(logs.count("unsupported channelId=9"), 1u);
   EXPECT_EQ(logs.count("unsupported msgType=4"), 1u);
}

} // namespace
