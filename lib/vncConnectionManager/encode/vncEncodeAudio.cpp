// A connection's audio: raw chunks to full or incremental audio-data messages, silence markers,
// mixer state and messages, the encoders' life, and the message writers.

#include "vncEncodeAudio.h"

#include "hostinfo.h"
#include "log.h"
#include "sndConvert.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Carries a connection's audio from raw capture chunks to client messages. A chunk starts the
// instance's encoder if needed, is encoded into a scratch buffer, and leaves either as a full
// message, which carries format and timestamp, or as an incremental one, which carries only data.
// The counters in the encoder's common head are shared by these steps: sendFull resets them, and
// the next chunks are measured against them to decide when a full message is due. Mixer changes
// take a separate path and are remembered per instance, so that they can be sent again when
// encoders are created. Callers hold the encoder's lock throughout.
constexpr uint32_t kRawAudioLimit = 65536;
constexpr uint32_t kMaxDataLength = 1048575;
constexpr uint64_t kFullEveryUs = 3000000;
// This and the next two values are the tolerances, in microseconds, between the clock and the time
// implied by the bytes received since the last full message: over 500 ms late, over 30 ms late,
// and up to 1 ms early.
constexpr uint64_t kLateUs = 500000;
constexpr uint64_t kSlackUs = 30000;
constexpr uint64_t kEarlyUs = 1000;
constexpr uint32_t kMaxIncrementalRuns = 4;
constexpr uint32_t kIncrementalHead = 4;
constexpr uint32_t kIncrementalMultiHead = 5;

// Scratch output for one call. The destructor frees the data on every return path, so nothing may
// keep a pointer into it; the message writers copy from it.
struct OutBuf {
   VNCEncodeBuf buf{nullptr, 0, 0, 0, kRawAudioLimit};
   ~OutBuf() { free(buf.data); }
};

void put16(uint8_t *p, uint32_t v)
{
   p[0] = static_cast<uint8_t>(v >> 8);
   p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v)
{
   put16(p, v >> 16);
   put16(p + 2, v & 0xffff);
}

// The length and the four fields every mixer message starts with.
void mixerHead(uint8_t *m, uint32_t length, int32_t channelId, int32_t msgType, int32_t data,
               int32_t fourth)
{
   // Bytes 0 and 1, the vendor type and message number, are left to the caller's initialiser.
   put16(m + 2, length);
   put32(m + 4, static_cast<uint32_t>(channelId));
   put32(m + 8, static_cast<uint32_t>(msgType));
   put32(m + 12, static_cast<uint32_t>(data));
   put32(m + 16, static_cast<uint32_t>(fourth));
}

uint8_t *newMessage(size_t n)
{
   auto *m = static_cast<uint8_t *>(malloc(n));
   VERIFY(m != nullptr);
   return m;
}

void writeOutput(VNCEncodeAudio *a, uint8_t *m, uint32_t n)
{
   // The buffer belongs to the hook once it is called. Without a hook it is freed here, so callers
   // must not touch the message afterwards in either case.
   if (a->host.writeAudioOutput != nullptr) {
      a->host.writeAudioOutput(a->host.ctx, m, n);
   } else {
      free(m);
   }
}

bool failed(const VNCEncodeAudio *a)
{
   return a->host.failed != nullptr && a->host.failed(a->host.ctx);
}

double nowSeconds(const VNCEncodeAudio *a)
{
   if (a->host.now != nullptr) {
      return a->host.now(a->host.ctx);
   }
   return static_cast<double>(Hostinfo_SystemTimerNS()) * 1e-9;
}

bool mixerScale(const VNCEncodeAudio *a)
{
   return a->host.supportsMixerScale != nullptr && a->host.supportsMixerScale(a->host.ctx);
}

// An instance number outside the table gives null, the same answer as an empty slot, so callers
// need a single test for both.
VNCAudioEncoder *encoderOf(VNCEncodeAudio *a, uint32_t instance)
{
   return instance < kVNCAudioInstances ? a->encoders[instance] : nullptr;
}

void sendFull(VNCEncodeAudio *a, uint32_t instance, VNCAudioEncoder *e, uint64_t now,
              const VNCEncodeBuf &out)
{
   VNCEncodeAudioData(a, instance, e->outRate, e->outSampleSize, e->outContainerSize,
                      e->outChannels, now, e->audioType << 24, out.data, out.used);
   // The message just sent becomes the new reference: elapsed time and input bytes are counted
   // from this stamp, and the tally of late messages starts again.
   e->forceFull = false;
   e->bytesSinceFull = 0;
   e->lastFullUs = now;
   e->incrementalRuns = 0;
}

