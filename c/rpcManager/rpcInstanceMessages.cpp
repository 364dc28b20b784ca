// RPC plug-in instances: messages, the pending count and list, options, stream-data mode and the
// unique serialized ids.

#include "RPCPluginInstance.h"

#include "FunctionTrace.h"
#include "LogDefault.h"
#include "RPCManager.h"

#include <algorithm>
#include <cstring>

namespace {

// Ids and sizes from the service are capped before they size a buffer or a log line.
constexpr int kMaxSerializedIdSize = 64 * 1024;

} // namespace

// Any type other than control and data gives null, which the callers handle like a channel object
// that does not exist yet.
void *RPCPluginInstance::ObjectOf(RPCChannelType type) const
{
   return type == kRPCControlChannel ? controlObject_
          : type == kRPCDataChannel  ? dataObject_
                                     : nullptr;
}

// Needs a live manager, an existing channel object and the ready state before the service is
// asked. The message belongs to that object's channel and is given back through DestroyMessage.
bool RPCPluginInstance::CreateMessage(void **message, RPCChannelType type)
{
   static const char kFunction[] = "bool RPCPluginInstance::CreateMessage(void**, RPCChannelType)";
   RCPtr<RPCManager> manager = Manager();
   void *object = ObjectOf(type);
   if (object == nullptr || !manager) {
      VM_LOG(kFunction, kLogDebug, "Failed to create message (hChannel == NULL)\n");
      return false;
   }
   if (!ready_) {
      VM_LOG(kFunction, kLogDebug, "Failed to create message (not ready)\n");
      return false;
   }
   using CreateFn = bool (*)(void *, void **);
   CreateFn create = ZnxSlot<CreateFn>(manager->GetChannelObjectInterface(), 5);
   if (create == nullptr || !create(object, message)) {
      VM_LOG(kFunction, kLogDebug, "Failed to create message (CreateContext failed)\n");
      return false;
   }
   return true;
}

// Option 0 takes the plain road through CreateMessage, so it also works with a channel object
// table that lacks slot 11. For other options the slot is checked first, and its absence is logged
// with the option that asked for it.
bool RPCPluginInstance::CreateExtMessage(void **message, RPCChannelType type, uint32_t option)
{
   static const char kFunction[] =
       "bool RPCPluginInstance::CreateExtMessage(void**, RPCChannelType, uint32_t)";
   if (option == 0) {
      return CreateMessage(message, type);
   }
   RCPtr<RPCManager> manager = Manager();
   using CreateExFn = bool (*)(void *, uint32_t, void **);
   CreateExFn create =
       manager ? ZnxSlot<CreateExFn>(manager->GetChannelObjectInterface(), 11) : nullptr;
   if (create == nullptr) {
      VM_LOG(kFunction, kLogDebug, "Failed to create message (API not available for 0x%x)\n",
             option);
      return false;
   }
   void *object = ObjectOf(type);
   if (object == nullptr) {
      VM_LOG(kFunction, kLogDebug, "Failed to create message (hChannel == NULL)\n");
      return false;
   }
   if (!ready_) {
      VM_LOG(kFunction, kLogDebug, "Failed to create message (not ready)\n");
      return false;
   }
   if (!create(object, option, message)) {
      VM_LOG(kFunction, kLogDebug, "Failed to create message (CreateContext failed)\n");
      return false;
   }
   return true;
}

// Unlike creation this checks neither the channel object nor ready_, so a message can still be
// handed back after the channel has gone down.
bool RPCPluginInstance::DestroyMessage(void *message)
{
   RCPtr<RPCManager> manager = Manager();
   using DestroyFn = bool (*)(void *);
   DestroyFn destroy =
       manager ? ZnxSlot<DestroyFn>(manager->GetChannelObjectInterface(), 6) : nullptr;
   if (destroy == nullptr || !destroy(message)) {
      VM_LOG("bool RPCPluginInstance::DestroyMessage(void*)", kLogDebug,
             "Failed to destroy message (DestroyContext failed)\n");
      return false;
   }
   return true;
}

