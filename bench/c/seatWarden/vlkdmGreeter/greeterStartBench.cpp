// The greeter's start on Xvfb, from its exec until its link socket listens (the launcher waits
// 30 s at most), beside a bare GTK program that shows one window and then listens. The program
// runs in private mount and network namespaces (root): /tmp is private, /usr/lib, /etc and /var
// are overlays, the greeter's resources are put where it looks for them, and Xvfb's display is
// the namespace's own. Goal: the greeter within 1.5x of the bare window.
// A third case times the one step of the greeter's start that comes from the log library: the
// OS name written into the log file's header, looked up once per process.

#include "sockLink.h"

#include "hostinfo.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VLK_GREETER_BINARY
#error "the build names the greeter and the bare window programs"
#endif

namespace {

constexpr const char kResources[] = "/usr/lib/velkor/orbagent/resources/vlkdmGreeter";

void fail(const char *what)
{
   perror(what);
   exit(77);
}

// Private namespaces, a private /tmp, overlays, the resources and Xvfb on :7.
struct Machine {
   pid_t xvfb = -1;
   Machine()
   {
      if (geteuid() != 0) {
         fprintf(stderr, "the greeter's start bench needs root\n");
         exit(77);
      }
      if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
         fail("private namespaces");
      }
      mkdir("/tmp/o", 0755);
      if (mount("tmpfs", "/tmp/o", "tmpfs", 0, "mode=0755") != 0) {
         fail("scratch");
      }
      for (const char *dir : {"/usr/lib", "/etc", "/var"}) {
         const std::string scratch = std::string("/tmp/o/") + (dir + 1);
         const std::string upper = scratch + "-upper";
         const std::string work = scratch + "-work";
         const std::string options =
             std::string("lowerdir=") + dir + ",upperdir=" + upper + ",workdir=" + work;
         if (system(("mkdir -p " + upper + " " + work).c_str()) != 0 ||
             mount("overlay", dir, "overlay", 0, options.c_str()) != 0) {
            fail("overlay");
         }
      }
      const std::string copy = std::string("mkdir -p ") + kResources + " && cp -r " +
                               VLK_GREETER_RESOURCES "/. " + kResources;
      if (system(copy.c_str()) != 0 || system("ip link set lo up") != 0) {
         fail("resources");
      }
      xvfb = fork();
      if (xvfb == 0) {
         execlp("Xvfb", "Xvfb", ":7", "-nolisten", "tcp", "-screen", "0", "1920x1080x24",
                static_cast<char *>(nullptr));
         _exit(127);
      }
      for (int i = 0; i < 200 && access("/tmp/.X11-unix/X7", F_OK) != 0; i++) {
         usleep(50000);
      }
      setenv("DISPLAY", ":7", 1);
   }
   ~Machine()
   {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
   }
};

Machine &machine()
{
   static Machine m;
   return m;
}

// One start: exec, wait until name listens, then end the program.
bool startOnce(const char *program, const char *argument, const char *name)
{
   const pid_t pid = fork();
   if (pid == 0) {
      execl(program, program, argument, static_cast<char *>(nullptr));
      _exit(127);
   }
   bool up = false;
   for (int i = 0; i < 30000 && !up; i++) {
      up = sockUnixFindListening(name);
      if (!up) {
         usleep(1000);
      }
   }
   kill(pid, SIGKILL);
   waitpid(pid, nullptr, 0);
   return up;
}

void BM_GreeterStartUntilListening(benchmark::State &state)
{
   machine();
   for (auto _ : state) {
      if (!startOnce(VLK_GREETER_BINARY, nullptr, "@vlkgreeter-recver:7")) {
         state.SkipWithError("the greeter never listened");
         break;
      }
   }
}
BENCHMARK(BM_GreeterStartUntilListening)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareGtkWindowUntilListening(benchmark::State &state)
{
   machine();
   for (auto _ : state) {
      if (!startOnce(VLK_BARE_WINDOW_BINARY, "bareWindow:7", "@bareWindow:7")) {
         state.SkipWithError("the bare window never listened");
         break;
      }
   }
}
BENCHMARK(BM_BareGtkWindowUntilListening)->Unit(benchmark::kMillisecond)->UseRealTime();

// The OS name of the log file's header, in a fresh process each time (the lookup is cached).
void BM_LogHeaderOsNameInFreshProcess(benchmark::State &state)
{
   machine();
   for (auto _ : state) {
      const pid_t pid = fork();
      if (pid == 0) {
         _exit(Hostinfo_GetOSName() != nullptr ? 0 : 1);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
         state.SkipWithError("no OS name");
         break;
      }
   }
}
BENCHMARK(BM_LogHeaderOsNameInFreshProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
