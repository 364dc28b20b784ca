// Desktop::DesktopInstance with the launcher stub in its place: the launcher's command line and
// what it inherits, requests down the pipe as python3's JSON reader sees them, the frame limit,
// the masked request log, "PostLogin" requests, stop, exit and ready handling.

#include "DesktopInstance.h"

#include "CommonUtils.h"
#include "DesktopInstanceMgr.h"
#include "agentLogLines.h"
#include "launcherStub.h"
#include "pipeRequest.h"
#include "wardenTestLoop.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace Desktop;

namespace {

const std::string kScript = "/usr/lib/velkor/orbagent/bin/StartXServer.sh";

std::string JsonOf(const std::string &xml)
{
   std::istringstream in(xml);
   boost::property_tree::ptree document;
   boost::property_tree::read_xml(in, document);
   return requestJson(document);
}

class DesktopInstanceTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      std::string why;
      if (!launcherStub::install(&why)) {
         GTEST_SKIP() << why;
      }
      manager_ = DesktopInstanceMgr::instance();
   }
   void TearDown() override { launcherStub::emptyManager(manager_, UNMAPPED_CONSOLE_ID); }
   // A started launcher desktop, its stub running.
   std::shared_ptr<DesktopInstance> started(uint64_t id, std::vector<std::string> extra = {})
   {
      auto desktop = std::make_shared<DesktopInstance>(id, DESKTOP_TYPE_MANAGED, "", "");
      EXPECT_TRUE(desktop->start(kScript, extra));
      EXPECT_TRUE(launcherStub::waitStarted(desktop->getPid()));
      return desktop;
   }
   // The pipe inode behind a "pipe:[N]" link target, or empty.
   static std::string inode(const std::string &target)
   {
      return target.rfind("pipe:[", 0) == 0 ? target.substr(6, target.size() - 7) : "";
   }

   AgentLogLines log_;
   WardenTestLoop loop_;
   DesktopInstanceMgr *manager_ = nullptr;
};

TEST_F(DesktopInstanceTest, LauncherGetsItsArgumentsAndOnlyItsOwnReadEnd)
{
   auto first = started(7, {"-m", "-g"});
   auto second = started(8);
   EXPECT_EQ(DESKTOP_RUNNING, first->getStatus());
   const pid_t pid = first->getPid();
   const std::vector<std::string> args = launcherStub::argv(pid);
   ASSERT_EQ(11u, args.size());
   EXPECT_EQ((std::vector<std::string>{"seatKeeper", "-m", "-g", "-x", kScript, "-d", ":100",
                                       "-s", "7", "-p", args[10]}),
             args);
   EXPECT_EQ(":101", launcherStub::argv(second->getPid())[4]);
   EXPECT_TRUE(launcherStub::waitFor([&] { return first->getGroupId() == pid; }));

   // The second launcher holds its read end, and nothing of the first desktop's pipe.
   const int readFd = std::stoi(launcherStub::argv(second->getPid())[8]);
   std::string firstInode;
   for (const auto &fd : launcherStub::fds(pid)) {
      if (fd.first == std::stoi(args[10])) {
         firstInode = inode(fd.second);
      }
   }
   ASSERT_FALSE(firstInode.empty());
   bool ownReadEnd = false;
   for (const auto &fd : launcherStub::fds(second->getPid())) {
      EXPECT_NE(firstInode, inode(fd.second)) << "descriptor " << fd.first;
      ownReadEnd = ownReadEnd || (fd.first == readFd && !inode(fd.second).empty());
   }
   EXPECT_TRUE(ownReadEnd);
   EXPECT_TRUE(log_.has("start: Pipe created. Read end fd"));
}

