// The RPC manager's server road: single and multi-server init and exit, the server interface's
// operations and the server sink's callbacks.

#include "RPCManager.h"

#include "FunctionTrace.h"
#include "LogDefault.h"
#include "RPCPluginInstance.h"

#include <unistd.h>
#include <vector>

namespace {

void *HandleValue(UserDataHandle handle)
{
   return reinterpret_cast<void *>(handle);
}

const char *TrueFalse(bool value)
{
   return value ? "TRUE" : "FALSE";
}

// Server id -> manager, for callbacks that carry only a server id.
struct ServerMap {
   VMMutex lock;
   std::map<ZnxServerID, RCPtr<RPCManager>> managers;
};

ServerMap &Servers()
{
   static auto *servers = new ServerMap;
   return *servers;
}

// The manager under a server callback's handle; empty, the miss logged, when it is gone.
RCPtr<RPCManager> FindForServerCallback(void *handle, ZnxServerID server, const char *function)
{
   RCPtr<RPCManager> manager = RPCManager::Find(reinterpret_cast<UserDataHandle>(handle));
   if (!manager) {
      VM_LOG(function, kLogWarn, "RPCManager(0x%p) hServerId(0x%p) not found", handle, server);
   }
   return manager;
}

int32_t ProcessSession()
{
   return int32_t(getpgid(getpid()));
}

} // namespace

RCPtr<RPCManager> RPCManager::GetRPCManagerByServerId(ZnxServerID server)
{
   ServerMap &servers = Servers();
   VMMutexHolder hold(servers.lock);
   auto it = servers.managers.find(server);
   if (it == servers.managers.end()) {
      hold.Unlock();
      VM_LOG("static RCPtr<RPCManager> RPCManager::GetRPCManagerByServerId(ZnxServerID)", kLogWarn,
             "RPCManager for hServerId(0x%p) not found", server);
      return RCPtr<RPCManager>();
   }
   return it->second;
}

RCPtr<RPCPluginInstance> RPCManager::GetInstanceByServerId(ZnxServerID server)
{
   static const char kFunction[] =
       "static RCPtr<RPCPluginInstance> RPCManager::GetInstanceByServerId(ZnxServerID)";
   RCPtr<RPCManager> manager = GetRPCManagerByServerId(server);
   if (!manager) {
      return RCPtr<RPCPluginInstance>();
   }
   VMMutexHolder hold(manager->instanceLock_);
   auto it = manager->instances_.find(server);
   if (it == manager->instances_.end()) {
      hold.Unlock();
      VM_LOG(kFunction, kLogWarn, "RPCInstance for hServerId(0x%p) not found", server);
      return RCPtr<RPCPluginInstance>();
   }
   return it->second;
}

bool RPCManager::ServerInit(RPCPluginInstance *instance, uint32_t readyWaitMs, bool lowPrivilege)
{
   RegisterHandle();
   return ServerInitImp(ProcessSession(), instance, readyWaitMs, false, lowPrivilege);
}

bool RPCManager::ServerInitForSession(uint32_t sessionId, RPCPluginInstance *instance,
                                      uint32_t readyWaitMs)
{
   RegisterHandle();
   return ServerInitImp(int32_t(sessionId), instance, readyWaitMs, false, false);
}

bool RPCManager::MultiServerInit(uint32_t sessionId)
{
   RegisterHandle();
   return ServerInitImp(int32_t(sessionId), nullptr, 0, true, false);
}

