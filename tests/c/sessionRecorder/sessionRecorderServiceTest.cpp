// The recorder service through its table functions, against the python3 stand-in for the
// agent's IPC server speaking the recorder's XML (ipcTestServer.py --agent), in a private mount
// namespace whose /etc, /var and /usr/share are overlays. Documents are compared byte for byte
// and also read by ElementTree and xmllint; JSON texts are read by python3's json module.
// Recordings use a fake client that records what the service asks of it.

#include "IpcMsgMgr.h"
#include "sessionRecorder.h"
#include "sessionRecorderInt.h"

#include "fakeRecordingClient.h"

#include "agentLogLines.h"
#include "ipcClient.h"
#include "ipcServerPeer.h"
#include "peerCommand.h"
#include "privateSystemDirs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
const std::string kTicket = "Tk9QwErTyUiOpAsDfGhJkLzXcVbNm1234567890A";

std::string Unhex(const std::string &hex)
{
   std::string bytes;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
   }
   return bytes;
}

// The recordings' clients, as the factory made them.
std::mutex gClientsLock;
std::vector<std::shared_ptr<FakeRecordingClient>> gClients;
std::atomic<bool> gInitResult{true};
std::atomic<bool> gConnectResult{true};

std::shared_ptr<RecordingClient> MakeFake()
{
   auto client = std::make_shared<FakeRecordingClient>();
   client->initResult = gInitResult.load();
   client->connectResult = gConnectResult.load();
   std::lock_guard<std::mutex> hold(gClientsLock);
   gClients.push_back(client);
   return client;
}

std::shared_ptr<FakeRecordingClient> LastClient()
{
   std::lock_guard<std::mutex> hold(gClientsLock);
   return gClients.empty() ? nullptr : gClients.back();
}

// What the info callback received, and the errors of the recordings.
struct HostSink {
   struct Info {
      uint64_t version;
      uint64_t sessionId;
      int infoType;
      std::string json;
   };
   std::mutex lock;
   std::condition_variable changed;
   std::vector<Info> infos;
   std::vector<SessionRecorderErrorType> errors;

   static void OnInfo(const SessionRecorderInfo *info, void *userData)
   {
      auto *self = static_cast<HostSink *>(userData);
      std::lock_guard<std::mutex> hold(self->lock);
      self->infos.push_back({info->version, info->sessionId, int(info->infoType),
                             info->jsonText != nullptr ? info->jsonText : "(null)"});
      self->changed.notify_all();
   }
   static void OnError(SessionRecorderErrorType type, void *userData)
   {
      auto *self = static_cast<HostSink *>(userData);
      std::lock_guard<std::mutex> hold(self->lock);
      self->errors.push_back(type);
      self->changed.notify_all();
   }
   static void OnData(const SessionRecorderData *, void *) {}
   bool waitInfos(size_t n)
   {
      std::unique_lock<std::mutex> hold(lock);
      return changed.wait_for(hold, milliseconds(10000), [&] { return infos.size() >= n; });
   }
};

class ServiceTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      std::string why;
      if (!EnterPrivateSystemDirs({"/etc", "/var", "/usr/share"}, &why)) {
         GTEST_SKIP() << why;
      }
      signal(SIGPIPE, SIG_IGN);
      ASSERT_EQ(system("mkdir -p /var/velkor/orbagent /usr/share/velkor /etc/velkor && "
                       "rm -f /var/velkor/vlk_desktop_magic /etc/velkor/orbagent-config.txt"),
                0);
      std::ofstream("/etc/velkor/config")
          << "SessionRecorder.log.logLevel = \"trace\"\n"
          << "SessionRecorder.log.filename = \"/var/log/w75-recorder.log\"\n";
      sessionRecorder::SetClientFactory(MakeFake);
      sessionRecorder::SetWaits(milliseconds(100), milliseconds(20));
      IpcMsgMgr::WaitLimits limits;
      limits.sessionList = limits.productVersion = limits.prepare = limits.sessionInfo =
          limits.messageBox = milliseconds(3000);
      IpcMsgMgr::GetIpcMsgMgr()->SetWaitLimits(limits);
      ASSERT_TRUE(agent_.start({"--agent"}));
   }
   void TearDown() override
   {
      if (initialized_) {
         SessionRecorder_Cleanup();
      }
      const std::unique_lock<std::mutex> link = IpcMsgMgr::GetIpcMsgMgr()->LockLink();
      if (g_ipcData.recvThread != 0) {
         unregisterIpcService();
         waitServiceTerminate();
      }
   }
   void writeMagic() { std::ofstream("/var/velkor/vlk_desktop_magic") << std::string(40, 'm'); }
   void initialize(const char *logName = nullptr)
   {
      writeMagic();
      ASSERT_EQ(SessionRecorder_Initialize(logName, nullptr, &sink_, HostSink::OnInfo), 0);
      initialized_ = true;
   }
   // The documents the agent received, in order, as (root/name, text).
   std::vector<std::pair<std::string, std::string>> docs()
   {
      std::vector<std::pair<std::string, std::string>> out;
      for (const std::string &line : agent_.lines("xml")) {
         const size_t a = line.find(' ');
         const size_t b = line.find(' ', a + 1);
         out.emplace_back(line.substr(a + 1, b - a - 1), Unhex(line.substr(b + 1)));
      }
      return out;
   }
   std::vector<std::string> docsNamed(const std::string &what)
   {
      std::vector<std::string> out;
      for (const auto &d : docs()) {
         if (d.first == what) {
            out.push_back(d.second);
         }
      }
      return out;
   }
   bool waitDocs(const std::string &what, size_t n)
   {
      const auto end = Clock::now() + milliseconds(10000);
      while (docsNamed(what).size() < n) {
         if (Clock::now() > end) {
            return false;
         }
         std::this_thread::sleep_for(milliseconds(20));
      }
      return true;
   }
   void reply(const std::string &name, const std::string &xml)
   {
      ASSERT_TRUE(agent_.command("reply " + name + " " + HexOf(xml)));
   }
   void send(const std::string &xml) { ASSERT_TRUE(agent_.command("send " + HexOf(xml))); }
   // xmllint's verdict on a document: its exit status.
   int xmllint(const std::string &doc)
   {
      const std::string path = agent_.file("doc.xml");
      std::ofstream(path) << doc;
      return system(("xmllint --noout " + path + " 2>/dev/null").c_str());
   }
   // python3's json.loads of the text, printed back with sorted keys; "ERR" when it fails.
   std::string pythonJson(const std::string &text)
   {
      const std::string path = agent_.file("doc.json");
      std::ofstream(path) << text;
      return peerOutputTrimmed("/usr/bin/python3 -c 'import json,sys\ntry: print(json.dumps("
                               "json.loads(open(sys.argv[1]).read()), sort_keys=True))\n"
                               "except Exception: print(\"ERR\")' " +
                               path);
   }
   static std::string Prepared(uint32_t desktopId, const std::string &ticket = kTicket,
                               int port = 5901)
   {
      return "<Response name=\"PrepareRecordingSession\" id=\"1\" returncode=\"0\" port=\"" +
             std::to_string(port) + "\" vauth=\"" + ticket + "\" desktopid=\"" +
             std::to_string(desktopId) + "\"/>";
   }

   AgentLogLines log_;
   IpcServerPeer agent_;
   HostSink sink_;
   bool initialized_ = false;
};