TEST_F(DesktopInstanceTest, RequestsReachTheLauncherAsTheAgentsDocument)
{
   struct Case {
      const char *xml;
      const char *members; // as python3 reads the frame
   };
   const Case cases[] = {
       {"<Request name=\"stop\" id=\"3\"><StopProcess><DesktopId>4</DesktopId>"
        "<ProcessName>pn</ProcessName><ConnectionId>12</ConnectionId></StopProcess></Request>",
        R"([["Request",[["<xmlattr>",[["name","stop"],["id","3"]]],["StopProcess",)"
        R"([["DesktopId","4"],["ProcessName","pn"],["ConnectionId","12"]]]]]])"},
       // Repeated elements stay repeated, in order; numbers and booleans travel as strings.
       {"<Request name=\"s\" id=\"1\"><StartProcess><ProcessPath>/usr/bin/a b</ProcessPath>"
        "<ProcessParams><p>-x</p><p>/tmp/y</p></ProcessParams><Monitor>true</Monitor>"
        "</StartProcess></Request>",
        R"([["Request",[["<xmlattr>",[["name","s"],["id","1"]]],["StartProcess",)"
        R"([["ProcessPath","/usr/bin/a b"],["ProcessParams",[["p","-x"],["p","/tmp/y"]]],)"
        R"(["Monitor","true"]]]]]])"},
       {"<Request name=\"u\" id=\"2\"><SSO><username>Jos\xc3\xa9 \"q\"</username></SSO>"
        "</Request>",
        "[[\"Request\",[[\"<xmlattr>\",[[\"name\",\"u\"],[\"id\",\"2\"]]],[\"SSO\","
        "[[\"username\",\"Jos\xc3\xa9 \\\"q\\\"\"]]]]]]"},
   };
   auto desktop = started(5);
   const pid_t pid = desktop->getPid();
   for (const Case &c : cases) {
      ASSERT_TRUE(desktop->actionProgram(JsonOf(c.xml))) << c.xml;
   }
   ASSERT_TRUE(launcherStub::waitFrames(pid, 3));
   const std::vector<std::string> frames = launcherStub::decodedFrames(pid);
   for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(std::to_string(JsonOf(cases[i].xml).size()) + " " + cases[i].members, frames[i]);
   }
   EXPECT_NE(std::string::npos, launcherStub::rawFrames(pid).find(R"("\/usr\/bin\/a b")"))
       << "every slash is escaped";
}

TEST_F(DesktopInstanceTest, AnElementWithTextAndChildrenCannotBeWritten)
{
   EXPECT_THROW(JsonOf("<Request name=\"a\" id=\"1\"><StopProcess>text<DesktopId>1</DesktopId>"
                       "</StopProcess></Request>"),
                boost::property_tree::json_parser_error);
}

TEST_F(DesktopInstanceTest, FramesHoldAtMost8192Bytes)
{
   auto desktop = started(5);
   const std::string head = R"({"Request":{"SetLogLevel":{"Level":")";
   const std::string tail = R"("}}})";
   const std::string fits = head + std::string(8192 - head.size() - tail.size(), 'x') + tail;
   ASSERT_EQ(8192u, fits.size());
   EXPECT_TRUE(desktop->actionProgram(fits));
   EXPECT_FALSE(desktop->actionProgram(fits.substr(0, 8180) + "x" + fits.substr(8180)));
   EXPECT_TRUE(log_.has("Failed to send pipe message, message length 8193 is out of range."));
   ASSERT_TRUE(launcherStub::waitFrames(desktop->getPid(), 1));
   launcherStub::waitFor([] { return false; }, std::chrono::milliseconds(100));
   const std::vector<std::string> frames = launcherStub::decodedFrames(desktop->getPid());
   ASSERT_EQ(1u, frames.size());
   EXPECT_EQ(0u, frames[0].find("8192 "));
}

TEST_F(DesktopInstanceTest, TheRequestLogMasksThePassword)
{
   auto desktop = started(5);
   const std::string json = JsonOf("<Request name=\"sso\" id=\"9\"><SSO><username>u</username>"
                                   "<password>Qz,Xv\"Kp/42</password><type>password</type>"
                                   "</SSO></Request>");
   ASSERT_TRUE(desktop->actionProgram(json));
   ASSERT_TRUE(log_.has("actionCommon: Send request "));
   EXPECT_TRUE(log_.has(R"("password":***,"type":"password")")) << log_.text();
   for (const char *piece : {"Qz", "Xv", "Kp"}) {
      EXPECT_FALSE(log_.has(piece)) << piece;
   }
   ASSERT_TRUE(launcherStub::waitFrames(desktop->getPid(), 1));
   EXPECT_NE(std::string::npos, launcherStub::decodedFrames(desktop->getPid())[0].find(
                                    R"(["password","Qz,Xv\"Kp/42"])"))
       << "the launcher gets it whole";
}

