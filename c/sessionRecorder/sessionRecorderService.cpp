// The recorder service: the bodies of the table functions and the handler of the agent's
// session events.

#include "IpcMsgDispatcher.h"
#include "IpcMsgMgr.h"
#include "SessionRecUtil.h"
#include "VncRecorderClient.h"
#include "VncRecorderClientMgr.h"
#include "ipcXmlText.h"
#include "recorderConfig.h"
#include "sessionRecorderInt.h"

#include "CommonUtils.h"
#include "LoggerWrapper.h"
#include "agentLog.h"
#include "flarnClient.h"
#include "ipcClient.h"
#include "preference.h"
#include "util.h"
#include "vncPoll.h"
#include "vthread.h"

#include <json/json.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *kDefaultLoggerName = "SessionRecorder";
constexpr const char *kIpcClientName = "SessionRecorder";
constexpr unsigned kIpcHeartbeatTimeoutS = 60;
constexpr int kVAuthKeptChars = 6;
constexpr const char *kRecordingErrorReason = "ZNXCONNECT_SERVER_ERROR";

enum SessionType : int32_t {
   kSessionPrimary = 0,
   kSessionCollaboration = 1,
   kSessionRecording = 2,
   kSessionPrimaryLike = 3,
};

std::shared_ptr<RecordingClient> NewVncRecorderClient()
{
   return std::make_shared<VncRecorderClient>();
}

std::atomic<sessionRecorder::ClientFactory> gClientFactory{nullptr};
std::atomic<int64_t> gConnectRetryMs{10000};
std::atomic<int64_t> gStartPauseMs{1000};

// Initialize and Cleanup run on the host's threads, one at a time.
std::mutex gLifecycleLock;
LoggerWrapper *gLogger = nullptr;
bool gPollModuleInit = false;
bool gHasPollThread = false;
VThreadID gPollThread;
std::atomic<bool> gQuit{false};
// Written and read only on the poll thread.
bool gPollPassExit = false;

std::shared_mutex gInfoLock;
SessionRecorderInfoCb gInfoCb = nullptr;
void *gInfoUserData = nullptr;

std::atomic<bool> gMultiSession{false};
std::atomic<bool> gIpv6{false};
std::mutex gRecordingLock;

std::string Masked(const std::string &vAuth)
{
   return Log_Mask(vAuth, kVAuthKeptChars);
}

const char *SessionTypeName(int32_t type)
{
   switch (type) {
   case kSessionPrimary:
      return "Primary";
   case kSessionCollaboration:
      return "Collaboration";
   case kSessionRecording:
      return "Recording";
   default:
      return "Unknown";
   }
}

// Runs a table function's body; an exception becomes failure, logged.
template <typename Body>
SessionRecorderResult Guarded(const char *operation, SessionRecorderResult onError, Body body)
{
   try {
      return body();
   } catch (const std::exception &e) {
      LogError("SessionRecorderLibrary->%s:Unexpected failure: %s.", operation, e.what());
   } catch (...) {
      LogError("SessionRecorderLibrary->%s:Unexpected failure.", operation);
   }
   return onError;
}

bool DesktopMagicReady()
{
   std::error_code ec;
   const std::filesystem::path magic(CommonUtils::kDesktopMagicPath);
   if (!std::filesystem::is_regular_file(magic, ec)) {
      return false;
   }
   const auto size = std::filesystem::file_size(magic, ec);
   return !ec && size > 0;
}

bool IpcLinkUp()
{
   return g_ipcData.recvThread != 0 &&
          __atomic_load_n(&g_ipcData.stopService, __ATOMIC_ACQUIRE) == 0;
}

void AskPollLoopToEnd(void *)
{
   gPollPassExit = true;
}

void RunPollLoop(void *)
{
   LogInfo("SessionRecorderLibrary->%s:Poll run loop starts, using threadId:%d.", __func__,
           int(getpid()));
   while (!gQuit.load()) {
      gPollPassExit = false;
      Poll_Loop(true, &gPollPassExit, POLL_CLASS_MAIN);
   }
   LogInfo("SessionRecorderLibrary->%s:Poll run loop exits, using threadId:%d.", __func__,
           int(getpid()));
}

void DeliverInfo(SessionRecorderInfo &info)
{
   std::shared_lock<std::shared_mutex> hold(gInfoLock);
   if (gInfoCb != nullptr) {
      gInfoCb(&info, gInfoUserData);
   }
}

bool HaveInfoCallback()
{
   std::shared_lock<std::shared_mutex> hold(gInfoLock);
   return gInfoCb != nullptr;
}

