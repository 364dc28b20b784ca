// The RPC manager: construction, the service library, the tables, the client road and the waits.

#include "RPCManager.h"

#include "FunctionTrace.h"
#include "LogDefault.h"
#include "ProcessUtils.h"
#include "RPCPluginInstance.h"
#include "StringUtils.h"
#include "threadId.h"

#include <chrono>
#include <dlfcn.h>
#include <thread>
#include <unistd.h>

namespace {

// The longest single wait in WaitLoop, and so roughly the longest gap between two polls of the
// service while the init thread waits on events.
constexpr uint32_t kWaitSliceMs = 100;

// Returns the pointer by reference so that RegisterHandle can fill it in. Read and write it only
// under RegistryLock; it is null until the first manager registers.
UserDataMap<WkPtr<RPCManager>> *&Registry()
{
   // Made with the first registration and never destroyed.
   static UserDataMap<WkPtr<RPCManager>> *registry = nullptr;
   return registry;
}

// Never deleted, so managers destroyed during process exit can still take it.
VMMutex &RegistryLock()
{
   static auto *lock = new VMMutex;
   return *lock;
}

void *HandleValue(UserDataHandle handle)
{
   return reinterpret_cast<void *>(handle);
}

const char *TrueFalse(bool value)
{
   return value ? "TRUE" : "FALSE";
}

// A null name is stored as an empty one, so the name arrays can be logged and passed on without a
// null check.
void CopyName(char *out, size_t size, const char *name)
{
   StringUtils::StrCopyN(out, name != nullptr ? name : "", int(size) - 1);
}

} // namespace

// The lock covers only the reading of the pointer. The map itself is never deleted, so it can be
// used after the lock is released. The result is empty when no manager has registered yet.
RCPtr<RPCManager> RPCManager::Find(UserDataHandle handle)
{
   UserDataMap<WkPtr<RPCManager>> *registry;
   {
      VMMutexHolder hold(RegistryLock());
      registry = Registry();
   }
   return registry != nullptr ? registry->Get(handle) : RCPtr<RPCManager>();
}

// Values without a name keep their number, so 7 gives "unknown 7".
std::string RPCManager::SessionTypeName(ZNXService_SessionType type)
{
   switch (type) {
   case 0:
      return "RIRIV SESSION";
   case 1:
      return "FLARN SESSION";
   case -1:
      return "NONE SESSION";
   default:
      return "unknown " + std::to_string(type);
   }
}

// Only copies the names and fills the callback tables that are later given to the service. The
// library is not loaded here and the manager has no registry entry yet; that comes with
// RegisterHandle.
RPCManager::RPCManager(const char *name, const char *controlObjectName, const char *dataObjectName,
                       const char *sideDataObjectName, RefCountMode mode)
    : RCObject(mode), instanceLock_(false, "")
{
   CopyName(name_, sizeof name_, name);
   CopyName(controlObjectName_, sizeof controlObjectName_, controlObjectName);
   CopyName(dataObjectName_, sizeof dataObjectName_, dataObjectName);
   CopyName(sideDataObjectName_, sizeof sideDataObjectName_, sideDataObjectName);
   serverSink_ = {1, ZnxOnServerConnected, ZnxOnServerDisconnected, ZnxOnServerInstanceCreated,
                  ZnxOnServerInstanceDestroyed};
   // These are static functions of the plug-in instance class, so one table serves all instances
   // of the manager; the handle passed to each callback tells which instance is meant.
   channelSink_ = {1, RPCPluginInstance::OnConnectionStateChanged,
                   RPCPluginInstance::OnChannelStateChanged,
                   RPCPluginInstance::OnPeerChannelObjectCreated};
   controlSink_ = {1, RPCPluginInstance::OnControlMsgInvoke,
                   RPCPluginInstance::OnChannelControlObjectStateChanged};
   dataSink_ = {1, RPCPluginInstance::OnDataMsgInvoke,
                RPCPluginInstance::OnChannelDataObjectStateChanged};
   messageSink_ = {1, RPCPluginInstance::OnMsgDoneCallback, RPCPluginInstance::OnMsgAbortCallback};
   VM_LOG("RPCManager::RPCManager(const char*, const char*, const char*, const char*, "
          "RefCountMode)",
          kLogInfo, "%s(0x%p) created rcEnabled(%s)", name_, HandleValue(handle_),
          TrueFalse(mode == kRefCounted));
}

