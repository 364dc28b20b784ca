// The Opus audio encoder: 48 kHz Opus frames of 20 ms, either as raw packets each preceded by a
// big-endian 16-bit length (type 7) or as whole Ogg pages of serial number 3 (type 3, and the
// clips encoder's child). Input at 96 or 192 kHz is decimated, input below 48 kHz resampled.

#include "vncEncodeAudio.h"

#include "panic.h"

#include <ogg/ogg.h>
#include <opus/opus.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kOpusRate = 48000;
constexpr int kFrameSamples = 960; // per channel: 20 ms
constexpr int kMaxPacket = 1500;
constexpr int kOggSerial = 3;
constexpr int kResamplerQuality = 4;
constexpr int32_t kMinBitRate = 5000;

struct OpusDeleter {
   void operator()(OpusEncoder *e) const { opus_encoder_destroy(e); }
};
struct ResamplerDeleter {
   void operator()(SpeexResamplerState *r) const { speex_resampler_destroy(r); }
};

struct OpusAudioEncoder : VNCAudioEncoder {
   bool withOgg = false;
   ogg_stream_state ogg{};
   bool oggOpen = false;
   int lastError = 0;
   std::unique_ptr<OpusEncoder, OpusDeleter> opus;
   uint8_t packet[kMaxPacket];
   int frameSize = kFrameSamples;
   int32_t granulePos = 0;
   int32_t packetNo = 0;
   std::vector<int16_t> leftover; // less than one frame, interleaved
   uint32_t decimation = 0;       // 0 none, 1 every 2nd frame, 3 every 4th
   std::unique_ptr<SpeexResamplerState, ResamplerDeleter> resampler;
   std::vector<uint8_t> idHeader;
   std::vector<uint8_t> commentHeader;
};

OpusAudioEncoder *opusOf(VNCAudioEncoder *e)
{
   return static_cast<OpusAudioEncoder *>(e);
}

void appendPage(VNCEncodeBuf *out, const ogg_page &page)
{
   VNCEncodeAudioAppend(out, page.header, static_cast<size_t>(page.header_len));
   VNCEncodeAudioAppend(out, page.body, static_cast<size_t>(page.body_len));
}

void flushPages(OpusAudioEncoder *o, VNCEncodeBuf *out)
{
   ogg_page page;
   while (ogg_stream_flush(&o->ogg, &page) != 0) {
      appendPage(out, page);
   }
}

void packetIn(OpusAudioEncoder *o, ogg_packet *p, const char *failure)
{
   if (ogg_stream_packetin(&o->ogg, p) != 0) {
      Panic("%s", failure);
   }
}

int32_t bitRate(OpusAudioEncoder *o)
{
   const VNCEncodeAudio *a = o->owner;
   const int64_t ceiling = int64_t{kOpusRate} * o->outChannels + 3000;
   const int64_t target = a->audioBitRate != 0 ? int64_t{a->audioBitRate} : ceiling;
   int64_t capacity = INT64_MAX;
   if (a->host.bandwidth != nullptr) {
      capacity = static_cast<int64_t>(std::min(8.0 * a->host.bandwidth(a->host.ctx) / 10.0,
                                               static_cast<double>(INT64_MAX / 2)));
   }
   const int64_t rate = std::min(target, capacity);
   return static_cast<int32_t>(std::clamp<int64_t>(rate, kMinBitRate, ceiling));
}

// Encodes every whole frame of pcm (interleaved, after the leftover) and keeps the rest.
void encodeFrames(OpusAudioEncoder *o, VNCEncodeBuf *out, const int16_t *pcm, size_t samples)
{
   const size_t channels = o->outChannels;
   const size_t frame = static_cast<size_t>(o->frameSize) * channels;
   std::vector<int16_t> all;
   const int16_t *p = pcm;
   size_t n = samples;
   if (!o->leftover.empty()) {
      all.reserve(o->leftover.size() + samples);
      all.assign(o->leftover.begin(), o->leftover.end());
      all.insert(all.end(), pcm, pcm + samples);
      p = all.data();
      n = all.size();
   }
   const size_t frames = n / frame;
   if (frames > 0) {
      const int32_t rate = bitRate(o);
      const int rc = opus_encoder_ctl(o->opus.get(), OPUS_SET_BITRATE(rate));
      if (rc != OPUS_OK) {
         o->lastError = rc;
         Panic("Failed to set opus bitrate to %d: %s.\n", rate, opus_strerror(rc));
      }
   }
   for (size_t f = 0; f < frames; f++) {
      const opus_int32 len =
          opus_encode(o->opus.get(), p + f * frame, o->frameSize, o->packet, kMaxPacket);
      if (len < 0) {
         o->lastError = len;
         Panic("opus_encode failed: %s.\n", opus_strerror(len));
      }
      o->granulePos += o->frameSize;
      o->packetNo++;
      if (!o->withOgg) {
         const uint8_t head[2] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
         VNCEncodeAudioAppend(out, head, 2);
         VNCEncodeAudioAppend(out, o->packet, static_cast<size_t>(len));
         continue;
      }
      ogg_packet op{};
      op.packet = o->packet;
      op.bytes = len;
      op.granulepos = o->granulePos;
      op.packetno = o->packetNo;
      if (ogg_stream_packetin(&o->ogg, &op) != 0) {
         Panic("ogg_stream_packetin failed, op.bytes = %ld, op.granulepos = %d, "
               "op.packetno = %d.\n",
               static_cast<long>(op.bytes), o->granulePos, o->packetNo);
      }
      ogg_page page;
      while (ogg_stream_pageout(&o->ogg, &page) != 0) {
         appendPage(out, page);
      }
   }
   if (o->withOgg && frames > 0) {
      flushPages(o, out);
   }
   o->leftover.assign(p + frames * frame, p + n);
}

