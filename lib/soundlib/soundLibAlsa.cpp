// The ALSA back end: non-blocking interleaved PCMs driven by one-shot poll-loop timers through a
// ring buffer of the PCM's buffer size. Playback and plain recording only.

#include "config.h"
#include "log.h"
#include "soundAlsaSymbols.h"
#include "soundLib.h"
#include "soundLibBackend.h"
#include "soundLibInt.h"
#include "vlkPoll.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char *kDefaultDevice = "default";
constexpr const char *kPlugDefault = "plug:default";
constexpr int32_t kBufferTimeDefaultMs = 100;
constexpr int32_t kBufferTimeMinMs = 40;
constexpr int32_t kBufferTimeMaxMs = 1000;
constexpr uint32_t kMaxIdlePolls = 400;

// The library is loaded with the first ALSA back end and unloaded with the last.
std::mutex gAlsaMutex;
SoundAlsaSymbols *gAlsa;                               // guarded by gAlsaMutex
uint32_t gAlsaBackends;                                // guarded by gAlsaMutex
SoundAlsaSymbols *(*gLoad)() = SoundLoadAlsa;          // guarded by gAlsaMutex
void (*gUnload)(SoundAlsaSymbols *) = SoundUnloadAlsa; // guarded by gAlsaMutex

struct FormatEntry {
   uint32_t sampleSize;
   uint32_t containerSize;
   snd_pcm_format_t format;
};

const FormatEntry kFormats[] = {
    {8, 8, SND_PCM_FORMAT_U8},        {16, 16, SND_PCM_FORMAT_S16_LE},
    {20, 24, SND_PCM_FORMAT_S20_3LE}, {24, 24, SND_PCM_FORMAT_S24_3LE},
    {24, 32, SND_PCM_FORMAT_S32_LE},  {32, 32, SND_PCM_FORMAT_S32_LE},
};

struct AlsaBackend : SoundLibBackend {
   SoundAlsaSymbols *sym = nullptr;
   uint32_t bufferTimeMs = kBufferTimeDefaultMs;
};

struct AlsaStream : SoundLibStream {
   SoundAlsaSymbols *sym = nullptr;
   snd_pcm_t *pcm = nullptr;
   std::vector<uint8_t> ring;
   size_t readPos = 0; // R
   size_t fill = 0;    // F
   size_t frameBytes = 0;
   uint64_t periodUs = 0;
   uint32_t idlePolls = 0;
   std::vector<uint8_t> bounce; // one frame that wraps around the ring's end
};

AlsaStream *alsaOf(SoundLibStream *s)
{
   return static_cast<AlsaStream *>(s);
}

void recordPoll(void *clientData);
void playPoll(void *clientData);

PollerFunction pollOf(const AlsaStream *s)
{
   return s->params.mode == SOUNDLIB_MODE_PLAY ? playPoll : recordPoll;
}

bool schedule(AlsaStream *s, uint64_t delayUs)
{
   if (Poll_CB_RTime(pollOf(s), s, static_cast<int64_t>(delayUs), false, s->callbackLock) !=
       POLL_STATUS_OK) {
      Warning("SOUNDLIB: %s: Failed to schedule the ALSA poll callback.\n", __func__);
      return false;
   }
   return true;
}

// Registers the next poll after one period, or reports an error.
void scheduleNext(AlsaStream *s)
{
   if (!schedule(s, s->periodUs)) {
      SoundLib_NotifyStreamError(s);
   }
}

// Recovers from a negative result; false (logged) when recovery fails.
bool recover(AlsaStream *s, long result)
{
   int err = s->sym->snd_pcm_recover(s->pcm, static_cast<int>(result), 1);
   if (err < 0) {
      Warning("SOUNDLIB: %s: Failed recovering from ALSA device error: %s.\n", __func__,
              s->sym->snd_strerror(err));
      return false;
   }
   return true;
}

