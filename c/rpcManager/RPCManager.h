// The client/server wrapper over the channel plug-in service. On the server side the manager loads
// the service library from its fixed path, starts one server (for the own session or a given one)
// or many (multi-server mode) through its entry points, obtains the service's interface tables and
// drives the plug-in instances (RPCPluginInstance.h) of its connections. On the client side it is
// itself a channel plug-in: the host calls ZNXPluginInit, ZNXPluginCreateInstance and
// ZNXPluginDestroyInstance per connection, and ZNXPluginExit.
// The service never gets a pointer: every sink and callback carries the registry handle of the
// manager or an instance, and a handle whose object is gone makes the callback log and fail.
// A base class: the hooks default to doing nothing. Failures are false (or negative) results
// with the log lines of the operations' function traces; nothing throws to the caller.
#pragma once

#include "RCPtr.h"
#include "UserDataMap.h"
#include "VMEvent.h"
#include "VMMutex.h"
#include "znxService.h"

#include <map>
#include <string>
#include <vector>

class RPCPluginInstance;

class RPCManager : public RCObject {
 public:
   // The service library's fixed path.
   static constexpr const char *kServicePath =
       "/usr/lib/velkor/orbagent/KLC/vchan_plugins/libwlibznxservice.so";

   RPCManager(const char *name, const char *controlObjectName, const char *dataObjectName,
              const char *sideDataObjectName, RefCountMode mode);
   ~RPCManager() override;
   RPCManager(const RPCManager &) = delete;
   RPCManager &operator=(const RPCManager &) = delete;

   // "RIRIV SESSION", "FLARN SESSION", "NONE SESSION" or "unknown <n>".
   static std::string SessionTypeName(ZNXService_SessionType type);

   // The plug-in road.
   virtual bool ZNXPluginInit(ZNX_SERVICE_QUERY_INTERFACE query);
   virtual bool ZNXPluginExit();
   virtual bool ZNXPluginCreateInstance(void *channel, void **instance);
   virtual bool ZNXPluginDestroyInstance(void *instance);
   bool ClientInit(const ZNX_SERVICE_QUERY_INTERFACE *query);
   bool ClientExit();

   // The server road. The session id of ServerInit and ServerExit is the process group's.
   bool ServerInit(RPCPluginInstance *instance, uint32_t readyWaitMs, bool lowPrivilege);
   bool ServerInitForSession(uint32_t sessionId, RPCPluginInstance *instance, uint32_t readyWaitMs);
   bool MultiServerInit(uint32_t sessionId);
   bool ServerExit(RPCPluginInstance *instance);
   bool ServerExitForSession(uint32_t sessionId, RPCPluginInstance *instance,
                             bool exitOnOtherThread);
   bool MultiServerExit(uint32_t sessionId, void *argument);
   bool StartServer(ZnxServerID server);
   bool StopServer(ZnxServerID server);
   bool StopAllServers(ZnxServerID server);

   // Waits for the events (any, or all), pumping the service on the init thread in slices of at
   // most 100 ms: the index, -1 on a time-out, -2 on an error.
   int WaitMultiple(const std::vector<VMEvent *> &events, bool waitAll, uint32_t timeoutMs,
                    bool flag);
   // The same on the service's waiting poll.
   int PollWaitMultiple(const std::vector<VMEvent *> &events, bool waitAll, uint32_t timeoutMs,
                        bool flag);
   bool WaitForEvent(VMEvent *event, uint32_t timeoutMs);

   static RCPtr<RPCManager> GetRPCManagerByServerId(ZnxServerID server);
   static RCPtr<RPCPluginInstance> GetInstanceByServerId(ZnxServerID server);
   // The manager registered under handle, empty when gone.
   static RCPtr<RPCManager> Find(UserDataHandle handle);

   bool QueryInterface(const ZnxInterfaceId *id, void *table);
   void *const *GetVariantInterface() const { return variantIntf_; }
   void *const *GetChannelContextInterface() const { return contextIntf_; }
   void *const *GetOverlayClientInterface() const { return overlayIntf_; }
   void *const *GetExtraInterface() const { return extraIntf_; }
   void *const *GetChannelInterface() const { return channelIntf_; }
   void *const *GetChannelObjectInterface() const { return objectIntf_; }
   void *const *GetServerInterface() const { return serverIntf_; }

   const char *GetName() const { return name_; }
   const char *GetControlObjectName() const { return controlObjectName_; }
   const char *GetDataObjectName() const { return dataObjectName_; }
   const char *GetSideDataObjectName() const { return sideDataObjectName_; }
   UserDataHandle GetHandle() const { return handle_; }
   bool IsServer() const { return isServer_; }
   bool IsInitialized() const { return initialized_; }
   bool IsServerStarted() const { return serverStarted_; }
   bool IsSideChannelSupported() const { return sideChannelSupported_; }
   bool IsTcpSideChannelRequested() const { return tcpSideChannelRequested_; }
   bool IsVirtualSideChannelRequested() const { return virtualSideChannelRequested_; }
   int32_t GetSessionId() const { return sessionId_; }

