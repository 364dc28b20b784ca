// A fake channel plug-in service library for the RPC manager's tests: the seven entry points (a
// build without ZNXService_ServerExit2 too), the interface tables behind QueryInterface, whose
// slots record their arguments and answer scripted results, and callbacks delivered on a thread
// of its own. Built as "libwlibznxservice.so" and loaded from the manager's fixed path.

#include "fakeZnxControl.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// C linkage keeps the symbol names unmangled and default visibility keeps them exported even in a
// build that hides symbols, so each entry point can be looked up by its plain name at run time.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One call context, owned by Fake::messages from CreateContext to DestroyContext or a reset. Entry
// i of names belongs to entry i of params, so each append must push to both, with an empty name
// for an unnamed parameter. Return values have no names.
struct Message {
   uint32_t id = 0;
   std::vector<ZNX_RPC_VARIANT> params;
   std::vector<std::string> names;
   std::vector<ZNX_RPC_VARIANT> returns;
   std::vector<std::string> strings;
};

// A created channel object, whose address doubles as the handle given to the caller. The sink is
// held by pointer, so it must stay valid for as long as callbacks may be posted for the object.
struct Object {
   std::string name;
   const ZNXRPC_ObjectNotifySink *sink = nullptr;
   void *context = nullptr;
   uint32_t flags = 0;
   int32_t state = ZNX_OBJECT_PENDING;
};

// The manager's message sink is a copy on its stack during Invoke: kept by value, as a service
// must.
struct Sent {
   ZNXRPC_MessageNotifySink sink;
   void *context;
   void *message;
};

// Delivers posted callbacks in order on one thread.
class Worker {
 public:
   // Loop returns only once the queue is empty, so tasks posted before the stop still run before
   // the join completes.
   ~Worker()
   {
      {
         std::lock_guard<std::mutex> hold(lock_);
         stop_ = true;
      }
      wake_.notify_all();
      if (thread_.joinable()) {
         thread_.join();
      }
   }
   // The thread starts with the first task, so a process that posts no callbacks has no extra
   // thread. Starting it under lock_ is harmless: the new thread waits for the lock in Loop until
   // the task is queued.
   void Post(std::function<void()> task)
   {
      std::lock_guard<std::mutex> hold(lock_);
      if (!thread_.joinable()) {
         thread_ = std::thread([this] { Loop(); });
      }
      tasks_.push_back(std::move(task));
      wake_.notify_all();
   }
   // Waits until the queue is empty and no task is running. It must not be called from a task,
   // because busy_ stays true for that task's whole run and the wait would not end. A caller must
   // not hold Fake::lock either, since a running task may need it to finish.
   void Flush()
   {
      std::unique_lock<std::mutex> hold(lock_);
      idle_.wait(hold, [this] { return tasks_.empty() && !busy_; });
   }

 private:
   void Loop()
   {
      std::unique_lock<std::mutex> hold(lock_);
      for (;;) {
         wake_.wait(hold, [this] { return stop_ || !tasks_.empty(); });
         // The wait ends on a stop or on work, so an empty queue here means that a stop was asked
         // for and everything has been delivered.
         if (tasks_.empty()) {
            return;
         }
         std::function<void()> task = std::move(tasks_.front());
         tasks_.pop_front();
         // Set before the lock is released: the queue may already be empty while this last task
         // still runs, and without the flag Flush would return too early.
         busy_ = true;
         // The task runs unlocked so that a callback can post further tasks, and so that other
         // threads can queue work while a slow callback is in progress.
         hold.unlock();
         task();
         hold.lock();
         busy_ = false;
         idle_.notify_all();
      }
   }

   std::mutex lock_;
   std::condition_variable wake_;
   std::condition_variable idle_;
   std::deque<std::function<void()>> tasks_;
   bool busy_ = false;
   bool stop_ = false;
   std::thread thread_;
};

// All state shared by the interface slots, which the manager calls, and the FakeZnx_ functions,
// which the tests call. A test scripts answers in results, the slots read them and append to
// calls, and the Post functions pick up sinks stored by the slots and hand them to the worker.
// Where both locks are needed, lock is taken before the worker's own lock; the worker releases its
// own before it runs a task, so the order is not reversed.
struct Fake {
   // Recursive because many functions hold it while they call Record or Result, which take it
   // again.
   std::recursive_mutex lock;
   std::set<uint16_t> disabled;
   // Scripted answers by slot name. A name that no Result call uses has no effect, and a slot
   // without an entry gives the fallback of its call.
   std::map<std::string, int64_t> results;
   std::vector<std::string> calls;
   bool recording = true;
   std::map<int32_t, std::pair<const ZNXService_ChannelNotifySink *, void *>> channelSinks;
   int32_t nextCookie = 1;
   int32_t connectionState = ZNX_STATE_DISCONNECTED;
   int32_t sessionType = 1;
   // Keyed by the handle as a plain pointer, so an unknown or destroyed handle can be looked up
   // without being dereferenced.
   std::map<void *, Object *> objects;
   std::set<Message *> messages;
   uint32_t nextCommandId = 100;
   // Invoked messages by command id. Replies and aborts leave the entry in place, so one id can be
   // answered more than once; invoking the same message again overwrites it.
   std::map<uint32_t, Sent> sent;
   const ZNXService_ServerNotifySink *serverSink = nullptr;
   void *serverContext = nullptr;
   // What OnServerInstanceCreated returned for each server, kept to be passed back when the
   // instance is destroyed.
   std::map<void *, void *> serverInstances;
   int32_t serializedIdSize = 4;
   std::string serializedId = "id-1";
   std::map<void *, const ZNXService_MsgChannelSink *> msgChannels;
   // Every sink ever handed over, for callbacks with stale handles after unregistration.
   const ZNXService_ChannelNotifySink *lastChannelSink = nullptr;
   std::set<const ZNXRPC_ObjectNotifySink *> objectSinks;
   bool messageSinkSeen = false;
   ZNXRPC_MessageNotifySink lastMessageSink = {};
   const ZNXService_ServerNotifySink *lastServerSink = nullptr;
   Worker worker;
};

// The first call builds the single instance; initialisation of a function-local static is
// thread-safe, so callers on different threads get the same one.
Fake &F()
{
   // Never destroyed: the manager may still call in while the process exits.
   static Fake *fake = new Fake;
   return *fake;
}