// The one place that changes the count. The count and allDone_ change under the same lock, so the
// event is set exactly when the count is 0. With one message pending, -1 gives 0 and sets the
// event; another stray -1 is brought back from -1 to 0 and the event stays set. Callers must not
// hold pendingLock_, as it is taken here.
void RPCPluginInstance::AdjustPending(int delta)
{
   VMMutexHolder hold(pendingLock_);
   pendingCount_ += delta;
   if (pendingCount_ < 0) {
      // A reply or an abort of a message that was not counted.
      pendingCount_ = 0;
   }
   if (pendingCount_ == 0) {
      allDone_.Set();
   } else {
      allDone_.Reset();
   }
}

int32_t RPCPluginInstance::GetPendingCount()
{
   VMMutexHolder hold(pendingLock_);
   return pendingCount_;
}

// May differ from GetPendingCount for a moment: a send raises the count before it lists the entry,
// and the callbacks erase the entry before they lower the count.
size_t RPCPluginInstance::GetPendingListLength()
{
   VMMutexHolder hold(pendingLock_);
   return pending_.size();
}

// Sends a message over the control or data object. With expectReply the message is counted and
// listed until OnMsgDoneCallback or OnMsgAbortCallback reports it; without it the message is
// switched to post mode and leaves no trace in the pending state.
bool RPCPluginInstance::InvokeMessage(void *message, Bool expectReply, RPCChannelType type)
{
   static const char kFunction[] =
       "bool RPCPluginInstance::InvokeMessage(void*, Bool, RPCChannelType)";
   if (!Allowed(kFunction)) {
      return false;
   }
   RCPtr<RPCManager> manager = Manager();
   if (!manager) {
      return false;
   }
   ZNXRPC_MessageNotifySink sink = *manager->GetMessageSink();
   void *const *variants = manager->GetVariantInterface();
   void *const *contexts = manager->GetChannelContextInterface();
   if (!expectReply) {
      // Post mode: no reply comes.
      using InitFn = bool (*)(ZNX_RPC_VARIANT *);
      using SetU32Fn = bool (*)(ZNX_RPC_VARIANT *, uint32_t);
      using ClearFn = void (*)(ZNX_RPC_VARIANT *);
      using SetOptionFn = bool (*)(void *, int, ZNX_RPC_VARIANT *);
      InitFn init = ZnxSlot<InitFn>(variants, 1);
      SetU32Fn setU32 = ZnxSlot<SetU32Fn>(variants, 8);
      ClearFn clear = ZnxSlot<ClearFn>(variants, 3);
      SetOptionFn setOption = ZnxSlot<SetOptionFn>(contexts, 18);
      // Zeroed first because clear runs below even when init is missing or fails. The chain stops
      // at the first step that fails, so the option is set only from a fully prepared variant.
      ZNX_RPC_VARIANT variant = {};
      const bool set = init != nullptr && init(&variant) && setU32 != nullptr &&
                       setU32(&variant, 1) && setOption != nullptr &&
                       setOption(message, 1, &variant);
      if (clear != nullptr) {
         clear(&variant);
      }
      // Only a warning: the message is still sent, and it is not counted as pending either way.
      if (!set) {
         VM_LOG(kFunction, kLogWarn, "Unable to set post mode for znxservice.\n");
      }
   }
   // Checked before anything is counted, so this return has no pending state to undo.
   void *object = ObjectOf(type);
   if (object == nullptr || !ready_) {
      VM_LOG(kFunction, kLogDebug, "Failed to send message (not ready)\n");
      return false;
   }
   // Counted before the call: the reply may come on another thread before Invoke returns.
   if (expectReply) {
      AdjustPending(+1);
   }
   using GetIdFn = uint32_t (*)(void *);
   // The id is read before the send because the reply is matched by it and may arrive while Invoke
   // is still running. Without this slot the id is 0, so a reply with another id removes no entry,
   // though it still lowers the count.
   GetIdFn getId = ZnxSlot<GetIdFn>(contexts, 1);
   const uint32_t id = getId != nullptr ? getId(message) : 0;
   // The timer starts here, just before the send; OnMsgDoneCallback reads it to report messages
   // that have waited long.
   Pending entry{id, VMElapsedTimer(VMTimer::kStartRunning)};
   using InvokeFn = bool (*)(void *, void *, const ZNXRPC_MessageNotifySink *, void *);
   InvokeFn invoke = ZnxSlot<InvokeFn>(manager->GetChannelObjectInterface(), 7);
   if (expectReply) {
      // Listed before the call too, so that its reply finds the entry.
      VMMutexHolder hold(pendingLock_);
      pending_.push_back(entry);
   }
   // The service gets the instance's handle value and not its address. The callbacks turn it back
   // into an instance with FindForCallback, which lets them drop events of an instance that is
   // gone.
   if (invoke == nullptr || !invoke(object, message, &sink, GetHandleValue())) {
      VM_LOG(kFunction, kLogError, "Failed to send message (Invoke failed)\n");
      // A failed send brings no reply, so the entry and the count are taken back here; otherwise
      // WaitForPendingMessages would wait for a message that never left.
      if (expectReply) {
         {
            VMMutexHolder hold(pendingLock_);
            // Searched from the back, because the entry just added is the newest one with this id
            // and other threads may have added more since.
            auto it = std::find_if(pending_.rbegin(), pending_.rend(),
                                   [id](const Pending &p) { return p.id == id; });
            if (it != pending_.rend()) {
               // A reverse iterator's base is one element past the one it refers to, hence the
               // step. With ids 4, 7, 9 and id 7, it refers to 7 and its base to 9; next(it)
               // refers to 4 and its base to 7, which is the entry to erase.
               pending_.erase(std::next(it).base());
            }
         }
         // Done after the inner block has released pendingLock_, since AdjustPending takes it. If
         // this was the last message, it also wakes the waiters.
         AdjustPending(-1);
      }
      return false;
   }
   return true;
}