   // The sinks handed to the service.
   const ZNXService_ChannelNotifySink *GetChannelSink() const { return &channelSink_; }
   const ZNXRPC_ObjectNotifySink *GetControlObjectSink() const { return &controlSink_; }
   const ZNXRPC_ObjectNotifySink *GetDataObjectSink() const { return &dataSink_; }
   const ZNXRPC_MessageNotifySink *GetMessageSink() const { return &messageSink_; }

   // Hooks.
   virtual RPCPluginInstance *CreatePluginInstance();
   virtual void OnPluginInstanceDestroyed(RPCPluginInstance *instance);
   virtual RPCPluginInstance *CreateServerInstance(ZnxServerID server);
   virtual void OnServerInstanceDestroyed(ZnxServerID server, RPCPluginInstance *instance);
   virtual int OnPluginInit(ZNX_SERVICE_QUERY_INTERFACE query);
   virtual int OnPluginExit();
   virtual void OnReady();
   virtual void OnServerExit();
   virtual void OnClientInit();
   virtual void OnClientExit();
   virtual bool OnServerConnected(ZNXService_SessionType type, ZnxServerID server);
   virtual bool OnServerDisconnected(ZnxServerID server);
   virtual bool ConfigureTcpSideChannel();
   virtual bool ConfigureVirtualSideChannel();
   virtual void OnSessionType(ZNXService_SessionType type);
   virtual bool IsServerAllowed();

 protected:
   bool tcpSideChannelRequested_ = false;
   bool sideChannelSupported_ = false;
   bool virtualSideChannelRequested_ = false;

 private:
   friend class RPCPluginInstance;

   void RegisterHandle();
   void ClearEntryPoints();
   bool LoadZnxService();
   bool Init(bool isServer, const ZNX_SERVICE_QUERY_INTERFACE *query);
   bool ServerInitImp(int32_t sessionId, RPCPluginInstance *instance, uint32_t readyWaitMs,
                      bool multiServer, bool lowPrivilege);
   bool ServerExitImp(int32_t sessionId, RPCPluginInstance *instance, bool exitOnOtherThread);
   bool InstanceExitImp(RPCPluginInstance *instance, bool exitOnOtherThread);
   bool ZNXServiceServerExit(int32_t sessionId, void *argument);
   bool ServerSlot(int slot, ZnxServerID server, const char *function);
   int WaitLoop(const std::vector<VMEvent *> &events, bool waitAll, uint32_t timeoutMs, bool flag,
                bool pollWithTime);

   static bool ZnxOnServerConnected(void *manager, ZNXService_SessionType type, ZnxServerID server);
   static bool ZnxOnServerDisconnected(void *manager, ZnxServerID server);
   static bool ZnxOnServerInstanceCreated(void *manager, ZnxServerID server, void **instance);
   static bool ZnxOnServerInstanceDestroyed(void *manager, void *instance, ZnxServerID server);

   int32_t sessionId_ = -1;
   bool isServer_ = false;
   bool serverStarted_ = false;
   bool initialized_ = false;
   void *multiServer_ = nullptr;
   uint64_t initThreadId_ = 0;
   char name_[60] = {};
   char controlObjectName_[64] = {};
   char dataObjectName_[64] = {};
   char sideDataObjectName_[64] = {};
   RCPtr<RPCPluginInstance> singleServerInstance_;
   void *library_ = nullptr;
   ZNX_SERVICE_QUERY_INTERFACE query_ = {};
   void *serverIntf_[ZNX_SERVER_SLOTS] = {};
   void *channelIntf_[ZNX_CHANNEL_SLOTS] = {};
   void *objectIntf_[ZNX_OBJECT_SLOTS] = {};
   void *contextIntf_[ZNX_CONTEXT_SLOTS] = {};
   void *variantIntf_[ZNX_VARIANT_SLOTS] = {};
   void *extraIntf_[ZNX_EXTRA_SLOTS] = {};
   void *overlayIntf_[ZNX_OVERLAY_SLOTS] = {};
   void *streamIntf_[ZNX_STREAM_SLOTS] = {};
   uint64_t serverSinkCookie_ = 0;
   ZNXService_ServerNotifySink serverSink_ = {};
   ZNXService_ChannelNotifySink channelSink_ = {};
   ZNXRPC_ObjectNotifySink controlSink_ = {};
   ZNXRPC_ObjectNotifySink dataSink_ = {};
   ZNXRPC_MessageNotifySink messageSink_ = {};
   UserDataHandle handle_ = 0;
   VMMutex instanceLock_;
   std::map<ZnxServerID, RCPtr<RPCPluginInstance>> instances_;
   ZNXService_ServerInitFn serverInit_ = nullptr;
   ZNXService_ServerInitLPFn serverInitLP_ = nullptr;
   ZNXService_ServerExitFn serverExit_ = nullptr;
   ZNXService_ServerInit2Fn serverInit2_ = nullptr;
   ZNXService_ServerExit2Fn serverExit2_ = nullptr;
   ZNXService_MultiServerInitFn multiServerInit_ = nullptr;
   ZNXService_MultiServerExitFn multiServerExit_ = nullptr;
};

// Slot n of a service table as the function type Fn (null when the service left it empty).
template <class Fn> inline Fn ZnxSlot(void *const *table, int n)
{
   return reinterpret_cast<Fn>(table[n]);
}