// The frames of n bytes at the ring's offset off that one transfer can move: contiguous whole
// frames, or one frame that wraps around the ring's end (through bounce).
struct Span {
   uint8_t *bytes;
   snd_pcm_uframes_t frames;
   bool wraps;
};

Span spanAt(AlsaStream *s, size_t off, size_t n, uint8_t *bounce)
{
   const size_t contiguous = std::min(n, s->ring.size() - off);
   if (contiguous >= s->frameBytes || n < s->frameBytes) {
      return {s->ring.data() + off, contiguous / s->frameBytes, false};
   }
   return {bounce, 1, true};
}

// Copies a wrapping frame between the ring at off and bounce.
void copyWrapped(AlsaStream *s, size_t off, uint8_t *bounce, bool toRing)
{
   for (size_t i = 0; i < s->frameBytes; i++) {
      uint8_t &slot = s->ring[(off + i) % s->ring.size()];
      if (toRing) {
         slot = bounce[i];
      } else {
         bounce[i] = slot;
      }
   }
}

// Reads what the device holds into the ring; false on an error (reported).
bool recordRead(AlsaStream *s)
{
   const size_t size = s->ring.size();
   while (s->fill < size) {
      const size_t writeOff = (s->readPos + s->fill) % size;
      Span span = spanAt(s, writeOff, size - s->fill, s->bounce.data());
      if (span.frames == 0) {
         break;
      }
      snd_pcm_sframes_t got = s->sym->snd_pcm_readi(s->pcm, span.bytes, span.frames);
      if (got < 0 && got != -EAGAIN) {
         if (!recover(s, got)) {
            return false;
         }
         got = s->sym->snd_pcm_readi(s->pcm, span.bytes, span.frames);
         if (got < 0 && got != -EAGAIN) {
            Warning("SOUNDLIB: %s: Failed recording from ALSA sound device, error: %s.\n", __func__,
                    s->sym->snd_strerror(static_cast<int>(got)));
            return false;
         }
      }
      if (got <= 0) {
         break;
      }
      if (span.wraps) {
         copyWrapped(s, writeOff, span.bytes, true);
      }
      s->fill += static_cast<size_t>(got) * s->frameBytes;
      if (static_cast<snd_pcm_uframes_t>(got) < span.frames) {
         break;
      }
   }
   return true;
}

void recordPoll(void *clientData)
{
   AlsaStream *s = alsaOf(static_cast<SoundLibStream *>(clientData));
   soundlib::OptionalRecLockGuard hold(s->callbackLock);
   if (!recordRead(s)) {
      SoundLib_NotifyStreamError(s);
      return;
   }
   const size_t size = s->ring.size();
   while (s->fill > 0) {
      const size_t n = std::min(s->fill, size - s->readPos);
      SoundLibData data = {s->ring.data() + s->readPos, n};
      SoundLib_NotifyStream(s, SOUNDLIB_EVENT_DATA, &data, sizeof data);
      const size_t taken = std::min(data.length, n);
      s->readPos = (s->readPos + taken) % size;
      s->fill -= taken;
      if (taken < n) {
         break;
      }
   }
   if (SoundLib_GetStreamState(s) == SOUNDLIB_STATE_STARTED) {
      scheduleNext(s);
   }
}

// Offers the ring's free space to the owner.
void playFill(AlsaStream *s)
{
   const size_t size = s->ring.size();
   while (s->fill < size) {
      const size_t writeOff = (s->readPos + s->fill) % size;
      const size_t n = std::min(size - writeOff, size - s->fill);
      SoundLibData data = {s->ring.data() + writeOff, n};
      SoundLib_NotifyStream(s, SOUNDLIB_EVENT_DATA, &data, sizeof data);
      const size_t written = std::min(data.length, n);
      s->fill += written;
      if (written < n) {
         break;
      }
   }
}