TEST_F(ServiceTest, InitializeWaitsForTheDesktopAndAnnouncesTheRecorder)
{
   std::ofstream("/var/velkor/vlk_desktop_magic"); // empty: not ready
   std::atomic<int> result{-1};
   std::thread host([&] { result = SessionRecorder_Initialize("", nullptr, &sink_, nullptr); });
   const char *retry = "SessionRecorderLibrary->SessionRecorder_Initialize: Failed to connect to "
                       "IPC server, will retry in 10 seconds!";
   const bool retried = log_.waitFor(retry, milliseconds(10000), 3);
   const bool waited = result.load() == -1;
   const bool unconnected = docs().empty();
   writeMagic();
   host.join();
   initialized_ = true;
   EXPECT_TRUE(retried) << log_.text();
   EXPECT_TRUE(waited) << "Initialize waits";
   EXPECT_TRUE(unconnected) << "no connection while the desktop is not ready";
   ASSERT_EQ(result.load(), 0);
   EXPECT_TRUE(log_.has("SessionRecorderLibrary->SessionRecorder_Initialize:Initialization was "
                        "successful."));
   ASSERT_TRUE(waitDocs("Notify/SessionRecorderInitialized", 1));
   const std::string up = docsNamed("Notify/SessionRecorderInitialized")[0];
   EXPECT_EQ(up, kDecl + "<Notify name=\"SessionRecorderInitialized\" initialized=\"true\"/>");
   EXPECT_EQ(xmllint(up), 0);
   const auto info = agent_.lines("clientinfo");
   ASSERT_EQ(info.size(), 1u);
   // The client information names the recorder, with a 60-second heartbeat time-out.
   EXPECT_NE(info[0].find(HexOf("SessionRecorder")), std::string::npos) << info[0];
   EXPECT_NE(info[0].find("3c000000"), std::string::npos) << info[0];

   EXPECT_EQ(SessionRecorder_Cleanup(), 0);
   initialized_ = false;
   ASSERT_TRUE(waitDocs("Notify/SessionRecorderInitialized", 2));
   const std::string down = docsNamed("Notify/SessionRecorderInitialized")[1];
   EXPECT_EQ(down, kDecl + "<Notify name=\"SessionRecorderInitialized\" initialized=\"false\"/>");
   EXPECT_EQ(xmllint(down), 0);

   // The link outlives Cleanup: a second Initialize keeps it (the agent serves one link only).
   ASSERT_EQ(SessionRecorder_Initialize(nullptr, nullptr, &sink_, nullptr), 0);
   initialized_ = true;
   ASSERT_TRUE(waitDocs("Notify/SessionRecorderInitialized", 3));
   EXPECT_EQ(agent_.lines("clientinfo").size(), 1u);
}

TEST_F(ServiceTest, SessionListSizeQueryFetchAndShortArray)
{
   initialize();
   const std::string answer = "<Response name=\"GetSessionList\" id=\"4\" returncode=\"0\">"
                              "<SessionList><s>4</s><s>7</s><x>12abc</x></SessionList></Response>";
   for (int i = 0; i < 3; i++) {
      reply("GetSessionList", answer);
   }
   uint64_t count = 0;
   ASSERT_EQ(SessionRecorder_GetSessionList(nullptr, &count), 0);
   EXPECT_EQ(count, 3u);
   uint64_t ids[3] = {0, 0, 0};
   uint64_t room = 2;
   EXPECT_EQ(SessionRecorder_GetSessionList(ids, &room), SR_RESULT_BUFFER_TOO_SMALL);
   EXPECT_EQ(room, 2u);
   room = 3;
   ASSERT_EQ(SessionRecorder_GetSessionList(ids, &room), 0);
   EXPECT_EQ(room, 3u);
   EXPECT_EQ(ids[0], 4u);
   EXPECT_EQ(ids[1], 7u);
   EXPECT_EQ(ids[2], 12u);
   const auto requests = docsNamed("Request/GetSessionList");
   ASSERT_EQ(requests.size(), 3u) << "every call asks the agent again";
   EXPECT_EQ(requests[0], kDecl + "<Request name=\"GetSessionList\"/>");
   EXPECT_EQ(xmllint(requests[0]), 0);

   reply("GetSessionList", "<Response name=\"GetSessionList\" id=\"5\" returncode=\"5\"/>");
   EXPECT_EQ(SessionRecorder_GetSessionList(nullptr, &count), SR_RESULT_SESSION_LIST_FAILED);
   EXPECT_TRUE(log_.has("IpcMsgMgr->GetSessionList:Agent return error: 5."));
   EXPECT_EQ(SessionRecorder_GetSessionList(ids, nullptr), SR_RESULT_INVALID_ARGUMENT);
}

