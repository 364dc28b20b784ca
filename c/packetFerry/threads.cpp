#include "threads.h"

#include "ferryLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

int stopThread(pthread_t thread)
{
   int rc = pthread_join(thread, nullptr);
   if (rc != 0) {
      FERRY_LOG(kLogError, "Failed pthread_join: error " << strerror(rc));
   }
   return rc;
}

void stopRecvThreads(const PollParamList &workers)
{
   for (const auto &worker : workers) {
      worker->requestStop();
   }
   std::vector<pthread_t> threads;
   for (const auto &worker : workers) {
      threads.push_back(worker->thread);
   }
   for (pthread_t t : threads) {
      stopThread(t);
   }
}

void requestPollLoopStop(const PollThreadParam &param)
{
   uint64_t one = 1;
   while (write(param.stopFd, &one, sizeof one) < 0 && errno == EINTR) {
   }
}
