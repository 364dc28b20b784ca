// Event queueing, the three ways of dispatching a slot, slot threads and purges.

#include "klcEvent.h"

#include "klcDebug.h"
#include "klcInstance.h"
#include "klcIntf.h"
#include "klcLog.h"
#include "klcOpenChan.h"
#include "klcWire.h"
#include "str.h"
#include "util.h"
#include "vlkAssert.h"
#include "vthread.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kDispatchThreadName = "KLC dispatch event";

struct SlotRef {
   KlcInstance *instance;
   uint32_t slot;
};

uint32_t slotsInUse()
{
   int32_t max = KLCLIB_GetMaxPluginId();
   if (max < 1) {
      return 1;
   }
   return static_cast<uint32_t>(max) < kKlcEventSlotCount ? static_cast<uint32_t>(max)
                                                          : kKlcEventSlotCount;
}

class SlotLock {
 public:
   explicit SlotLock(KlcEventSlot &slot) : lock_(slot.lock) { MXUser_AcquireExclLock(lock_); }
   ~SlotLock() { MXUser_ReleaseExclLock(lock_); }
   SlotLock(const SlotLock &) = delete;
   SlotLock &operator=(const SlotLock &) = delete;

 private:
   MXUserExclLock *lock_;
};

void freeRecord(KlcEvent *ev)
{
   if (ev->object1 != nullptr) {
      KlcReleaseAny(ev->object1, kKlcTagEvent);
   }
   if (ev->object2 != nullptr) {
      KlcReleaseAny(ev->object2, kKlcTagEvent);
   }
   if (ev->eventData != 0) {
      KlcDestroyEventData(ev->event, ev->eventData);
   }
   delete ev;
}

void dispatchThread(void *arg)
{
   auto *ref = static_cast<SlotRef *>(arg);
   KlcInstance *instance = ref->instance;
   uint32_t slotIdx = ref->slot;
   delete ref;
   KlcEventSlot &slot = instance->slots[slotIdx];

   KlcDoDispatchEvents(instance, slotIdx);
   MXUser_AcquireExclLock(slot.lock);
   while (slot.running.load() != 0) {
      while (slot.running.load() != 0 && KlcListEmpty(&slot.events)) {
         MXUser_WaitCondVarExclLock(slot.lock, slot.cond);
      }
      MXUser_ReleaseExclLock(slot.lock);
      KlcDoDispatchEvents(instance, slotIdx);
      MXUser_AcquireExclLock(slot.lock);
   }
   MXUser_ReleaseExclLock(slot.lock);
   KlcDoDispatchEvents(instance, slotIdx);
   KlcReleaseInstance(instance, kKlcTagDispatchEventPoll, __func__);
}

// Starts the slot's thread; on failure the slot falls back to deferred dispatch.
void initDispatchEventPoll(KlcInstance *instance, uint32_t slotIdx)
{
   KlcEventSlot &slot = instance->slots[slotIdx];
   char name[64];
   if (slotIdx == 0) {
      Str_Strcpy(name, kDispatchThreadName, sizeof name);
   } else {
      Str_Sprintf(name, sizeof name, "%s (plugin %d)", kDispatchThreadName,
                  static_cast<int>(slotIdx));
   }
   KlcAddRefInstance(instance, kKlcTagDispatchEventPoll, __func__);
   slot.running = 1;
   auto *ref = new SlotRef{instance, slotIdx};
   if (VThread_CreateThread(dispatchThread, ref, name, &slot.thread)) {
      slot.hasThread = true;
      return;
   }
   delete ref;
   slot.running = 0;
   KlcReleaseInstance(instance, kKlcTagDispatchEventPoll, __func__);
   slot.onThread = false;
   slot.deferred = true;
   if (slotIdx == 0) {
      instance->flags.fetch_and(~KLC_INSTANCE_FLAG_EVENT_THREAD);
      instance->flags.fetch_or(KLC_INSTANCE_FLAG_DEFER_EVENTS);
   }
   KLC_WARN("Failed to start event dispatch poll thread, instance: %s, plugin %d\n",
            instance->name.c_str(), static_cast<int>(slotIdx));
}

void deferredDispatchEvents(void *clientData)
{
   auto *ref = static_cast<SlotRef *>(clientData);
   KlcDoDispatchEvents(ref->instance, ref->slot);
   KlcReleaseInstance(ref->instance, kKlcTagDispatchEventsPoll, __func__);
   delete ref;
}

} // namespace

KlcOpenChanAck *KlcCreateOpenChanAck(uint32_t channelId, uint32_t status, const void *data,
                                     uint32_t dataLen)
{
   auto *ack = new KlcOpenChanAck{channelId, status, dataLen, nullptr};
   if (dataLen != 0) {
      ack->data = Util_Memdup(data, dataLen);
   }
   return ack;
}

void KlcDestroyOpenChanAck(KlcOpenChanAck *ack)
{
   free(ack->data);
   delete ack;
}

KlcSendCompleteEventData *KlcCreateSendCompleteEventData(void *buf, uint32_t len, uint32_t status,
                                                         uint32_t msgId, void *msgClientData)
{
   return new KlcSendCompleteEventData{{}, buf, len, status, msgId, msgClientData};
}

