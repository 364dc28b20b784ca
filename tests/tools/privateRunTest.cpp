// tools/privateRun.py: the installed tree at its real paths, a test account whose printed
// password logs in through PAM, private system directories that leave the machine untouched,
// the command's exit status passed on, and the run command's checks on the installed tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "caseName.h"
#include "peerCommand.h"
#include "privateRun.h"

namespace {

// Unique per test binary run, so helpers running at once never meet.
const std::string kAccount = "vlkrun" + std::to_string(getpid() % 100000);

class PrivateRunTest : public StagedRunTest {
 protected:
   std::string runInside(const std::string &script, const std::string &stage) const
   {
      return runPrivately(stage, {kAccount}, script);
   }
};

struct InsideCase {
   const char *name;
   const char *script; // $ACCOUNT names the test account
   const char *expected;
};

const InsideCase kInsideCases[] = {
    {"installed programs at their paths",
     "test -x /usr/lib/velkor/orbagent/SeatWarden/seatWarden &&"
     " test -x /usr/lib/velkor/orbagent/VelkorFlarnServer/PacketFerry &&"
     " test -x /usr/lib/velkor/demo/demoHost && test -f /etc/velkor/xserver.conf && echo found",
     "found\n"},
    {"a module of a directory linked into /usr",
     "test -f /lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null ||"
     " gcc -print-multiarch)/security/libpamvlksetenv.so && echo found",
     "found\n"},
    {"the printed password logs the account in",
     "cut -d' ' -f2 /run/velkor-run/account | pamtester login $ACCOUNT authenticate 2>&1 |"
     " tail -1; stat -c %a /run/velkor-run/account",
     "Password: pamtester: successfully authenticated\n600\n"},
    {"the account's home is private", "stat -c %U /home/$ACCOUNT", nullptr},
    {"the display host runs on the installed library",
     "ldd /usr/lib/velkor/demo/demoLibraryHost | grep -o '=> [^ ]*libvlkFlarnRec[^ ]*'",
     "=> /usr/lib/velkor/orbagent/VelkorFlarnServer/libvlkFlarnRec.so.0\n"},
    {"fresh agent directories with the install's folders",
     "findmnt -n -o FSTYPE /var/velkor; findmnt -n -o FSTYPE /var/log/velkor; ls -A /var/velkor;"
     " stat -c '%U %a' /var/log/velkor/flarnProxy",
     "tmpfs\ntmpfs\norbagent\nvlkflarn 750\n"},
    {"the install's service accounts", "getent passwd vlkflarn vlkdm | cut -d: -f1,6,7",
     "vlkflarn:/nonexistent:/usr/sbin/nologin\nvlkdm:/var/velkor/orbagent/vlkdm:/usr/sbin/"
     "nologin\n"},
    {"loopback only", "ip -o link show | cut -d: -f2 | tr -d ' '", "lo\n"},
};

TEST_F(PrivateRunTest, InsideThePrivateSystem)
{
   for (const InsideCase &c : kInsideCases) {
      SCOPED_TRACE(c.name);
      const std::string script = "ACCOUNT=" + kAccount + "; " + c.script;
      const std::string out = runInside(script, install_.dir());
      const std::string banner = "account " + kAccount + " password ";
      ASSERT_EQ(out.rfind(banner, 0), 0u) << out;
      const std::string rest = out.substr(out.find('\n') + 1);
      const std::string expected = c.expected != nullptr ? c.expected : kAccount + "\n";
      EXPECT_EQ(rest, expected + "status=0\n");
   }
}

TEST_F(PrivateRunTest, TheMachineKeepsItsOwnAccountsAndDirectories)
{
   struct stat before;
   const bool varVelkorBefore = stat("/var/velkor", &before) == 0;
   const std::string passwdBefore = peerOutput("sha256sum /etc/passwd /etc/shadow");
   const std::string out = runInside(
       "mkdir -p /var/velkor/orbagent && touch /var/velkor/orbagent/ipc.magic /etc/velkor/probe"
       " /home/$ACCOUNT/probe /var/tmp/vlkrun-probe /usr/lib/velkor/probe && echo made",
       install_.dir());
   ASSERT_NE(out.find("made\nstatus=0\n"), std::string::npos) << out;
   EXPECT_EQ(peerOutput("sha256sum /etc/passwd /etc/shadow"), passwdBefore);
   EXPECT_EQ(peerOutput("getent passwd " + kAccount), "");
   struct stat st;
   EXPECT_EQ(stat("/var/velkor", &st) == 0, varVelkorBefore);
   EXPECT_NE(stat("/var/velkor/orbagent/ipc.magic", &st), 0);
   EXPECT_NE(stat("/etc/velkor/probe", &st), 0);
   EXPECT_NE(stat(("/home/" + kAccount).c_str(), &st), 0);
   EXPECT_NE(stat("/var/tmp/vlkrun-probe", &st), 0);
   EXPECT_NE(stat("/usr/lib/velkor", &st), 0);
}

TEST_F(PrivateRunTest, TheCommandsStatusIsTheRunsStatus)
{
   EXPECT_NE(runInside("exit 3", install_.dir()).find("\nstatus=3\n"), std::string::npos);
}

TEST_F(PrivateRunTest, TheRunCommandsChecksPassOnTheInstalledTree)
{
#ifdef VLK_INSTRUMENTED_DRIVER
   GTEST_SKIP() << "Xorg cannot load this build's instrumented driver through the script";
#endif
   const std::string out = runInside(std::string(DEMO_CHILD_ENV) + " /usr/bin/python3 " +
                                         shellQuote(VLK_SOURCE_DIR "/tools/demo.py") + " " +
                                         shellQuote(VLK_BINARY_DIR) + " --installed --once --out " +
                                         shellQuote(install_.dir() + "/out"),
                                     install_.dir());
   const std::string expected[] = {
       // The greeter road.
       "the greeter runs as vlkdm on :",
       "a wrong password is refused; the greeter's picture changed in ",
       "the right password starts the account's session (its xterm runs as: " + kAccount + ")\n",
       "the logout script ran\n",
       "after the logout a fresh greeter comes up\n",
       // The single sign-on road.
       "the session's xterm runs as: " + kAccount + "\n",
       "a viewer with an unknown token is refused by the front proxy",
       "the viewer connects through flarnProxy: wss://127.0.0.1:22443/",
       "viewer: match: ",
       "the viewer connects through flarnProxy, its data over Tolm through packetFerry",
       "viewer: connected: 1920x1080 \"velkor demo\" over tolm\n",
       "the viewer came back into its session with its cookie\n",
       "agent: desktop 1: client came back with its cookie",
       "left running: nothing; desktop magic file: gone",
       // The recording, and its replay to a second viewer.
       "ffprobe reads desktop1-screen0-1.mp4: h264 1920x1080, ",
       "the second viewer's picture matches the last recorded one\n",
   };
   for (const std::string &line : expected) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
   }
   // What a reader would take for errors: Xlib's line for the driver's extension, the desktop
   // manager's own standard output (kept in its log), ffmpeg's warnings, internal result names
   // without words.
   const char *const noise[] = {
       "extension \"VELKOR_CTRL\" missing", "clampDisplayNumberConfig", "[image2 @", "[mov,mp4",
       "the connection ended: ZNXCONNECT_",
   };
   for (const char *text : noise) {
      EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
   }
   EXPECT_NE(out.find("\nstatus=0\n"), std::string::npos) << out;
}

