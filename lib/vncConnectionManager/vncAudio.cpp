// Desktop audio capture: power-on with the API choice and its retry, the capture stream's
// events, the silence and missing-audio filters of the data path, and capture start and stop.

#include "vncAudio.h"
#include "vncAudioInt.h"
#include "vncConnectionManagerInt.h"

#include "config.h"
#include "hostinfo.h"
#include "log.h"
#include "soundMux.h"
#include "vncPoll.h"
#include "vncServerReplayAudio.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kInstances = 8;
constexpr uint32_t kNoForcedApi = 1;
constexpr uint32_t kMuxLockRank = 1312;
constexpr uint32_t kLockRank = 1311;
constexpr uint32_t kMissingLockRank = 1313;

constexpr uint32_t kStateOff = 0;
constexpr uint32_t kStateRetrying = 1;
constexpr uint32_t kStateRunning = 2;

// The capture stream's fixed format.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kSampleSize = 16;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kStreamBuffer = 96000;

constexpr int64_t kFirstRetryUs = 1000000;
constexpr uint64_t kMaxRetryStepSec = 10;
constexpr int64_t kFirstMissingUs = 50000;
constexpr int64_t kAfterRealUs = 40000;
constexpr int64_t kFillerPeriodUs = 20000;
constexpr uint32_t kMaxDebtUs = 999999;
constexpr uint64_t kCatchUpUs = 10000;
constexpr uint32_t kSilenceBytes = 262143;
constexpr size_t kFillerBytes = 245760;

const uint8_t kFiller[kFillerBytes] = {};

struct ApiName {
   const char *name;
   uint32_t api;
};

// sound.backendType names; only some are served by SoundLib here, "local" is refused.
constexpr ApiName kApis[] = {
    {"physical", SOUNDLIB_API_PHYSICAL}, {"dummy", SOUNDLIB_API_DUMMY},
    {"audioqueue", SOUNDLIB_API_AUDIOQUEUE}, {"audiounit", SOUNDLIB_API_AUDIOUNIT},
    {"alsa", SOUNDLIB_API_ALSA}, {"oss", SOUNDLIB_API_OSS},
    {"pulse", SOUNDLIB_API_PULSE}, {"wave", SOUNDLIB_API_WAVE},
    {"wasapi", SOUNDLIB_API_WASAPI}, {"file", SOUNDLIB_API_FILE},
    {"local", SOUNDLIB_API_LOCAL}, {"audiodevtap", SOUNDLIB_API_AUDIODEVTAP},
};

struct VNCAudioInstance {
   uint32_t api;
   SoundLibBackend *backend;
   SoundLibStream *stream;
   char *deviceName;
   VNCLock *lock;
   VNCLock *missingLock;
   uint64_t retryStart;
   uint32_t state;
   uint64_t lastAudioUs;
   uint32_t missingDebt;
   SoundMuxConsumer *consumer;
   uint32_t instance;
};

VNCAudioInstance gInstances[kInstances];
uint32_t gCount;
uint32_t gSilence[kInstances];
uint32_t gForcedApi = kNoForcedApi;

uint64_t systemTimerUs()
{
   return static_cast<uint64_t>(Hostinfo_SystemTimerNS()) / 1000;
}

uint64_t uptimeSeconds()
{
   return Hostinfo_SystemUpTime() / 1000000;
}

void pollTimer(PollerFunction fn, void *data, int64_t delayUs, VNCLock *lock)
{
   VNCPoll_FullCallbackInt(0, fn, data, POLL_REALTIME, delayUs, lock);
}

bool pollRemove(PollerFunction fn, void *data)
{
   return VNCPoll_RemoveFull(0, fn, data, POLL_REALTIME);
}

