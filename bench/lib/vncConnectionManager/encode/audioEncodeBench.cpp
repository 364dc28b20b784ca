// Opus encoding of 20 ms stereo frames through the connection's audio encoder (type 7 messages,
// incremental choice and all) next to libopus called directly on the same PCM with the same
// settings; and 44.1 kHz input through the encoder (resampling and Opus) next to speexdsp alone.

#include "vncEncodeAudio.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

std::vector<int16_t> sine(uint32_t rate, size_t frames)
{
   std::vector<int16_t> out(frames * 2);
   for (size_t f = 0; f < frames; f++) {
      out[2 * f] = out[2 * f + 1] =
          static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000 * double(f) / rate));
   }
   return out;
}

// libopus alone: one 20 ms stereo frame per iteration at the encoder's automatic bit rate.
void BM_OpusDirect(benchmark::State &state)
{
   const std::vector<int16_t> pcm = sine(48000, 960 * 50);
   int err;
   OpusEncoder *e = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
   unsigned char packet[1500];
   size_t at = 0;
   for (auto _ : state) {
      opus_encoder_ctl(e, OPUS_SET_BITRATE(48000 * 2 + 3000));
      benchmark::DoNotOptimize(opus_encode(e, &pcm[at], 960, packet, sizeof packet));
      at = (at + 960 * 2) % pcm.size();
   }
   opus_encoder_destroy(e);
}

struct Connection {
   VNCEncodeAudio a{};
   double clock = 100;
   size_t bytes = 0;
   Connection(uint32_t type)
   {
      a.host.ctx = this;
      a.host.now = [](void *ctx) { return static_cast<Connection *>(ctx)->clock; };
      a.host.writeAudioOutput = [](void *ctx, uint8_t *data, uint32_t n) {
         static_cast<Connection *>(ctx)->bytes += n;
         free(data);
      };
      a.caps.incremental = true;
      a.incrementalAudio = true;
      a.audioType = type;
      VNCEncodeCreateAudioEncoder(&a);
   }
   ~Connection() { VNCEncodeDestroyAudioEncoder(&a); }
};

// The same frames through the audio encoder, as capture hands them over.
void BM_OpusThroughEncoder(benchmark::State &state)
{
   const std::vector<int16_t> pcm = sine(48000, 960 * 50);
   Connection c(kVNCAudioTypeOpus);
   size_t at = 0;
   for (auto _ : state) {
      VNCEncodeAudio_NotifyRawAudio(&c.a, 0, 48000, 16, 16, 2,
                                    reinterpret_cast<const uint8_t *>(&pcm[at]), 960 * 4);
      c.clock += 0.02;
      at = (at + 960 * 2) % pcm.size();
   }
   benchmark::DoNotOptimize(c.bytes);
}

// speexdsp alone: 20 ms of 44.1 kHz stereo (882 frames) to 48 kHz at quality 4.
void BM_Resample44kDirect(benchmark::State &state)
{
   const std::vector<int16_t> pcm = sine(44100, 882 * 50);
   int err;
   SpeexResamplerState *r = speex_resampler_init(2, 44100, 48000, 4, &err);
   std::vector<int16_t> out(2 * 1000);
   size_t at = 0;
   for (auto _ : state) {
      spx_uint32_t in = 882, outLen = 1000;
      speex_resampler_process_interleaved_int(r, &pcm[at], &in, out.data(), &outLen);
      at = (at + 882 * 2) % pcm.size();
      benchmark::DoNotOptimize(out.data());
   }
   speex_resampler_destroy(r);
}

// 44.1 kHz input through the encoder: resampling and Opus together.
void BM_Opus44kThroughEncoder(benchmark::State &state)
{
   const std::vector<int16_t> pcm = sine(44100, 882 * 50);
   Connection c(kVNCAudioTypeOpus);
   size_t at = 0;
   for (auto _ : state) {
      VNCEncodeAudio_NotifyRawAudio(&c.a, 0, 44100, 16, 16, 2,
                                    reinterpret_cast<const uint8_t *>(&pcm[at]), 882 * 4);
      c.clock += 0.02;
      at = (at + 882 * 2) % pcm.size();
   }
   benchmark::DoNotOptimize(c.bytes);
}

BENCHMARK(BM_OpusDirect);
BENCHMARK(BM_OpusThroughEncoder);
BENCHMARK(BM_Resample44kDirect);
BENCHMARK(BM_Opus44kThroughEncoder);

} // namespace