// Runs for each reply: removes the entry, lowers the count, then hands the message to OnMsgDone. A
// handle that no longer leads to an instance is dropped without touching anything.
void RPCPluginInstance::OnMsgDoneCallback(void *handle, uint32_t requestId, void *message)
{
   static const char kFunction[] =
       "static void RPCPluginInstance::OnMsgDone(void*, uint32_t, void*)";
   RCPtr<RPCPluginInstance> instance = FindForCallback(handle, kFunction);
   if (!instance) {
      return;
   }
   RCPtr<RPCManager> manager = instance->Manager();
   {
      VMMutexHolder hold(instance->pendingLock_);
      // Entries stand in the order they were listed, so those passed on the way to the match are
      // older messages still waiting, and the slow ones are logged. With ids 3 (1500 ms), 4 (200
      // ms) and 5, a reply to 5 logs 3, passes over 4 and erases 5. A reply with an unknown id
      // walks the whole list.
      for (auto it = instance->pending_.begin(); it != instance->pending_.end(); ++it) {
         if (it->id == requestId) {
            // The erase invalidates the iterator, so the loop must end right after it.
            instance->pending_.erase(it);
            break;
         }
         const int64_t waited = it->sent.GetElapsedMS();
         if (waited > 1000 && manager) {
            VM_LOG(kFunction, kLogDebug,
                   "%s(0x%p) - rpcPlugin(0x%p) Request %d still pending sfter %dms\n",
                   manager->GetName(), reinterpret_cast<void *>(manager->GetHandle()), handle,
                   int(it->id), int(waited));
         }
      }
   }
   // Lowered before the handler runs, so a handler that reads GetPendingCount no longer sees its
   // own message. It also means that WaitForPendingMessages can return while the last OnMsgDone is
   // still running.
   instance->AdjustPending(-1);
   instance->OnMsgDone(requestId, message);
}

// Ends a message the way a reply does, with the same order of entry, count and handler, but
// without reporting slow messages. Any non-zero flag reaches OnMsgAbort as true.
void RPCPluginInstance::OnMsgAbortCallback(void *handle, uint32_t requestId, int32_t flag,
                                           uint32_t reason)
{
   static const char kFunction[] =
       "static void RPCPluginInstance::OnMsgAbort(void*, uint32_t, Bool, uint32_t)";
   RCPtr<RPCPluginInstance> instance = FindForCallback(handle, kFunction);
   if (!instance) {
      return;
   }
   {
      // An aborted message gets no reply: its entry goes, or later replies would report it as
      // still pending for ever.
      VMMutexHolder hold(instance->pendingLock_);
      auto it = std::find_if(instance->pending_.begin(), instance->pending_.end(),
                             [requestId](const Pending &p) { return p.id == requestId; });
      if (it != instance->pending_.end()) {
         instance->pending_.erase(it);
      }
   }
   instance->AdjustPending(-1);
   instance->OnMsgAbort(requestId, flag != 0, reason);
}

