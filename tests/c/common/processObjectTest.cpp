// ProcessObject and RdeProcess against real children: argv[0], environment changes (seen in
// /proc), standard input and output, SIGTERM escalating to SIGKILL, exit callbacks, restarts
// and the client-drive unmount (through a recording fusermount first on PATH).

#include "ProcessObject.h"
#include "RdeProcess.h"

#include "agentLogLines.h"
#include "peerCommand.h"
#include "scratchDir.h"
#include "waitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

std::string Link(const std::string &path)
{
   char buf[256];
   const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
   return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// The NUL-separated entries of a /proc file.
std::vector<std::string> ProcEntries(const std::string &path)
{
   const std::string all = ReadFile(path);
   std::vector<std::string> entries;
   std::string item;
   std::istringstream in(all);
   while (std::getline(in, item, '\0')) {
      entries.push_back(item);
   }
   return entries;
}

// The descriptors a process holds open (its /proc/PID/fd, listed by the peer ls), sorted.
std::vector<int> OpenFds(const std::string &proc)
{
   std::istringstream listing(peerOutput("ls " + proc + "/fd"));
   std::vector<int> fds;
   for (int fd; listing >> fd;) {
      fds.push_back(fd);
   }
   std::sort(fds.begin(), fds.end());
   return fds;
}

// A pipe whose write end is handed to children as their output.
struct OutputPipe {
   int r = -1;
   int w = -1;
   std::string seen;
   OutputPipe()
   {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) == 0) {
         r = fds[0];
         w = fds[1];
      }
   }
   ~OutputPipe()
   {
      close(r);
      close(w);
   }
   // Reads until the text holds needle; false after the limit.
   bool waitFor(const std::string &needle, milliseconds limit = milliseconds(5000))
   {
      const auto end = Clock::now() + limit;
      while (seen.find(needle) == std::string::npos) {
         const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
         struct pollfd p = {r, POLLIN, 0};
         if (left <= 0 || poll(&p, 1, int(left)) <= 0) {
            return false;
         }
         char buf[512];
         const ssize_t n = read(r, buf, sizeof buf);
         if (n > 0) {
            seen.append(buf, size_t(n));
         }
      }
      return true;
   }
};

// Counts the callbacks; a test may slow the exit callback down.
class CountingProcess : public ProcessObject {
 public:
   CountingProcess(const std::string &name, int flag, int outputFd)
       : ProcessObject(name, 1, flag, outputFd)
   {
   }
   ~CountingProcess() override { shutdown(); }
   void onStarted() override { started++; }
   void onExitCb() override
   {
      exitEntered = true;
      std::this_thread::sleep_for(exitDelay);
      exits++;
      if (finished != nullptr) {
         *finished = true;
      }
   }
   std::atomic<int> started{0};
   std::atomic<int> exits{0};
   std::atomic<bool> exitEntered{false};
   milliseconds exitDelay{0};
   std::atomic<bool> *finished = nullptr;
};

class ProcessObjectTest : public ::testing::Test {
 protected:
   AgentLogLines log_;
};

TEST_F(ProcessObjectTest, ArgvZeroIsTheNameAndTheEnvironmentIsChanged)
{
   setenv("VLK_REMOVED_VAR", "1", 1);
   setenv("VLK_REPLACED_VAR", "old", 1);
   ProcessObject p("myHelper", 7, 0, -1);
   ASSERT_TRUE(p.start("sleep", {"30"},
                       {"VLK_SET_VAR=a=b", "VLK_REMOVED_VAR", "VLK_REPLACED_VAR=new",
                        "VLK_SESSION_TOKEN=hunter2"},
                       0));
   const std::string proc = "/proc/" + std::to_string(p.getPid());
   ASSERT_TRUE(WaitUntil([&] { return Link(proc + "/exe").find("sleep") != std::string::npos; }));
   EXPECT_EQ("myHelper 30", peerOutputTrimmed("ps -o args= -p " + std::to_string(p.getPid())));
   const std::vector<std::string> env = ProcEntries(proc + "/environ");
   auto has = [&](const std::string &e) { return std::find(env.begin(), env.end(), e) != env.end(); };
   EXPECT_TRUE(has("VLK_SET_VAR=a=b"));
   EXPECT_TRUE(has("VLK_REPLACED_VAR=new"));
   EXPECT_FALSE(has("VLK_REPLACED_VAR=old"));
   EXPECT_EQ(env.end(), std::find_if(env.begin(), env.end(), [](const std::string &e) {
                return e.rfind("VLK_REMOVED_VAR", 0) == 0;
             }));
   EXPECT_TRUE(has("VLK_SESSION_TOKEN=hunter2"));
   EXPECT_TRUE(log_.has("Proc(myHelper), pid(-1), rid(7), flg(0): Add param: 30"));
   EXPECT_TRUE(log_.has("Add env: VLK_SESSION_TOKEN=*****"));
   EXPECT_FALSE(log_.has("hunter2")) << "secret-looking values are never logged";
   EXPECT_TRUE(log_.has("Add env: VLK_SET_VAR=a=b"));
   p.stop(true, 2000);
   EXPECT_EQ(-1, p.getPid());
   EXPECT_TRUE(log_.waitFor("killed by signal 15", milliseconds(2000)));
   unsetenv("VLK_REMOVED_VAR");
   unsetenv("VLK_REPLACED_VAR");
}

