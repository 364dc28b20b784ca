// The sound multiplexer: consumer slots and the back end and streams that feed them.

#include "soundMux.h"
#include "log.h"
#include "soundLibBackend.h"
#include "soundLibInt.h"
#include "userlock.h"
#include "vlkAssert.h"

// Passes audio from a wrapped back end both to the stream's owner and to consumers registered on a
// slot. A slot must be powered on before consumers can register or a back end can be wrapped.
// Streams created through the wrapper hand muxEvent to the real stream; it calls the owner, then
// SoundMux_DataMulti, which walks the slot's list under the slot's lock. Starting and stopping a
// stream send the same consumers calls without data, marking the format and the end. The functions
// without a slot argument work on slot 0.
struct SoundMuxConsumer {
   SoundLibLinks links; // first: the list holds consumers through it
   void *userData;
   SoundMuxConsumerCb callback;
   // Compared for equality with the mode of each delivery; a consumer sees only data of its own
   // mode.
   uint32_t mode;
};

namespace {

struct Slot {
   MXUserExclLock *lock; // null while the slot is off; read atomically
   // Head of a circular list: empty when next points back to the head itself, so linking and
   // unlinking need no null checks.
   SoundLibLinks consumers;
};

// Static storage starts zeroed, so each slot begins powered off.
Slot gSlots[SOUNDMUX_SLOTS];

Slot &slotAt(uint32_t slot)
{
   VERIFY(slot < SOUNDMUX_SLOTS);
   return gSlots[slot];
}

// The acquire load pairs with the release store at power-on: whoever sees the lock also sees the
// initialised list head.
MXUserExclLock *slotLock(const Slot &s)
{
   return __atomic_load_n(&s.lock, __ATOMIC_ACQUIRE);
}

struct MuxBackend : SoundLibBackend {
   // Owned by the wrapper: muxCloseBackend closes it.
   SoundLibBackend *wrapped;
   uint32_t slot;
};

struct MuxStream : SoundLibStream {
   SoundLibStream *wrapped = nullptr;
   uint32_t slot = 0;
};

// An unchecked downcast, valid only for back ends made by SoundMux_CreateBackendMulti, whose ops
// table is the one leading here.
MuxBackend *muxOf(SoundLibBackend *b)
{
   return static_cast<MuxBackend *>(b);
}

MuxStream *muxOf(SoundLibStream *s)
{
   return static_cast<MuxStream *>(s);
}

// Announces the format: real rate and sizes, but null data and length 0.
void sendFormat(MuxStream *s)
{
   const SoundStreamParams &p = s->params;
   SoundMux_DataMulti(s->slot, p.rate, p.sampleSize, p.containerSize, p.channels, soundlib::nowUs(),
                      nullptr, 0, p.mode);
}

// Marks the end of a stream: rate, sizes and channels are all 0, which tells it from a format
// announcement. The mode is kept so that the same consumers get it.
void sendEndMarker(MuxStream *s)
{
   SoundMux_DataMulti(s->slot, 0, 0, 0, 0, soundlib::nowUs(), nullptr, 0, s->params.mode);
}

// Events of the wrapped stream: to the owner first, then data to the slot's consumers.
void muxEvent(SoundLibEventKind kind, void *payload, size_t payloadSize, void *userData)
{
   auto *s = static_cast<MuxStream *>(userData);
   if (s->callback != nullptr) {
      s->callback(kind, payload, payloadSize, s->userData);
   }
   // The size check guards the cast below; other events reach the owner only.
   if (kind == SOUNDLIB_EVENT_DATA && payloadSize == sizeof(SoundLibData)) {
      const auto *d = static_cast<const SoundLibData *>(payload);
      const SoundStreamParams &p = s->params;
      SoundMux_DataMulti(s->slot, p.rate, p.sampleSize, p.containerSize, p.channels,
                         soundlib::nowUs(), d->data, d->length, p.mode);
   }
}

bool muxStart(SoundLibStream *stream)
{
   MuxStream *s = muxOf(stream);
   // Sent before the wrapped stream starts, so consumers know the format ahead of the first data.
   // They get it even if the start then fails.
   sendFormat(s);
   return SoundLib_StartStream(s->wrapped);
}

void muxPause(SoundLibStream *stream)
{
   SoundLib_PauseStream(muxOf(stream)->wrapped);
}

void muxStop(SoundLibStream *stream)
{
   MuxStream *s = muxOf(stream);
   SoundLib_StopStream(s->wrapped);
   // Follows the stop of the wrapped stream, so that the marker comes after the data delivered
   // until then.
   sendEndMarker(s);
}

void muxCloseStream(SoundLibStream *stream)
{
   MuxStream *s = muxOf(stream);
   // The wrapped stream holds s as its callback argument, so it is closed before s is deleted.
   SoundLib_CloseStream(s->wrapped);
   delete s;
}

bool muxQueueStatus(SoundLibStream *stream, uint32_t *queuedBytes)
{
   return SoundLib_GetStreamAudioQueueStatus(muxOf(stream)->wrapped, queuedBytes);
}

// muxStop fills two entries, so both operations stop the wrapped stream and send an end marker.
const SoundLibStreamOps kMuxStreamOps = {
    muxStart, muxPause, muxStop, muxStop, muxCloseStream, muxQueueStatus,
};

uint32_t muxGetApi(SoundLibBackend *backend)
{
   SoundLibBackend *w = muxOf(backend)->wrapped;
   // The wrapped back end's operations must be given w, not the wrapper, since they work on their
   // own object.
   return w->ops->getApi(w);
}

void muxGetCapabilities(SoundLibBackend *backend, SoundLibCapabilities *caps)
{
   SoundLibBackend *w = muxOf(backend)->wrapped;
   w->ops->getCapabilities(w, caps);
}

void muxGetRange(SoundLibBackend *backend, uint64_t *low, uint64_t *high)
{
   SoundLibBackend *w = muxOf(backend)->wrapped;
   w->ops->getRange(w, low, high);
}

void muxFree(SoundLibBackend *backend, void *memory)
{
   SoundLibBackend *w = muxOf(backend)->wrapped;
   w->ops->free(w, memory);
}

SoundLibStream *muxCreateStream(SoundLibBackend *backend, const SoundStreamParams *params,
                                uint32_t bufferBytes, uint32_t extraSize,
                                MXUserRecLock *callbackLock, void * /*userData*/)
{
   MuxBackend *b = muxOf(backend);
   auto *s = soundlib::make<MuxStream>();
   SoundLib_InitStream(s, &kMuxStreamOps, backend, params, callbackLock);
   // Set before the wrapped stream exists, because muxEvent uses it as soon as events arrive.
   s->slot = b->slot;
   if (!SoundLib_CreateSyncSoundStream(b->wrapped, params, bufferBytes, extraSize, muxEvent, s,
                                       callbackLock, &s->wrapped)) {
      Warning("SOUNDLIB: %s: Failed to create underlying sound stream.\n",
              "SoundMuxCreateSoundStream");
      delete s;
      return nullptr;
   }
   return s;
}

// Closes the wrapped back end too, so the caller must not close that one separately.
void muxCloseBackend(SoundLibBackend *backend)
{
   MuxBackend *b = muxOf(backend);
   SoundLib_CloseBackend(b->wrapped);
   SoundLib_DestroyBackend(b);
   delete b;
}

const SoundLibBackendOps kMuxBackendOps = {
    muxGetApi, muxGetCapabilities, muxGetRange, muxFree, muxCreateStream, muxCloseBackend,
};

} // namespace

