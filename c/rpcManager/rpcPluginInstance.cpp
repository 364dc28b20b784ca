// RPC plug-in instances: the channel sink, connection and object states, readiness.

#include "RPCPluginInstance.h"

#include "FunctionTrace.h"
#include "LogDefault.h"
#include "RPCManager.h"
#include "StringUtils.h"

#include <cstring>

namespace {

UserDataMap<WkPtr<RPCPluginInstance>> &Registry()
{
   // Never destroyed: instances may go away during exit.
   static auto *registry = new UserDataMap<WkPtr<RPCPluginInstance>>;
   return *registry;
}

const char *TrueFalse(bool value)
{
   return value ? "TRUE" : "FALSE";
}

using GetStateFn = int (*)();
using GetSessionTypeFn = ZNXService_SessionType (*)();

} // namespace

RCPtr<RPCPluginInstance> RPCPluginInstance::Find(UserDataHandle handle)
{
   return Registry().Get(handle);
}

std::string RPCPluginInstance::StateName(int state)
{
   switch (state) {
   case -1:
      return "UNINITIALIZED";
   case 0:
      return "DISCONNECTED";
   case 1:
      return "PENDING";
   case 2:
      return "CONNECTED";
   default:
      return "unknown" + std::to_string(state);
   }
}

std::string RPCPluginInstance::ObjectStateName(int state)
{
   static const char *const kNames[] = {"UNINITIALIZED",
                                        "DISCONNECTED",
                                        "PENDING",
                                        "CONNECTED",
                                        "SIDE_CHANNEL_PENDING",
                                        "SIDE_CHANNEL_CONNECTED",
                                        "PENDING_AND_PEER_OBJ_CREATED"};
   if (state >= -1 && state <= 5) {
      return kNames[state + 1];
   }
   return "unknown[" + std::to_string(state) + "]";
}

std::string RPCPluginInstance::ChannelTypeName(int type)
{
   return type == 0 ? "CONTROL" : type == 1 ? "DATA" : "unknown" + std::to_string(type);
}

RPCPluginInstance::RPCPluginInstance(RPCManager *manager, RefCountMode mode)
    : RCObject(mode), manager_(manager), pendingLock_(false, "")
{
   handle_ = Registry().Add(this);
   VM_LOG("RPCPluginInstance::RPCPluginInstance(RPCManager*, RefCountMode)", kLogInfo,
          "%s(0x%p) created rcEnabled(%s)", manager != nullptr ? manager->GetName() : "",
          GetHandleValue(), TrueFalse(mode == kRefCounted));
   VM_LOG("RPCPluginInstance::RPCPluginInstance(RPCManager*, RefCountMode)", kLogInfo,
          "Handle 0x%p added", GetHandleValue());
}

RPCPluginInstance::~RPCPluginInstance()
{
   static const char kFunction[] = "virtual RPCPluginInstance::~RPCPluginInstance()";
   VM_LOG(kFunction, kLogInfo, "0x%p destroyed\n", GetHandleValue());
   VM_LOG(kFunction, kLogInfo, "Handle 0x%p %s", GetHandleValue(),
          Registry().Remove(handle_) ? "removed" : "not found");
}

RCPtr<RPCPluginInstance> RPCPluginInstance::FindForCallback(void *handle, const char *function,
                                                            RCPtr<RPCManager> *manager)
{
   RCPtr<RPCPluginInstance> instance = Find(reinterpret_cast<UserDataHandle>(handle));
   if (instance && manager != nullptr) {
      *manager = instance->Manager();
   }
   if (!instance || (manager != nullptr && !*manager)) {
      VM_LOG(function, kLogWarn, "RPCPlugin 0x%p not found", handle);
      return RCPtr<RPCPluginInstance>();
   }
   return instance;
}

RCPtr<RPCManager> RPCPluginInstance::Manager() const
{
   return manager_.Lock();
}

bool RPCPluginInstance::Allowed(const char *operation)
{
   if (!streamDataMode_) {
      return true;
   }
   // The bare member name: "InvokeMessage is not supported ...".
   std::string name = StringUtils::ShortFunctionName(operation);
   const size_t scope = name.rfind("::");
   if (scope != std::string::npos) {
      name.erase(0, scope + 2);
   }
   if (name.size() > 2 && name.compare(name.size() - 2, 2, "()") == 0) {
      name.resize(name.size() - 2);
   }
   VM_LOG(operation, kLogError, "%s is not supported in streamData mode\n", name.c_str());
   return false;
}