// Flushes one instance's encoder, sends what it gives as a full message and marks it not
// started.
void flushInstance(VNCEncodeAudio *a, uint32_t instance, VNCAudioEncoder *e)
{
   OutBuf out;
   const uint64_t now = VNCEncodeAudioNowUs(a);
   e->flush(e, &out.buf);
   // An encoder with nothing pending produces no message, so flushing an idle instance is silent.
   if (out.buf.used > 0) {
      sendFull(a, instance, e, now, out.buf);
   }
   e->started = false;
   // With started cleared, the next chunk with a nonzero rate starts the encoder afresh and
   // records its format again.
   e->inRate = e->inSampleSize = e->inContainerSize = e->inChannels = 0;
}

// The instance's encoder is given up for an input format it cannot take.
void dropEncoder(VNCEncodeAudio *a, uint32_t instance)
{
   // The slot must hold an encoder. It is emptied before the encoder is destroyed, so the table
   // never points at a released one.
   VNCAudioEncoder *e = a->encoders[instance];
   a->encoders[instance] = nullptr;
   e->destroy(e);
}

void sendMixer(VNCEncodeAudio *a, uint32_t instance, int32_t channelId, int32_t msgType,
               int32_t data, int32_t fourth)
{
   if (instance == 0) {
      VNCEncodeSendAudioMixerMessage(a, channelId, msgType, data, fourth);
   } else {
      VNCEncodeSendAudioMixerMessageMulti(a, instance, channelId, msgType, data, fourth);
   }
}

void storeMixer(VNCEncodeAudio *a, uint32_t instance, int32_t channelId, int32_t msgType,
                int32_t data)
{
   // Mute is kept once per instance whatever the channel, while volume has slots for channels 0
   // and 1 only. Other message types and channels are not remembered, though they may still be
   // sent.
   if (msgType == kVNCAudioMixerMute) {
      a->mixer[instance][0] = data;
   } else if (msgType == kVNCAudioMixerVolume && (channelId == 0 || channelId == 1)) {
      a->mixer[instance][1 + channelId] = data;
   }
}

bool volumeForward(const VNCEncodeAudio *a)
{
   // Both sides have to agree: the client's capability alone is not enough if the host cannot
   // supply mixer scale values.
   return a->caps.volumeForward && mixerScale(a);
}

} // namespace

void VNCEncodeAudioAppend(VNCEncodeBuf *out, const uint8_t *p, size_t n)
{
   if (n == 0) {
      return;
   }
   uint8_t *dst = VNCEncodeBufExpand(out, static_cast<uint32_t>(n));
   // Takes back the rectangle counted by the expansion, since audio bytes share the buffer type
   // but are not rectangles.
   out->rectCount--;
   memcpy(dst, p, n);
}

uint64_t VNCEncodeAudioGetAudioTimestamp(double seconds)
{
   const double us = seconds * 1e6;
   // Written as a negated test so that NaN gives 0 too, along with zero and negative times.
   if (!(us > 0)) {
      return 0;
   }
   constexpr double kTwo63 = 9223372036854775808.0;
   // Converting a double beyond the integer's range is undefined, so times of 2^64 microseconds or
   // more are pinned to the maximum. The upper half of the range is converted in two parts below,
   // and ordinary times directly: 1.5 seconds gives 1500000.
   if (us >= 2 * kTwo63) {
      return UINT64_MAX;
   }
   if (us >= kTwo63) {
      return static_cast<uint64_t>(us - kTwo63) + (uint64_t{1} << 63);
   }
   return static_cast<uint64_t>(us);
}

uint64_t VNCEncodeAudioNowUs(const VNCEncodeAudio *a)
{
   return VNCEncodeAudioGetAudioTimestamp(nowSeconds(a));
}

