// What the recorder service does with the agent's own messages: the service is initialized once
// (in a private mount namespace whose /etc, /var and /usr/share are overlays, linked to the
// python3 stand-in for the agent's IPC server, recordings made by a fake client), then each
// input is a program of steps: a document of the input, a session created or deleted (identifiers
// small, with high bits, whole 64-bit or text of the input; types, tickets and information of the
// input), a log-level request, a recording's start (the agent's answer handed to the dispatcher
// as the IPC client would) or its stop. Every document goes through the process's dispatcher,
// the request manager and the service's handler; the harness reads each with a dispatcher of its
// own into a small model. Checked after each step that needs it and at the end: the host got
// exactly the model's events, in order (a created session's "Connected" event, a deleted one's
// information when it is primary and its "Disconnected" event, identifiers whole); the log level
// is the last known level name asked for; the recording table holds exactly the model's
// recordings with their tickets (a deleted recording session stops when its ticket is empty or
// the recording's own, keyed by the identifier's low 32 bits as the table is; a deletion of an
// unknown session changes nothing); a stopped client was cleaned up once, a live one never.
// Templated documents read back with the identifier, type and ticket they were written with.

#include "IpcMsgDispatcher.h"
#include "IpcMsgMgr.h"
#include "LoggerWrapper.h"
#include "VncRecorderClientMgr.h"
#include "documentTask.h"
#include "fuzzInput.h"
#include "sessionRecorder.h"
#include "sessionRecorderInt.h"

#include "fakeRecordingClient.h"
#include "ipcClient.h"
#include "ipcServerPeer.h"
#include "privateSystemDirs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

struct Info {
   uint64_t version;
   uint64_t sessionId;
   int type;
   std::string json;
   bool operator==(const Info &o) const
   {
      return version == o.version && sessionId == o.sessionId && type == o.type && json == o.json;
   }
};

std::mutex gLock;
std::condition_variable gChanged;
std::vector<Info> gInfos;

void OnInfo(const SessionRecorderInfo *info, void *)
{
   std::lock_guard<std::mutex> hold(gLock);
   gInfos.push_back({info->version, info->sessionId, int(info->infoType),
                     info->jsonText != nullptr ? info->jsonText : "(null)"});
   gChanged.notify_all();
}

void OnData(const SessionRecorderData *, void *) {}

std::shared_ptr<FakeRecordingClient> gMade;

std::shared_ptr<RecordingClient> MakeClient()
{
   gMade = std::make_shared<FakeRecordingClient>();
   return gMade;
}

IpcServerPeer *gAgent = nullptr;

void TearDown()
{
   SessionRecorder_Cleanup();
   {
      const std::unique_lock<std::mutex> link = IpcMsgMgr::GetIpcMsgMgr()->LockLink();
      if (g_ipcData.recvThread != 0) {
         unregisterIpcService();
         waitServiceTerminate();
      }
   }
   delete gAgent;
   gAgent = nullptr;
}

bool SetUp()
{
   std::string why;
   if (!EnterPrivateSystemDirs({"/etc", "/var", "/usr/share"}, &why)) {
      return false;
   }
   signal(SIGPIPE, SIG_IGN);
   std::error_code ec;
   for (const char *dir :
        {"/var/velkor/orbagent", "/usr/share/velkor", "/etc/velkor", "/var/log"}) {
      std::filesystem::create_directories(dir, ec);
   }
   std::filesystem::remove("/etc/velkor/orbagent-config.txt", ec);
   std::ofstream("/etc/velkor/config")
       << "SessionRecorder.log.logLevel = \"info\"\n"
       << "SessionRecorder.log.filename = \"/var/log/recorder-fuzz.log\"\n";
   sessionRecorder::SetClientFactory(MakeClient);
   sessionRecorder::SetWaits(milliseconds(10), milliseconds(0));
   IpcMsgMgr::WaitLimits limits;
   limits.sessionList = limits.productVersion = limits.prepare = limits.sessionInfo =
       limits.messageBox = milliseconds(10000);
   IpcMsgMgr::GetIpcMsgMgr()->SetWaitLimits(limits);
   gAgent = new IpcServerPeer();
   if (!gAgent->start({"--agent"})) {
      return false;
   }
   std::ofstream("/var/velkor/vlk_desktop_magic") << std::string(40, 'm');
   if (SessionRecorder_Initialize(nullptr, nullptr, nullptr, OnInfo) != SR_RESULT_SUCCESS) {
      return false;
   }
   atexit(TearDown);
   return true;
}

