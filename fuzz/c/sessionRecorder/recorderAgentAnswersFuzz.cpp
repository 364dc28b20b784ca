// What the recorder's table functions answer their host when the agent's answer is a document of
// the input: a blocking request (the session list into a buffer of any size, a session's
// information into a buffer of any size, the product version, a message box, a recording's
// start with a recording client that records what it gets, and its stop) runs on a thread while
// this thread hands the document, again and again, to the process's dispatcher as the IPC
// client would, until the request returns. The harness reads the document with a dispatcher of
// its own to know the task it makes: the answer is accepted exactly when it is the response of
// the request's kind (for a prepare and a session's information, a failure or one naming the
// request's session); a request without an accepted answer gets its (short) time-out. Checked:
// the function succeeds exactly when the accepted answer does (return code 0) and gives the host
// exactly the answer's contents (the list, the restyled JSON with its NUL and length, the
// versions, the loopback host with the answer's port and token); buffers that are too small are
// refused with the length needed; nothing stays registered after the stop. The agent's own
// messages (documents of the input parted by NULs, a log-level request of the harness's last)
// reach the message handler exactly as the harness's reading of each makes them (a created
// or deleted session with its identifier, type, vAuth and information, a log level; nothing
// for any other document), in the order the agent sent them.

#include "IpcMsgDispatcher.h"
#include "IpcMsgMgr.h"
#include "VncRecorderClientMgr.h"
#include "documentTask.h"
#include "fuzzInput.h"
#include "sessionRecorder.h"
#include "sessionRecorderInt.h"

#include "fakeRecordingClient.h"

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::shared_ptr<FakeRecordingClient> gClient;

std::shared_ptr<RecordingClient> MakeClient()
{
   gClient = std::make_shared<FakeRecordingClient>();
   return gClient;
}

void OnData(const SessionRecorderData *, void *) {}

// The messages the agent's documents made, as one text each, in the order they came.
std::mutex gEventsLock;
std::vector<std::string> gEvents;

std::string EventText(const SrMsgBase &message)
{
   switch (message.type) {
   case kMsgSessionCreated: {
      const auto &m = static_cast<const MsgSessionCreated &>(message);
      return "created " + std::to_string(m.sessionId) + " " + std::to_string(m.sessionType) + " " +
             m.sessionInfo;
   }
   case kMsgSessionDeleted: {
      const auto &m = static_cast<const MsgSessionDeleted &>(message);
      return "deleted " + std::to_string(m.sessionId) + " " + std::to_string(m.sessionType) + " " +
             m.vAuth + " " + m.sessionInfo;
   }
   case kMsgSetLogLevel:
      return "level " + static_cast<const MsgSetLogLevel &>(message).level;
   default:
      return "type " + std::to_string(message.type);
   }
}

// Runs the request on a thread while the document goes to the process's dispatcher.
template <typename Request> void Answer(const std::string &document, bool accepted, Request request)
{
   IpcMsgMgr::WaitLimits limits;
   const std::chrono::milliseconds wait(accepted ? 10000 : 1);
   limits.sessionList = limits.productVersion = limits.prepare = limits.sessionInfo =
       limits.messageBox = wait;
   IpcMsgMgr::GetIpcMsgMgr()->SetWaitLimits(limits);
   std::atomic<bool> done{false};
   std::thread caller([&] {
      request();
      done = true;
   });
   while (!done) {
      IpcMsgDispatcher::GetIpcMsgDispatcher()->ParseMsgPayload(document);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
   }
   caller.join();
}

template <typename Task> const Task *As(const std::shared_ptr<TaskBase> &task)
{
   return dynamic_cast<const Task *>(task.get());
}

void SessionList(const std::string &document, const std::shared_ptr<TaskBase> &task, uint8_t room)
{
   const auto *answer = As<GetSessionListResponseTask>(task);
   std::vector<uint64_t> list(room % 8, 0xdead);
   uint64_t size = list.size();
   SessionRecorderResult r = SR_RESULT_SUCCESS;
   const bool sizeOnly = room >= 0x80;
   Answer(document, answer != nullptr,
          [&] { r = SessionRecorder_GetSessionList(sizeOnly ? nullptr : list.data(), &size); });
   if (answer == nullptr || answer->returnCode != 0) {
      FUZZ_CHECK(r == SR_RESULT_SESSION_LIST_FAILED);
      return;
   }
   const std::vector<uint64_t> &ids = answer->sessionList;
   if (sizeOnly) {
      FUZZ_CHECK(r == SR_RESULT_SUCCESS && size == ids.size());
   } else if (list.size() < ids.size()) {
      FUZZ_CHECK(r == SR_RESULT_BUFFER_TOO_SMALL);
   } else {
      FUZZ_CHECK(r == SR_RESULT_SUCCESS && size == ids.size() &&
                 std::equal(ids.begin(), ids.end(), list.begin()));
   }
}