bool RPCManager::ServerInitImp(int32_t sessionId, RPCPluginInstance *instance, uint32_t readyWaitMs,
                               bool multiServer, bool lowPrivilege)
{
   FunctionTrace trace(kLogInfo,
                       "bool RPCManager::ServerInitImp(int32_t, RPCPluginInstance*, uint32_t, "
                       "bool, bool)",
                       nullptr,
                       "%s(0x%p) - sessionId(%d)  rpcPlugin(0x%p)  multiServerMode(%s)  "
                       "msTimeoutReady(%d)  lowPriv(%s)  rcEnabled(%s)",
                       name_, HandleValue(handle_), sessionId,
                       instance != nullptr ? instance->GetHandleValue() : nullptr,
                       TrueFalse(multiServer), int(readyWaitMs), TrueFalse(lowPrivilege),
                       TrueFalse(GetRefCountMode() == kRefCounted));
   auto failed = [&trace](const std::string &text) {
      trace.SetExitText(kLogError, "%s", text.c_str());
      return false;
   };
   if (!IsServerAllowed()) {
      serverStarted_ = false;
      return failed("Running as server not allowed.\n");
   }
   if (initialized_) {
      return failed("Already initialized\n");
   }
   // Kept for the whole init: the instance's callbacks may run before this returns.
   RCPtr<RPCPluginInstance> keep(instance);
   ZNX_SERVICE_QUERY_INTERFACE query = {};
   void *channel = nullptr;
   bool started = false;
   const char *entry = nullptr;
   if (multiServer) {
      if (GetRefCountMode() != kRefCounted) {
         return failed("Reference counting must be enabled in multi-server mode\n");
      }
      if (!LoadZnxService()) {
         return failed("LoadZnxService() failed.\n");
      }
      sessionId_ = sessionId;
      entry = "ZNXService_MultiServerInit";
      if (multiServerInit_ == nullptr) {
         return failed("ZNXService_MultiServerInit() not available\n");
      }
      started = multiServerInit_(uint32_t(sessionId), name_, "", &query, &multiServer_);
   } else {
      if (!LoadZnxService()) {
         return failed("LoadZnxService() failed.\n");
      }
      sessionId_ = sessionId;
      if (sessionId == -1 && lowPrivilege) {
         entry = "ZNXService_ServerInitLP";
         if (serverInitLP_ == nullptr) {
            return failed("ZNXService_ServerInitLP() not available\n");
         }
         started = serverInitLP_(name_, 0, &query, &channel);
      } else if (sessionId == -1) {
         entry = "ZNXService_ServerInit";
         if (serverInit_ == nullptr) {
            return failed("ZNXService_ServerInit() not available\n");
         }
         started = serverInit_(name_, &query, &channel);
      } else {
         entry = "ZNXService_ServerInit2";
         if (serverInit2_ == nullptr) {
            return failed("ZNXService_ServerInit2() not available\n");
         }
         started = serverInit2_(uint32_t(sessionId), name_, &query, &channel);
      }
   }
   serverStarted_ = started;
   if (!started) {
      return failed(std::string(entry) + " failed\n");
   }
   const char *problem = nullptr;
   bool done = false;
   if (!Init(true, &query)) {
      problem = "Init() failed\n";
   } else if (!ConfigureTcpSideChannel()) {
      problem = "Error in configuring TcpSide Channel.\n";
   } else {
      using AvailableFn = bool (*)(int);
      AvailableFn available = ZnxSlot<AvailableFn>(objectIntf_, 8);
      if (tcpSideChannelRequested_) {
         if (!multiServer && (available == nullptr || !available(ZNX_SIDE_CHANNEL_TCP))) {
            problem = "TCP requested but unavailable\n";
         }
      } else if (!ConfigureVirtualSideChannel()) {
         problem = "Error in configuring Virtual Side Channel.\n";
      }
      if (problem == nullptr && virtualSideChannelRequested_ && !multiServer &&
          (available == nullptr || !available(ZNX_SIDE_CHANNEL_VIRTUAL))) {
         problem = "Virtual side channel requested but unavailable\n";
      }
   }
   if (problem == nullptr && multiServer) {
      using RegisterFn = bool (*)(void *, const ZNXService_ServerNotifySink *, void *, uint64_t *);
      RegisterFn registerSink = ZnxSlot<RegisterFn>(serverIntf_, 1);
      if (registerSink == nullptr) {
         problem = "ServerInterface is needed for MultiServer mode.\n";
      } else if (!registerSink(HandleValue(handle_), &serverSink_, multiServer_,
                               &serverSinkCookie_)) {
         problem = "RegisterServerNotifySink() failed.\n";
      } else {
         // Dropped by MultiServerExit.
         AddRef();
         initialized_ = true;
         done = true;
      }
   } else if (problem == nullptr) {
      singleServerInstance_ = instance;
      if (instance == nullptr || !instance->RegisterChannelSink(channel)) {
         problem = "RegisterChannelSink() failed\n";
      } else if (readyWaitMs == 0) {
         initialized_ = true;
         done = true;
      } else {
         const int result = instance->WaitUntilReadyOrRejected(readyWaitMs);
         if (result == RPCPluginInstance::kReady) {
            initialized_ = true;
            done = true;
         } else {
            trace.SetExitText(kLogError, "WaitUntilReadyOrRejected failed [%d]\n", result);
         }
      }
   }
   if (done) {
      return true;
   }
   if (problem != nullptr) {
      trace.SetExitText(kLogError, "%s", problem);
   }
   // Undo: a later init starts from a clean state.
   sessionId_ = -1;
   if (singleServerInstance_) {
      singleServerInstance_->UnregisterChannelSink();
   }
   ZNXServiceServerExit(sessionId, nullptr);
   serverStarted_ = false;
   singleServerInstance_.Reset();
   return false;
}

