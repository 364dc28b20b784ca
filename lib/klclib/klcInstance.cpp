// Klc instances: KLCLIB_Init and KLCLIB_Uninit, the shared main instance and destruction.

#include "klcInstance.h"
#include "klcTransport.h"

#include "klcDebug.h"
#include "klcLoader.h"
#include "klcLog.h"
#include "klcPerfDb.h"
#include "klcSession.h"
#include "klcVChanValidate.h"
#include "vlkAssert.h"
#include "vthread.h"

#include <cstring>

namespace {

constexpr uint32_t kKnownFlags = 0x1FF;

MXUserExclLock *gGlobalLock = nullptr;
KlcInstance *gMain = nullptr;
uint32_t gMainInitCount = 0;
// Instances created and not yet uninitialised (the main one once).
uint32_t gLiveInstances = 0;

MXUserExclLock *globalLock()
{
   return MXUser_CreateSingletonExclLockInt(&gGlobalLock, "klcGlobalLock", kKlcGlobalLockRank);
}

class GlobalGuard {
 public:
   GlobalGuard() : lock_(globalLock()) { MXUser_AcquireExclLock(lock_); }
   ~GlobalGuard() { MXUser_ReleaseExclLock(lock_); }
   GlobalGuard(const GlobalGuard &) = delete;
   GlobalGuard &operator=(const GlobalGuard &) = delete;

 private:
   MXUserExclLock *lock_;
};

bool validFlags(uint32_t f)
{
   if ((f & KLC_INSTANCE_FLAG_DEFER_EVENTS) != 0 && (f & KLC_INSTANCE_FLAG_EVENT_THREAD) != 0) {
      return false;
   }
   if ((f & KLC_INSTANCE_FLAG_DEFER_SENDS) != 0 && (f & KLC_INSTANCE_FLAG_SEND_THREAD) != 0) {
      return false;
   }
   return (f & KLC_INSTANCE_FLAG_EVENT_THREAD) == 0 || (f & KLC_INSTANCE_FLAG_MAIN) != 0;
}

void destroyInstance(KlcInstance *instance)
{
   KLC_INFO("Instance destroyed (0x%p | 0x%p), name: %s\n", static_cast<void *>(instance),
            reinterpret_cast<void *>(instance->tokenHandle), instance->name.c_str());
   if (instance->events.onDestroy != nullptr) {
      KLC_DEBUG("Dispatching instance on destroy event, name: %s instance: 0x%p\n",
                instance->name.c_str(), static_cast<void *>(instance));
      instance->events.onDestroy(KlcHandleOf(instance), instance->clientData);
   }
   KlcUninitDispatchEventPoll(instance);
   MXUser_DestroyRecLock(instance->lock);
   delete instance;
}

KlcInstance *newInstance(uint32_t flags, void *clientData, const char *name,
                         const KlcInstanceBe *be, const KlcInstanceEvents *events)
{
   auto *instance = new KlcInstance(clientData);
   instance->flags = flags;
   instance->perfCounters =
       (flags & KLC_INSTANCE_FLAG_MAIN) != 0 && (flags & KLC_INSTANCE_FLAG_PERF_COUNTERS) != 0;
   instance->lock = MXUser_CreateRecLock("klcInstance", kKlcInstanceLockRank);
   KlcListInit(&instance->listeners);
   KlcListInit(&instance->sessions);
   KlcListInit(&instance->zombies);
   instance->name.assign(name, strnlen(name, 255));
   if (be != nullptr) {
      instance->instanceBe = *be;
   }
   if (events != nullptr) {
      instance->events = *events;
   }
   KlcInitEventSlots(instance);
   return instance;
}

void freeUnregistered(KlcInstance *instance)
{
   KlcUninitDispatchEventPoll(instance);
   MXUser_DestroyRecLock(instance->lock);
   delete instance;
}

// Events and sends are dispatched inline from now on.
void clearDeferral(KlcInstance *instance)
{
   KlcInstanceLock guard(instance);
   instance->flags.fetch_and(~(KLC_INSTANCE_FLAG_DEFER_EVENTS | KLC_INSTANCE_FLAG_DEFER_SENDS));
   instance->instanceBe.pollCallback = nullptr;
   instance->slots[0].deferred = false;
}

void stopDispatch(KlcInstance *instance)
{
   KlcStopDispatchEventPoll(instance);
   KlcCleanupDispatchEventPoll(instance);
}

// An instance was uninitialised: after the last one no session is left to open and run the
// delayed clean-up, so what the last sessions left there (their transports closed) goes now.
void lastInstanceGone()
{
   {
      GlobalGuard guard;
      if (gLiveInstances > 0) {
         gLiveInstances--;
      }
      if (gLiveInstances > 0) {
         return;
      }
   }
   KlcCleanupCancelledRecvCompletionContexts();
   KlcCleanupCancelledSendCompletionContexts();
}

} // namespace