bool RPCPluginInstance::RegisterChannelSink(void *channel)
{
   static const char kFunction[] = "bool RPCPluginInstance::RegisterChannelSink(void*)";
   if (!Allowed(kFunction)) {
      return false;
   }
   RCPtr<RPCManager> manager = Manager();
   if (!manager) {
      return false;
   }
   FunctionTrace trace(kLogInfo, kFunction, nullptr, "%s(0x%p) - rpcPlugin(0x%p)  hChannel(0x%p)",
                       manager->GetName(), reinterpret_cast<void *>(manager->GetHandle()),
                       GetHandleValue(), channel);
   if (channelSinkCookie_ != -1) {
      trace.SetExitText(kLogError, "Channel sink already registered\n");
      return true;
   }
   using RegisterFn = bool (*)(const ZNXService_ChannelNotifySink *, void *, int32_t *);
   RegisterFn registerSink = ZnxSlot<RegisterFn>(manager->GetChannelInterface(), 4);
   int32_t cookie = -1;
   if (registerSink == nullptr ||
       !registerSink(manager->GetChannelSink(), GetHandleValue(), &cookie)) {
      trace.SetExitText(kLogError, "Channel.v1.RegisterChannelNotifySink() failed\n");
      return false;
   }
   channelSinkCookie_ = cookie;
   channel_ = channel;
   VM_LOG(kFunction, kLogInfo, "Channel.v1.RegisterChannelNotifySink() [OK]\n");
   GetStateFn state = ZnxSlot<GetStateFn>(manager->GetChannelInterface(), 8);
   if (state != nullptr && state() == ZNX_STATE_CONNECTED) {
      VM_LOG(kFunction, kLogInfo, "Simulating connect callback\n");
      OnConnectionStateChanged(GetHandleValue(), ZNX_STATE_CONNECTED, ZNX_STATE_CONNECTED, nullptr);
   }
   return true;
}

bool RPCPluginInstance::UnregisterChannelSink()
{
   static const char kFunction[] = "bool RPCPluginInstance::UnregisterChannelSink()";
   if (!Allowed(kFunction)) {
      return false;
   }
   RCPtr<RPCManager> manager = Manager();
   if (!manager) {
      return false;
   }
   FunctionTrace trace(kLogInfo, kFunction, nullptr, "%s(0x%p) - rpcPlugin(0x%p)",
                       manager->GetName(), reinterpret_cast<void *>(manager->GetHandle()),
                       GetHandleValue());
   if (channelSinkCookie_ == -1) {
      trace.SetExitText(kLogError, "Channel sink not registered\n");
      return true;
   }
   GetStateFn state = ZnxSlot<GetStateFn>(manager->GetChannelInterface(), 8);
   if (state != nullptr && state() == ZNX_STATE_CONNECTED) {
      VM_LOG(kFunction, kLogInfo, "Simulating disconnect callback\n");
      OnConnectionStateChanged(GetHandleValue(), ZNX_STATE_DISCONNECTED, ZNX_STATE_DISCONNECTED,
                               nullptr);
   }
   using UnregisterFn = bool (*)(int32_t);
   UnregisterFn unregisterSink = ZnxSlot<UnregisterFn>(manager->GetChannelInterface(), 5);
   const bool ok = unregisterSink != nullptr && unregisterSink(channelSinkCookie_);
   VM_LOG(kFunction, ok ? kLogInfo : kLogError, "%s",
          ok ? "Channel.v1.UnregisterChannelNotifySink() [OK]\n"
             : "Channel.v1.UnregisterChannelNotifySink() failed\n");
   channel_ = nullptr;
   channelSinkCookie_ = -1;
   return ok;
}