bool RPCManager::ZNXServiceServerExit(int32_t sessionId, void *argument)
{
   static const char kFunction[] = "bool RPCManager::ZNXServiceServerExit(int32_t, void*)";
   bool result = false;
   char failure[128] = {};
   if (multiServer_ != nullptr) {
      void *multi = multiServer_;
      multiServer_ = nullptr;
      result = multiServerExit_ != nullptr && multiServerExit_(multi, argument);
      snprintf(failure, sizeof failure, "ZNXService_MultiServerExit(0x%p) failed.\n", multi);
   } else if (sessionId == -1) {
      result = serverExit_ != nullptr && serverExit_();
      snprintf(failure, sizeof failure, "ZNXService_ServerExit() failed.\n");
   } else {
      result = serverExit2_ != nullptr && serverExit2_(uint32_t(sessionId));
      snprintf(failure, sizeof failure, "ZNXService_ServerExit2(%d) failed.\n", sessionId);
   }
   if (result) {
      VM_LOG(kFunction, kLogInfo, "ZNXService_ServerExit() [OK]\n");
   } else
      VM_LOG(kFunction, kLogError, "%s", failure);
   return result;
}

bool RPCManager::ServerExit(RPCPluginInstance *instance)
{
   return ServerExitImp(ProcessSession(), instance, false);
}

bool RPCManager::ServerExitForSession(uint32_t sessionId, RPCPluginInstance *instance,
                                      bool exitOnOtherThread)
{
   return ServerExitImp(int32_t(sessionId), instance, exitOnOtherThread);
}

bool RPCManager::ServerExitImp(int32_t sessionId, RPCPluginInstance *instance,
                               bool exitOnOtherThread)
{
   FunctionTrace trace(kLogInfo,
                       "bool RPCManager::ServerExitImp(int32_t, RPCPluginInstance*, bool)", nullptr,
                       "%s(0x%p) - sessionId(%d)  rpcPlugin(0x%p)", name_, HandleValue(handle_),
                       sessionId, instance != nullptr ? instance->GetHandleValue() : nullptr);
   if (!initialized_) {
      trace.SetExitText(kLogError, "Not initialized\n");
      return false;
   }
   if (instance == nullptr) {
      trace.SetExitText(kLogError, "rpcPlugin == NULL\n");
      return false;
   }
   if (!singleServerInstance_ || singleServerInstance_->GetHandle() != instance->GetHandle()) {
      trace.SetExitText(kLogError, "RPCPlugin mismatch - Init(0x%p)  Exit(0x%p)",
                        singleServerInstance_ ? singleServerInstance_->GetHandleValue() : nullptr,
                        instance->GetHandleValue());
      return false;
   }
   RCPtr<RPCPluginInstance> keep(instance);
   InstanceExitImp(instance, exitOnOtherThread);
   bool result = true;
   if (serverStarted_) {
      result = ZNXServiceServerExit(sessionId, nullptr);
      serverStarted_ = false;
   }
   OnServerExit();
   initialized_ = false;
   initThreadId_ = 0;
   singleServerInstance_.Reset();
   sessionId_ = -1;
   return result;
}