// Most slots use the default fallback of 1, which means success, and treat a scripted 0 as
// failure. Slots that return a number pass their own fallback, such as 42 for ContextSlot2.
int64_t Result(const char *slot, int64_t fallback = 1)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   auto it = f.results.find(slot);
   return it == f.results.end() ? fallback : it->second;
}

void Record(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Appends one formatted call to the log. The text buffer holds 511 characters and a NUL, so a
// longer call is cut there. Formatting happens between the two holds of the lock, unless the
// caller already holds it, as RegisterChannelNotifySink does to make the log entry and its own
// change visible together.
void Record(const char *format, ...)
{
   Fake &f = F();
   {
      std::lock_guard<std::recursive_mutex> hold(f.lock);
      if (!f.recording) {
         return;
      }
   }
   char text[512];
   va_list args;
   va_start(args, format);
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   f.calls.emplace_back(text);
}

// The caller must hold Fake::lock, also for as long as it uses the returned object. If two objects
// share a name, the one whose handle sorts first in the map is found, not the one created first.
Object *ObjectNamed(const char *name)
{
   Fake &f = F();
   for (auto &entry : f.objects) {
      if (entry.second->name == name) {
         return entry.second;
      }
   }
   return nullptr;
}

// ---- Channel interface ----

void Poll()
{
   Record("Poll()");
}

bool RegisterChannelNotifySink(const ZNXService_ChannelNotifySink *sink, void *context,
                               int32_t *cookie)
{
   // Recorded and stored under one hold: a caller that saw the call finds the sink in place.
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   Record("RegisterChannelNotifySink(%p)", context);
   if (Result("RegisterChannelNotifySink") == 0) {
      return false;
   }
   *cookie = f.nextCookie++;
   // Keyed by a cookie that keeps counting up, even across a reset, so a cookie from an earlier
   // test cannot match a later registration.
   f.channelSinks[*cookie] = {sink, context};
   f.lastChannelSink = sink;
   return true;
}

bool UnregisterChannelNotifySink(int32_t cookie)
{
   Record("UnregisterChannelNotifySink(%d)", cookie);
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   // The erase comes first in the condition, so the sink is gone even when a scripted 0 makes the
   // call report failure. An unknown cookie gives false whatever is scripted.
   return f.channelSinks.erase(cookie) > 0 && Result("UnregisterChannelNotifySink") != 0;
}

bool Connect()
{
   Record("Connect()");
   return Result("Connect") != 0;
}

bool Disconnect()
{
   Record("Disconnect()");
   return Result("Disconnect") != 0;
}

// Not recorded, so reading the state leaves no trace in the call log. The value is changed by
// FakeZnx_SetConnectionState, not by Connect or Disconnect.
int32_t GetConnectionState()
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   return f.connectionState;
}

// Two scripted slots work together here: "SwitchToStreamData" decides success and
// "StreamDescriptor" supplies the number. The default 7 is a bare value; nothing is opened for it.
// On failure the output is left untouched.
bool SwitchToStreamData(const char *name, void *channel, int *descriptor)
{
   Record("SwitchToStreamData(%s, %p)", name, channel);
   if (Result("SwitchToStreamData") == 0) {
      return false;
   }
   *descriptor = int(Result("StreamDescriptor", 7));
   return true;
}

ZNXService_SessionType GetSessionType()
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   return f.sessionType;
}

void PollWithTime(uint32_t ms)
{
   // Logged under the same name as Poll, so a count of "Poll" covers both: "Poll()" and "Poll(20)"
   // make two.
   Record("Poll(%u)", ms);
}

// ---- Channel object interface ----

bool CreateObject(const char *name, const ZNXRPC_ObjectNotifySink *sink, void *context,
                  uint32_t flags, void **object)
{
   // Recorded and stored under one hold: a caller that saw the call finds the object.
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   Record("CreateObject(%s, %p, 0x%x)", name, context, flags);
   if (Result("CreateObject") == 0) {
      return false;
   }
   // Starts as pending whatever the caller does next; the state changes only through
   // FakeZnx_SetObjectState.
   Object *created = new Object{name, sink, context, flags, ZNX_OBJECT_PENDING};
   f.objects[created] = created;
   // Kept apart from the object, so that FakeZnx_PostStale can still reach the sink after the
   // object has been destroyed.
   f.objectSinks.insert(sink);
   *object = created;
   return true;
}

bool DestroyObject(void *object)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   auto it = f.objects.find(object);
   // Logged before the delete because the text uses the object's name. A handle that is not in the
   // map is logged as "?" and refused.
   Record("DestroyObject(%s)", it != f.objects.end() ? it->second->name.c_str() : "?");
   if (it == f.objects.end()) {
      return false;
   }
   delete it->second;
   f.objects.erase(it);
   // The object is already gone at this point, so a scripted 0 changes only the answer; a second
   // attempt with the same handle finds nothing.
   return Result("DestroyObject") != 0;
}

int32_t GetObjectState(void *object)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   auto it = f.objects.find(object);
   return it != f.objects.end() ? it->second->state : ZNX_OBJECT_UNINITIALIZED;
}

// The object handle is logged but not checked. Command ids start at 100, go up by one for each
// context and are not rewound by a reset, so a new context is not mistaken for one from an earlier
// test.
bool CreateContext(void *object, void **message)
{
   Record("CreateContext(%p)", object);
   if (Result("CreateContext") == 0) {
      return false;
   }
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   Message *m = new Message;
   m->id = f.nextCommandId++;
   f.messages.insert(m);
   *message = m;
   return true;
}

bool DestroyContext(void *message)
{
   Record("DestroyContext()");
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   Message *m = static_cast<Message *>(message);
   // The pointer is only compared with the set before the erase succeeds, so a second destroy of
   // the same context returns false instead of freeing it twice.
   if (f.messages.erase(m) == 0) {
      return false;
   }
   delete m;
   return true;
}

