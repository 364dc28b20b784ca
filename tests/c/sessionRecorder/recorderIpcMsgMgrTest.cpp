// The request manager's pairing of answers with blocked requests, without an IPC link (the
// requests' documents go nowhere; the answers are handed in as parsed tasks): answers in flight,
// wrong desktop ids, failure answers, late answers, one request per kind at a time, and session
// events delivered on the executor.

#include "IpcMsgMgr.h"

#include "agentLogLines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class MgrTest : public ::testing::Test {
 protected:
   MgrTest()
   {
      IpcMsgMgr::WaitLimits limits;
      limits.sessionList = limits.productVersion = limits.prepare = limits.sessionInfo =
          limits.messageBox = kLimit;
      mgr_.SetWaitLimits(limits);
   }
   // Hands the task in once n requests of the kind have started waiting.
   std::thread answerWhen(const char *waitingLine, size_t n, std::shared_ptr<TaskBase> task)
   {
      return std::thread([this, waitingLine, n, task] {
         ASSERT_TRUE(log_.waitFor(waitingLine, milliseconds(5000), n));
         mgr_.ScheduleTask(task);
      });
   }
   static std::shared_ptr<GetSessionListResponseTask> List(std::vector<uint64_t> ids,
                                                           uint32_t rc = 0)
   {
      auto task = std::make_shared<GetSessionListResponseTask>(1);
      task->sessionList = std::move(ids);
      task->returnCode = rc;
      return task;
   }
   static std::shared_ptr<PrepareSessionResponseTask> Prepared(uint32_t desktopId, uint32_t rc = 0)
   {
      auto task = std::make_shared<PrepareSessionResponseTask>(1);
      task->desktopId = desktopId;
      task->returnCode = rc;
      task->host = "127.0.0.1";
      task->port = 5901;
      task->vauth = "ticket";
      return task;
   }

   static constexpr milliseconds kLimit{400};
   AgentLogLines log_;
   IpcMsgMgr mgr_;
};

constexpr const char *kListWaiting =
    "IpcMsgMgr->WaitForSessionList:Waiting for active session list.";
constexpr const char *kPrepareWaiting =
    "IpcMsgMgr->WaitForPrepareSession:Waiting for preparing session.";

TEST_F(MgrTest, AnAnswerInFlightCompletesTheRequest)
{
   std::thread agent = answerWhen(kListWaiting, 1, List({4, 9}));
   std::vector<uint64_t> ids;
   EXPECT_TRUE(mgr_.GetSessionList(ids));
   agent.join();
   EXPECT_EQ(ids, (std::vector<uint64_t>{4, 9}));
   EXPECT_TRUE(log_.has("IpcMsgMgr->GetSessionList:There are total 2 active sessions."));

   auto info = std::make_shared<GetSessionInfoResponseTask>(1);
   info->desktopId = 7;
   info->sessionInfo = "{}";
   std::thread agent2 = answerWhen("Waiting for session info.", 1, info);
   std::string text;
   EXPECT_TRUE(mgr_.GetSessionInfo(7, text));
   agent2.join();
   EXPECT_EQ(text, "{}");
}

TEST_F(MgrTest, AFailureCodeEndsTheRequestAtOnceWithoutItsAnswer)
{
   std::thread agent = answerWhen(kListWaiting, 1, List({1, 2, 3}, 5));
   std::vector<uint64_t> ids = {42};
   EXPECT_FALSE(mgr_.GetSessionList(ids));
   agent.join();
   EXPECT_EQ(ids, std::vector<uint64_t>{42});
   EXPECT_TRUE(log_.has("IpcMsgMgr->GetSessionList:Agent return error: 5."));

   // A failure answer to a prepare carries no desktop id, and still ends the one request.
   std::thread agent2 = answerWhen(kPrepareWaiting, 1, Prepared(0, 3));
   const auto start = Clock::now();
   std::string host;
   int32_t port = 0;
   std::string vAuth;
   EXPECT_FALSE(mgr_.PrepareSession(7, host, port, vAuth));
   agent2.join();
   EXPECT_LT(Clock::now() - start, kLimit) << "ended by the answer, not the limit";
   EXPECT_TRUE(log_.has("IpcMsgMgr->PrepareSession:Agent return error: 3."));
   EXPECT_EQ(vAuth, "");
}

