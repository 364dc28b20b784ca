/*
 * The UDP proxy module: instances by handle, each a loopback TCP listener whose connections are
 * carried over Tolm (udpProxyConnection.cpp), and the module's log line writer. The module lock
 * guards the instance table, the handle counter and the log callback; an instance's own fields
 * change under its lock. Handles are looked up under the module lock and the instance is used
 * through a shared reference after it is released, so instance callbacks that call back into
 * the module never wait for the module lock while a clean-up holds it.
 */

#include "udpProxyInt.h"

#include "asyncProxySocket.h"
#include "fecAsyncSocketInt.h"
#include "fecSocketInt.h"
#include "log.h"
#include "str.h"
#include "util.h"
#include "vlkPoll.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>

namespace {

constexpr MX_Rank kInstanceLockRank = 2001;

struct Module {
   std::map<uint32_t, std::shared_ptr<UDPProxyInstance>> instances;
   std::atomic<UDPProxyLogCb> logFn{nullptr}; /* read without the lock by every log line */
   uint32_t nextHandle = 1;
};

Module &module()
{
   static Module *m = new Module; /* lives as long as the process, like its lock */
   return *m;
}

void freeInstance(UDPProxyInstance *inst);

void freeLater(void *data)
{
   freeInstance(static_cast<UDPProxyInstance *>(data));
}

/* Closes everything the instance holds and frees it. */
void destroyInstance(UDPProxyInstance *inst)
{
   const bool nested = MXUser_IsCurThreadHoldingRecLock(inst->lock);
   MXUser_AcquireRecLock(inst->lock);
   if (inst->listener != nullptr) {
      AsyncSocket *l = inst->listener;
      inst->listener = nullptr;
      AsyncSocket_Close(l);
   }
   UDPProxyCloseConnections(inst);
   if (inst->requestContext != nullptr && inst->releaseFn != nullptr) {
      inst->releaseFn(inst->requestContext);
   }
   inst->requestContext = nullptr;
   MXUser_ReleaseRecLock(inst->lock);
   /* Released from inside one of its own callbacks: the lock is still held further up. */
   if (nested && Poll_CB_RTime(freeLater, inst, 0, false, nullptr) == POLL_STATUS_OK) {
      return;
   }
   freeInstance(inst);
}

/* The instance of handle, or null (logged). */
std::shared_ptr<UDPProxyInstance> find(uint32_t handle, const char *fn)
{
   std::shared_ptr<UDPProxyInstance> inst;
   MXUser_AcquireRecLock(UDPProxyModuleLock());
   auto it = module().instances.find(handle);
   if (it != module().instances.end()) {
      inst = it->second;
   }
   MXUser_ReleaseRecLock(UDPProxyModuleLock());
   if (inst == nullptr) {
      UDPProxyLog(UDPPROXY_LOG_ERROR, fn, "No proxy instance for handle %d",
                  static_cast<int>(handle));
   }
   return inst;
}

/* Holds the instance's lock for a scope. */
class InstanceGuard {
 public:
   explicit InstanceGuard(UDPProxyInstance *inst) : lock_(inst->lock)
   {
      MXUser_AcquireRecLock(lock_);
   }
   ~InstanceGuard() { MXUser_ReleaseRecLock(lock_); }
   InstanceGuard(const InstanceGuard &) = delete;
   InstanceGuard &operator=(const InstanceGuard &) = delete;