TEST_F(ServiceTest, SessionInfoIsReformattedAndSizedWithItsTerminator)
{
   initialize();
   const std::string info = "{&amp;quot;user&amp;quot;:&amp;quot;bob&amp;quot;,&amp;quot;"
                            "password&amp;quot;:&amp;quot;S3cret&amp;quot;,&amp;quot;n&amp;quot;"
                            ":[1,2]}";
   const std::string answer = "<Response name=\"GetSessionInfo\" id=\"0\" returncode=\"0\" "
                              "desktopid=\"7\" sessioninfo=\"" +
                              info + "\"/>";
   for (int i = 0; i < 3; i++) {
      reply("GetSessionInfo", answer);
   }
   uint64_t needed = 0;
   ASSERT_EQ(SessionRecorder_GetSessionInfo(7, nullptr, &needed), 0);
   std::vector<char> buffer(needed + 8, 'x');
   uint64_t len = needed - 1;
   EXPECT_EQ(SessionRecorder_GetSessionInfo(7, buffer.data(), &len), SR_RESULT_BUFFER_TOO_SMALL);
   EXPECT_EQ(len, needed);
   len = needed;
   ASSERT_EQ(SessionRecorder_GetSessionInfo(7, buffer.data(), &len), 0);
   EXPECT_EQ(strlen(buffer.data()) + 1, needed) << "the length counts the terminator";
   EXPECT_NE(std::string(buffer.data()).find('\n'), std::string::npos) << "indented form";
   EXPECT_EQ(pythonJson(buffer.data()),
             "{\"n\": [1, 2], \"password\": \"S3cret\", \"user\": \"bob\"}");
   EXPECT_FALSE(log_.has("S3cret")) << "the password never reaches the log";
   const auto requests = docsNamed("Request/GetSessionInfo");
   ASSERT_EQ(requests.size(), 3u);
   EXPECT_EQ(requests[0], kDecl + "<Request id=\"0\" name=\"GetSessionInfo\" desktopid=\"7\"/>");

   reply("GetSessionInfo", "<Response name=\"GetSessionInfo\" id=\"0\" returncode=\"0\" "
                           "desktopid=\"7\" sessioninfo=\"{not json\"/>");
   len = 99;
   EXPECT_EQ(SessionRecorder_GetSessionInfo(7, nullptr, &len), SR_RESULT_INVALID_JSON);
   EXPECT_EQ(len, 99u);
   // A failure answer ends the request at once.
   reply("GetSessionInfo", "<Response name=\"GetSessionInfo\" id=\"0\" returncode=\"2\"/>");
   const auto start = Clock::now();
   EXPECT_EQ(SessionRecorder_GetSessionInfo(7, nullptr, &len), SR_RESULT_INVALID_ARGUMENT);
   EXPECT_LT(Clock::now() - start, milliseconds(2500));
   EXPECT_EQ(SessionRecorder_GetSessionInfo(7, nullptr, nullptr), SR_RESULT_INVALID_ARGUMENT);
}

TEST_F(ServiceTest, DesktopIdsAreWrittenInEachRequestsForm)
{
   initialize();
   struct Case {
      uint64_t id;
      const char *signed32;
   };
   const Case cases[] = {{7, "7"}, {1ull << 31, "-2147483648"}, {(1ull << 32) + 5, "5"}};
   size_t n = 0;
   for (const Case &c : cases) {
      uint64_t len = 0;
      // No answer: the request times out; only its document matters here.
      IpcMsgMgr::WaitLimits quick;
      quick.sessionInfo = quick.messageBox = quick.prepare = milliseconds(50);
      IpcMsgMgr::GetIpcMsgMgr()->SetWaitLimits(quick);
      SessionRecorder_GetSessionInfo(c.id, nullptr, &len);
      SessionRecorder_SendMessageBox(c.id, "warn", "t");
      SessionRecorder_Start(c.id, nullptr, HostSink::OnData, nullptr);
      n++;
      ASSERT_TRUE(waitDocs("Request/PrepareRecordingSession", n));
      EXPECT_EQ(docsNamed("Request/GetSessionInfo").back(),
                kDecl + "<Request id=\"0\" name=\"GetSessionInfo\" desktopid=\"" + c.signed32 +
                    "\"/>");
      EXPECT_EQ(docsNamed("Request/SessionRecorderMessageBox").back(),
                kDecl + "<Request id=\"0\" desktopid=\"" + c.signed32 +
                    "\" name=\"SessionRecorderMessageBox\" icon=\"warn\" text=\"t\"/>");
      EXPECT_EQ(docsNamed("Request/PrepareRecordingSession").back(),
                kDecl + "<Request name=\"PrepareRecordingSession\" desktopid=\"" + c.signed32 +
                    "\"/>");
   }
}

