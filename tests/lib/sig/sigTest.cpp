// Signal handling in the process: initialisation, poll-loop deliveries held until Sig_Continue,
// immediate callbacks, refused requests, the crash catcher, core-dump refusals, core file names
// and the reserved address space.

#include "../../lib/file/scratchDir.h"
#include "../log/logCapture.h"
#include "preferenceInt.h"

#include "logOutputs.h"
#include "preference.h"
#include "sig.h"
#include "vlkPoll.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Registers a fresh capturing log output at debug level before each test, and logged() then reads
// its texts. Log_Exit in TearDown ends logging, so lines from one test cannot satisfy a check in
// the next and capture_ must not be used after it.
class Sig : public ::testing::Test {
 protected:
   void SetUp() override
   {
      capture_ = CaptureOutput::make(kLogOutputCustom, "capture", VLK_LOG_DEBUG);
      ASSERT_TRUE(Log_AddOutput(&capture_->header));
   }
   void TearDown() override { Log_Exit(); }
   // Matches a substring, so a test can check the fixed parts of a line around a thread id or an
   // address.
   bool logged(const std::string &text) const
   {
      for (const std::string &t : capture_->texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   CaptureOutput *capture_ = nullptr;
};

// Filled across poll-loop runs and never cleared; the test that compares its exact contents relies
// on it starting empty.
std::vector<int> gDelivered;
// The poll loop makes this call, not the signal handler, hence the null context. That is also why
// it may grow a vector, which allocates memory and would not be allowed inside a handler.
void RecordDelivery(int, siginfo_t *info, void *context, void *)
{
   EXPECT_EQ(nullptr, context);
   gDelivered.push_back(info->si_value.sival_int);
}

// Runs a fixed five rounds with an exit flag that starts false, so it also ends when nothing is
// due. That lets a test show that a held delivery does not arrive.
void RunLoopBriefly()
{
   bool exitFlag = false;
   for (int i = 0; i < 5; i++) {
      Poll_LoopTimeout(false, &exitFlag, POLL_CLASS_MAIN, 1000);
   }
}

TEST_F(Sig, SecondInitOnlyLogsAndPipeIsIgnored)
{
   Poll_InitDefault();
   EXPECT_TRUE(Sig_Init());
   EXPECT_TRUE(Sig_Init());
   EXPECT_TRUE(logged("Sig_Init already initialized \n"));
   // A null new action only queries, so the disposition is read without being changed.
   struct sigaction sa;
   sigaction(SIGPIPE, nullptr, &sa);
   EXPECT_EQ(SIG_IGN, sa.sa_handler);
   // The default action of SIGPIPE ends the process, so getting past this line is part of the
   // check.
   raise(SIGPIPE);
   raise(SIGCHLD); // caught and dropped
   raise(SIGWINCH);
}

TEST_F(Sig, PollDeliveriesWaitForContinueInOrder)
{
   Poll_InitDefault();
   Sig_Init();
   Sig_Callback(SIGUSR1, SigDispPoll, RecordDelivery, nullptr);
   for (int v : {1, 2, 3}) {
      union sigval value;
      value.sival_int = v;
      // sigqueue carries a value along with the signal, which is how RecordDelivery tells the
      // three deliveries apart; raise could not do that.
      ASSERT_EQ(0, sigqueue(getpid(), SIGUSR1, value));
      // Each is handled before the next is sent: a thread sanitizer holds signals back until the
      // thread next enters the C library, and keeps only one of each number meanwhile.
      const struct timespec pause = {0, 1000 * 1000};
      nanosleep(&pause, nullptr);
   }
   // All three signals have been sent by now, yet five rounds yield only the value 1: 2 and 3 stay
   // held until Sig_Continue is called, once for each.
   RunLoopBriefly();
   ASSERT_EQ(std::vector<int>({1}), gDelivered);
   Sig_Continue(SIGUSR1);
   RunLoopBriefly();
   ASSERT_EQ(std::vector<int>({1, 2}), gDelivered);
   Sig_Continue(SIGUSR1);
   RunLoopBriefly();
   EXPECT_EQ(std::vector<int>({1, 2, 3}), gDelivered);
   // This releases the third delivery with nothing left behind it, so the count must stay at 3.
   Sig_Continue(SIGUSR1);
   RunLoopBriefly();
   EXPECT_EQ(3u, gDelivered.size());
   // Back to default handling: a later queued delivery is dropped.
   Sig_Callback(SIGUSR1, SigDispDefault, nullptr, nullptr);
   Sig_Exit();
}

int gImmediate;
// Runs inside the signal handler, so it gets the interrupted machine context and does nothing but
// store a number.
void Immediate(int sig, siginfo_t *, void *context, void *data)
{
   EXPECT_NE(nullptr, context);
   gImmediate = sig + *static_cast<int *>(data);
}

TEST_F(Sig, ImmediateCallbackRunsInTheHandler)
{
   Poll_InitDefault();
   Sig_Init();
   // The callback keeps using this address, so the local must stay alive until the registration is
   // replaced further down.
   int data = 100;
   Sig_Callback(SIGUSR2, SigDispImmediate, Immediate, &data);
   // raise returns only after the handler has run on this thread, so the result can be checked
   // without running the poll loop.
   raise(SIGUSR2);
   EXPECT_EQ(SIGUSR2 + 100, gImmediate);
   // Going back to the default is accepted here because a callback is registered;
   // RefusedRequestsStopTheProcess shows the same request ending the process when there is none.
   Sig_Callback(SIGUSR2, SigDispDefault, nullptr, nullptr);
   Sig_Callback(SIGUSR2, SigDispIgnore, nullptr, nullptr);
   raise(SIGUSR2); // caught and dropped
}

TEST_F(Sig, NullHandlerLogsAndReleases)
{
   Poll_InitDefault();
   Sig_Init();
   // The client data is the text that the handler prints in parentheses. SIGHUP is signal 1, and
   // the message is matched in two pieces because the thread id between them varies.
   Sig_Callback(SIGHUP, SigDispPoll, Sig_NullHandler, const_cast<char *>("hangup"));
   raise(SIGHUP);
   raise(SIGHUP);
   RunLoopBriefly();
   RunLoopBriefly();
   EXPECT_TRUE(logged("Ignored signal 1 -- tid "));
   EXPECT_TRUE(logged(" (hangup).\n"));
}

using SigDeathTest = Sig;

// GoogleTest runs suites whose names end in DeathTest ahead of the others. Each EXPECT_DEATH
// statement runs in a child process, so each one initialises polling and signals anew, leaves the
// parent untouched, and has its standard error matched against the pattern.
TEST_F(SigDeathTest, RefusedRequestsStopTheProcess)
{
   EXPECT_DEATH(
       {
          Poll_InitDefault();
          Sig_Init();
          Sig_Callback(SIGUSR2, SigDispDefault, nullptr, nullptr);
       },
       "NOT_REACHED");
   // The first registration is accepted; the second is refused because the signal already has a
   // callback.
   EXPECT_DEATH(
       {
          Poll_InitDefault();
          Sig_Init();
          Sig_Callback(SIGUSR2, SigDispPoll, RecordDelivery, nullptr);
          Sig_Callback(SIGUSR2, SigDispPoll, RecordDelivery, nullptr);
       },
       "5516");
   // SIGPROF is refused even though nothing was registered for it before.
   EXPECT_DEATH(
       {
          Poll_InitDefault();
          Sig_Init();
          Sig_Callback(SIGPROF, SigDispPoll, RecordDelivery, nullptr);
       },
       "5516");
}

// Provokes a real fault and reports what sigsetjmp returned: 0 on the direct path, or the signal
// number when the crash catcher jumps back.
void ProbeUnmapped(void *result)
{
   // A page mapped without access makes the write fault for certain, where a made-up address might
   // be mapped. The pointer is not changed after sigsetjmp, so it is still valid for munmap after
   // the jump.
   void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   sigjmp_buf jumpBuffer;
   // The 1 saves the signal mask. The jump leaves a signal handler, and without restoring the mask
   // SIGSEGV would stay blocked on this thread.
   const int caught = sigsetjmp(jumpBuffer, 1);
   if (caught == 0) {
      // The buffer is handed over only once sigsetjmp has filled it, and it lives in this frame,
      // so a jump is valid only until the function returns.
      Sig_SetCrashCatcherJmpBuf(&jumpBuffer);
      *static_cast<volatile int *>(page) = 1;
   }
   *static_cast<int *>(result) = caught;
   munmap(page, 4096);
}

TEST_F(Sig, CrashCatcherOnAThreadReturnsTheSignal)
{
   Poll_InitDefault();
   Sig_Init();
   VThread_Init("main");
   // Starting at -1 tells a thread that never wrote its result from one that ran without a fault,
   // which would give 0.
   int result = -1;
   VThreadID id = 0;
   ASSERT_TRUE(VThread_CreateThread(ProbeUnmapped, &result, "prober", &id));
   VThread_DestroyThread(id);
   EXPECT_EQ(SIGSEGV, result);
}

TEST_F(Sig, ZeroCoreLimitGivesNoDump)
{
   // Both the soft and the hard limit become 0. An unprivileged process cannot raise the hard
   // limit again, so later tests in the same process keep it.
   struct rlimit zero {};
   ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &zero));
   EXPECT_EQ(-1, SigCoreDumpViaChild());
   EXPECT_TRUE(logged("The core dump limit is set to ZERO; no core dump should be expected"));
}

