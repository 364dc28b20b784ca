// SoundLib's public calls: the stream state machine over the back ends' operation tables, the
// back ends' stream lists and the choice of a back end by API identifier.

#include "soundLib.h"
#include "log.h"
#include "soundLibBackend.h"
#include "soundLibInt.h"
#include "soundMux.h"
#include "userlock.h"
#include "util.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

void linksInit(SoundLibLinks *head)
{
   head->prev = head;
   head->next = head;
}

void linksAppend(SoundLibLinks *head, SoundLibLinks *item)
{
   item->prev = head->prev;
   item->next = head;
   head->prev->next = item;
   head->prev = item;
}

void linksRemove(SoundLibLinks *item)
{
   item->prev->next = item->next;
   item->next->prev = item->prev;
   linksInit(item);
}

SoundLibStream *streamOfLinks(SoundLibLinks *links)
{
   return reinterpret_cast<SoundLibStream *>(reinterpret_cast<char *>(links) -
                                             offsetof(SoundLibStream, links));
}

void setState(SoundLibStream *stream, uint32_t state)
{
   __atomic_store_n(&stream->state, state, __ATOMIC_RELEASE);
}

// Sets state and answers the previous one.
uint32_t exchangeState(SoundLibStream *stream, uint32_t state)
{
   return __atomic_exchange_n(&stream->state, state, __ATOMIC_ACQ_REL);
}

bool paramsValid(const SoundStreamParams *p, uint32_t bufferBytes, uint32_t extraSize)
{
   return p != nullptr && p->rate != 0 && p->sampleSize != 0 && p->containerSize != 0 &&
          p->channels != 0 && p->mode != 0 && p->extra1 != 0 && p->containerSize % 8 == 0 &&
          p->containerSize >= p->sampleSize && bufferBytes != 0 && extraSize != 0;
}

// PulseAudio, else ALSA.
SoundLibBackend *createPhysical(const char *deviceName)
{
   SoundLibBackend *backend = SoundLib_CreatePulseBackend(deviceName);
   return backend != nullptr ? backend : SoundLib_CreateAlsaBackend(deviceName);
}

std::mutex gPulseServerMutex;
char *gPulseServer; // guarded by gPulseServerMutex

} // namespace

namespace soundlib {

uint32_t headGetApi(SoundLibBackend *backend)
{
   return backend->api;
}

void headGetCapabilities(SoundLibBackend * /*backend*/, SoundLibCapabilities *caps)
{
   memset(caps, 0, sizeof *caps);
   caps->eventDriven = 1;
}

void headGetRange(SoundLibBackend * /*backend*/, uint64_t *low, uint64_t *high)
{
   *low = 0;
   *high = 0;
}

void headFree(SoundLibBackend * /*backend*/, void *memory)
{
   free(memory);
}

char *pulseServerCopy()
{
   std::lock_guard<std::mutex> hold(gPulseServerMutex);
   return gPulseServer != nullptr ? UtilSafeStrdup0(gPulseServer) : nullptr;
}

} // namespace soundlib