// The connection event's JSON: {"sessionStatus":status,"sessionType":name} and a line feed.
std::string GenerateConnectionInfo(uint64_t sessionId, const char *status, int32_t sessionType,
                                   SessionRecorderInfo &info)
{
   Json::Value event;
   event["sessionStatus"] = status;
   event["sessionType"] = SessionTypeName(sessionType);
   Json::StreamWriterBuilder compact;
   compact["indentation"] = "";
   info.infoType = SR_INFO_CONNECTION_EVENT;
   info.sessionId = sessionId;
   return Json::writeString(compact, event) + "\n";
}

void DeliverConnectionEvent(uint64_t sessionId, const char *status, int32_t sessionType)
{
   SessionRecorderInfo info = {1, 0, SR_INFO_INVALID, 0, nullptr};
   const std::string text = GenerateConnectionInfo(sessionId, status, sessionType, info);
   info.jsonText = text.c_str();
   DeliverInfo(info);
}

int DisconnectRecordingSession(uint64_t sessionId, const std::string &vAuth,
                               ZNXConnectionResult reason)
{
   LogInfo("SessionRecorderLibrary->%s: Parameters -- sessionId:%lu, vAuth:%s, reason:%s (%d)",
           __func__, (unsigned long)sessionId, Masked(vAuth).c_str(),
           FlarnSocketClientGetConnectionResultStr(reason), reason);
   std::lock_guard<std::mutex> hold(gRecordingLock);
   VncRecorderClientMgr *registry = VncRecorderClientMgr::GetInstance();
   const std::shared_ptr<RecordingClient> client = registry->GetSession(sessionId);
   if (!client) {
      LogError("SessionRecorderLibrary->%s:VncRecorderClient ptr is NULL.", __func__);
      registry->RemoveSession(sessionId, vAuth);
      return SR_RESULT_NO_CLIENT;
   }
   if (!vAuth.empty() && vAuth != client->GetVAuth()) {
      LogInfo("SessionRecorderLibrary->%s:Session with session id:%lu and vAuth:%s was cleared, "
              "current vAuth:%s.",
              __func__, (unsigned long)sessionId, Masked(vAuth).c_str(),
              Masked(client->GetVAuth()).c_str());
      return SR_RESULT_SUCCESS;
   }
   int result = SR_RESULT_SUCCESS;
   if (!client->Cleanup()) {
      LogError("SessionRecorderLibrary->%s:Fail to disconnect from flarn agent.", __func__);
      result = SR_RESULT_DISCONNECT_FAILED;
   }
   registry->RemoveSession(sessionId, vAuth);
   return result;
}

int PrepareRecordingSession(uint64_t sessionId, std::string &vAuth, std::string &host,
                            std::string &port)
{
   std::lock_guard<std::mutex> hold(gRecordingLock);
   if (sessionId == 0) {
      LogError("SessionRecorderLibrary->%s:Invalid empty argument, sessionId:%lu.", __func__,
               (unsigned long)sessionId);
      return SR_RESULT_INVALID_ARGUMENT;
   }
   if (VncRecorderClientMgr::GetInstance()->IsSessionPresent(sessionId)) {
      LogError("SessionRecorderLibrary->%s:Recording session already present for sessionId:%lu.",
               __func__, (unsigned long)sessionId);
      return SR_RESULT_ALREADY_RECORDING;
   }
   LogDebug("SessionRecorderLibrary->%s:Sending MsgPrepareRecordingSession", __func__);
   int32_t portNumber = 0;
   if (!IpcMsgMgr::GetIpcMsgMgr()->PrepareSession(sessionId, host, portNumber, vAuth)) {
      LogError("SessionRecorderLibrary->%s:Failed to prepare session. sessionId:%lu.", __func__,
               (unsigned long)sessionId);
      return SR_RESULT_PREPARE_FAILED;
   }
   port = std::to_string(portNumber);
   if (gIpv6.load()) {
      host = "::1";
   }
   LogDebug("SessionRecorderLibrary->%s:Parsed response:workerHost:'%s', workerPort:'%s', "
            "vAuth:'%s'.",
            __func__, host.c_str(), port.c_str(), Masked(vAuth).c_str());
   return SR_RESULT_SUCCESS;
}