TEST_F(PrivateRunTest, TheTreesStayWhereTheyLieWritableOnlyInTheBuildTree)
{
   // A stage in /tmp, which the private system replaces, is bound back over its path.
   StagedInstall hidden("/tmp/vlkrunStage.XXXXXX", {"agent"});
   ASSERT_EQ(hidden.error(), "");
   const std::string probe = VLK_BINARY_DIR "/tests/tools/privateRunProbe";
   unlink(probe.c_str());
   const bool sourceHidden = std::string(VLK_SOURCE_DIR).rfind("/tmp/", 0) == 0 ||
                             std::string(VLK_SOURCE_DIR).rfind("/run/", 0) == 0;
   const std::string out = runInside(
       "test -x /usr/lib/velkor/orbagent/SeatWarden/seatWarden && test -d " +
           shellQuote(hidden.dir()) + " && test -r " +
           shellQuote(VLK_SOURCE_DIR "/tools/privateRun.py") + " && touch " + shellQuote(probe) +
           " && echo shown; touch " + shellQuote(VLK_SOURCE_DIR "/privateRunProbe") +
           " 2>/dev/null && echo source-writable",
       hidden.dir());
   EXPECT_NE(out.find("shown\n"), std::string::npos) << out;
   struct stat st;
   EXPECT_EQ(stat(probe.c_str(), &st), 0) << "a write into the build tree did not stay";
   unlink(probe.c_str());
   if (sourceHidden) {
      EXPECT_EQ(out.find("source-writable"), std::string::npos) << out;
   } else {
      unlink(VLK_SOURCE_DIR "/privateRunProbe");
   }
}

