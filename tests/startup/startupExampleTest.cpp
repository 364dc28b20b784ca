// The start-up example as a real process: crash reports, the default action of SIGTERM, panics,
// core files read by gdb, symbols checked with addr2line, thread names in /proc, poll-loop signal
// deliveries, the crash catcher, one write per log line, and the system log on a private socket.

#include "../lib/file/scratchDir.h"
#include "peerCommand.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kWaitRounds = 500; // of 20 ms: a bound, not a measurement

std::string ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

bool UnderAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
   return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
   return true;
#endif
#endif
   return false;
}

// True when one line holds all parts in order.
bool HasLine(const std::string &text, std::initializer_list<const char *> parts)
{
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      size_t at = 0;
      bool all = true;
      for (const char *p : parts) {
         at = line.find(p, at);
         if (at == std::string::npos) {
            all = false;
            break;
         }
         at += strlen(p);
      }
      if (all) {
         return true;
      }
   }
   return false;
}

struct Child {
   pid_t pid = -1;
   int stdoutFd = -1;
};

class StartupExample : public ::testing::Test {
 protected:
   std::string logPath() const { return dir_ / "example.log"; }
   std::string errPath() const { return dir_ / "stderr.txt"; }

   // Starts the example in dir with its stderr in a file and its stdout on a pipe.
   Child start(const std::string &mode, std::vector<std::string> prefs, bool cores = false)
   {
      prefs.push_back("example.logFile=" + logPath());
      int fds[2];
      EXPECT_EQ(0, pipe(fds));
      Child child;
      child.pid = fork();
      if (child.pid == 0) {
         dup2(fds[1], 1);
         const int err = open(errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         dup2(err, 2);
         close(fds[0]);
         if (chdir(dir_.path().c_str()) != 0) {
            _exit(120);
         }
         struct rlimit limit {};
         limit.rlim_cur = limit.rlim_max = cores ? RLIM_INFINITY : 0;
         if (!cores || getrlimit(RLIMIT_CORE, &limit) == 0) {
            limit.rlim_cur = cores ? limit.rlim_max : 0;
            setrlimit(RLIMIT_CORE, &limit);
         }
         std::vector<std::string> args = {STARTUP_EXAMPLE, mode, dir_.path()};
         args.insert(args.end(), prefs.begin(), prefs.end());
         std::vector<char *> argv;
         for (std::string &a : args) {
            argv.push_back(&a[0]);
         }
         argv.push_back(nullptr);
         execv(argv[0], argv.data());
         _exit(121);
      }
      close(fds[1]);
      child.stdoutFd = fds[0];
      return child;
   }

   // Runs to the end; answers the wait status.
   int run(const std::string &mode, const std::vector<std::string> &prefs, bool cores = false)
   {
      Child child = start(mode, prefs, cores);
      stdout_ = drain(child.stdoutFd);
      int status = 0;
      waitpid(child.pid, &status, 0);
      return status;
   }

   static std::string drain(int fd)
   {
      std::string out;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
         out.append(buf, static_cast<size_t>(n));
      }
      close(fd);
      return out;
   }

   // Reads stdout lines up to and including "ready".
   static std::vector<std::string> readUntilReady(int fd)
   {
      std::vector<std::string> lines;
      std::string current;
      char c;
      while (read(fd, &c, 1) == 1) {
         if (c != '\n') {
            current += c;
            continue;
         }
         lines.push_back(current);
         if (current == "ready") {
            break;
         }
         current.clear();
      }
      return lines;
   }

   bool waitForLog(const std::string &text)
   {
      for (int i = 0; i < kWaitRounds; i++) {
         if (ReadFile(logPath()).find(text) != std::string::npos) {
            return true;
         }
         usleep(20000);
      }
      return false;
   }

   ScratchDir dir_;
   std::string stdout_;
};

TEST_F(StartupExample, SegvEndsInRegisterDumpBacktraceAndUnexpectedSignal)
{
   const int status = run("segv", {"coreDumpOnPanic=false"});
   ASSERT_TRUE(WIFEXITED(status)) << status;
   EXPECT_EQ(255, WEXITSTATUS(status));
   const std::string log = ReadFile(logPath());
   for (const char *expected :
        {"Caught signal 11 -- tid ", "(addr ", "SIGNAL: rip 0x", "SIGNAL: rax 0x", " r8 0x",
         "SIGNAL: stack ", "Backtrace:\n", "Backtrace[0] ", "SymBacktrace[0] ",
         "PANIC: Unexpected signal: 11.\n", "Exiting\n"}) {
      EXPECT_NE(std::string::npos, log.find(expected)) << expected << "\n" << log;
   }
   EXPECT_NE(std::string::npos, ReadFile(errPath()).find("Unexpected signal: 11."));
   EXPECT_EQ(std::string::npos, log.find("Attempting a core dump"));
}