// Unlike the context slots, this reads the message without looking it up, so it must be a live
// context from CreateContext. Nothing is delivered from here: the sink waits in sent until a test
// calls FakeZnx_PostReply or FakeZnx_PostAbort with the command id.
bool Invoke(void *object, void *message, const ZNXRPC_MessageNotifySink *sink, void *context)
{
   Message *m = static_cast<Message *>(message);
   Record("Invoke(%p, %u, %p)", object, m->id, context);
   if (Result("Invoke") == 0) {
      return false;
   }
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   f.sent[m->id] = {*sink, context, message};
   // A second copy that does not depend on a command id, used by FakeZnx_PostStale;
   // messageSinkSeen tells whether it holds anything.
   f.lastMessageSink = *sink;
   f.messageSinkSeen = true;
   return true;
}

bool IsSideChannelAvailable(int type)
{
   Record("IsSideChannelAvailable(%d)", type);
   return Result("IsSideChannelAvailable") != 0;
}

void RequestSideChannel(void *object, int type, const char *name)
{
   (void)object;
   Record("RequestSideChannel(%d, %s)", type, name);
}

bool GetObjectOptions(void *object, uint32_t *options)
{
   (void)object;
   Record("GetObjectOptions()");
   // Zero is a valid set of options, so failure is scripted as a negative number: the default
   // gives 0x30 and true, a scripted 0 gives 0 and true, and -1 gives false with the output
   // untouched.
   const int64_t value = Result("GetObjectOptions", 0x30);
   if (value < 0) {
      return false;
   }
   *options = uint32_t(value);
   return true;
}

// Builds the context through CreateContext, so one call leaves two log entries, and a scripted
// "CreateContext" of 0 makes both variants fail.
bool CreateContextEx(void *object, uint32_t option, void **message)
{
   Record("CreateContextEx(0x%x)", option);
   return CreateContext(object, message);
}

// ---- Channel context interface ----

Message *AsMessage(void *message)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   Message *m = static_cast<Message *>(message);
   return f.messages.count(m) != 0 ? m : nullptr;
}

uint32_t GetCommandId(void *message)
{
   Message *m = AsMessage(message);
   return m != nullptr ? m->id : 0;
}

int64_t ContextSlot2(void *, uint64_t argument)
{
   Record("ContextSlot2(%llu)", static_cast<unsigned long long>(argument));
   return Result("ContextSlot2", 42);
}

int64_t ContextSlot3(void *, uint64_t argument)
{
   Record("ContextSlot3(%llu)", static_cast<unsigned long long>(argument));
   return Result("ContextSlot3", 1);
}

// A scripted "ParamCount" replaces only the reported number. With 2 parameters and a scripted 5,
// GetParam still refuses index 2, because it checks against the real vector.
int GetParamCount(void *message)
{
   Message *m = AsMessage(message);
   return int(Result("ParamCount", m != nullptr ? int64_t(m->params.size()) : 0));
}

// Strings of a variant are copied into the message.
ZNX_RPC_VARIANT Keep(Message *m, const ZNX_RPC_VARIANT *v)
{
   ZNX_RPC_VARIANT copy = *v;
   if (v->type == ZNX_VT_STRING && v->value.s != nullptr) {
      m->strings.emplace_back(v->value.s);
   }
   return copy;
}

int AppendParam(void *message, ZNX_RPC_VARIANT *v)
{
   Record("AppendParam(%u)", v->type);
   Message *m = AsMessage(message);
   if (m == nullptr) {
      return 0;
   }
   // The value is stored before the scripted answer is read, so a scripted failure still leaves
   // the parameter in the message.
   m->params.push_back(Keep(m, v));
   // The empty name keeps names as long as params; without it GetNamedParam would pair later
   // values with the wrong names or read past the end.
   m->names.emplace_back();
   return int(Result("AppendParam", 1));
}

bool GetParam(void *message, int index, ZNX_RPC_VARIANT *v)
{
   Record("GetParam(%d)", index);
   Message *m = AsMessage(message);
   if (m == nullptr || index < 0 || size_t(index) >= m->params.size()) {
      return false;
   }
   *v = m->params[size_t(index)];
   return true;
}

// Shares the parameter list and the "AppendParam" slot with the unnamed form, so scripting that
// slot affects both and indexes count both kinds in order of appending.
int AppendNamedParam(void *message, const char *name, ZNX_RPC_VARIANT *v)
{
   Record("AppendNamedParam(%s, %u)", name, v->type);
   Message *m = AsMessage(message);
   if (m == nullptr) {
      return 0;
   }
   m->params.push_back(Keep(m, v));
   m->names.emplace_back(name);
   return int(Result("AppendParam", 1));
}

bool GetNamedParam(void *message, int index, char *name, int size, ZNX_RPC_VARIANT *v)
{
   Record("GetNamedParam(%d, %d)", index, size);
   Message *m = AsMessage(message);
   if (m == nullptr || index < 0 || size_t(index) >= m->params.size()) {
      return false;
   }
   // A name that does not fit is cut and still ends in a NUL: "alpha" with a size of 4 becomes
   // "alp".
   snprintf(name, size_t(size), "%s", m->names[size_t(index)].c_str());
   *v = m->params[size_t(index)];
   return true;
}

int GetReturnValCount(void *message)
{
   Message *m = AsMessage(message);
   return int(Result("ReturnValCount", m != nullptr ? int64_t(m->returns.size()) : 0));
}

int AppendReturnVal(void *message, ZNX_RPC_VARIANT *v)
{
   Record("AppendReturnVal(%u)", v->type);
   Message *m = AsMessage(message);
   if (m == nullptr) {
      return 0;
   }
   m->returns.push_back(Keep(m, v));
   return int(Result("AppendReturnVal", 1));
}

bool GetReturnVal(void *message, int index, ZNX_RPC_VARIANT *v)
{
   Record("GetReturnVal(%d)", index);
   Message *m = AsMessage(message);
   if (m == nullptr || index < 0 || size_t(index) >= m->returns.size()) {
      return false;
   }
   *v = m->returns[size_t(index)];
   return true;
}

// Logs the value's unsigned member whatever the variant's type says, so a test compares the stored
// bits as a number.
bool SetOption(void *, int option, ZNX_RPC_VARIANT *v)
{
   Record("SetOption(%d, %llu)", option, static_cast<unsigned long long>(v->value.u));
   return Result("SetOption") != 0;
}

// ---- Variant interface ----