void SessionInfo(const std::string &document, const std::shared_ptr<TaskBase> &task,
                 uint64_t session, uint8_t room)
{
   const auto *answer = As<GetSessionInfoResponseTask>(task);
   const bool accepted =
       answer != nullptr && (answer->returnCode != 0 || answer->desktopId == session);
   std::vector<char> buffer(size_t(room) * 4 + 1, 'x');
   uint64_t length = room == 0 ? 0 : buffer.size();
   SessionRecorderResult r = SR_RESULT_SUCCESS;
   Answer(document, accepted, [&] {
      r = SessionRecorder_GetSessionInfo(session, room == 0 ? nullptr : buffer.data(), &length);
   });
   if (!accepted || answer->returnCode != 0) {
      FUZZ_CHECK(r == SR_RESULT_INVALID_ARGUMENT);
      return;
   }
   Json::CharReaderBuilder builder;
   builder["allowTrailingCommas"] = false;
   const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
   Json::Value value;
   const std::string &text = answer->sessionInfo;
   if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) {
      FUZZ_CHECK(r == SR_RESULT_INVALID_JSON);
      return;
   }
   const std::string styled = value.toStyledString();
   FUZZ_CHECK(length == styled.size() + 1);
   if (room == 0) {
      FUZZ_CHECK(r == SR_RESULT_SUCCESS);
   } else if (buffer.size() < styled.size() + 1) {
      FUZZ_CHECK(r == SR_RESULT_BUFFER_TOO_SMALL);
   } else {
      FUZZ_CHECK(r == SR_RESULT_SUCCESS &&
                 memcmp(buffer.data(), styled.c_str(), styled.size() + 1) == 0);
   }
}

void ProductVersion(const std::string &document, const std::shared_ptr<TaskBase> &task)
{
   const auto *answer = As<GetProductVersionResponseTask>(task);
   char *version = nullptr;
   char *build = nullptr;
   SessionRecorderResult r = SR_RESULT_SUCCESS;
   Answer(document, answer != nullptr,
          [&] { r = SessionRecorder_GetProductVersion(&version, &build); });
   if (answer == nullptr || answer->returnCode != 0) {
      FUZZ_CHECK(r == SR_RESULT_AGENT_QUERY_FAILED && version == nullptr && build == nullptr);
      return;
   }
   FUZZ_CHECK(r == SR_RESULT_SUCCESS && version != nullptr && build != nullptr &&
              version == answer->agentVersion.substr(0, answer->agentVersion.find('\0')) &&
              build == answer->agentBuildNum.substr(0, answer->agentBuildNum.find('\0')));
   free(version);
   free(build);
}

void MessageBox(const std::string &document, const std::shared_ptr<TaskBase> &task,
                uint64_t session)
{
   const auto *answer = As<SendMessageBoxResponseTask>(task);
   SessionRecorderResult r = SR_RESULT_SUCCESS;
   Answer(document, answer != nullptr,
          [&] { r = SessionRecorder_SendMessageBox(session, "info", "The session is recorded."); });
   FUZZ_CHECK(r == (answer != nullptr && answer->returnCode == 0 ? SR_RESULT_SUCCESS
                                                                 : SR_RESULT_MESSAGE_BOX_FAILED));
}