TEST_F(MgrTest, AnAnswerForAnotherDesktopIsIgnored)
{
   std::thread agent = answerWhen(kPrepareWaiting, 1, Prepared(8));
   std::string host;
   int32_t port = 0;
   std::string vAuth;
   EXPECT_FALSE(mgr_.PrepareSession(7, host, port, vAuth));
   agent.join();
   EXPECT_TRUE(log_.has("IpcMsgMgr->ProcessPrepareSessionResponse: Failed to get prepare session "
                        "response, expected id  is 7 while actual id is 8."));
   EXPECT_TRUE(log_.has("IpcMsgMgr->WaitForPrepareSession:Timeout to wait for preparing session"));
   EXPECT_TRUE(log_.has("IpcMsgMgr->PrepareSession:Timeout to wait for preparing session."));

   std::thread agent2 = answerWhen(kPrepareWaiting, 2, Prepared(7));
   EXPECT_TRUE(mgr_.PrepareSession(7, host, port, vAuth));
   agent2.join();
   EXPECT_EQ(host, "127.0.0.1");
   EXPECT_EQ(port, 5901);
   EXPECT_EQ(vAuth, "ticket");
}

TEST_F(MgrTest, ALateAnswerIsDroppedAndNeverTakenForTheNextRequest)
{
   std::vector<uint64_t> ids;
   EXPECT_FALSE(mgr_.GetSessionList(ids));
   EXPECT_TRUE(log_.has("IpcMsgMgr->WaitForSessionList:Timeout to wait for active session list."));
   // Answers run on the thread that hands them in: the drop is logged before the call returns.
   mgr_.ScheduleTask(List({11}));
   EXPECT_TRUE(log_.has("IpcMsgMgr->ProcessGetSessionListResponse:No request waits for this "
                        "response, dropped."));
   EXPECT_FALSE(mgr_.GetSessionList(ids)) << "the dropped answer does not complete this one";
   EXPECT_TRUE(ids.empty());
}

TEST_F(MgrTest, RequestsOfOneKindRunOneAtATime)
{
   std::vector<uint64_t> first;
   std::vector<uint64_t> second;
   std::atomic<int> done{0};
   std::thread a([&] {
      EXPECT_TRUE(mgr_.GetSessionList(first));
      done++;
   });
   std::thread b([&] {
      EXPECT_TRUE(mgr_.GetSessionList(second));
      done++;
   });
   ASSERT_TRUE(log_.waitFor(kListWaiting, milliseconds(5000), 1));
   std::this_thread::sleep_for(milliseconds(50));
   EXPECT_EQ(log_.count(kListWaiting), 1u) << "the second request waits for the first";
   mgr_.ScheduleTask(List({1}));
   const auto end = Clock::now() + milliseconds(5000);
   while (done.load() == 0 && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(5));
   }
   ASSERT_EQ(done.load(), 1) << "one answer completes one request";
   ASSERT_TRUE(log_.waitFor(kListWaiting, milliseconds(5000), 2));
   mgr_.ScheduleTask(List({2}));
   a.join();
   b.join();
   EXPECT_EQ(first.size() + second.size(), 2u);
   EXPECT_NE(first, second);
}

