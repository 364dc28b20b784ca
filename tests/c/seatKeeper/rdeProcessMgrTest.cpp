// The desktop manager's requests against real helper processes (/bin/sleep): environment and
// argv as seen in /proc, restarts of monitored helpers, stops by connection id, the order of
// request kinds, single sign-on masking, malformed documents, and the pipe thread's refresh of
// a desktop identifier of "0".

#include "RdeProcessMgr.h"
#include "launcherState.h"
#include "pipeReceiver.h"

#include "logCapture.h"
#include "privateSystemDirs.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

template <typename Cond> bool WaitUntil(Cond cond, milliseconds limit = milliseconds(5000))
{
   const auto end = Clock::now() + limit;
   while (!cond()) {
      if (Clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(milliseconds(10));
   }
   return true;
}

// The NUL-separated entries of a /proc file of pid.
std::vector<std::string> ProcEntries(int pid, const char *file)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
   std::vector<std::string> entries;
   std::string entry;
   while (std::getline(in, entry, '\0')) {
      entries.push_back(entry);
   }
   return entries;
}

bool Has(const std::vector<std::string> &list, const std::string &item)
{
   return std::find(list.begin(), list.end(), item) != list.end();
}

// A StartProcess document as the desktop manager writes it: string leaves, '/' escaped.
std::string StartRequest(const std::string &name, int connectionId, const char *monitor,
                         const std::string &extra = "")
{
   std::string json = "{\"Request\":{\"<xmlattr>\":{\"name\":\"StartProcess\",\"id\":\"1\"},"
                      "\"StartProcess\":{\"DesktopId\":\"5\",\"ProcessName\":\"" +
                      name +
                      "\",\"ProcessPath\":\"\\/bin\\/sleep\","
                      "\"ProcessParams\":{\"Param\":\"30\"},"
                      "\"DesktopEnvs\":{\"FOO\":\"bar\",\"LANG\":\"C\"},"
                      "\"ConnectionId\":\"" +
                      std::to_string(connectionId) + "\"";
   if (monitor != nullptr) {
      json += ",\"Monitor\":\"" + std::string(monitor) + "\"";
   }
   return json + "}" + extra + "}}";
}

std::string StopRequest(const std::string &name, int connectionId)
{
   return "{\"Request\":{\"StopProcess\":{\"DesktopId\":\"5\",\"ProcessName\":\"" + name +
          "\",\"ConnectionId\":\"" + std::to_string(connectionId) + "\"}}}";
}

class RdeProcessMgrTest : public ::testing::Test {
 protected:
   void SetUp() override { launcher::setDesktopId("5"); }

   int pidOf(const std::string &name)
   {
      auto p = manager_.find(name);
      return p == nullptr ? -1 : p->getPid();
   }

   LogCapture log_;
   RdeProcessMgr manager_{-1};
};

TEST_F(RdeProcessMgrTest, AStartedHelperGetsItsArgumentsEnvironmentAndDesktopId)
{
   manager_.handleRequest(StartRequest("sleeper", 11, nullptr));
   const int pid = pidOf("sleeper");
   ASSERT_GT(pid, 0) << log_.lines();
   ASSERT_TRUE(WaitUntil([&] { return ProcEntries(pid, "cmdline").size() == 2; }));
   ASSERT_TRUE(WaitUntil([&] { return Has(ProcEntries(pid, "environ"), "FOO=bar"); }));
   EXPECT_EQ((std::vector<std::string>{"sleeper", "30"}), ProcEntries(pid, "cmdline"));
   const std::vector<std::string> env = ProcEntries(pid, "environ");
   EXPECT_TRUE(Has(env, "FOO=bar"));
   EXPECT_TRUE(Has(env, "LANG=C"));
   EXPECT_TRUE(Has(env, "VLK_DESKTOP_ID=5"));
   EXPECT_NE(std::string::npos, log_.lines().find("RdeProcessMgr->startProcess Start process "
                                                  "sleeper\n"));
   EXPECT_EQ(11, manager_.find("sleeper")->requestId());
}