TEST_F(ServiceTest, StartRegistersAClientAndStopEndsIt)
{
   initialize();
   reply("PrepareRecordingSession", Prepared(7));
   int userData = 0;
   ASSERT_EQ(SessionRecorder_Start(7, &userData, HostSink::OnData, HostSink::OnError), 0);
   auto client = LastClient();
   ASSERT_NE(client, nullptr);
   const auto init = client->init();
   EXPECT_EQ(init.version, 1u);
   EXPECT_EQ(init.sessionId, 7);
   EXPECT_EQ(init.host, "127.0.0.1");
   EXPECT_EQ(init.port, "5901");
   EXPECT_TRUE(init.useTls) << "single-session agents are reached over TLS";
   EXPECT_EQ(init.dataCb, HostSink::OnData);
   EXPECT_EQ(init.errorCb, HostSink::OnError);
   EXPECT_EQ(init.userData, &userData);
   EXPECT_EQ(client->GetVAuth(), kTicket);
   const auto callbacks = client->callbacks();
   ASSERT_NE(callbacks.clientData, nullptr);
   EXPECT_EQ(std::string(static_cast<const char *>(callbacks.clientData)), kTicket);
   EXPECT_TRUE(log_.has("vAuth:'Tk9QwE*****'")) << "the ticket is logged masked";
   EXPECT_FALSE(log_.has(kTicket.substr(6, 20))) << "and never whole";

   EXPECT_EQ(SessionRecorder_Start(7, nullptr, HostSink::OnData, nullptr),
             SR_RESULT_PREPARE_FAILED);
   EXPECT_TRUE(log_.has("Recording session already present for sessionId:7."));
   EXPECT_EQ(docsNamed("Request/PrepareRecordingSession").size(), 1u) << "refused before asking";

   EXPECT_EQ(SessionRecorder_GetMP4Header(7), 0);
   EXPECT_EQ(client->headers.load(), 1);
   EXPECT_EQ(SessionRecorder_GetMP4Header(8), SR_RESULT_NO_CLIENT);

   EXPECT_EQ(SessionRecorder_Stop(7), 0);
   EXPECT_EQ(client->cleanups.load(), 1);
   EXPECT_EQ(SessionRecorder_Stop(7), SR_RESULT_STOP_FAILED);
   EXPECT_EQ(SessionRecorder_Stop(0), SR_RESULT_INVALID_ARGUMENT);
   EXPECT_EQ(SessionRecorder_Restart(9, nullptr, HostSink::OnData, nullptr), SR_RESULT_STOP_FAILED);
   EXPECT_EQ(docsNamed("Request/PrepareRecordingSession").size(), 1u) << "Restart did not start";
   EXPECT_EQ(SessionRecorder_Start(7, nullptr, nullptr, nullptr), SR_RESULT_INVALID_ARGUMENT);
}

