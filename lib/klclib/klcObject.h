/*
 * The Klc object model: every object that outlives a call starts with a common header (magic,
 * reference count, token, client data, per-reason reference counters) and is reference counted
 * under named tags, so a dump shows who holds it. Objects leave the library only as tokens:
 * 32-bit values (kind in bits 0-3, bit 4 set, address bits 5-11, a 20-bit counter in bits
 * 12-31) resolved through three global token maps, each an 8-byte-key HashMap under its own
 * innermost lock. A token whose object is being destroyed no longer resolves.
 */
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t kKlcMagicInstance = 0xC7700C77;
constexpr uint32_t kKlcMagicListener = 0xC7711C77;
constexpr uint32_t kKlcMagicChannel = 0xC7722C77;
constexpr uint32_t kKlcMagicSession = 0xC7733C77;
constexpr uint32_t kKlcMagicSendCompletionContext = 0xC7744C77;
constexpr uint32_t kKlcMagicOpenChan = 0xC7755C77;
constexpr uint32_t kKlcMagicMsg = 0xC7766C77;
constexpr uint32_t kKlcMagicRecvCompletionContext = 0xC7777C77;
constexpr uint32_t kKlcMagicSendBatch = 0xC7788C77;
constexpr uint32_t kKlcMagicMsgChannel = 0xC7799C77;
constexpr uint32_t kKlcMagicNode = 0xFF0178EC;
constexpr uint32_t kKlcMagicHub = 0xFF0278EC;
constexpr uint32_t kKlcMagicListenNode = 0xFF1178EC;
constexpr uint32_t kKlcMagicListenHub = 0xFF1278EC;
constexpr uint32_t kKlcMagicChannelNode = 0xFF2178EC;
constexpr uint32_t kKlcMagicChannelHub = 0xFF2278EC;
constexpr uint32_t kKlcMagicProxyMsgChannel = 0xFF3278EC;

// Reference tags (reasons); the names are in KlcDebugTagToString.
enum KlcTag : uint32_t {
   kKlcTagDiag = 0,
   kKlcTagCreation = 1,
   kKlcTagGetHandleFromToken = 2,
   kKlcTagExternal = 3,
   kKlcTagSnapshot = 4,
   kKlcTagFuncOpenChanTimeoutCb = 5,
   kKlcTagFuncActivateListener = 6,
   kKlcTagFuncSessionTransportSendComplete = 7,
   kKlcTagFuncScheduleHeadMsgFromChannel = 8,
   kKlcTagFuncCleanupMessageTree = 9,
   kKlcTagFindSessionFromId = 10,
   kKlcTagFindZombieSessionFromId = 11,
   kKlcTagFindListenerFromNameAndId = 12,
   kKlcTagFindChannelFromSession = 13,
   kKlcTagChildOpenChan = 14,
   kKlcTagChildMsg = 15,
   kKlcTagChildListener = 16,
   kKlcTagChildChannel = 17,
   kKlcTagChildSession = 18,
   kKlcTagEvent = 19,
   kKlcTagEventOnError = 20,
   kKlcTagEventData = 21,
   kKlcTagDispatchEvents = 22,
   kKlcTagDispatchEventsPoll = 23,
   kKlcTagPurgeEvents = 24,
   kKlcTagSendCompletionContext = 25,
   kKlcTagOpenChanTimeout = 26,
   kKlcTagAsyncRead = 27,
   kKlcTagAsyncReRead = 28,
   kKlcTagPerfPoll = 29,
   kKlcTagFuncCloseChannelInt = 30,
   kKlcTagDispatchSendQueuesPeriodicPoll = 31,
   kKlcTagRttPoll = 32,
   kKlcTagSendMsg = 33,
   kKlcTagDeferredDispatchSendQueues = 34,
   kKlcTagDispatchSendPoll = 35,
   kKlcTagDispatchEventPoll = 36,
   kKlcTagDestroy = 37,
   kKlcTagMainInstance = 38,
   kKlcTagBandwidthStatsLoggingPoll = 39,
   kKlcTagSendQueue = 40,
   kKlcTagSendTree = 41,
   kKlcTagMptMsg = 42,
   kKlcTagProbePoll = 43,
   kKlcTagFuncSessionTransportCancelIo = 44,
   kKlcTagCancelRecvBuffer = 45,
   kKlcTagAsockBackend = 46,
   kKlcTagCtrlKeepAlive = 47,
   kKlcTagAsockBeErrorHandler = 48,
   kKlcTagAsockBeRecvComplete = 49,
   kKlcTagSessionOnCloseEvent = 50,
   kKlcTagCloseSessionChannelCleanup = 51,
   kKlcTagPurgeMptSendQueue = 52,
   kKlcTagPurgeSendQueue = 53,
   kKlcTagPurgeChannelSendQueues = 54,
   kKlcTagAsockBeGeneric = 55,
   kKlcTagAsockBeSnapshot = 56,
   kKlcTagAsockBeKeepaliveTimerCb = 57,
   kKlcTagAsockBeSessionParent = 58,
   kKlcTagAsockBeAsockApi = 59,
   kKlcTagAsockBeInAsockCb = 60,
   kKlcTagFuncSend = 61,
   kKlcTagReleaseMsg = 62,
   kKlcTagTransportSwitchPollCb = 63,
   kKlcTagDeferredAcksPollCb = 64,
   kKlcTagGetNwStats = 65,
   kKlcTagSessionCleanupTasks = 66,
   kKlcTagSessionCloseNCDeclinedChannels = 67,
   kKlcTagSessionSendMPTAcks = 68,
   kKlcTagSessionCloseSeq = 69,
   kKlcTagTransportSetup = 70,   // held while the transport hands out setup data
   kKlcTagRawChannelAccept = 71, // held on channel and request while a raw channel is accepted
};
constexpr uint32_t kKlcTagCount = 72;