void KlcDestroySendCompleteEventData(KlcSendCompleteEventData *data)
{
   delete data;
}

void KlcDestroyEventData(uint32_t kind, uintptr_t eventData)
{
   switch (kind) {
   case kKlcEvListenerOnPeerOpen:
      KlcReleaseOpenChan(reinterpret_cast<KlcOpenChan *>(eventData), kKlcTagEventData);
      break;
   case kKlcEvChannelOnOpen:
      KlcDestroyOpenChanAck(reinterpret_cast<KlcOpenChanAck *>(eventData));
      break;
   case kKlcEvChannelOnSendComplete:
      KlcDestroySendCompleteEventData(reinterpret_cast<KlcSendCompleteEventData *>(eventData));
      break;
   case kKlcEvChannelOnRecv:
   case kKlcEvSessionOnError:
   case kKlcEvListenerOnDisconnect:
   case kKlcEvSessionOnClose:
      break;
   default:
      NOT_REACHED();
   }
}

void KlcFreeRecvBufByMode(void *recvBuf, uint32_t mode)
{
   if (mode == kKlcRecvModeLibrary) {
      KlcUntrackRecvBuf(static_cast<KlcRecvBuf *>(recvBuf));
      KlcReleaseRecvBuf(static_cast<KlcRecvBuf *>(recvBuf));
   } else if (mode == kKlcRecvModeHeap) {
      free(recvBuf);
   }
}

void KlcInitEventSlots(KlcInstance *instance)
{
   uint32_t flags = instance->flags.load();
   for (uint32_t i = 0; i < kKlcEventSlotCount; i++) {
      KlcEventSlot &slot = instance->slots[i];
      KlcListInit(&slot.events);
      slot.lock = MXUser_CreateExclLock("klcDispatchEventThread", 0);
      slot.cond = MXUser_CreateCondVarExclLock(slot.lock);
      if (i == 0) {
         slot.deferred = (flags & KLC_INSTANCE_FLAG_DEFER_EVENTS) != 0;
         slot.onThread = (flags & KLC_INSTANCE_FLAG_EVENT_THREAD) != 0;
      } else {
         slot.deferred = false;
         slot.onThread = true;
      }
   }
}

void KlcQueueEvent(KlcInstance *instance, uint32_t slotIdx, uint32_t kind, KlcObject *object1,
                   KlcObject *object2, void *recvBuf, uint64_t length, uintptr_t eventData,
                   KlcEventCb eventCb)
{
   VERIFY(slotIdx < kKlcEventSlotCount);
   auto *ev = new KlcEvent{};
   KlcListInit(&ev->link, ev);
   ev->seqNo = instance->queueSeqNo++;
   ev->event = kind;
   ev->object1 = object1;
   ev->object2 = object2;
   ev->recvBuf = recvBuf;
   ev->length = length;
   ev->eventData = eventData;
   ev->eventCb = eventCb;
   if (object1 != nullptr) {
      KlcAddRefAny(object1, kKlcTagEvent);
   }
   if (object2 != nullptr) {
      KlcAddRefAny(object2, kKlcTagEvent);
   }
   KlcEventSlot &slot = instance->slots[slotIdx];
   if (slot.onThread && !slot.deferred && !slot.hasThread) {
      initDispatchEventPoll(instance, slotIdx);
   }
   SlotLock guard(slot);
   KlcListInsertHead(&slot.events, &ev->link);
}

void KlcDoDispatchEvents(KlcInstance *instance, uint32_t slotIdx)
{
   KlcEventSlot &slot = instance->slots[slotIdx];
   KlcAddRefInstance(instance, kKlcTagDispatchEvents, __func__);
   for (;;) {
      uint32_t expected = 0;
      if (!slot.dispatching.compare_exchange_strong(expected, 1)) {
         slot.quiet = 0; // the running pass loops once more
         break;
      }
      MXUser_AcquireRecLock(instance->lock);
      slot.quiet = 1;
      for (;;) {
         KlcEvent *ev;
         {
            SlotLock guard(slot);
            if (KlcListEmpty(&slot.events)) {
               break;
            }
            ev = KlcListOwner<KlcEvent>(slot.events.prev);
            KlcListRemove(&ev->link);
         }
         MXUser_ReleaseRecLock(instance->lock);
         ev->eventCb(ev->seqNo, ev->event, ev->object1, ev->object2, ev->recvBuf, ev->length,
                     ev->eventData);
         freeRecord(ev);
         MXUser_AcquireRecLock(instance->lock);
      }
      slot.dispatching = 0;
      MXUser_ReleaseRecLock(instance->lock);
      if (slot.quiet.load() == 1) {
         break;
      }
   }
   KlcReleaseInstance(instance, kKlcTagDispatchEvents, __func__);
}