// The first two fields are the raw contents of the two kernel files, newline included.
struct CoreNameCase {
   const char *pattern;
   const char *usesPid;
   std::string expected; // "<cwd>" and "<pid>" are replaced
};

TEST_F(Sig, CoreFileNames)
{
   const std::string uid = std::to_string(getuid());
   const std::string gid = std::to_string(getgid());
   // Relative names get the working directory in front, and the pid is appended only if the
   // pattern has no %p. A pipe handler falls back to plain core. With uid and gid 1000,
   // /cores/c-%u-%g-%s-%%-%z becomes /cores/c-1000-1000-6-%-: %s gives 6, %% one percent sign, and
   // the unknown %z nothing. A lone % at the end is dropped.
   const CoreNameCase cases[] = {
       {"core.%p\n", "1\n", "<cwd>/core.<pid>"},
       {"|/usr/bin/handler %p\n", "0\n", "<cwd>/core"},
       {"core\n", "1\n", "<cwd>/core.<pid>"},
       {"core\n", "0\n", "<cwd>/core"},
       {"/cores/c-%u-%g-%s-%%-%z\n", "0\n", "/cores/c-" + uid + "-" + gid + "-6-%-"},
       {"/cores/c.%p.%\n", "1\n", "/cores/c.<pid>."},
   };
   for (const CoreNameCase &c : cases) {
      ScratchDir proc;
      ASSERT_EQ(0, system(("mkdir -p " + proc.path() + "/sys/kernel").c_str()));
      std::ofstream(proc / "sys/kernel/core_pattern") << c.pattern;
      std::ofstream(proc / "sys/kernel/core_uses_pid") << c.usesPid;
      // The scratch directory takes the place of /proc. The returned name is allocated, and the
      // caller frees it.
      char *name = SigGetCoreFileName(proc.path().c_str(), "/work/dir", 4321);
      std::string expected = c.expected;
      for (auto [from, to] :
           {std::pair<std::string, std::string>{"<cwd>", "/work/dir"}, {"<pid>", "4321"}}) {
         const size_t at = expected.find(from);
         if (at != std::string::npos) {
            expected.replace(at, from.size(), to);
         }
      }
      ASSERT_NE(nullptr, name) << c.pattern;
      EXPECT_EQ(expected, name) << c.pattern;
      free(name);
   }
}