void KlcAddRefInstance(KlcInstance *instance, uint32_t tag, const char *)
{
   KlcAddRefObject(instance, tag);
}

void KlcReleaseInstance(KlcInstance *instance, uint32_t tag, const char *caller)
{
   if (!KlcDropRef(instance, tag)) {
      return;
   }
   KlcRemoveTokenFromHandleMapping(instance->tokenHandle, caller);
   if (instance->perfDb != nullptr) {
      KlcPerfCountersDestroyDb(instance);
   }
   destroyInstance(instance);
}

KlcInstance *KlcGetMainInstance()
{
   GlobalGuard guard;
   if (gMain == nullptr) {
      return nullptr;
   }
   if (gMainInitCount == 0) {
      KLC_DEBUG("%s: KLC Main Instance is about to be destroyed.\n", __func__);
   }
   KlcAddRefInstance(gMain, kKlcTagMainInstance, __func__);
   return gMain;
}

bool KlcHasMainInstance()
{
   GlobalGuard guard;
   return gMain != nullptr;
}

KlcStatus KLCLIB_Init(uint32_t flags, void *clientData, const char *name,
                      const KlcInstanceBe *instanceBe, const KlcInstanceEvents *events,
                      KlcInstanceHandle *out)
try {
   flags &= kKnownFlags;
   bool main = (flags & KLC_INSTANCE_FLAG_MAIN) != 0;
   // The layer starts threads of its own: the thread table must exist (keeps a host's setup).
   VThread_Init(VThreadBase_CurName());
   if (main) {
      GlobalGuard guard;
      if (gMain != nullptr) {
         if (gMainInitCount == 0) {
            KLC_ERROR("%s: KLC Main Instance is about to be destroyed.\n", __func__);
            return KLC_STATUS_INVALID_STATE;
         }
         if (out == nullptr) {
            KLC_ERROR("Failed to initialise klc instance, invalid arg\n");
            return KLC_STATUS_INVALID_ARG;
         }
         gMainInitCount++;
         *out = KlcHandleOf(gMain);
         KLC_INFO("KLC Main Instance is already initialised.\n");
         return KLC_STATUS_SUCCESS;
      }
      KlcDebugInit();
      KlcLogInit();
   } else {
      KlcDebugInit();
   }
   if (name == nullptr || out == nullptr || !validFlags(flags)) {
      KLC_ERROR("Failed to initialise klc instance, invalid arg\n");
      return KLC_STATUS_INVALID_ARG;
   }
   KlcInstance *instance = newInstance(flags, clientData, name, instanceBe, events);
   if (main) {
      GlobalGuard guard;
      if (gMain != nullptr) {
         // Another thread created the main instance meanwhile: share it.
         freeUnregistered(instance);
         gMainInitCount++;
         *out = KlcHandleOf(gMain);
         return KLC_STATUS_SUCCESS;
      }
      KlcSeedTokenRandom();
      const char *failure = nullptr;
      uint32_t idx = 0;
      for (; idx < kKlcTokenMapCount && failure == nullptr; idx++) {
         if (!KlcCreateHandleToTokenMap(idx)) {
            failure = "map";
         }
      }
      if (failure != nullptr) {
         KLC_ERROR("%s: Failed calling KlcCreateHandleToTokenMap(idx=%d) for instance "
                   "handle=0x%p, name=%s\n",
                   __func__, static_cast<int>(idx - 1), static_cast<void *>(instance), name);
      } else if (!KlcAddTokenToHandleMapping(kKlcHandleInstance, instance, 1,
                                             instance->name.c_str())) {
         failure = "token";
         KLC_ERROR("%s: Failed calling KlcAddTokenToHandleMapping() for instance:0x%p, "
                   "name=%s\n",
                   __func__, static_cast<void *>(instance), name);
      } else if ((flags & (KLC_INSTANCE_FLAG_PROXY_FORWARDER | KLC_INSTANCE_FLAG_CLIENT_ROLE)) ==
                     0 &&
                 !VChanValidate_Init(KlcLog_VChanValidate)) {
         failure = "validate";
         KLC_ERROR("%s: VChanValidate_Init() failed for main instance:0x%p, name=%s\n", __func__,
                   static_cast<void *>(instance), name);
         KlcRemoveTokenFromHandleMapping(instance->tokenHandle, __func__);
      }
      if (failure != nullptr) {
         freeUnregistered(instance);
         KlcDestroyHandleToTokenMaps();
         return KLC_STATUS_INVALID_STATE;
      }
      gMainInitCount = 1;
      gMain = instance;
      gLiveInstances++;
   } else if (!KlcAddTokenToHandleMapping(kKlcHandleInstance, instance, 1,
                                          instance->name.c_str())) {
      KLC_ERROR("%s: Failed calling KlcAddTokenToHandleMapping() for instance:0x%p, name=%s\n",
                __func__, static_cast<void *>(instance), name);
      freeUnregistered(instance);
      return KLC_STATUS_FAILURE;
   } else {
      GlobalGuard guard;
      gLiveInstances++;
   }
   *out = KlcHandleOf(instance);

   if (main) {
      KlcCfg_Initialise();
      if ((flags & KLC_INSTANCE_FLAG_LOAD_EXTENSIONS) != 0) {
         if (KLCLDR_Init()) {
            KLC_INFO("KLC loader initialised\n");
         } else {
            KLC_WARN("Failed to initialise KLC loader\n");
         }
      }
      if (KlcPerfCountersCreateDb() != kKlcPerfOk) {
         KLC_ERROR("Failed to create global performance counters database\n");
      }
   }
   KLC_INFO("Instance created (0x%p | 0x%p), name: %s, main: %s, protocol version: %d.%d, API "
            "version: %d.%d, defer event disp: %s, defer send disp: %s, defer event thread disp: "
            "%s, defer send thread disp: %s, load extensions: %s, flags: 0x%x, config enable "
            "perf counters: %s\n",
            static_cast<void *>(instance), reinterpret_cast<void *>(instance->tokenHandle),
            instance->name.c_str(), KlcBoolText(main), 3, 0, kKlcApiVersionMajor,
            kKlcApiVersionMinor, KlcBoolText((flags & KLC_INSTANCE_FLAG_DEFER_EVENTS) != 0),
            KlcBoolText((flags & KLC_INSTANCE_FLAG_DEFER_SENDS) != 0),
            KlcBoolText((flags & KLC_INSTANCE_FLAG_EVENT_THREAD) != 0),
            KlcBoolText((flags & KLC_INSTANCE_FLAG_SEND_THREAD) != 0),
            KlcBoolText((flags & KLC_INSTANCE_FLAG_LOAD_EXTENSIONS) != 0), flags,
            KlcBoolText(instance->perfCounters));
   if (KlcDebugDumpActive(1)) {
      KlcDebugDumpInstance(instance);
   }
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_Uninit(KlcInstanceHandle handle)
try {
   auto *instance =
       KlcResolve<KlcInstance>(handle, kKlcMagicInstance, kKlcTagGetHandleFromToken, __func__);
   if (instance == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   bool main = KlcIsMainInstance(instance);
   if (KlcDebugDumpActive(1)) {
      KlcDebugDumpInstance(instance);
   }
   if (main) {
      {
         GlobalGuard guard;
         uint32_t before = gMainInitCount;
         if (gMainInitCount > 0) {
            gMainInitCount--;
         }
         if (before != 1) {
            KLC_INFO("Klc MainInstance HandleRefCount dropped to: %u. Klc MainInstance is not "
                     "Uninitialized yet.\n",
                     gMainInitCount);
            KlcReleaseInstance(instance, kKlcTagGetHandleFromToken, __func__);
            return KLC_STATUS_SUCCESS;
         }
      }
      clearDeferral(instance);
      KlcLogUninit();
      uint32_t flags = instance->flags.load();
      if ((flags & KLC_INSTANCE_FLAG_LOAD_EXTENSIONS) != 0) {
         KLCLDR_Shutdown();
         KLCLDR_Uninit();
      }
      if (VChanValidate_IsEnabled() &&
          (flags & (KLC_INSTANCE_FLAG_PROXY_FORWARDER | KLC_INSTANCE_FLAG_CLIENT_ROLE)) == 0) {
         KLC_TRACE("Summary of VChanAllowList for instance: %s\n", instance->name.c_str());
         VChanValidate_DumpVChanAllowList(kKlcLogTrace, __func__);
      }
      VChanValidate_Uninit();
      stopDispatch(instance);
      KlcCleanupZombies(instance);
      KLC_INFO("Instance released, name: %s, main: %s, flags: 0x%x, instance: 0x%p\n",
               instance->name.c_str(), "true", instance->flags.load(),
               static_cast<void *>(instance));
      {
         GlobalGuard guard;
         instance->flags.fetch_and(~KLC_INSTANCE_FLAG_MAIN);
         gMain = nullptr;
         KlcReleaseInstance(instance, kKlcTagCreation, __func__);
         KlcReleaseInstance(instance, kKlcTagGetHandleFromToken, __func__);
         KlcDestroyHandleToTokenMaps();
      }
      lastInstanceGone();
      return KLC_STATUS_SUCCESS;
   }
   clearDeferral(instance);
   stopDispatch(instance);
   KlcCleanupZombies(instance);
   KLC_INFO("Instance released, name: %s, main: %s, flags: 0x%x, instance: 0x%p\n",
            instance->name.c_str(), "false", instance->flags.load(), static_cast<void *>(instance));
   KlcReleaseInstance(instance, kKlcTagCreation, __func__);
   KlcReleaseInstance(instance, kKlcTagGetHandleFromToken, __func__);
   lastInstanceGone();
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_AddRefInstance(KlcInstanceHandle handle)
{
   return KlcResolve<KlcInstance>(handle, kKlcMagicInstance, kKlcTagExternal, __func__) != nullptr
              ? KLC_STATUS_SUCCESS
              : KLC_STATUS_FAILURE;
}

KlcStatus KLCLIB_ReleaseInstance(KlcInstanceHandle handle)
try {
   auto *instance =
       KlcResolve<KlcInstance>(handle, kKlcMagicInstance, kKlcTagGetHandleFromToken, __func__);
   if (instance == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   bool held = KlcTryDropExternalRef(instance);
   KlcReleaseInstance(instance, kKlcTagGetHandleFromToken, __func__);
   return held ? KLC_STATUS_SUCCESS : KLC_STATUS_FAILURE;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

bool KLCLIB_IsLogLevelActive(uint32_t level)
{
   return IsLogLevelActive(level);
}