void KlcDispatchEvents(KlcInstance *instance)
{
   if (instance == nullptr || instance->magic != kKlcMagicInstance) {
      KLC_ERROR("Object does not match type: object: 0x%p, magic: 0x%x, type: %d\n",
                static_cast<void *>(instance), instance != nullptr ? instance->magic : 0,
                static_cast<int>(kKlcHandleInstance));
      KLC_ERROR("Dispatching events for instance - %p failed. Invalid magic number for "
                "instance.\n",
                static_cast<void *>(instance));
      return;
   }
   bool wake = false;
   uint32_t slots = slotsInUse();
   for (uint32_t i = 0; i < slots; i++) {
      KlcEventSlot &slot = instance->slots[i];
      if (slot.deferred) {
         bool inlineDispatch = false;
         {
            KlcInstanceLock guard(instance);
            if (instance->instanceBe.pollCallback == nullptr) {
               inlineDispatch = true;
            } else if (slot.dispatching.load() != 0) {
               slot.quiet = 0;
            } else if (!KlcListEmpty(&slot.events)) {
               KlcAddRefInstance(instance, kKlcTagDispatchEventsPoll, __func__);
               auto *ref = new SlotRef{instance, i};
               uint32_t status =
                   instance->instanceBe.pollCallback(deferredDispatchEvents, ref, 0, 0);
               if (status != 0) {
                  KLC_ERROR("Failed to add deferred dispatch events callback, instance: %s, "
                            "status: 0x%x\n",
                            instance->name.c_str(), status);
                  delete ref;
                  KlcReleaseInstance(instance, kKlcTagDispatchEventsPoll, __func__);
               }
            }
         }
         if (inlineDispatch) {
            KlcDoDispatchEvents(instance, i);
         }
      } else if (slot.onThread) {
         wake = true;
      } else {
         KlcDoDispatchEvents(instance, i);
      }
   }
   if (wake) {
      KlcDispatchEventPollWake(instance, 1);
   }
}

void KlcDispatchEventPollWake(KlcInstance *instance, int mode)
{
   KlcInstanceLock guard(instance);
   for (uint32_t i = 0; i < kKlcEventSlotCount; i++) {
      KlcEventSlot &slot = instance->slots[i];
      if (!slot.onThread) {
         continue;
      }
      if (mode == 0) {
         slot.onThread = false;
         if (i == 0) {
            instance->flags.fetch_and(~KLC_INSTANCE_FLAG_EVENT_THREAD);
         }
      }
      if (!slot.hasThread) {
         continue;
      }
      SlotLock slotGuard(slot);
      if (mode == 0) {
         slot.running = 0;
         MXUser_BroadcastCondVar(slot.cond);
      } else if (!KlcListEmpty(&slot.events) && slot.dispatching.load() == 0) {
         slot.running = 1;
         MXUser_BroadcastCondVar(slot.cond);
      }
   }
}

void KlcStopDispatchEventPoll(KlcInstance *instance)
{
   KlcDispatchEventPollWake(instance, 0);
}

void KlcCleanupDispatchEventPoll(KlcInstance *instance)
{
   for (KlcEventSlot &slot : instance->slots) {
      if (slot.hasThread) {
         VThread_DestroyThread(slot.thread);
         slot.hasThread = false;
         slot.thread = 0;
      }
   }
}

void KlcUninitDispatchEventPoll(KlcInstance *instance)
{
   for (KlcEventSlot &slot : instance->slots) {
      KlcLink purged;
      KlcListInit(&purged);
      {
         SlotLock guard(slot);
         while (!KlcListEmpty(&slot.events)) {
            KlcLink *l = slot.events.prev;
            KlcListRemove(l);
            KlcListInsertTail(&purged, l);
         }
      }
      KlcPurgeEventsComplete(&purged);
      MXUser_DestroyCondVar(slot.cond);
      MXUser_DestroyExclLock(slot.lock);
      slot.cond = nullptr;
      slot.lock = nullptr;
   }
}

void KlcPurgeEventsBegin(KlcInstance *instance, KlcObject *object, uint32_t kindMask, KlcLink *out)
{
   for (KlcEventSlot &slot : instance->slots) {
      SlotLock guard(slot);
      for (KlcLink *l = slot.events.prev; l != &slot.events;) {
         KlcLink *older = l->prev;
         auto *ev = KlcListOwner<KlcEvent>(l);
         bool about = object == nullptr || ev->object1 == object || ev->object2 == object;
         if (about && (kindMask == 0 || (ev->event & kindMask) != 0)) {
            KLC_DEBUG("Purging event, name: %s, seqNo: %d\n", KlcDebugEventToString(ev->event),
                      static_cast<int>(ev->seqNo));
            KlcListRemove(l);
            KlcListInsertTail(out, l);
         }
         l = older;
      }
   }
}

void KlcPurgeEventsComplete(KlcLink *purged)
{
   while (!KlcListEmpty(purged)) {
      auto *ev = KlcListOwner<KlcEvent>(purged->next);
      KlcListRemove(&ev->link);
      if (ev->event == kKlcEvChannelOnRecv && ev->recvBuf != nullptr) {
         KlcFreeRecvBufByMode(ev->recvBuf, static_cast<uint32_t>(ev->eventData));
      }
      freeRecord(ev);
   }
}