void RPCPluginInstance::OnConnectionStateChanged(void *handle, int32_t first, int32_t second,
                                                 void *)
{
   static const char kFunction[] =
       "static void RPCPluginInstance::OnConnectionStateChanged(void*, int32_t, int32_t, void*)";
   RCPtr<RPCManager> manager;
   RCPtr<RPCPluginInstance> instance = FindForCallback(handle, kFunction, &manager);
   if (!instance) {
      return;
   }
   FunctionTrace trace(kLogInfo, kFunction, nullptr,
                       "%s(0x%p) - rpcPlugin(0x%p) Connection is now %s", manager->GetName(),
                       reinterpret_cast<void *>(manager->GetHandle()), handle,
                       StateName(second).c_str());
   if (first != second) {
      VM_LOG(kFunction, kLogInfo, "   but the current state is %s\n", StateName(first).c_str());
   }
   switch (first) {
   case ZNX_STATE_DISCONNECTED:
      instance->ChannelDisconnect();
      break;
   case ZNX_STATE_CONNECTED:
      if (instance->discardNewConnections_) {
         VM_LOG(kFunction, kLogWarn, "New connection discarded by request.\n");
      } else {
         instance->ChannelConnect();
      }
      break;
   default:
      VM_LOG(kFunction, kLogError, "State %s is not handled\n", StateName(first).c_str());
      break;
   }
}

void RPCPluginInstance::OnChannelStateChanged(void *handle, int32_t first, int32_t second, void *)
{
   static const char kFunction[] =
       "static void RPCPluginInstance::OnChannelStateChanged(void*, int32_t, int32_t, void*)";
   RCPtr<RPCManager> manager;
   RCPtr<RPCPluginInstance> instance = FindForCallback(handle, kFunction, &manager);
   if (!instance) {
      return;
   }
   FunctionTrace trace(kLogInfo, kFunction, nullptr,
                       "%s(0x%p) - rpcPlugin(0x%p) Channel is now %s\n", manager->GetName(),
                       reinterpret_cast<void *>(manager->GetHandle()), handle,
                       StateName(second).c_str());
   if (first != second) {
      VM_LOG(kFunction, kLogInfo, "   but the current state is %s\n", StateName(first).c_str());
   }
   switch (second) {
   case ZNX_STATE_DISCONNECTED:
      StringUtils::SetRegistrySessionType(-1);
      instance->OnChannelDisconnected();
      break;
   case ZNX_STATE_CONNECTED: {
      GetSessionTypeFn sessionType = ZnxSlot<GetSessionTypeFn>(manager->GetChannelInterface(), 11);
      const ZNXService_SessionType type = sessionType != nullptr ? sessionType() : -1;
      StringUtils::SetRegistrySessionType(type);
      manager->OnSessionType(type);
      VM_LOG(kFunction, kLogDebug, "Set session type of the channel to %s\n",
             RPCManager::SessionTypeName(type).c_str());
      instance->OnChannelConnected();
      if (manager->IsServer() && first == ZNX_STATE_CONNECTED) {
         VM_LOG(kFunction, kLogInfo, "Channel connect, creating channel objects.\n");
         instance->ChannelControlObjCreate(manager->GetControlObjectName());
      }
      break;
   }
   default:
      VM_LOG(kFunction, kLogError, "State %s is not handled.\n", StateName(second).c_str());
      break;
   }
}

bool RPCPluginInstance::ChannelConnect()
{
   static const char kFunction[] = "bool RPCPluginInstance::ChannelConnect()";
   if (!Allowed(kFunction)) {
      return false;
   }
   RCPtr<RPCManager> manager = Manager();
   if (!manager) {
      return false;
   }
   using ConnectFn = bool (*)();
   ConnectFn connect = ZnxSlot<ConnectFn>(manager->GetChannelInterface(), 6);
   if (connect == nullptr || !connect()) {
      VM_LOG(kFunction, kLogError, "Channel.v1.Connect() failed\n");
      return false;
   }
   VM_LOG(kFunction, kLogInfo, "Channel.v1.Connect() [OK]\n");
   connectRequested_ = true;
   return true;
}

void RPCPluginInstance::OnChannelConnected()
{
   connected_ = true;
   rejectedEvent_.Reset();
}