struct RefusedStage {
   const char *name;
   const char *stage;
   const char *reason;
};

const RefusedStage kRefusedStages[] = {
    {"a colon the overlay options cannot carry", "/var/tmp/a:b/stage", "cannot carry"},
    {"a comma the overlay options cannot carry", "/var/tmp/a,b/stage", "cannot carry"},
    {"under the private /usr itself", "/usr/local/vlkrun-stage", "lies under /usr"},
};

TEST_F(PrivateRunTest, AStageThatCannotWorkIsRefusedWithTheReasonBeforeAnythingRuns)
{
   const std::string runner =
       "/usr/bin/python3 " + shellQuote(VLK_SOURCE_DIR "/tools/privateRun.py");
   for (const RefusedStage &c : kRefusedStages) {
      SCOPED_TRACE(c.name);
      const std::string checked =
          peerOutput(runner + " --check " + shellQuote(c.stage) + " 2>&1; echo status=$?");
      EXPECT_NE(checked.find(c.reason), std::string::npos) << checked;
      EXPECT_NE(checked.find("status=1"), std::string::npos) << checked;
      const std::string out = runInside("echo ran", c.stage);
      EXPECT_NE(out.find(c.reason), std::string::npos) << out;
      EXPECT_EQ(out.find("ran"), std::string::npos) << out;
      EXPECT_EQ(out.find("status=0"), std::string::npos) << out;
   }
   EXPECT_EQ(
       peerOutput(runner + " --check " + shellQuote(install_.dir()) + " 2>&1; echo status=$?"),
       "status=0\n");
}

// The run as tools/run starts it once it has built and staged (it execs this command), in a
// session of its own without a terminal, as setsid or a CI job runs it: once its output holds
// `line` the signal goes to its process group (group) or to the first process alone. The whole
// output, the exit status and whether any process of the group outlived the run; when the output
// held the printed connect command ("nsenter --all --target PID ...") by then: whether PID
// descends from the run, and that command's output and status.
struct StoppedRun {
   std::string out;
   int status = -1;
   bool left = false;
   pid_t target = -1;
   bool targetIsTheRuns = false;
   std::string entered;
};

// The parent process id of pid, -1 when it is gone.
pid_t parentOf(pid_t pid)
{
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   std::string line;
   while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
         return static_cast<pid_t>(std::stol(line.substr(5)));
      }
   }
   return -1;
}

bool descendsFrom(pid_t pid, pid_t ancestor)
{
   // Bounded: a pid chain is never this deep.
   for (int depth = 0; depth < 64 && pid > 1; depth++) {
      pid = parentOf(pid);
      if (pid == ancestor) {
         return true;
      }
   }
   return false;
}

// The connect command the run printed, run as a user runs it from the machine while the run
// still serves, but watching for 2 seconds instead of until Ctrl-C.
void checkEntry(pid_t run, StoppedRun *stopped)
{
   const std::string intro = "connect with:\n", last = "--watch-s 0\n";
   const size_t from = stopped->out.find(intro);
   const size_t to = from != std::string::npos ? stopped->out.find(last, from) : from;
   if (to == std::string::npos) {
      return;
   }
   std::string command = stopped->out.substr(from + intro.size(), to - from - intro.size());
   for (size_t at; (at = command.find("\\\n")) != std::string::npos;) {
      command.replace(at, 2, " ");
   }
   const std::string prefix = "nsenter --all --target ";
   const size_t at = command.find(prefix);
   if (at == std::string::npos) {
      return;
   }
   stopped->target = static_cast<pid_t>(std::atol(command.c_str() + at + prefix.size()));
   if (stopped->target <= 1) {
      return;
   }
   stopped->targetIsTheRuns = descendsFrom(stopped->target, run);
   stopped->entered = peerOutput(std::string(DEMO_CHILD_ENV) + " timeout 60 " + command +
                                 "--watch-s 2 2>&1; echo status=$?");
}

