#include "sigtermRelay.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr char kTerm = 1;
constexpr char kStop = 0;

// Both ends stay open for the life of the process: a handler that runs late must never write
// into a descriptor number that was reused, nor into a pipe without a reader.
std::atomic<int> writeEnd{-1};
int readEnd = -1;
std::thread *relay = nullptr;

void ignoreSigterm()
{
   struct sigaction ignore = {};
   ignore.sa_handler = SIG_IGN;
   sigemptyset(&ignore.sa_mask);
   sigaction(SIGTERM, &ignore, nullptr);
}

extern "C" void sigtermHandler(int signo)
{
   if (signo != SIGTERM) {
      return;
   }
   const int saved = errno;
   ignoreSigterm();
   const int fd = writeEnd.load();
   if (fd >= 0 && write(fd, &kTerm, 1) < 0) {
      // Nothing to do in a handler; the pipe only fails when it is full.
   }
   errno = saved;
}

void relayMain(int fd, void (*reaction)())
{
   char what = kStop;
   ssize_t got;
   do {
      got = read(fd, &what, 1);
   } while (got < 0 && errno == EINTR);
   if (got == 1 && what == kTerm) {
      reaction();
   }
}

} // namespace

bool startSigtermRelay(void (*reaction)())
{
   if (writeEnd.load() < 0) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
         return false;
      }
      fcntl(fds[1], F_SETFL, O_NONBLOCK);
      readEnd = fds[0];
      writeEnd = fds[1];
   }
   struct sigaction action = {};
   action.sa_handler = sigtermHandler;
   sigemptyset(&action.sa_mask);
   if (sigaction(SIGTERM, &action, nullptr) != 0) {
      return false;
   }
   try {
      relay = new std::thread(relayMain, readEnd, reaction);
   } catch (const std::exception &) {
      ignoreSigterm();
      return false;
   }
   return true;
}

void stopSigtermRelay()
{
   ignoreSigterm();
   if (relay == nullptr) {
      return;
   }
   if (write(writeEnd.load(), &kStop, 1) < 0) {
      // The pipe is full only when a SIGTERM byte is already waiting: the relay wakes anyway.
   }
   relay->join();
   delete relay;
   relay = nullptr;
}