void InternalErrorCb(const std::string &vAuth, SessionRecorderErrorCb errorCb,
                     SessionRecorderErrorType type, void *userData)
{
   LogDebug("SessionRecorderLibrary->%s:Terminating session due to error callback, vAuth:%s, "
            "errorType:%s.",
            __func__, Masked(vAuth).c_str(), SessionRecUtil::ToCString(type));
   uint32_t sessionId = 0;
   if (VncRecorderClientMgr::GetInstance()->GetSessionIdByVauth(vAuth, sessionId)) {
      IpcMsgMgr::GetIpcMsgMgr()->TerminateSession(sessionId, vAuth, kRecordingErrorReason);
   } else {
      LogWarn("SessionRecorderLibrary->%s:Failed to get sessionId using vauth %s.\n", __func__,
              Masked(vAuth).c_str());
   }
   if (errorCb != nullptr) {
      errorCb(type, userData);
   }
}

SessionRecorderResult SessionRecorderStartHelper(uint32_t version, uint64_t sessionId,
                                                 void *userData, SessionRecorderDataCb dataCb,
                                                 SessionRecorderErrorCb errorCb)
{
   if (dataCb == nullptr) {
      LogError("SessionRecorderLibrary->%s:Invalid empty argument, dataCb:%p.", __func__,
               reinterpret_cast<void *>(dataCb));
      return SR_RESULT_INVALID_ARGUMENT;
   }
   std::string vAuth;
   std::string host;
   std::string port;
   const int prepared = PrepareRecordingSession(sessionId, vAuth, host, port);
   if (prepared != SR_RESULT_SUCCESS) {
      LogError("SessionRecorderLibrary->%s:Failed to prepare recording session, error:%u.",
               __func__, unsigned(prepared));
      return SR_RESULT_PREPARE_FAILED;
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(gStartPauseMs.load()));

   sessionRecorder::ClientFactory factory = gClientFactory.load();
   const std::shared_ptr<RecordingClient> client =
       (factory != nullptr ? factory : NewVncRecorderClient)();
   if (!client) {
      LogError("SessionRecorderLibrary->%s:Failed to initialize VncRecorderClient.\n", __func__);
      return SR_RESULT_CLIENT_INIT_FAILED;
   }
   LogDebug("SessionRecorderLibrary->%s:VncRecorderClient:%p ref count:%ld", __func__,
            static_cast<void *>(client.get()), client.use_count());
   VncRecorderClientMgr *registry = VncRecorderClientMgr::GetInstance();
   {
      // A second Start of the session during the pause finds the first one registered.
      std::lock_guard<std::mutex> hold(gRecordingLock);
      if (registry->IsSessionPresent(sessionId)) {
         LogError("SessionRecorderLibrary->%s:Recording session already present for "
                  "sessionId:%lu.",
                  __func__, (unsigned long)sessionId);
         return SR_RESULT_PREPARE_FAILED;
      }
      LogInfo("SessionRecorderLibrary->%s:Add session [id: %lu, vAuth: %s] to "
              "VncRecorderClientMgr.\n",
              __func__, (unsigned long)sessionId, Masked(vAuth).c_str());
      registry->AddSession(sessionId, vAuth, client);
   }
   if (!client->Init(version, int32_t(uint32_t(sessionId)), host, port, vAuth,
                     !gMultiSession.load(), dataCb, errorCb, userData, InternalErrorCb)) {
      LogError("SessionRecorderLibrary->%s:Failed to initialize VncRecorderClient.\n", __func__);
      registry->RemoveSession(sessionId, "");
      return SR_RESULT_CLIENT_INIT_FAILED;
   }
   const char *vAuthPtr = registry->GetVAuthPtr(vAuth);
   LogDebug("SessionRecorderLibrary->%s:Let's check the vAuthPtr: %s\n", __func__,
            Masked(vAuthPtr != nullptr ? vAuthPtr : "").c_str());
   FlarnSocketClientConnectionCallbacks callbacks;
   memset(&callbacks, 0, sizeof callbacks);
   VncRecorderClientMgr::GetSocketCallbacks(const_cast<char *>(vAuthPtr), callbacks);
   if (!client->Connect(callbacks)) {
      registry->RemoveSession(sessionId, "");
      LogError("SessionRecorderLibrary->%s:Failed to connect to FlarnWorker.", __func__);
      return SR_RESULT_CONNECT_FAILED;
   }
   return SR_RESULT_SUCCESS;
}

