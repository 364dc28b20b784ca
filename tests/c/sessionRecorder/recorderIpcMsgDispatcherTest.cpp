// The reading side of the recorder's XML conversation: each document the agent may send,
// well-formed or not, gives the task and fields it should, or the error line it should and no
// task. The tasks go to a capturing sink instead of the request manager.

#include "IpcMsgDispatcher.h"

#include "agentLogLines.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

class DispatcherTest : public ::testing::Test {
 protected:
   DispatcherTest()
       : dispatcher_([this](const std::shared_ptr<TaskBase> &task) {
            tasks_.push_back(task);
            return true;
         })
   {
   }
   template <typename Task> std::shared_ptr<Task> only()
   {
      EXPECT_EQ(tasks_.size(), 1u) << log_.text();
      if (tasks_.size() != 1) {
         return nullptr;
      }
      auto typed = std::dynamic_pointer_cast<Task>(tasks_[0]);
      EXPECT_NE(typed, nullptr) << "task " << tasks_[0]->name;
      return typed;
   }

   AgentLogLines log_;
   std::vector<std::shared_ptr<TaskBase>> tasks_;
   IpcMsgDispatcher dispatcher_;
};

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Documents that are dropped, with the line that says why.
TEST_F(DispatcherTest, BadDocumentsAreLoggedAndGiveNoTask)
{
   struct Case {
      std::string doc;
      const char *line;
   };
   const std::string deep = std::string(200, '<') + "a";
   std::string nested;
   for (int i = 0; i < 10000; i++) {
      nested += "<a>";
   }
   const Case cases[] = {
       {"", "IpcMsgDispatcher->ParseMsgPayload:Invalid payload received."},
       {"  \n\t ", "IpcMsgDispatcher->ParseMsgPayload:Invalid payload received."},
       {"hello", "IpcMsgDispatcher->ParseMsgPayload: Parse ptree xml error"},
       {"<Response name=\"GetSessionList\"", "Parse ptree xml error"},
       {"<Response name=\"GetSessionList\" returncode=\"0\"><SessionList/></Response>",
        "IpcMsgDispatcher->ParseMsgPayload: Parse ptree xml error"},
       {"<Response name=\"GetSessionList\" id=\"abc\" returncode=\"0\"><SessionList/></Response>",
        "Parse ptree xml error"},
       {"<Response name=\"GetSessionList\" id=\"99999999999\" returncode=\"0\"/>",
        "Parse ptree xml error"},
       {"<Request id=\"1\"/>", "Parse ptree xml error"},
       {"<Request name=\"ExitRecorder\"/>", "Parse ptree xml error"},
       {"<!-- agent --><Request name=\"ExitRecorder\" id=\"3\"/>",
        "IpcMsgDispatcher->ParseMsgPayload:Unknown message type : <xmlcomment>."},
       {"<Reply name=\"x\" id=\"1\"/>", "Unknown message type : Reply."},
       {"<response name=\"GetSessionList\" id=\"1\"/>", "Unknown message type : response."},
       {"<Response name=\"TerminateRecordingSession\" id=\"1\" returncode=\"0\"/>",
        "IpcMsgDispatcher->ParseMsgPayload:Unknown response received."},
       {"<Response name=\"getsessionlist\" id=\"1\" returncode=\"0\"/>",
        "Unknown response received."},
       {"<Request name=\"GetSessionList\" id=\"1\"/>",
        "IpcMsgDispatcher->ParseMsgPayload:Unknown request received."},
       {"<Notify name=\"SessionGone\" id=\"1\"/>",
        "IpcMsgDispatcher->ParseMsgPayload:Unknown notify received."},
       {"<Response name=\"GetSessionList\" id=\"1\" returncode=\"0\"/>",
        "IpcSrTask->parse:Failed to parse GetSessionList response."},
       {"<Response name=\"GetSessionList\" id=\"1\" returncode=\"0\"><SessionList><i>12abc</i>"
        "<i>x</i></SessionList></Response>",
        "IpcMsgDispatcher->ProcessGetSessionListResponse:Failed to parse "
        "ProcessGetSessionListResponse message."},
       {"<Response name=\"GetSessionList\" id=\"1\" returncode=\"0\"><SessionList><i>2147483648"
        "</i></SessionList></Response>",
        "Failed to parse GetSessionList response."},
       {"<Response name=\"GetSessionList\" id=\"1\"><SessionList/></Response>",
        "Failed to parse GetSessionList response."},
       {"<Response name=\"PrepareRecordingSession\" id=\"1\" returncode=\"0\" vauth=\"v\" "
        "desktopid=\"7\"/>",
        "IpcSrTask->parse:Failed to parse PrepareSessionResponseTask response."},
       {"<Response name=\"PrepareRecordingSession\" id=\"1\" returncode=\"0\" port=\"5\" "
        "desktopid=\"7\"/>",
        "Failed to parse PrepareSessionResponseTask response."},
       {"<Response name=\"PrepareRecordingSession\" id=\"1\" returncode=\"0\" port=\"5\" "
        "vauth=\"v\"/>",
        "IpcMsgDispatcher->ProcessPrepareSessionResponse:Failed to parse "
        "PrepareSessionResponseTask message."},
       {"<Response name=\"PrepareRecordingSession\" id=\"1\" returncode=\"0\" port=\"5x\" "
        "vauth=\"v\" desktopid=\"7\"/>",
        "Failed to parse PrepareSessionResponseTask response."},
       {"<Response name=\"PrepareRecordingSession\" id=\"1\" returncode=\"-1\"/>",
        "Failed to parse PrepareSessionResponseTask response."},
       {"<Response name=\"GetSessionInfo\" id=\"1\" returncode=\"0\" desktopid=\"7\"/>",
        "IpcSrTask->parse:Failed to parse GetSessionInfo response."},
       {"<Response name=\"GetProductVersion\" id=\"1\" returncode=\"0\" agentversion=\"1\"/>",
        "IpcSrTask->parse:Failed to parse GetProductVersion response."},
       {"<Response name=\"SessionRecorderMessageBox\" id=\"1\"/>",
        "IpcSrTask->parse:Failed to parse MessageBox response."},
       {"<Notify name=\"SessionDeleted\" id=\"1\" desktopid=\"7\" sessiontype=\"2\" vauth=\"v\"/>",
        "IpcMsgDispatcher->ProcessSessionDeletedNotify:Failed to parse DeleteSessionNotify "
        "message."},
       {"<Notify name=\"SessionCreated\" id=\"1\" desktopid=\"7\" sessioninfo=\"{}\"/>",
        "IpcSrTask->parse:Failed to parse CreateSession notify."},
       {"<Notify name=\"SessionCreated\" id=\"1\" desktopid=\"-7\" sessiontype=\"0\" "
        "sessioninfo=\"{}\"/>",
        "Failed to parse CreateSession notify."},
       {"<Notify name=\"SessionInfoUpdate\" id=\"1\" sessioninfo=\"{}\"/>",
        "IpcSrTask->parse:Failed to parse SessionInfoUpdate notify."},
       {"<Request name=\"SetLogLevel\" id=\"1\"/>",
        "IpcSrTask->parse:Failed to parse SetLogLevel request."},
       {deep, "Parse ptree xml error"},
       {nested, "Parse ptree xml error"},
   };
   for (const Case &c : cases) {
      log_.clear();
      tasks_.clear();
      dispatcher_.ParseMsgPayload(c.doc);
      EXPECT_TRUE(tasks_.empty()) << c.doc.substr(0, 200);
      EXPECT_TRUE(log_.has(c.line)) << c.doc.substr(0, 200) << "\n" << log_.text();
   }
}