bool RPCPluginInstance::ChannelDisconnect()
{
   static const char kFunction[] = "bool RPCPluginInstance::ChannelDisconnect()";
   if (!Allowed(kFunction)) {
      return false;
   }
   RCPtr<RPCManager> manager = Manager();
   if (!manager) {
      return false;
   }
   bool result = true;
   if (connectRequested_) {
      using DisconnectFn = bool (*)();
      DisconnectFn disconnect = ZnxSlot<DisconnectFn>(manager->GetChannelInterface(), 7);
      result = disconnect != nullptr && disconnect();
      VM_LOG(kFunction, result ? kLogInfo : kLogError, "%s",
             result ? "Channel.v1.Disconnect() [OK]\n" : "Channel.v1.Disconnect() failed\n");
   }
   OnChannelDisconnected();
   rejectedEvent_.Reset();
   return result;
}

void RPCPluginInstance::OnChannelDisconnected()
{
   if (connectRequested_ && !connected_) {
      rejectedEvent_.Set();
      OnRejected();
   }
   connectRequested_ = false;
   connected_ = false;
   if (dataObject_ != nullptr) {
      dataObjectConnected_ = false;
      ChannelObjDestroy(dataObjectName_, &dataObject_);
   }
   if (controlObject_ != nullptr) {
      controlObjectConnected_ = false;
      ChannelObjDestroy(controlObjectName_, &controlObject_);
   }
}

void RPCPluginInstance::OnPeerChannelObjectCreated(void *handle, const char *name, void *)
{
   static const char kFunction[] =
       "static void RPCPluginInstance::OnPeerChannelObjectCreated(void*, const char*, void*)";
   RCPtr<RPCManager> manager;
   RCPtr<RPCPluginInstance> instance = FindForCallback(handle, kFunction, &manager);
   if (!instance) {
      return;
   }
   const char *peer = name != nullptr ? name : "";
   FunctionTrace trace(kLogInfo, kFunction, nullptr,
                       "%s(0x%p) - rpcPlugin(0x%p) Peer channel object \"%s\" created\n",
                       manager->GetName(), reinterpret_cast<void *>(manager->GetHandle()), handle,
                       peer);
   if (manager->IsServer()) {
      return;
   }
   if (strcmp(peer, manager->GetControlObjectName()) == 0) {
      instance->ChannelControlObjCreate(peer);
   }
   if (strcmp(peer, manager->GetDataObjectName()) == 0) {
      instance->ChannelDataObjCreate(peer);
   }
   if (strcmp(peer, manager->GetSideDataObjectName()) == 0) {
      instance->ChannelDataObjCreate(manager->GetSideDataObjectName());
   }
}

bool RPCPluginInstance::ChannelObjCreate(char *name, const ZNXRPC_ObjectNotifySink *sink,
                                         bool tcpSideChannel, bool virtualSideChannel,
                                         void **object)
{
   static const char kFunction[] = "bool RPCPluginInstance::ChannelObjCreate(char*, "
                                   "ZNXRPC_ObjectNotifySink*, bool, bool, void**)";
   if (!Allowed(kFunction)) {
      return false;
   }
   RCPtr<RPCManager> manager = Manager();
   if (!manager || object == nullptr) {
      return false;
   }
   if (*object != nullptr) {
      VM_LOG(kFunction, kLogError, "Channel object \"%s\" already created\n", name);
      return true;
   }
   tcpSideChannel_ = tcpSideChannel;
   virtualSideChannel_ = virtualSideChannel;
   GetSessionTypeFn sessionType = ZnxSlot<GetSessionTypeFn>(manager->GetChannelInterface(), 11);
   const ZNXService_SessionType type = sessionType != nullptr ? sessionType() : -1;
   const uint32_t base = SuppressObjectFlag04() ? 0x01 : 0x01 | 0x04;
   const bool tolm = type == 1 && manager->IsSideChannelSupported();
   const uint32_t flag08 = SuppressObjectFlag08() ? 0 : 0x08;
   uint32_t flags;
   if (!manager->IsServer()) {
      flags = base | (tolm ? 0x40 : 0) | flag08;
   } else if (tcpSideChannel) {
      flags = base | 0x20 | flag08;
   } else if (virtualSideChannel) {
      flags = base | 0x10 | (tolm ? 0x40 | flag08 : 0);
   } else {
      flags = base | 0x30;
   }
   using CreateFn =
       bool (*)(const char *, const ZNXRPC_ObjectNotifySink *, void *, uint32_t, void **);
   CreateFn create = ZnxSlot<CreateFn>(manager->GetChannelObjectInterface(), 1);
   if (create == nullptr || !create(name, sink, GetHandleValue(), flags, object)) {
      VM_LOG(kFunction, kLogError, "Failed to create channel object \"%s\"\n", name);
      return false;
   }
   VM_LOG(kFunction, kLogInfo, "Channel object \"%s\" created with flags 0x%x\n", name, flags);
   return true;
}