void HandleSessionDeleted(const MsgSessionDeleted &message)
{
   LogInfo("SessionRecorderLibrary->%s:Received MsgSessionDeleted, sessionId: %lu.\n",
           "HandleIpcRequest", (unsigned long)message.sessionId);
   const bool primary =
       message.sessionType == kSessionPrimary || message.sessionType == kSessionPrimaryLike;
   if (HaveInfoCallback()) {
      if (primary) {
         SessionRecorderInfo info = {1, message.sessionId, SR_INFO_PRIMARY_SESSION_INFO, 0,
                                     nullptr};
         const std::string text = message.sessionInfo;
         info.jsonText = text.c_str();
         DeliverInfo(info);
      }
      DeliverConnectionEvent(message.sessionId, "Disconnected", message.sessionType);
   }
   if (primary) {
      std::vector<uint64_t> recorded;
      if (VncRecorderClientMgr::GetInstance()->GetRecorderSessionList(recorded)) {
         LogInfo("SessionRecorderLibrary->%s:Primary session has been stopped while recording "
                 "was still on, sessionList size: %zu.\n",
                 "HandleIpcRequest", recorded.size());
      }
   } else if (message.sessionType == kSessionRecording) {
      if (DisconnectRecordingSession(message.sessionId, message.vAuth,
                                     ZNXCONNECT_SERVER_DISCONNECTED) != SR_RESULT_SUCCESS) {
         LogError("SessionRecorderLibrary->%s:Failed to stop recording session: %lu.\n",
                  "HandleIpcRequest", (unsigned long)message.sessionId);
      }
   }
}

void HandleIpcRequest(const std::shared_ptr<SrMsgBase> &message)
{
   try {
      switch (message->type) {
      case kMsgSessionCreated: {
         const auto &created = static_cast<const MsgSessionCreated &>(*message);
         LogInfo("SessionRecorderLibrary->%s:Received MsgSessionCreated, sessionId: %lu.\n",
                 __func__, (unsigned long)created.sessionId);
         DeliverConnectionEvent(created.sessionId, "Connected", created.sessionType);
         break;
      }
      case kMsgSessionDeleted:
         HandleSessionDeleted(static_cast<const MsgSessionDeleted &>(*message));
         break;
      case kMsgSetLogLevel: {
         const auto &level = static_cast<const MsgSetLogLevel &>(*message).level;
         std::lock_guard<std::mutex> hold(gLifecycleLock);
         if (gLogger != nullptr && !level.empty()) {
            gLogger->ChangeLogLevel(level);
         } else {
            LogError("SessionRecorderLibrary->%s: Invalid loggerWrapper or level %s value\n",
                     __func__, level.c_str());
         }
         break;
      }
      default:
         LogError("SessionRecorderLibrary->%s:Unknow message type : %d.\n", __func__,
                  message->type);
      }
   } catch (const std::exception &e) {
      LogError("SessionRecorderLibrary->%s:Unexpected failure: %s.", __func__, e.what());
   }
}

} // namespace

void sessionRecorder::SetClientFactory(ClientFactory factory)
{
   gClientFactory.store(factory);
}

void sessionRecorder::SetWaits(std::chrono::milliseconds connectRetry,
                               std::chrono::milliseconds startPause)
{
   gConnectRetryMs.store(connectRetry.count());
   gStartPauseMs.store(startPause.count());
}