TEST_F(DispatcherTest, SessionListEntriesConvertLikeStoiAndSignExtend)
{
   dispatcher_.ParseMsgPayload(
       kDecl + "<Response name=\"GetSessionList\" id=\" 12abc\" returncode=\"0\"><SessionList>"
               "<Session>4</Session><Id>-1</Id><x> +9z</x><!-- c --></SessionList></Response>");
   auto task = only<GetSessionListResponseTask>();
   ASSERT_NE(task, nullptr);
   EXPECT_EQ(task->id, 12u);
   EXPECT_EQ(task->name, "GetSessionListResponse");
   EXPECT_EQ(task->kind, kTaskResponse);
   std::vector<uint64_t> ids = {55};
   EXPECT_EQ(task->getSessionList(ids), 3u);
   EXPECT_EQ(ids, (std::vector<uint64_t>{4, 18446744073709551615ull, 9}));
}

TEST_F(DispatcherTest, FailureAnswersCarryOnlyTheirReturnCode)
{
   const char *docs[] = {
       "<Response name=\"GetSessionList\" id=\"1\" returncode=\"5\"/>",
       "<Response name=\"PrepareRecordingSession\" id=\"1\" returncode=\"5\"/>",
       "<Response name=\"GetSessionInfo\" id=\"1\" returncode=\"5\"/>",
       "<Response name=\"GetProductVersion\" id=\"1\" returncode=\"5\"/>",
       "<Response name=\"SessionRecorderMessageBox\" id=\"1\" returncode=\"5\"/>",
   };
   for (const char *doc : docs) {
      tasks_.clear();
      dispatcher_.ParseMsgPayload(doc);
      ASSERT_EQ(tasks_.size(), 1u) << doc << log_.text();
      EXPECT_EQ(tasks_[0]->returnCode, 5u) << doc;
      EXPECT_EQ(tasks_[0]->kind, kTaskResponse);
   }
   dispatcher_.ParseMsgPayload("<Response name=\"GetSessionList\" id=\"1\" returncode=\"0\">"
                               "<SessionList/></Response>");
   auto empty = std::dynamic_pointer_cast<GetSessionListResponseTask>(tasks_.back());
   ASSERT_NE(empty, nullptr);
   EXPECT_TRUE(empty->sessionList.empty());
}