TEST_F(StartupExample, SymbolizedBacktraceAgreesWithAddr2line)
{
   run("segv", {"coreDumpOnPanic=false"});
   std::istringstream log(ReadFile(logPath()));
   int checked = 0;
   bool sawCrash = false;
   for (std::string line; std::getline(log, line);) {
      const size_t at = line.find("SymBacktrace[");
      if (at == std::string::npos) {
         continue;
      }
      unsigned long rip = 0;
      unsigned long base = 0;
      char function[256];
      char object[1024];
      if (sscanf(line.c_str() + at,
                 "SymBacktrace[%*u] %*x rip=%lx in function %255s in object %1023s loaded at %lx",
                 &rip, function, object, &base) != 4 ||
          strstr(object, "startupExample") == nullptr) {
         continue;
      }
      const std::string name = function;
      // The faulting frame's address is the faulting instruction; a caller's is a return
      // address, one past its call.
      char offset[32];
      snprintf(offset, sizeof offset, "%#lx", rip - base - (name == "ExampleCrash" ? 0 : 1));
      const std::string answer =
          peerOutput(std::string("addr2line -f -e ") + object + " " + offset + " 2>/dev/null");
      EXPECT_EQ(name, answer.substr(0, answer.find('\n'))) << offset;
      sawCrash |= name == "ExampleCrash";
      checked++;
   }
   EXPECT_GT(checked, 0) << ReadFile(logPath());
   EXPECT_TRUE(sawCrash) << ReadFile(logPath());
}

TEST_F(StartupExample, PanicLogsMessageAndBacktraceThenExits255)
{
   const int status = run("panic", {"coreDumpOnPanic=false"});
   ASSERT_TRUE(WIFEXITED(status)) << status;
   EXPECT_EQ(255, WEXITSTATUS(status));
   const std::string log = ReadFile(logPath());
   const size_t panic = log.find("PANIC: Example panic 7\n");
   ASSERT_NE(std::string::npos, panic) << log;
   const size_t trace = log.find("Backtrace:\n", panic);
   EXPECT_NE(std::string::npos, trace);
   EXPECT_NE(std::string::npos, log.find("in function Panic_Panic", trace)) << log;
   EXPECT_NE(std::string::npos, log.find("Exiting\n", trace));
   EXPECT_EQ(0u, ReadFile(errPath()).find("Example panic 7\n"));
}

TEST_F(StartupExample, PanicCoreIsReadByGdb)
{
   if (UnderAddressSanitizer()) {
      GTEST_SKIP() << "address-sanitized processes keep no useful core";
   }
   if (peerOutput("cat /proc/sys/kernel/core_pattern").rfind("|", 0) == 0) {
      GTEST_SKIP() << "cores go to a helper program here";
   }
   const int status = run("panic", {}, true);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(255, WEXITSTATUS(status));
   const std::string log = ReadFile(logPath());
   ASSERT_NE(std::string::npos, log.find("Core dumped.\n")) << log;
   const std::string mark = "A core file is available in \"";
   const size_t at = log.find(mark);
   ASSERT_NE(std::string::npos, at) << log;
   const size_t from = at + mark.size();
   const std::string core = log.substr(from, log.find('"', from) - from);
   EXPECT_EQ(0u, core.find(dir_.path())) << core;
   ASSERT_EQ(0, access(core.c_str(), R_OK)) << core;
   const std::string bt =
       peerOutput(std::string("gdb -batch -nx -ex bt ") + STARTUP_EXAMPLE + " " + core + " 2>&1");
   EXPECT_NE(std::string::npos, bt.find("SigCoreDumpViaChild")) << bt;
   EXPECT_NE(std::string::npos, bt.find("Panic_Panic")) << bt;
}

TEST_F(StartupExample, ThreadNamesPollSignalsAndTermDefaultAction)
{
   Child child = start("run", {});
   const std::vector<std::string> lines = readUntilReady(child.stdoutFd);
   ASSERT_FALSE(lines.empty());
   ASSERT_EQ("ready", lines.back());
   std::map<std::string, std::string> comms;
   for (const std::string &l : lines) {
      char name[64];
      int tid = 0;
      if (sscanf(l.c_str(), "thread %63s %d", name, &tid) == 2) {
         const std::string comm = ReadFile("/proc/" + std::to_string(child.pid) + "/task/" +
                                           std::to_string(tid) + "/comm");
         comms[name] = comm;
      }
   }
   EXPECT_EQ("example-alpha\n", comms["alpha"]);
   EXPECT_EQ("example-beta\n", comms["beta"]);

   // Three deliveries, the second and third only after the release of the one before.
   for (int i = 0; i < 3; i++) {
      kill(child.pid, SIGUSR1);
      usleep(20000);
   }
   ASSERT_TRUE(waitForLog("SIGUSR1 delivery 3 ")) << ReadFile(logPath());
   ASSERT_TRUE(waitForLog("SIGUSR1 released\n"));
   const std::string log = ReadFile(logPath());
   const size_t d1 = log.find("SIGUSR1 delivery 1 ");
   const size_t r1 = log.find("SIGUSR1 released", d1);
   const size_t d2 = log.find("SIGUSR1 delivery 2 ");
   const size_t r2 = log.find("SIGUSR1 released", d2);
   const size_t d3 = log.find("SIGUSR1 delivery 3 ");
   EXPECT_LT(d1, r1);
   EXPECT_LT(r1, d2);
   EXPECT_LT(d2, r2);
   EXPECT_LT(r2, d3);
   EXPECT_NE(std::string::npos, log.find("VTHREAD begin active threads"));
   EXPECT_NE(std::string::npos, log.find("name=alpha"));

   kill(child.pid, SIGTERM);
   drain(child.stdoutFd);
   int status = 0;
   waitpid(child.pid, &status, 0);
   ASSERT_TRUE(WIFSIGNALED(status)) << status;
   EXPECT_EQ(SIGTERM, WTERMSIG(status));
   const std::string after = ReadFile(logPath());
   EXPECT_NE(std::string::npos, after.find("Caught signal 15 -- tid ")) << after;
   EXPECT_EQ(std::string::npos, after.find("PANIC"));
}