bool VNCEncodeAudioConvertTo16Bit(VNCEncodeAudio *a, uint32_t containerSize, uint32_t sampleSize,
                                  const uint8_t *data, uint32_t *length, int16_t **converted)
{
   *converted = nullptr;
   // The log flag is shared with the rate and channel checks, so only the first unsupported format
   // of a connection is reported, whichever check finds it.
   if (containerSize != sampleSize || (sampleSize != 8 && sampleSize != 16 && sampleSize != 32)) {
      if (!a->formatLogged) {
         a->formatLogged = true;
         Warning("Unsupported audio format, containerSize: %d,sampleSize: %d.\n",
                 static_cast<int>(containerSize), static_cast<int>(sampleSize));
      }
      return false;
   }
   // Success with no copy made: the caller goes on using its own data and length.
   if (sampleSize == 16) {
      return true;
   }
   // Bytes that do not fill a 32-bit sample are dropped: 10 bytes give 2 samples and a resulting
   // length of 4.
   const uint32_t count = sampleSize == 8 ? *length : *length / 4;
   // At least one element is requested, because malloc(0) may return null and would trip the check
   // on empty input.
   auto *out = static_cast<int16_t *>(malloc(std::max<size_t>(count, 1) * sizeof(int16_t)));
   VERIFY(out != nullptr);
   if (sampleSize == 8) {
      SndConvert_8BitTo16Bit(out, data, count);
   } else {
      // Capture buffers need not be aligned for 32-bit reads.
      if (count > 0) {
         std::vector<int32_t> aligned(count);
         memcpy(aligned.data(), data, size_t{count} * 4);
         SndConvert_32BitTo16Bit(out, aligned.data(), count);
      }
   }
   *length = count * 2;
   *converted = out;
   return true;
}

int32_t VNCEncodeAudioDecimation(uint32_t rate)
{
   // A rate within 1/128 of a base counts as the base.
   static const struct {
      uint32_t base;
      int32_t step;
   } kBases[] = {{48000, 0}, {96000, 1}, {192000, 3}};
   for (const auto &b : kBases) {
      const uint64_t lo = std::min(rate, b.base), hi = std::max(rate, b.base);
      // The smaller value must be at least 128 times the difference. 47700 against 48000 differs
      // by 300, and 300 * 128 = 38400 fits, so it counts as 48 kHz; 88200 against 96000 differs by
      // 7800, giving 998400, and is refused. The 64-bit operands keep the product from wrapping.
      if (lo >= (hi - lo) * 128) {
         return b.step;
      }
   }
   return -1;
}

bool VNCEncodeAudioFormatSupported(VNCEncodeAudio *a, uint32_t rate, uint32_t channels,
                                   uint32_t containerSize, uint32_t sampleSize)
{
   // Nonzero rates below 48 kHz pass without a decimation check, so 44100 is accepted while 88200
   // is not.
   if (rate == 0 || (rate >= 48000 && VNCEncodeAudioDecimation(rate) < 0)) {
      if (!a->formatLogged) {
         a->formatLogged = true;
         Warning("Unsupported sample rate: %d.\n", static_cast<int>(rate));
      }
      return false;
   }
   if (channels == 0 || channels > 2) {
      if (!a->formatLogged) {
         a->formatLogged = true;
         Warning("Unsupported audio channel count: %u.\n", channels);
      }
      return false;
   }
   // Runs the converter on zero bytes just to apply its size rules, which keeps them in one place.
   // It still allocates for 8- and 32-bit formats, hence the free below.
   uint32_t length = 0;
   int16_t *converted = nullptr;
   if (!VNCEncodeAudioConvertTo16Bit(a, containerSize, sampleSize, nullptr, &length,
                                     &converted)) {
      return false;
   }
   free(converted);
   return true;
}

void VNCEncodeAudioData(VNCEncodeAudio *a, uint32_t instance, uint32_t rate, uint32_t sampleSize,
                        uint32_t containerSize, uint32_t channels, uint64_t timestamp,
                        uint32_t typeWord, const uint8_t *data, uint32_t length)
{
   VERIFY(length <= kMaxDataLength);
   VERIFY(instance == 0 || a->caps.multiAudio);
   const uint32_t head = instance == 0 ? 36 : 37;
   uint8_t *m = newMessage(head + length);
   m[0] = 127;
   m[1] = instance == 0 ? 3 : 14;
   // The length field stays 36 in both forms; the instance byte of the multi form and the audio
   // data lie beyond it.
   put16(m + 2, 36);
   put32(m + 4, length);
   put32(m + 8, rate);
   put32(m + 12, channels);
   put32(m + 16, sampleSize);
   put32(m + 20, containerSize);
   put32(m + 24, static_cast<uint32_t>(timestamp));
   put32(m + 28, static_cast<uint32_t>(timestamp >> 32));
   put32(m + 32, typeWord);
   if (instance != 0) {
      m[36] = static_cast<uint8_t>(instance);
   }
   if (length > 0) {
      memcpy(m + head, data, length);
   }
   writeOutput(a, m, head + length);
}

