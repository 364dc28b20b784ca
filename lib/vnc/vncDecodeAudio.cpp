// Audio messages: full and incremental audio data for up to eight streams, on the display channel
// or on a separate audio channel, decoded from Opus (raw length-prefixed packets or an Ogg stream)
// to 16-bit PCM for the owner or the decode scheduler; and the mixer messages.

#include "vncDecodeInt.h"

#include "log.h"
#include "util.h"
#include "vncDecodeScheduler.h"

#include <atomic>
#include <cstdlib>

#include <ogg/ogg.h>
#include <opus/opus.h>

namespace {

constexpr uint32_t kAudioHeader = 36;
constexpr uint32_t kMaxFrameSamples = 1920;
constexpr uint32_t kOggSerial = 3;
constexpr uint32_t kCodecRawOpus = 7;
constexpr uint32_t kCodecOggOpus = 3;
constexpr uint32_t kMinOutput = 4096;
constexpr uint32_t kMaxChannelLength = 0xffffffdc;

// Each unsupported-mixer case is logged once per process.
std::atomic<bool> loggedChannel{false};
std::atomic<bool> loggedType{false};
std::atomic<bool> loggedChannelMulti{false};
std::atomic<bool> loggedTypeMulti{false};

} // namespace

struct VNCDecodeAudioStream {
   uint32_t index;
   uint32_t rate;
   uint32_t channels;
   uint32_t bits;
   uint32_t word;
   uint32_t codecWord;
   OpusDecoder *opus;
   bool ready; // Ogg: the header page has been taken
   uint32_t skip;
   ogg_sync_state sync;
   ogg_stream_state stream;
   bool streamStarted;
   int16_t *decoded; // channels x 1920 samples
   uint8_t *out;
   uint32_t outLength;
   uint32_t outCapacity;
   uint64_t stamp;
   uint64_t baseStamp;
   uint64_t delivered;
};