// Requests from the other side on the control object. They end in the same OnInvoke as those of
// the data object, which is not told which of the two a message came through.
void RPCPluginInstance::OnControlMsgInvoke(void *handle, void *message, void *)
{
   RCPtr<RPCPluginInstance> instance = FindForCallback(
       handle, "static void RPCPluginInstance::OnControlMsgInvoke(void*, void*, void*)");
   if (instance) {
      instance->OnInvoke(message);
   }
}

// The data object's counterpart of OnControlMsgInvoke; requests for an instance that can no longer
// be found are dropped.
void RPCPluginInstance::OnDataMsgInvoke(void *handle, void *message, void *)
{
   RCPtr<RPCPluginInstance> instance = FindForCallback(
       handle, "static void RPCPluginInstance::OnDataMsgInvoke(void*, void*, void*)");
   if (instance) {
      instance->OnInvoke(message);
   }
}

// Waits on allDone_, which AdjustPending sets when the count reaches 0. The wait goes through the
// manager because on its init thread the service must be polled meanwhile. A failed wait gives
// false just as a timeout does.
bool RPCPluginInstance::WaitForPendingMessages(uint32_t timeoutMs)
{
   static const char kFunction[] = "bool RPCPluginInstance::WaitForPendingMessages(DWORD)";
   if (!Allowed(kFunction)) {
      return false;
   }
   RCPtr<RPCManager> manager = Manager();
   if (!manager) {
      return false;
   }
   if (manager->WaitForEvent(&allDone_, timeoutMs)) {
      return true;
   }
   // Read after the wait has ended, so replies that came in between make the logged number
   // smaller, even 0.
   const int32_t count = GetPendingCount();
   VM_LOG(kFunction, kLogInfo, "%d message%s still pending\n", int(count), count == 1 ? "" : "s");
   return false;
}

// The slot, the argument, the object and the ready state are all checked before the service is
// called, so those failures leave *options untouched.
bool RPCPluginInstance::GetChannelOptions(RPCChannelType type, uint32_t *options)
{
   static const char kFunction[] =
       "bool RPCPluginInstance::GetChannelOptions(RPCChannelType, uint32_t*)";
   RCPtr<RPCManager> manager = Manager();
   using OptionsFn = bool (*)(void *, uint32_t *);
   OptionsFn get = manager ? ZnxSlot<OptionsFn>(manager->GetChannelObjectInterface(), 10) : nullptr;
   if (get == nullptr) {
      VM_LOG(kFunction, kLogError, "Failed to get channel options (no API) \n");
      return false;
   }
   if (options == nullptr) {
      VM_LOG(kFunction, kLogError, "Failed to get channel options (invalid argument) \n");
      return false;
   }
   void *object = ObjectOf(type);
   if (object == nullptr) {
      VM_LOG(kFunction, kLogDebug, "Failed to get channel options (hChannel == NULL)\n");
      return false;
   }
   if (!ready_) {
      VM_LOG(kFunction, kLogDebug, "Failed to get channel options (not ready)\n");
      return false;
   }
   if (!get(object, options)) {
      VM_LOG(kFunction, kLogDebug, "Failed to get channel options (GetObjectOptions failed)\n");
      return false;
   }
   return true;
}

// Returns the descriptor that the service fills in, and 0 for failure, so callers must take 0 as
// no descriptor.
int RPCPluginInstance::SwitchToStreamDataMode()
{
   static const char kFunction[] = "int RPCPluginInstance::SwitchToStreamDataMode()";
   RCPtr<RPCManager> manager = Manager();
   using SwitchFn = bool (*)(const char *, void *, int *);
   SwitchFn switchTo = manager ? ZnxSlot<SwitchFn>(manager->GetChannelInterface(), 10) : nullptr;
   int descriptor = 0;
   // switchTo is null whenever the manager is, so the first test also guards the use of manager in
   // the second.
   if (switchTo == nullptr || !switchTo(manager->GetSideDataObjectName(), channel_, &descriptor)) {
      VM_LOG(kFunction, kLogError, "Switch to StreamData mode failed!\n");
      return 0;
   }
   // Marked only once the service has agreed, so a failed switch leaves the instance in its former
   // mode.
   streamDataMode_ = true;
   VM_LOG(kFunction, kLogInfo, "Switch to StreamData mode Succeeded fd=%d!\n", descriptor);
   return descriptor;
}