RPCManager::~RPCManager()
{
   static const char kFunction[] = "virtual RPCManager::~RPCManager()";
   VM_LOG(kFunction, kLogInfo, "%s(0x%p) destroyed", name_, HandleValue(handle_));
   if (library_ != nullptr) {
      dlclose(library_);
      library_ = nullptr;
   }
   // The entry points were resolved from the library just closed, so they must not outlive it.
   ClearEntryPoints();
   // A handle of 0 means that the manager was never registered, so there is no entry to take out.
   if (handle_ != 0) {
      UserDataMap<WkPtr<RPCManager>> *registry;
      {
         VMMutexHolder hold(RegistryLock());
         registry = Registry();
      }
      const char *outcome = registry == nullptr         ? "not removed"
                            : registry->Remove(handle_) ? "removed"
                                                        : "not found";
      VM_LOG(kFunction, kLogInfo, "Handle 0x%p %s", HandleValue(handle_), outcome);
   }
}

void RPCManager::ClearEntryPoints()
{
   serverInit_ = nullptr;
   serverInitLP_ = nullptr;
   serverExit_ = nullptr;
   serverInit2_ = nullptr;
   serverExit2_ = nullptr;
   multiServerInit_ = nullptr;
   multiServerExit_ = nullptr;
}

// Safe to repeat: a manager that already has a handle keeps it, so values given out earlier stay
// valid after another ZNXPluginInit.
void RPCManager::RegisterHandle()
{
   if (handle_ != 0) {
      return;
   }
   UserDataMap<WkPtr<RPCManager>> *registry;
   {
      VMMutexHolder hold(RegistryLock());
      if (Registry() == nullptr) {
         Registry() = new UserDataMap<WkPtr<RPCManager>>;
      }
      registry = Registry();
   }
   handle_ = registry->Add(this);
}

// Does nothing when the library is already loaded. library_ is set only after all checks have
// passed, so a failed attempt leaves it null and can be repeated.
bool RPCManager::LoadZnxService()
{
   static const char kFunction[] = "bool RPCManager::LoadZnxService()";
   if (library_ != nullptr) {
      return true;
   }
   VM_LOG(kFunction, kLogInfo, "Load znxservice from %s \n", kServicePath);
   void *library = LoadSharedLibrary(kServicePath);
   if (library == nullptr) {
      // dlerror says why; errno of a failed dlopen says nothing useful.
      const char *why = dlerror();
      VM_LOG(kFunction, kLogError, "Failed to load \"%s\": %s.\n", kServicePath,
             why != nullptr ? why : "unknown error");
      return false;
   }
   // Casts each symbol to the type of the member it fills. A symbol the library lacks gives null,
   // which is no error by itself.
   auto resolve = [library](auto &entry, const char *symbol) {
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(library, symbol));
   };
   resolve(serverInit_, "ZNXService_ServerInit");
   resolve(serverInitLP_, "ZNXService_ServerInitLP");
   resolve(serverExit_, "ZNXService_ServerExit");
   resolve(serverInit2_, "ZNXService_ServerInit2");
   resolve(serverExit2_, "ZNXService_ServerExit2");
   resolve(multiServerInit_, "ZNXService_MultiServerInit");
   resolve(multiServerExit_, "ZNXService_MultiServerExit");
   // An init function without its exit function is refused, since what it starts could not be
   // ended. A library with ServerInit and ServerExit but no ServerInit2 passes; one with
   // ServerInit2 but no ServerExit2 fails. Only the first mismatch found is logged.
   const char *mismatch = nullptr;
   if (serverInit_ != nullptr && serverExit_ == nullptr) {
      mismatch = "znxService does not contain matching ServerExit function\n";
   } else if (serverInit2_ != nullptr && serverExit2_ == nullptr) {
      mismatch = "znxService does not contain matching ServerExit2 function\n";
   } else if (multiServerInit_ != nullptr && multiServerExit_ == nullptr) {
      mismatch = "znxService does not contain matching MultiServerExit function\n";
   }
   if (mismatch != nullptr) {
      VM_LOG(kFunction, kLogError, "%s", mismatch);
      dlclose(library);
      ClearEntryPoints();
      return false;
   }
   library_ = library;
   return true;
}