void VNCEncodeIncrementalAudioData(VNCEncodeAudio *a, uint32_t instance, const uint8_t *data,
                                   uint32_t length)
{
   VERIFY(instance == 0 || a->caps.multiAudio);
   const uint32_t head = instance == 0 ? kIncrementalHead : kIncrementalMultiHead;
   // The 16-bit length covers the head as well, so the data may be at most 65531 bytes for
   // instance 0 and 65530 for the others.
   VERIFY(length + head <= UINT16_MAX);
   uint8_t *m = newMessage(head + length);
   m[0] = 127;
   m[1] = instance == 0 ? 9 : 15;
   put16(m + 2, head + length);
   if (instance != 0) {
      m[4] = static_cast<uint8_t>(instance);
   }
   memcpy(m + head, data, length);
   writeOutput(a, m, head + length);
}

void VNCEncodeNotifyCompressedAudio(VNCEncodeAudio *a, uint32_t instance, uint32_t rate,
                                    uint32_t sampleSize, uint32_t containerSize, uint32_t channels,
                                    uint64_t timestamp, uint32_t typeWord, const uint8_t *data,
                                    uint32_t length)
{
   // Already finished data goes out as a full message without touching the counters that choose
   // between full and incremental. It is dropped if the instance has no encoder.
   if (encoderOf(a, instance) != nullptr) {
      VNCEncodeAudioData(a, instance, rate, sampleSize, containerSize, channels, timestamp,
                         typeWord, data, length);
   }
}

void VNCEncodeSendAudioMixerMessage(VNCEncodeAudio *a, int32_t channelId, int32_t msgType,
                                    int32_t data, int32_t fourth)
{
   if (!a->caps.mixer || a->host.send == nullptr) {
      return;
   }
   // Mixer messages are built on the stack, so unlike the audio output hook, the send hook must
   // not keep or free the pointer.
   uint8_t m[20] = {127, 8};
   mixerHead(m, sizeof m, channelId, msgType, data, fourth);
   a->host.send(a->host.ctx, m, sizeof m);
}

void VNCEncodeSendAudioMixerMessageMulti(VNCEncodeAudio *a, uint32_t instance, int32_t channelId,
                                         int32_t msgType, int32_t data, int32_t fourth)
{
   if (!a->caps.mixerMulti || a->host.send == nullptr) {
      return;
   }
   uint8_t m[24] = {127, 16};
   mixerHead(m, sizeof m, channelId, msgType, data, fourth);
   for (int i = 0; i < 4; i++) {
      m[20 + i] = static_cast<uint8_t>(instance >> (8 * i));
   }
   a->host.send(a->host.ctx, m, sizeof m);
}