 private:
   MXUserRecLock *lock_;
};

void listenerError(int error, AsyncSocket *asock, void *clientData)
{
   auto *inst = static_cast<UDPProxyInstance *>(clientData);
   UDPProxyLog(UDPPROXY_LOG_ERROR, "UDPProxyListenerError",
               "Loopback Listener error:%d ID:%d state:%s msg:%s", error, AsyncSocket_GetID(asock),
               UDPProxyStateName(AsyncSocket_GetState(asock)), AsyncSocket_Err2String(error));
   if (inst->listener == asock) {
      inst->listener = nullptr;
      AsyncSocket_Close(asock);
   }
}

void freeInstance(UDPProxyInstance *inst)
{
   MXUser_DestroyRecLock(inst->lock);
   delete inst;
}

/* The instance with its listener, or null (logged). */
UDPProxyInstance *makeInstance(uint32_t label)
{
   static const char kFn[] = "UDPProxy_Initialize";
   auto *inst = new UDPProxyInstance;
   inst->label = label;
   inst->lock = MXUser_CreateRecLock("udpProxyInstance", kInstanceLockRank);
   const AsyncSocketPollParams poll{0, inst->lock, POLL_CS_MAIN, nullptr};
   int err = 0;
   MXUser_AcquireRecLock(inst->lock);
   inst->listener = AsyncSocket_Listen("127.0.0.1", 0, UDPProxyClientConnected, inst, &poll, &err);
   int rc = ASOCKERR_SUCCESS;
   if (inst->listener == nullptr) {
      UDPProxyLog(UDPPROXY_LOG_ERROR, kFn, "Loopback Listener failed, error %d (%s)", err,
                  AsyncSocket_Err2String(err));
   } else if ((rc = AsyncSocket_SetErrorFn(inst->listener, listenerError, inst)) !=
              ASOCKERR_SUCCESS) {
      UDPProxyLog(UDPPROXY_LOG_ERROR, kFn, "AsyncSocket_SetErrorFn failed at %d", rc);
      AsyncSocket_Close(inst->listener);
      inst->listener = nullptr;
   }
   if (inst->listener == nullptr) {
      MXUser_ReleaseRecLock(inst->lock);
      freeInstance(inst);
      return nullptr;
   }
   inst->loopbackPort = static_cast<uint32_t>(AsyncSocket_GetPort(inst->listener));
   MXUser_ReleaseRecLock(inst->lock);
   UDPProxyLog(UDPPROXY_LOG_INFO, kFn, "Loopback listener socket 0x%p, ID %d, port = %d",
               static_cast<void *>(inst->listener), AsyncSocket_GetID(inst->listener),
               static_cast<int>(inst->loopbackPort));
   UDPProxyLog(UDPPROXY_LOG_NOTICE, kFn, "UDP proxy listening on local port %d...",
               static_cast<int>(inst->loopbackPort));
   return inst;
}

} // namespace

MXUserRecLock *UDPProxyModuleLock(void)
{
   static MXUserRecLock *lock;
   return MXUser_CreateSingletonRecLockInt(&lock, "udpProxy", 0);
}

void UDPProxyLog(int32_t level, const char *fn, const char *format, ...)
{
   va_list ap;
   va_start(ap, format);
   char *msg = Str_SafeVasprintf(nullptr, format, ap);
   va_end(ap);
   char *text = Str_SafeAsprintf(nullptr, "%s: %s", fn, msg);
   free(msg);
   const UDPProxyLogCb logFn = module().logFn.load();
   if (logFn != nullptr) {
      logFn(level, text);
   } else if (level > UDPPROXY_LOG_TRACE) {
      Log("[UDPProxy] %s\n", text);
   }
   free(text);
}

void UDPProxyAbortTolm(AsyncSocket *asock)
{
   FECSocket *fec = FECAsyncSocketGetFec(asock);
   if (fec != nullptr) {
      FECSocketLock(fec);
      if (fec->state != FEC_CLOSED) {
         FECSocketRSTClose(fec, "abort");
      }
      FECSocketUnlock(fec);
   }
   AsyncSocket_Close(asock);
}

const char *UDPProxyStateName(int state)
{
   static const char *const kNames[] = {"AsyncSocketListening", "AsyncSocketConnecting",
                                        "AsyncSocketConnected", "AsyncSocketCBCancelled",
                                        "AsyncSocketClosed",    "AsyncSocketConnectedRdOnly"};
   return state >= 0 && state < 6 ? kNames[state] : "?????????";
}

uint32_t UDPProxy_Initialize(uint32_t label, UDPProxyLogCb logFn)
try {
   MXUser_AcquireRecLock(UDPProxyModuleLock());
   Module &m = module();
   if (m.instances.empty()) {
      if (AsyncProxySocket_Init() != 0) {
         MXUser_ReleaseRecLock(UDPProxyModuleLock());
         UDPProxyLog(UDPPROXY_LOG_ERROR, "UDPProxy_Initialize", "AsyncProxySocket_Init failed.");
         return 0;
      }
      m.logFn = logFn;
   }
   /* The module lock stays held: a clean-up of the last instance cannot run in between. */
   UDPProxyInstance *raw = makeInstance(label);
   if (raw == nullptr) {
      if (m.instances.empty()) {
         AsyncProxySocket_Exit();
      }
      MXUser_ReleaseRecLock(UDPProxyModuleLock());
      return 0;
   }
   raw->handle = m.nextHandle++;
   if (m.nextHandle == 0) {
      m.nextHandle = 1;
   }
   const uint32_t handle = raw->handle;
   m.instances.emplace(handle, std::shared_ptr<UDPProxyInstance>(raw, destroyInstance));
   MXUser_ReleaseRecLock(UDPProxyModuleLock());
   return handle;
} catch (...) {
   return 0;
}

