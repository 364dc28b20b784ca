// Parameters and counters of the poll-loop thread.
#pragma once

#include "pollParam.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

using PollParamList = std::vector<std::shared_ptr<PollParam>>;

struct PollThreadParam {
   int msgchanfd;                      // server end of the poll control socket pair
   const PollParamList *recvWorkersRef; // workers that get read-ready descriptors
   uint64_t recvDispatchIndex = 0;
   const PollParamList *sendWorkersRef; // always empty
   uint64_t sendDispatchIndex = 0;
   // Written by the poll thread only; the stats read them without a lock.
   std::atomic<uint64_t> RdReadyNr{0};
   std::atomic<uint64_t> WrReadyNr{0};
   std::atomic<uint64_t> ErrorNr{0};
   std::atomic<int32_t> ActiveEvtNr{0};
   // An eventfd (owned here) that the poll thread watches in its epoll set, level-triggered:
   // once it is readable the poll loop returns 0.
   int stopFd;
   pthread_t thread{};

   PollThreadParam(int serverFd, const PollParamList *recvWorkers, const PollParamList *sendWorkers,
                   int stopEventFd)
      : msgchanfd(serverFd), recvWorkersRef(recvWorkers), sendWorkersRef(sendWorkers),
        stopFd(stopEventFd)
   {
   }
   ~PollThreadParam()
   {
      if (stopFd >= 0) {
         close(stopFd);
      }
   }
   PollThreadParam(const PollThreadParam &) = delete;
   PollThreadParam &operator=(const PollThreadParam &) = delete;
};