void VNCEncodeAudio_NotifyRawAudio(VNCEncodeAudio *a, uint32_t instance, uint32_t rate,
                                   uint32_t sampleSize, uint32_t containerSize, uint32_t channels,
                                   const uint8_t *data, uint32_t length)
{
   VNCAudioEncoder *e = encoderOf(a, instance);
   if (failed(a) || channels > 2 || e == nullptr) {
      return;
   }
   // One chunk's output goes out as one message of at most 64 KiB: a longer chunk is encoded as
   // quarter-second slices (at least a frame), each its own message.
   const uint64_t frameBytes = uint64_t{sampleSize / 8} * channels;
   // At 48000 Hz in 16-bit stereo a frame is 4 bytes and a slice 12000 * 4 = 48000 bytes, so a
   // 100000-byte chunk goes out as 48000, 48000 and 4000. The minimum of one frame covers rates
   // below 4, and a slice of 0, from zero channels or sample size, skips the loop, which could not
   // advance.
   const uint64_t slice = std::max<uint64_t>(rate / 4, 1) * frameBytes;
   if (slice > 0 && length > slice) {
      for (uint64_t at = 0; at < length; at += slice) {
         const auto n = static_cast<uint32_t>(std::min<uint64_t>(slice, length - at));
         // Each slice is no longer than the limit, so the recursion goes one level deep. The
         // encoder is looked up anew each time, so if one slice causes it to be dropped, the
         // remaining slices return at once.
         VNCEncodeAudio_NotifyRawAudio(a, instance, rate, sampleSize, containerSize, channels,
                                       data + at, n);
      }
      return;
   }
   const double seconds = nowSeconds(a);
   const uint64_t now = VNCEncodeAudioGetAudioTimestamp(seconds);
   e->lastChunkTime = seconds;
   if (!a->caps.incremental || !a->incrementalAudio) {
      e->forceFull = true;
   }
   // The current chunk is counted before the decision, because the time now is compared with the
   // end of this chunk's audio.
   e->bytesSinceFull += length;
   if (now - e->lastFullUs > kFullEveryUs || e->bytesSinceFull > 3ull * e->inBytesPerSec) {
      e->forceFull = true;
   }
   // A new format ends the old stream. A rate of 0 also lands here on a running encoder and, as
   // the start below needs a nonzero rate, stops it.
   if (e->started && (e->inRate != rate || e->inSampleSize != sampleSize ||
                      e->inContainerSize != containerSize || e->inChannels != channels)) {
      flushInstance(a, instance, e);
      // Set after the flush, since sending the flushed data as a full message clears the flag.
      e->forceFull = true;
   }
   OutBuf out;
   if (!e->started && rate != 0) {
      e->inRate = rate;
      e->inSampleSize = sampleSize;
      e->inContainerSize = containerSize;
      e->inChannels = channels;
      e->inBytesPerSec = rate * (sampleSize / 8) * channels;
      // Starting may already write to the buffer, so the stream's opening bytes precede the first
      // encoded samples. On refusal the encoder is destroyed, so e must not be used after the drop
      // and the instance stays without one.
      if (!e->start(e, &out.buf, rate, channels, containerSize, sampleSize)) {
         dropEncoder(a, instance);
         return;
      }
      e->started = true;
      e->forceFull = true;
   }
   if (length > 0 && e->started) {
      e->encode(e, &out.buf, data, length);
   }
   // The encoder may hold input back until it has enough. The byte count and a pending full
   // request then carry over to the next chunk that yields output.
   if (out.buf.used == 0) {
      return;
   }
   const uint32_t head = instance == 0 ? kIncrementalHead : kIncrementalMultiHead;
   // The zero test also protects the division below, and output too large for the 16-bit
   // incremental length has to go out as full.
   bool full = e->forceFull || e->inBytesPerSec == 0 || out.buf.used + head > UINT16_MAX;
   if (!full) {
      // Incremental messages carry no stamp, so they are used only while the clock agrees with the
      // byte count. With the last full at 10000000 and 96000 bytes since at 192000 per second,
      // 10500000 is expected. A clock of 10520000 allows incremental, 10550000 counts as late, and
      // both 11000001 and 10490000 force a full message.
      const uint64_t expected = e->lastFullUs + e->bytesSinceFull * 1000000 / e->inBytesPerSec;
      if (expected + kLateUs < now) {
         full = true;
      } else if (expected + kSlackUs < now) {
         // Four slightly late messages in a row are tolerated and the fifth is sent full, which
         // resets the count; an on-time one resets it too.
         full = ++e->incrementalRuns > kMaxIncrementalRuns;
      } else if (now + kEarlyUs >= expected) {
         e->incrementalRuns = 0;
      } else {
         full = true;
      }
   }
   if (full) {
      sendFull(a, instance, e, now, out.buf);
   } else {
      VNCEncodeIncrementalAudioData(a, instance, out.buf.data, out.buf.used);
   }
}

void VNCEncodeAudio_NotifySilence(VNCEncodeAudio *a, uint32_t instance)
{
   VNCAudioEncoder *e = encoderOf(a, instance);
   if (!a->caps.silence || failed(a) || e == nullptr) {
      return;
   }
   // Pending audio must leave before the marker, or sound from before the silence would arrive
   // after it.
   flushInstance(a, instance, e);
   // The marker is a full message with rate 0, type word 0 and no data. The encoder itself
   // survives and is restarted by the next chunk.
   VNCEncodeAudioData(a, instance, 0, 16, 16, 2, VNCEncodeAudioNowUs(a), 0, nullptr, 0);
}