// Fetches the service's function tables for a server or a client. The channel, object, context and
// variant tables are required, and for a client the overlay table too; the stream and server
// tables are optional. The thread that calls this becomes the one on which WaitLoop polls.
bool RPCManager::Init(bool isServer, const ZNX_SERVICE_QUERY_INTERFACE *query)
{
   static const char kFunction[] =
       "bool RPCManager::Init(bool, const ZNX_SERVICE_QUERY_INTERFACE*)";
   auto fail = [](const char *text) {
      VM_LOG(kFunction, kLogError, "%s", text);
      return false;
   };
   // Tries the ids in the order given and stops at the first one the service offers, so the order
   // of each list is the order of preference. A null query fails here like a missing interface.
   auto get = [query](void *table, std::initializer_list<uint16_t> numbers) {
      for (uint16_t n : numbers) {
         ZnxInterfaceId id;
         ZnxMakeInterfaceId(n, &id);
         if (query != nullptr && query->QueryInterface != nullptr &&
             query->QueryInterface(&id, table)) {
            return true;
         }
      }
      return false;
   };
   // The V1 table is asked for only when both newer ones are refused. It is enough to go on, but
   // without stream-data mode, which is worth a log line only on the server side.
   if (!get(channelIntf_, {ZNX_IID_CHANNEL_V2, ZNX_IID_CHANNEL_V3})) {
      if (isServer && IsLogLevelEnabled(kLogDebug)) {
         LogDefault(
             kFunction, kLogDebug,
             "Failed to get ZNXService_ChannelInterface_V2, streamData mode not supported\n");
      }
      if (!get(channelIntf_, {ZNX_IID_CHANNEL_V1})) {
         return fail("Failed to get ZNXService_ChannelInterface\n");
      }
   }
   if (!get(objectIntf_,
            {ZNX_IID_OBJECT_V4, ZNX_IID_OBJECT_V3, ZNX_IID_OBJECT_V2, ZNX_IID_OBJECT_V1})) {
      return fail("Failed to get ZNXRPC_ChannelObjectInterface\n");
   }
   if (!get(contextIntf_, {ZNX_IID_CONTEXT_V2, ZNX_IID_CONTEXT_V1})) {
      return fail("Failed to get ZNXRPC_ChannelContextInterface\n");
   }
   if (!get(variantIntf_, {ZNX_IID_VARIANT})) {
      return fail("Failed to get ZNXRPC_VariantInterface\n");
   }
   if (!get(streamIntf_, {ZNX_IID_STREAM_V2, ZNX_IID_STREAM_V1})) {
      // Cleared so that a table the service refused reads as having no functions, and later slot
      // lookups fail cleanly instead of using leftovers.
      std::fill(std::begin(streamIntf_), std::end(streamIntf_), nullptr);
      VM_LOG(kFunction, kLogWarn, "Failed to get ZNXRPC_StreamDataInterface\n");
   }
   if (!isServer) {
      if (!get(overlayIntf_, {ZNX_IID_OVERLAY_V5, ZNX_IID_OVERLAY_V4, ZNX_IID_OVERLAY_V3,
                              ZNX_IID_OVERLAY_V2, ZNX_IID_OVERLAY_V1})) {
         return fail("Failed to get ZNXOverlay_ClientInterface\n");
      }
      sideChannelSupported_ = true;
      VM_LOG(kFunction, kLogDebug, "TOLM side channel %ssupported\n", "");
   }
   // The server interface (multi-server mode, unique ids, message channels) where the service
   // offers it; without it those operations report the slots missing.
   if (!get(serverIntf_, {ZNX_IID_SERVER})) {
      std::fill(std::begin(serverIntf_), std::end(serverIntf_), nullptr);
   }
   // Set only when all required tables are there, so a failed Init does not change the thread, the
   // role or the saved query.
   initThreadId_ = GetCurrentThreadId();
   isServer_ = isServer;
   // query cannot be null here: with a null one the first required table would already have
   // failed.
   query_ = *query;
   return true;
}

bool RPCManager::QueryInterface(const ZnxInterfaceId *id, void *table)
{
   return query_.QueryInterface != nullptr && query_.QueryInterface(id, table);
}