std::string Escaped(const std::string &text)
{
   std::string out;
   for (char c : text) {
      switch (c) {
      case '&':
         out += "&amp;";
         break;
      case '<':
         out += "&lt;";
         break;
      case '>':
         out += "&gt;";
         break;
      case '"':
         out += "&quot;";
         break;
      case '\'':
         out += "&apos;";
         break;
      default:
         out += c;
      }
   }
   return out;
}

// Text that an attribute carries as it stands once escaped: printable ASCII.
bool Plain(const std::string &text)
{
   for (unsigned char c : text) {
      if (c < 0x20 || c > 0x7e) {
         return false;
      }
   }
   return true;
}

template <typename Task> const Task *As(const std::shared_ptr<TaskBase> &task)
{
   return dynamic_cast<const Task *>(task.get());
}

const char *TypeName(int32_t type)
{
   switch (type) {
   case 0:
      return "Primary";
   case 1:
      return "Collaboration";
   case 2:
      return "Recording";
   default:
      return "Unknown";
   }
}

Info Connection(uint64_t id, const char *status, int32_t type)
{
   return {1, id, SR_INFO_CONNECTION_EVENT,
           std::string("{\"sessionStatus\":\"") + status + "\",\"sessionType\":\"" +
               TypeName(type) + "\"}\n"};
}

// The level number of a level name, or -1.
int32_t LevelOf(const std::string &name)
{
   for (int32_t level = -2; level < 16; level++) {
      if (name == LoggerWrapper::GetLevelString(level)) {
         return level;
      }
   }
   return -1;
}

struct Recording {
   std::string ticket;
   std::shared_ptr<FakeRecordingClient> client;
};

class Program {
 public:
   explicit Program(const uint8_t *data, size_t size) : in_(data, size) {}

   void Run()
   {
      {
         std::lock_guard<std::mutex> hold(gLock);
         gInfos.clear();
      }
      level_ = LoggerWrapper::Current()->GetLogLevel();
      for (int step = 0; step < 12 && in_.More(); step++) {
         switch (in_.Byte() % 6) {
         case 0:
            Send(in_.Text(in_.Byte()));
            break;
         case 1:
            Created();
            break;
         case 2:
            Deleted();
            break;
         case 3:
            Level();
            break;
         case 4:
            Start();
            break;
         default:
            Stop(1 + in_.Byte() % 4);
            break;
         }
      }
      Send("<Request name=\"SetLogLevel\" id=\"1\" loglevel=\"info\"/>");
      Barrier();
      for (const auto &r : std::map<uint32_t, Recording>(recordings_)) {
         Stop(r.first);
      }
      FUZZ_CHECK(LoggerWrapper::Current()->GetLogLevel() == level_);
      Check();
   }

 private:
   // Four bytes, big-endian, read in order.
   uint32_t Word()
   {
      uint32_t word = 0;
      for (int i = 0; i < 4; i++) {
         word = word << 8 | in_.Byte();
      }
      return word;
   }

   // An identifier: small, small with high bits, any 64 bits, or text of the input.
   std::string Id(uint64_t *value)
   {
      const uint8_t how = in_.Byte();
      uint64_t id = 1 + how / 4 % 4;
      if (how % 4 == 1) {
         id |= uint64_t(Word() | 1) << 32;
      } else if (how % 4 == 2) {
         id = uint64_t(Word()) << 32;
         id |= Word();
      } else if (how % 4 == 3) {
         *value = 0;
         return Escaped(in_.Text(in_.Byte() % 24));
      }
      *value = id;
      return std::to_string(id);
   }