void managerSwitches(bool *enable, bool *silence, bool *missing)
{
   const VNCConnectionManagerConfig *c = VNCConnectionManagerGetConfig();
   *enable = c != nullptr && c->enableAudio != 0;
   *silence = c != nullptr && c->audioSilenceDetection != 0;
   *missing = c != nullptr && c->audioMissingFill != 0;
}

// The connection manager's side, with the replay back end's sound source.
const VNCAudioHooks kDefaultHooks = {
    VNCConnectionManager_CheckAudioReady,
    VNCConnectionManager_NotifyRawAudio,
    VNCConnectionManager_NotifySilence,
    VNCConnectionManager_NotifyAudioMixer,
    managerSwitches,
    VNCServerReplayAudio_GetSoundlibBackend,
    systemTimerUs,
    uptimeSeconds,
    pollTimer,
    pollRemove,
};

VNCAudioHooks gHooks = kDefaultHooks;

void switches(bool *enable, bool *silence, bool *missing)
{
   *enable = *silence = *missing = false;
   if (gHooks.switches != nullptr) {
      gHooks.switches(enable, silence, missing);
   }
}

bool missingFillOn()
{
   bool enable, silence, missing;
   switches(&enable, &silence, &missing);
   return missing;
}

void retryCb(void *data);
void missingTimerCb(void *data);

void powerOffStream(VNCAudioInstance *a)
{
   if (a->stream != nullptr) {
      SoundLib_StopStream(a->stream);
      SoundLib_CloseStream(a->stream);
      a->stream = nullptr;
   }
   if (a->backend != nullptr) {
      SoundLib_CloseBackend(a->backend);
      a->backend = nullptr;
   }
   VNCLock_Acquire(a->missingLock, "VNCAudioPowerOffStream");
   gHooks.removeTimer(missingTimerCb, a);
   VNCLock_Release(a->missingLock);
   gHooks.removeTimer(retryCb, a);
   a->state = kStateOff;
}

void streamEventCb(SoundLibEventKind kind, void *payload, size_t size, void *userData)
{
   const auto *a = static_cast<VNCAudioInstance *>(userData);
   switch (kind) {
   case SOUNDLIB_EVENT_ERROR: {
      int32_t value = 0;
      memcpy(&value, payload, std::min(size, sizeof value));
      Log("VNCAudio: Soundlib error %d\n", value);
      break;
   }
   case SOUNDLIB_EVENT_MUTE:
      if (gHooks.notifyAudioMixer != nullptr && size >= 1) {
         gHooks.notifyAudioMixer(a->instance, 0, 0, *static_cast<const uint8_t *>(payload), 0);
      }
      break;
   case SOUNDLIB_EVENT_VOLUME:
      if (gHooks.notifyAudioMixer != nullptr && size >= sizeof(SoundLibVolume)) {
         SoundLibVolume v;
         memcpy(&v, payload, sizeof v);
         gHooks.notifyAudioMixer(a->instance, static_cast<int32_t>(v.channel), 1, v.volume, 0);
      }
      break;
   default:
      break;
   }
}

// Starts the capture stream; under the instance lock.
bool powerOnStream(VNCAudioInstance *a)
{
   if (gHooks.checkAudioReady == nullptr || !gHooks.checkAudioReady()) {
      powerOffStream(a);
      return false;
   }
   if (a->api == SOUNDLIB_API_REPLAY) {
      SoundLibBackend *replay = gHooks.replayBackend != nullptr ? gHooks.replayBackend() : nullptr;
      a->backend = replay != nullptr ? SoundMux_CreateBackendMulti(a->instance, replay) : nullptr;
   } else {
      a->backend = SoundLib_CreateBackendMulti(a->instance, a->api, a->deviceName);
   }
   if (a->backend == nullptr) {
      Log("VNCAudio: Audio backend could not be created\n");
      return false;
   }
   const SoundStreamParams params = {kRate, kSampleSize, kSampleSize, kChannels,
                                     SOUNDLIB_MODE_RECORD_MONITOR, 3, 0};
   bool ok = SoundLib_CreateSoundStream(a->backend, &params, kStreamBuffer, 1, streamEventCb, a,
                                        &a->stream);
   if (!ok) {
      Log("VNCAudio: Audio Stream could not be created\n");
   } else if (!SoundLib_StartStream(a->stream)) {
      Log("VNCAudio: Audio stream could not be started\n");
      ok = false;
   }
   if (!ok) {
      powerOffStream(a);
      return false;
   }
   Log("VNCAudio: Audio Stream created\n");
   a->state = kStateRunning;
   if (missingFillOn()) {
      VNCLock_Acquire(a->missingLock, "VNCAudioPowerOnStream");
      a->missingDebt = 0;
      a->lastAudioUs = gHooks.nowUs();
      gHooks.addTimer(missingTimerCb, a, kFirstMissingUs, a->missingLock);
      VNCLock_Release(a->missingLock);
   }
   return true;
}