TEST_F(DesktopInstanceTest, PostLoginKeepsTheSessionEnvironment)
{
   auto desktop = started(5);
   const auto postLogin = [](const std::string &envs) {
      return "<Request name=\"p\" id=\"1\"><StartProcess><DesktopId>5</DesktopId>"
             "<ProcessName>PostLogin</ProcessName><ProcessPath>/bin/true</ProcessPath>"
             "<ConnectionId>1</ConnectionId>" +
             envs + "</StartProcess></Request>";
   };
   const std::string withEnvs =
       postLogin("<DesktopEnvs><USER>vlktest</USER><LANG>C</LANG></DesktopEnvs>");
   const std::string withoutEnvs = postLogin("");

   EXPECT_TRUE(desktop->actionProgram(JsonOf(withoutEnvs)));
   EXPECT_EQ("", desktop->getUserName());
   EXPECT_TRUE(desktop->actionProgram(JsonOf(withEnvs)));
   EXPECT_EQ("vlktest", desktop->getUserName());
   EXPECT_EQ("C", desktop->getDesktopEnvs().get<std::string>("LANG"));
   EXPECT_TRUE(log_.has("actionProgram: user vlktest logged in."));

   // A request that does not parse is logged and still sent.
   EXPECT_TRUE(desktop->actionProgram("{not json"));
   EXPECT_TRUE(log_.has("actionProgram: Parse ptree json error, cause:"));
   ASSERT_TRUE(launcherStub::waitFor([&] {
      return launcherStub::rawFrames(desktop->getPid()).find("{not json") != std::string::npos;
   }));
   EXPECT_EQ("vlktest", desktop->getUserName());
}

TEST_F(DesktopInstanceTest, WithoutAPipeNothingIsSent)
{
   DesktopInstance desktop(6, DESKTOP_TYPE_MANAGED, "", "");
   EXPECT_FALSE(desktop.actionProgram(R"({"Request":{}})"));
   EXPECT_TRUE(log_.has("actionCommon: Invalid pipe connection to seatKeeper"));
}

TEST_F(DesktopInstanceTest, AnExitStopsTheDesktopEndsItsGroupAndDestroysIt)
{
   auto desktop = started(9);
   ASSERT_TRUE(manager_->addDesktop(desktop));
   const pid_t pid = desktop->getPid();
   const pid_t child = launcherStub::child(pid);
   ASSERT_TRUE(launcherStub::waitFor([&] { return desktop->getGroupId() == pid; }));
   launcherStub::exitWith(pid, 3);

   ASSERT_TRUE(loop_.pumpUntil([&] { return !manager_->getDesktop(9); }));
   EXPECT_EQ(DESKTOP_STOPPED, desktop->getStatus());
   EXPECT_EQ(-1, desktop->getGroupId());
   EXPECT_TRUE(launcherStub::waitFor([&] { return launcherStub::ended(child); }))
       << "the launcher's group got SIGTERM";
   EXPECT_TRUE(log_.has("virtual void Desktop::DesktopInstance::onExitCb(): Seat keeper 9 exit."));
   EXPECT_TRUE(log_.has("destroyDesktop: desktop 9 already stopped, destroy it."));
   EXPECT_TRUE(log_.has("<Notify name=\"DesktopDestroyed\"><DesktopId>9</DesktopId></Notify>"));
}

