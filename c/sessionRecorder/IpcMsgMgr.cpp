#include "IpcMsgMgr.h"

#include "IpcMsgDispatcher.h"

#include "LoggerWrapper.h"
#include "agentLog.h"
#include "ipcClient.h"

#include <boost/make_shared.hpp>

namespace {

// One thread: the agent's events reach the handler in the order they came (a session's end
// never before its start).
constexpr unsigned kExecutorThreads = 1;
constexpr int kVAuthKeptChars = 6;

// Runs the handler of one task class when the task is of that class.
template <typename Task, void (IpcMsgMgr::*Handler)(const Task &)>
void RunIf(IpcMsgMgr &mgr, const std::shared_ptr<TaskBase> &task)
{
   if (const auto *typed = dynamic_cast<const Task *>(task.get())) {
      (mgr.*Handler)(*typed);
   }
}

using Runner = void (*)(IpcMsgMgr &, const std::shared_ptr<TaskBase> &);

constexpr Runner kRunners[] = {
    RunIf<GetSessionListResponseTask, &IpcMsgMgr::ProcessGetSessionListResponse>,
    RunIf<PrepareSessionResponseTask, &IpcMsgMgr::ProcessPrepareSessionResponse>,
    RunIf<GetSessionInfoResponseTask, &IpcMsgMgr::ProcessGetSessionInfoResponse>,
    RunIf<CreateSessionNotifyTask, &IpcMsgMgr::ProcessCreateSessionNotify>,
    RunIf<DeleteSessionNotifyTask, &IpcMsgMgr::ProcessDeleteSessionNotify>,
    RunIf<SessionInfoUpdataNotifyTask, &IpcMsgMgr::ProcessSessionInfoUpdateNotify>,
    RunIf<ExitRecorderRequestTask, &IpcMsgMgr::ProcessExitRecorderRequest>,
    RunIf<SetLogLevelRequestTask, &IpcMsgMgr::ProcessSetLogLevelRequest>,
    RunIf<GetProductVersionResponseTask, &IpcMsgMgr::ProcessGetProductVersionResponse>,
    RunIf<SendMessageBoxResponseTask, &IpcMsgMgr::ProcessSendMessageBoxResponse>,
};

} // namespace

IpcMsgMgr::IpcMsgMgr() : executor_("IpcMsgMgr", kExecutorThreads)
{
   LogTrace("IpcMsgMgr->%s: IpcMsgMgr construct.\n", "IpcMsgMgr");
   executor_.start();
}

IpcMsgMgr::~IpcMsgMgr()
{
   LogTrace("IpcMsgMgr->%s: IpcMsgMgr destructor.\n", "~IpcMsgMgr");
   executor_.stop();
}

std::shared_ptr<IpcMsgMgr> IpcMsgMgr::GetIpcMsgMgr()
{
   static const std::shared_ptr<IpcMsgMgr> instance = std::make_shared<IpcMsgMgr>();
   LogTrace("IpcMsgMgr->%s: IpcMsgMgr instance.\n", "GetIpcMsgMgr");
   return instance;
}

void IpcMsgMgr::SetIpcMsgHandler(MsgHandler handler)
{
   std::lock_guard<std::mutex> hold(handlerLock_);
   handler_ = std::move(handler);
}

void IpcMsgMgr::SetWaitLimits(const WaitLimits &limits)
{
   std::lock_guard<std::mutex> hold(mutex_);
   limits_ = limits;
}

void IpcMsgMgr::Begin(Slot &slot, uint64_t expectedId)
{
   std::lock_guard<std::mutex> hold(mutex_);
   slot.ready = false;
   slot.inFlight = true;
   slot.returnCode = 0;
   slot.expectedId = expectedId;
}

bool IpcMsgMgr::WaitReady(Slot &slot, std::chrono::milliseconds WaitLimits::*limit)
{
   std::unique_lock<std::mutex> hold(mutex_);
   const auto deadline = std::chrono::steady_clock::now() + limits_.*limit;
   changed_.wait_until(hold, deadline, [&slot] { return slot.ready; });
   slot.inFlight = false;
   return slot.ready;
}

bool IpcMsgMgr::Accepts(const Slot &slot, const char *operation)
{
   if (slot.inFlight && !slot.ready) {
      return true;
   }
   LogError("IpcMsgMgr->%s:No request waits for this response, dropped.\n", operation);
   return false;
}

bool IpcMsgMgr::WaitForSessionList()
{
   LogDebug("IpcMsgMgr->%s:Waiting for active session list.\n", __func__);
   if (WaitReady(sessionList_, &WaitLimits::sessionList)) {
      LogDebug("IpcMsgMgr->%s:Active session list reaches.\n", __func__);
      return true;
   }
   LogError("IpcMsgMgr->%s:Timeout to wait for active session list.\n", __func__);
   return false;
}