TEST_F(ServiceTest, StartFailuresLeaveNoRegisteredSession)
{
   initialize();
   reply("PrepareRecordingSession",
         "<Response name=\"PrepareRecordingSession\" id=\"1\" returncode=\"3\"/>");
   const auto start = Clock::now();
   EXPECT_EQ(SessionRecorder_Start(7, nullptr, HostSink::OnData, nullptr),
             SR_RESULT_PREPARE_FAILED);
   EXPECT_LT(Clock::now() - start, milliseconds(2500)) << "the failure answer ends the wait";

   gInitResult = false;
   reply("PrepareRecordingSession", Prepared(7));
   EXPECT_EQ(SessionRecorder_Start(7, nullptr, HostSink::OnData, nullptr),
             SR_RESULT_CLIENT_INIT_FAILED);
   gInitResult = true;
   gConnectResult = false;
   reply("PrepareRecordingSession", Prepared(7));
   EXPECT_EQ(SessionRecorder_Start(7, nullptr, HostSink::OnData, nullptr),
             SR_RESULT_CONNECT_FAILED);
   gConnectResult = true;
   reply("PrepareRecordingSession", Prepared(7));
   EXPECT_EQ(SessionRecorder_Start(7, nullptr, HostSink::OnData, nullptr), 0)
       << "each failure removed the session again";
   // Restart: Stop, then StartV2 with version-2 records.
   reply("PrepareRecordingSession", Prepared(7, "Second-ticket-xyz"));
   EXPECT_EQ(SessionRecorder_Restart(7, nullptr, HostSink::OnData, nullptr), 0);
   ASSERT_NE(LastClient(), nullptr);
   EXPECT_EQ(LastClient()->init().version, 2u);
   EXPECT_EQ(LastClient()->GetVAuth(), "Second-ticket-xyz");
}

TEST_F(ServiceTest, MultiSessionIpv6AgentsAreReachedWithoutTlsOnTheIpv6Loopback)
{
   std::ofstream("/etc/velkor/orbagent-config.txt")
       << "#USE_IPV6=false\nSINGLETON_MODE=false\nUSE_IPV6=true\n";
   initialize();
   reply("PrepareRecordingSession", Prepared(7, kTicket, -3));
   ASSERT_EQ(SessionRecorder_StartV2(7, nullptr, HostSink::OnData, nullptr), 0);
   const auto init = LastClient()->init();
   EXPECT_EQ(init.version, 2u);
   EXPECT_FALSE(init.useTls);
   EXPECT_EQ(init.host, "::1");
   EXPECT_EQ(init.port, "-3");
   EXPECT_TRUE(log_.has("Agent is configured as multiple session."));
   EXPECT_TRUE(log_.has("Agent is running under IPv6."));
   // Cleanup stops the recording it still holds.
   auto client = LastClient();
   EXPECT_EQ(SessionRecorder_Cleanup(), 0);
   initialized_ = false;
   EXPECT_EQ(client->cleanups.load(), 1);
}

TEST_F(ServiceTest, AFailingClientIsReportedToTheAgentAndTheHost)
{
   initialize();
   const uint64_t id = 3000000000ull;
   reply("PrepareRecordingSession", Prepared(uint32_t(id)));
   ASSERT_EQ(SessionRecorder_Start(id, &sink_, HostSink::OnData, HostSink::OnError), 0);
   auto client = LastClient();
   const auto init = client->init();
   ASSERT_NE(init.notifier, nullptr);
   init.notifier(kTicket, init.errorCb, SR_ENCODER_TYPE_ERROR, init.userData);
   ASSERT_TRUE(waitDocs("Request/TerminateRecordingSession", 1));
   EXPECT_EQ(docsNamed("Request/TerminateRecordingSession")[0],
             kDecl +
                 "<Request id=\"0\" desktopid=\"3000000000\" name=\"TerminateRecordingSession\" "
                 "vauth=\"" +
                 kTicket + "\" errorreason=\"ZNXCONNECT_SERVER_ERROR\"/>");
   {
      std::lock_guard<std::mutex> hold(sink_.lock);
      ASSERT_EQ(sink_.errors.size(), 1u);
      EXPECT_EQ(sink_.errors[0], SR_ENCODER_TYPE_ERROR);
   }
   EXPECT_EQ(client->cleanups.load(), 0) << "the failing client stays registered";
   EXPECT_EQ(SessionRecorder_GetMP4Header(id), 0);

   // A ticket no recording holds reaches the host but not the agent.
   init.notifier("unknown-ticket", init.errorCb, SR_NETWORK_INTERRUPT_ERROR, init.userData);
   EXPECT_TRUE(log_.has("Failed to get sessionId using vauth unknow*****."));
   std::lock_guard<std::mutex> hold(sink_.lock);
   EXPECT_EQ(sink_.errors.size(), 2u);
   EXPECT_EQ(docsNamed("Request/TerminateRecordingSession").size(), 1u);
}

