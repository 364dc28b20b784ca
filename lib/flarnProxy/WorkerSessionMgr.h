// The session table's manager: a process-wide singleton, created on first use by Create and
// never destroyed. A recursive mutex guards every operation that calls into the table (the lock
// order is: the proxy's module lock, this mutex, "SessionMapLock").
#pragma once

#include "IWorkerSessionMgr.h"
#include "SessionMap.h"

#include <atomic>
#include <mutex>

class WorkerSessionMgr : public IWorkerSessionMgr {
 public:
   // The process-wide manager, not started on its first call.
   static WorkerSessionMgr *Create();

   WorkerSessionMgr() = default;
   ~WorkerSessionMgr() override;
   WorkerSessionMgr(const WorkerSessionMgr &) = delete;
   WorkerSessionMgr &operator=(const WorkerSessionMgr &) = delete;

   bool Start(bool ipv6) override;
   void Shutdown() override;
   bool StartSession(const std::string &vauth, uint64_t sessionId, int32_t tcpPort,
                     int32_t udpPort) override;
   void StopSession(const std::string &vauth) override;
   std::vector<int32_t> StopSession(uint64_t sessionId) override;
   bool GetWorkerLoopbackAddress(const std::string &vauth, WorkerAddress &address) override;
   bool GetWorkerLoopbackAddress(uint64_t sessionId, WorkerAddress &address) override;
   bool IsUdpPortInUse(int32_t port) override;
   bool IsWorkerAlive(const std::string &vauth) override;
   size_t GetSessionsCount() override;
   bool IsIPv6Enabled() override;

 private:
   // The loopback address with the ports lookup finds in the table.
   template <typename Lookup> bool loopbackAddress(Lookup lookup, WorkerAddress &address);

   std::recursive_mutex mutex_;
   std::atomic<SessionMap *> sessionMap_{nullptr};
   bool started_ = false;
   std::atomic<bool> ipv6_{false};
};
