// The launcher's pipe thread on a real pipe: the input's bytes (after an options byte) are written
// by a thread of their own in chunks of the sizes the options pick and the write end is closed;
// each frame's text goes to the launcher's request handling with the start and stop actions
// recorded instead of run. Checked: the thread ends at the end of the pipe; it hands on, in
// order, exactly the texts of the frames an independent reading finds (a length word of 1 to 8192
// in host order, the text up to its first NUL) up to the first frame that is not one; with the
// stop descriptor readable from the start it hands on nothing; every start carries the desktop's
// identifier last in its environment.

#include "RdeProcessMgr.h"
#include "alarmRestart.h"
#include "fuzzInput.h"
#include "launcherState.h"
#include "pipeReceiver.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class RecordingMgr : public RdeProcessMgr {
 public:
   RecordingMgr() : RdeProcessMgr(-1) {}
   bool startProcess(const std::string &, const std::string &, const std::vector<std::string> &,
                     const std::vector<std::string> &env, int, bool) override
   {
      FUZZ_CHECK(!env.empty() && env.back() == "VLK_DESKTOP_ID=5");
      return true;
   }
   void stopProcess(const std::string &, int) override {}
};

// The texts an independent reading of the stream finds.
std::vector<std::string> Frames(const std::string &bytes)
{
   std::vector<std::string> texts;
   size_t at = 0;
   while (bytes.size() - at >= sizeof(int32_t)) {
      int32_t length;
      memcpy(&length, bytes.data() + at, sizeof length);
      at += sizeof length;
      if (length < 1 || length > 8192 || bytes.size() - at < size_t(length)) {
         break;
      }
      const std::string text = bytes.substr(at, size_t(length));
      texts.push_back(text.substr(0, text.find('\0')));
      at += size_t(length);
   }
   return texts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   static const bool ready = [] {
      signal(SIGPIPE, SIG_IGN); // the writer outlives a reader that stopped early
      return true;
   }();
   (void)ready;
   RestartCallsAfterAlarm();
   launcher::setDesktopId("5");
   const uint8_t options = data[0];
   const bool stopped = (options & 0x80) != 0;
   const size_t chunk = size_t(options & 0x7f) * 37 + 1;
   const std::string bytes(reinterpret_cast<const char *>(data) + 1,
                           std::min<size_t>(size - 1, 1 << 18));

   int fds[2];
   FUZZ_CHECK(pipe2(fds, O_CLOEXEC) == 0);
   const int stopFd = eventfd(stopped ? 1 : 0, EFD_CLOEXEC);
   FUZZ_CHECK(stopFd >= 0);
   // Written while the thread reads: the pipe holds less than a long input.
   std::thread writer([&bytes, chunk, fd = fds[1]] {
      for (size_t at = 0; at < bytes.size();) {
         const ssize_t n = write(fd, bytes.data() + at, std::min(chunk, bytes.size() - at));
         if (n <= 0) {
            break;
         }
         at += size_t(n);
      }
      close(fd);
   });
   std::vector<std::string> handled;
   {
      RecordingMgr manager;
      pipeReceiveRequests(fds[0], stopFd, [&](const std::string &message) {
         handled.push_back(message);
         manager.handleRequest(message);
      });
   }
   writer.join();
   close(stopFd);
   FUZZ_CHECK(stopped ? handled.empty() : handled == Frames(bytes));
   return 0;
}