bool RPCManager::InstanceExitImp(RPCPluginInstance *instance, bool exitOnOtherThread)
{
   static const char kFunction[] = "bool RPCManager::InstanceExitImp(RPCPluginInstance*, bool)";
   if (exitOnOtherThread) {
      return true;
   }
   instance->WaitForPendingMessages(1000);
   if (instance->IsStreamDataMode()) {
      return true;
   }
   const bool disconnected = instance->ChannelDisconnect();
   if (!disconnected && IsLogLevelEnabled(kLogError)) {
      LogDefault(kFunction, kLogError, "ChannelDisconnect() failed\n");
   }
   if (instance->IsStreamDataMode()) {
      return disconnected;
   }
   if (!instance->UnregisterChannelSink()) {
      VM_LOG(kFunction, kLogError, "UnregisterChannelSink() failed\n");
      return false;
   }
   return disconnected;
}

bool RPCManager::MultiServerExit(uint32_t sessionId, void *argument)
{
   FunctionTrace trace(kLogInfo, "bool RPCManager::MultiServerExit(DWORD, void*)", nullptr,
                       "%s(0x%p) - sessionId(%d)", name_, HandleValue(handle_), int(sessionId));
   if (serverSinkCookie_ != 0) {
      using UnregisterFn = bool (*)(uint64_t);
      UnregisterFn unregisterSink = ZnxSlot<UnregisterFn>(serverIntf_, 2);
      if (unregisterSink != nullptr && unregisterSink(serverSinkCookie_)) {
         serverSinkCookie_ = 0;
      } else
         VM_LOG("bool RPCManager::MultiServerExit(DWORD, void*)", kLogError,
                "UnregisterServerNotifySink() failed.\n");
   }
   bool result = true;
   {
      VMMutexHolder hold(instanceLock_);
      for (auto &entry : instances_) {
         result = InstanceExitImp(entry.second.Get(), true) && result;
      }
   }
   OnServerExit();
   std::map<ZnxServerID, RCPtr<RPCPluginInstance>> dropped;
   {
      VMMutexHolder hold(instanceLock_);
      dropped.swap(instances_);
   }
   dropped.clear();
   // The servers the service connected to this manager no longer lead to it (nor keep it).
   std::vector<RCPtr<RPCManager>> forgotten;
   {
      ServerMap &servers = Servers();
      VMMutexHolder hold(servers.lock);
      for (auto it = servers.managers.begin(); it != servers.managers.end();) {
         if (it->second.Get() == this) {
            forgotten.push_back(std::move(it->second));
            it = servers.managers.erase(it);
         } else {
            ++it;
         }
      }
   }
   forgotten.clear();
   if (serverStarted_) {
      result = ZNXServiceServerExit(int32_t(sessionId), argument) && result;
      serverStarted_ = false;
   }
   initThreadId_ = 0;
   const bool wasInitialized = initialized_;
   initialized_ = false;
   sessionId_ = -1;
   if (wasInitialized) {
      // The reference of MultiServerInit; the caller's own keeps the manager alive here.
      Release();
   }
   return result;
}

bool RPCManager::ServerSlot(int slot, ZnxServerID server, const char *function)
{
   FunctionTrace trace(kLogInfo, function, nullptr, "%s(0x%p) - hServerId(0x%p)", name_,
                       HandleValue(handle_), server);
   if (serverIntf_[slot] == nullptr) {
      trace.SetExitText(kLogError, "Must called from multi-server mode.\n");
      return false;
   }
   if (slot == 3) {
      using StartFn = int (*)(void *, ZnxServerID);
      return ZnxSlot<StartFn>(serverIntf_, 3)(HandleValue(handle_), server) == 1;
   }
   using StopFn = int (*)(ZnxServerID);
   return ZnxSlot<StopFn>(serverIntf_, slot)(server) == 1;
}

bool RPCManager::StartServer(ZnxServerID server)
{
   return ServerSlot(3, server, "bool RPCManager::StartServer(ZnxServerID)");
}

bool RPCManager::StopServer(ZnxServerID server)
{
   return ServerSlot(4, server, "bool RPCManager::StopServer(ZnxServerID)");
}