TEST_F(Sig, CoreFilePatternsAreLookedUp)
{
   ScratchDir proc;
   ASSERT_EQ(0, system(("mkdir -p " + proc.path() + "/sys/kernel").c_str()));
   // %e cannot be filled in from the arguments, so the name has to be found among existing files.
   // The pattern is absolute, so the working directory plays no part.
   std::ofstream(proc / "sys/kernel/core_pattern") << proc.path() << "/core.%e\n";
   std::ofstream(proc / "sys/kernel/core_uses_pid") << "0\n";
   std::ofstream(proc / "core.prog") << "x";
   char *name = SigGetCoreFileName(proc.path().c_str(), "/", 1);
   ASSERT_NE(nullptr, name);
   EXPECT_EQ(proc / "core.prog", name);
   free(name);
   // With core.prog and core.other both matching, the choice is ambiguous and the result is null.
   std::ofstream(proc / "core.other") << "x";
   EXPECT_EQ(nullptr, SigGetCoreFileName(proc.path().c_str(), "/", 1));
}

TEST_F(Sig, ReservedAddressSpaceIsCapped)
{
   ScratchDir root;
   // The root is set before Preference_Init, and the setting is made before the reservation that
   // reads it.
   PreferenceSetRoot(root.path().c_str());
   Preference_Init();
   Preference_SetFromString("panic.addrSpaceReservedKB=50000", true);
   CoreDump_PreloadDebugSupport();
   EXPECT_TRUE(logged("Reserved virtual address space for CoreDump(addr:"));
   // The 50000 KB asked for are cut to 20480 KB, which is 20 MB.
   EXPECT_TRUE(logged(", size:20480KB)\n"));
   Preference_Exit();
}