// Entry point for the plug-in host. The OnPluginInit hook runs before RegisterHandle, so on the
// first call it has no handle to use yet. The result is true even when ClientInit fails;
// initialized_ then stays false and ZNXPluginCreateInstance refuses to create instances.
bool RPCManager::ZNXPluginInit(ZNX_SERVICE_QUERY_INTERFACE query)
{
   OnPluginInit(query);
   RegisterHandle();
   FunctionTrace trace(kLogInfo,
                       "virtual bool RPCManager::ZNXPluginInit(ZNX_SERVICE_QUERY_INTERFACE)",
                       nullptr, "%s(0x%p)", name_, HandleValue(handle_));
   if (!ClientInit(&query)) {
      trace.SetExitText(kLogError, "ClientInit() failed\n");
   }
   return true;
}

// Brings up the client side in order: tables, TCP side channel, virtual side channel. A second
// call without a ClientExit in between is refused, and a failure at any step leaves initialized_
// false so that the call can be repeated.
bool RPCManager::ClientInit(const ZNX_SERVICE_QUERY_INTERFACE *query)
{
   FunctionTrace trace(kLogInfo, "bool RPCManager::ClientInit(const ZNX_SERVICE_QUERY_INTERFACE*)",
                       nullptr, "%s(0x%p)", name_, HandleValue(handle_));
   if (initialized_) {
      trace.SetExitText(kLogError, "Already initialized\n");
      return false;
   }
   if (!Init(false, query)) {
      trace.SetExitText(kLogError, "Init() failed\n");
      return false;
   }
   if (!ConfigureTcpSideChannel()) {
      trace.SetExitText(kLogError, "Error in configuring TcpSide Channel.\n");
      return false;
   }
   // The flag is read after the TCP step, so a request made during that step counts and the
   // virtual side channel is then skipped.
   if (!tcpSideChannelRequested_ && !ConfigureVirtualSideChannel()) {
      trace.SetExitText(kLogError, "Error in configuring Virtual Side Channel.\n");
      return false;
   }
   // Set before the hook, so OnClientInit already sees an initialized manager and may create
   // instances.
   initialized_ = true;
   OnClientInit();
   return true;
}

// Undoes the marks of ClientInit but keeps the tables and the library.
bool RPCManager::ClientExit()
{
   FunctionTrace trace(kLogInfo, "bool RPCManager::ClientExit()", nullptr, "%s(0x%p)", name_,
                       HandleValue(handle_));
   if (!initialized_) {
      trace.SetExitText(kLogError, "Not initialized\n");
      return false;
   }
   initialized_ = false;
   // With no init thread WaitLoop stops polling the service, and waits without events fail at
   // once.
   initThreadId_ = 0;
   OnClientExit();
   return true;
}

// The result of ClientExit is ignored on purpose of order: OnPluginExit runs even when the client
// side was never initialized.
bool RPCManager::ZNXPluginExit()
{
   FunctionTrace trace(kLogInfo, "virtual bool RPCManager::ZNXPluginExit()", nullptr, "%s(0x%p)",
                       name_, HandleValue(handle_));
   ClientExit();
   OnPluginExit();
   return true;
}

// Creates an instance for a channel and gives the host its handle, which ZNXPluginDestroyInstance
// later looks up. Two references are in play: the local one, which ends with this call, and the
// host's, which keeps the instance alive afterwards.
bool RPCManager::ZNXPluginCreateInstance(void *channel, void **instance)
{
   FunctionTrace trace(kLogInfo, "virtual bool RPCManager::ZNXPluginCreateInstance(void*, void**)",
                       nullptr, "%s(0x%p) - hChannel(0x%p)", name_, HandleValue(handle_), channel);
   if (!initialized_) {
      trace.SetExitText(kLogWarn, "Plugin is not initialized yet.\n");
      return false;
   }
   // Counted from the start: callbacks of the sink registration may look it up at once.
   RCPtr<RPCPluginInstance> created(CreatePluginInstance());
   if (!created) {
      return false;
   }
   created->RegisterChannelSink(channel);
   if (instance != nullptr) {
      *instance = created->GetHandleValue();
   }
   // The plug-in host's reference, until ZNXPluginDestroyInstance.
   created->AddRef();
   VM_LOG("virtual bool RPCManager::ZNXPluginCreateInstance(void*, void**)", kLogInfo,
          "rpcPlugin(0x%p) created", created->GetHandleValue());
   return true;
}