namespace {

VNCDecodeAudioStream *createStream(uint32_t index, uint32_t rate, uint32_t bits, uint32_t word,
                                   uint32_t channels, uint32_t codecWord)
{
   auto *s = static_cast<VNCDecodeAudioStream *>(UtilSafeCalloc0(1, sizeof(VNCDecodeAudioStream)));
   s->index = index;
   s->rate = rate;
   s->bits = bits;
   s->word = word;
   s->channels = channels;
   s->codecWord = codecWord;
   ogg_sync_init(&s->sync);
   return s;
}

bool sameFormat(const VNCDecodeAudioStream *s, uint32_t rate, uint32_t bits, uint32_t word,
                uint32_t channels, uint32_t codecWord)
{
   return s->rate == rate && s->bits == bits && s->word == word && s->channels == channels &&
          s->codecWord == codecWord;
}

// The Opus decoder for the stream's format; false (nothing changed) when libopus refuses it.
bool openOpus(VNCDecodeAudioStream *s, uint32_t skip)
{
   if (s->channels == 0 || s->channels > 2) {
      return false;
   }
   int error = OPUS_OK;
   s->opus = opus_decoder_create((opus_int32)s->rate, (int)s->channels, &error);
   if (error != OPUS_OK || s->opus == nullptr) {
      s->opus = nullptr;
      return false;
   }
   if (s->decoded == nullptr) {
      s->decoded = static_cast<int16_t *>(UtilSafeMalloc0(s->channels * kMaxFrameSamples * 2));
   }
   s->skip = skip;
   return true;
}

void closeOpus(VNCDecodeAudioStream *s)
{
   opus_decoder_destroy(s->opus);
   s->opus = nullptr;
}

void append(VNCDecodeAudioStream *s, const uint8_t *pcm, uint32_t n)
{
   if (s->outLength + n > s->outCapacity) {
      uint32_t capacity = s->outCapacity < kMinOutput ? kMinOutput : s->outCapacity;
      while (capacity < s->outLength + n) {
         capacity *= 2;
      }
      s->out = static_cast<uint8_t *>(UtilSafeRealloc0(s->out, capacity));
      s->outCapacity = capacity;
   }
   memcpy(s->out + s->outLength, pcm, n);
   s->outLength += n;
}

// Decodes one Opus packet; the first samples go to the skip count.
void decodePacket(VNCDecodeAudioStream *s, const uint8_t *packet, uint32_t length)
{
   const int samples =
       opus_decode(s->opus, packet, (opus_int32)length, s->decoded, (int)kMaxFrameSamples, 0);
   if (samples <= 0) {
      return;
   }
   uint32_t first = 0;
   if (s->skip > 0) {
      first = (uint32_t)samples < s->skip ? (uint32_t)samples : s->skip;
      s->skip -= first;
   }
   append(s, reinterpret_cast<const uint8_t *>(s->decoded + first * s->channels),
          ((uint32_t)samples - first) * s->channels * 2);
}

void deliver(VNCDecoder *dec, VNCDecodeAudioStream *s)
{
   if (s->outLength == 0) {
      return;
   }
   s->delivered += s->outLength;
   const uint64_t bytesPerSecond = (uint64_t)s->channels * s->bits / 8 * s->rate;
   if (s->stamp == 0 && bytesPerSecond != 0) {
      s->stamp = s->baseStamp + s->delivered * 1000000 / bytesPerSecond;
   }
   const VNCDecoderCallbacks &cb = dec->cb;
   if (dec->scheduler != nullptr && s->index == 0) {
      VNCDecodeScheduler_AudioBuffer(dec->scheduler, s->out, s->outLength, s->rate, s->bits,
                                     s->word, s->channels, s->codecWord, s->stamp);
   } else if (cb.audioDataMulti != nullptr) {
      cb.audioDataMulti(dec->userData, s->index, s->out, s->outLength, s->rate, s->bits, s->word,
                        s->channels, s->codecWord, s->stamp);
   } else if (s->index == 0) {
      cb.audioData(dec->userData, s->out, s->outLength, s->rate, s->bits, s->word, s->channels,
                   s->codecWord, s->stamp, 0, 0);
   }
   s->outLength = 0;
}

void decodeRaw(VNCDecoder *dec, VNCDecodeAudioStream *s, const uint8_t *data, uint32_t length)
{
   uint32_t at = 0;
   while (at + 2 <= length) {
      uint32_t n = VNCDecodeGet16(data + at);
      at += 2;
      n = n < length - at ? n : length - at;
      if (s->opus == nullptr && !openOpus(s, 0)) {
         return;
      }
      decodePacket(s, data + at, n);
      at += n;
   }
   deliver(dec, s);
}

// The pre-skip of an OpusHead packet, in samples of the stream's rate.
uint32_t preSkip(const VNCDecodeAudioStream *s, const ogg_packet &head)
{
   if (head.bytes < 12 || memcmp(head.packet, "OpusHead", 8) != 0) {
      return 0;
   }
   const uint32_t samples48k = (uint32_t)head.packet[10] | (uint32_t)head.packet[11] << 8;
   return (uint32_t)((uint64_t)samples48k * s->rate / 48000);
}

void resetOgg(VNCDecodeAudioStream *s)
{
   if (s->streamStarted) {
      ogg_stream_clear(&s->stream);
      s->streamStarted = false;
   }
   ogg_sync_reset(&s->sync);
   closeOpus(s);
   s->ready = false;
}

bool decodeOgg(VNCDecoder *dec, VNCDecodeAudioStream *s, const uint8_t *data, uint32_t length)
{
   char *buffer = ogg_sync_buffer(&s->sync, (long)length);
   if (buffer == nullptr) {
      return true;
   }
   memcpy(buffer, data, length);
   ogg_sync_wrote(&s->sync, (long)length);
   ogg_page page;
   while (ogg_sync_pageout(&s->sync, &page) == 1) {
      if (ogg_page_serialno(&page) != (int)kOggSerial) {
         VNCDecodeWarn(dec, "%s: Received unknown audio stream.\n", "VNCDecodeAudioOgg");
         return false;
      }
      ogg_packet packet;
      if (!s->ready) {
         ogg_stream_init(&s->stream, (int)kOggSerial);
         s->streamStarted = true;
         ogg_stream_pagein(&s->stream, &page);
         if (ogg_stream_packetout(&s->stream, &packet) != 1 || !openOpus(s, preSkip(s, packet))) {
            resetOgg(s);
            continue;
         }
         s->ready = true;
         continue;
      }
      ogg_stream_pagein(&s->stream, &page);
      while (ogg_stream_packetout(&s->stream, &packet) == 1) {
         decodePacket(s, packet.packet, (uint32_t)packet.bytes);
      }
      deliver(dec, s);
      if (ogg_page_eos(&page) != 0) {
         VNCDecodePauseAudio(dec);
         resetOgg(s);
      }
   }
   return true;
}

void destroyStream(VNCDecoder *dec, VNCDecodeAudioStream *s)
{
   if (s == nullptr) {
      return;
   }
   VNCDecodePauseAudio(dec);
   closeOpus(s);
   if (s->streamStarted) {
      ogg_stream_clear(&s->stream);
   }
   ogg_sync_clear(&s->sync);
   free(s->decoded);
   free(s->out);
   free(s);
}

// A mixer message as the server writes it: channel id at 4, message type at 8, data at 12 and 16.
bool mixerSupported(VNCDecoder *dec, const uint8_t *item, std::atomic<bool> &channelLogged,
                    std::atomic<bool> &typeLogged)
{
   const uint32_t channel = VNCDecodeGet32(item + 4);
   const uint32_t type = VNCDecodeGet32(item + 8);
   const int32_t data = (int32_t)VNCDecodeGet32(item + 12);
   if (channel > 1) {
      if (!channelLogged.exchange(true)) {
         VNCDecodeLog(dec, VLK_LOG_INFO,
                      "Ignoring audio mixer message for an unsupported channelId=%d, msgType=%d, "
                      "data=%d",
                      (int)channel, (int)type, data);
      }
      return false;
   }
   if (type >= 3) {
      if (!typeLogged.exchange(true)) {
         VNCDecodeLog(dec, VLK_LOG_INFO,
                      "Ignoring audio mixer message for an unsupported msgType=%d, channelId=%d, "
                      "data=%d.",
                      (int)type, (int)channel, data);
      }
      return false;
   }
   return true;
}

// A full audio message of the given header length (36, or 37 with a stream index).
void fullAudio(VNCDecoder *dec, const uint8_t *item, uint32_t headerLength, uint32_t index)
{
   const uint64_t stamp = (uint64_t)VNCDecodeGet32(item + 28) << 32 | VNCDecodeGet32(item + 24);
   if (index >= VNC_DECODE_MAX_AUDIO_STREAMS) {
      return;
   }
   VNCDecodeAudioData(dec, index, item + headerLength, VNCDecodeGet32(item + 4),
                      VNCDecodeGet32(item + 8), VNCDecodeGet32(item + 16),
                      VNCDecodeGet32(item + 20), VNCDecodeGet32(item + 12),
                      VNCDecodeGet32(item + 32), stamp);
   VNCDecodeAudioStream *s = dec->audio[index];
   if (s != nullptr) {
      s->baseStamp = stamp;
      s->delivered = 0;
   }
}

void incrementalAudio(VNCDecoder *dec, uint32_t index, const uint8_t *data, uint32_t length)
{
   if (index >= VNC_DECODE_MAX_AUDIO_STREAMS || dec->audio[index] == nullptr) {
      return;
   }
   const VNCDecodeAudioStream *s = dec->audio[index];
   VNCDecodeAudioData(dec, index, data, length, s->rate, s->bits, s->word, s->channels,
                      s->codecWord, 0);
}

void readAudioBody(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   if (length < kAudioHeader + (uint64_t)VNCDecodeGet32(item + 4)) {
      VNCDecodeReadMoreChecked(dec, readAudioBody,
                               kAudioHeader + (uint64_t)VNCDecodeGet32(item + 4));
      return;
   }
   fullAudio(dec, item, kAudioHeader, 0);
   VNCDecodeReadNextMessage(dec);
}

void readAudioBodyMulti(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   const uint64_t total = kAudioHeader + 1 + (uint64_t)VNCDecodeGet32(item + 4);
   if (length < total) {
      VNCDecodeReadMoreChecked(dec, readAudioBodyMulti, total);
      return;
   }
   fullAudio(dec, item, kAudioHeader + 1, item[kAudioHeader]);
   VNCDecodeReadNextMessage(dec);
}

// ---- The separate audio channel ----

void audioContinue(void *object, uint8_t *bytes, uint32_t n, uint32_t /*nAgain*/)
{
   auto *dec = static_cast<VNCDecoder *>(object);
   VNCDecodeStep step = dec->audioContinuation;
   dec->audioContinuation = nullptr;
   if (step != nullptr && dec->status == VNC_SUCCESS) {
      step(dec, bytes, n);
   }
}

void audioRead(void *clientData, uint8_t *destination, uint32_t minimum, uint32_t room)
{
   auto *dec = static_cast<VNCDecoder *>(clientData);
   if (dec->status == VNC_SUCCESS && dec->audioContinuation != nullptr) {
      dec->cb.audioRead(dec->userData, destination, minimum, room);
   }
}

void audioNext(VNCDecoder *dec, uint32_t n, VNCDecodeStep step)
{
   dec->audioContinuation = step;
   VNCReadChannel_ReadNext(dec->audioChannel, n, audioContinue);
}

void audioMore(VNCDecoder *dec, uint32_t n, VNCDecodeStep step)
{
   dec->audioContinuation = step;
   VNCReadChannel_ReadMore(dec->audioChannel, n, audioContinue);
}

// Every message starts as a 4-byte item: a full message grows to its 36-byte header, then to its
// payload; an incremental one to its length.
void readAudioChannelMessage(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   if (item[0] != VNC_SERVER_MSG_VLK ||
       (item[1] != VNC_VLK_SERVER_AUDIO_DATA && item[1] != VNC_VLK_SERVER_INCREMENTAL_AUDIO_DATA)) {
      VNCDecodeHandleError(dec, VNC_ERR_UNSUPPORTED_SERVER_MESSAGE);
      return;
   }
   if (item[1] == VNC_VLK_SERVER_INCREMENTAL_AUDIO_DATA) {
      const uint32_t total = VNCDecodeGet16(item + 2);
      if (total <= 3) {
         VNCDecodeHandleError(dec, VNC_ERR_BAD_MESSAGE_SIZE);
         return;
      }
      if (length < total) {
         audioMore(dec, total, readAudioChannelMessage);
         return;
      }
      incrementalAudio(dec, 0, item + 4, total - 4);
      audioNext(dec, 4, readAudioChannelMessage);
      return;
   }
   if (length < kAudioHeader) {
      audioMore(dec, kAudioHeader, readAudioChannelMessage);
      return;
   }
   const uint32_t payload = VNCDecodeGet32(item + 4);
   if (payload >= kMaxChannelLength) {
      VNCDecodeHandleError(dec, VNC_ERR_BAD_MESSAGE_SIZE);
      return;
   }
   if (length < kAudioHeader + payload) {
      audioMore(dec, kAudioHeader + payload, readAudioChannelMessage);
      return;
   }
   fullAudio(dec, item, kAudioHeader, 0);
   audioNext(dec, 4, readAudioChannelMessage);
}

} // namespace

