// The recorder's request manager: turns the asynchronous XML conversation with the agent into
// blocking calls. Each request sends one document and waits, up to its limit, for the matching
// answer; requests of one kind run one at a time, so an answer belongs to the request in flight
// and an answer that arrives with none in flight is dropped. A failure answer (a non-zero return
// code) ends its request at once. Response tasks run on the thread that parsed them (the IPC
// client's inbound poller); notifications and agent requests run on the manager's executor
// ("IpcMsgMgr", one thread), where the message handler receives the session events one at a
// time in the order the agent sent them.
#pragma once

#include "IpcSrTask.h"
#include "SrMsg.h"
#include "TaskExecutor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IpcMsgMgr {
 public:
   using MsgHandler = std::function<void(const std::shared_ptr<SrMsgBase> &)>;

   // How long each kind of request waits for its answer.
   struct WaitLimits {
      std::chrono::milliseconds sessionList{60000};
      std::chrono::milliseconds productVersion{30000};
      std::chrono::milliseconds prepare{60000};
      std::chrono::milliseconds sessionInfo{40000};
      std::chrono::milliseconds messageBox{30000};
   };

   IpcMsgMgr();
   virtual ~IpcMsgMgr();
   IpcMsgMgr(const IpcMsgMgr &) = delete;
   IpcMsgMgr &operator=(const IpcMsgMgr &) = delete;

   // The process's manager, made (and its executor started) on the first call.
   static std::shared_ptr<IpcMsgMgr> GetIpcMsgMgr();

   // The receiver of session events; null drops them (logged).
   void SetIpcMsgHandler(MsgHandler handler);
   // Shorter limits for tests; requests in flight keep theirs.
   void SetWaitLimits(const WaitLimits &limits);

   // The blocking requests: false on a time-out or a failure answer (both logged).
   bool GetSessionList(std::vector<uint64_t> &sessionList);
   bool GetProductVersion(std::string &version, std::string &buildNumber);
   // The answer must name sessionId; host is always the loopback address.
   bool PrepareSession(uint64_t sessionId, std::string &host, int32_t &port, std::string &vAuth);
   bool GetSessionInfo(uint64_t sessionId, std::string &sessionInfo);
   bool SendMessageBoxRequest(uint64_t sessionId, const std::string &icon, const std::string &text);
   // Asks the agent to end a recording session; no answer is awaited.
   void TerminateSession(uint64_t sessionId, const std::string &vAuth, const std::string &reason);

   // Held by whoever starts, ends or tears down the process's IPC link (the agent's exit
   // request ends it on an executor thread).
   std::unique_lock<std::mutex> LockLink() { return std::unique_lock<std::mutex>(linkLock_); }

   // Runs a response task at once, queues any other on the executor; false when the executor is
   // stopped (the task is dropped).
   bool ScheduleTask(const std::shared_ptr<TaskBase> &task);
   // Runs the task's handler on the process's manager; always 1.
   static int ExecuteTask(const std::shared_ptr<TaskBase> &task);
   // Runs the handler of the task's class on the manager.
   static void Run(IpcMsgMgr &mgr, const std::shared_ptr<TaskBase> &task);

   void ProcessGetSessionListResponse(const GetSessionListResponseTask &task);
   void ProcessGetProductVersionResponse(const GetProductVersionResponseTask &task);
   void ProcessPrepareSessionResponse(const PrepareSessionResponseTask &task);
   void ProcessGetSessionInfoResponse(const GetSessionInfoResponseTask &task);
   void ProcessSendMessageBoxResponse(const SendMessageBoxResponseTask &task);
   void ProcessCreateSessionNotify(const CreateSessionNotifyTask &task);
   void ProcessDeleteSessionNotify(const DeleteSessionNotifyTask &task);
   void ProcessSessionInfoUpdateNotify(const SessionInfoUpdataNotifyTask &task);
   void ProcessSetLogLevelRequest(const SetLogLevelRequestTask &task);
   void ProcessExitRecorderRequest(const ExitRecorderRequestTask &task);

 private:
   // One kind of request: its answer and whether a request waits for it. All but serial are
   // guarded by mutex_; serial keeps requests of the kind one at a time.
   struct Slot {
      std::mutex serial;
      bool inFlight = false;
      bool ready = false;
      uint32_t returnCode = 0;
      uint64_t expectedId = 0;
   };

   bool WaitForSessionList();
   bool WaitForProductVersion();
   bool WaitForPrepareSession();
   bool WaitForSessionInfo();
   bool WaitForMessageBoxResponse();
   void NotifySessionListReady();
   void NotifyProductVersionReady();
   void NotifyPrepareSessionReady();
   void NotifySessionInfoReady();
   void NotifyMessageBoxReady();

   // Marks the slot in flight with a clear answer.
   void Begin(Slot &slot, uint64_t expectedId);
   // Waits for the slot's answer until the limit; clears in flight.
   bool WaitReady(Slot &slot, std::chrono::milliseconds WaitLimits::*limit);
   // Under mutex_: whether an answer may go into the slot (logged when not).
   bool Accepts(const Slot &slot, const char *operation);
   void Deliver(const std::shared_ptr<SrMsgBase> &message);

   TaskExecutor executor_;
   std::mutex linkLock_;
   std::mutex mutex_;
   std::condition_variable changed_;
   WaitLimits limits_;

   std::mutex handlerLock_;
   MsgHandler handler_;

   Slot prepare_;
   std::string prepareVAuth_;
   std::string prepareHost_;
   int32_t preparePort_ = 0;

   Slot productVersion_;
   std::string agentVersion_;
   std::string agentBuildNum_;

   Slot sessionList_;
   std::vector<uint64_t> sessionIds_;

   Slot sessionInfo_;
   std::string sessionInfoText_;

   Slot messageBox_;
};