TEST_F(RdeProcessMgrTest, TheRequestMayNotHandARootHelperLoaderOrInterpreterVariables)
{
   const std::string envs = "{\"LD_PRELOAD\":\"\\/tmp\\/x.so\",\"GCONV_PATH\":\"\\/tmp\","
                            "\"PYTHONSTARTUP\":\"\\/tmp\\/s.py\",\"BASH_ENV\":\"\\/tmp\\/e\","
                            "\"BASH_FUNC_ls%%\":\"() { id; }\",\"PATH\":\"\\/tmp\",\"KEEP\":"
                            "\"LD_PRELOAD=1\"}";
   std::string json = StartRequest("sleeper", 12, nullptr);
   json.replace(json.find("{\"FOO\""),
                json.find("}", json.find("{\"FOO\"")) - json.find("{\"FOO\"") + 1, envs);
   manager_.handleRequest(json);
   const int pid = pidOf("sleeper");
   ASSERT_GT(pid, 0) << log_.lines();
   ASSERT_TRUE(WaitUntil([&] { return Has(ProcEntries(pid, "environ"), "KEEP=LD_PRELOAD=1"); }));
   for (const std::string &entry : ProcEntries(pid, "environ")) {
      for (const char *name :
           {"LD_PRELOAD=", "GCONV_PATH=", "PYTHONSTARTUP=", "BASH_ENV=", "BASH_FUNC_"}) {
         EXPECT_NE(0u, entry.find(name)) << entry;
      }
   }
   // The launcher's own search path stays.
   const char *path = getenv("PATH");
   EXPECT_EQ(path != nullptr,
             Has(ProcEntries(pid, "environ"), std::string("PATH=") + (path ? path : "")));
   EXPECT_FALSE(Has(ProcEntries(pid, "environ"), "PATH=/tmp"));
   EXPECT_NE(std::string::npos,
             log_.lines().find("handleStartProcess: LD_PRELOAD from the request is not passed "
                               "to sleeper"));
}

TEST_F(RdeProcessMgrTest, AProgramNamedWithoutFolderIsNotSearchedInTheRequestsPath)
{
   ScratchDir dir;
   const std::string ran = dir / "ran";
   std::ofstream(dir / "vlkPathProbe") << "#!/bin/sh\ntouch " << ran << "\n";
   ASSERT_EQ(0, chmod((dir / "vlkPathProbe").c_str(), 0755));
   std::string json = StartRequest("probe", 13, nullptr);
   json.replace(json.find("\\/bin\\/sleep"), strlen("\\/bin\\/sleep"), "vlkPathProbe");
   json.replace(json.find("\"FOO\""), 0, "\"PATH\":\"" + dir.path() + "\",");
   manager_.handleRequest(json);
   const int pid = pidOf("probe");
   if (pid > 0) {
      WaitUntil([&] { return kill(pid, 0) != 0 || ProcEntries(pid, "cmdline").empty(); });
   }
   std::this_thread::sleep_for(milliseconds(300));
   EXPECT_NE(0, access(ran.c_str(), F_OK)) << "the request's PATH chose the program";
   EXPECT_NE(std::string::npos,
             log_.lines().find("handleStartProcess: PATH from the request is not passed to probe"));
}

TEST_F(RdeProcessMgrTest, ARootPythonHelperRunsNothingFromTheRequestsHome)
{
   // Python runs the import lines of .pth files in the user site folder under HOME.
   ScratchDir home;
   const std::string ran = home / "ran";
   std::string site;
   if (FILE *p =
           popen(("HOME=" + home.path() + " /usr/bin/python3 -m site --user-site").c_str(), "r")) {
      char line[4096] = "";
      site = fgets(line, sizeof line, p) != nullptr ? line : "";
      pclose(p);
   }
   ASSERT_EQ(0u, site.find(home.path() + "/")) << site;
   site.erase(site.find_last_not_of('\n') + 1);
   ASSERT_EQ(0, system(("mkdir -p '" + site + "'").c_str()));
   std::ofstream(site + "/probe.pth") << "import os; open('" << ran << "', 'w')\n";
   std::string json = StartRequest("python", 14, nullptr);
   json.replace(json.find("\\/bin\\/sleep"), strlen("\\/bin\\/sleep"), "\\/usr\\/bin\\/python3");
   json.replace(json.find("{\"Param\":\"30\"}"), strlen("{\"Param\":\"30\"}"),
                "{\"Param\":\"-c\",\"Param\":\"import time; time.sleep(30)\"}");
   json.replace(json.find("\"FOO\""), 0, "\"HOME\":\"" + home.path() + "\",");
   manager_.handleRequest(json);
   const int pid = pidOf("python");
   ASSERT_GT(pid, 0) << log_.lines();
   // Up once its command line is its own and it sleeps.
   ASSERT_TRUE(WaitUntil([&] { return ProcEntries(pid, "cmdline").size() == 3; }));
   std::this_thread::sleep_for(milliseconds(500));
   EXPECT_NE(0, access(ran.c_str(), F_OK)) << "the request's HOME ran code as root";
   EXPECT_FALSE(Has(ProcEntries(pid, "environ"), "HOME=" + home.path()));
   manager_.handleRequest(StopRequest("python", 14));
}