void retryCb(void *data)
{
   auto *a = static_cast<VNCAudioInstance *>(data);
   VNCLock_Acquire(a->lock, "VNCAudioRetryCB");
   if (a->state == kStateRetrying && !powerOnStream(a)) {
      a->state = kStateRetrying;
      const uint64_t minutes = (gHooks.uptimeSec() - a->retryStart) / 60;
      const uint64_t step = std::min<uint64_t>(minutes + 1, kMaxRetryStepSec);
      gHooks.addTimer(retryCb, a, static_cast<int64_t>(step) * 1000000, nullptr);
   }
   VNCLock_Release(a->lock);
}

void missingTimerCb(void *data)
{
   auto *a = static_cast<VNCAudioInstance *>(data);
   const size_t n = std::min<size_t>(kRate * kChannels * (kSampleSize / 8) * 20 / 1000, kFillerBytes);
   VNCAudioCaptureDataCb(a, kRate, kSampleSize, kSampleSize, kChannels, gHooks.nowUs(), kFiller, n);
}

uint32_t chooseApi(VNCAudioInstance *a)
{
   if (Config_GetBool(false, "sound.autodetect")) {
      return SOUNDLIB_API_PHYSICAL;
   }
   uint32_t api = SOUNDLIB_API_PHYSICAL;
   char *type = Config_GetString("physical", "sound.backendType");
   const char *name = type != nullptr ? type : "";
   const ApiName *found = nullptr;
   for (const ApiName &n : kApis) {
      if (strcasecmp(n.name, name) == 0) {
         found = &n;
         break;
      }
   }
   if (found == nullptr) {
      Warning("VNCAudio: Ignoring invalid config option sound.backendType=%s.\n", name);
   } else if (found->api == SOUNDLIB_API_LOCAL) {
      Warning("VNCAudio: sound.backendType=%s is not supported in vncServer, using default "
              "instead.\n",
              name);
   } else {
      api = found->api;
   }
   free(type);
   a->deviceName = Config_GetString(nullptr, "sound.fileName");
   return api;
}

void powerOnSingle(const char *deviceName, uint32_t instance)
{
   SoundMux_PowerOnMulti(instance, kMuxLockRank);
   VNCAudioInstance *a = &gInstances[instance];
   *a = VNCAudioInstance{};
   a->lock = VNCLock_Create("vncAudioLock", kLockRank);
   a->missingLock = VNCLock_Create("vncAudioMissingLock", kMissingLockRank);
   VNCLock_Acquire(a->lock, "VNCAudioPowerOnSingle");
   a->api = chooseApi(a);
   if (gForcedApi != kNoForcedApi) {
      a->api = gForcedApi;
      free(a->deviceName);
      a->deviceName = nullptr;
   }
   if (deviceName != nullptr) {
      a->instance = instance;
      if (a->api == SOUNDLIB_API_AUDIODEVTAP) {
         free(a->deviceName);
         a->deviceName = strdup(deviceName);
      }
   }
   bool enable, silence, missing;
   switches(&enable, &silence, &missing);
   if (!enable) {
      VNCLock_Release(a->lock);
      Log("VNCAudio: VNCAudio - disabled by configuration\n");
      return;
   }
   Log("VNCAudio: Powering on VNCAudio (%u)\n", instance);
   if (!powerOnStream(a)) {
      Log("VNCAudio: Failed to power on audio\n");
      if (a->api == SOUNDLIB_API_PHYSICAL || a->api == SOUNDLIB_API_PULSE) {
         Log("VNCAudio: Will retry powering on audio\n");
         a->state = kStateRetrying;
         a->retryStart = gHooks.uptimeSec();
         gHooks.addTimer(retryCb, a, kFirstRetryUs, nullptr);
      }
   }
   VNCLock_Release(a->lock);
}