bool VariantInit(ZNX_RPC_VARIANT *v)
{
   // On a scripted failure the variant keeps its old bytes, which lets a test see whether the
   // caller relies on them.
   if (Result("VariantInit") == 0) {
      return false;
   }
   memset(v, 0, sizeof *v);
   return true;
}

// Only wipes the bytes. Strings and blobs are held as plain pointers here, so nothing is freed and
// their owner stays responsible for them.
void VariantClear(ZNX_RPC_VARIANT *v)
{
   memset(v, 0, sizeof *v);
}

// One function per C type, made from a template so that each has the exact signature its table
// slot needs. The value is widened with its sign: a short of -2 is stored as the 64-bit -2. The
// single "VariantSet" slot makes every setter fail at once.
template <class T, uint32_t Type> bool SetSigned(ZNX_RPC_VARIANT *v, T value)
{
   if (Result("VariantSet") == 0) {
      return false;
   }
   v->type = Type;
   v->value.i = int64_t(value);
   return true;
}

// Widens without a sign, so an unsigned short of 65535 stays 65535 in the 64-bit member.
template <class T, uint32_t Type> bool SetUnsigned(ZNX_RPC_VARIANT *v, T value)
{
   if (Result("VariantSet") == 0) {
      return false;
   }
   v->type = Type;
   v->value.u = uint64_t(value);
   return true;
}

// A float is widened to double, which is exact, so float and double variants can both be read
// through the same member.
template <class T, uint32_t Type> bool SetReal(ZNX_RPC_VARIANT *v, T value)
{
   if (Result("VariantSet") == 0) {
      return false;
   }
   v->type = Type;
   v->value.d = double(value);
   return true;
}

// Stores the pointer and not the text, so the caller's string must outlive its use through this
// variant.
bool SetString(ZNX_RPC_VARIANT *v, const char *value)
{
   if (Result("VariantSet") == 0) {
      return false;
   }
   v->type = ZNX_VT_STRING;
   v->value.s = value;
   return true;
}

bool SetBlob(ZNX_RPC_VARIANT *v, const ZNX_RPC_BLOB *value)
{
   if (Result("VariantSet") == 0) {
      return false;
   }
   v->type = ZNX_VT_BLOB;
   v->value.blob = value;
   return true;
}

// ---- Server interface ----

bool RegisterServerNotifySink(void *context, const ZNXService_ServerNotifySink *sink, void *multi,
                              uint64_t *cookie)
{
   Record("RegisterServerNotifySink(%p, %p)", context, multi);
   if (Result("RegisterServerNotifySink") == 0) {
      return false;
   }
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   f.serverSink = sink;
   f.serverContext = context;
   f.lastServerSink = sink;
   *cookie = 77;
   return true;
}

bool UnregisterServerNotifySink(uint64_t cookie)
{
   Record("UnregisterServerNotifySink(%llu)", static_cast<unsigned long long>(cookie));
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   // Makes later server events drop out, since the Post functions check this pointer when they are
   // called. Events already queued carry their own copy and are still delivered, and
   // lastServerSink stays for FakeZnx_PostStale.
   f.serverSink = nullptr;
   return Result("UnregisterServerNotifySink") != 0;
}

int StartServer(void *context, ZnxServerID server)
{
   Record("StartServer(%p, %p)", context, server);
   return int(Result("StartServer"));
}

int StopServer(ZnxServerID server)
{
   Record("StopServer(%p)", server);
   return int(Result("StopServer"));
}

int StopAllServers(ZnxServerID server)
{
   Record("StopAllServers(%p)", server);
   return int(Result("StopAllServers"));
}

// The size is scripted separately from the bytes, so a test can make the two disagree. The default
// 4 is the length of "id-1" without a NUL.
int GetUniqueSerializedIdSize(ZnxServerID server)
{
   Record("GetUniqueSerializedIdSize(%p)", server);
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   return f.serializedIdSize;
}

bool GetUniqueSerializedId(ZnxServerID server, int size, char *buffer)
{
   Record("GetUniqueSerializedId(%p, %d)", server, size);
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   // As a careless service would: the bytes without their NUL when they fill the buffer.
   const size_t n = std::min(size_t(size), f.serializedId.size());
   memcpy(buffer, f.serializedId.data(), n);
   if (n < size_t(size)) {
      buffer[n] = '\0';
   }
   return true;
}

bool IsUniqueSerializedIdOwner(ZnxServerID server, const char *id)
{
   Record("IsUniqueSerializedIdOwner(%p, %s)", server, id);
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   // Compares with the whole stored id, so one set with an embedded NUL cannot equal any C string
   // passed here.
   return f.serializedId == id;
}

bool OpenMsgChannel(void *handle, ZnxServerID server, const char *name,
                    const ZNXService_MsgChannelSink *sink)
{
   Record("OpenMsgChannel(%p, %p, %s)", handle, server, name);
   if (Result("OpenMsgChannel") == 0) {
      return false;
   }
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   // Keyed by the caller's handle, which the channel events use to find the sink again. Opening
   // the same handle twice keeps the later sink, and CloseMsgChannel does not remove the entry.
   f.msgChannels[handle] = sink;
   return true;
}

// The name is derived from the id, so a test can tell which channel was asked about. The structure
// is filled before the scripted result is read, and thus also when failure is reported.
int GetMsgChannelInfo(ZnxServerID server, ZnxMsgChannelID id, ZNXService_MsgChannelInfo *info)
{
   Record("GetMsgChannelInfo(%p, %p)", server, id);
   snprintf(info->name, sizeof info->name, "channel-%p", id);
   info->state = 1;
   return int(Result("GetMsgChannelInfo"));
}

int CloseMsgChannel(ZnxMsgChannelID id)
{
   Record("CloseMsgChannel(%p)", id);
   return int(Result("CloseMsgChannel"));
}

int SendMsgChannelMessage(ZnxMsgChannelID id, uint32_t a, uint32_t b, uint32_t c)
{
   Record("SendMsgChannelMessage(%p, %u, %u, %u)", id, a, b, c);
   return int(Result("SendMsgChannelMessage"));
}

// ---- Observer interface ----