TEST_F(RdeProcessMgrTest, MonitoredHelpersRestartUntilStopped)
{
   struct Case {
      const char *monitor;
      bool restarts;
   };
   const Case cases[] = {{"1", true}, {"true", true}, {"0", false}, {nullptr, false}};
   for (const Case &c : cases) {
      const std::string name = std::string("watched-") + (c.monitor ? c.monitor : "absent");
      manager_.handleRequest(StartRequest(name, 3, c.monitor));
      const int first = pidOf(name);
      ASSERT_GT(first, 0) << name;
      kill(first, SIGKILL);
      // A restart comes a second after the start at the earliest; a loaded host may add more.
      const bool restarted = WaitUntil([&] { return pidOf(name) > 0 && pidOf(name) != first; },
                                       milliseconds(c.restarts ? 20000 : 1500));
      EXPECT_EQ(c.restarts, restarted) << name << "\n" << log_.lines();
      if (restarted) {
         manager_.handleRequest(StopRequest(name, 3));
         EXPECT_TRUE(WaitUntil([&] { return pidOf(name) == -1; }, milliseconds(20000))) << name;
         std::this_thread::sleep_for(milliseconds(1500));
         EXPECT_EQ(-1, pidOf(name)) << name << ": restarted after a stop";
      }
   }
}

TEST_F(RdeProcessMgrTest, AStopBetweenAnExitAndItsRestartEndsTheRestarts)
{
   manager_.handleRequest(StartRequest("helper", 7, "1"));
   const int first = pidOf("helper");
   ASSERT_GT(first, 0);
   kill(first, SIGKILL);
   // The restart waits for a second after the start; the stop comes while nothing runs.
   ASSERT_TRUE(WaitUntil([&] { return pidOf("helper") == -1; }));
   manager_.handleRequest(StopRequest("helper", 7));
   std::this_thread::sleep_for(milliseconds(2000));
   EXPECT_EQ(-1, pidOf("helper")) << "restarted after a stop";
}

TEST_F(RdeProcessMgrTest, AStartWithoutMonitorEndsTheRestartsOfAnEarlierOne)
{
   manager_.handleRequest(StartRequest("helper", 1, "1"));
   ASSERT_GT(pidOf("helper"), 0);
   manager_.handleRequest(StartRequest("helper", 2, nullptr));
   const int second = pidOf("helper");
   ASSERT_GT(second, 0);
   kill(second, SIGKILL);
   ASSERT_TRUE(WaitUntil([&] { return pidOf("helper") != second; }));
   std::this_thread::sleep_for(milliseconds(1500));
   EXPECT_EQ(-1, pidOf("helper"));
}

TEST_F(RdeProcessMgrTest, StartsAndStopsByConnectionId)
{
   manager_.handleRequest(StartRequest("app", 1, nullptr));
   const int first = pidOf("app");
   ASSERT_GT(first, 0);

   // Another connection starts the same name: the old instance goes, a new one runs for it.
   manager_.handleRequest(StartRequest("app", 2, nullptr));
   const int second = pidOf("app");
   ASSERT_GT(second, 0);
   EXPECT_NE(first, second);
   EXPECT_NE(0, kill(first, 0));
   EXPECT_EQ(2, manager_.find("app")->requestId());

   // A stop naming another connection changes nothing.
   manager_.handleRequest(StopRequest("app", 1));
   EXPECT_EQ(second, pidOf("app"));
   manager_.handleRequest(StopRequest("nobody", 2));
   EXPECT_EQ(second, pidOf("app"));

   manager_.handleRequest(StopRequest("app", 2));
   EXPECT_EQ(-1, pidOf("app"));
   // The stopped helper keeps its entry; starting it again reuses it.
   auto kept = manager_.find("app");
   ASSERT_NE(nullptr, kept);
   manager_.handleRequest(StartRequest("app", 4, nullptr));
   EXPECT_EQ(kept, manager_.find("app"));
   EXPECT_GT(pidOf("app"), 0);
}

