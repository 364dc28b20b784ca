// Message channels of plug-in instances.

#include "MsgChannel.h"

#include "LogDefault.h"
#include "RPCManager.h"
#include "RPCPluginInstance.h"

#include <algorithm>
#include <new>

namespace {

// Built on first use and never deleted, so a channel destroyed late, even while the process's
// static objects are going, still finds a live map to remove its handle from.
UserDataMap<WkPtr<MsgChannelId>> &Registry()
{
   static auto *registry = new UserDataMap<WkPtr<MsgChannelId>>;
   return *registry;
}

void ClosedNothing(void *, ZnxMsgChannelID) {}

// The service's closed event is taken and ignored; opened is cleared by CloseMsgChannel instead.
const ZNXService_MsgChannelSink kSink = {1, ZnxOnMsgChannelOpened, ClosedNothing,
                                         ZnxOnPeerMsgChannel};

} // namespace

// The object enters the registry while it is being built, so its handle can be looked up before
// OpenMsgChannel passes it to the service.
MsgChannelId::MsgChannelId(const char *name, RPCPluginInstance *owner)
    : name_(name), owner_(owner), handle_(Registry().Add(this))
{
}

MsgChannelId::~MsgChannelId()
{
   Registry().Remove(handle_);
}

RCPtr<MsgChannelId> MsgChannelId::Find(UserDataHandle handle)
{
   return Registry().Get(handle);
}

const ZNXService_MsgChannelSink *MsgChannelId::Sink()
{
   return &kSink;
}

// The service and the caller both get the registry handle and not the object's address, so each
// later use goes through Find and a stale handle is noticed. A non-null result only means that the
// request was accepted: the channel id arrives later in ZnxOnMsgChannelOpened.
void *RPCPluginInstance::OpenMsgChannel(const char *name)
{
   static const char kFunction[] = "void* RPCPluginInstance::OpenMsgChannel(const char*)";
   RCPtr<RPCManager> manager = Manager();
   if (name == nullptr || !manager) {
      VM_LOG(kFunction, kLogError, "Out of memory.\n");
      return nullptr;
   }
   MsgChannelId *created = new (std::nothrow) MsgChannelId(name, this);
   if (created == nullptr) {
      VM_LOG(kFunction, kLogError, "Out of memory.\n");
      return nullptr;
   }
   // Holds the object during the service call, so a callback that comes before open returns can
   // find it. On the failing returns below it drops the object, whose destructor removes the
   // handle.
   RCPtr<MsgChannelId> channel(created);
   using OpenFn = bool (*)(void *, ZnxServerID, const char *, const ZNXService_MsgChannelSink *);
   OpenFn open = ZnxSlot<OpenFn>(manager->GetServerInterface(), 10);
   if (open == nullptr) {
      return nullptr;
   }
   void *handle = reinterpret_cast<void *>(channel->GetHandle());
   if (!open(handle, serverId_, name, MsgChannelId::Sink())) {
      VM_LOG(kFunction, kLogError, "OpenMsgChannel failed.\n");
      return nullptr;
   }
   VM_LOG(kFunction, kLogInfo, "OpenMsgChannel succeed [0x%p].", handle);
   // The opener's reference, until CloseMsgChannel.
   channel->AddRef();
   return handle;
}

// The id and the opened mark are stored even when the owner is gone; only the notification and the
// result depend on the owner.
int32_t ZnxOnMsgChannelOpened(void *handle, ZnxMsgChannelID id)
{
   RCPtr<MsgChannelId> channel = MsgChannelId::Find(reinterpret_cast<UserDataHandle>(handle));
   if (!channel) {
      return false;
   }
   RCPtr<RPCPluginInstance> owner = channel->GetOwner();
   VM_LOG("Bool ZnxOnMsgChannelOpened(void*, ZnxMsgChannelID)", kLogDebug,
          "MsgChannel[0x%p] is opened.\n", id);
   channel->opened = true;
   channel->channelId = id;
   if (!owner) {
      return false;
   }
   owner->OnMsgChannelOpened(handle, channel->GetName().c_str());
   return true;
}