   void Created()
   {
      uint64_t id = 0;
      const std::string idText = Id(&id);
      const int32_t type = int32_t(in_.Byte() % 6) - 1;
      const std::string info = in_.Text(in_.Byte() % 32);
      const std::string document = "<Notify name=\"SessionCreated\" id=\"" +
                                   std::to_string(in_.Byte()) + "\" desktopid=\"" + idText +
                                   "\" sessiontype=\"" + std::to_string(type) +
                                   "\" sessioninfo=\"" + Escaped(info) + "\"/>";
      if (id != 0 && Plain(info)) {
         const std::shared_ptr<TaskBase> task = TaskOf(document);
         const auto *c = As<CreateSessionNotifyTask>(task);
         FUZZ_CHECK(c != nullptr && c->desktopId == id && c->sessionType == type);
      }
      Send(document);
   }

   void Deleted()
   {
      uint64_t id = 0;
      const std::string idText = Id(&id);
      const int32_t type = int32_t(in_.Byte() % 6) - 1;
      std::string ticket;
      const uint8_t how = in_.Byte() % 3;
      if (how == 1) {
         const auto r = recordings_.find(uint32_t(id));
         ticket = r != recordings_.end() ? r->second.ticket : "ticket-none";
      } else if (how == 2) {
         ticket = in_.Text(in_.Byte() % 16);
      }
      const std::string info = in_.Text(in_.Byte() % 32);
      const std::string document = "<Notify name=\"SessionDeleted\" id=\"" +
                                   std::to_string(in_.Byte()) + "\" desktopid=\"" + idText +
                                   "\" sessiontype=\"" + std::to_string(type) + "\" vauth=\"" +
                                   Escaped(ticket) + "\" sessioninfo=\"" + Escaped(info) + "\"/>";
      if (id != 0 && Plain(ticket) && Plain(info)) {
         const std::shared_ptr<TaskBase> task = TaskOf(document);
         const auto *t = As<DeleteSessionNotifyTask>(task);
         FUZZ_CHECK(t != nullptr && t->desktopId == id && t->sessionType == type &&
                    t->vauth == ticket);
      }
      Send(document);
   }

   void Level()
   {
      static const char *const kNames[] = {"debug", "info", "warn", "error", "trace", "Debug", ""};
      const uint8_t how = in_.Byte();
      const std::string name = how % 8 < 7 ? kNames[how % 8] : in_.Text(in_.Byte() % 12);
      Send("<Request name=\"SetLogLevel\" id=\"1\" loglevel=\"" + Escaped(name) + "\"/>");
   }

   // Hands the document to the process's dispatcher and adds what it must make to the model.
   void Send(const std::string &document)
   {
      const std::shared_ptr<TaskBase> task = TaskOf(document);
      if (As<ExitRecorderRequestTask>(task) != nullptr) {
         return; // would end the link the later steps use
      }
      if (const auto *c = As<CreateSessionNotifyTask>(task)) {
         expected_.push_back(Connection(c->desktopId, "Connected", c->sessionType));
      } else if (const auto *t = As<DeleteSessionNotifyTask>(task)) {
         const bool primary = t->sessionType == 0 || t->sessionType == 3;
         if (primary) {
            expected_.push_back({1, t->desktopId, SR_INFO_PRIMARY_SESSION_INFO,
                                 t->sessionInfo.substr(0, t->sessionInfo.find('\0'))});
         }
         expected_.push_back(Connection(t->desktopId, "Disconnected", t->sessionType));
         const auto r = recordings_.find(uint32_t(t->desktopId));
         if (t->sessionType == 2 && r != recordings_.end() &&
             (t->vauth.empty() || t->vauth == r->second.ticket)) {
            stopped_.push_back(r->second.client);
            recordings_.erase(r);
         }
      } else if (const auto *l = As<SetLogLevelRequestTask>(task)) {
         if (LevelOf(l->logLevel) >= 0) {
            level_ = LevelOf(l->logLevel);
         }
      }
      IpcMsgDispatcher::GetIpcMsgDispatcher()->ParseMsgPayload(document);
   }

