// supportCtl: sends one support request to the agent's local IPC server as the client
// "SupportCtl" and prints the server's answer to it, the first data message that begins with the
// request's identifier element.
//
//   supportCtl -i TEXT [-i TEXT]... [-t SECONDS]...
//
// Exit status 0 when the answer was printed or the time-out is 0 (the request is then only
// sent), 1 for a malformed request, a failed connection or no answer within the time-out, 2
// (with the usage text) for no arguments, an unknown option or a missing argument.
// Without root the client magic is read from standard input.

#include "supportOptions.h"
#include "supportRequest.h"

#include "commandLine.h"
#include "ipcClient.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <semaphore.h>
#include <string>

namespace {

constexpr const char *kClientName = "SupportCtl";
constexpr unsigned int kHeartbeatS = 60;
// With time-out 0 the program still waits this long for the request to leave the queue.
constexpr int kSendWaitMs = 5000;
// Waits for the answer in slices that semWaitTimeout's milliseconds can hold.
constexpr int64_t kWaitSliceMs = 3600 * 1000;

// Set before the link starts, read by the inbound poller.
std::string gPrefix;
// The first matching answer, handed from the inbound poller to the main thread.
std::mutex gAnswerLock;
std::string gAnswer;
bool gAnswered = false;
sem_t gAnswerReady;
sem_t gSent;

void OnConnect(void *) {}

void FreeSent(char *frame, unsigned int, void *)
{
   free(frame);
   sem_post(&gSent);
}

void supportOnIpcResponse(char *buffer, unsigned int length, void *)
{
   if (!support::AnswerMatches(buffer, length, gPrefix)) {
      return;
   }
   std::lock_guard<std::mutex> hold(gAnswerLock);
   if (!gAnswered) {
      gAnswer = std::string(support::AnswerText(buffer, length));
      gAnswered = true;
      sem_post(&gAnswerReady);
   }
}

int64_t MonotonicMs()
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True when an answer came within the time-out.
bool WaitForAnswer(int32_t seconds)
{
   const int64_t deadline = MonotonicMs() + int64_t(seconds) * 1000;
   for (int64_t left = deadline - MonotonicMs(); left > 0; left = deadline - MonotonicMs()) {
      if (semWaitTimeout(&gAnswerReady, int(std::min(left, kWaitSliceMs))) == 0) {
         return true;
      }
   }
   return false;
}

// Stops the link and waits for its threads before the process ends.
void CloseLink()
{
   unregisterIpcService();
   waitServiceTerminate();
}

} // namespace

int main(int argc, char **argv)
{
   const int usage =
       CommandLine_Check(argc, argv, support::kOptionString, support::kUsage, nullptr);
   if (usage != COMMANDLINE_CONTINUE) {
      return usage;
   }
   if (argc == 1) {
      fputs(support::kUsage, stderr);
      return COMMANDLINE_BAD_USAGE;
   }
   support::Options options;
   std::string error;
   if (!support::ParseOptions(argc, argv, &options, &error)) {
      fprintf(stderr, "supportCtl: %s\n", error.c_str());
      return 1;
   }
   if (!support::RequestIsWellFormed(options.request)) {
      return 1;
   }
   gPrefix = support::AnswerPrefix(options.request);
   sem_init(&gAnswerReady, 0, 0);
   sem_init(&gSent, 0, 0);
   if (!connectIpcServer(0, OnConnect, supportOnIpcResponse, nullptr, kClientName, kHeartbeatS,
                         nullptr)) {
      printf("%sFailed to connect to ipc server\n", gPrefix.c_str());
      return 1;
   }
   invokeMsg(options.request.data(), unsigned(options.request.size()), 0, nullptr, FreeSent, 0);
   if (options.timeoutS == 0) {
      semWaitTimeout(&gSent, kSendWaitMs);
      CloseLink();
      return 0;
   }
   const bool answered = WaitForAnswer(options.timeoutS);
   CloseLink();
   if (!answered) {
      printf("%sFailed to get ipc response\n", gPrefix.c_str());
      return 1;
   }
   printf("%s\n", gAnswer.c_str());
   return 0;
}