bool RPCPluginInstance::ChannelObjDestroy(char *name, void **object)
{
   static const char kFunction[] = "bool RPCPluginInstance::ChannelObjDestroy(char*, void**)";
   if (!Allowed(kFunction)) {
      return false;
   }
   if (object == nullptr) {
      VM_LOG(kFunction, kLogError, "Null object handle in ChannelObjDestroy\n");
      return false;
   }
   RCPtr<RPCManager> manager = Manager();
   bool result = true;
   if (*object != nullptr && manager) {
      using DestroyFn = bool (*)(void *);
      DestroyFn destroy = ZnxSlot<DestroyFn>(manager->GetChannelObjectInterface(), 2);
      result = destroy != nullptr && destroy(*object);
      VM_LOG(kFunction, result ? kLogInfo : kLogError,
             result ? "Channel object \"%s\" destroyed\n"
                    : "Failed to destroy channel object \"%s\"\n",
             name);
   }
   *object = nullptr;
   if (ready_) {
      readyEvent_.Reset();
      ready_ = false;
      OnNotReady();
   }
   return result;
}

bool RPCPluginInstance::ChannelControlObjCreate(const char *name)
{
   RCPtr<RPCManager> manager = Manager();
   if (name == nullptr || *name == '\0' || !manager) {
      return false;
   }
   StringUtils::StrCopyN(controlObjectName_, name, sizeof controlObjectName_ - 1);
   VM_LOG("bool RPCPluginInstance::ChannelControlObjCreate(const char*)", kLogDebug,
          "Creating control object: %s\n", controlObjectName_);
   return ChannelObjCreate(controlObjectName_, manager->GetControlObjectSink(), false, false,
                           &controlObject_);
}

bool RPCPluginInstance::ChannelDataObjCreate(const char *name)
{
   RCPtr<RPCManager> manager = Manager();
   if (name == nullptr || *name == '\0' || !manager) {
      return false;
   }
   StringUtils::StrCopyN(dataObjectName_, name, sizeof dataObjectName_ - 1);
   VM_LOG("bool RPCPluginInstance::ChannelDataObjCreate(const char*)", kLogInfo,
          "Creating data object: %s\n", dataObjectName_);
   return ChannelObjCreate(dataObjectName_, manager->GetDataObjectSink(),
                           manager->IsTcpSideChannelRequested(),
                           manager->IsVirtualSideChannelRequested(), &dataObject_);
}

void RPCPluginInstance::OnChannelControlObjectStateChanged(void *handle, void *)
{
   static const char kFunction[] =
       "static void RPCPluginInstance::OnChannelControlObjectStateChanged(void*, void*)";
   RCPtr<RPCManager> manager;
   RCPtr<RPCPluginInstance> instance = FindForCallback(handle, kFunction, &manager);
   if (!instance) {
      return;
   }
   using ObjectStateFn = int (*)(void *);
   ObjectStateFn state = ZnxSlot<ObjectStateFn>(manager->GetChannelObjectInterface(), 3);
   const int s = state != nullptr ? state(instance->controlObject_) : ZNX_OBJECT_UNINITIALIZED;
   FunctionTrace trace(kLogInfo, kFunction, nullptr,
                       "%s(0x%p) - rpcPlugin(0x%p) Channel object \"%s\" is now %s\n",
                       manager->GetName(), reinterpret_cast<void *>(manager->GetHandle()), handle,
                       instance->controlObjectName_, ObjectStateName(s).c_str());
   if (s == ZNX_OBJECT_DISCONNECTED) {
      instance->OnChannelControlObjDisconnected();
   } else if (s == ZNX_OBJECT_CONNECTED) {
      instance->OnChannelControlObjConnected();
      if (manager->IsServer()) {
         instance->ChannelDataObjCreate(manager->IsTcpSideChannelRequested()
                                            ? manager->GetSideDataObjectName()
                                            : manager->GetDataObjectName());
      }
   } else {
      VM_LOG(kFunction, kLogError, "State %s is not handled.\n", ObjectStateName(s).c_str());
   }
}