TEST_F(ProcessObjectTest, StartingARunningObjectStartsNoSecondChild)
{
   CountingProcess p("twice", 0, -1);
   ASSERT_TRUE(p.start("sleep", {"30"}, {}, 0));
   const int pid = p.getPid();
   EXPECT_TRUE(p.start("sleep", {"31"}, {}, 0));
   EXPECT_EQ(pid, p.getPid());
   EXPECT_TRUE(log_.has("start: The process twice(" + std::to_string(pid) +
                        ") have been already running."));
   EXPECT_TRUE(WaitUntil([&] { return p.started == 1; }));
   EXPECT_TRUE(p.restart());
   EXPECT_NE(pid, p.getPid());
   EXPECT_TRUE(WaitUntil([&] { return p.started == 2 && p.exits == 1; }));
}

TEST_F(ProcessObjectTest, AChildIgnoringSigtermIsKilledAtTheTimeout)
{
   OutputPipe out;
   ProcessObject p("stubborn", 3, 0, out.w);
   ASSERT_TRUE(p.start("sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"}, {},
                       0));
   ASSERT_TRUE(out.waitFor("ready"));
   const auto started = Clock::now();
   p.stop(true, 300);
   const auto took = Clock::now() - started;
   EXPECT_GE(took, milliseconds(300));
   EXPECT_LT(took, milliseconds(900));
   EXPECT_EQ(-1, p.getPid());
   EXPECT_TRUE(log_.has("Stop timeout after 300, force quit."));
   EXPECT_FALSE(log_.has("Move forward after force stop"));
   EXPECT_TRUE(log_.has("killed by signal 9"));
}

TEST_F(ProcessObjectTest, StopWithoutWaitAndStopWhenIdle)
{
   ProcessObject p("quick", 4, 0, -1);
   p.stop(false, 2000);
   EXPECT_TRUE(log_.has("Proc(quick), pid(-1), rid(4), flg(0): The process already exited, need "
                        "not stop."));
   ASSERT_TRUE(p.start("sleep", {"30"}, {}, 0));
   const auto started = Clock::now();
   p.stop(false, 2000);
   EXPECT_LT(Clock::now() - started, milliseconds(100));
   EXPECT_TRUE(WaitUntil([&] { return p.getPid() == -1; }));
   EXPECT_TRUE(log_.has("killed by signal 15"));
}

TEST_F(ProcessObjectTest, AMissingProgramExitsWith255AndTheExitCallbackRuns)
{
   CountingProcess p("missing", 0, -1);
   ASSERT_TRUE(p.start("/nonexistent/vlk-no-such-program", {}, {}, 0));
   ASSERT_TRUE(WaitUntil([&] { return p.exits == 1; }));
   EXPECT_EQ(-1, p.getPid());
   EXPECT_TRUE(log_.has("Process missing("));
   EXPECT_TRUE(log_.has(") exited, status=255"));
}

TEST_F(ProcessObjectTest, TheExitObserverSeesTheWaitStatusOfEachEnd)
{
   struct Case {
      const char *script;
      int status;
   };
   const Case cases[] = {
       {"exit 0", 0},
       {"exit 3", 3 << 8},
       {"kill -KILL $$", SIGKILL},
   };
   ProcessObject p("ender", 1, 0, -1);
   EXPECT_EQ(-1, p.lastWaitStatus());
   std::atomic<int> seen{0};
   std::atomic<int> seenStatus{-2};
   p.setExitObserver([&] {
      seenStatus = p.lastWaitStatus();
      seen++;
   });
   for (const Case &c : cases) {
      const int before = seen.load();
      ASSERT_TRUE(p.start("sh", {"-c", c.script}, {}, 0)) << c.script;
      ASSERT_TRUE(WaitUntil([&] { return seen.load() == before + 1; })) << c.script;
      EXPECT_EQ(c.status, seenStatus.load()) << c.script;
      EXPECT_EQ(c.status, p.lastWaitStatus()) << c.script;
      EXPECT_TRUE(WaitUntil([&] { return p.getPid() == -1; })) << c.script;
   }
}

