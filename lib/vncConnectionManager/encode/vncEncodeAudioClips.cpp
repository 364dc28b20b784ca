// The clips audio encoder (type 5): every 200 ms the audio since the last clip goes out as one
// self-contained Ogg Opus stream, headed by up to 100 ms of the previous clip's audio (the
// overlap) when the format stayed the same. Type 6 would take an AAC child, which does not exist.

#include "vncEncodeAudio.h"

#include "log.h"
#include "vncPoll.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kClipLimit = 262144;
constexpr int64_t kClipPeriodUs = 200000;
constexpr uint32_t kOverlapMs = 100;
const char kVendor[] = "velkor";

struct ClipFormat {
   uint32_t rate, channels, containerSize, sampleSize;
   bool operator==(const ClipFormat &o) const
   {
      return rate == o.rate && channels == o.channels && containerSize == o.containerSize &&
             sampleSize == o.sampleSize;
   }
};

struct ClipsAudioEncoder : VNCAudioEncoder {
   ClipFormat format{};
   ClipFormat previous{};
   VNCAudioEncoder *child = nullptr;
   VNCEncodeBuf clip{nullptr, 0, 0, 0, kClipLimit};
   uint32_t clipBytes = 0;
   uint32_t overlapMs = 0;
   VNCEncodeBuf overlap{nullptr, 0, 0, 0, kClipLimit};
   bool clipStarted = false;
   bool timerScheduled = false;
   uint32_t instance = 0;
};

ClipsAudioEncoder *clipsOf(VNCAudioEncoder *e)
{
   return static_cast<ClipsAudioEncoder *>(e);
}

uint32_t bytesPerSecond(const ClipFormat &f)
{
   return f.rate * (f.sampleSize / 8) * f.channels;
}

uint32_t bytesPerMs(const ClipFormat &f)
{
   return std::max<uint32_t>(bytesPerSecond(f) / 1000, 1);
}

void clipTimer(void *data)
{
   VNCAudioEncoderClips_Tick(static_cast<VNCAudioEncoder *>(data));
}

void stopTimer(ClipsAudioEncoder *c)
{
   if (c->timerScheduled) {
      VNCPoll_RemoveFull(POLL_FLAG_PERIODIC, clipTimer, c, POLL_REALTIME);
      c->timerScheduled = false;
   }
}

// Keeps the latest bytes of buf, at most keep of them.
void keepLatest(VNCEncodeBuf &buf, uint32_t keep)
{
   if (buf.used > keep) {
      memmove(buf.data, buf.data + buf.used - keep, keep);
      buf.used = keep;
   }
}

bool startClip(ClipsAudioEncoder *c, const ClipFormat &f)
{
   VNCAudioEncoder *child = c->child;
   if (c->audioType == kVNCAudioTypeClips) {
      const VNCOpusHeaderFields id = {1, static_cast<uint8_t>(f.channels), 0, f.rate, 0, 0};
      VNCAudioEncoderOpus_SetOpusHeader(child, &id, kVendor, nullptr, 0);
   }
   child->inRate = f.rate;
   child->inChannels = f.channels;
   child->inContainerSize = f.containerSize;
   child->inSampleSize = f.sampleSize;
   child->inBytesPerSec = bytesPerSecond(f);
   c->clip.used = 0;
   if (!child->start(child, &c->clip, f.rate, f.channels, f.containerSize, f.sampleSize)) {
      return false;
   }
   c->overlapMs = 0;
   if (f == c->previous && c->overlap.used > 0) {
      const uint32_t n = std::min(kOverlapMs * bytesPerMs(f), c->overlap.used);
      child->encode(child, &c->clip, c->overlap.data + c->overlap.used - n, n);
      c->overlapMs = n / bytesPerMs(f);
      if (c->owner->logLevel > 2) {
         Log("%s: overlapBuffer size was %u (%zu msec)\n", "AudioClipsStart", c->overlap.used,
             static_cast<size_t>(c->overlapMs));
      }
   }
   c->overlap.used = 0;
   c->clipBytes = 0;
   c->format = f;
   c->previous = f;
   c->clipStarted = true;
   if (!c->timerScheduled) {
      VNCPoll_FullCallbackInt(POLL_FLAG_PERIODIC, clipTimer, c, POLL_REALTIME, kClipPeriodUs,
                              c->owner->lock);
      c->timerScheduled = true;
   }
   return true;
}