   // Waits until the handler has taken every document sent so far: a created session of its own
   // goes last, and the handler takes them one at a time, in order.
   void Barrier()
   {
      Send("<Notify name=\"SessionCreated\" id=\"9\" desktopid=\"" +
           std::to_string(0xfeed000000000000ull + ++barriers_) +
           "\" sessiontype=\"1\" sessioninfo=\"\"/>");
      std::unique_lock<std::mutex> hold(gLock);
      gChanged.wait_for(hold, milliseconds(10000),
                        [&] { return gInfos.size() >= expected_.size(); });
      FUZZ_CHECK(gInfos == expected_);
      FUZZ_CHECK(LoggerWrapper::Current()->GetLogLevel() == level_);
   }

   // The recording table against the model.
   void Check()
   {
      VncRecorderClientMgr *table = VncRecorderClientMgr::GetInstance();
      std::vector<uint64_t> ids;
      table->GetRecorderSessionList(ids);
      std::vector<uint64_t> want;
      for (const auto &r : recordings_) {
         want.push_back(r.first);
         const std::shared_ptr<RecordingClient> client = table->GetSession(r.first);
         FUZZ_CHECK(client == r.second.client && client->GetVAuth() == r.second.ticket);
         FUZZ_CHECK(r.second.client->cleanups.load() == 0);
      }
      FUZZ_CHECK(ids == want);
      for (const auto &client : stopped_) {
         FUZZ_CHECK(client->cleanups.load() == 1);
      }
   }

   void Start()
   {
      Barrier();
      Check();
      const uint32_t id = 1 + in_.Byte() % 4;
      const std::string ticket = "ticket-" + std::to_string(id) + "-" + std::to_string(++starts_);
      const std::string answer = "<Response name=\"PrepareRecordingSession\" id=\"1\" "
                                 "returncode=\"0\" port=\"5901\" vauth=\"" +
                                 ticket + "\" desktopid=\"" + std::to_string(id) + "\"/>";
      const bool fresh = recordings_.count(id) == 0;
      gMade.reset();
      std::atomic<bool> done{false};
      SessionRecorderResult r = SR_RESULT_SUCCESS;
      std::thread caller([&] {
         r = SessionRecorder_StartV2(id, nullptr, OnData, nullptr);
         done = true;
      });
      for (int i = 0; !done && i < 50000; i++) {
         if (fresh) {
            IpcMsgDispatcher::GetIpcMsgDispatcher()->ParseMsgPayload(answer);
         }
         std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      caller.join();
      if (!fresh) {
         FUZZ_CHECK(r == SR_RESULT_PREPARE_FAILED && gMade == nullptr);
      } else {
         FUZZ_CHECK(r == SR_RESULT_SUCCESS && gMade != nullptr);
         recordings_[id] = {ticket, gMade};
      }
      Check();
   }

   void Stop(uint32_t id)
   {
      Barrier();
      Check();
      const auto r = recordings_.find(id);
      const SessionRecorderResult got = SessionRecorder_Stop(id);
      if (r == recordings_.end()) {
         FUZZ_CHECK(got == SR_RESULT_STOP_FAILED);
      } else {
         FUZZ_CHECK(got == SR_RESULT_SUCCESS);
         stopped_.push_back(r->second.client);
         recordings_.erase(r);
      }
      Check();
   }

   FuzzInput in_;
   std::vector<Info> expected_;
   std::map<uint32_t, Recording> recordings_;
   std::vector<std::shared_ptr<FakeRecordingClient>> stopped_;
   int32_t level_ = 0;
   int starts_ = 0;
   uint64_t barriers_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool ready = SetUp();
   if (!ready) {
      return 0;
   }
   Program(data, size).Run();
   return 0;
}