void playPoll(void *clientData)
{
   AlsaStream *s = alsaOf(static_cast<SoundLibStream *>(clientData));
   soundlib::OptionalRecLockGuard hold(s->callbackLock);
   playFill(s);
   const size_t size = s->ring.size();
   while (s->fill > 0) {
      Span span = spanAt(s, s->readPos, s->fill, s->bounce.data());
      if (span.frames == 0) {
         break; // less than a frame queued
      }
      if (span.wraps) {
         copyWrapped(s, s->readPos, span.bytes, false);
      }
      snd_pcm_sframes_t put = s->sym->snd_pcm_writei(s->pcm, span.bytes, span.frames);
      if (put < 0 && put != -EAGAIN) {
         if (!recover(s, put)) {
            SoundLib_NotifyStreamError(s);
            return;
         }
         put = s->sym->snd_pcm_writei(s->pcm, span.bytes, span.frames);
         if (put < 0 && put != -EAGAIN) {
            Warning("SOUNDLIB: %s: Failed writing to ALSA sound device, error: %s.\n", __func__,
                    s->sym->snd_strerror(static_cast<int>(put)));
            SoundLib_NotifyStreamError(s);
            return;
         }
      }
      if (put <= 0) {
         if (++s->idlePolls >= kMaxIdlePolls) {
            Warning("SOUNDLIB: %s: ALSA sound stream not accepting sound bytes.\n", __func__);
            SoundLib_NotifyStreamError(s);
            return;
         }
         break;
      }
      s->idlePolls = 0;
      const size_t bytes = static_cast<size_t>(put) * s->frameBytes;
      s->readPos = (s->readPos + bytes) % size;
      s->fill -= bytes;
      if (static_cast<snd_pcm_uframes_t>(put) < span.frames) {
         break;
      }
   }
   if (SoundLib_GetStreamState(s) == SOUNDLIB_STATE_STARTED) {
      scheduleNext(s);
   }
}

bool alsaStart(SoundLibStream *stream)
{
   AlsaStream *s = alsaOf(stream);
   s->idlePolls = 0;
   return schedule(s, 0);
}

void alsaHalt(SoundLibStream *stream)
{
   AlsaStream *s = alsaOf(stream);
   soundlib::OptionalRecLockGuard hold(s->callbackLock);
   Poll_CB_RTimeRemove(pollOf(s), s, false);
}

void closePcm(SoundAlsaSymbols *sym, snd_pcm_t *pcm, const char *device)
{
   int err = sym->snd_pcm_close(pcm);
   if (err < 0) {
      Warning("SOUNDLIB: %s: Failed to close Alsa sound device: %s: %s\n", __func__, device,
              sym->snd_strerror(err));
   }
}

void alsaClose(SoundLibStream *stream)
{
   AlsaStream *s = alsaOf(stream);
   alsaHalt(s);
   closePcm(s->sym, s->pcm, s->backend->name);
   delete s;
}

const SoundLibStreamOps kAlsaStreamOps = {
    alsaStart, alsaHalt, alsaHalt, alsaHalt, alsaClose, nullptr,
};

bool lookUpFormat(const SoundStreamParams &p, snd_pcm_format_t *format)
{
   for (const FormatEntry &e : kFormats) {
      if (e.sampleSize == p.sampleSize && e.containerSize == p.containerSize) {
         *format = e.format;
         return true;
      }
   }
   Warning("SOUNDLIB: Unsupported sample format: sample size = %u-bit, container size = "
           "%u-bit.\n",
           p.sampleSize, p.containerSize);
   return false;
}

// Logs a failed parameter call; false when err is negative.
bool paramOk(SoundAlsaSymbols *sym, int err, bool hardware, const char *call)
{
   if (err >= 0) {
      return true;
   }
   Warning(
       "%s: %s (%s): %s\n", hardware ? "SoundAlsaSetHardwareParams" : "SoundAlsaSetSoftwareParams",
       hardware ? "Failed to set Alsa hardware parameter" : "Failed to set Alsa software parameter",
       call, sym->snd_strerror(err));
   return false;
}

struct Configured {
   snd_pcm_uframes_t bufferFrames;
   unsigned periodUs;
};