bool opusStart(VNCAudioEncoder *e, VNCEncodeBuf *out, uint32_t rate, uint32_t channels,
               uint32_t containerSize, uint32_t sampleSize)
{
   OpusAudioEncoder *o = opusOf(e);
   if (!VNCEncodeAudioFormatSupported(e->owner, rate, channels, containerSize, sampleSize)) {
      return false;
   }
   o->decimation = 0;
   o->resampler.reset();
   if (rate < kOpusRate) {
      int err = 0;
      o->resampler.reset(
          speex_resampler_init(channels, rate, kOpusRate, kResamplerQuality, &err));
      if (o->resampler == nullptr) {
         o->lastError = err;
         Panic("speex_resampler_init failed: %s.\n", speex_resampler_strerror(err));
      }
   } else {
      o->decimation = static_cast<uint32_t>(VNCEncodeAudioDecimation(rate));
   }
   int err = 0;
   o->opus.reset(opus_encoder_create(kOpusRate, static_cast<int>(channels),
                                     OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err));
   if (o->opus == nullptr) {
      o->lastError = err;
      Panic("opus_encoder_create failed: %s.\n", opus_strerror(err));
   }
   e->outRate = kOpusRate;
   e->outChannels = channels;
   e->outSampleSize = 16;
   e->outContainerSize = 16;
   o->frameSize = kFrameSamples;
   o->granulePos = 0;
   o->packetNo = 0;
   o->leftover.clear();
   if (!o->withOgg) {
      return true;
   }
   if (ogg_stream_init(&o->ogg, kOggSerial) != 0) {
      Panic("ogg_stream_init failed.\n");
   }
   o->oggOpen = true;
   ogg_packet op{};
   op.packet = o->idHeader.empty() ? nullptr : o->idHeader.data();
   op.bytes = static_cast<long>(o->idHeader.size());
   op.b_o_s = 1;
   op.granulepos = 0;
   op.packetno = 0;
   const std::string bos = "ogg_stream_packetin failed, op.b_o_s = 1, op.bytes = " +
                           std::to_string(op.bytes) + "\n";
   packetIn(o, &op, bos.c_str());
   if (!o->commentHeader.empty()) {
      ogg_packet tags{};
      tags.packet = o->commentHeader.data();
      tags.bytes = static_cast<long>(o->commentHeader.size());
      tags.packetno = 1;
      const std::string failure = "ogg_stream_packetin failed, op.packet = opusTags, op.bytes = " +
                                  std::to_string(tags.bytes) + ".\n";
      packetIn(o, &tags, failure.c_str());
      o->packetNo = 1;
   }
   flushPages(o, out);
   return true;
}