// Takes the channel down first, then the sink, so that the hook sees an instance already cut off
// from the service but still alive. The host's reference goes last.
bool RPCManager::ZNXPluginDestroyInstance(void *instance)
{
   static const char kFunction[] = "virtual bool RPCManager::ZNXPluginDestroyInstance(void*)";
   RCPtr<RPCPluginInstance> found =
       RPCPluginInstance::Find(reinterpret_cast<UserDataHandle>(instance));
   if (!found) {
      VM_LOG(kFunction, kLogWarn, "RPCPlugin 0x%p not found", instance);
      return false;
   }
   FunctionTrace trace(kLogInfo, kFunction, nullptr, "%s(0x%p) - rpcPlugin(0x%p)  refCount(%ld)",
                       name_, HandleValue(handle_), instance, long(found->GetRefCount()));
   found->ChannelDisconnect();
   found->UnregisterChannelSink();
   OnPluginInstanceDestroyed(found.Get());
   VM_LOG(kFunction, kLogInfo, "rpcPlugin(0x%p)  refCount(%ld)", instance,
          long(found->GetRefCount()));
   // Gives back the reference added in ZNXPluginCreateInstance. found still holds its own, so the
   // object is not freed before this method returns, and other holders can keep it longer.
   found->Release();
   return true;
}

// The shared wait of WaitMultiple and PollWaitMultiple. It waits in slices of at most 100 ms so
// that the init thread can poll the service in between. With a timeout of 250 and no event, the
// slices are about 100, 100 and 50 ms, and then kWaitTimeout is returned.
int RPCManager::WaitLoop(const std::vector<VMEvent *> &events, bool waitAll, uint32_t timeoutMs,
                         bool flag, bool pollWithTime)
{
   static const char kFunction[] =
       "int RPCManager::WaitMultiple(std::vector<VMEvent*>&, bool, DWORD, bool)";
   const uint32_t start = GetTickCount();
   // An id of 0 means that no Init is in force, so no thread counts as the init thread.
   const bool onInitThread = initThreadId_ != 0 && IsCurrentThreadId(initThreadId_);
   // On another thread there is nothing to poll, so without events the call could only sleep; it
   // is refused instead.
   if (!onInitThread && events.empty()) {
      VM_LOG(kFunction, kLogDebug,
             "Called with empty VMEvents vector on different thread: "
             "m_hInitThreadId(0x%08lX); GetCurrentThreadId(0x%08lX)\n",
             static_cast<unsigned long>(initThreadId_),
             static_cast<unsigned long>(GetCurrentThreadId()));
      return kWaitFailed;
   }
   using PollFn = void (*)();
   using TimedPollFn = void (*)(uint32_t);
   PollFn poll = ZnxSlot<PollFn>(channelIntf_, 3);
   TimedPollFn timedPoll = ZnxSlot<TimedPollFn>(channelIntf_, 12);
   if (pollWithTime && timedPoll == nullptr) {
      VM_LOG("int RPCManager::PollWaitMultiple(std::vector<VMEvent*>&, bool, DWORD, bool)",
             kLogError, "Please upgrade znxservice to support v3.Poll\n");
      return kWaitFailed;
   }
   uint32_t previous = 0;
   for (;;) {
      // Unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0 and a
      // tick of 0x10 give 32.
      const uint32_t elapsed = GetTickCount() - start;
      // Elapsed time that shrinks means the 32-bit difference itself has wrapped or the clock went
      // back. The wait then ends as a timeout, even an INFINITE one.
      if (elapsed < previous) {
         return kWaitTimeout;
      }
      previous = elapsed;
      // An INFINITE wait always has a full slice left. The middle case avoids a subtraction below
      // zero, which would wrap to a huge wait.
      const uint32_t left = timeoutMs == INFINITE  ? kWaitSliceMs
                            : elapsed >= timeoutMs ? 0
                                                   : timeoutMs - elapsed;
      uint32_t slice = std::min(kWaitSliceMs, left);
      if (onInitThread) {
         if (pollWithTime) {
            timedPoll(slice);
            // The slice has been handed to the timed poll, so the events are only checked
            // afterwards and not waited on for the same time again.
            slice = 0;
         } else if (poll != nullptr) {
            poll();
         }
      }
      int result;
      // Reached without events only on the init thread, where the call serves to keep the service
      // polled until the timeout.
      if (events.empty()) {
         std::this_thread::sleep_for(std::chrono::milliseconds(slice));
         result = kWaitTimeout;
      } else if (events.size() == 1) {
         result = events[0]->Wait(slice);
      } else {
         result = VMEvent::WaitMultiple(events, waitAll, slice, flag);
      }
      // Anything but a timeout ends the loop, so a failed wait is passed to the caller just like a
      // signalled event.
      if (result != kWaitTimeout) {
         return result;
      }
      const uint32_t now = GetTickCount() - start;
      // The time is checked after the wait, so a timeout of 0 still gets one poll, on the init
      // thread, and one look at the events.
      if (timeoutMs == 0 || (timeoutMs != INFINITE && now >= timeoutMs) || now < previous) {
         return kWaitTimeout;
      }
   }
}

