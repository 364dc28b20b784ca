#include "WorkerSessionMgr.h"

#include "LoggerWrapper.h"
#include "agentLog.h"

namespace {

constexpr int32_t kMaskedChars = 6;
constexpr const char *kLoopback4 = "127.0.0.1";
constexpr const char *kLoopback6 = "::1";

void logNotStarted(const char *operation)
{
   LogError("WorkerSessionMgr->%s: WorkerSessionMgr is not started.\n", operation);
}

} // namespace

WorkerSessionMgr *WorkerSessionMgr::Create()
{
   static WorkerSessionMgr *instance = [] {
      LogDebug("WorkerSessionMgr->%s: Create WorkerSessionMgr instance.\n", "Create");
      return new WorkerSessionMgr();
   }();
   return instance;
}

WorkerSessionMgr::~WorkerSessionMgr()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   sessionMap_ = nullptr;
}

bool WorkerSessionMgr::Start(bool ipv6)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   sessionMap_ = SessionMap::GetInstance();
   if (sessionMap_ == nullptr) {
      LogError("WorkerSessionMgr->%s: Failed to create SessionMap instance.\n", "Start");
      return false;
   }
   ipv6_ = ipv6;
   started_ = true;
   LogInfo("WorkerSessionMgr->%s: WorkerSessionMgr is started.\n", "Start");
   return true;
}

void WorkerSessionMgr::Shutdown()
{
   LogInfo("WorkerSessionMgr->%s: WorkerSessionMgr shutdown started.\n", "Shutdown");
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (!started_) {
      LogInfo("WorkerSessionMgr->%s: WorkerSessionMgr is not started, nothing to do.\n",
              "Shutdown");
      return;
   }
   sessionMap_.load()->Destroy();
   LogInfo("WorkerSessionMgr->%s: WorkerSessionMgr shutdown completed.\n", "Shutdown");
}

bool WorkerSessionMgr::StartSession(const std::string &vauth, uint64_t sessionId, int32_t tcpPort,
                                    int32_t udpPort)
{
   LogDebug("WorkerSessionMgr->%s: Start a new session with vAuth: %s, worker listening "
            "[tcpPort|udpPort]: [%d|%d]\n",
            "StartSession", Log_Mask(vauth, kMaskedChars).c_str(), tcpPort, udpPort);
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (!started_) {
      logNotStarted("StartSession");
      return false;
   }
   return sessionMap_.load()->AddVauthAndWorkerPort(vauth, sessionId, tcpPort, udpPort);
}

void WorkerSessionMgr::StopSession(const std::string &vauth)
{
   LogInfo("WorkerSessionMgr->%s: Stop a session with vAuth: %s\n", "StopSession",
           Log_Mask(vauth, kMaskedChars).c_str());
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (!started_) {
      logNotStarted("StopSession");
      return;
   }
   sessionMap_.load()->RemoveVauth(vauth);
}

std::vector<int32_t> WorkerSessionMgr::StopSession(uint64_t sessionId)
{
   LogInfo("WorkerSessionMgr->%s: Stop a session with sessionId: %llu\n", "StopSession",
           static_cast<unsigned long long>(sessionId));
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (!started_) {
      logNotStarted("StopSession");
      return {};
   }
   return sessionMap_.load()->RemoveAllVauthsBySessionId(sessionId);
}

template <typename Lookup>
bool WorkerSessionMgr::loopbackAddress(Lookup lookup, WorkerAddress &address)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (!started_) {
      logNotStarted("GetWorkerLoopbackAddress");
      return false;
   }
   int32_t tcpPort = 0;
   int32_t udpPort = 0;
   if (!lookup(*sessionMap_.load(), tcpPort, udpPort)) {
      LogError("WorkerSessionMgr->%s: No loopback address found.\n", "GetWorkerLoopbackAddress");
      return false;
   }
   address.address = ipv6_ ? kLoopback6 : kLoopback4;
   address.tcpPort = tcpPort;
   address.udpPort = udpPort;
   address.relayKey = sessionMap_.load()->GetRelayKey(udpPort);
   return true;
}

bool WorkerSessionMgr::GetWorkerLoopbackAddress(const std::string &vauth, WorkerAddress &address)
{
   return loopbackAddress([&](SessionMap &map, int32_t &tcp,
                              int32_t &udp) { return map.GetWorkerPortByVauth(vauth, tcp, udp); },
                          address);
}

bool WorkerSessionMgr::GetWorkerLoopbackAddress(uint64_t sessionId, WorkerAddress &address)
{
   return loopbackAddress(
       [&](SessionMap &map, int32_t &tcp, int32_t &udp) {
          return map.GetWorkerPortBySessionId(sessionId, tcp, udp);
       },
       address);
}

bool WorkerSessionMgr::IsUdpPortInUse(int32_t port)
{
   SessionMap *map = sessionMap_;
   return map != nullptr && map->IsUdpPortInUse(port);
}

bool WorkerSessionMgr::IsWorkerAlive(const std::string &vauth)
{
   LogDebug("WorkerSessionMgr->%s: Check if worker is alive for vAuth:%s.", "IsWorkerAlive",
            Log_Mask(vauth, kMaskedChars).c_str());
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (!started_) {
      LogError("WorkerSessionMgr->%s: WorkerSessionMgr is not started yet.\n", "IsWorkerAlive");
      return false;
   }
   return sessionMap_.load()->HasVauth(vauth);
}

size_t WorkerSessionMgr::GetSessionsCount()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (!started_) {
      return 0;
   }
   const size_t count = sessionMap_.load()->GetCount();
   LogDebug("WorkerSessionMgr->%s: Session count: %zu.\n", "GetSessionsCount", count);
   return count;
}

bool WorkerSessionMgr::IsIPv6Enabled()
{
   return ipv6_;
}