void VNCDecodeAudioData(VNCDecoder *dec, uint32_t index, const uint8_t *data, uint32_t length,
                        uint32_t rate, uint32_t bits, uint32_t word, uint32_t channels,
                        uint32_t codecWord, uint64_t stamp)
{
   if (dec->cb.audioData == nullptr) {
      return;
   }
   VNCDecodeAudioStream *&s = dec->audio[index];
   if (s != nullptr && !sameFormat(s, rate, bits, word, channels, codecWord)) {
      destroyStream(dec, s);
      s = nullptr;
   }
   if (rate == 0) {
      return;
   }
   if (s == nullptr) {
      s = createStream(index, rate, bits, word, channels, codecWord);
   }
   s->stamp = stamp;
   const uint32_t codec = (codecWord >> 24) & 0x3f;
   if (codec == kCodecRawOpus) {
      decodeRaw(dec, s, data, length);
   } else if (codec == kCodecOggOpus) {
      if (!decodeOgg(dec, s, data, length)) {
         VNCDecodeHandleError(dec, VNC_ERR_UNSUPPORTED_SERVER_MESSAGE);
      }
   } else {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "%s: Received unknown audio type %d.",
                   "VNCDecodeAudioData", (int)codec);
      VNCDecodeHandleError(dec, VNC_ERR_UNSUPPORTED_SERVER_MESSAGE);
   }
}