int RPCManager::WaitMultiple(const std::vector<VMEvent *> &events, bool waitAll, uint32_t timeoutMs,
                             bool flag)
{
   return WaitLoop(events, waitAll, timeoutMs, flag, false);
}

// Uses the timed poll and fails when the service's channel table lacks it. A timeout of 0 becomes
// 1, so that the poll has a slice of 1 ms to work with.
int RPCManager::PollWaitMultiple(const std::vector<VMEvent *> &events, bool waitAll,
                                 uint32_t timeoutMs, bool flag)
{
   return WaitLoop(events, waitAll, timeoutMs == 0 ? 1 : timeoutMs, flag, true);
}

// A result of 0 stands for the one event in the list. A null event leaves the list empty: the init
// thread then just polls until the timeout, and on other threads WaitLoop fails at once.
bool RPCManager::WaitForEvent(VMEvent *event, uint32_t timeoutMs)
{
   std::vector<VMEvent *> events;
   if (event != nullptr) {
      events.push_back(event);
   }
   return WaitMultiple(events, false, timeoutMs, false) == 0;
}

RPCPluginInstance *RPCManager::CreatePluginInstance()
{
   // Counted, so that the host's and the callbacks' references free it in the end.
   return new RPCPluginInstance(this, kRefCounted);
}

// Called by ZNXPluginDestroyInstance after the sink is unregistered and before the host's
// reference is released, so the pointer is valid during the call.
void RPCManager::OnPluginInstanceDestroyed(RPCPluginInstance *) {}

// Server instances are made the same way as client ones here; the server id is not used.
RPCPluginInstance *RPCManager::CreateServerInstance(ZnxServerID)
{
   return CreatePluginInstance();
}

void RPCManager::OnServerInstanceDestroyed(ZnxServerID, RPCPluginInstance *) {}

// ZNXPluginInit ignores the result, so a value returned here cannot stop the start.
int RPCManager::OnPluginInit(ZNX_SERVICE_QUERY_INTERFACE)
{
   return 0;
}

int RPCManager::OnPluginExit()
{
   return 0;
}

void RPCManager::OnReady() {}

void RPCManager::OnServerExit() {}

void RPCManager::OnClientInit() {}

// Runs after initialized_ and the init thread id have been cleared, so ZNXPluginCreateInstance
// already refuses new instances at this point.
void RPCManager::OnClientExit() {}

bool RPCManager::OnServerConnected(ZNXService_SessionType type, ZnxServerID server)
{
   VM_LOG("virtual bool RPCManager::OnServerConnected(ZNXService_SessionType, ZnxServerID)",
          kLogInfo, "%s server [0x%p] connected.", SessionTypeName(type).c_str(), server);
   return true;
}

bool RPCManager::OnServerDisconnected(ZnxServerID server)
{
   VM_LOG("virtual bool RPCManager::OnServerDisconnected(ZnxServerID)", kLogInfo,
          "Server [0x%p] disconnected.", server);
   return true;
}

// Has nothing to set up and so reports success; a false from this step would make ClientInit fail
// before the virtual side channel is tried.
bool RPCManager::ConfigureTcpSideChannel()
{
   return true;
}

// ClientInit calls this only when no TCP side channel was requested, and fails if the result is
// false.
bool RPCManager::ConfigureVirtualSideChannel()
{
   return true;
}

void RPCManager::OnSessionType(ZNXService_SessionType) {}

bool RPCManager::IsServerAllowed()
{
   return true;
}