void UDPProxy_Cleanup(uint32_t handle)
try {
   std::shared_ptr<UDPProxyInstance> inst;
   bool last = false;
   MXUser_AcquireRecLock(UDPProxyModuleLock());
   Module &m = module();
   auto it = m.instances.find(handle);
   if (it != m.instances.end()) {
      inst = std::move(it->second);
      m.instances.erase(it);
      last = m.instances.empty();
   }
   MXUser_ReleaseRecLock(UDPProxyModuleLock());
   if (inst == nullptr) {
      UDPProxyLog(UDPPROXY_LOG_ERROR, "UDPProxy_Cleanup", "No proxy instance for handle %d",
                  static_cast<int>(handle));
      return;
   }
   inst.reset(); /* frees it unless a caller still uses it; then that caller's release does */
   if (last) {
      MXUser_AcquireRecLock(UDPProxyModuleLock());
      if (m.instances.empty()) {
         AsyncProxySocket_Exit();
      }
      MXUser_ReleaseRecLock(UDPProxyModuleLock());
   }
} catch (...) {
}

uint32_t UDPProxy_GetLoopbackPort(uint32_t handle)
try {
   auto inst = find(handle, "UDPProxy_GetLoopbackPort");
   if (inst == nullptr) {
      return 0;
   }
   InstanceGuard g(inst.get());
   return inst->loopbackPort;
} catch (...) {
   return 0;
}

bool UDPProxy_Enabled(uint32_t handle)
try {
   auto inst = find(handle, "UDPProxy_Enabled");
   if (inst == nullptr) {
      return false;
   }
   InstanceGuard g(inst.get());
   return inst->listener != nullptr && AsyncSocket_GetState(inst->listener) == ASOCKSTATE_LISTENING;
} catch (...) {
   return false;
}

bool UDPProxy_SetRemoteInfo(uint32_t handle, const char *host, uint32_t port, void *requestContext,
                            UDPProxyContextReleaseCb releaseFn, UDPProxyErrorCb errorFn)
try {
   static const char kFn[] = "UDPProxy_SetRemoteInfo";
   auto inst = find(handle, kFn);
   if (inst == nullptr) {
      return false;
   }
   if (host == nullptr || *host == '\0') {
      UDPProxyLog(UDPPROXY_LOG_ERROR, kFn, "Remote hostname is invalid");
      return false;
   }
   InstanceGuard g(inst.get());
   if (inst->remoteHost == host && inst->remotePort == port &&
       inst->requestContext == requestContext && inst->releaseFn == releaseFn &&
       inst->errorFn == errorFn) {
      UDPProxyLog(UDPPROXY_LOG_INFO, kFn, "Set remote host: %s:%u (no change, ignored)", host,
                  port);
      return true;
   }
   UDPProxyLog(UDPPROXY_LOG_INFO, kFn, "Set remote host: %s:%u (updating)", host, port);
   if (inst->requestContext != requestContext && inst->requestContext != nullptr &&
       inst->releaseFn != nullptr) {
      inst->releaseFn(inst->requestContext);
   }
   inst->remoteHost = host;
   inst->remotePort = port;
   inst->requestContext = requestContext;
   inst->releaseFn = releaseFn;
   inst->errorFn = errorFn;
   return true;
} catch (...) {
   return false;
}

void *UDPProxy_GetRequestContext(uint32_t handle)
try {
   auto inst = find(handle, "UDPProxy_GetRequestContext");
   if (inst == nullptr) {
      return nullptr;
   }
   InstanceGuard g(inst.get());
   return inst->requestContext;
} catch (...) {
   return nullptr;
}

bool UDPProxy_UpdateRequestContext(uint32_t handle, void *expected, void *newContext)
try {
   auto inst = find(handle, "UDPProxy_UpdateRequestContext");
   if (inst == nullptr) {
      return false;
   }
   InstanceGuard g(inst.get());
   if (inst->requestContext != expected) {
      return false;
   }
   if (inst->requestContext != nullptr && inst->releaseFn != nullptr) {
      inst->releaseFn(inst->requestContext);
   }
   inst->requestContext = newContext;
   return true;
} catch (...) {
   return false;
}