TEST_F(DispatcherTest, PrepareAnswerAlwaysNamesTheLoopbackHost)
{
   dispatcher_.ParseMsgPayload(
       kDecl + "<Response name=\"PrepareRecordingSession\" id=\"2\" returncode=\"0\" "
               "port=\" -5 \" vauth=\"Secret-Ticket-0123456789\" host=\"10.0.0.9\" "
               "desktopid=\"4294967295\"/>");
   auto task = only<PrepareSessionResponseTask>();
   ASSERT_NE(task, nullptr);
   EXPECT_EQ(task->host, "127.0.0.1");
   EXPECT_EQ(task->port, -5);
   EXPECT_EQ(task->vauth, "Secret-Ticket-0123456789");
   EXPECT_EQ(task->desktopId, 4294967295u);
   EXPECT_TRUE(log_.has("vauth=\"Secret*****\"")) << log_.text();
   EXPECT_FALSE(log_.has("Ticket-0123")) << "the ticket is never logged whole";
}

TEST_F(DispatcherTest, QuotesAreRestoredInSessionInfoButNotInUpdates)
{
   // The agent escapes the entity's ampersand once more: the reader gives "&quot;".
   const std::string info = "{&amp;quot;user&amp;quot;:&amp;quot;bob&amp;quot;,"
                            "&amp;quot;password&amp;quot;:&amp;quot;pw1&amp;quot;}";
   dispatcher_.ParseMsgPayload("<Notify name=\"SessionCreated\" id=\"4\" desktopid=\"7\" "
                               "sessiontype=\"0\" sessioninfo=\"" +
                               info + "\"/>");
   dispatcher_.ParseMsgPayload("<Notify name=\"SessionInfoUpdate\" id=\"5\" desktopid=\"7\" "
                               "sessioninfo=\"" +
                               info + "\"/>");
   dispatcher_.ParseMsgPayload("<Response name=\"GetSessionInfo\" id=\"6\" returncode=\"0\" "
                               "desktopid=\"7\" sessioninfo=\"{&quot;a&quot;:1}\"/>");
   ASSERT_EQ(tasks_.size(), 3u) << log_.text();
   auto created = std::dynamic_pointer_cast<CreateSessionNotifyTask>(tasks_[0]);
   auto update = std::dynamic_pointer_cast<SessionInfoUpdataNotifyTask>(tasks_[1]);
   auto answer = std::dynamic_pointer_cast<GetSessionInfoResponseTask>(tasks_[2]);
   ASSERT_TRUE(created && update && answer);
   EXPECT_EQ(created->sessionInfo, "{\"user\":\"bob\",\"password\":\"pw1\"}");
   EXPECT_EQ(created->desktopId, 7u);
   EXPECT_EQ(created->kind, kTaskNotification);
   EXPECT_EQ(update->sessionInfo,
             "{&quot;user&quot;:&quot;bob&quot;,&quot;password&quot;:&quot;pw1&quot;}");
   EXPECT_EQ(answer->sessionInfo, "{\"a\":1}");
   EXPECT_FALSE(log_.has("pw1")) << "passwords never reach the log\n" << log_.text();
}