bool setHardwareParams(SoundAlsaSymbols *sym, snd_pcm_t *pcm, const SoundStreamParams &p,
                       uint32_t bufferTimeMs, Configured *out)
{
   std::unique_ptr<uint8_t[]> storage(new (std::nothrow)
                                          uint8_t[sym->snd_pcm_hw_params_sizeof()]());
   VERIFY_MEM_ALLOC(storage != nullptr);
   auto *hw = reinterpret_cast<snd_pcm_hw_params_t *>(storage.get());
   snd_pcm_format_t format;
   unsigned rate = p.rate;
   unsigned bufferUs = bufferTimeMs * 1000;
   int dir = 0;
   if (!paramOk(sym, sym->snd_pcm_hw_params_any(pcm, hw), true, "snd_pcm_hw_params_any") ||
       !paramOk(sym, sym->snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED),
                true, "snd_pcm_hw_params_set_access") ||
       !lookUpFormat(p, &format) ||
       !paramOk(sym, sym->snd_pcm_hw_params_set_format(pcm, hw, format), true,
                "snd_pcm_hw_params_set_format") ||
       !paramOk(sym, sym->snd_pcm_hw_params_set_channels(pcm, hw, p.channels), true,
                "snd_pcm_hw_params_set_channels") ||
       !paramOk(sym, sym->snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir), true,
                "snd_pcm_hw_params_set_rate_near") ||
       !paramOk(sym, sym->snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, &dir), true,
                "snd_pcm_hw_params_set_buffer_time_near")) {
      return false;
   }
   unsigned periodUs = bufferUs / 4;
   if (!paramOk(sym, sym->snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, &dir), true,
                "snd_pcm_hw_params_set_period_time_near") ||
       !paramOk(sym, sym->snd_pcm_hw_params_get_buffer_size(hw, &out->bufferFrames), true,
                "snd_pcm_hw_params_get_buffer_size") ||
       !paramOk(sym, sym->snd_pcm_hw_params(pcm, hw), true, "snd_pcm_hw_params")) {
      return false;
   }
   out->periodUs = periodUs;
   return true;
}

bool setSoftwareParams(SoundAlsaSymbols *sym, snd_pcm_t *pcm, snd_pcm_uframes_t bufferFrames)
{
   std::unique_ptr<uint8_t[]> storage(new (std::nothrow)
                                          uint8_t[sym->snd_pcm_sw_params_sizeof()]());
   VERIFY_MEM_ALLOC(storage != nullptr);
   auto *sw = reinterpret_cast<snd_pcm_sw_params_t *>(storage.get());
   return paramOk(sym, sym->snd_pcm_sw_params_current(pcm, sw), false,
                  "snd_pcm_sw_params_current") &&
          paramOk(sym, sym->snd_pcm_sw_params_set_start_threshold(pcm, sw, bufferFrames), false,
                  "snd_pcm_sw_params_set_start_threshold") &&
          paramOk(sym, sym->snd_pcm_sw_params(pcm, sw), false, "snd_pcm_sw_params");
}