extern "C" {

void SoundMux_PowerOnMulti(uint32_t slot, uint32_t lockRank)
{
   Slot &s = slotAt(slot);
   // Powering on a slot that is already on is a caller's error, not a no-op.
   VERIFY(slotLock(s) == nullptr);
   s.consumers.prev = &s.consumers;
   s.consumers.next = &s.consumers;
   // Stored last: a non-null lock is what tells other threads that the slot is on and its list
   // usable.
   __atomic_store_n(&s.lock, MXUser_CreateExclLock("SoundMuxConsumerLock", lockRank),
                    __ATOMIC_RELEASE);
}

void SoundMux_PowerOn(uint32_t lockRank)
{
   SoundMux_PowerOnMulti(0, lockRank);
}

// Deletes consumers still registered, so their pointers are invalid afterwards. Does nothing on a
// slot that is off.
void SoundMux_PowerOffMulti(uint32_t slot)
{
   Slot &s = slotAt(slot);
   MXUserExclLock *lock = slotLock(s);
   if (lock == nullptr) {
      return;
   }
   MXUser_AcquireExclLock(lock);
   while (s.consumers.next != &s.consumers) {
      auto *c = reinterpret_cast<SoundMuxConsumer *>(s.consumers.next);
      s.consumers.next = c->links.next;
      delete c;
   }
   s.consumers.prev = &s.consumers;
   __atomic_store_n(&s.lock, static_cast<MXUserExclLock *>(nullptr), __ATOMIC_RELEASE);
   MXUser_ReleaseExclLock(lock);
   MXUser_DestroyExclLock(lock);
}

void SoundMux_PowerOff(void)
{
   SoundMux_PowerOffMulti(0);
}

SoundMuxConsumer *SoundMux_RegisterConsumerMulti(uint32_t slot, void *userData,
                                                 SoundMuxConsumerCb callback, uint32_t mode)
{
   Slot &s = slotAt(slot);
   MXUserExclLock *lock = slotLock(s);
   if (lock == nullptr) {
      Warning("SOUNDLIB: %s: slot %u is powered off.\n", __func__, slot);
      return nullptr;
   }
   auto *c = soundlib::make<SoundMuxConsumer>(
       SoundMuxConsumer{{nullptr, nullptr}, userData, callback, mode});
   MXUser_AcquireExclLock(lock);
   // Appends at the tail, so consumers are called in order of registration. With A registered,
   // adding B sets B.prev to A, B.next to the head, A.next to B and the head's prev to B.
   c->links.prev = s.consumers.prev;
   c->links.next = &s.consumers;
   s.consumers.prev->next = &c->links;
   s.consumers.prev = &c->links;
   MXUser_ReleaseExclLock(lock);
   return c;
}

SoundMuxConsumer *SoundMux_RegisterConsumer(void *userData, SoundMuxConsumerCb callback,
                                            uint32_t mode)
{
   return SoundMux_RegisterConsumerMulti(0, userData, callback, mode);
}

void SoundMux_DeregisterConsumerMulti(uint32_t slot, SoundMuxConsumer *consumer)
{
   Slot &s = slotAt(slot);
   MXUserExclLock *lock = slotLock(s);
   if (consumer == nullptr || lock == nullptr) {
      return;
   }
   // Deliveries hold this lock while they run callbacks, so once it is acquired none is running
   // for this consumer, and after the unlinking none can start.
   MXUser_AcquireExclLock(lock);
   consumer->links.prev->next = consumer->links.next;
   consumer->links.next->prev = consumer->links.prev;
   MXUser_ReleaseExclLock(lock);
   delete consumer;
}

void SoundMux_DeregisterConsumer(SoundMuxConsumer *consumer)
{
   SoundMux_DeregisterConsumerMulti(0, consumer);
}

// Runs the callbacks with the slot's lock held: a slow one delays registration and other
// deliveries on the slot, and one must not register or deregister there. On a slot that is off the
// data is dropped silently.
void SoundMux_DataMulti(uint32_t slot, uint32_t rate, uint32_t sampleSize, uint32_t containerSize,
                        uint32_t channels, uint64_t timestampUs, const uint8_t *data, size_t length,
                        uint32_t mode)
{
   Slot &s = slotAt(slot);
   MXUserExclLock *lock = slotLock(s);
   if (lock == nullptr) {
      return;
   }
   MXUser_AcquireExclLock(lock);
   for (SoundLibLinks *l = s.consumers.next; l != &s.consumers; l = l->next) {
      auto *c = reinterpret_cast<SoundMuxConsumer *>(l);
      if (c->mode == mode) {
         c->callback(c->userData, rate, sampleSize, containerSize, channels, timestampUs, data,
                     length);
      }
   }
   MXUser_ReleaseExclLock(lock);
}

void SoundMux_Data(uint32_t rate, uint32_t sampleSize, uint32_t containerSize, uint32_t channels,
                   uint64_t timestampUs, const uint8_t *data, size_t length, uint32_t mode)
{
   SoundMux_DataMulti(0, rate, sampleSize, containerSize, channels, timestampUs, data, length,
                      mode);
}

SoundLibBackend *SoundMux_CreateBackendMulti(uint32_t slot, SoundLibBackend *backend)
{
   // With the slot off the back end comes back unwrapped, so powering the slot on later does not
   // route its streams to consumers.
   if (slotLock(slotAt(slot)) == nullptr || backend == nullptr) {
      return backend;
   }
   auto *b = soundlib::make<MuxBackend>();
   SoundLib_InitBackend(b, &kMuxBackendOps, backend->name, backend->api);
   b->wrapped = backend;
   b->slot = slot;
   return b;
}

SoundLibBackend *SoundMux_CreateBackend(SoundLibBackend *backend)
{
   return SoundMux_CreateBackendMulti(0, backend);
}

} // extern "C"