TEST_F(RdeProcessMgrTest, OnlyTheFirstKindOfARequestIsHandled)
{
   manager_.handleRequest(
       StartRequest("first", 1, nullptr,
                    ",\"SSO\":{\"username\":\"u\",\"password\":\"p\",\"type\":\"password\"}"));
   EXPECT_GT(pidOf("first"), 0);
   EXPECT_EQ(std::string::npos, log_.lines().find("SSO info"));
}

TEST_F(RdeProcessMgrTest, SsoRequestsAreLoggedWithoutTheirSecret)
{
   struct Case {
      const char *type;
      const char *password;
      bool skipped;
   };
   const Case cases[] = {
       {"doviran", "", true},
       {"doviran", "2468", false},
       {"password", "", false},
       {"password", "S3cret,\\\"pw", false},
   };
   for (const Case &c : cases) {
      log_.clear();
      manager_.handleRequest(std::string("{\"Request\":{\"SSO\":{\"DesktopId\":\"5\","
                                         "\"username\":\"vlktest\",\"password\":\"") +
                             c.password + "\",\"type\":\"" + c.type + "\"}}}");
      const std::string lines = log_.lines();
      EXPECT_NE(std::string::npos, lines.find("RdeProcessMgr->handleSso: SSO info : "
                                              "vlktest:****\n"))
          << lines;
      EXPECT_NE(std::string::npos, lines.find(std::string("RdeProcessMgr->SSO type: ") + c.type));
      EXPECT_EQ(c.skipped,
                lines.find("Pin code is empty, skip doviran for vlktest") != std::string::npos)
          << c.type << " " << c.password;
      if (c.password[0] != '\0') {
         EXPECT_EQ(std::string::npos, lines.find(c.password)) << lines;
      }
   }
}

TEST_F(RdeProcessMgrTest, MalformedRequestsAreLoggedAndDropped)
{
   struct Case {
      std::string json;
      const char *line;
   };
   const std::string deep = std::string(40, '[') + std::string(40, ']');
   const Case cases[] = {
       {"not json", "RdeProcessMgr->handleRequest: Parse json error, cause: "},
       {"{\"Request\":{\"StartProcess\":{\"ProcessName\":\"a\"", "Parse json error"},
       {"{\"Request\":" + deep + "}", "Parse json error"},
       {"{\"Request\":{\"Other\":{}}}", "RdeProcessMgr->Invalid request received\n"},
       {"{}", "RdeProcessMgr->Invalid request received\n"},
       {"[1,2]", "RdeProcessMgr->Invalid request received\n"},
       {"{\"Request\":{\"StartProcess\":{\"ProcessName\":\"a\",\"ProcessPath\":\"\\/bin\\/"
        "true\"}}}",
        "RdeProcessMgr->handleStartProcess: Parse ptree error, cause: "},
       {"{\"Request\":{\"StartProcess\":{\"ProcessName\":\"a\",\"ProcessPath\":\"x\","
        "\"ConnectionId\":\"one\"}}}",
        "RdeProcessMgr->handleStartProcess: Parse ptree error, cause: "},
       {"{\"Request\":{\"StartProcess\":{\"ProcessName\":\"a\",\"ProcessPath\":\"x\","
        "\"ConnectionId\":\"1\",\"Monitor\":\"yes\"}}}",
        "RdeProcessMgr->handleStartProcess: Parse ptree error, cause: "},
       {"{\"Request\":{\"StopProcess\":{\"ProcessName\":\"a\"}}}",
        "RdeProcessMgr->handleStopProcess: Parse ptree error, cause: "},
       // What a comment, an attribute or a nested element of the agent's document would be.
       {"{\"Request\":{\"StartProcess\":{\"ProcessName\":\"a\",\"ProcessPath\":\"x\","
        "\"ConnectionId\":\"1\",\"ProcessParams\":{\"p\":{\"<xmlattr>\":{\"i\":\"1\"}}}}}}",
        "RdeProcessMgr->handleStartProcess: Parse ptree error, cause: ProcessParams.p is not "
        "plain text"},
       {"{\"Request\":{\"StartProcess\":{\"ProcessName\":\"a\",\"ProcessPath\":\"x\","
        "\"ConnectionId\":\"1\",\"DesktopEnvs\":{\"A\":{\"B\":\"c\"}}}}}",
        "RdeProcessMgr->handleStartProcess: Parse ptree error, cause: DesktopEnvs.A is not "
        "plain text"},
       {"{\"Request\":{\"StartProcess\":{\"ProcessName\":\"a\",\"ProcessPath\":\"x\","
        "\"ConnectionId\":\"1\",\"DesktopEnvs\":{\"A=B\":\"c\"}}}}",
        "RdeProcessMgr->handleStartProcess: Parse ptree error, cause: DesktopEnvs.A=B is not "
        "plain text"},
       {"{\"Request\":{\"StartProcess\":{\"ProcessName\":\"a\",\"ProcessPath\":\"x\","
        "\"ConnectionId\":\"1\",\"ProcessParams\":{\"p\":\"a\\u0000b\"}}}}",
        "RdeProcessMgr->handleStartProcess: Parse ptree error, cause: ProcessParams.p is not "
        "plain text"},
   };
   for (const Case &c : cases) {
      log_.clear();
      manager_.handleRequest(c.json);
      EXPECT_NE(std::string::npos, log_.lines().find(c.line)) << c.json << "\n" << log_.lines();
   }
   EXPECT_EQ(nullptr, manager_.find("a"));
}