void RPCPluginInstance::OnChannelDataObjectStateChanged(void *handle, void *)
{
   static const char kFunction[] =
       "static void RPCPluginInstance::OnChannelDataObjectStateChanged(void*, void*)";
   RCPtr<RPCManager> manager;
   RCPtr<RPCPluginInstance> instance = FindForCallback(handle, kFunction, &manager);
   if (!instance) {
      return;
   }
   using ObjectStateFn = int (*)(void *);
   ObjectStateFn state = ZnxSlot<ObjectStateFn>(manager->GetChannelObjectInterface(), 3);
   const int s = state != nullptr ? state(instance->dataObject_) : ZNX_OBJECT_UNINITIALIZED;
   FunctionTrace trace(kLogInfo, kFunction, nullptr,
                       "%s(0x%p) - rpcPlugin(0x%p) Channel object \"%s\" is now %s\n",
                       manager->GetName(), reinterpret_cast<void *>(manager->GetHandle()), handle,
                       instance->dataObjectName_, ObjectStateName(s).c_str());
   using RequestFn = void (*)(void *, int, const char *);
   RequestFn request = ZnxSlot<RequestFn>(manager->GetChannelObjectInterface(), 9);
   auto requestSideChannel = [&](int type, const char *text) {
      VM_LOG(kFunction, kLogInfo, "%s", text);
      if (request != nullptr) {
         request(instance->dataObject_, type, manager->GetName());
      }
   };
   switch (s) {
   case ZNX_OBJECT_SIDE_CHANNEL_PENDING:
      instance->sideChannelPending_ = true;
      break;
   case ZNX_OBJECT_DISCONNECTED:
      instance->OnChannelDataObjDisconnected();
      break;
   case ZNX_OBJECT_SIDE_CHANNEL_CONNECTED:
      if (instance->sideChannelPending_) {
         instance->OnChannelDataObjConnected();
         instance->sideChannelPending_ = false;
      } else {
         VM_LOG(kFunction, kLogInfo, "Side channel was not pending when connected was received.\n");
      }
      break;
   case ZNX_OBJECT_CONNECTED: {
      using OptionsFn = bool (*)(void *, uint32_t *);
      OptionsFn options = ZnxSlot<OptionsFn>(manager->GetChannelObjectInterface(), 10);
      GetSessionTypeFn sessionType = ZnxSlot<GetSessionTypeFn>(manager->GetChannelInterface(), 11);
      uint32_t sc = 0;
      bool tolm = false;
      uint32_t bits = 0;
      if (options != nullptr) {
         if (options(instance->dataObject_, &bits)) {
            VM_LOG(kFunction, kLogDebug, "DataObj options = 0x%08x\n", bits);
            tolm = (bits & 0x40) != 0 && sessionType != nullptr && sessionType() == 1 &&
                   manager->IsSideChannelSupported();
            sc = bits & 0x70;
         } else {
            VM_LOG(kFunction, kLogWarn, "Obtain DataObj options failed \n");
         }
      }
      if ((sc & 0x30) == 0x30) {
         instance->OnChannelDataObjConnected();
      } else if (manager->IsServer() || sc == 0) {
         VM_LOG(kFunction, kLogDebug, "Determine sc[0x%08x] type by itself.\n", sc);
         if (instance->tcpSideChannel_) {
            if (instance->sideChannelPending_) {
               VM_LOG(kFunction, kLogError, "TCP Side channel request failed.\n");
            } else {
               requestSideChannel(ZNX_SIDE_CHANNEL_TCP, "Requesting TCP side channel.\n");
            }
         } else if (instance->virtualSideChannel_) {
            if (instance->sideChannelPending_) {
               VM_LOG(kFunction, kLogError, "Virtual Side channel request failed.\n");
            } else if (tolm) {
               requestSideChannel(ZNX_SIDE_CHANNEL_TOLM, "Requesting TOLM side channel.\n");
            } else {
               requestSideChannel(ZNX_SIDE_CHANNEL_VIRTUAL, "Requesting virtual side channel.\n");
            }
         } else {
            instance->OnChannelDataObjConnected();
         }
      } else if (instance->sideChannelPending_) {
         VM_LOG(kFunction, kLogError, "Side channel request failed.\n");
      } else if ((sc & 0x10) == 0) {
         requestSideChannel(ZNX_SIDE_CHANNEL_TCP, "Requesting tcp side channel.\n");
      } else if (tolm) {
         requestSideChannel(ZNX_SIDE_CHANNEL_TOLM, "Requesting TOLM side channel.\n");
      } else {
         requestSideChannel(ZNX_SIDE_CHANNEL_VIRTUAL, "Requesting virtual side channel.\n");
      }
      break;
   }
   default:
      VM_LOG(kFunction, kLogError, "State %s is not handled.\n", ObjectStateName(s).c_str());
      break;
   }
}