extern "C" {

void SoundLib_SetPulseServer(const char *server)
{
   char *copy = server != nullptr ? UtilSafeStrdup0(server) : nullptr;
   std::lock_guard<std::mutex> hold(gPulseServerMutex);
   free(gPulseServer);
   gPulseServer = copy;
}

void SoundLib_InitBackend(SoundLibBackend *backend, const SoundLibBackendOps *ops, const char *name,
                          uint32_t api)
{
   backend->ops = ops;
   linksInit(&backend->streams);
   backend->name = name != nullptr ? UtilSafeStrdup0(name) : nullptr;
   backend->api = api;
}

void SoundLib_DestroyBackend(SoundLibBackend *backend)
{
   free(backend->name);
   backend->name = nullptr;
}

void SoundLib_InitStream(SoundLibStream *stream, const SoundLibStreamOps *ops,
                         SoundLibBackend *backend, const SoundStreamParams *params,
                         MXUserRecLock *callbackLock)
{
   stream->ops = ops;
   stream->backend = backend;
   stream->state = SOUNDLIB_STATE_CLOSED;
   stream->params = *params;
   stream->callback = nullptr;
   stream->userData = nullptr;
   linksInit(&stream->links);
   stream->callbackLock = callbackLock;
}

uint32_t SoundLib_GetStreamState(const SoundLibStream *stream)
{
   return __atomic_load_n(&stream->state, __ATOMIC_ACQUIRE);
}

void SoundLib_NotifyStream(SoundLibStream *stream, SoundLibEventKind kind, void *payload,
                           size_t payloadSize)
{
   if (stream->callback == nullptr) {
      return;
   }
   if (stream->callbackLock != nullptr) {
      MXUser_AcquireRecLock(stream->callbackLock);
   }
   stream->callback(kind, payload, payloadSize, stream->userData);
   if (stream->callbackLock != nullptr) {
      MXUser_ReleaseRecLock(stream->callbackLock);
   }
}

void SoundLib_NotifyStreamError(SoundLibStream *stream)
{
   uint32_t value = 1;
   SoundLib_NotifyStream(stream, SOUNDLIB_EVENT_ERROR, &value, sizeof value);
}

bool SoundLib_GetSupportedAPIs(uint32_t *mask)
{
   if (mask == nullptr) {
      Warning("SOUNDLIB: %s: Invalid bit map.\n", __func__);
      return false;
   }
   *mask = SOUNDLIB_SUPPORTED_APIS;
   return true;
}

uint32_t SoundLib_GetApiForEchoCancellation(void)
{
   return SOUNDLIB_API_PULSE;
}

SoundLibBackend *SoundLib_CreateBackendMulti(uint32_t instance, uint32_t api,
                                             const char *deviceName)
{
   SoundLibBackend *backend = nullptr;
   bool wrap = true;
   switch (api) {
   case SOUNDLIB_API_PHYSICAL:
   case SOUNDLIB_API_PULSE:
      backend = createPhysical(deviceName);
      break;
   case SOUNDLIB_API_LOCAL:
      backend = createPhysical(deviceName);
      wrap = false;
      break;
   case SOUNDLIB_API_ALSA:
      backend = SoundLib_CreateAlsaBackend(deviceName);
      break;
   case SOUNDLIB_API_DUMMY:
      backend = SoundLib_CreateDummyBackend(deviceName);
      break;
   case SOUNDLIB_API_FILE:
      backend = SoundLib_CreateFileBackend(deviceName);
      break;
   default:
      Warning("SOUNDLIB: %s: API: %x is not supported.\n", __func__, api);
      return nullptr;
   }
   if (backend == nullptr || !wrap) {
      return backend;
   }
   return SoundMux_CreateBackendMulti(instance, backend);
}

SoundLibBackend *SoundLib_CreateBackend(uint32_t api, const char *deviceName)
{
   return SoundLib_CreateBackendMulti(0, api, deviceName);
}

bool SoundLib_CreateSyncSoundStream(SoundLibBackend *backend, const SoundStreamParams *params,
                                    uint32_t bufferBytes, uint32_t extraSize,
                                    SoundLibEventCb callback, void *userData,
                                    MXUserRecLock *callbackLock, SoundLibStream **stream)
{
   if (backend == nullptr || stream == nullptr || !paramsValid(params, bufferBytes, extraSize)) {
      Warning("SOUNDLIB: %s: Invalid sound stream parameters.\n", __func__);
      return false;
   }
   SoundLibStream *s =
       backend->ops->createStream(backend, params, bufferBytes, extraSize, callbackLock, userData);
   if (s == nullptr) {
      Warning("SOUNDLIB: %s: Failed to create sound stream.\n", __func__);
      return false;
   }
   s->callback = callback;
   s->userData = userData;
   setState(s, SOUNDLIB_STATE_CREATED);
   linksAppend(&backend->streams, &s->links);
   *stream = s;
   return true;
}

bool SoundLib_CreateSoundStream(SoundLibBackend *backend, const SoundStreamParams *params,
                                uint32_t bufferBytes, uint32_t extraSize, SoundLibEventCb callback,
                                void *userData, SoundLibStream **stream)
{
   return SoundLib_CreateSyncSoundStream(backend, params, bufferBytes, extraSize, callback,
                                         userData, nullptr, stream);
}

bool SoundLib_StartStream(SoundLibStream *stream)
{
   if (stream == nullptr) {
      return false;
   }
   if (SoundLib_GetStreamState(stream) == SOUNDLIB_STATE_STARTED) {
      return true;
   }
   setState(stream, SOUNDLIB_STATE_STARTED);
   if (!stream->ops->start(stream)) {
      setState(stream, SOUNDLIB_STATE_STOPPED);
      return false;
   }
   return true;
}

void SoundLib_StopStream(SoundLibStream *stream)
{
   if (stream != nullptr &&
       exchangeState(stream, SOUNDLIB_STATE_STOPPED) == SOUNDLIB_STATE_STARTED) {
      stream->ops->stop(stream);
   }
}

void SoundLib_AbortStream(SoundLibStream *stream)
{
   if (stream != nullptr &&
       exchangeState(stream, SOUNDLIB_STATE_STOPPED) == SOUNDLIB_STATE_STARTED) {
      stream->ops->abort(stream);
   }
}

void SoundLib_PauseStream(SoundLibStream *stream)
{
   if (stream != nullptr &&
       exchangeState(stream, SOUNDLIB_STATE_PAUSED) == SOUNDLIB_STATE_STARTED) {
      stream->ops->pause(stream);
   }
}

void SoundLib_CloseStream(SoundLibStream *stream)
{
   if (stream == nullptr) {
      return;
   }
   uint32_t state = SoundLib_GetStreamState(stream);
   if (state == SOUNDLIB_STATE_STARTED || state == SOUNDLIB_STATE_PAUSED) {
      SoundLib_AbortStream(stream);
   }
   linksRemove(&stream->links);
   setState(stream, SOUNDLIB_STATE_CLOSED);
   stream->ops->close(stream);
}

void SoundLib_CloseBackend(SoundLibBackend *backend)
{
   if (backend == nullptr) {
      return;
   }
   while (backend->streams.next != &backend->streams) {
      SoundLibStream *stream = streamOfLinks(backend->streams.next);
      SoundLib_AbortStream(stream);
      SoundLib_CloseStream(stream);
   }
   backend->ops->close(backend);
}

bool SoundLib_GetStreamAudioQueueStatus(SoundLibStream *stream, uint32_t *queuedBytes)
{
   if (stream == nullptr || queuedBytes == nullptr || stream->ops->getQueueStatus == nullptr) {
      return false;
   }
   return stream->ops->getQueueStatus(stream, queuedBytes);
}

void SoundLibPlaybackDataReady(void) {}

void SoundLibGetAudioQueueStatus(void) {}

} // extern "C"