TEST(PipeReceiverTest, ADesktopIdOfZeroIsRefreshedAndAClosedPipeStopsTheHelpers)
{
   std::string why;
   ASSERT_TRUE(EnterPrivateSystemDirs({"/var"}, &why)) << why;
   mkdir("/var/velkor", 0755);
   mkdir("/var/velkor/vlk_desktop", 0755);
   std::ofstream("/var/velkor/vlk_desktop/vlk_desktopid.100") << "DESKTOPID=42\n";
   launcher::setDisplay(":100");
   launcher::setDesktopId("0");
   LogCapture log;

   int fds[2];
   // The helper must not hold the write end, or the pipe never closes.
   ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
   std::thread reader(pipeReceiveThread, fds[0], -1, -1);
   // Closing the write end ends the receiver, on a failed assertion too.
   struct Stop {
      int &fd;
      std::thread &thread;
      ~Stop()
      {
         if (fd >= 0) {
            close(fd);
         }
         if (thread.joinable()) {
            thread.join();
         }
      }
   } stop{fds[1], reader};
   const std::string request = StartRequest("refreshed", 9, nullptr);
   const int32_t length = static_cast<int32_t>(request.size());
   ASSERT_EQ(4, write(fds[1], &length, 4));
   ASSERT_EQ(static_cast<ssize_t>(request.size()), write(fds[1], request.data(), request.size()));
   ASSERT_TRUE(WaitUntil([&] {
      return log.lines().find("Start process refreshed") != std::string::npos;
   })) << log.lines();
   EXPECT_EQ("42", launcher::desktopId());
   EXPECT_NE(std::string::npos, log.lines().find("Refresh desktop id: 42.\n"));
   // The start's outcome, with the helper's pid, is logged after the start itself.
   int helper = -1;
   ASSERT_TRUE(WaitUntil([&] {
      std::istringstream lines(log.lines());
      std::string line;
      while (std::getline(lines, line)) {
         const size_t at = line.find("Proc(refreshed), pid(");
         if (at != std::string::npos) {
            helper = std::atoi(line.c_str() + at + 21);
            return helper > 0;
         }
      }
      return false;
   })) << log.lines();
   EXPECT_TRUE(WaitUntil([&] { return Has(ProcEntries(helper, "environ"), "VLK_DESKTOP_ID=42"); }));

   close(fds[1]);
   fds[1] = -1;
   reader.join();
   EXPECT_NE(std::string::npos, log.lines().find("Error during receive pipe message, exception: "));
   EXPECT_NE(0, kill(helper, 0)) << "the helper outlived the pipe";
}

} // namespace