TEST_F(StartupExample, CrashCatcherSurvivesAFault)
{
   const int status = run("catcher", {});
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(0, WEXITSTATUS(status));
   EXPECT_EQ("caught 11\n", stdout_);
   EXPECT_NE(std::string::npos, ReadFile(logPath()).find("Caught fault 11 and went on"));
}

TEST_F(StartupExample, OneWritePerLogLine)
{
   if (access("/usr/bin/strace", X_OK) != 0) {
      GTEST_SKIP() << "no strace";
   }
   // The leak checker cannot run under a tracer.
   const std::string trace = dir_ / "trace.txt";
   const std::string cmd =
       "cd " + dir_.path() +
       " && ASAN_OPTIONS=detect_leaks=0 strace -f -y -s 4096 -e trace=write -o " + trace + " " +
       STARTUP_EXAMPLE + " catcher " + dir_.path() + " example.logFile=" + logPath() +
       " >/dev/null 2>&1";
   ASSERT_EQ(0, system(cmd.c_str()));
   const std::string log = ReadFile(logPath());
   size_t lines = 0;
   for (char c : log) {
      lines += c == '\n';
   }
   const std::string calls = ReadFile(trace);
   size_t writes = 0;
   const std::string marker = "write(";
   for (size_t at = calls.find(marker); at != std::string::npos; at = calls.find(marker, at + 1)) {
      const size_t eol = calls.find('\n', at);
      const std::string call = calls.substr(at, eol - at);
      if (call.find("</") != std::string::npos && call.find("example.log>") != std::string::npos) {
         writes++;
         EXPECT_NE(std::string::npos, call.find("\\n\", ")) << call;
         EXPECT_EQ(std::string::npos, call.substr(0, call.find("\\n\", ")).find("\\n")) << call;
      }
   }
   EXPECT_GT(lines, 5u);
   EXPECT_EQ(lines, writes) << calls;
}

TEST_F(StartupExample, SyslogLinesOnAPrivateDevLog)
{
   if (geteuid() != 0 || access("/usr/bin/socat", X_OK) != 0 ||
       access("/usr/bin/unshare", X_OK) != 0) {
      GTEST_SKIP() << "needs root, unshare and socat";
   }
   const std::string out = dir_ / "syslog.txt";
   const std::string script =
       "mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 || exit 90\n"
       "socat -u UNIX-RECV:/dev/log,unlink-early OPEN:" +
       out + ",creat,append <" + (dir_ / "syslog.sh") +
       " &\n"
       "i=0; while [ ! -S /dev/log ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n" +
       std::string(STARTUP_EXAMPLE) + " syslog " + dir_.path() +
       " log.syslog.progID.ex=exampled 'log.syslog.extraID.ex=tag\"x]' log.syslogLevel=debug3"
       " log.syslogFacility=128 >" +
       (dir_ / "syslog.stdout") +
       " 2>&1; rc=$?\n"
       "i=0; while ! grep -q 'example debug3' " +
       out +
       " 2>/dev/null && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n"
       "kill $!\nexit $rc\n";
   const std::string scriptPath = dir_ / "syslog.sh";
   std::ofstream(scriptPath) << script;
   const int rc = system(("unshare -m --propagation private sh " + scriptPath).c_str());
   ASSERT_EQ(0, rc) << ReadFile(dir_ / "syslog.stdout");
   const std::string got = ReadFile(out);
   // local0 (128) with LOG_WARNING (4) and LOG_DEBUG (7); ident and pid; escaped values.
   EXPECT_TRUE(HasLine(got, {"<132>", " exampled[",
                             "]: [msg@32473 opID=\"op\\\"7\\]\" "
                             "extraID=\"tag\\\"x\\]\"] example warning"}))
       << got;
   EXPECT_TRUE(HasLine(got, {"<135>", " exampled[", "]: ", "example debug3"})) << got;
   EXPECT_TRUE(
       HasLine(got, {" exampled[", "]: ", "Log for Velkor Example version=1.2.3 build=4242"}))
       << got;
}

} // namespace