SessionRecorderResult SessionRecorder_Initialize(const char *logFileName, void *, void *userData,
                                                 SessionRecorderInfoCb callback)
{
   return Guarded(
       "SessionRecorder_Initialize", SR_RESULT_THREAD_FAILED, [&]() -> SessionRecorderResult {
          std::lock_guard<std::mutex> lifecycle(gLifecycleLock);
          Preference_DisableUserPreferences();
          Preference_Init();
          const std::string name =
              logFileName != nullptr && *logFileName != '\0' ? logFileName : kDefaultLoggerName;
          gLogger = LoggerWrapper::Instance(name);
          LogInfo(
              "SessionRecorderLibrary->%s:Parameters -- logFileName:%s, userData:%p, callback:%p",
              "SessionRecorder_Initialize", logFileName != nullptr ? logFileName : "(null)",
              userData, reinterpret_cast<void *>(callback));
          if (gHasPollThread) {
             // A second Initialize without Cleanup keeps the running recorder.
             LogWarn("SessionRecorderLibrary->%s:Already initialized.\n",
                     "SessionRecorder_Initialize");
             return SR_RESULT_SUCCESS;
          }
          VThread_Init("Flarn-Session-Recorder");
          VNCPoll_Init(nullptr);
          gPollModuleInit = true;

          bool multiSession = gMultiSession.load();
          bool ipv6 = gIpv6.load();
          recorderConfig::ReadAgentConfig(recorderConfig::kAgentConfigPath, multiSession, ipv6);
          gMultiSession.store(multiSession);
          gIpv6.store(ipv6);

          const std::shared_ptr<IpcMsgMgr> mgr = IpcMsgMgr::GetIpcMsgMgr();
          mgr->SetIpcMsgHandler(HandleIpcRequest);
          LogInfo("SessionRecorderLibrary->%s:Starting IPC with standalone.\n",
                  "SessionRecorder_Initialize");
          std::unique_lock<std::mutex> link = mgr->LockLink();
          if (IpcLinkUp()) {
             LogInfo("SessionRecorderLibrary->%s:IPC link is up already, kept.\n",
                     "SessionRecorder_Initialize");
          } else {
             if (g_ipcData.recvThread != 0) {
                // A link the agent ended: its threads go before a new one starts.
                waitServiceTerminate();
             }
             while (!DesktopMagicReady() ||
                    !connectIpcServer(0, IpcMsgDispatcher::OnConnected, IpcMsgDispatcher::OnInvoked,
                                      nullptr, kIpcClientName, kIpcHeartbeatTimeoutS, nullptr)) {
                LogError(
                    "SessionRecorderLibrary->%s: Failed to connect to IPC server, will retry in "
                    "10 seconds!\n",
                    "SessionRecorder_Initialize");
                std::this_thread::sleep_for(std::chrono::milliseconds(gConnectRetryMs.load()));
             }
          }
          LogInfo("SessionRecorderLibrary->%s:IPC with standalone established.\n",
                  "SessionRecorder_Initialize");
          link.unlock();

          gQuit.store(false);
          if (!VThread_CreateThread(RunPollLoop, nullptr, "SessionRecorder", &gPollThread)) {
             LogError("SessionRecorderLibrary->%s:Failed to create SessionRecorder thread.\n",
                      "SessionRecorder_Initialize");
             return SR_RESULT_THREAD_FAILED;
          }
          gHasPollThread = true;
          {
             std::unique_lock<std::shared_mutex> hold(gInfoLock);
             gInfoCb = callback;
             gInfoUserData = userData;
          }
          FlarnSocket_Init(false);
          IpcMsgDispatcher::SendInitializeStatus(true);
          LogInfo("SessionRecorderLibrary->%s:Initialization was successful.\n",
                  "SessionRecorder_Initialize");
          return SR_RESULT_SUCCESS;
       });
}

SessionRecorderResult SessionRecorder_Cleanup(void)
{
   return Guarded("SessionRecorder_Cleanup", SR_RESULT_SUCCESS, [&]() -> SessionRecorderResult {
      std::lock_guard<std::mutex> lifecycle(gLifecycleLock);
      LogInfo("SessionRecorderLibrary->%s:Parameters -- None", "SessionRecorder_Cleanup");
      std::vector<uint64_t> recorded;
      VncRecorderClientMgr::GetInstance()->GetRecorderSessionList(recorded);
      for (uint64_t id : recorded) {
         const int r = DisconnectRecordingSession(id, "", ZNXCONNECT_SERVER_DISCONNECTED);
         if (r != SR_RESULT_SUCCESS) {
            LogError("SessionRecorderLibrary->%s:Failed to stop recording session:%lu, error:%u.",
                     "SessionRecorder_Cleanup", (unsigned long)id, unsigned(r));
         }
      }
      IpcMsgDispatcher::SendInitializeStatus(false);
      VncRecorderClientMgr::Destroy();
      if (gHasPollThread) {
         gQuit.store(true);
         VNCPoll_ClientDataCallbackInt(AskPollLoopToEnd, nullptr, "SessionRecorder_Cleanup");
         LogInfo("SessionRecorderLibrary->%s: Waiting for poll loop quit.\n",
                 "SessionRecorder_Cleanup");
         VThread_DestroyThread(gPollThread);
         gHasPollThread = false;
      }
      FlarnSocket_Uninit();
      if (gPollModuleInit) {
         VNCPoll_Exit();
         gPollModuleInit = false;
      }
      {
         std::unique_lock<std::shared_mutex> hold(gInfoLock);
         gInfoCb = nullptr;
         gInfoUserData = nullptr;
      }
      Preference_Exit();
      delete gLogger;
      gLogger = nullptr;
      return SR_RESULT_SUCCESS;
   });
}