TEST_F(ProcessObjectTest, OutputGoesToTheGivenDescriptorOrIsInherited)
{
   OutputPipe out;
   ProcessObject redirected("talker", 1, 0, out.w);
   ASSERT_TRUE(redirected.start("sh", {"-c", "echo to-out; echo to-err >&2"}, {}, 0));
   EXPECT_TRUE(out.waitFor("to-out\nto-err\n"));

   ProcessObject inherited("quiet", 1, 0, -1);
   ASSERT_TRUE(inherited.start("sleep", {"30"}, {}, 0));
   const std::string proc = "/proc/" + std::to_string(inherited.getPid());
   ASSERT_TRUE(WaitUntil([&] { return Link(proc + "/exe").find("sleep") != std::string::npos; }));
   EXPECT_EQ(Link("/proc/self/fd/1"), Link(proc + "/fd/1"));
   EXPECT_EQ(Link("/proc/self/fd/2"), Link(proc + "/fd/2"));
}

TEST_F(ProcessObjectTest, StandardInputTextIsSentOncePerSetting)
{
   OutputPipe out;
   RdeProcess p("tray", 9, out.w);
   p.setStdinStr("tok123\n");
   ASSERT_TRUE(p.start("sh", {"-c", "read line; echo \"got:$line\""}, {}, 2));
   EXPECT_TRUE(out.waitFor("got:tok123\n"));
   ASSERT_TRUE(WaitUntil([&] { return p.getPid() == -1; }));
   ASSERT_TRUE(p.start("sh", {"-c", "timeout 1 cat; echo '|end'"}, {}, 2));
   EXPECT_TRUE(out.waitFor("|end"));
   EXPECT_EQ("got:tok123\n|end\n", out.seen) << "no second text";
   EXPECT_FALSE(log_.has("tok123"));
}

TEST_F(ProcessObjectTest, PipeEndsDoNotLeakIntoOtherChildren)
{
   ProcessObject a("first", 1, 2, -1);
   ProcessObject b("second", 2, 2, -1);
   ASSERT_TRUE(a.start("sleep", {"30"}, {}, 2));
   ASSERT_TRUE(b.start("sleep", {"30"}, {}, 2));
   const std::string procA = "/proc/" + std::to_string(a.getPid());
   const std::string procB = "/proc/" + std::to_string(b.getPid());
   // Each child has its descriptors in place once it runs sleep.
   for (const std::string &proc : {procA, procB}) {
      ASSERT_TRUE(WaitUntil([&] { return Link(proc + "/exe").find("sleep") != std::string::npos; }));
   }
   const std::string pipeA = Link(procA + "/fd/0");
   ASSERT_EQ(0u, pipeA.rfind("pipe:", 0)) << pipeA;
   for (const int fd : OpenFds(procB)) {
      EXPECT_NE(pipeA, Link(procB + "/fd/" + std::to_string(fd))) << "fd " << fd;
   }
}

TEST_F(ProcessObjectTest, AChildKeepsOnlyItsStandardDescriptorsAndTheInheritedOnes)
{
   // Descriptors this process opened without close-on-exec, as a library might.
   int stray[2];
   ASSERT_EQ(0, pipe(stray));
   int kept[2];
   ASSERT_EQ(0, pipe2(kept, O_CLOEXEC));
   OutputPipe out;
   ProcessObject p("keeper", 1, 2, out.w);
   p.setInheritedFds({kept[0]});
   ASSERT_TRUE(p.start("sleep", {"30"}, {}, 2));
   const std::string proc = "/proc/" + std::to_string(p.getPid());
   ASSERT_TRUE(WaitUntil([&] { return Link(proc + "/exe").find("sleep") != std::string::npos; }));
   // /proc shows the new program from the start of the exec, while its loader still holds the
   // libraries it opens: the listing is read until it settles; a leaked descriptor never goes.
   const std::vector<int> expected{0, 1, 2, kept[0]};
   std::vector<int> fds;
   EXPECT_TRUE(WaitUntil([&] {
      fds = OpenFds(proc);
      return fds == expected;
   }));
   EXPECT_EQ(expected, fds);
   EXPECT_EQ(Link("/proc/self/fd/" + std::to_string(kept[0])),
             Link(proc + "/fd/" + std::to_string(kept[0])));
   for (const int fd : {stray[0], stray[1], kept[0], kept[1]}) {
      close(fd);
   }
}