void VNCDecodeDestroyAudioStreams(VNCDecoder *dec)
{
   for (VNCDecodeAudioStream *&s : dec->audio) {
      destroyStream(dec, s);
      s = nullptr;
   }
}

void VNCDecodeReadAudioHeader(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   readAudioBody(dec, item, length);
}

void VNCDecodeReadAudioHeaderMulti(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   readAudioBodyMulti(dec, item, length);
}

void VNCDecodeReadIncrementalAudioData(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   incrementalAudio(dec, 0, item + 4, length - 4);
   VNCDecodeReadNextMessage(dec);
}

void VNCDecodeReadIncrementalAudioDataMulti(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   incrementalAudio(dec, item[4], item + 5, length - 5);
   VNCDecodeReadNextMessage(dec);
}

void VNCDecodeReadAudioMixerInfo(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (mixerSupported(dec, item, loggedChannel, loggedType) && dec->cb.audioMixer != nullptr) {
      dec->cb.audioMixer(dec->userData, VNCDecodeGet32(item + 8), VNCDecodeGet32(item + 4),
                         VNCDecodeGet32(item + 12), VNCDecodeGet32(item + 16));
   }
   VNCDecodeReadNextMessage(dec);
}

void VNCDecodeReadAudioMixerInfoMulti(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (mixerSupported(dec, item, loggedChannelMulti, loggedTypeMulti) &&
       dec->cb.audioMixerMulti != nullptr) {
      dec->cb.audioMixerMulti(dec->userData, item[20], VNCDecodeGet32(item + 8),
                              VNCDecodeGet32(item + 4), VNCDecodeGet32(item + 12),
                              VNCDecodeGet32(item + 16));
   }
   VNCDecodeReadNextMessage(dec);
}

void VNCDecodeStartAudioChannel(VNCDecoder *dec)
{
   dec->audioChannel = VNCReadChannel_Create(kVNCDecodeMaxAudioItem, audioRead, dec, dec);
   audioNext(dec, 4, readAudioChannelMessage);
   VNCDecodeHandleError(dec, VNCReadChannel_Start(dec->audioChannel));
}

void VNCDecode_CompleteReadAudio(VNCDecoder *decoder, uint32_t bytes)
{
   if (VNCDecodeHealthy(decoder) && decoder->audioChannel != nullptr) {
      VNCDecodeHandleError(decoder, VNCReadChannel_CompleteRead(decoder->audioChannel, bytes));
   }
}

void VNCDecode_CompleteAudioRead(VNCDecoder *decoder, uint32_t bytes)
{
   VNCDecode_CompleteReadAudio(decoder, bytes);
}