TEST_F(ServiceTest, SessionEventsReachTheHostAsJson)
{
   initialize();
   send("<Notify name=\"SessionCreated\" id=\"1\" desktopid=\"7\" sessiontype=\"0\" "
        "sessioninfo=\"{}\"/>");
   send("<Notify name=\"SessionCreated\" id=\"2\" desktopid=\"8\" sessiontype=\"1\" "
        "sessioninfo=\"{}\"/>");
   ASSERT_TRUE(sink_.waitInfos(2));
   {
      std::lock_guard<std::mutex> hold(sink_.lock);
      std::map<uint64_t, HostSink::Info> byId;
      for (const auto &i : sink_.infos) {
         byId[i.sessionId] = i;
      }
      EXPECT_EQ(byId[7].json, "{\"sessionStatus\":\"Connected\",\"sessionType\":\"Primary\"}\n");
      EXPECT_EQ(byId[7].infoType, SR_INFO_CONNECTION_EVENT);
      EXPECT_EQ(byId[7].version, 1u);
      EXPECT_EQ(pythonJson(byId[8].json),
                "{\"sessionStatus\": \"Connected\", \"sessionType\": \"Collaboration\"}");
      sink_.infos.clear();
   }
   const std::string info = "{&amp;quot;a&amp;quot;:&amp;quot;b&amp;quot;}";
   send("<Notify name=\"SessionDeleted\" id=\"3\" desktopid=\"7\" sessiontype=\"0\" "
        "vauth=\"\" sessioninfo=\"" +
        info + "\"/>");
   ASSERT_TRUE(sink_.waitInfos(2));
   {
      std::lock_guard<std::mutex> hold(sink_.lock);
      ASSERT_EQ(sink_.infos.size(), 2u);
      EXPECT_EQ(sink_.infos[0].infoType, SR_INFO_PRIMARY_SESSION_INFO);
      EXPECT_EQ(sink_.infos[0].sessionId, 7u);
      EXPECT_EQ(sink_.infos[0].json, "{\"a\":\"b\"}");
      EXPECT_EQ(sink_.infos[1].infoType, SR_INFO_CONNECTION_EVENT);
      EXPECT_EQ(pythonJson(sink_.infos[1].json),
                "{\"sessionStatus\": \"Disconnected\", \"sessionType\": \"Primary\"}");
      sink_.infos.clear();
   }
   send("<Notify name=\"SessionDeleted\" id=\"4\" desktopid=\"9\" sessiontype=\"5\" "
        "vauth=\"\" sessioninfo=\"\"/>");
   ASSERT_TRUE(sink_.waitInfos(1));
   std::lock_guard<std::mutex> hold(sink_.lock);
   ASSERT_EQ(sink_.infos.size(), 1u) << "only primary sessions carry their information";
   EXPECT_EQ(sink_.infos[0].json,
             "{\"sessionStatus\":\"Disconnected\",\"sessionType\":\"Unknown\"}\n");
}