StoppedRun runThenStop(const std::string &stage, const std::string &line, int sig, bool group)
{
   StoppedRun run;
   const std::string command =
       std::string(DEMO_CHILD_ENV) + " exec /usr/bin/python3 " +
       shellQuote(VLK_SOURCE_DIR "/tools/privateRun.py") + " " + shellQuote(stage) + " --account " +
       kAccount + " -- " + "/usr/bin/python3 " + shellQuote(VLK_SOURCE_DIR "/tools/demo.py") + " " +
       shellQuote(VLK_BINARY_DIR) + " --installed --out " + shellQuote(stage + "/out") + " 2>&1";
   int out[2];
   if (pipe2(out, O_CLOEXEC) != 0) {
      return run;
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
   posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
   posix_spawnattr_t attr;
   posix_spawnattr_init(&attr);
   posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
   const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
   pid_t pid = -1;
   const int spawned =
       posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char **>(argv), environ);
   posix_spawn_file_actions_destroy(&actions);
   posix_spawnattr_destroy(&attr);
   close(out[1]);
   if (spawned != 0) {
      close(out[0]);
      return run;
   }
   // Bounded: the run's own checks take well under these limits.
   const auto signalBy = std::chrono::steady_clock::now() + std::chrono::seconds(100);
   const auto endBy = signalBy + std::chrono::seconds(90);
   bool signalled = false;
   char buf[4096];
   while (std::chrono::steady_clock::now() < endBy) {
      if (!signalled && run.out.find(line) != std::string::npos) {
         checkEntry(pid, &run);
         kill(group ? -pid : pid, sig);
         signalled = true;
      }
      if (!signalled && std::chrono::steady_clock::now() > signalBy) {
         break;
      }
      struct pollfd p = {out[0], POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
         const ssize_t n = read(out[0], buf, sizeof buf);
         if (n <= 0) {
            break;
         }
         run.out.append(buf, size_t(n));
      }
   }
   close(out[0]);
   // The output's end may come a moment before the run's own exit: give it up to 10 s.
   const auto exitBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   pid_t ended = waitpid(pid, &run.status, WNOHANG);
   while (ended == 0 && std::chrono::steady_clock::now() < exitBy) {
      poll(nullptr, 0, 50);
      ended = waitpid(pid, &run.status, WNOHANG);
   }
   if (ended != pid) {
      kill(-pid, SIGKILL);
      waitpid(pid, &run.status, 0);
      run.status = -1;
   } else {
      run.status = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : 128 + WTERMSIG(run.status);
   }
   run.left = kill(-pid, 0) == 0 || errno != ESRCH;
   return run;
}

struct StopCase {
   const char *name;
   const char *when; // the line of the run's output after which the signal goes
   int sig;
   bool group;          // to the run's process group, else to its first process alone
   int status;          // the run's exit status
   const char *stopped; // its line on the stop request
   const char *absent;  // what the run must not reach after the stop
   const char *verdict; // the last line
   bool entry;          // the output holds the command that enters the run's private system
};

const StopCase kStopCases[] = {
    // Once the printed connect command is complete (its last option).
    {"a group SIGINT while it serves", "--watch-s 0\n", SIGINT, true, 0,
     "SIGINT: stopping in order",
     // What was not asked for is not run: after the stop no recording is checked.
     "== the recording", "verdict: 16 checks passed (relay 1, greeter 8, single sign-on 7)\n",
     true},
    {"a SIGTERM to the run alone during the checks", "the greeter runs as", SIGTERM, false, 130,
     "SIGTERM: stopping in order", "== the agent: single sign-on",
     "verdict: stopped by SIGTERM before every check ran; 3 checks passed (relay 1, greeter 2)\n",
     false},
};

class PrivateRunStopTest : public PrivateRunTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(PrivateRunStopTest, TheRunStopsInOrderWithItsVerdictAndLeavesNothing)
{
#ifdef VLK_INSTRUMENTED_DRIVER
   GTEST_SKIP() << "Xorg cannot load this build's instrumented driver through the script";
#endif
   const StopCase &c = GetParam();
   const StoppedRun run = runThenStop(install_.dir(), c.when, c.sig, c.group);
   EXPECT_EQ(run.status, c.status) << run.out;
   EXPECT_NE(run.out.find(c.stopped), std::string::npos) << run.out;
   EXPECT_NE(run.out.find("the agent ended with status 0; left running: nothing; desktop magic "
                          "file: gone"),
             std::string::npos)
       << run.out;
   EXPECT_EQ(run.out.find(c.absent), std::string::npos) << run.out;
   const size_t verdict = run.out.rfind("\nverdict: ");
   ASSERT_NE(verdict, std::string::npos) << run.out;
   EXPECT_EQ(run.out.substr(verdict + 1), c.verdict);
   EXPECT_FALSE(run.left) << "a process of the run outlived it";
   if (c.entry) {
      // The command names this run's private system, not whichever demoAgent is newest.
      ASSERT_GT(run.target, 1) << run.out;
      EXPECT_TRUE(run.targetIsTheRuns) << run.target << " is no process of the run";
      EXPECT_NE(run.entered.find("connected: 1920x1080 \"velkor demo\""), std::string::npos)
          << run.entered;
      EXPECT_NE(run.entered.find("\nstatus=0\n"), std::string::npos) << run.entered;
   }
}