bool ObserverBroadcast(const char *who, uint32_t flags, const void *record)
{
   const uint32_t *words = static_cast<const uint32_t *>(record);
   Record("Broadcast(%s, %u, %u, %u)", who, flags, words[0], words[1]);
   return Result("Broadcast") != 0;
}

// Copies the whole array, so the caller's table must have room for N pointers. Taking the array by
// reference lets the compiler supply N, which keeps the copy in step with the declared table size.
template <size_t N> void Fill(void *table, void *const (&slots)[N])
{
   memcpy(table, slots, sizeof slots);
}

// The position of an entry is its slot number, so Poll must stay at index 3 and PollWithTime at
// 12. Dropping a line would still compile, because missing initialisers become null, but every
// later function would move to the wrong slot. The other tables follow the same rule.
void *const kChannel[ZNX_CHANNEL_SLOTS] = {
    nullptr,
    nullptr,
    nullptr,
    reinterpret_cast<void *>(Poll),
    reinterpret_cast<void *>(RegisterChannelNotifySink),
    reinterpret_cast<void *>(UnregisterChannelNotifySink),
    reinterpret_cast<void *>(Connect),
    reinterpret_cast<void *>(Disconnect),
    reinterpret_cast<void *>(GetConnectionState),
    nullptr,
    reinterpret_cast<void *>(SwitchToStreamData),
    reinterpret_cast<void *>(GetSessionType),
    reinterpret_cast<void *>(PollWithTime),
    nullptr,
    nullptr,
};
void *const kObject[ZNX_OBJECT_SLOTS] = {
    nullptr,
    reinterpret_cast<void *>(CreateObject),
    reinterpret_cast<void *>(DestroyObject),
    reinterpret_cast<void *>(GetObjectState),
    nullptr,
    reinterpret_cast<void *>(CreateContext),
    reinterpret_cast<void *>(DestroyContext),
    reinterpret_cast<void *>(Invoke),
    reinterpret_cast<void *>(IsSideChannelAvailable),
    reinterpret_cast<void *>(RequestSideChannel),
    reinterpret_cast<void *>(GetObjectOptions),
    reinterpret_cast<void *>(CreateContextEx),
    nullptr,
};
// ContextSlot2 and ContextSlot3 are named after their index here. Slots left null have no fake
// behind them, and a call through one would crash.
void *const kContext[ZNX_CONTEXT_SLOTS] = {
    nullptr,
    reinterpret_cast<void *>(GetCommandId),
    reinterpret_cast<void *>(ContextSlot2),
    reinterpret_cast<void *>(ContextSlot3),
    nullptr,
    nullptr,
    reinterpret_cast<void *>(GetParamCount),
    reinterpret_cast<void *>(AppendParam),
    reinterpret_cast<void *>(GetParam),
    reinterpret_cast<void *>(AppendNamedParam),
    reinterpret_cast<void *>(GetNamedParam),
    nullptr,
    nullptr,
    reinterpret_cast<void *>(GetReturnValCount),
    reinterpret_cast<void *>(AppendReturnVal),
    reinterpret_cast<void *>(GetReturnVal),
    nullptr,
    nullptr,
    reinterpret_cast<void *>(SetOption),
};
// Each setter instance ties a C type to its variant type tag, so the slot order and the template
// arguments have to be changed together.
void *const kVariant[ZNX_VARIANT_SLOTS] = {
    nullptr,
    reinterpret_cast<void *>(VariantInit),
    nullptr,
    reinterpret_cast<void *>(VariantClear),
    reinterpret_cast<void *>(SetSigned<char, ZNX_VT_CHAR>),
    reinterpret_cast<void *>(SetSigned<short, ZNX_VT_SHORT>),
    reinterpret_cast<void *>(SetUnsigned<unsigned short, ZNX_VT_USHORT>),
    reinterpret_cast<void *>(SetSigned<int32_t, ZNX_VT_INT32>),
    reinterpret_cast<void *>(SetUnsigned<uint32_t, ZNX_VT_UINT32>),
    reinterpret_cast<void *>(SetSigned<int64_t, ZNX_VT_INT64>),
    reinterpret_cast<void *>(SetUnsigned<uint64_t, ZNX_VT_UINT64>),
    reinterpret_cast<void *>(SetReal<float, ZNX_VT_FLOAT>),
    reinterpret_cast<void *>(SetReal<double, ZNX_VT_DOUBLE>),
    reinterpret_cast<void *>(SetString),
    reinterpret_cast<void *>(SetBlob),
};
void *const kServer[ZNX_SERVER_SLOTS] = {
    nullptr,
    reinterpret_cast<void *>(RegisterServerNotifySink),
    reinterpret_cast<void *>(UnregisterServerNotifySink),
    reinterpret_cast<void *>(StartServer),
    reinterpret_cast<void *>(StopServer),
    reinterpret_cast<void *>(StopAllServers),
    nullptr,
    reinterpret_cast<void *>(GetUniqueSerializedIdSize),
    reinterpret_cast<void *>(GetUniqueSerializedId),
    reinterpret_cast<void *>(IsUniqueSerializedIdOwner),
    reinterpret_cast<void *>(OpenMsgChannel),
    reinterpret_cast<void *>(GetMsgChannelInfo),
    reinterpret_cast<void *>(CloseMsgChannel),
    nullptr,
    reinterpret_cast<void *>(SendMsgChannelMessage),
    nullptr,
};

