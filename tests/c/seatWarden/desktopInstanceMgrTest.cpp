// Desktop::DesktopInstanceMgr with the launcher stub: lookups, destroying desktops in each state,
// log-level requests to every desktop, the "appScanner" program, and where spare and requested
// desktops come from within the limits of the service options.

#include "DesktopInstanceMgr.h"

#include "CommonUtils.h"
#include "agentLogLines.h"
#include "desktopPlacement.h"
#include "launcherStub.h"
#include "preference.h"
#include "serviceOptions.h"
#include "wardenTestLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Desktop;

namespace {

const std::string kLogLevelJson = R"({"Request":{"SetLogLevel":{"Level":"debug"}}})";
const std::string kDpi = R"(,"DESKTOP":{"dpisync":"1","clientdpi":"144"})";

// The JSON of a single sign-on request of that type, with the given DESKTOP member text.
std::string Sso(const std::string &type, const std::string &desktop = "")
{
   return R"({"Request":{"SSO":{"username":"vlktest","password":"pw","type":")" + type + R"("})" +
          desktop + "}}";
}

class DesktopInstanceMgrTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      std::string why;
      if (!launcherStub::install(&why)) {
         GTEST_SKIP() << why;
      }
   }
   void TearDown() override { launcherStub::emptyManager(manager_, UNMAPPED_CONSOLE_ID); }
   DesktopInstanceMgr *manager()
   {
      if (manager_ == nullptr) {
         manager_ = DesktopInstanceMgr::instance();
      }
      return manager_;
   }
   // A desktop in the table, its launcher started unless told otherwise.
   std::shared_ptr<DesktopInstance> add(uint64_t id, bool start = true,
                                        int type = DESKTOP_TYPE_MANAGED,
                                        const std::string &display = "")
   {
      manager(); // the display table first
      auto desktop = std::make_shared<DesktopInstance>(id, type, display, "");
      if (start) {
         EXPECT_TRUE(desktop->start(kStartXServerScript, {}));
         EXPECT_TRUE(launcherStub::waitStarted(desktop->getPid()));
      }
      EXPECT_TRUE(manager()->addDesktop(desktop));
      return desktop;
   }
   static void options(bool sso, bool greeter, bool vdi, int buffer, int max)
   {
      ServiceOptions &o = serviceOptions();
      o.ssoEnabled = sso;
      o.greeterEnabled = greeter;
      o.vdiMode = vdi;
      o.prelaunchBuffer = buffer;
      o.sessionMax = max;
   }
   // The launcher stubs started so far.
   static size_t launchers()
   {
      size_t n = 0;
      if (DIR *d = opendir(launcherStub::kRecordDir)) {
         while (struct dirent *e = readdir(d)) {
            n += std::string(e->d_name).find(".argv") != std::string::npos;
         }
         closedir(d);
      }
      return n;
   }

   AgentLogLines log_;
   WardenTestLoop loop_;
   DesktopInstanceMgr *manager_ = nullptr;
};

TEST_F(DesktopInstanceMgrTest, Lookups)
{
   add(3, false);
   add(UNMAPPED_CONSOLE_ID, false, DESKTOP_TYPE_CONSOLE, "0");
   auto console = add(2, false, DESKTOP_TYPE_CONSOLE, "7");
   auto first = add(1, false);
   EXPECT_EQ(console, manager()->getConsoleDesktop()) << "the first console by identifier";
   EXPECT_EQ(first, manager()->findDesktopByDisplay("101"));
   EXPECT_EQ(console, manager()->findDesktopByDisplay("7"));
   EXPECT_EQ(nullptr, manager()->findDesktopByDisplay("0101"));
   EXPECT_EQ(nullptr, manager()->getDesktop(4));
   EXPECT_FALSE(manager()->addDesktop(std::make_shared<DesktopInstance>(1, 2, "", "")));
   EXPECT_TRUE(log_.has("addDesktop: desktop 1 already exist."));
   EXPECT_EQ(first, manager()->getDesktop(1));
   EXPECT_EQ(4u, manager()->desktopCount());
   manager()->eraseDesktop(UNMAPPED_CONSOLE_ID);
   EXPECT_EQ(console, manager()->getConsoleDesktop());
   EXPECT_EQ(3u, manager()->desktopCount());
}