void VNCEncodeAudio_NotifyMixer(VNCEncodeAudio *a, const char *uniqueId, uint32_t instance,
                                int32_t channelId, int32_t msgType, int32_t data, int32_t fourth)
{
   if (instance >= kVNCAudioInstances) {
      return;
   }
   // Stored before the encoder test, so a change arriving while no encoder exists is still there
   // when one is created.
   storeMixer(a, instance, channelId, msgType, data);
   if (a->encoders[instance] == nullptr) {
      return;
   }
   // When volumes are forwarded, the host's current reading replaces the value passed in, both in
   // the store and in the message. If it cannot be read, nothing is sent and the value stored
   // above remains. Mute changes go out as given.
   if (volumeForward(a) && msgType == kVNCAudioMixerVolume) {
      int32_t volume = -1;
      if (a->host.getChannelVolume == nullptr ||
          !a->host.getChannelVolume(a->host.ctx, uniqueId, channelId, &volume) || volume < 0) {
         return;
      }
      storeMixer(a, instance, channelId, msgType, volume);
      data = volume;
   }
   sendMixer(a, instance, channelId, msgType, data, fourth);
}

void VNCEncodeAudio_NotifyMixerInScale(VNCEncodeAudio *a, const char *uniqueId,
                                       uint32_t instance, int32_t channelId, int32_t msgType,
                                       int32_t fourth)
{
   if (encoderOf(a, instance) == nullptr || !volumeForward(a)) {
      return;
   }
   // Stays -1 if the hook is missing or fails, or the type is neither volume nor mute. That -1 is
   // still sent, so here a failed reading does not suppress the message.
   int32_t value = -1;
   if (msgType == kVNCAudioMixerVolume && a->host.getChannelVolume != nullptr) {
      if (!a->host.getChannelVolume(a->host.ctx, uniqueId, channelId, &value)) {
         value = -1;
      }
   } else if (msgType == kVNCAudioMixerMute && a->host.getMute != nullptr) {
      if (!a->host.getMute(a->host.ctx, uniqueId, &value)) {
         value = -1;
      }
   }
   storeMixer(a, instance, channelId, msgType, value);
   if (a->logLevel > 3) {
      Log("%s audioUniqueId=%s audioInstanceId=%d channelId=%d data=%d msgType=%d\n",
          "VNCEncode_NotifyAudioMixerInScale", uniqueId != nullptr ? uniqueId : "(null)",
          static_cast<int>(instance), channelId, value, msgType);
   }
   sendMixer(a, instance, channelId, msgType, value, fourth);
}

void VNCEncodeCreateAudioEncoder(VNCEncodeAudio *a)
{
   if (a->clientPaused || a->audioType == kVNCAudioTypeNone) {
      return;
   }
   const uint32_t instances = a->caps.multiAudio ? kVNCAudioInstances : 1;
   for (uint32_t i = 0; i < instances; i++) {
      VNCAudioEncoder *e = nullptr;
      switch (a->audioType) {
      case kVNCAudioTypeOggOpus:
         e = VNCAudioEncoderOpus_Create(a, true);
         break;
      case kVNCAudioTypeClips:
      case kVNCAudioTypeClipsAac:
         e = VNCAudioEncoderClips_Create(a, a->audioType, i);
         break;
      case kVNCAudioTypeOpus:
         e = VNCAudioEncoderOpus_Create(a, false);
         break;
      default:
         break;
      }
      // Slots are overwritten without being released, so existing encoders must be destroyed
      // before this is called.
      a->encoders[i] = e;
      if (!volumeForward(a)) {
         sendMixer(a, i, 0, kVNCAudioMixerMute, a->mixer[i][0], 0);
         sendMixer(a, i, 0, kVNCAudioMixerVolume, a->mixer[i][1], 0);
         sendMixer(a, i, 1, kVNCAudioMixerVolume, a->mixer[i][2], 0);
      }
   }
}

void VNCEncodeDestroyAudioEncoder(VNCEncodeAudio *a)
{
   for (uint32_t i = 0; i < kVNCAudioInstances; i++) {
      VNCAudioEncoder *e = a->encoders[i];
      a->encoders[i] = nullptr;
      if (e != nullptr) {
         // Flushing without a buffer releases the encoder's state and discards pending audio, so
         // no message is sent during teardown.
         e->flush(e, nullptr);
         e->destroy(e);
      }
   }
}

double VNCEncodeAudio_LastChunkTime(const VNCEncodeAudio *a)
{
   // Only live encoders are consulted, so a dropped or destroyed encoder takes its time with it
   // and the result can fall back, even to 0.
   double last = 0;
   for (const VNCAudioEncoder *e : a->encoders) {
      if (e != nullptr) {
         last = std::max(last, e->lastChunkTime);
      }
   }
   return last;
}