bool IpcMsgMgr::WaitForProductVersion()
{
   LogDebug("IpcMsgMgr->%s:Waiting for product version.\n", __func__);
   if (WaitReady(productVersion_, &WaitLimits::productVersion)) {
      LogDebug("IpcMsgMgr->%s:Product version reaches.\n", __func__);
      return true;
   }
   LogError("IpcMsgMgr->%s:Wait for product version timeout.\n", __func__);
   return false;
}

bool IpcMsgMgr::WaitForPrepareSession()
{
   LogDebug("IpcMsgMgr->%s:Waiting for preparing session.\n", __func__);
   if (WaitReady(prepare_, &WaitLimits::prepare)) {
      LogDebug("IpcMsgMgr->%s:Recording session is prepared.\n", __func__);
      return true;
   }
   LogError("IpcMsgMgr->%s:Timeout to wait for preparing session", __func__);
   return false;
}

bool IpcMsgMgr::WaitForSessionInfo()
{
   LogDebug("IpcMsgMgr->%s:Waiting for session info.\n", __func__);
   if (WaitReady(sessionInfo_, &WaitLimits::sessionInfo)) {
      LogDebug("IpcMsgMgr->%s:Session info is ready.\n", __func__);
      return true;
   }
   LogError("IpcMsgMgr->%s:Timeout to wait for session info.\n", __func__);
   return false;
}

bool IpcMsgMgr::WaitForMessageBoxResponse()
{
   LogDebug("IpcMsgMgr->%s:Waiting for MessageBox.\n", __func__);
   if (WaitReady(messageBox_, &WaitLimits::messageBox)) {
      LogDebug("IpcMsgMgr->%s:Messagebox is ready.\n", __func__);
      return true;
   }
   LogError("IpcMsgMgr->%s:Timeout to wait for messagebox.\n", __func__);
   return false;
}

void IpcMsgMgr::NotifySessionListReady()
{
   LogDebug("IpcMsgMgr->%s.\n", __func__);
   changed_.notify_all();
}

void IpcMsgMgr::NotifyProductVersionReady()
{
   LogDebug("IpcMsgMgr->%s.\n", __func__);
   changed_.notify_all();
}

void IpcMsgMgr::NotifyPrepareSessionReady()
{
   LogDebug("IpcMsgMgr->%s.\n", __func__);
   changed_.notify_all();
}

void IpcMsgMgr::NotifySessionInfoReady()
{
   LogDebug("IpcMsgMgr->%s.\n", __func__);
   changed_.notify_all();
}

void IpcMsgMgr::NotifyMessageBoxReady()
{
   LogDebug("IpcMsgMgr->%s.\n", __func__);
   changed_.notify_all();
}

bool IpcMsgMgr::GetSessionList(std::vector<uint64_t> &sessionList)
{
   std::lock_guard<std::mutex> one(sessionList_.serial);
   LogDebug("IpcMsgMgr->%s:Get active session list from orb agent.\n", __func__);
   Begin(sessionList_, 0);
   IpcMsgDispatcher::GetSessionList();
   if (!WaitForSessionList()) {
      LogError("IpcMsgMgr->%s:Timeout to wait for session list.\n", __func__);
      return false;
   }
   std::lock_guard<std::mutex> hold(mutex_);
   LogInfo("IpcMsgMgr->%s:There are total %lu active sessions.\n", __func__,
           (unsigned long)sessionIds_.size());
   if (sessionList_.returnCode != 0) {
      LogError("IpcMsgMgr->%s:Agent return error: %u.\n", __func__, sessionList_.returnCode);
      return false;
   }
   sessionList = sessionIds_;
   return true;
}

bool IpcMsgMgr::GetProductVersion(std::string &version, std::string &buildNumber)
{
   std::lock_guard<std::mutex> one(productVersion_.serial);
   LogDebug("IpcMsgMgr->%s:Get product version from orb agent.\n", __func__);
   Begin(productVersion_, 0);
   IpcMsgDispatcher::GetProductVersion();
   if (!WaitForProductVersion()) {
      LogError("IpcMsgMgr->%s:Timeout to wait for product version.\n", __func__);
      return false;
   }
   std::lock_guard<std::mutex> hold(mutex_);
   if (productVersion_.returnCode != 0) {
      LogError("IpcMsgMgr->%s:Agent return error: %u.\n", __func__, productVersion_.returnCode);
      return false;
   }
   version = agentVersion_;
   buildNumber = agentBuildNum_;
   return true;
}

