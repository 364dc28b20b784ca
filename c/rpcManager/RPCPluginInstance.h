// One end of one RPC connection of the channel plug-in service: the channel the service opened,
// the control and data channel objects that carry the calls over it, the messages in flight and
// the readiness of the whole (both objects connected). Created and driven by an RPCManager, which
// delivers the service's channel, object and message callbacks to it by the instance's registry
// handle. Once switched to stream-data mode, every RPC operation refuses to run.
// A base class: the hooks tell a derived class when it is ready, when a call arrives and when a
// reply comes back.
#pragma once

#include "RCPtr.h"
#include "UserDataMap.h"
#include "VMEvent.h"
#include "VMMutex.h"
#include "VMTimer.h"
#include "frameworkTypes.h"
#include "znxService.h"

#include <list>
#include <mutex>
#include <string>
#include <vector>

class RPCManager;
class MsgChannelId;

enum RPCChannelType : int { kRPCControlChannel = 0, kRPCDataChannel = 1 };

class RPCPluginInstance : public RCObject {
 public:
   // Wait results of WaitUntilReadyOrRejected.
   static constexpr int kReady = 0;
   static constexpr int kRejected = 1;

   RPCPluginInstance(RPCManager *manager, RefCountMode mode);
   ~RPCPluginInstance() override;
   RPCPluginInstance(const RPCPluginInstance &) = delete;
   RPCPluginInstance &operator=(const RPCPluginInstance &) = delete;

   // Log names of states and channel types.
   static std::string StateName(int state);
   static std::string ObjectStateName(int state);
   static std::string ChannelTypeName(int type);
   // The instance registered under handle, empty when gone.
   static RCPtr<RPCPluginInstance> Find(UserDataHandle handle);

   bool RegisterChannelSink(void *channel);
   bool UnregisterChannelSink();
   bool ChannelConnect();
   bool ChannelDisconnect();
   void OnChannelConnected();
   void OnChannelDisconnected();
   bool ChannelObjCreate(char *name, const ZNXRPC_ObjectNotifySink *sink, bool tcpSideChannel,
                         bool virtualSideChannel, void **object);
   bool ChannelObjDestroy(char *name, void **object);
   bool ChannelControlObjCreate(const char *name);
   bool ChannelDataObjCreate(const char *name);
   void OnChannelControlObjConnected();
   void OnChannelDataObjConnected();
   void OnChannelControlObjDisconnected();
   void OnChannelDataObjDisconnected();

   bool WaitUntilReady(uint32_t timeoutMs);
   // kReady, kRejected, -1 on a time-out, -2 on an error.
   int WaitUntilReadyOrRejected(uint32_t timeoutMs);

   bool CreateMessage(void **message, RPCChannelType type);
   bool CreateExtMessage(void **message, RPCChannelType type, uint32_t option);
   bool DestroyMessage(void *message);
   // Sends the message on the type's object; with a reply expected it counts as pending until
   // its reply or its abort comes.
   bool InvokeMessage(void *message, Bool expectReply, RPCChannelType type);
   bool WaitForPendingMessages(uint32_t timeoutMs);
   bool GetChannelOptions(RPCChannelType type, uint32_t *options);
   // The stream's descriptor, 0 on failure.
   int SwitchToStreamDataMode();

   int GetUniqueSerializedIdSize();
   Bool GetUniqueSerializedId(int size, char *buffer);
   Bool IsUniqueSerializedIdOwner(const char *id);

   // Message channels (MsgChannel.h): a handle, null on failure.
   void *OpenMsgChannel(const char *name);
   bool IsMsgChannelOpened(void *handle);
   bool SendMsgChannelMessage(void *handle, uint32_t a, uint32_t b, uint32_t c);
   bool CloseMsgChannel(void *handle);
   bool GetMsgChannelInfo(ZnxMsgChannelID id, ZNXService_MsgChannelInfo *info);