// Answers a request in three steps: check the id, refuse disabled numbers, then fill the caller's
// table. The versions of one interface share a table, so even a request for an early version
// writes the full number of slots.
bool QueryInterface(const ZnxInterfaceId *id, void *table)
{
   ZnxInterfaceId expected;
   // Bytes 4 and 5 hold the interface number, low byte first: 0x34 and 0x12 give 0x1234. Building
   // the full id from that number and comparing all of it rejects an id in which any other byte
   // differs.
   ZnxMakeInterfaceId(uint16_t(id->bytes[4] | id->bytes[5] << 8), &expected);
   if (memcmp(id, &expected, sizeof expected) != 0) {
      return false;
   }
   const uint16_t n = uint16_t(id->bytes[4] | id->bytes[5] << 8);
   {
      Fake &f = F();
      std::lock_guard<std::recursive_mutex> hold(f.lock);
      // Comes before Record, so a refused disabled interface leaves no entry in the log, while an
      // enabled but unknown number is logged and then refused below.
      if (f.disabled.count(n) != 0) {
         return false;
      }
   }
   Record("QueryInterface(0x%02x)", n);
   switch (n) {
   case ZNX_IID_CHANNEL_V1:
   case ZNX_IID_CHANNEL_V2:
   case ZNX_IID_CHANNEL_V3:
      Fill(table, kChannel);
      return true;
   case ZNX_IID_OBJECT_V1:
   case ZNX_IID_OBJECT_V2:
   case ZNX_IID_OBJECT_V3:
   case ZNX_IID_OBJECT_V4:
      Fill(table, kObject);
      return true;
   case ZNX_IID_CONTEXT_V1:
   case ZNX_IID_CONTEXT_V2:
      Fill(table, kContext);
      return true;
   case ZNX_IID_VARIANT:
      Fill(table, kVariant);
      return true;
   case ZNX_IID_SERVER:
      Fill(table, kServer);
      return true;
   case ZNX_IID_STREAM_V1:
   case ZNX_IID_STREAM_V2:
      // The interface counts as present, but all its slots are null, so a caller has to test a
      // slot before using it.
      memset(table, 0, ZNX_STREAM_SLOTS * sizeof(void *));
      return true;
   case ZNX_IID_OVERLAY_V1:
   case ZNX_IID_OVERLAY_V2:
   case ZNX_IID_OVERLAY_V3:
   case ZNX_IID_OVERLAY_V4:
   case ZNX_IID_OVERLAY_V5:
      memset(table, 0, ZNX_OVERLAY_SLOTS * sizeof(void *));
      return true;
   case ZNX_IID_OBSERVER_V1: {
      void *observer[ZNX_OBSERVER_SLOTS] = {};
      const uint32_t version = 1;
      // The first slot carries a number instead of a function: its first four bytes hold the
      // version 1 and the rest stay zero. The table is built locally because it mixes this number
      // with the pointer in slot 3.
      memcpy(observer, &version, sizeof version);
      observer[3] = reinterpret_cast<void *>(ObserverBroadcast);
      memcpy(table, observer, sizeof observer);
      return true;
   }
   default:
      return false;
   }
}

// The two tokens are opaque marks that are not dereferenced here. They differ so that a test can
// tell from the log which kind of handle was passed back.
void *const kChannelToken = reinterpret_cast<void *>(0xC4A77E1);
void *const kMultiToken = reinterpret_cast<void *>(0x3017);

void Answer(ZNX_SERVICE_QUERY_INTERFACE *query)
{
   query->reserved = 0;
   query->QueryInterface = QueryInterface;
}

} // namespace

// The query and the channel are set before the scripted result is read, so a failing start still
// leaves both outputs filled. The other start functions do the same and share the "ServerInit"
// slot, so one script makes them all fail.
FAKE_EXPORT bool ZNXService_ServerInit(const char *name, ZNX_SERVICE_QUERY_INTERFACE *query,
                                       void **channel)
{
   Record("ZNXService_ServerInit(%s)", name);
   Answer(query);
   *channel = kChannelToken;
   return Result("ServerInit") != 0;
}

FAKE_EXPORT bool ZNXService_ServerInitLP(const char *name, int32_t reserved,
                                         ZNX_SERVICE_QUERY_INTERFACE *query, void **channel)
{
   Record("ZNXService_ServerInitLP(%s, %d)", name, reserved);
   Answer(query);
   *channel = kChannelToken;
   return Result("ServerInit") != 0;
}

FAKE_EXPORT bool ZNXService_ServerExit(void)
{
   Record("ZNXService_ServerExit()");
   return Result("ServerExit") != 0;
}

FAKE_EXPORT bool ZNXService_ServerInit2(uint32_t sessionId, const char *name,
                                        ZNX_SERVICE_QUERY_INTERFACE *query, void **channel)
{
   Record("ZNXService_ServerInit2(%u, %s)", sessionId, name);
   Answer(query);
   *channel = kChannelToken;
   return Result("ServerInit") != 0;
}

#ifndef FAKE_ZNX_WITHOUT_EXIT2
// Uses the same "ServerExit" slot as the other exits; a test tells them apart by the logged name.
// With the macro defined the symbol does not exist and a lookup by name finds nothing.
FAKE_EXPORT bool ZNXService_ServerExit2(uint32_t sessionId)
{
   Record("ZNXService_ServerExit2(%u)", sessionId);
   return Result("ServerExit") != 0;
}
#endif

FAKE_EXPORT bool ZNXService_MultiServerInit(uint32_t sessionId, const char *name,
                                            const char *reserved,
                                            ZNX_SERVICE_QUERY_INTERFACE *query, void **multi)
{
   Record("ZNXService_MultiServerInit(%u, %s, \"%s\")", sessionId, name, reserved);
   Answer(query);
   *multi = kMultiToken;
   return Result("ServerInit") != 0;
}

FAKE_EXPORT bool ZNXService_MultiServerExit(void *multi, void *argument)
{
   Record("ZNXService_MultiServerExit(%p, %p)", multi, argument);
   return Result("ServerExit") != 0;
}

FAKE_EXPORT void FakeZnx_Reset(void)
{
   Fake &f = F();
   // Must come before the lock is taken: a pending task may call a slot or store an instance, both
   // of which need the lock, so waiting while holding it would deadlock. It also lets old
   // callbacks finish before the objects they refer to are deleted.
   f.worker.Flush();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   f.disabled.clear();
   f.results.clear();
   f.calls.clear();
   f.recording = true;
   f.channelSinks.clear();
   f.connectionState = ZNX_STATE_DISCONNECTED;
   f.sessionType = 1;
   // The fake owns objects and messages that were not destroyed, so they are freed here and
   // handles kept from before the reset become invalid. The cookie and command id counters are
   // left running on purpose of uniqueness, so old numbers do not come back.
   for (auto &entry : f.objects) {
      delete entry.second;
   }
   f.objects.clear();
   for (Message *m : f.messages) {
      delete m;
   }
   f.messages.clear();
   f.sent.clear();
   f.serverSink = nullptr;
   f.serverContext = nullptr;
   f.serverInstances.clear();
   f.serializedIdSize = 4;
   f.serializedId = "id-1";
   f.msgChannels.clear();
   f.lastChannelSink = nullptr;
   f.objectSinks.clear();
   // The copied message sink itself is not wiped; clearing this flag is what stops it from being
   // used.
   f.messageSinkSeen = false;
   f.lastServerSink = nullptr;
}