bool IpcMsgMgr::PrepareSession(uint64_t sessionId, std::string &host, int32_t &port,
                               std::string &vAuth)
{
   std::lock_guard<std::mutex> one(prepare_.serial);
   LogDebug("IpcMsgMgr->%s:Prepare a recording session for sessionId %lu\n", __func__,
            (unsigned long)sessionId);
   Begin(prepare_, sessionId);
   IpcMsgDispatcher::PrepareRecordingSession(sessionId);
   if (!WaitForPrepareSession()) {
      LogError("IpcMsgMgr->%s:Timeout to wait for preparing session.\n", __func__);
      return false;
   }
   std::lock_guard<std::mutex> hold(mutex_);
   if (prepare_.returnCode != 0) {
      LogError("IpcMsgMgr->%s:Agent return error: %u.\n", __func__, prepare_.returnCode);
      return false;
   }
   host = prepareHost_;
   port = preparePort_;
   vAuth = prepareVAuth_;
   return true;
}

bool IpcMsgMgr::GetSessionInfo(uint64_t sessionId, std::string &sessionInfo)
{
   std::lock_guard<std::mutex> one(sessionInfo_.serial);
   LogDebug("IpcMsgMgr->%s:Get session info from orb agent.\n", __func__);
   Begin(sessionInfo_, sessionId);
   IpcMsgDispatcher::GetSessionInfo(sessionId);
   if (!WaitForSessionInfo()) {
      LogError("IpcMsgMgr->%s:Timeout to wait for session info.\n", __func__);
      return false;
   }
   std::lock_guard<std::mutex> hold(mutex_);
   if (sessionInfo_.returnCode != 0) {
      LogError("IpcMsgMgr->%s:Agent return error: %u.\n", __func__, sessionInfo_.returnCode);
      return false;
   }
   sessionInfo = sessionInfoText_;
   return true;
}

bool IpcMsgMgr::SendMessageBoxRequest(uint64_t sessionId, const std::string &icon,
                                      const std::string &text)
{
   std::lock_guard<std::mutex> one(messageBox_.serial);
   LogDebug("IpcMsgMgr->%s:Sending messagebox to session %lu.\n", __func__,
            (unsigned long)sessionId);
   Begin(messageBox_, sessionId);
   IpcMsgDispatcher::SendMessageBox(sessionId, icon, text);
   if (!WaitForMessageBoxResponse()) {
      LogError("IpcMsgMgr->%s:Timeout to wait for sending MessageBox.\n", __func__);
      return false;
   }
   std::lock_guard<std::mutex> hold(mutex_);
   if (messageBox_.returnCode != 0) {
      LogError("IpcMsgMgr->%s:Agent return error: %u.\n", __func__, messageBox_.returnCode);
      return false;
   }
   return true;
}

void IpcMsgMgr::TerminateSession(uint64_t sessionId, const std::string &vAuth,
                                 const std::string &reason)
{
   LogDebug("IpcMsgMgr->%s:Terminate session %s due to %s.\n", __func__,
            Log_Mask(vAuth, kVAuthKeptChars).c_str(), reason.c_str());
   IpcMsgDispatcher::TerminateSession(sessionId, vAuth, reason);
}

bool IpcMsgMgr::ScheduleTask(const std::shared_ptr<TaskBase> &task)
{
   LogDebug("IpcMsgMgr->%s:Schedule ipc task, task name %s and task id %u.\n", __func__,
            task->name.c_str(), task->id);
   if (task->kind == kTaskResponse) {
      // Answers complete blocked requests; they never wait behind the session events.
      Run(*this, task);
      return true;
   }
   const std::shared_ptr<TaskBase> held = task;
   return executor_.scheduleTask(boost::make_shared<boost::packaged_task<int>>([this, held] {
      Run(*this, held);
      return 1;
   }));
}

int IpcMsgMgr::ExecuteTask(const std::shared_ptr<TaskBase> &task)
{
   Run(*GetIpcMsgMgr(), task);
   return 1;
}

void IpcMsgMgr::Run(IpcMsgMgr &mgr, const std::shared_ptr<TaskBase> &task)
{
   LogDebug("IpcMsgMgr->%s:Execute ipc task, task name %s and task id %u.\n", "ExecuteTask",
            task->name.c_str(), task->id);
   for (Runner run : kRunners) {
      run(mgr, task);
   }
}

void IpcMsgMgr::ProcessGetSessionListResponse(const GetSessionListResponseTask &task)
{
   LogDebug("IpcMsgMgr->%s.\n", __func__);
   std::lock_guard<std::mutex> hold(mutex_);
   if (!Accepts(sessionList_, __func__)) {
      return;
   }
   task.getSessionList(sessionIds_);
   sessionList_.returnCode = task.returnCode;
   sessionList_.ready = true;
   NotifySessionListReady();
}