TEST_F(DesktopInstanceMgrTest, DestroyingInEachState)
{
   EXPECT_FALSE(manager()->destroyDesktop(9));
   EXPECT_TRUE(log_.has("destroyDesktop: desktop 9 doesn't exist."));

   auto stopping = add(4);
   stopping->stop(false, 0);
   EXPECT_TRUE(manager()->destroyDesktop(4));
   EXPECT_FALSE(log_.has("desktop 4 is still running"));
   EXPECT_EQ(stopping, manager()->getDesktop(4)) << "left to its exit";

   // A running desktop is stopped and stays until its launcher's exit destroys it.
   auto running = add(5);
   ASSERT_TRUE(CommonUtils::SetDesktopId(running->getDisplayText(), "5"));
   const pid_t launcher = running->getPid();
   EXPECT_TRUE(manager()->destroyDesktop(5));
   EXPECT_TRUE(log_.has("destroyDesktop: desktop 5 is still running, stop it."));
   EXPECT_TRUE(launcherStub::waitFor([&] { return running->getPid() == -1; }));
   EXPECT_TRUE(launcherStub::ended(launcher));
   EXPECT_EQ(running, manager()->getDesktop(5));
   EXPECT_FALSE(log_.has("<DesktopId>5</DesktopId>"));
   running.reset();
   ASSERT_TRUE(loop_.pumpUntil([&] { return !manager()->getDesktop(5); }));
   EXPECT_TRUE(log_.has("desktop 5 already stopped, destroy it."));
   EXPECT_TRUE(log_.has("<Notify name=\"DesktopDestroyed\"><DesktopId>5</DesktopId></Notify>"));
   EXPECT_EQ("", CommonUtils::GetDesktopId(":101")) << "its desktop-identifier file is gone";
   EXPECT_TRUE(log_.waitFor("Freed dispaly number: 101.", std::chrono::seconds(5)));
}

TEST_F(DesktopInstanceMgrTest, LogLevelGoesToEveryDesktopInOrder)
{
   EXPECT_TRUE(manager()->actionLogLevel(kLogLevelJson)) << "no desktops";
   auto one = add(1);
   add(5, false);
   add(2, false);
   auto three = add(3);
   EXPECT_FALSE(manager()->actionLogLevel(kLogLevelJson));
   for (const auto &desktop : {one, three}) {
      ASSERT_TRUE(launcherStub::waitFrames(desktop->getPid(), 1));
      EXPECT_EQ(std::to_string(kLogLevelJson.size()) +
                    R"( [["Request",[["SetLogLevel",[["Level","debug"]]]]]])",
                launcherStub::decodedFrames(desktop->getPid())[0]);
   }
   const std::string text = log_.text();
   const size_t two = text.find("actionLogLevel: Failed to actionLogLevel at desktop 2\n");
   const size_t five = text.find("actionLogLevel: Failed to actionLogLevel at desktop 5\n");
   ASSERT_NE(std::string::npos, two);
   ASSERT_NE(std::string::npos, five);
   EXPECT_LT(two, five) << "ascending identifiers";
   EXPECT_EQ(2u, log_.count("Failed to actionLogLevel"));
}

TEST_F(DesktopInstanceMgrTest, RequestsToUnknownDesktopsFail)
{
   EXPECT_FALSE(manager()->actionProgram(4, kLogLevelJson));
   EXPECT_TRUE(log_.has("actionProgram: desktop 4 doesn't exist."));
}

// The scanner installed among the agent's programs (the overlay keeps the machine's /usr/lib).
std::string InstallScanner(const std::string &name, const char *mode = "0755",
                           const char *owner = "root")
{
   const std::string path = std::string("/usr/lib/velkor/orbagent/bin/") + name;
   EXPECT_EQ("", peerOutputTrimmed("mkdir -p /usr/lib/velkor/orbagent/bin && install -m " +
                                   std::string(mode) + " -o " + owner + " " + IDLE_PROCESS + " " +
                                   path + " 2>&1"));
   return path;
}

TEST_F(DesktopInstanceMgrTest, AppScannerRunsOnce)
{
   const std::string scanner = InstallScanner("appScanner");
   EXPECT_FALSE(manager()->startProgram(1, 2, "other", scanner, {}, false));
   EXPECT_TRUE(log_.has("startProgram: Invalid process other to be started."));
   EXPECT_TRUE(manager()->startProgram(1, 2, "appScanner", scanner, {"--comm", "scan"}, true));
   EXPECT_TRUE(manager()->startProgram(0, 3, "appScanner", scanner, {}, false));
   EXPECT_TRUE(log_.has("startProgram: appScanner is running , return."));
   // The tests' PID namespace holds only their own processes.
   EXPECT_TRUE(launcherStub::waitFor([] { return peerOutputTrimmed("pgrep -x scan") != ""; }));
   const std::string pids = peerOutputTrimmed("pgrep -x scan");
   ASSERT_EQ(std::string::npos, pids.find('\n')) << "one appScanner: " << pids;
   kill(std::stoi(pids), SIGTERM);
}