FAKE_EXPORT void FakeZnx_ClearCalls(void)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   f.calls.clear();
}

// Stays in force for every later call of the slot until it is cleared or the fake is reset. A
// scripted 0 makes a true-or-false slot fail.
FAKE_EXPORT void FakeZnx_SetResult(const char *slot, int64_t value)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   f.results[slot] = value;
}

FAKE_EXPORT void FakeZnx_ClearResult(const char *slot)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   f.results.erase(slot);
}

// Works on one number at a time, so disabling a newer version leaves the older ones available and
// lets a test exercise a fallback. Only a reset enables the number again.
FAKE_EXPORT void FakeZnx_DisableInterface(uint16_t n)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   f.disabled.insert(n);
}

// Turning recording off keeps the calls logged so far; the slots go on answering as scripted.
FAKE_EXPORT void FakeZnx_SetRecording(int on)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   f.recording = on != 0;
}

// Returns the full length without the NUL, whatever fits in the buffer. A caller can pass null to
// learn the length and then call again with one byte more; a smaller buffer gets a cut text that
// still ends in a NUL. Calls logged between the two requests make the text longer.
FAKE_EXPORT size_t FakeZnx_Calls(char *buffer, size_t size)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   std::string all;
   for (const std::string &call : f.calls) {
      all += call + "\n";
   }
   if (buffer != nullptr && size > 0) {
      snprintf(buffer, size, "%s", all.c_str());
   }
   return all.size();
}

FAKE_EXPORT size_t FakeZnx_CallCount(const char *name)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   size_t n = 0;
   const size_t length = strlen(name);
   for (const std::string &call : f.calls) {
      // The bracket after the name makes the match exact: "ZNXService_ServerInit" counts
      // "ZNXService_ServerInit(app)" but not "ZNXService_ServerInit2(1, app)". The size check
      // keeps the index inside the string.
      n += call.compare(0, length, name) == 0 && call.size() > length && call[length] == '(';
   }
   return n;
}

FAKE_EXPORT ZNX_SERVICE_QUERY_INTERFACE FakeZnx_QueryInterface(void)
{
   ZNX_SERVICE_QUERY_INTERFACE query;
   Answer(&query);
   return query;
}

// Changes only what GetConnectionState reports. No sink is told, so a test that wants both sets
// the state first and then calls FakeZnx_PostConnectionState.
FAKE_EXPORT void FakeZnx_SetConnectionState(int32_t state)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   f.connectionState = state;
}

FAKE_EXPORT void FakeZnx_SetSessionType(int32_t type)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   f.sessionType = type;
}

namespace {

// Posts fn(sink, context) for every channel sink registered now.
template <class Fn> void PostToChannelSinks(Fn fn)
{
   Fake &f = F();
   std::vector<std::pair<const ZNXService_ChannelNotifySink *, void *>> sinks;
   {
      std::lock_guard<std::recursive_mutex> hold(f.lock);
      for (const auto &entry : f.channelSinks) {
         sinks.push_back(entry.second);
      }
   }
   // Works from a copy of the list, in cookie order. A sink unregistered after this point still
   // gets its callback, and one registered later does not.
   for (const auto &sink : sinks) {
      f.worker.Post([fn, sink] { fn(sink.first, sink.second); });
   }
}

} // namespace

FAKE_EXPORT void FakeZnx_SetObjectState(const char *name, int32_t state)
{
   Fake &f = F();
   const ZNXRPC_ObjectNotifySink *sink = nullptr;
   void *context = nullptr;
   {
      std::lock_guard<std::recursive_mutex> hold(f.lock);
      Object *object = ObjectNamed(name);
      if (object == nullptr) {
         return;
      }
      // Stored before the callback is posted, so a sink that asks for the state from its callback
      // sees the new value.
      object->state = state;
      sink = object->sink;
      context = object->context;
   }
   // The task carries the sink and context rather than the object, so it can run even if the
   // object has been destroyed meanwhile. An unknown name returned earlier and posts nothing.
   f.worker.Post([sink, context] { sink->OnObjectStateChanged(context, nullptr); });
}

FAKE_EXPORT void FakeZnx_PostConnectionState(int32_t first, int32_t second)
{
   PostToChannelSinks([first, second](const ZNXService_ChannelNotifySink *sink, void *context) {
      sink->OnConnectionStateChanged(context, first, second, nullptr);
   });
}

FAKE_EXPORT void FakeZnx_PostChannelState(int32_t first, int32_t second)
{
   PostToChannelSinks([first, second](const ZNXService_ChannelNotifySink *sink, void *context) {
      sink->OnChannelStateChanged(context, first, second, nullptr);
   });
}

FAKE_EXPORT void FakeZnx_PostPeerObject(const char *name)
{
   // Copied because the callback runs later on the worker, when the caller's string may be gone.
   // Each posted task holds its own copy.
   const std::string peer = name;
   PostToChannelSinks([peer](const ZNXService_ChannelNotifySink *sink, void *context) {
      sink->OnPeerChannelObjectCreated(context, peer.c_str(), nullptr);
   });
}

// Hands the message pointer on as it is, without looking it up. The callback receives it on the
// worker thread, so a test should flush before it destroys the message.
FAKE_EXPORT void FakeZnx_PostInvoke(const char *objectName, void *message)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   Object *object = ObjectNamed(objectName);
   if (object != nullptr) {
      const ZNXRPC_ObjectNotifySink *sink = object->sink;
      void *context = object->context;
      f.worker.Post([sink, context, message] { sink->OnInvoke(context, message, nullptr); });
   }
}

// An id that was not invoked since the last reset is ignored. The entry is not removed, so a test
// can send a second reply, or an abort after a reply, for the same message.
FAKE_EXPORT void FakeZnx_PostReply(uint32_t id)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   auto it = f.sent.find(id);
   if (it != f.sent.end()) {
      // Copied whole, with the sink's function pointers, so the task does not depend on the map
      // entry, which a new Invoke may overwrite before it runs.
      const Sent sent = it->second;
      f.worker.Post([sent, id] { sent.sink.OnMsgDone(sent.context, id, sent.message); });
   }
}