// The size to allocate before calling GetUniqueSerializedId, where 0 means that there is no id to
// fetch. The service's answer is limited to 0..65536: -1 becomes 0, 40 stays 40 and 100000 becomes
// 65536.
int RPCPluginInstance::GetUniqueSerializedIdSize()
{
   static const char kFunction[] = "int RPCPluginInstance::GetUniqueSerializedIdSize()";
   RCPtr<RPCManager> manager = Manager();
   using SizeFn = int (*)(ZnxServerID);
   SizeFn size = manager ? ZnxSlot<SizeFn>(manager->GetServerInterface(), 7) : nullptr;
   if (size == nullptr) {
      VM_LOG(kFunction, kLogWarn, "GetUniqueSerializedIdSize API is not available.\n");
      return 0;
   }
   const int n = size(serverId_);
   VM_LOG(kFunction, kLogDebug, "Server 0x%p id size is %d.\n", serverId_, n);
   // A size the caller will allocate: nothing negative, nothing huge.
   return n < 0 ? 0 : std::min(n, kMaxSerializedIdSize);
}

// Expects the size from GetUniqueSerializedIdSize and refuses the 0 which that method returns on
// failure.
Bool RPCPluginInstance::GetUniqueSerializedId(int size, char *buffer)
{
   static const char kFunction[] = "Bool RPCPluginInstance::GetUniqueSerializedId(int, char*)";
   RCPtr<RPCManager> manager = Manager();
   using IdFn = bool (*)(ZnxServerID, int, char *);
   IdFn get = manager ? ZnxSlot<IdFn>(manager->GetServerInterface(), 8) : nullptr;
   if (get == nullptr) {
      VM_LOG(kFunction, kLogWarn, "GetUniqueSerializedId API is not available.\n");
      return false;
   }
   // The tests run from left to right, so the service sees only a non-null buffer and a size of 1
   // to 65536. The log below relies on this as well when it casts the size.
   if (size <= 0 || size > kMaxSerializedIdSize || buffer == nullptr ||
       !get(serverId_, size, buffer)) {
      VM_LOG(kFunction, kLogWarn, "Server 0x%p GetUniqueSerializedId with %d bytes buffer failed\n",
             serverId_, size);
      return false;
   }
   // The id need not be a text: log at most its size, up to a NUL.
   VM_LOG(kFunction, kLogDebug, "Server 0x%p id[%.*s].\n", serverId_,
          int(strnlen(buffer, size_t(size))), buffer);
   return true;
}

// Asks the service whether the id belongs to this instance's server. A missing slot gives the same
// false as an id that does not match; only the log tells them apart.
Bool RPCPluginInstance::IsUniqueSerializedIdOwner(const char *id)
{
   static const char kFunction[] = "Bool RPCPluginInstance::IsUniqueSerializedIdOwner(const char*)";
   RCPtr<RPCManager> manager = Manager();
   using OwnerFn = bool (*)(ZnxServerID, const char *);
   OwnerFn owner = manager ? ZnxSlot<OwnerFn>(manager->GetServerInterface(), 9) : nullptr;
   if (owner == nullptr) {
      VM_LOG(kFunction, kLogWarn, "IsUniqueSerializedIdOwner API is not available.\n");
      return false;
   }
   const bool match = owner(serverId_, id);
   // The precision bounds how much of the id the log reads, and a null id is logged as an empty
   // text.
   VM_LOG(kFunction, kLogDebug, "[%.*s] %smatch 0x%p.\n",
          id != nullptr ? int(strnlen(id, kMaxSerializedIdSize)) : 0, id != nullptr ? id : "",
          match ? "" : "does not ", serverId_);
   return match;
}