SessionRecorderResult SessionRecorder_Start(uint64_t sessionId, void *userData,
                                            SessionRecorderDataCb dataCb,
                                            SessionRecorderErrorCb errorCb)
{
   return Guarded("SessionRecorder_Start", SR_RESULT_CLIENT_INIT_FAILED, [&] {
      LogInfo("SessionRecorderLibrary->%s:Parameters -- sessionId:%lu, userData:%p, dataCb:%p, "
              "errorCb:%p",
              "SessionRecorder_Start", (unsigned long)sessionId, userData,
              reinterpret_cast<void *>(dataCb), reinterpret_cast<void *>(errorCb));
      LogDebug("SessionRecorderLibrary->%s:Using SessionRecorder Start v1.",
               "SessionRecorder_Start");
      return SessionRecorderStartHelper(1, sessionId, userData, dataCb, errorCb);
   });
}

SessionRecorderResult SessionRecorder_StartV2(uint64_t sessionId, void *userData,
                                              SessionRecorderDataCb dataCb,
                                              SessionRecorderErrorCb errorCb)
{
   return Guarded("SessionRecorder_StartV2", SR_RESULT_CLIENT_INIT_FAILED, [&] {
      LogInfo("SessionRecorderLibrary->%s:Parameters -- sessionId:%lu, userData:%p, dataCb:%p, "
              "errorCb:%p",
              "SessionRecorder_StartV2", (unsigned long)sessionId, userData,
              reinterpret_cast<void *>(dataCb), reinterpret_cast<void *>(errorCb));
      LogDebug("SessionRecorderLibrary->%s:Using SessionRecorder Start v2.",
               "SessionRecorder_StartV2");
      return SessionRecorderStartHelper(2, sessionId, userData, dataCb, errorCb);
   });
}

SessionRecorderResult SessionRecorder_Stop(uint64_t sessionId)
{
   return Guarded("SessionRecorder_Stop", SR_RESULT_STOP_FAILED, [&]() -> SessionRecorderResult {
      LogInfo("SessionRecorderLibrary->%s:Parameters -- sessionId:%lu", "SessionRecorder_Stop",
              (unsigned long)sessionId);
      if (sessionId == 0) {
         LogError("SessionRecorderLibrary->%s:Invalid empty argument, sessionId:%lu.",
                  "SessionRecorder_Stop", (unsigned long)sessionId);
         return SR_RESULT_INVALID_ARGUMENT;
      }
      const int r =
          DisconnectRecordingSession(sessionId, "", ZNXCONNECT_SERVER_DISCONNECTED_MANUAL_LOGOUT);
      if (r != SR_RESULT_SUCCESS) {
         LogError("SessionRecorderLibrary->%s:Failed to stop recording session:%lu, error:%lu.",
                  "SessionRecorder_Stop", (unsigned long)sessionId, (unsigned long)r);
         return SR_RESULT_STOP_FAILED;
      }
      return SR_RESULT_SUCCESS;
   });
}

SessionRecorderResult SessionRecorder_Restart(uint64_t sessionId, void *userData,
                                              SessionRecorderDataCb dataCb,
                                              SessionRecorderErrorCb errorCb)
{
   return Guarded("SessionRecorder_Restart", SR_RESULT_STOP_FAILED, [&] {
      LogInfo("SessionRecorderLibrary->%s: Parameters -- sessionId:%lu, userData:%p, dataCb:%p, "
              "errorCb:%p",
              "SessionRecorder_Restart", (unsigned long)sessionId, userData,
              reinterpret_cast<void *>(dataCb), reinterpret_cast<void *>(errorCb));
      LogDebug("SessionRecorderLibrary->%s:Using SessionRecorder Restart.",
               "SessionRecorder_Restart");
      SessionRecorderResult r = SessionRecorder_Stop(sessionId);
      if (r != SR_RESULT_SUCCESS) {
         LogError("SessionRecorderLibrary->%s:Failed to stop recording session:%lu, error:%lu.",
                  "SessionRecorder_Restart", (unsigned long)sessionId, (unsigned long)r);
         return r;
      }
      r = SessionRecorder_StartV2(sessionId, userData, dataCb, errorCb);
      if (r != SR_RESULT_SUCCESS) {
         LogError("SessionRecorderLibrary->%s:Failed to start recording session:%lu, error:%lu.",
                  "SessionRecorder_Restart", (unsigned long)sessionId, (unsigned long)r);
      }
      return r;
   });
}