TEST_F(DesktopInstanceMgrTest, AppScannerComesOnlyFromTheAgentsRootOwnedPrograms)
{
   // Root's own shell would run whatever the request's parameters say.
   peerOutputTrimmed("mkdir -p /usr/lib/velkor/orbagent/bin && "
                     "ln -sfn /bin/sh /usr/lib/velkor/orbagent/bin/shell");
   const struct {
      std::string path;
      const char *why;
   } cases[] = {
       {"/bin/sh", "not a program of /usr/lib/velkor/orbagent/"},
       {IDLE_PROCESS, "not a program of /usr/lib/velkor/orbagent/"},
       {"/usr/lib/velkor/orbagent/bin/shell", "not a program of /usr/lib/velkor/orbagent/"},
       {"/usr/lib/velkor/orbagent/../../../bin/sh", "not a program of /usr/lib/velkor/orbagent/"},
       {InstallScanner("othersScanner", "0755", "65534"), ""},
       {InstallScanner("groupScanner", "0775"), ""},
       {"/usr/lib/velkor/orbagent/bin/absent", ""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      log_.clear();
      EXPECT_FALSE(manager()->startProgram(1, 2, "appScanner", c.path,
                                           {"-c", "touch /run/scanner-ran"}, false));
      EXPECT_TRUE(log_.has("startProgram: appScanner " + c.path + " refused: " + c.why))
          << log_.text();
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(200));
   EXPECT_NE(0, access("/run/scanner-ran", F_OK)) << "nothing ran";
}

TEST_F(DesktopInstanceMgrTest, SparesFillTheBufferWithinTheLimit)
{
   options(false, true, false, 2, 3);
   DesktopInstanceMgr::PrelaunchDesktop(manager());
   ASSERT_TRUE(loop_.pumpUntil([&] {
      return log_.has("Already reach session buffer count, no need to prelauch more.");
   }));
   EXPECT_EQ(2u, manager()->prelaunchedCount());
   ASSERT_TRUE(launcherStub::waitFor([] { return launchers() == 2; }));
   std::vector<std::string> args = launcherStub::argv(manager()->frontPrelaunched()->getPid());
   ASSERT_EQ(11u, args.size());
   args.pop_back();
   EXPECT_EQ((std::vector<std::string>{"seatKeeper", "-m", "-c", "-x", kStartXServerScript, "-d",
                                       ":100", "-s", "0", "-p"}),
             args);

   // Two desktops taken by requests and one spare left reach the limit of 3.
   add(7, false);
   add(8, false);
   manager()->removePrelaunched(manager()->frontPrelaunched());
   DesktopInstanceMgr::PrelaunchDesktop(manager());
   loop_.pumpFor(std::chrono::milliseconds(100));
   EXPECT_TRUE(log_.has("prepareDesktop:Already reach session max count, no need to prelauch more."));
   EXPECT_EQ(1u, manager()->prelaunchedCount());
}

TEST_F(DesktopInstanceMgrTest, NoSparesUnlessTheOptionsAskForThem)
{
   struct Case {
      bool sso, greeter, vdi;
      const char *line;
   };
   const Case cases[] = {
       {true, true, true, "as SSO enabled, vlkGreeter enabled, vdiMode true."},
       {true, false, false, "as SSO enabled, vlkGreeter disabled, vdiMode false."},
       {false, true, true, "as SSO disabled, vlkGreeter enabled, vdiMode true."},
   };
   for (const Case &c : cases) {
      options(c.sso, c.greeter, c.vdi, 1, 50);
      DesktopInstanceMgr::PrelaunchDesktop(manager());
      EXPECT_TRUE(log_.has(std::string("PrelaunchDesktop: no need to prelaunch desktop ") + c.line))
          << c.line;
   }
   loop_.pumpFor(std::chrono::milliseconds(50));
   EXPECT_EQ(0u, manager()->prelaunchedCount());
   EXPECT_EQ(0u, launchers());

   // Without single sign-on and the own greeter, spares are XDMCP desktops.
   options(false, false, true, 1, 50);
   DesktopInstanceMgr::PrelaunchDesktop(nullptr);
   EXPECT_TRUE(log_.has("PrelaunchDesktop: Invalid desktop mamanger."));
   DesktopInstanceMgr::PrelaunchDesktop(manager());
   ASSERT_EQ(1u, manager()->prelaunchedCount());
   EXPECT_EQ(DESKTOP_TYPE_XDMCP, manager()->frontPrelaunched()->getType());
   const pid_t spare = manager()->frontPrelaunched()->getPid();
   ASSERT_TRUE(launcherStub::waitStarted(spare));
   std::vector<std::string> args = launcherStub::argv(spare);
   args.resize(4);
   EXPECT_EQ((std::vector<std::string>{"seatKeeper", "-g", "-c", "-x"}), args);
}

TEST_F(DesktopInstanceMgrTest, RequestedDesktopsWithinTheLimits)
{
   options(true, true, true, 1, 50);
   EXPECT_TRUE(manager()->createDesktopInstance(5, false, "smartcard", nullptr));
   auto desktop = manager()->getDesktop(5);
   ASSERT_TRUE(desktop);
   ASSERT_TRUE(launcherStub::waitStarted(desktop->getPid()));
   std::vector<std::string> args = launcherStub::argv(desktop->getPid());
   args.resize(4);
   EXPECT_EQ((std::vector<std::string>{"seatKeeper", "-r", "smartcard", "-x"}), args);
   EXPECT_EQ("5", CommonUtils::GetDesktopId(":100"));

   EXPECT_FALSE(manager()->createDesktopInstance(5, false, "", nullptr));
   EXPECT_TRUE(log_.has("prepareDesktop: Fail to prepare desktop, desktop 5 has existed."));
   EXPECT_FALSE(manager()->createDesktopInstance(6, false, "", nullptr));
   EXPECT_TRUE(log_.has("prepareDesktop: In VDI mode, creating an additional desktop(6) is "
                        "forbidden."));

   options(true, true, false, 1, 2);
   EXPECT_TRUE(manager()->createDesktopInstance(6, false, "", nullptr));
   EXPECT_FALSE(manager()->createDesktopInstance(7, false, "", nullptr));
   EXPECT_TRUE(log_.has("Already reach session max count, failed to start a new desktop: 7."));
   EXPECT_EQ(2u, manager()->desktopCount());
}

TEST_F(DesktopInstanceMgrTest, NoDisplayNumberLeft)
{
   Preference_DisableUserPreferences();
   Preference_SetFromString("Desktop.displayNumberMax=100", true);
   options(true, true, false, 1, 50);
   EXPECT_TRUE(manager()->createDesktopInstance(5, false, "", nullptr));
   EXPECT_FALSE(manager()->createDesktopInstance(6, false, "", nullptr));
   EXPECT_TRUE(log_.has("Failed to create desktop: 6."));
   EXPECT_EQ(nullptr, manager()->getDesktop(6));
   EXPECT_EQ(1u, manager()->desktopCount());
}

TEST_F(DesktopInstanceMgrTest, VdiModeMapsTheUnmappedConsole)
{
   options(true, true, true, 1, 50);
   auto console = add(UNMAPPED_CONSOLE_ID, false, DESKTOP_TYPE_CONSOLE, "0");
   EXPECT_FALSE(manager()->handleSso(5, Sso("password", kDpi)))
       << "the console desktop has no pipe for the credentials";
   EXPECT_TRUE(log_.has("actionCommon: Invalid pipe connection to seatKeeper"));
   EXPECT_TRUE(log_.has("prepareDesktop: Umapped console desktop found, map it to ID: 5"));
   EXPECT_EQ(console, manager()->getDesktop(5));
   EXPECT_EQ(nullptr, manager()->getDesktop(UNMAPPED_CONSOLE_ID));
   EXPECT_EQ(5u, console->getId());
   EXPECT_EQ("5", CommonUtils::GetDesktopId(":0"));
   EXPECT_EQ("CLIENTDPI=144\nDPISYNC=1\n",
             peerOutput("cat /var/velkor/vlk_desktop/vlk_dpisync.0"));
   ASSERT_TRUE(loop_.pumpUntil([&] { return log_.has("<IsConsole>true</IsConsole>"); }));
   EXPECT_EQ(0u, launchers());
}

TEST_F(DesktopInstanceMgrTest, WithoutSingleSignOnRequestsTakeRunningSpares)
{
   options(false, true, true, 1, 50); // "-s": no spares
   DesktopInstanceMgr::PrelaunchDesktop(manager());
   EXPECT_EQ(0u, manager()->prelaunchedCount());
   EXPECT_TRUE(manager()->handleSso(5, Sso("password")));
   EXPECT_TRUE(log_.has("No prelaunched desktop found, launch one."));
   auto desktop = manager()->getDesktop(5);
   ASSERT_TRUE(desktop);
   ASSERT_TRUE(launcherStub::waitStarted(desktop->getPid()));
   EXPECT_EQ("-r", launcherStub::argv(desktop->getPid())[1]);
   manager()->eraseDesktop(5);
   desktop.reset();

   options(false, false, true, 1, 50); // "-s -g": one spare
   DesktopInstanceMgr::PrelaunchDesktop(manager());
   auto spare = manager()->frontPrelaunched();
   ASSERT_TRUE(spare);
   EXPECT_TRUE(manager()->handleSso(6, Sso("password", kDpi)));
   EXPECT_TRUE(log_.has("A prelaunched desktop found."));
   EXPECT_EQ(spare, manager()->getDesktop(6));
   EXPECT_EQ(6u, spare->getId());
   EXPECT_EQ(0u, manager()->prelaunchedCount());
   EXPECT_EQ("6", CommonUtils::GetDesktopId(spare->getDisplayText()));
   ASSERT_TRUE(loop_.pumpUntil([&] { return log_.has("<DesktopId>6</DesktopId>"); }));
   EXPECT_TRUE(log_.has("<IsXdmcp>true</IsXdmcp>"));
   ASSERT_TRUE(loop_.pumpUntil([&] { return log_.has("Already reach session max count"); }));
   launcherStub::waitFor([] { return false; }, std::chrono::milliseconds(100));
   EXPECT_TRUE(launcherStub::decodedFrames(spare->getPid()).empty()) << "no credentials sent";
}

// The agent must hear of every desktop it asked for: a spare whose launcher ends while a request
// takes it is either not taken (the request gets a desktop of its own) or reported destroyed,
// never left stopped in the table.
TEST_F(DesktopInstanceMgrTest, ASpareThatEndsWhileARequestTakesItIsNeverLeftUnreported)
{
   options(false, false, true, 1, 50); // "-s -g": one spare
   DesktopInstanceMgr::PrelaunchDesktop(manager());
   auto spare = manager()->frontPrelaunched();
   ASSERT_TRUE(spare);
   const pid_t launcher = spare->getPid();
   ASSERT_TRUE(launcherStub::waitStarted(launcher));
   setSpareChosenHook([launcher](const std::shared_ptr<DesktopInstance> &chosen) {
      launcherStub::exitWith(launcher, 3);
      launcherStub::waitFor([&chosen] { return chosen->getStatus() == DESKTOP_STOPPED; });
   });
   EXPECT_TRUE(manager()->handleSso(7, Sso("password")));
   setSpareChosenHook(nullptr);
   ASSERT_EQ(DESKTOP_STOPPED, spare->getStatus());
   // The exit's handling runs on the main loop.
   ASSERT_TRUE(loop_.pumpUntil([&] { return log_.has("OnDesktopErrorCb: The desktop "); }));
   loop_.pumpFor(std::chrono::milliseconds(200));
   auto desktop = manager()->getDesktop(7);
   if (desktop != nullptr) {
      EXPECT_NE(spare, desktop);
      EXPECT_EQ(DESKTOP_RUNNING, desktop->getStatus());
   } else {
      EXPECT_TRUE(log_.has("<Notify name=\"DesktopDestroyed\"><DesktopId>7</DesktopId>"));
   }
   EXPECT_NE(spare, manager()->frontPrelaunched()) << "the ended spare left the spare list";
}

// A launcher busy with its shutdown can take seconds to end: a destroy request only starts
// stopping it, and its end then destroys the desktop.
TEST_F(DesktopInstanceMgrTest, DestroyingARunningDesktopDoesNotWaitForItsLauncher)
{
   const std::string ignore = std::string(launcherStub::kRecordDir) + "/ignore-sigterm";
   mkdir(launcherStub::kRecordDir, 0755);
   std::ofstream(ignore).close();
   auto desktop = add(8);
   unlink(ignore.c_str());
   const pid_t launcher = desktop->getPid();
   EXPECT_TRUE(manager()->destroyDesktop(8));
   EXPECT_FALSE(launcherStub::ended(launcher)) << "the request waited for the launcher";
   EXPECT_EQ(DESKTOP_STOPPING, desktop->getStatus());
   EXPECT_TRUE(manager()->destroyDesktop(8)) << "a stopping desktop is left alone";
   desktop.reset();
   // SIGKILL after the stop time-out, then the exit's handling.
   ASSERT_TRUE(loop_.pumpUntil(
       [&] { return log_.has("<Notify name=\"DesktopDestroyed\"><DesktopId>8</DesktopId>"); }));
   EXPECT_TRUE(launcherStub::ended(launcher));
   EXPECT_EQ(nullptr, manager()->getDesktop(8));
}

TEST_F(DesktopInstanceMgrTest, SingleSignOnLaunchesADesktopPerRequest)
{
   struct Case {
      const char *type;
      bool forwarded;
   };
   const Case cases[] = {{"smartcard", false}, {"doviran", false}, {"password", true}};
   options(true, true, false, 1, 50);
   uint64_t id = 1;
   for (const Case &c : cases) {
      ASSERT_TRUE(manager()->handleSso(id, Sso(c.type))) << c.type;
      auto desktop = manager()->getDesktop(id++);
      ASSERT_TRUE(desktop);
      ASSERT_TRUE(launcherStub::waitStarted(desktop->getPid()));
      std::vector<std::string> args = launcherStub::argv(desktop->getPid());
      args.resize(4);
      EXPECT_EQ((std::vector<std::string>{"seatKeeper", "-m", "-r", c.type}), args);
      if (c.forwarded) {
         ASSERT_TRUE(launcherStub::waitFrames(desktop->getPid(), 1));
      } else {
         launcherStub::waitFor([] { return false; }, std::chrono::milliseconds(100));
         EXPECT_TRUE(launcherStub::decodedFrames(desktop->getPid()).empty()) << c.type;
      }
   }
   // A request for a desktop that exists only goes down its pipe.
   ASSERT_TRUE(manager()->handleSso(1, Sso("password")));
   ASSERT_TRUE(launcherStub::waitFrames(manager()->getDesktop(1)->getPid(), 1));
   EXPECT_EQ(3u, launchers());
}

TEST_F(DesktopInstanceMgrTest, AnUnknownTypeTakesARunningSpareButNotAStartingOne)
{
   options(true, true, false, 1, 50);
   auto starting = std::make_shared<DesktopInstance>(0, DESKTOP_TYPE_MANAGED, "", "");
   starting->setStatus(DESKTOP_STARTING);
   manager()->addPrelaunched(starting);
   EXPECT_TRUE(manager()->handleSso(5, Sso("fingerprint")));
   EXPECT_TRUE(log_.has("No prelaunched desktop found, launch one."));
   auto launched = manager()->getDesktop(5);
   ASSERT_TRUE(launched);
   ASSERT_TRUE(launcherStub::waitStarted(launched->getPid()));
   EXPECT_EQ("fingerprint", launcherStub::argv(launched->getPid())[3]);
   manager()->removePrelaunched(starting);

   auto spare = std::make_shared<DesktopInstance>(0, DESKTOP_TYPE_MANAGED, "", "");
   ASSERT_TRUE(spare->start(kStartXServerScript, {"-c"}));
   manager()->addPrelaunched(spare);
   EXPECT_TRUE(manager()->handleSso(6, Sso("fingerprint")));
   EXPECT_EQ(spare, manager()->getDesktop(6));
}

TEST_F(DesktopInstanceMgrTest, DpiTextsWithControlCharactersAreRefused)
{
   for (const char *text : {"", "144", "1.5", "-1 x"}) {
      EXPECT_TRUE(dpiTextAllowed(text)) << text;
   }
   for (const char *text : {"144\n", "1\nDESKTOPID=9", "\t", "a\x7f"}) {
      EXPECT_FALSE(dpiTextAllowed(text)) << text;
   }
   options(true, true, true, 1, 50);
   EXPECT_FALSE(manager()->handleSso(
       5, Sso("password", R"(,"DESKTOP":{"dpisync":"1","clientdpi":"144\nDESKTOPID=9"})")));
   EXPECT_TRUE(log_.has("handleSso: Refused the DPI settings of desktop 5: control characters."));
   EXPECT_EQ(nullptr, manager()->getDesktop(5));
   EXPECT_EQ(0u, launchers());
   EXPECT_FALSE(manager()->handleSso(5, "{not json"));
   EXPECT_TRUE(log_.has("handleSso: Parse json error, cause:"));
}

} // namespace