// Here handle names the instance's own channel and peer the other side's. The peer is remembered
// so that GetMsgChannelInfo can tell such an id from an own handle.
void ZnxOnPeerMsgChannel(void *handle, uint32_t a, ZnxMsgChannelID peer, uint32_t b, uint32_t c)
{
   RCPtr<MsgChannelId> channel = MsgChannelId::Find(reinterpret_cast<UserDataHandle>(handle));
   RCPtr<RPCPluginInstance> owner = channel ? channel->GetOwner() : RCPtr<RPCPluginInstance>();
   if (!owner) {
      return;
   }
   {
      std::lock_guard<std::mutex> hold(owner->peerMsgChannelsLock_);
      owner->peerMsgChannels_.push_back(peer);
   }
   // Called after the lock is released, so a handler may call GetPeerMsgChannels or
   // GetMsgChannelInfo, which take the same lock.
   owner->OnPeerMsgChannel(handle, a, peer, b, c);
}

// Returns a copy made under the lock, so the caller can walk it while callbacks add peers.
std::vector<ZnxMsgChannelID> RPCPluginInstance::GetPeerMsgChannels() const
{
   std::lock_guard<std::mutex> hold(peerMsgChannelsLock_);
   return peerMsgChannels_;
}

bool RPCPluginInstance::IsMsgChannelOpened(void *handle)
{
   RCPtr<MsgChannelId> channel = MsgChannelId::Find(reinterpret_cast<UserDataHandle>(handle));
   return channel && channel->opened;
}

bool RPCPluginInstance::SendMsgChannelMessage(void *handle, uint32_t a, uint32_t b, uint32_t c)
{
   RCPtr<MsgChannelId> channel = MsgChannelId::Find(reinterpret_cast<UserDataHandle>(handle));
   RCPtr<RPCManager> manager = Manager();
   using SendFn = int (*)(ZnxMsgChannelID, uint32_t, uint32_t, uint32_t);
   SendFn send = manager ? ZnxSlot<SendFn>(manager->GetServerInterface(), 14) : nullptr;
   return channel && send != nullptr && send(channel->channelId.load(), a, b, c) == 1;
}

// The opener's reference is dropped even when the manager is gone or the service refuses, so the
// handle is used up whatever the result. The local pointer keeps the object alive until the
// return.
bool RPCPluginInstance::CloseMsgChannel(void *handle)
{
   RCPtr<MsgChannelId> channel = MsgChannelId::Find(reinterpret_cast<UserDataHandle>(handle));
   if (!channel) {
      return false;
   }
   channel->opened = false;
   RCPtr<RPCManager> manager = Manager();
   using CloseFn = int (*)(ZnxMsgChannelID);
   CloseFn close = manager ? ZnxSlot<CloseFn>(manager->GetServerInterface(), 12) : nullptr;
   const bool result = close != nullptr && close(channel->channelId.load()) == 1;
   // The opener's reference.
   channel->Release();
   return result;
}

// The argument may be a peer's channel id or an own handle from OpenMsgChannel. Peers are checked
// first; an own handle is replaced by the id stored when the channel opened, and a value found in
// neither place goes to the service unchanged.
bool RPCPluginInstance::GetMsgChannelInfo(ZnxMsgChannelID id, ZNXService_MsgChannelInfo *info)
{
   static const char kFunction[] =
       "bool RPCPluginInstance::GetMsgChannelInfo(ZnxMsgChannelID, ZNXService_MsgChannelInfo*)";
   ZnxMsgChannelID query = id;
   bool peer = false;
   {
      std::lock_guard<std::mutex> hold(peerMsgChannelsLock_);
      peer = std::find(peerMsgChannels_.begin(), peerMsgChannels_.end(), id) !=
             peerMsgChannels_.end();
   }
   if (peer) {
      VM_LOG(kFunction, kLogTrace, "Get peer [0x%p] info.\n", id);
   } else {
      RCPtr<MsgChannelId> own = MsgChannelId::Find(reinterpret_cast<UserDataHandle>(id));
      const ZnxMsgChannelID ownId = own ? own->channelId.load() : nullptr;
      // An own channel whose id is still null has not been reported open yet, so there is nothing
      // to ask the service about.
      if (own && ownId == nullptr) {
         VM_LOG(kFunction, kLogWarn, "Please wait for OnMsgChannelReady.\n");
         return false;
      }
      if (own) {
         query = ownId;
      }
      VM_LOG(kFunction, kLogTrace, "Get its own msgChannel[0x%p] info.\n", query);
   }
   RCPtr<RPCManager> manager = Manager();
   using InfoFn = int (*)(ZnxServerID, ZnxMsgChannelID, ZNXService_MsgChannelInfo *);
   InfoFn get = manager ? ZnxSlot<InfoFn>(manager->GetServerInterface(), 11) : nullptr;
   return get != nullptr && get(serverId_, query, info) == 1;
}