SessionRecorderResult SessionRecorder_GetMP4Header(uint64_t sessionId)
{
   return Guarded("SessionRecorder_GetMP4Header", SR_RESULT_NO_CLIENT,
                  [&]() -> SessionRecorderResult {
                     LogDebug("SessionRecorderLibrary->%s: Parameters -- sessionId:%lu",
                              "SessionRecorder_GetMP4Header", (unsigned long)sessionId);
                     const std::shared_ptr<RecordingClient> client =
                         VncRecorderClientMgr::GetInstance()->GetSession(sessionId);
                     if (!client) {
                        LogError("SessionRecorderLibrary->%s:VncRecorderClient ptr is NULL.",
                                 "SessionRecorder_GetMP4Header");
                        return SR_RESULT_NO_CLIENT;
                     }
                     client->GetMP4Header();
                     return SR_RESULT_SUCCESS;
                  });
}

SessionRecorderResult SessionRecorder_GetSessionList(uint64_t *sessionList,
                                                     uint64_t *sessionListSize)
{
   return Guarded(
       "SessionRecorder_GetSessionList", SR_RESULT_SESSION_LIST_FAILED,
       [&]() -> SessionRecorderResult {
          LogDebug("SessionRecorderLibrary->%s:Parameters -- sessionList:%p, sessionListSize:%p",
                   "SessionRecorder_GetSessionList", static_cast<void *>(sessionList),
                   static_cast<void *>(sessionListSize));
          if (sessionListSize == nullptr) {
             LogError("SessionRecorderLibrary->%s:Invalid empty argument, sessionListSize:%p.",
                      "SessionRecorder_GetSessionList", static_cast<void *>(sessionListSize));
             return SR_RESULT_INVALID_ARGUMENT;
          }
          LogDebug("SessionRecorderLibrary->%s:Sending MsgGetSessionList request\n",
                   "SessionRecorder_GetSessionList");
          std::vector<uint64_t> ids;
          if (!IpcMsgMgr::GetIpcMsgMgr()->GetSessionList(ids)) {
             LogError("SessionRecorderLibrary->%s:Failed to get session list.\n",
                      "SessionRecorder_GetSessionList");
             return SR_RESULT_SESSION_LIST_FAILED;
          }
          LogDebug("SessionRecorderLibrary->%s:Received MsgGetSessionListResponse\n",
                   "SessionRecorder_GetSessionList");
          if (sessionList == nullptr) {
             *sessionListSize = ids.size();
             return SR_RESULT_SUCCESS;
          }
          if (*sessionListSize < ids.size()) {
             LogError("SessionRecorderLibrary->%s:Not enough space for session list. Required "
                      "sessionListSize:%lu\n",
                      "SessionRecorder_GetSessionList", (unsigned long)ids.size());
             return SR_RESULT_BUFFER_TOO_SMALL;
          }
          std::copy(ids.begin(), ids.end(), sessionList);
          *sessionListSize = ids.size();
          return SR_RESULT_SUCCESS;
       });
}

SessionRecorderResult SessionRecorder_GetSessionInfo(uint64_t sessionId, char *buffer,
                                                     uint64_t *bufferLen)
{
   return Guarded(
       "SessionRecorder_GetSessionInfo", SR_RESULT_INVALID_ARGUMENT,
       [&]() -> SessionRecorderResult {
          LogDebug(
              "SessionRecorderLibrary->%s:Parameters -- sessionId:%lu, sessionInfoJsonBuffer:%p, "
              "sessionInfoJsonBufferLen:%p",
              "SessionRecorder_GetSessionInfo", (unsigned long)sessionId,
              static_cast<void *>(buffer), static_cast<void *>(bufferLen));
          if (bufferLen == nullptr) {
             LogError("SessionRecorderLibrary->%s:Invalid empty argument, "
                      "sessionInfoJsonBufferLen:%p.",
                      "SessionRecorder_GetSessionInfo", static_cast<void *>(bufferLen));
             return SR_RESULT_INVALID_ARGUMENT;
          }
          LogDebug("SessionRecorderLibrary->%s:Sending MsgGetSessionInfo\n",
                   "SessionRecorder_GetSessionInfo");
          std::string text;
          if (!IpcMsgMgr::GetIpcMsgMgr()->GetSessionInfo(sessionId, text)) {
             LogError("SessionRecorderLibrary->%s:Failed to get session info for session:%lu.",
                      "SessionRecorder_GetSessionInfo", (unsigned long)sessionId);
             return SR_RESULT_INVALID_ARGUMENT;
          }
          LogDebug("SessionRecorderLibrary->%s:Received MsgGetSessionInfoResponse",
                   "SessionRecorder_GetSessionInfo");
          Json::CharReaderBuilder builder;
          builder["allowTrailingCommas"] = false;
          const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
          Json::Value value;
          std::string errors;
          if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
             LogWarn("SessionRecorderLibrary->%s:Failed to parse JSON response. Error:%s.",
                     "SessionRecorder_GetSessionInfo", errors.c_str());
             return SR_RESULT_INVALID_JSON;
          }
          const std::string styled = value.toStyledString();
          const uint64_t needed = styled.size() + 1;
          SessionRecorderResult result = SR_RESULT_SUCCESS;
          if (buffer != nullptr) {
             if (*bufferLen < needed) {
                LogError("SessionRecorderLibrary->%s:Invalid or empty argument, "
                         "sessionInfoJsonBufferLen: %p.\n",
                         "SessionRecorder_GetSessionInfo", static_cast<void *>(bufferLen));
                result = SR_RESULT_BUFFER_TOO_SMALL;
             } else {
                memset(buffer, 0, *bufferLen);
                memcpy(buffer, styled.c_str(), needed);
                LogInfo("SessionRecorderLibrary->%s:Session Info for sessionId: %lu, %s.\n",
                        "SessionRecorder_GetSessionInfo", (unsigned long)sessionId,
                        ipcxml::RedactJsonForLog(styled).c_str());
             }
          }
          *bufferLen = needed;
          return result;
       });
}