// A log output that blocks for good once the crash handler has written its first line.
void HangOnCrashLine(int32_t, const char *line)
{
   if (strstr(line, "Caught signal") != nullptr) {
      // pause returns whenever a handled signal arrives, so only the loop keeps this blocked.
      for (;;) {
         pause();
      }
   }
}

// A child whose crash handler blocks; how it ended within a bound, and its standard error.
struct StuckCrash {
   // False means the parent had to kill the child, and status then shows SIGKILL.
   bool ended = false;
   int status = 0;
   std::string stderrText;
};

// Forks a child that crashes into the hanging log output, and polls for its end for at most
// boundMs. A null setting leaves the timeout at its default.
StuckCrash RunStuckCrash(const char *setting, int boundMs)
{
   int err[2];
   EXPECT_EQ(0, pipe2(err, O_CLOEXEC));
   ScratchDir root;
   const pid_t pid = fork();
   if (pid == 0) {
      dup2(err[1], STDERR_FILENO);
      PreferenceSetRoot(root.path().c_str());
      Preference_Init();
      if (setting != nullptr) {
         Preference_SetFromString(setting, true);
      }
      Poll_InitDefault();
      Sig_Init();
      // Added after Sig_Init and just before the fault, so the handler's first line about the
      // signal is what blocks it.
      Log_AddOutput(Log_NewCustomOutput("hang", HangOnCrashLine, VLK_LOG_DEBUG));
      raise(SIGSEGV);
      // Reached only if raise returns; the child then exits normally, which the WIFSIGNALED check
      // tells apart from a death by signal.
      _exit(0);
   }
   // The parent's own write end must be closed, or the pipe would never reach end of file.
   close(err[1]);
   StuckCrash result;
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
   while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &result.status, WNOHANG) == pid) {
         result.ended = true;
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   if (!result.ended) {
      kill(pid, SIGKILL);
      // After the kill this waits without a limit, so no zombie stays behind.
      waitpid(pid, &result.status, 0);
   }
   // Reading starts after the child has ended, so its output has to fit in the pipe's buffer.
   // Non-blocking mode keeps the loop from hanging if some other process still holds the write
   // end.
   fcntl(err[0], F_SETFL, O_NONBLOCK);
   char buf[4096];
   ssize_t n;
   while ((n = read(err[0], buf, sizeof buf)) > 0) {
      result.stderrText.append(buf, static_cast<size_t>(n));
   }
   close(err[0]);
   return result;
}

TEST_F(Sig, BlockedCrashHandlerEndsTheProcessAtItsDeadline)
{
   // The child inherits the zero limit, so its abort leaves no core file.
   struct rlimit noCore {};
   ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &noCore));
   const auto start = std::chrono::steady_clock::now();
   StuckCrash r = RunStuckCrash("signal.crashHandlerTimeoutSec=1", 10000);
   ASSERT_TRUE(r.ended) << "the crash handler hung";
   // The deadline is 1 second; 900 ms allows some slack while still ruling out an immediate death.
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
   ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
   // SIGABRT, not the SIGSEGV that was raised, shows that the deadline ended the process.
   EXPECT_EQ(SIGABRT, WTERMSIG(r.status));
   EXPECT_NE(std::string::npos,
             r.stderrText.find("Crash handler did not finish in time; aborting.\n"))
       << r.stderrText;
   // 0 turns the deadline off: the child is still there when the bound runs out.
   StuckCrash off = RunStuckCrash("signal.crashHandlerTimeoutSec=0", 1500);
   EXPECT_FALSE(off.ended);
}

} // namespace