SoundLibStream *alsaCreateStream(SoundLibBackend *backend, const SoundStreamParams *params,
                                 uint32_t /*bufferBytes*/, uint32_t /*extraSize*/,
                                 MXUserRecLock *callbackLock, void * /*userData*/)
{
   auto *b = static_cast<AlsaBackend *>(backend);
   SoundAlsaSymbols *sym = b->sym;
   snd_pcm_stream_t direction;
   switch (params->mode) {
   case SOUNDLIB_MODE_PLAY:
      direction = SND_PCM_STREAM_PLAYBACK;
      break;
   case SOUNDLIB_MODE_RECORD:
      direction = SND_PCM_STREAM_CAPTURE;
      break;
   case SOUNDLIB_MODE_RECORD_MONITOR:
      Warning("SOUNDLIB: %s: ALSA doesn't support RECORD_MONITOR mode\n", __func__);
      return nullptr;
   default:
      Warning("SOUNDLIB: %s: Unsupported stream mode %u.\n", __func__, params->mode);
      return nullptr;
   }
   const char *device = b->name;
   if (strncmp(device, kDefaultDevice, strlen(kDefaultDevice)) == 0) {
      device = kPlugDefault;
   }
   snd_pcm_t *pcm = nullptr;
   int err = sym->snd_pcm_open(&pcm, device, direction, SND_PCM_NONBLOCK);
   if (err < 0) {
      Warning("SOUNDLIB: %s: Failed to open ALSA sound device: %s: %s\n",
              "SoundAlsaConfigureDevice", device, sym->snd_strerror(err));
      return nullptr;
   }
   Configured got = {};
   if (!setHardwareParams(sym, pcm, *params, b->bufferTimeMs, &got) ||
       !setSoftwareParams(sym, pcm, got.bufferFrames) || got.bufferFrames == 0) {
      closePcm(sym, pcm, device);
      return nullptr;
   }
   auto *s = soundlib::make<AlsaStream>();
   SoundLib_InitStream(s, &kAlsaStreamOps, backend, params, callbackLock);
   s->sym = sym;
   s->pcm = pcm;
   s->frameBytes = static_cast<size_t>(params->containerSize) / 8 * params->channels;
   s->ring.assign(s->frameBytes * got.bufferFrames, 0);
   s->bounce.assign(s->frameBytes, 0);
   s->periodUs = got.periodUs;
   return s;
}

void alsaCloseBackend(SoundLibBackend *backend)
{
   auto *b = static_cast<AlsaBackend *>(backend);
   SoundLib_DestroyBackend(b);
   delete b;
   std::lock_guard<std::mutex> hold(gAlsaMutex);
   if (--gAlsaBackends == 0) {
      gUnload(gAlsa);
      gAlsa = nullptr;
   }
}

const SoundLibBackendOps kAlsaBackendOps = {
    soundlib::headGetApi,   soundlib::headGetCapabilities,
    soundlib::headGetRange, soundlib::headFree,
    alsaCreateStream,       alsaCloseBackend,
};

int32_t configuredBufferTimeMs()
{
   const int32_t value = Config_GetLong(kBufferTimeDefaultMs, "sound.bufferTime");
   const int32_t clamped = std::clamp(value, kBufferTimeMinMs, kBufferTimeMaxMs);
   if (clamped != value) {
      Warning("SOUNDLIB: %s: Ignoring invalid value of sound.bufferTime, using clamped value of "
              "%d msecs.\n",
              "SoundLib_CreateAlsaBackend", clamped);
   }
   return clamped;
}

} // namespace

void SoundAlsaSetLoader(SoundAlsaSymbols *(*load)(), void (*unload)(SoundAlsaSymbols *))
{
   std::lock_guard<std::mutex> hold(gAlsaMutex);
   gLoad = load != nullptr ? load : SoundLoadAlsa;
   gUnload = unload != nullptr ? unload : SoundUnloadAlsa;
}

extern "C" {

SoundLibBackend *SoundLib_CreateAlsaBackend(const char *device)
{
   std::unique_lock<std::mutex> hold(gAlsaMutex);
   if (gAlsaBackends == 0) {
      gAlsa = gLoad();
      if (gAlsa == nullptr) {
         Warning("SOUNDLIB: %s: Failed loading ALSA sound library.\n", __func__);
         return nullptr;
      }
   }
   gAlsaBackends++;
   SoundAlsaSymbols *sym = gAlsa;
   hold.unlock();
   auto *b = soundlib::make<AlsaBackend>();
   SoundLib_InitBackend(b, &kAlsaBackendOps, device != nullptr ? device : kDefaultDevice,
                        SOUNDLIB_API_ALSA);
   b->sym = sym;
   b->bufferTimeMs = static_cast<uint32_t>(configuredBufferTimeMs());
   return b;
}

} // extern "C"
