// Message channels: named side channels that a plug-in instance opens through the service's
// server interface. Each is a registered MsgChannelId whose handle is what the opener gets back
// and what the service passes to the callbacks; the opener's reference goes with CloseMsgChannel.
#pragma once

#include "RCPtr.h"
#include "UserDataMap.h"
#include "znxService.h"

#include <atomic>
#include <string>

class RPCPluginInstance;

class MsgChannelId : public RCObject {
 public:
   // Throws std::logic_error for a null name.
   MsgChannelId(const char *name, RPCPluginInstance *owner);
   ~MsgChannelId() override;
   MsgChannelId(const MsgChannelId &) = delete;
   MsgChannelId &operator=(const MsgChannelId &) = delete;

   static RCPtr<MsgChannelId> Find(UserDataHandle handle);
   // The sink handed to the service with every open.
   static const ZNXService_MsgChannelSink *Sink();

   UserDataHandle GetHandle() const { return handle_; }
   const std::string &GetName() const { return name_; }
   RCPtr<RPCPluginInstance> GetOwner() const { return owner_.Lock(); }
   // Set by the service's callback thread, read by the instance's callers.
   std::atomic<bool> opened{false};
   std::atomic<ZnxMsgChannelID> channelId{nullptr};

 private:
   std::string name_;
   WkPtr<RPCPluginInstance> owner_;
   UserDataHandle handle_ = 0;
};

// The service's callbacks of a message channel (by handle).
int32_t ZnxOnMsgChannelOpened(void *handle, ZnxMsgChannelID channel);
void ZnxOnPeerMsgChannel(void *handle, uint32_t a, ZnxMsgChannelID peer, uint32_t b, uint32_t c);