// Silence detection; true when the chunk goes on.
bool passSilence(uint32_t instance, const uint8_t *data, size_t length)
{
   uint32_t &counter = gSilence[instance];
   if (length == 0) {
      return counter <= kSilenceBytes;
   }
   const bool allZero =
       data[0] == 0 && (length == 1 || memcmp(data, data + 1, length - 1) == 0);
   if (!allZero) {
      counter = 0;
      return true;
   }
   if (counter > kSilenceBytes) {
      return false;
   }
   counter = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{counter} + length, UINT32_MAX));
   if (counter > kSilenceBytes) {
      if (gHooks.notifySilence != nullptr) {
         gHooks.notifySilence(instance);
      }
      return false;
   }
   return true;
}

// Missing-audio filling; true when the chunk goes on. Under the missing lock.
bool passMissing(VNCAudioInstance *a, uint32_t rate, uint32_t sampleSize, uint32_t channels,
                 const uint8_t *data, size_t length)
{
   const uint64_t bytesPerSec = uint64_t{rate} * channels * (sampleSize / 8);
   if (length == 0 || bytesPerSec == 0) {
      return true;
   }
   const uint64_t now = gHooks.nowUs();
   const uint64_t duration = uint64_t{length} * 1000000 / bytesPerSec;
   const uint64_t since = now > a->lastAudioUs ? now - a->lastAudioUs : 0;
   if (data == kFiller) {
      if (since < duration / 2) {
         return false;
      }
      const uint64_t debt = a->missingDebt + duration;
      if (debt > kMaxDebtUs) {
         if (gHooks.notifySilence != nullptr) {
            gHooks.notifySilence(a->instance);
         }
         a->missingDebt = 0;
         return false;
      }
      a->missingDebt = static_cast<uint32_t>(debt);
      gHooks.addTimer(missingTimerCb, a, kFillerPeriodUs, nullptr);
      return true;
   }
   gHooks.removeTimer(missingTimerCb, a);
   gHooks.addTimer(missingTimerCb, a, kAfterRealUs, a->missingLock);
   if (a->missingDebt != 0 && a->missingDebt + duration > since + kCatchUpUs) {
      a->missingDebt = static_cast<uint32_t>(a->missingDebt > duration ? a->missingDebt - duration
                                                                       : 0);
      return false;
   }
   a->missingDebt = 0;
   a->lastAudioUs = now;
   return true;
}

} // namespace

void VNCAudio_SetHooks(const VNCAudioHooks *hooks)
{
   gHooks = hooks != nullptr ? *hooks : kDefaultHooks;
}

uint32_t VNCAudio_State(void)
{
   return gInstances[0].state;
}

