/*
 * Klc events: producers queue records on one of the instance's 32 slots (0 for the host, 1-31
 * for plug-in ids) under the instance lock and ask for dispatch after releasing their locks.
 * A slot is dispatched inline, through the host's poll loop (deferred) or by its own thread;
 * within a slot callbacks run one at a time, in queue order, with no channel-layer lock held.
 */
#pragma once

#include "klcList.h"
#include "klcObject.h"
#include "klcPooled.h"
#include "userlock.h"
#include "vthreadBase.h"

#include <atomic>
#include <cstdint>

struct KlcInstance;

enum KlcEventKind : uint32_t {
   kKlcEvListenerOnConnect = 1,
   kKlcEvListenerOnPeerOpen = 2,
   kKlcEvListenerOnClose = 4,
   kKlcEvChannelOnOpen = 8,
   kKlcEvChannelOnClose = 16,
   kKlcEvChannelOnSendComplete = 64,
   kKlcEvChannelOnDelivered = 128,
   kKlcEvChannelOnRecv = 256,
   kKlcEvSessionOnError = 512,
   kKlcEvListenerOnDisconnect = 1024,
   kKlcEvSessionOnClose = 2048,
   kKlcEvChannelOnPause = 4096,
   kKlcEvChannelOnResume = 8192,
};

constexpr uint32_t kKlcEventSlotCount = 32;

// Buffer modes of a ChannelOnRecv record (its eventData).
enum KlcRecvBufMode : uint32_t {
   kKlcRecvModeLibrary = 0, // a KlcRecvBuf; the payload follows its header
   kKlcRecvModeCaller = 1,  // the user's own buffer
   kKlcRecvModeHeap = 2,    // a heap block of a raw channel
};

using KlcEventCb = void (*)(uint32_t seqNo, uint32_t kind, KlcObject *object1, KlcObject *object2,
                            void *recvBuf, uint64_t length, uintptr_t eventData);

struct KlcEvent : KlcPooled<KlcEvent> {
   KlcLink link;
   uint32_t seqNo;
   uint32_t event;
   KlcObject *object1;
   KlcObject *object2;
   void *recvBuf;
   uint64_t length;
   uintptr_t eventData;
   KlcEventCb eventCb;
};

struct KlcEventSlot {
   KlcLink events; // newest at the head, oldest at the tail
   std::atomic<uint32_t> running{0};
   bool hasThread = false;
   VThreadID thread = 0;
   std::atomic<bool> deferred{false};
   std::atomic<bool> onThread{false};
   std::atomic<uint32_t> dispatching{0};
   std::atomic<uint32_t> quiet{0};
   // Guards the list together with the instance lock so that the slot's thread can wait on it.
   MXUserExclLock *lock = nullptr;
   MXUserCondVar *cond = nullptr;
};

// Open result of ChannelOnOpen and send result of ChannelOnSendComplete.
struct KlcOpenChanAck {
   uint32_t channelId;
   uint32_t status;
   uint32_t dataLen;
   void *data;
};
struct KlcSendCompleteEventData : KlcPooled<KlcSendCompleteEventData> {
   void *buf;
   uint32_t len;
   uint32_t status;
   uint32_t msgId;
   void *msgClientData;
};
KlcOpenChanAck *KlcCreateOpenChanAck(uint32_t channelId, uint32_t status, const void *data,
                                     uint32_t dataLen);
void KlcDestroyOpenChanAck(KlcOpenChanAck *ack);
KlcSendCompleteEventData *KlcCreateSendCompleteEventData(void *buf, uint32_t len, uint32_t status,
                                                         uint32_t msgId, void *msgClientData);
void KlcDestroySendCompleteEventData(KlcSendCompleteEventData *data);

// Creates the slot locks and takes the slot modes from the instance flags.
void KlcInitEventSlots(KlcInstance *instance);
// Caller holds the instance lock. References object1 and object2 (tag 19) while queued.
void KlcQueueEvent(KlcInstance *instance, uint32_t slot, uint32_t kind, KlcObject *object1,
                   KlcObject *object2, void *recvBuf, uint64_t length, uintptr_t eventData,
                   KlcEventCb eventCb);
// Asks for dispatch of every slot in use; from a thread holding no channel-layer lock.
void KlcDispatchEvents(KlcInstance *instance);
void KlcDoDispatchEvents(KlcInstance *instance, uint32_t slot);
// Mode 1 wakes the slot threads that have work, mode 0 stops them.
void KlcDispatchEventPollWake(KlcInstance *instance, int mode);
void KlcStopDispatchEventPoll(KlcInstance *instance);
// Joins the stopped slot threads.
void KlcCleanupDispatchEventPoll(KlcInstance *instance);
// Destroys slot locks and condition variables (instance destruction).
void KlcUninitDispatchEventPoll(KlcInstance *instance);

// Caller holds the instance lock: moves the records about object (any when null) whose kind is
// in kindMask (any when 0) to out, in order.
void KlcPurgeEventsBegin(KlcInstance *instance, KlcObject *object, uint32_t kindMask, KlcLink *out);
// Without locks: drops the purged records' references and frees them with their data.
void KlcPurgeEventsComplete(KlcLink *purged);

// Frees a record's data by kind (ChannelOnRecv's buffer is not data).
void KlcDestroyEventData(uint32_t kind, uintptr_t eventData);
// Gives a delivered or dropped ChannelOnRecv buffer back by its mode.
void KlcFreeRecvBufByMode(void *recvBuf, uint32_t mode);
