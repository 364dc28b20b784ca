// Client streams as vncEncodeRead takes them, but into the real X11 back end on a private Xvfb
// (started once, 1280x720, in a mount namespace of its own so that its keymap cache lands on a
// tmpfs): the client's layouts (SetTopology, its limits and the move to the origin), keys,
// pointer, touch, LEDs and keyboard locales reach the back end's own handling, and its X thread
// replays what it queued before the next input. Every run goes on or ends in one of the
// protocol's error codes; the back end survives all of it.

#include "vncEncodeReadFeed.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

pid_t gXvfb = -1;

// At exit Xvfb is only stopped: the back end's X thread still runs while exit handlers (and the
// sanitizers' checks) do, and a server gone under it would end the process with its own status.
// The stopped server dies with this process (its death signal).
void stopXvfb()
{
   if (gXvfb > 0) {
      kill(gXvfb, SIGSTOP);
   }
}

// Xvfb on a display it picks itself; DISPLAY names it.
void startXvfb()
{
   int fds[2];
   if (pipe(fds) != 0) {
      abort();
   }
   gXvfb = fork();
   if (gXvfb == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (unshare(CLONE_NEWNS) == 0) {
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
         mount("tmpfs", "/var/lib/xkb", "tmpfs", MS_NOSUID | MS_NODEV, nullptr);
      }
      const int devNull = open("/dev/null", O_RDWR);
      dup2(devNull, 0);
      dup2(devNull, 1);
      dup2(devNull, 2);
      const std::string fd = std::to_string(fds[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24",
            "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
      _exit(127);
   }
   close(fds[1]);
   std::string number;
   char c;
   while (read(fds[0], &c, 1) == 1 && c != '\n') {
      number += c;
   }
   close(fds[0]);
   if (number.empty()) {
      fprintf(stderr, "Xvfb did not start\n");
      abort();
   }
   atexit(stopXvfb);
   setenv("DISPLAY", (":" + number).c_str(), 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool init = [] {
      startXvfb();
      // Xlib writes its notices (a missing optional extension) to standard error: the target
      // stays quiet.
      const int saved = dup(2);
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, 2);
      encodefuzz::InitManager(nullptr);
      dup2(saved, 2);
      close(saved);
      close(devNull);
      return true;
   }();
   (void)init;
   encodefuzz::Feed(data, size);
   for (int pass = 0; pass < 3; pass++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
   }
   VNCConnectionManagerDrainEncoderEvents();
   return 0;
}