TEST_F(DispatcherTest, NotificationsAndRequestsGiveTheirTasks)
{
   dispatcher_.ParseMsgPayload("<Notify name=\"SessionDeleted\" id=\"8\" desktopid=\"4294967301\" "
                               "sessiontype=\"2\" vauth=\"tok\" sessioninfo=\"\"/>");
   dispatcher_.ParseMsgPayload("<Request name=\"ExitRecorder\" id=\"3\"/>");
   dispatcher_.ParseMsgPayload("<Request name=\"SetLogLevel\" id=\"-1\" loglevel=\"trace\"/>");
   dispatcher_.ParseMsgPayload("<Response name=\"GetProductVersion\" id=\"9\" returncode=\"0\" "
                               "agentversion=\"8.1\" agentbuildnum=\"\"/>");
   ASSERT_EQ(tasks_.size(), 4u) << log_.text();
   auto deleted = std::dynamic_pointer_cast<DeleteSessionNotifyTask>(tasks_[0]);
   ASSERT_NE(deleted, nullptr);
   EXPECT_EQ(deleted->desktopId, 4294967301ull);
   EXPECT_EQ(deleted->sessionType, 2);
   EXPECT_EQ(deleted->vauth, "tok");
   EXPECT_EQ(deleted->sessionInfo, "");
   auto exitTask = std::dynamic_pointer_cast<ExitRecorderRequestTask>(tasks_[1]);
   ASSERT_NE(exitTask, nullptr);
   EXPECT_EQ(exitTask->id, 3u);
   EXPECT_EQ(exitTask->name, "ExitSessionRecorder");
   EXPECT_EQ(exitTask->kind, kTaskRequest);
   auto level = std::dynamic_pointer_cast<SetLogLevelRequestTask>(tasks_[2]);
   ASSERT_NE(level, nullptr);
   EXPECT_EQ(level->logLevel, "trace");
   EXPECT_EQ(level->id, 4294967295u);
   auto version = std::dynamic_pointer_cast<GetProductVersionResponseTask>(tasks_[3]);
   ASSERT_NE(version, nullptr);
   EXPECT_EQ(version->agentVersion, "8.1");
   EXPECT_EQ(version->agentBuildNum, "");
}

TEST_F(DispatcherTest, TheIpcCallbackReadsUpToTheFirstNul)
{
   // OnInvoked goes to the process's dispatcher and manager; the document's own parse is what
   // shows here.
   std::string payload = "<Request name=\"SetLogLevel\" id=\"1\"/>";
   payload += std::string("\0<trailing/>", 12);
   std::vector<char> buffer(payload.begin(), payload.end());
   buffer.push_back('x');
   IpcMsgDispatcher::OnInvoked(buffer.data(), unsigned(payload.size()), nullptr);
   EXPECT_TRUE(log_.has("IpcSrTask->parse:Failed to parse SetLogLevel request.")) << log_.text();
   EXPECT_FALSE(log_.has("Parse ptree xml error")) << "the text after the NUL is not read";
   EXPECT_EQ(buffer[payload.size()], '\0') << "the spare byte holds the terminator";
}

} // namespace
