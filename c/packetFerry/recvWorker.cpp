#include "recvWorker.h"

#include <algorithm>

size_t dispatchReadyFds(const std::vector<int> &fds, const PollParamList &workers,
                        uint64_t &counter)
{
   size_t n = fds.size();
   size_t workerCount = workers.size();
   for (size_t i = 0; i < std::min(workerCount, n); i++) {
      PollParam &w = *workers[(counter + i) % workerCount];
      {
         std::lock_guard<std::mutex> guard(w.mutex);
         for (size_t j = i; j < n; j += workerCount) {
            w.readyFds.push_back(fds[j]);
         }
      }
      w.cond.notify_one();
   }
   counter += n;
   return n;
}

void *recvThreadLoop(void *arg)
{
   auto *param = static_cast<PollParam *>(arg);
   // Kept across passes, so its storage is reused once it has grown.
   std::vector<int> active;
   for (;;) {
      {
         std::unique_lock<std::mutex> guard(param->mutex);
         if (active.empty()) {
            while (param->readyFds.empty() && !param->stopRequested) {
               param->cond.wait(guard);
               param->WakeNr.fetch_add(1, std::memory_order_relaxed);
               param->ReadyFdNr.fetch_add(static_cast<uint32_t>(param->readyFds.size()),
                                          std::memory_order_relaxed);
            }
         }
         if (param->stopRequested) {
            return nullptr;
         }
         active.insert(active.end(), param->readyFds.begin(), param->readyFds.end());
         param->readyFds.clear();
      }
      size_t kept = 0;
      for (size_t i = 0; i < active.size(); i++) {
         int fd = active[i];
         bool more = true;
         int r = param->handler(fd, more, param->pollCtlFd);
         if (r > 0) {
            param->DgNr.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
         }
         if (more) {
            active[kept++] = fd;
         }
      }
      active.resize(kept);
   }
}