void opusEncode(VNCAudioEncoder *e, VNCEncodeBuf *out, const uint8_t *samples, uint32_t bytes)
{
   OpusAudioEncoder *o = opusOf(e);
   if (o->opus == nullptr) {
      return;
   }
   uint32_t length = bytes;
   int16_t *converted = nullptr;
   if (!VNCEncodeAudioConvertTo16Bit(e->owner, e->inContainerSize, e->inSampleSize, samples,
                                     &length, &converted)) {
      return;
   }
   std::unique_ptr<int16_t, decltype(&free)> owned(converted, free);
   const int16_t *pcm = converted != nullptr ? converted : reinterpret_cast<const int16_t *>(samples);
   const size_t channels = e->outChannels;
   size_t frames = length / (2 * channels);
   std::vector<int16_t> work;
   if (o->decimation != 0) {
      // Whole frames are kept, so a stereo pair is never split.
      const size_t step = o->decimation + 1;
      const size_t kept = frames / step;
      work.resize(kept * channels);
      for (size_t f = 0; f < kept; f++) {
         memcpy(&work[f * channels], pcm + f * step * channels, channels * sizeof(int16_t));
      }
      pcm = work.data();
      frames = kept;
   }
   std::vector<int16_t> resampled;
   if (o->resampler != nullptr && frames > 0) {
      resampled.resize((frames * kOpusRate / e->inRate + 1) * channels);
      spx_uint32_t inLen = static_cast<spx_uint32_t>(frames);
      spx_uint32_t outLen = static_cast<spx_uint32_t>(resampled.size() / channels);
      const int rc = speex_resampler_process_interleaved_int(o->resampler.get(), pcm, &inLen,
                                                             resampled.data(), &outLen);
      if (rc != RESAMPLER_ERR_SUCCESS) {
         o->lastError = rc;
         Panic("speex_resampler_process_interleaved_int failed: %s.\n",
               speex_resampler_strerror(rc));
      }
      pcm = resampled.data();
      frames = outLen;
   }
   encodeFrames(o, out, pcm, frames * channels);
}

void opusFlush(VNCAudioEncoder *e, VNCEncodeBuf *out)
{
   OpusAudioEncoder *o = opusOf(e);
   if (out != nullptr && o->opus != nullptr) {
      if (!o->leftover.empty()) {
         std::vector<int16_t> pad(static_cast<size_t>(o->frameSize) * e->outChannels -
                                  o->leftover.size());
         encodeFrames(o, out, pad.data(), pad.size());
      }
      if (o->withOgg && o->oggOpen) {
         ogg_packet op{};
         op.e_o_s = 1;
         op.granulepos = o->granulePos + o->frameSize;
         op.packetno = ++o->packetNo;
         packetIn(o, &op, "ogg_stream_packetin failed, op.e_o_s = 1.\n");
         flushPages(o, out);
      }
   }
   o->opus.reset();
   o->resampler.reset();
   if (o->oggOpen) {
      ogg_stream_clear(&o->ogg);
      o->oggOpen = false;
   }
   o->leftover.clear();
   o->idHeader.clear();
   o->commentHeader.clear();
}

void opusDestroy(VNCAudioEncoder *e)
{
   opusFlush(e, nullptr);
   delete opusOf(e);
}

void put16le(std::vector<uint8_t> &v, uint32_t x)
{
   v.push_back(static_cast<uint8_t>(x));
   v.push_back(static_cast<uint8_t>(x >> 8));
}

void put32le(std::vector<uint8_t> &v, uint32_t x)
{
   put16le(v, x & 0xffff);
   put16le(v, x >> 16);
}

} // namespace

VNCAudioEncoder *VNCAudioEncoderOpus_Create(VNCEncodeAudio *a, bool withOgg)
{
   auto *o = new OpusAudioEncoder();
   o->owner = a;
   o->audioType = withOgg ? kVNCAudioTypeOggOpus : kVNCAudioTypeOpus;
   o->withOgg = withOgg;
   o->start = opusStart;
   o->encode = opusEncode;
   o->flush = opusFlush;
   o->destroy = opusDestroy;
   return o;
}

void VNCAudioEncoderOpus_SetOpusHeader(VNCAudioEncoder *opus, const VNCOpusHeaderFields *fields,
                                       const char *vendor, const char *const *comments,
                                       uint32_t commentCount)
{
   OpusAudioEncoder *o = opusOf(opus);
   std::vector<uint8_t> &id = o->idHeader;
   id.assign({'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'});
   id.push_back(fields->version);
   id.push_back(fields->channels);
   put16le(id, fields->preSkip);
   put32le(id, kOpusRate);
   put16le(id, static_cast<uint16_t>(fields->outputGain));
   id.push_back(fields->mappingFamily);

   std::vector<uint8_t> &tags = o->commentHeader;
   tags.assign({'O', 'p', 'u', 's', 'T', 'a', 'g', 's'});
   const size_t vendorLen = vendor != nullptr ? strlen(vendor) : 0;
   put32le(tags, static_cast<uint32_t>(vendorLen));
   tags.insert(tags.end(), vendor, vendor + vendorLen);
   put32le(tags, commentCount);
   for (uint32_t i = 0; i < commentCount; i++) {
      const size_t n = strlen(comments[i]);
      put32le(tags, static_cast<uint32_t>(n));
      tags.insert(tags.end(), comments[i], comments[i] + n);
   }
}