void IpcMsgMgr::ProcessGetProductVersionResponse(const GetProductVersionResponseTask &task)
{
   LogDebug("IpcMsgMgr->%s.\n", __func__);
   std::lock_guard<std::mutex> hold(mutex_);
   if (!Accepts(productVersion_, __func__)) {
      return;
   }
   agentVersion_ = task.agentVersion;
   agentBuildNum_ = task.agentBuildNum;
   productVersion_.returnCode = task.returnCode;
   productVersion_.ready = true;
   NotifyProductVersionReady();
}

void IpcMsgMgr::ProcessPrepareSessionResponse(const PrepareSessionResponseTask &task)
{
   LogInfo("IpcMsgMgr->%s.\n", __func__);
   std::lock_guard<std::mutex> hold(mutex_);
   if (!Accepts(prepare_, __func__)) {
      return;
   }
   // A failure answer carries no desktop id; it ends the one request in flight.
   if (task.returnCode == 0 && uint64_t(task.desktopId) != prepare_.expectedId) {
      LogError("IpcMsgMgr->%s: Failed to get prepare session response, expected id  is %lu "
               "while actual id is %u.\n",
               __func__, (unsigned long)prepare_.expectedId, task.desktopId);
      return;
   }
   prepareVAuth_ = task.vauth;
   prepareHost_ = task.host;
   preparePort_ = task.port;
   prepare_.returnCode = task.returnCode;
   prepare_.ready = true;
   NotifyPrepareSessionReady();
}

void IpcMsgMgr::ProcessGetSessionInfoResponse(const GetSessionInfoResponseTask &task)
{
   LogDebug("IpcMsgMgr->%s.\n", __func__);
   std::lock_guard<std::mutex> hold(mutex_);
   if (!Accepts(sessionInfo_, __func__)) {
      return;
   }
   if (task.returnCode == 0 && uint64_t(task.desktopId) != sessionInfo_.expectedId) {
      LogError("IpcMsgMgr->%s: Failed to get session info response, expected id  is %lu while "
               "actual id is %u.\n",
               __func__, (unsigned long)sessionInfo_.expectedId, task.desktopId);
      return;
   }
   sessionInfoText_ = task.sessionInfo;
   sessionInfo_.returnCode = task.returnCode;
   sessionInfo_.ready = true;
   NotifySessionInfoReady();
}

void IpcMsgMgr::ProcessSendMessageBoxResponse(const SendMessageBoxResponseTask &task)
{
   LogDebug("IpcMsgMgr->%s.\n", __func__);
   std::lock_guard<std::mutex> hold(mutex_);
   if (!Accepts(messageBox_, __func__)) {
      return;
   }
   messageBox_.returnCode = task.returnCode;
   messageBox_.ready = true;
   NotifyMessageBoxReady();
}

void IpcMsgMgr::Deliver(const std::shared_ptr<SrMsgBase> &message)
{
   MsgHandler handler;
   {
      std::lock_guard<std::mutex> hold(handlerLock_);
      handler = handler_;
   }
   if (handler) {
      handler(message);
   } else {
      LogDebug("IpcMsgMgr->%s:No message handler, message %d dropped.\n", __func__, message->type);
   }
}

void IpcMsgMgr::ProcessCreateSessionNotify(const CreateSessionNotifyTask &task)
{
   LogDebug("IpcMsgMgr->%s:Notify that session is created.\n", __func__);
   auto message = std::make_shared<MsgSessionCreated>();
   message->sessionId = task.desktopId;
   message->sessionType = task.sessionType;
   message->sessionInfo = task.sessionInfo;
   Deliver(message);
}

void IpcMsgMgr::ProcessDeleteSessionNotify(const DeleteSessionNotifyTask &task)
{
   LogDebug("IpcMsgMgr->%s:Notify that session is deleted.\n", __func__);
   auto message = std::make_shared<MsgSessionDeleted>();
   message->sessionId = task.desktopId;
   message->vAuth = task.vauth;
   message->sessionType = task.sessionType;
   message->sessionInfo = task.sessionInfo;
   Deliver(message);
}

void IpcMsgMgr::ProcessSessionInfoUpdateNotify(const SessionInfoUpdataNotifyTask &)
{
   LogDebug("IpcMsgMgr->%s:Process SessionInfo update notification.\n", __func__);
}

void IpcMsgMgr::ProcessSetLogLevelRequest(const SetLogLevelRequestTask &task)
{
   LogDebug("IpcMsgMgr->%s:Set log level request.\n", __func__);
   auto message = std::make_shared<MsgSetLogLevel>();
   message->level = task.logLevel;
   Deliver(message);
}

void IpcMsgMgr::ProcessExitRecorderRequest(const ExitRecorderRequestTask &)
{
   LogInfo("IpcMsgMgr->%s:The agent asked the recorder to leave the IPC link.\n", __func__);
   const std::unique_lock<std::mutex> link = LockLink();
   unregisterIpcService();
}