void RPCPluginInstance::ObjectReady()
{
   if (controlObjectConnected_ && dataObjectConnected_ && !ready_) {
      readyEvent_.Set();
      ready_ = true;
      OnReady();
   }
}

void RPCPluginInstance::OnChannelControlObjConnected()
{
   controlObjectConnected_ = true;
   ObjectReady();
}

void RPCPluginInstance::OnChannelDataObjConnected()
{
   dataObjectConnected_ = true;
   ObjectReady();
}

void RPCPluginInstance::OnChannelControlObjDisconnected()
{
   controlObjectConnected_ = false;
   ChannelObjDestroy(controlObjectName_, &controlObject_);
}

void RPCPluginInstance::OnChannelDataObjDisconnected()
{
   dataObjectConnected_ = false;
   ChannelObjDestroy(dataObjectName_, &dataObject_);
}

bool RPCPluginInstance::WaitUntilReady(uint32_t timeoutMs)
{
   static const char kFunction[] = "bool RPCPluginInstance::WaitUntilReady(DWORD)";
   if (!Allowed(kFunction)) {
      return false;
   }
   RCPtr<RPCManager> manager = Manager();
   const bool ready = manager && manager->WaitForEvent(&readyEvent_, timeoutMs);
   VM_LOG(kFunction, kLogInfo, "%s", ready ? "Ready\n" : "Not ready\n");
   return ready;
}

int RPCPluginInstance::WaitUntilReadyOrRejected(uint32_t timeoutMs)
{
   static const char kFunction[] = "int RPCPluginInstance::WaitUntilReadyOrRejected(DWORD)";
   if (!Allowed(kFunction)) {
      return 0;
   }
   RCPtr<RPCManager> manager = Manager();
   if (!manager) {
      return kWaitFailed;
   }
   const int result =
       manager->WaitMultiple({&readyEvent_, &rejectedEvent_}, false, timeoutMs, false);
   if (result == kReady) {
      manager->OnReady();
      VM_LOG(kFunction, kLogInfo, "Ready\n");
   } else if (result == kRejected) {
      VM_LOG(kFunction, kLogInfo, "Rejected\n");
   } else {
      VM_LOG(kFunction, kLogInfo, "Not ready\n");
   }
   return result;
}

bool RPCPluginInstance::SuppressObjectFlag08()
{
   return false;
}

bool RPCPluginInstance::SuppressObjectFlag04()
{
   return false;
}

void RPCPluginInstance::OnRejected() {}

void RPCPluginInstance::OnMsgChannelOpened(void *, const char *) {}

void RPCPluginInstance::OnPeerMsgChannel(void *, uint32_t, ZnxMsgChannelID, uint32_t, uint32_t) {}

void RPCPluginInstance::OnReady() {}

void RPCPluginInstance::OnNotReady() {}

void RPCPluginInstance::OnMsgDone(uint32_t, void *) {}

void RPCPluginInstance::OnMsgAbort(uint32_t, bool, uint32_t) {}

void RPCPluginInstance::OnInvoke(void *) {}
