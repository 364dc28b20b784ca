// The packet-queue playback layer: the factory, the packet queue and the streams of the back ends
// that play through SoundLib.

#include "config.h"
#include "log.h"
#include "posix.h"
#include "sndConvert.h"
#include "soundBackendInt.h"
#include "soundLib.h"
#include "soundLibBackend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <new>

namespace soundbackend {

// Plays packets for the back ends that go through SoundLib, and picks the back end to use.
// playerQueue() pushes a packet, scaled by the volume of that moment, into the stream's byte
// queue; the player's data event then reaches playerEvent(), which pops what is asked for. Both
// sides share the queue, so the stream's lock must be held around each access.
// SoundBackend_Create() tries Pulse unless it is turned off, then ALSA, then OSS, and returns the
// first that can be created.
PacketQueue::PacketQueue(const SoundBackendStreamParams &params)
    : channels_(params.channels), sampleSize_(params.sampleSize),
      capacity_(static_cast<size_t>(params.packetBytes) * params.packetCount),
      factors_(params.channels, 1.0)
{
}

bool PacketQueue::push(const void *packet, uint32_t bytes)
{
   // A packet goes in whole or not at all; one that exactly fills the capacity still fits.
   if (bytes_.size() + bytes > capacity_) {
      return false;
   }
   scaled_.resize(bytes);
   // Scaling on entry means that a later volume change reaches only packets pushed after it.
   SndConvert_ScaleData(scaled_.data(), packet, bytes, channels_, sampleSize_, factors_.data(),
                        false);
   bytes_.insert(bytes_.end(), scaled_.begin(), scaled_.end());
   return true;
}

size_t PacketQueue::pop(uint8_t *out, size_t size)
{
   // Gives fewer bytes than asked when the queue runs short, and 0 when it is empty.
   const size_t n = std::min(size, bytes_.size());
   std::copy_n(bytes_.begin(), n, out);
   bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(n));
   return n;
}

void PacketQueue::unpop(const uint8_t *data, size_t size)
{
   // The capacity is not checked: bytes that came from pop cannot exceed it on their return if
   // nothing was pushed in between.
   bytes_.insert(bytes_.begin(), data, data + size);
}

void PacketQueue::setVolume(const int32_t *volumes, uint32_t count)
{
   // Surplus volumes are ignored, and channels without one keep their factor.
   for (uint32_t c = 0; c < std::min<uint32_t>(count, channels_); c++) {
      factors_[c] = SndConvert_VolumeToScaleFactor(volumes[c]);
   }
}

void logQueueFull(Kind kind, uint32_t bytes)
{
   switch (kind) {
   case Kind::Pulse:
      Warning("%s: Sound byte queue is full.\n", "PulseBackendQueuePacket");
      break;
   case Kind::Alsa:
      Warning("%s: Host buffer full. Dropping sound frame\n.", "AlsaBackendQueuePacket");
      break;
   case Kind::Oss:
      Warning("%s: Host sound buffer full. Dropping sound %u bytes.\n", "OSSBackendQueuePacket",
              bytes);
      break;
   }
}

bool versionAtLeast(const char *text, int major, int minor, int micro)
{
   int v[3] = {0, 0, 0};
   // A missing micro number stays 0, so "1.2" passes for 1.2.0 but not for 1.2.1.
   if (text == nullptr || sscanf(text, "%d.%d.%d", &v[0], &v[1], &v[2]) < 2) {
      return false;
   }
   const int want[3] = {major, minor, micro};
   return !std::lexicographical_compare(v, v + 3, want, want + 3);
}

const char *queueLockName(Kind kind)
{
   switch (kind) {
   case Kind::Pulse:
      return "PulseBackendPlayQueueLock";
   case Kind::Alsa:
      return "AlsaPlayStreamQueueLock";
   default:
      return "OSSPlayStreamQueueLock";
   }
}