FAKE_EXPORT void FakeZnx_PostAbort(uint32_t id, int32_t flag, uint32_t reason)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   auto it = f.sent.find(id);
   if (it != f.sent.end()) {
      const Sent sent = it->second;
      f.worker.Post(
          [sent, id, flag, reason] { sent.sink.OnMsgAbort(sent.context, id, flag, reason); });
   }
}

FAKE_EXPORT void FakeZnx_PostServerConnected(int32_t type, void *server)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   const ZNXService_ServerNotifySink *sink = f.serverSink;
   void *context = f.serverContext;
   if (sink != nullptr) {
      f.worker.Post(
          [sink, context, type, server] { sink->OnServerConnected(context, type, server); });
   }
}

FAKE_EXPORT void FakeZnx_PostServerDisconnected(void *server)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   const ZNXService_ServerNotifySink *sink = f.serverSink;
   void *context = f.serverContext;
   if (sink != nullptr) {
      f.worker.Post([sink, context, server] { sink->OnServerDisconnected(context, server); });
   }
}

FAKE_EXPORT void FakeZnx_PostInstanceCreated(void *server)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   const ZNXService_ServerNotifySink *sink = f.serverSink;
   void *context = f.serverContext;
   if (sink != nullptr) {
      f.worker.Post([sink, context, server] {
         void *instance = nullptr;
         // The callback runs without the fake's lock, so it may block or call back into the slots.
         // The lock is taken afterwards, on the worker thread, just to store the instance, and
         // nothing is stored if the sink returns false.
         if (sink->OnServerInstanceCreated(context, server, &instance)) {
            Fake &fake = F();
            std::lock_guard<std::recursive_mutex> keep(fake.lock);
            fake.serverInstances[server] = instance;
         }
      });
   }
}

FAKE_EXPORT void FakeZnx_PostInstanceDestroyed(void *server)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   const ZNXService_ServerNotifySink *sink = f.serverSink;
   void *context = f.serverContext;
   // Read when the event is posted, not when it is delivered. A test must flush after
   // FakeZnx_PostInstanceCreated, or the instance may not be stored yet and the sink gets null. A
   // server without an instance also gives null.
   void *instance = f.serverInstances[server];
   if (sink != nullptr) {
      f.worker.Post([sink, context, instance, server] {
         sink->OnServerInstanceDestroyed(context, instance, server);
      });
   }
}

// Calls each kind of sink seen since the last reset with a handle chosen by the test, even if it
// has been unregistered. The numbers are reused: first is also the command id and the server type,
// second also the abort flag and the server pointer. Kinds of sink not yet seen are skipped.
FAKE_EXPORT void FakeZnx_PostStale(void *handle, int32_t first, int32_t second)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   if (const ZNXService_ChannelNotifySink *channel = f.lastChannelSink) {
      f.worker.Post([channel, handle, first, second] {
         channel->OnConnectionStateChanged(handle, first, second, nullptr);
         channel->OnChannelStateChanged(handle, first, second, nullptr);
         channel->OnPeerChannelObjectCreated(handle, "stale", nullptr);
      });
   }
   for (const ZNXRPC_ObjectNotifySink *sink : f.objectSinks) {
      f.worker.Post([sink, handle] {
         sink->OnObjectStateChanged(handle, nullptr);
         sink->OnInvoke(handle, nullptr, nullptr);
      });
   }
   if (f.messageSinkSeen) {
      const ZNXRPC_MessageNotifySink sink = f.lastMessageSink;
      const uint32_t id = uint32_t(first);
      f.worker.Post([sink, handle, id, second] {
         sink.OnMsgDone(handle, id, nullptr);
         sink.OnMsgAbort(handle, id, second, 0);
      });
   }
   if (const ZNXService_ServerNotifySink *server = f.lastServerSink) {
      void *serverId = reinterpret_cast<void *>(intptr_t(second));
      f.worker.Post([server, handle, first, serverId] {
         // Filled by the creation callback and passed on to the destruction callback, so it stays
         // null if the sink declines to set it.
         void *instance = nullptr;
         server->OnServerConnected(handle, first, serverId);
         server->OnServerDisconnected(handle, serverId);
         server->OnServerInstanceCreated(handle, serverId, &instance);
         server->OnServerInstanceDestroyed(handle, instance, serverId);
      });
   }
}

// Does nothing unless OpenMsgChannel succeeded for this handle since the last reset, because that
// is where the sink comes from.
FAKE_EXPORT void FakeZnx_PostMsgChannelOpened(void *handle, void *channel)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   auto it = f.msgChannels.find(handle);
   if (it != f.msgChannels.end()) {
      const ZNXService_MsgChannelSink *sink = it->second;
      f.worker.Post([sink, handle, channel] { sink->OnOpened(handle, channel); });
   }
}

FAKE_EXPORT void FakeZnx_PostPeerMsgChannel(void *handle, void *peer)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   auto it = f.msgChannels.find(handle);
   if (it != f.msgChannels.end()) {
      const ZNXService_MsgChannelSink *sink = it->second;
      f.worker.Post([sink, handle, peer] { sink->OnPeer(handle, 1, peer, 2, 3); });
   }
}

// Lets a test wait until the callbacks posted so far have run, including any that those callbacks
// post themselves.
FAKE_EXPORT void FakeZnx_Flush(void)
{
   F().worker.Flush();
}

FAKE_EXPORT uint32_t FakeZnx_LastCommandId(void)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   // The counter holds the next id, so the last one is one less: after contexts 100 and 101 it is
   // 102 and this gives 101. Before the first context it gives 99, which no message has.
   return f.nextCommandId - 1;
}

FAKE_EXPORT void FakeZnx_SetSerializedId(int32_t size, const char *bytes, size_t length)
{
   Fake &f = F();
   std::lock_guard<std::recursive_mutex> hold(f.lock);
   f.serializedIdSize = size;
   // Takes an explicit length, so the id may contain NUL bytes or lack a final one. The size set
   // above is reported as given and is not checked against this length.
   f.serializedId.assign(bytes, length);
}