void VNCAudioCaptureDataCb(void *instance, uint32_t rate, uint32_t sampleSize,
                           uint32_t containerSize, uint32_t channels, uint64_t timestampUs,
                           const uint8_t *data, size_t length)
{
   auto *a = static_cast<VNCAudioInstance *>(instance);
   bool enable, silence, missing;
   switches(&enable, &silence, &missing);
   VNCLock_Acquire(a->missingLock, "VNCAudioCaptureDataCb");
   bool pass = true;
   if (missing) {
      pass = passMissing(a, rate, sampleSize, channels, data, length);
   }
   if (pass && silence) {
      pass = passSilence(a->instance, data, length);
   }
   if (pass && gHooks.notifyRawAudio != nullptr) {
      gHooks.notifyRawAudio(a->instance, rate, sampleSize, containerSize, channels, timestampUs,
                            data, length);
   }
   VNCLock_Release(a->missingLock);
}

void VNCAudio_Init(void)
{
   powerOnSingle(nullptr, 0);
   gCount = 1;
}

void VNCAudio_Exit(void)
{
   for (uint32_t i = 0; i < gCount; i++) {
      VNCAudioInstance *a = &gInstances[i];
      VNCLock_Acquire(a->lock, "VNCAudioPowerOff");
      if (a->state != kStateOff) {
         Log("VNCAudio: Powering off VNCAudio (%u)\n", i);
         powerOffStream(a);
      }
      VNCLock_Release(a->lock);
      free(a->deviceName);
      VNCLock_Destroy(a->lock);
      VNCLock_Destroy(a->missingLock);
      SoundMux_PowerOffMulti(i);
      *a = VNCAudioInstance{};
      gSilence[i] = 0;
   }
   gCount = 0;
}

void VNCAudio_SetForceSoundLibAPI(uint32_t api)
{
   gForcedApi = api;
}

void VNCAudio_StartAudioCapture(void *)
{
   for (uint32_t i = 0; i < gCount; i++) {
      VNCAudioInstance *a = &gInstances[i];
      SoundMuxConsumer *c =
          SoundMux_RegisterConsumerMulti(i, a, VNCAudioCaptureDataCb, SOUNDLIB_MODE_RECORD_MONITOR);
      VNCLock_Acquire(a->lock, "VNCAudio_StartAudioCapture");
      SoundMuxConsumer *extra = nullptr;
      if (a->consumer == nullptr) {
         a->consumer = c;
      } else {
         extra = c;
      }
      VNCLock_Release(a->lock);
      SoundMux_DeregisterConsumerMulti(i, extra);
   }
}

void VNCAudio_StopAudioCapture(void)
{
   for (uint32_t i = 0; i < gCount; i++) {
      VNCAudioInstance *a = &gInstances[i];
      VNCLock_Acquire(a->lock, "VNCAudio_StopAudioCapture");
      SoundMuxConsumer *c = a->consumer;
      a->consumer = nullptr;
      VNCLock_Release(a->lock);
      SoundMux_DeregisterConsumerMulti(i, c);
   }
}

void VNCAudio_ReloadConfig(void *)
{
   for (uint32_t i = 0; i < std::max<uint32_t>(gCount, 1); i++) {
      VNCAudioInstance *a = &gInstances[i];
      if (a->lock == nullptr) {
         Warning("VNCAudio: Not reloading audio config -- no connections are active.\n");
         continue;
      }
      bool enable, silence, missing;
      switches(&enable, &silence, &missing);
      VNCLock_Acquire(a->lock, "VNCAudioReloadConfigSingle");
      if (enable && a->state == kStateOff) {
         Warning("VNCAudio: Powering on audio\n");
         if (!powerOnStream(a)) {
            Warning("VNCAudio: Failed to power on audio\n");
         }
      } else if (!enable && a->state == kStateRunning) {
         Warning("VNCAudio: Powering off audio\n");
         powerOffStream(a);
      }
      VNCLock_Release(a->lock);
   }
}

void VNCAudio_FirstConnectionCreated(const struct VNCCMgrAudioOutput *, uint32_t) {}

void VNCAudio_LastConnectionDestroyed(void) {}

void VNCAudio_Reinitialize(const struct VNCCMgrAudioOutput *, uint32_t) {}