// Token kinds (bits 0-3 of a token).
enum KlcHandleType : uint32_t {
   kKlcHandleInstance = 0,
   kKlcHandleListener = 1,
   kKlcHandleChannel = 2,
   kKlcHandleSession = 3,
   kKlcHandleHub = 4,
   kKlcHandleListenHub = 5,
   kKlcHandleChannelHub = 6,
   kKlcHandleNode = 7,
   kKlcHandleListenNode = 8,
   kKlcHandleChannelNode = 9,
   kKlcHandleRawChannel = 10,
   kKlcHandleProxyMsgChannel = 11,
};
constexpr uint32_t kKlcHandleTypeMax = 11;
constexpr uint32_t kKlcTokenMapCount = 3;

struct KlcObject {
   uint32_t magic = 0;
   std::atomic<uint32_t> refCount{0};
   uintptr_t tokenHandle = 0;
   void *clientData = nullptr;
   std::atomic<uint32_t> *tags = tagCounts;
   std::atomic<uint32_t> tagCounts[kKlcTagCount] = {};

   KlcObject(uint32_t kindMagic, void *data) : magic(kindMagic), clientData(data)
   {
      refCount.store(1);
      tags[kKlcTagCreation].store(1);
   }
   KlcObject(const KlcObject &) = delete;
   KlcObject &operator=(const KlcObject &) = delete;
};

// Whether a magic names a reference-counted kind that KlcAddRefAny knows.
bool KlcIsKnownMagic(uint32_t magic);

// One more reference under tag (atomic; no lock).
void KlcAddRefObject(KlcObject *object, uint32_t tag);
// By magic; an unknown magic stops the process.
void KlcAddRefAny(KlcObject *object, uint32_t tag);
// Drops one reference under tag; true when it was the last (the caller destroys).
bool KlcDropRef(KlcObject *object, uint32_t tag);
// Drops one reference under tag when it is not the last (no lock needed); false, with nothing
// changed, when it would be the last, which the caller then drops under its owner's lock.
bool KlcDropRefIfNotLast(KlcObject *object, uint32_t tag);
// Drops a tag-3 (caller) reference only when one is held; false otherwise.
bool KlcTryDropExternalRef(KlcObject *object);
// By magic: the kind's release (locks, unlinking and destruction on the last reference).
void KlcReleaseAny(KlcObject *object, uint32_t tag);

// ---- Token maps ----

uint32_t KlcGetMappedHandleType(uint32_t kind);
bool KlcCreateHandleToTokenMap(uint32_t index);
void KlcDestroyHandleToTokenMaps();
// Seeds the token counters' generator (main instance creation); freed by
// KlcDestroyHandleToTokenMaps.
void KlcSeedTokenRandom();
// Registers object under a new token of kind; sets object->tokenHandle on success.
bool KlcAddTokenToHandleMapping(uint32_t kind, KlcObject *object, uint32_t id, const char *name);
// Whether token resolves; with out, one reference under tag is handed out.
bool KlcGetHandleFromTokenInt(uintptr_t token, uint32_t tag, const char *caller, KlcObject **out);
void KlcRemoveTokenFromHandleMapping(uintptr_t token, const char *caller);
// Entries of a map (for dumps and checks), and the most it has held.
uint32_t KlcTokenMapCount(uint32_t index);
uint32_t KlcTokenMapMaxCount(uint32_t index);

struct KlcTokenEntryView {
   uintptr_t token;
   KlcObject *object;
   uint32_t id;
   const char *name;
};
// Calls fn for every entry of map index under its lock (fn must not call into the maps).
void KlcIterateTokenMap(uint32_t index, void (*fn)(const KlcTokenEntryView &, void *), void *data);

// Resolves a token to an object of the given magic with a reference under tag, or null.
KlcObject *KlcResolveToken(uintptr_t token, uint32_t magic, uint32_t tag, const char *caller);

template <class T>
T *KlcResolve(const void *handle, uint32_t magic, uint32_t tag, const char *caller)
{
   return static_cast<T *>(
       KlcResolveToken(reinterpret_cast<uintptr_t>(handle), magic, tag, caller));
}