   // The service's callbacks, by instance handle (an unknown one only logs).
   static void OnConnectionStateChanged(void *instance, int32_t first, int32_t second,
                                        void *context);
   static void OnChannelStateChanged(void *instance, int32_t first, int32_t second, void *context);
   static void OnPeerChannelObjectCreated(void *instance, const char *name, void *context);
   static void OnChannelControlObjectStateChanged(void *instance, void *context);
   static void OnChannelDataObjectStateChanged(void *instance, void *context);
   static void OnControlMsgInvoke(void *instance, void *message, void *context);
   static void OnDataMsgInvoke(void *instance, void *message, void *context);
   static void OnMsgDoneCallback(void *instance, uint32_t requestId, void *message);
   static void OnMsgAbortCallback(void *instance, uint32_t requestId, int32_t flag,
                                  uint32_t reason);

   UserDataHandle GetHandle() const { return handle_; }
   void *GetHandleValue() const { return reinterpret_cast<void *>(handle_); }
   ZnxServerID GetServerId() const { return serverId_; }
   void SetServerId(ZnxServerID server) { serverId_ = server; }
   bool IsReady() const { return ready_; }
   bool IsConnected() const { return connected_; }
   bool IsStreamDataMode() const { return streamDataMode_; }
   int32_t GetPendingCount();
   size_t GetPendingListLength();
   void *GetChannel() const { return channel_; }
   void *GetControlObject() const { return controlObject_; }
   void *GetDataObject() const { return dataObject_; }
   // The peers' message channels announced so far (a copy: the service adds to them on its own
   // thread).
   std::vector<ZnxMsgChannelID> GetPeerMsgChannels() const;
   void SetDiscardNewConnections(bool discard) { discardNewConnections_ = discard; }

   // Hooks.
   virtual bool SuppressObjectFlag08();
   virtual bool SuppressObjectFlag04();
   virtual void OnRejected();
   virtual void OnMsgChannelOpened(void *handle, const char *name);
   virtual void OnPeerMsgChannel(void *handle, uint32_t a, ZnxMsgChannelID peer, uint32_t b,
                                 uint32_t c);
   virtual void OnReady();
   virtual void OnNotReady();
   virtual void OnMsgDone(uint32_t requestId, void *message);
   virtual void OnMsgAbort(uint32_t requestId, bool flag, uint32_t reason);
   virtual void OnInvoke(void *message);

 private:
   friend class MsgChannelId;
   friend void ZnxOnPeerMsgChannel(void *, uint32_t, ZnxMsgChannelID, uint32_t, uint32_t);

   struct Pending {
      uint32_t id;
      VMElapsedTimer sent;
   };

   // The instance under a callback's handle, with its manager when one is asked for: empty (the
   // miss logged under function) when either is gone.
   static RCPtr<RPCPluginInstance> FindForCallback(void *handle, const char *function,
                                                   RCPtr<RPCManager> *manager = nullptr);
   // False (after logging the refusal) in stream-data mode.
   bool Allowed(const char *operation);
   void AdjustPending(int delta);
   void ObjectReady();
   void *ObjectOf(RPCChannelType type) const;
   RCPtr<RPCManager> Manager() const;

   WkPtr<RPCManager> manager_;
   void *channel_ = nullptr;
   int32_t channelSinkCookie_ = -1;
   bool discardNewConnections_ = false;
   char controlObjectName_[64] = {};
   void *controlObject_ = nullptr;
   char dataObjectName_[64] = {};
   void *dataObject_ = nullptr;
   bool connectRequested_ = false;
   bool connected_ = false;
   bool tcpSideChannel_ = false;
   bool virtualSideChannel_ = false;
   bool sideChannelPending_ = false;
   bool ready_ = false;
   bool controlObjectConnected_ = false;
   bool dataObjectConnected_ = false;
   bool streamDataMode_ = false;
   VMMutex pendingLock_;
   VMEvent allDone_{true, true};
   int32_t pendingCount_ = 0;
   VMEvent readyEvent_{true, false};
   VMEvent rejectedEvent_{true, false};
   ZnxServerID serverId_ = nullptr;
   UserDataHandle handle_ = 0;
   mutable std::mutex peerMsgChannelsLock_;
   std::vector<ZnxMsgChannelID> peerMsgChannels_;
   std::list<Pending> pending_;
};