bool RPCManager::StopAllServers(ZnxServerID server)
{
   return ServerSlot(5, server, "bool RPCManager::StopAllServers(ZnxServerID)");
}

bool RPCManager::ZnxOnServerConnected(void *handle, ZNXService_SessionType type, ZnxServerID server)
{
   static const char kFunction[] =
       "static bool RPCManager::ZnxOnServerConnected(void*, ZNXService_SessionType, ZnxServerID)";
   RCPtr<RPCManager> manager = Find(reinterpret_cast<UserDataHandle>(handle));
   if (!manager) {
      VM_LOG(kFunction, kLogWarn, "RPCManager 0x%p not found", handle);
      return false;
   }
   FunctionTrace trace(kLogInfo, kFunction, nullptr, "%s(0x%p) - hServerId(0x%p) %s",
                       manager->name_, handle, server, SessionTypeName(type).c_str());
   {
      ServerMap &servers = Servers();
      VMMutexHolder hold(servers.lock);
      servers.managers[server] = manager;
   }
   return manager->OnServerConnected(type, server);
}

bool RPCManager::ZnxOnServerDisconnected(void *handle, ZnxServerID server)
{
   static const char kFunction[] =
       "static bool RPCManager::ZnxOnServerDisconnected(void*, ZnxServerID)";
   RCPtr<RPCManager> manager = FindForServerCallback(handle, server, kFunction);
   if (!manager) {
      return false;
   }
   FunctionTrace trace(kLogInfo, kFunction, nullptr, "%s(0x%p) - hServerId(0x%p)", manager->name_,
                       handle, server);
   manager->OnServerDisconnected(server);
   return true;
}

bool RPCManager::ZnxOnServerInstanceCreated(void *handle, ZnxServerID server, void **instance)
{
   static const char kFunction[] =
       "static bool RPCManager::ZnxOnServerInstanceCreated(void*, ZnxServerID, void**)";
   RCPtr<RPCManager> manager = FindForServerCallback(handle, server, kFunction);
   if (!manager) {
      return false;
   }
   FunctionTrace trace(kLogInfo, kFunction, nullptr, "%s(0x%p) - hServerId(0x%p)", manager->name_,
                       handle, server);
   RCPtr<RPCPluginInstance> created(manager->CreateServerInstance(server));
   if (!created) {
      return false;
   }
   created->SetServerId(server);
   if (instance != nullptr) {
      *instance = created->GetHandleValue();
   }
   {
      VMMutexHolder hold(manager->instanceLock_);
      manager->instances_[server] = created;
   }
   VM_LOG(kFunction, kLogInfo, "rpcInstance(0x%p) created", created->GetHandleValue());
   return true;
}

bool RPCManager::ZnxOnServerInstanceDestroyed(void *handle, void *instance, ZnxServerID server)
{
   static const char kFunction[] =
       "static bool RPCManager::ZnxOnServerInstanceDestroyed(void*, void*, ZnxServerID)";
   RCPtr<RPCManager> manager = FindForServerCallback(handle, server, kFunction);
   if (!manager) {
      return false;
   }
   FunctionTrace trace(kLogInfo, kFunction, nullptr,
                       "%s(0x%p) - rpcInstance(0x%p)  hServerId(0x%p)", manager->name_, handle,
                       instance, server);
   RCPtr<RPCPluginInstance> found;
   {
      VMMutexHolder hold(manager->instanceLock_);
      auto it = manager->instances_.find(server);
      if (it != manager->instances_.end()) {
         found = std::move(it->second);
         manager->instances_.erase(it);
      }
   }
   if (!found) {
      trace.SetExitText(kLogWarn, "rpcInstance(0x%p) for hServerId(0x%p) not found", instance,
                        server);
      return false;
   }
   found->ChannelDisconnect();
   found->UnregisterChannelSink();
   manager->OnServerInstanceDestroyed(server, found.Get());
   {
      ServerMap &servers = Servers();
      VMMutexHolder hold(servers.lock);
      servers.managers.erase(server);
   }
   VM_LOG(kFunction, kLogInfo, "rpcInstance(0x%p) destroyed", instance);
   return true;
}