TEST_F(ProcessObjectTest, WritingToAChildThatClosedItsInputFailsWithEpipe)
{
   OutputPipe out;
   ProcessObject p("closer", 1, 2, out.w);
   ASSERT_TRUE(p.start("sh", {"-c", "exec 0<&-; echo closed; sleep 30"}, {}, 2));
   ASSERT_TRUE(out.waitFor("closed"));
   EXPECT_FALSE(p.pipeSend("anyone?"));
   EXPECT_TRUE(log_.has("Failed to send message, error(Broken pipe)."));
   ProcessObject none("none", 1, 0, -1);
   EXPECT_FALSE(none.pipeSend("x"));
   EXPECT_TRUE(log_.has("Proc(none), pid(-1), rid(1), flg(0): Can't get the stdin."));
}

// A directory first on PATH with a fusermount that records its arguments, and HOME in it.
class RecordingFusermount {
 public:
   RecordingFusermount()
   {
      std::ofstream(dir_ / "fusermount")
          << "#!/bin/sh\necho \"$@\" >> " << (dir_ / "calls") << "\n";
      chmod((dir_ / "fusermount").c_str(), 0755);
      oldPath_ = getenv("PATH");
      oldHome_ = getenv("HOME") != nullptr ? getenv("HOME") : "";
      setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
      setenv("HOME", dir_.path().c_str(), 1);
   }
   ~RecordingFusermount()
   {
      setenv("PATH", oldPath_.c_str(), 1);
      setenv("HOME", oldHome_.c_str(), 1);
   }
   std::string calls() const { return ReadFile(dir_ / "calls"); }
   const std::string &dir() const { return dir_.path(); }

 private:
   ScratchDir dir_;
   std::string oldPath_;
   std::string oldHome_;
};

TEST_F(ProcessObjectTest, ClientDriveHelperUnmountsOnEveryExit)
{
   RecordingFusermount fuse;
   {
      RdeProcess p("CDRServer", 5, -1);
      ASSERT_TRUE(p.start("true", {}, {}, 0));
      ASSERT_TRUE(WaitUntil([&] { return !fuse.calls().empty(); }));
      EXPECT_EQ("-u -z " + fuse.dir() + "/tsclient\n", fuse.calls());
      ASSERT_TRUE(WaitUntil([&] { return p.getPid() == -1; }));
      ASSERT_TRUE(p.start("true", {}, {}, 0));
      ASSERT_TRUE(WaitUntil([&] { return fuse.calls().size() > 30; }));
   }
   std::string once = "-u -z " + fuse.dir() + "/tsclient\n";
   EXPECT_EQ(once + once, fuse.calls());

   RdeProcess other("OtherHelper", 6, -1);
   ASSERT_TRUE(other.start("true", {}, {}, 0));
   ASSERT_TRUE(log_.waitFor("OtherHelper", milliseconds(2000)));
   std::this_thread::sleep_for(milliseconds(200));
   EXPECT_EQ(once + once, fuse.calls()) << "only the client-drive helper unmounts";
}

TEST_F(ProcessObjectTest, RestartsOfAnUnexecutableProgramArePaced)
{
   auto p = std::make_unique<RdeProcess>("broken", 8, -1);
   p->setRestartFlag(true);
   ASSERT_TRUE(p->start("/nonexistent/vlk-broken", {}, {}, 0));
   std::this_thread::sleep_for(milliseconds(2500));
   const size_t exits = log_.count("exited, status=255");
   EXPECT_GE(exits, 2u);
   EXPECT_LE(exits, 4u) << "about one start a second";
   EXPECT_GE(log_.count("onExitCb Process broken will restart at onExitCb"), 1u);
   const auto started = Clock::now();
   p.reset();
   EXPECT_LT(Clock::now() - started, milliseconds(2500)) << "a pending restart is dropped";
}

TEST_F(ProcessObjectTest, DestructionWaitsForARunningExitCallback)
{
   auto p = std::make_unique<CountingProcess>("slowExit", 0, -1);
   std::atomic<bool> finished{false};
   p->exitDelay = milliseconds(300);
   p->finished = &finished;
   ASSERT_TRUE(p->start("true", {}, {}, 0));
   ASSERT_TRUE(WaitUntil([&] { return p->exitEntered.load(); }));
   p.reset();
   EXPECT_TRUE(finished) << "the callback ended before the object went";
   EXPECT_TRUE(log_.has("The process already exited, need not stop."));
}

} // namespace