namespace {

Backend *backendOf(SoundBackend *b)
{
   return static_cast<Backend *>(b);
}

// The player asks for bytes: what is queued, the rest of the offer left to it.
void playerEvent(SoundLibEventKind kind, void *payload, size_t, void *userData)
{
   auto *s = static_cast<SoundBackendStream *>(userData);
   if (kind == SOUNDLIB_EVENT_DATA) {
      auto *d = static_cast<SoundLibData *>(payload);
      // length comes in as the room in data and goes out as the bytes supplied. No lock is taken
      // here because the stream's lock is already held around the player's callbacks.
      d->length = s->queue.pop(d->data, d->length);
   } else if (kind == SOUNDLIB_EVENT_QUEUE_LEVEL) {
      *static_cast<uint32_t *>(payload) = static_cast<uint32_t>(s->queue.queued());
   } else if (kind == SOUNDLIB_EVENT_ERROR) {
      Warning("%s: Sound stream error.\n", "SoundBackendPlayer");
   }
}

SoundBackendStream *playerOpen(SoundBackend *backend, const SoundBackendStreamParams *params)
{
   Backend *b = backendOf(backend);
   if (params->direction != SOUNDBACKEND_PLAYBACK) {
      Warning("%s: Recording is not implemented.\n", "SoundBackendOpenStream");
      return nullptr;
   }
   // The sizes are settled here, since push() relies on a format that SndConvert_ScaleData
   // supports.
   if (params->sampleSize != 8 && params->sampleSize != 16) {
      Warning("%s: PCM sample size of %u not supported.\n", "SoundBackendOpenStream",
              params->sampleSize);
      return nullptr;
   }
   if (params->channels == 0 || params->rate == 0 || params->packetBytes == 0 ||
       params->packetCount == 0) {
      Warning("%s: Invalid stream parameters.\n", "SoundBackendOpenStream");
      return nullptr;
   }
   auto *s = new (std::nothrow) SoundBackendStream(*params);
   if (s == nullptr) {
      return nullptr;
   }
   // Made before the player's stream, which is handed both the lock and s.
   s->lock = MXUser_CreateRecLock(queueLockName(b->kind), 0);
   const SoundStreamParams p = {params->rate,
                                params->sampleSize,
                                params->sampleSize,
                                params->channels,
                                SOUNDLIB_MODE_PLAY,
                                1,
                                0};
   if (!SoundLib_CreateSyncSoundStream(b->player, &p, params->packetBytes * params->packetCount, 1,
                                       playerEvent, s, s->lock, &s->player)) {
      Warning("%s: Error patching stream into the sound system.\n", "SoundBackendOpenStream");
      MXUser_DestroyRecLock(s->lock);
      delete s;
      return nullptr;
   }
   return s;
}

void playerClose(SoundBackend *, SoundBackendStream *s)
{
   // Closed first, as the player was given the lock and passes s to playerEvent().
   SoundLib_CloseStream(s->player);
   MXUser_DestroyRecLock(s->lock);
   delete s;
}

bool playerQueue(SoundBackend *backend, SoundBackendStream *s, const void *packet, uint32_t bytes)
{
   MXUser_AcquireRecLock(s->lock);
   const bool queued = s->queue.push(packet, bytes);
   MXUser_ReleaseRecLock(s->lock);
   if (!queued) {
      logQueueFull(backendOf(backend)->kind, bytes);
      return false;
   }
   if (!s->playing) {
      // Started by the first packet rather than on opening. A failed start leaves playing false,
      // so the next packet tries again; this packet stays queued and counts as accepted.
      s->playing = SoundLib_StartStream(s->player);
   }
   return true;
}

void playerPause(SoundBackend *, SoundBackendStream *s)
{
   // Queued bytes stay. playing turns false, so playerRestart() or the next packet starts the
   // stream again.
   SoundLib_PauseStream(s->player);
   s->playing = false;
}

void playerRestart(SoundBackend *, SoundBackendStream *s)
{
   s->playing = SoundLib_StartStream(s->player);
}

void playerSetVolume(SoundBackend *, SoundBackendStream *s, const int32_t *volumes, uint32_t count)
{
   // push() reads the factors under the same lock.
   MXUser_AcquireRecLock(s->lock);
   s->queue.setVolume(volumes, count);
   MXUser_ReleaseRecLock(s->lock);
}

void playerDestroy(SoundBackend *backend)
{
   Backend *b = backendOf(backend);
   // The SoundLib back end is closed before the library is unloaded.
   SoundLib_CloseBackend(b->player);
   if (b->library != nullptr) {
      dlclose(b->library);
   }
   delete b;
}

} // namespace

// Filled by position, so the order must match the fields of SoundBackendOps.
const SoundBackendOps kPlayerOps = {
    playerDestroy, playerOpen,    playerClose,     playerQueue,
    playerPause,   playerRestart, playerSetVolume,
};

} // namespace soundbackend

extern "C" {

SoundBackend *SoundBackend_Create(void)
{
   const char *disable = Posix_Getenv("VELKOR_DISABLE_PULSE_AUDIO_SUPPORT");
   // Pulse is tried only if the configuration allows it and the environment value does not begin
   // with 1.
   if (Config_GetBool(true, "sound.enablePulseAudio") &&
       (disable == nullptr || disable[0] != '1')) {
      SoundBackend *pulse = PulseBackend_Create();
      Log("%s: Pulse backend creation: %s.\n", __func__, pulse != nullptr ? "success" : "failure");
      if (pulse != nullptr) {
         return pulse;
      }
   }
   SoundBackend *alsa = AlsaBackend_Create();
   Log("%s: ALSA backend creation: %s.\n", __func__, alsa != nullptr ? "success" : "failure");
   if (alsa != nullptr) {
      return alsa;
   }
   SoundBackend *oss = OSSBackend_Create();
   Log("%s: OSS backend creation: %s.\n", __func__, oss != nullptr ? "success" : "failure");
   // Last choice: null here means that no back end could be created.
   return oss;
}

} // extern "C"