void Recording(const std::string &document, const std::shared_ptr<TaskBase> &task, uint64_t session)
{
   const auto *answer = As<PrepareSessionResponseTask>(task);
   const bool accepted = session != 0 && answer != nullptr &&
                         (answer->returnCode != 0 || answer->desktopId == session);
   gClient.reset();
   SessionRecorderResult r = SR_RESULT_SUCCESS;
   Answer(document, accepted,
          [&] { r = SessionRecorder_StartV2(session, nullptr, OnData, nullptr); });
   if (!accepted || answer->returnCode != 0) {
      FUZZ_CHECK(r == SR_RESULT_PREPARE_FAILED && gClient == nullptr);
      return;
   }
   FUZZ_CHECK(r == SR_RESULT_SUCCESS && gClient != nullptr);
   const FakeRecordingClient::InitArgs got = gClient->init();
   FUZZ_CHECK(got.host == "127.0.0.1" && got.port == std::to_string(answer->port) &&
              gClient->GetVAuth() == answer->vauth && got.sessionId == int32_t(uint32_t(session)));
   FUZZ_CHECK(VncRecorderClientMgr::GetInstance()->IsSessionPresent(session));
   FUZZ_CHECK(SessionRecorder_Stop(session) == SR_RESULT_SUCCESS);
   FUZZ_CHECK(!VncRecorderClientMgr::GetInstance()->IsSessionPresent(session));
}

// The agent's documents one after another, each read by the harness into the message it must
// make; a last log-level request marks the end.
void Events(const std::string &documents, uint64_t round)
{
   std::vector<std::string> expected;
   std::vector<std::string> sent;
   for (size_t at = 0, n = 0; at <= documents.size() && n < 8; n++) {
      size_t end = documents.find('\0', at);
      end = end == std::string::npos ? documents.size() : end;
      sent.push_back(documents.substr(at, end - at));
      at = end + 1;
   }
   const std::string mark = "mark" + std::to_string(round);
   sent.push_back("<Request name=\"SetLogLevel\" id=\"1\" loglevel=\"" + mark + "\"/>");
   for (const std::string &document : sent) {
      const std::shared_ptr<TaskBase> task = TaskOf(document);
      if (const auto *c = As<CreateSessionNotifyTask>(task)) {
         expected.push_back("created " + std::to_string(c->desktopId) + " " +
                            std::to_string(c->sessionType) + " " + c->sessionInfo);
      } else if (const auto *t = As<DeleteSessionNotifyTask>(task)) {
         expected.push_back("deleted " + std::to_string(t->desktopId) + " " +
                            std::to_string(t->sessionType) + " " + t->vauth + " " + t->sessionInfo);
      } else if (const auto *l = As<SetLogLevelRequestTask>(task)) {
         expected.push_back("level " + l->logLevel);
      }
   }
   FUZZ_CHECK(!expected.empty() && expected.back() == "level " + mark);
   {
      std::lock_guard<std::mutex> hold(gEventsLock);
      gEvents.clear();
   }
   for (const std::string &document : sent) {
      IpcMsgDispatcher::GetIpcMsgDispatcher()->ParseMsgPayload(document);
   }
   std::vector<std::string> got;
   for (int wait = 0; wait < 5000; wait++) {
      {
         std::lock_guard<std::mutex> hold(gEventsLock);
         got = gEvents;
      }
      if (got.size() >= expected.size()) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   FUZZ_CHECK(got == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool ready = [] {
      sessionRecorder::SetClientFactory(MakeClient);
      sessionRecorder::SetWaits(std::chrono::milliseconds(10), std::chrono::milliseconds(0));
      IpcMsgMgr::GetIpcMsgMgr()->SetIpcMsgHandler([](const std::shared_ptr<SrMsgBase> &message) {
         std::lock_guard<std::mutex> hold(gEventsLock);
         gEvents.push_back(EventText(*message));
      });
      return true;
   }();
   (void)ready;
   if (size < 3) {
      return 0;
   }
   // Byte 0: the request; byte 1: its session; byte 2: the host's buffer; then the document.
   const std::string document(reinterpret_cast<const char *>(data) + 3, size - 3);
   const std::shared_ptr<TaskBase> task = TaskOf(document);
   const uint64_t session = data[1];
   static uint64_t round = 0;
   switch (data[0] % 6) {
   case 0:
      SessionList(document, task, data[2]);
      break;
   case 1:
      SessionInfo(document, task, session, data[2]);
      break;
   case 2:
      ProductVersion(document, task);
      break;
   case 3:
      MessageBox(document, task, session);
      break;
   case 4:
      Recording(document, task, session);
      break;
   default:
      Events(document, ++round);
      break;
   }
   return 0;
}