void appendOverlap(ClipsAudioEncoder *c, const uint8_t *data, uint32_t length)
{
   const uint32_t frameBytes = std::max<uint32_t>(c->format.channels * c->format.sampleSize / 8, 1);
   const uint32_t room = kClipLimit / frameBytes * frameBytes;
   const uint32_t keep = std::min(kOverlapMs * bytesPerMs(c->format), room);
   if (c->overlap.used + length > room) {
      const uint32_t before = c->overlap.used;
      if (length < keep) {
         keepLatest(c->overlap, keep - length);
      } else {
         c->overlap.used = 0;
      }
      Warning("%s: audio samples provided too quickly by capture, keeping latest %zu out of %u "
              "bytes in overlapBuffer.\n",
              "AudioClipsAppendOverlapBuffer", static_cast<size_t>(c->overlap.used), before);
   }
   if (length > keep) {
      if (c->owner->logLevel > 2) {
         Log("%s: truncating audio from %u to most recent %zu bytes (%zu msec)\n",
             "AudioClipsAppendOverlapBuffer", length, static_cast<size_t>(keep),
             static_cast<size_t>(keep / bytesPerMs(c->format)));
      }
      data += length - keep;
      length = keep;
   }
   VNCEncodeAudioAppend(&c->overlap, data, length);
   if (c->owner->logLevel > 2) {
      Log("%s: overlapBuffer size=%u\n", "AudioClipsAppendOverlapBuffer", c->overlap.used);
   }
}

// Closes the open clip and sends it as a full audio-data message.
void closeClip(ClipsAudioEncoder *c)
{
   if (!c->clipStarted) {
      return;
   }
   VNCAudioEncoder *child = c->child;
   child->flush(child, &c->clip);
   const uint32_t clipMs = c->clipBytes / bytesPerMs(c->format);
   VNCEncodeNotifyCompressedAudio(c->owner, c->instance, c->overlapMs, child->outSampleSize,
                                  c->overlapMs + clipMs, child->outChannels,
                                  VNCEncodeAudioNowUs(c->owner), kVNCAudioTypeClips << 24,
                                  c->clip.data, c->clip.used);
   c->clip.used = 0;
   c->clipBytes = 0;
   c->clipStarted = false;
}

bool clipsStart(VNCAudioEncoder *e, VNCEncodeBuf *, uint32_t rate, uint32_t channels,
                uint32_t containerSize, uint32_t sampleSize)
{
   ClipsAudioEncoder *c = clipsOf(e);
   if (!VNCEncodeAudioFormatSupported(e->owner, rate, channels, containerSize, sampleSize)) {
      return false;
   }
   e->outRate = 48000;
   e->outChannels = channels;
   e->outSampleSize = 16;
   e->outContainerSize = 16;
   return startClip(c, ClipFormat{rate, channels, containerSize, sampleSize});
}

void clipsEncode(VNCAudioEncoder *e, VNCEncodeBuf *, const uint8_t *samples, uint32_t bytes)
{
   ClipsAudioEncoder *c = clipsOf(e);
   const ClipFormat f{e->inRate, e->inChannels, e->inContainerSize, e->inSampleSize};
   if (!c->clipStarted && !startClip(c, f)) {
      return;
   }
   c->child->encode(c->child, &c->clip, samples, bytes);
   c->clipBytes += bytes;
   appendOverlap(c, samples, bytes);
}

void clipsFlush(VNCAudioEncoder *e, VNCEncodeBuf *)
{
   ClipsAudioEncoder *c = clipsOf(e);
   stopTimer(c);
   closeClip(c);
}

void clipsDestroy(VNCAudioEncoder *e)
{
   ClipsAudioEncoder *c = clipsOf(e);
   stopTimer(c);
   c->child->destroy(c->child);
   free(c->clip.data);
   free(c->overlap.data);
   delete c;
}

} // namespace

VNCAudioEncoder *VNCAudioEncoderAac_Create(VNCEncodeAudio *)
{
   return nullptr;
}

VNCAudioEncoder *VNCAudioEncoderClips_Create(VNCEncodeAudio *a, uint32_t audioType,
                                             uint32_t instance)
{
   if (audioType != kVNCAudioTypeClips && audioType != kVNCAudioTypeClipsAac) {
      Warning("%s: Attempted to create clips encoder with invalid audioType: %d\n",
              "VNCAudioEncoderClips_Create", static_cast<int>(audioType));
      return nullptr;
   }
   VNCAudioEncoder *child = audioType == kVNCAudioTypeClips ? VNCAudioEncoderOpus_Create(a, true)
                                                            : VNCAudioEncoderAac_Create(a);
   if (child == nullptr) {
      Warning("%s: Failed to create clips child encoder with audioType: %d\n",
              "VNCAudioEncoderClips_Create", static_cast<int>(audioType));
      return nullptr;
   }
   auto *c = new ClipsAudioEncoder();
   c->owner = a;
   c->audioType = audioType;
   c->child = child;
   c->instance = instance;
   c->start = clipsStart;
   c->encode = clipsEncode;
   c->flush = clipsFlush;
   c->destroy = clipsDestroy;
   return c;
}

void VNCAudioEncoderClips_Tick(VNCAudioEncoder *clips)
{
   closeClip(clipsOf(clips));
}