TEST_F(DesktopInstanceTest, ASpareThatEndsOnlyLeavesTheSpareList)
{
   auto spare = started(0);
   manager_->addPrelaunched(spare);
   launcherStub::exitWith(spare->getPid(), 0);
   ASSERT_TRUE(loop_.pumpUntil([&] { return manager_->prelaunchedCount() == 0; }));
   EXPECT_TRUE(log_.waitFor("OnDesktopErrorCb: The desktop 0 already destroyed.",
                            std::chrono::seconds(5)));
   EXPECT_FALSE(log_.has("DesktopDestroyed"));
}

TEST_F(DesktopInstanceTest, StopPassesThroughStopping)
{
   auto desktop = started(4);
   desktop->stop(false, 0);
   EXPECT_EQ(DESKTOP_STOPPING, desktop->getStatus());
   desktop->stop(false, 0); // already stopping: nothing
   desktop->stop(true, 2000);
   EXPECT_EQ(DESKTOP_STOPPED, desktop->getStatus());
   EXPECT_EQ(-1, desktop->getPid());
}

// Stopped at once after its start, before the launcher's watch has run: the wait ends when the
// launcher is reaped, never at the kill timeout with its pid left behind.
TEST_F(DesktopInstanceTest, AStopRightAfterTheStartReapsTheLauncher)
{
   for (int round = 0; round < 5; round++) {
      auto desktop = std::make_shared<DesktopInstance>(4, DESKTOP_TYPE_MANAGED, "", "");
      ASSERT_TRUE(desktop->start(kScript, {}));
      desktop->stop(true, 2000);
      EXPECT_EQ(-1, desktop->getPid()) << "round " << round;
      EXPECT_FALSE(log_.has("force quit")) << "round " << round;
      EXPECT_EQ(DESKTOP_STOPPED, desktop->getStatus());
   }
}

TEST_F(DesktopInstanceTest, OnlyRunningDesktopsWithAnIdAreReportedReady)
{
   auto spare = started(0);
   spare->notifyDesktopReady();
   auto stopped = std::make_shared<DesktopInstance>(3, DESKTOP_TYPE_MANAGED, "", "");
   ASSERT_TRUE(manager_->addDesktop(stopped));
   stopped->notifyDesktopReady();
   loop_.pumpFor(std::chrono::milliseconds(100));
   EXPECT_FALSE(log_.has("NotifyDesktopReady"));

   const std::string magic(40, 'M');
   std::ofstream(CommonUtils::kDesktopMagicPath) << magic;
   const std::string token = CommonUtils::GenerateDesktopToken("5", magic);
   ASSERT_EQ(40u, token.size());
   auto desktop = started(5);
   ASSERT_TRUE(manager_->addDesktop(desktop));
   desktop->notifyDesktopReady();
   ASSERT_TRUE(loop_.pumpUntil([&] { return log_.has("Send IPC message:"); }));
   EXPECT_TRUE(log_.has("notifyDesktopReady: Notify desktop 5 is ready"));
   EXPECT_TRUE(log_.has("<Notify name=\"DesktopReady\"><DesktopId>5</DesktopId><XDisplay>:102"
                        "</XDisplay><XAuthority>/var/velkor/orbagent/xauth/.xauth:102"
                        "</XAuthority><Token>*****</Token></Notify>"))
       << log_.text();
   EXPECT_FALSE(log_.has(token)) << "the token is never logged";
}

TEST_F(DesktopInstanceTest, TheConsoleDesktopHasNoLauncherAndGivesNoNumberBack)
{
   {
      DesktopInstance console(UNMAPPED_CONSOLE_ID, DESKTOP_TYPE_CONSOLE, "0", "vlktest");
      EXPECT_EQ(DESKTOP_RUNNING, console.getStatus());
      EXPECT_EQ(0, console.getDisplay());
      EXPECT_EQ("/var/velkor/orbagent/xauth/.xauth:0", console.getXauthority());
      EXPECT_EQ("ID: 18446744073709551615, Type: 0, Display: 0, UserName: vlktest, Status: 2, "
                "Group ID: 0\n",
                console.describe());
   }
   EXPECT_FALSE(log_.has("display number")) << log_.text();
   EXPECT_FALSE(log_.has("Freed"));
}

} // namespace