INSTANTIATE_TEST_SUITE_P(Stops, PrivateRunStopTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase> &param) {
                            return CaseName(param.param.name);
                         });

struct RunOption {
   const char *name;
   const char *command; // under tools/
   const char *args;
   int status;
   const char *out;
   const char *err;
};

const RunOption kRunOptions[] = {
    {"run: help", "run", "--help", 0, "usage: tools/run [--once] [--udp]\n", ""},
    {"run: an unknown option", "run", "--once --bogus", 2, "",
     "tools/run: unknown option '--bogus'\n"},
    {"test: help", "test", "--help", 0, "usage: tools/test [all|plain|asan|tsan]\n", ""},
    {"test: an unknown build", "test", "--bogus", 2, "", "tools/test: unknown build '--bogus'\n"},
    {"test: two builds", "test", "plain asan", 2, "", "tools/test: one build at most\n"},
};

TEST(RunCommandTest, HelpAndUnknownOptionsAreAnsweredBeforeAnythingIsBuilt)
{
   // Copies of the commands alone: one that went on would find nothing to install or build.
   char scratch[] = VLK_STAGE_PARENT "/runCommand.XXXXXX";
   ASSERT_NE(mkdtemp(scratch), nullptr);
   const std::string tools = std::string(scratch) + "/tools";
   ASSERT_EQ(peerOutput("mkdir " + shellQuote(tools) + " && cp " +
                        shellQuote(VLK_SOURCE_DIR "/tools/run") + " " +
                        shellQuote(VLK_SOURCE_DIR "/tools/test") + " " + shellQuote(tools) +
                        " && echo copied"),
             "copied\n");
   for (const RunOption &c : kRunOptions) {
      SCOPED_TRACE(c.name);
      const std::string run = "bash " + shellQuote(tools + "/" + c.command) + " " + c.args;
      const std::string out = peerOutput(run + " 2>/dev/null; echo status=$?");
      const std::string err = peerOutput(run + " 2>&1 >/dev/null");
      EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
      EXPECT_NE(out.find("status=" + std::to_string(c.status) + "\n"), std::string::npos) << out;
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
      EXPECT_EQ(err.find("usage: ") != std::string::npos, c.status != 0) << err;
   }
   peerOutput("rm -rf " + shellQuote(scratch));
}

TEST(RunCommandTest, ATreeOtherAccountsCannotEnterIsOpenedAtItsRootOrRefused)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "the check is made for root, who can run programs as other accounts";
   }
   // Copies of the command: in a folder of mode 0700, as mkdtemp makes it, and in a folder
   // below one. One that went on would find nothing to install or build.
   char scratch[] = VLK_STAGE_PARENT "/closedTree.XXXXXX";
   ASSERT_NE(mkdtemp(scratch), nullptr);
   const std::string below = std::string(scratch) + "/tree";
   for (const std::string &tree : {below, std::string(scratch)}) {
      ASSERT_EQ(peerOutput("mkdir -p " + shellQuote(tree + "/tools") + " && cp " +
                           shellQuote(VLK_SOURCE_DIR "/tools/test") + " " +
                           shellQuote(tree + "/tools") + " && echo copied"),
                "copied\n");
   }
   // Closed above the checkout: refused, nothing changed.
   const std::string refused = "bash " + shellQuote(below + "/tools/test") + " plain";
   EXPECT_EQ(peerOutput(refused + " >/dev/null 2>&1; echo status=$?"), "status=2\n");
   const std::string err = peerOutput(refused + " 2>&1 >/dev/null");
   EXPECT_EQ(err.rfind("tools/test: other accounts cannot enter " + below, 0), 0u) << err;
   EXPECT_EQ(peerOutput("ls " + shellQuote(below)), "tools\n") << "nothing was built";
   EXPECT_EQ(peerOutput("stat -c %a " + shellQuote(scratch)), "700\n");
   // Closed at its own root: opened for passing through, and the command goes on.
   const std::string opened = peerOutput(
       "bash " + shellQuote(std::string(scratch) + "/tools/test") + " plain 2>&1 >/dev/null");
   EXPECT_EQ(opened.rfind("tools/test: other accounts may now pass through " +
                              std::string(scratch) + " (o+x)",
                          0),
             0u)
       << opened;
   EXPECT_EQ(opened.find("cannot enter"), std::string::npos) << opened;
   EXPECT_EQ(peerOutput("stat -c %a " + shellQuote(scratch)), "701\n");
   peerOutput("rm -rf " + shellQuote(scratch));
}

} // namespace