TEST_F(ServiceTest, ARecordingSessionDeletedByTheAgentStopsOnlyWithItsOwnTicket)
{
   initialize();
   reply("PrepareRecordingSession", Prepared(7));
   ASSERT_EQ(SessionRecorder_Start(7, nullptr, HostSink::OnData, nullptr), 0);
   auto client = LastClient();
   send("<Notify name=\"SessionDeleted\" id=\"5\" desktopid=\"7\" sessiontype=\"2\" "
        "vauth=\"an-earlier-ticket\" sessioninfo=\"\"/>");
   ASSERT_TRUE(log_.waitFor("Session with session id:7 and vAuth:an-ear***** was cleared, "
                            "current vAuth:Tk9QwE*****.",
                            milliseconds(10000)));
   EXPECT_EQ(client->cleanups.load(), 0);
   send("<Notify name=\"SessionDeleted\" id=\"6\" desktopid=\"7\" sessiontype=\"2\" vauth=\"" +
        kTicket + "\" sessioninfo=\"\"/>");
   ASSERT_TRUE(log_.waitFor("Removing VncRecorderClient with sessionID:7", milliseconds(10000)));
   EXPECT_EQ(client->cleanups.load(), 1);
   EXPECT_EQ(SessionRecorder_GetMP4Header(7), SR_RESULT_NO_CLIENT);
}

TEST_F(ServiceTest, AgentRequestsChangeTheLevelAndEndTheLink)
{
   initialize();
   send("<Request name=\"SetLogLevel\" id=\"1\" loglevel=\"debug\"/>");
   ASSERT_TRUE(log_.waitFor("Change log level from trace to debug", milliseconds(10000)));
   send("<Request name=\"ExitRecorder\" id=\"3\"/>");
   ASSERT_TRUE(agent_.waitLines("eof", 1, milliseconds(10000))) << "the link ended";
   IpcMsgMgr::WaitLimits quick;
   quick.sessionList = milliseconds(200);
   IpcMsgMgr::GetIpcMsgMgr()->SetWaitLimits(quick);
   uint64_t count = 0;
   EXPECT_EQ(SessionRecorder_GetSessionList(nullptr, &count), SR_RESULT_SESSION_LIST_FAILED);
}

TEST_F(ServiceTest, ProductVersionAndMessageBox)
{
   initialize();
   reply("GetProductVersion", "<Response name=\"GetProductVersion\" id=\"2\" returncode=\"0\" "
                              "agentversion=\"8.9.1\" agentbuildnum=\"4242\"/>");
   char *version = nullptr;
   char *build = nullptr;
   ASSERT_EQ(SessionRecorder_GetProductVersion(&version, &build), 0);
   EXPECT_STREQ(version, "8.9.1");
   EXPECT_STREQ(build, "4242");
   free(version);
   free(build);
   EXPECT_EQ(docsNamed("Request/GetProductVersion")[0],
             kDecl + "<Request name=\"GetProductVersion\"/>");
   reply("GetProductVersion", "<Response name=\"GetProductVersion\" id=\"2\" returncode=\"9\"/>");
   version = build = nullptr;
   EXPECT_EQ(SessionRecorder_GetProductVersion(&version, &build), SR_RESULT_AGENT_QUERY_FAILED);
   EXPECT_EQ(version, nullptr);
   EXPECT_EQ(SessionRecorder_GetProductVersion(&version, nullptr), SR_RESULT_INVALID_ARGUMENT);

   reply("SessionRecorderMessageBox",
         "<Response name=\"SessionRecorderMessageBox\" id=\"0\" returncode=\"0\"/>");
   EXPECT_EQ(SessionRecorder_SendMessageBox(7, "info", "a < b & \"c\" 'd'"), 0);
   const std::string box = docsNamed("Request/SessionRecorderMessageBox")[0];
   EXPECT_EQ(box, kDecl + "<Request id=\"0\" desktopid=\"7\" name=\"SessionRecorderMessageBox\" "
                          "icon=\"info\" text=\"a &lt; b &amp; &quot;c&quot; &apos;d&apos;\"/>");
   EXPECT_EQ(xmllint(box), 0);
   reply("SessionRecorderMessageBox",
         "<Response name=\"SessionRecorderMessageBox\" id=\"0\" returncode=\"2\"/>");
   EXPECT_EQ(SessionRecorder_SendMessageBox(7, "info", "x"), SR_RESULT_MESSAGE_BOX_FAILED);
   EXPECT_EQ(SessionRecorder_SendMessageBox(7, nullptr, "x"), SR_RESULT_INVALID_ARGUMENT);
}

} // namespace