SessionRecorderResult SessionRecorder_GetProductVersion(char **agentBuildVersion,
                                                        char **agentBuildNumber)
{
   return Guarded(
       "SessionRecorder_GetProductVersion", SR_RESULT_AGENT_QUERY_FAILED,
       [&]() -> SessionRecorderResult {
          LogInfo(
              "SessionRecorderLibrary->%s:Parameters -- agentBuildVersion:%p, agentBuildNumber:%p",
              "SessionRecorder_GetProductVersion", static_cast<void *>(agentBuildVersion),
              static_cast<void *>(agentBuildNumber));
          if (agentBuildVersion == nullptr || agentBuildNumber == nullptr) {
             LogError("SessionRecorderLibrary->%s:Invalid empty argument, agentBuildVersion:%p,"
                      "agentBuildNumber:%p.",
                      "SessionRecorder_GetProductVersion", static_cast<void *>(agentBuildVersion),
                      static_cast<void *>(agentBuildNumber));
             return SR_RESULT_INVALID_ARGUMENT;
          }
          LogDebug("SessionRecorderLibrary->%s:Sending GetProductVersion message.",
                   "SessionRecorder_GetProductVersion");
          std::string version;
          std::string build;
          const bool ok = IpcMsgMgr::GetIpcMsgMgr()->GetProductVersion(version, build);
          LogDebug("SessionRecorderLibrary->%s:Received GetProductVersionResponse",
                   "SessionRecorder_GetProductVersion");
          if (!ok) {
             LogError("SessionRecorderLibrary->%s:Failed to get product version.\n",
                      "SessionRecorder_GetProductVersion");
             return SR_RESULT_AGENT_QUERY_FAILED;
          }
          *agentBuildVersion = UtilSafeStrdup0(version.c_str());
          *agentBuildNumber = UtilSafeStrdup0(build.c_str());
          return SR_RESULT_SUCCESS;
       });
}

SessionRecorderResult SessionRecorder_SendMessageBox(uint64_t sessionId, const char *icon,
                                                     const char *text)
{
   return Guarded(
       "SessionRecorder_SendMessageBox", SR_RESULT_MESSAGE_BOX_FAILED,
       [&]() -> SessionRecorderResult {
          LogInfo("SessionRecorderLibrary->%s: Parameters -- sessionId:%lu, messageboxIcon:%p,"
                  "messageboxText:%p",
                  "SessionRecorder_SendMessageBox", (unsigned long)sessionId,
                  static_cast<const void *>(icon), static_cast<const void *>(text));
          if (icon == nullptr || text == nullptr) {
             LogError("SessionRecorderLibrary->%s:Invalid empty argument, messageboxIcon:%p,"
                      "messageboxText:%p.",
                      "SessionRecorder_SendMessageBox", static_cast<const void *>(icon),
                      static_cast<const void *>(text));
             return SR_RESULT_INVALID_ARGUMENT;
          }
          LogDebug("SessionRecorderLibrary->%s:Sending SendMessageBox message.",
                   "SessionRecorder_SendMessageBox");
          if (!IpcMsgMgr::GetIpcMsgMgr()->SendMessageBoxRequest(sessionId, icon, text)) {
             LogError("SessionRecorderLibrary->%s:Failed to send messagebox to orbagent.\n",
                      "SessionRecorder_SendMessageBox");
             return SR_RESULT_MESSAGE_BOX_FAILED;
          }
          return SR_RESULT_SUCCESS;
       });
}