TEST_F(MgrTest, SessionEventsReachTheHandlerOnTheExecutor)
{
   std::mutex lock;
   std::condition_variable changed;
   std::vector<std::shared_ptr<SrMsgBase>> seen;
   std::thread::id handlerThread;
   mgr_.SetIpcMsgHandler([&](const std::shared_ptr<SrMsgBase> &message) {
      std::lock_guard<std::mutex> hold(lock);
      seen.push_back(message);
      handlerThread = std::this_thread::get_id();
      changed.notify_all();
   });
   auto created = std::make_shared<CreateSessionNotifyTask>(1);
   created->desktopId = 4294967301ull;
   created->sessionType = 3;
   created->sessionInfo = "{\"k\":1}";
   auto level = std::make_shared<SetLogLevelRequestTask>(2);
   level->logLevel = "debug";
   EXPECT_TRUE(mgr_.ScheduleTask(created));
   EXPECT_TRUE(mgr_.ScheduleTask(level));
   EXPECT_TRUE(mgr_.ScheduleTask(std::make_shared<SessionInfoUpdataNotifyTask>(3)));
   std::unique_lock<std::mutex> hold(lock);
   ASSERT_TRUE(changed.wait_for(hold, milliseconds(5000), [&] { return seen.size() >= 2; }));
   EXPECT_NE(handlerThread, std::this_thread::get_id());
   std::shared_ptr<MsgSessionCreated> createdMsg;
   std::shared_ptr<MsgSetLogLevel> levelMsg;
   for (const auto &m : seen) {
      if (m->type == kMsgSessionCreated) {
         createdMsg = std::static_pointer_cast<MsgSessionCreated>(m);
      } else if (m->type == kMsgSetLogLevel) {
         levelMsg = std::static_pointer_cast<MsgSetLogLevel>(m);
      }
   }
   ASSERT_TRUE(createdMsg && levelMsg);
   EXPECT_EQ(createdMsg->sessionId, 4294967301ull);
   EXPECT_EQ(createdMsg->sessionType, 3);
   EXPECT_EQ(createdMsg->sessionInfo, "{\"k\":1}");
   EXPECT_EQ(levelMsg->level, "debug");
   hold.unlock();
   ASSERT_TRUE(log_.waitFor("IpcMsgMgr->ProcessSessionInfoUpdateNotify:Process SessionInfo "
                            "update notification.",
                            milliseconds(5000)));
   std::lock_guard<std::mutex> again(lock);
   EXPECT_EQ(seen.size(), 2u) << "updates do not reach the handler";
}

TEST_F(MgrTest, SessionEventsReachTheHandlerInTheOrderTheyCame)
{
   // A session that ends right after it began: its deletion must never overtake its creation.
   std::mutex lock;
   std::condition_variable changed;
   std::vector<std::string> seen;
   mgr_.SetIpcMsgHandler([&](const std::shared_ptr<SrMsgBase> &message) {
      std::lock_guard<std::mutex> hold(lock);
      seen.push_back(
          (message->type == kMsgSessionCreated ? "created " : "deleted ") +
          std::to_string(message->type == kMsgSessionCreated
                             ? static_cast<const MsgSessionCreated &>(*message).sessionId
                             : static_cast<const MsgSessionDeleted &>(*message).sessionId));
      changed.notify_all();
   });
   std::vector<std::string> expected;
   for (uint64_t id = 1; id <= 200; id++) {
      auto created = std::make_shared<CreateSessionNotifyTask>(uint32_t(2 * id));
      created->desktopId = id;
      auto deleted = std::make_shared<DeleteSessionNotifyTask>(uint32_t(2 * id + 1));
      deleted->desktopId = id;
      ASSERT_TRUE(mgr_.ScheduleTask(created));
      ASSERT_TRUE(mgr_.ScheduleTask(deleted));
      expected.push_back("created " + std::to_string(id));
      expected.push_back("deleted " + std::to_string(id));
   }
   std::unique_lock<std::mutex> hold(lock);
   ASSERT_TRUE(
       changed.wait_for(hold, milliseconds(5000), [&] { return seen.size() >= expected.size(); }));
   EXPECT_EQ(seen, expected);
}

TEST_F(MgrTest, WithoutAHandlerEventsAreLoggedAndDropped)
{
   auto created = std::make_shared<CreateSessionNotifyTask>(1);
   EXPECT_TRUE(mgr_.ScheduleTask(created));
   EXPECT_TRUE(log_.waitFor("IpcMsgMgr->Deliver:No message handler, message 1001 dropped.",
                            milliseconds(5000)));
}

} // namespace
