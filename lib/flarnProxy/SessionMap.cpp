#include "SessionMap.h"

#include "LoggerWrapper.h"
#include "agentLog.h"
#include "relayKey.h"

#include <openssl/crypto.h>

#include <mutex>

namespace {

constexpr int32_t kMaskedChars = 6;

std::string masked(const std::string &vauth)
{
   return Log_Mask(vauth, kMaskedChars);
}

} // namespace

SessionMap *SessionMap::GetInstance()
{
   static SessionMap *instance = [] {
      LogDebug("SessionMap->%s: Create SessionMap instance.\n", "GetInstance");
      return new SessionMap();
   }();
   return instance;
}

SessionMap::SessionMap() : lock_("SessionMapLock") {}

bool SessionMap::usePort(int32_t port)
{
   PortUse &use = udpPortUses_[port];
   if (use.entries == 0) {
      use.relayKey = RelayKey_New();
      if (use.relayKey.empty()) {
         udpPortUses_.erase(port);
         LogError("SessionMap->%s: No relay key could be made for UDP port %d.\n", "usePort", port);
         return false;
      }
   }
   use.entries++;
   return true;
}

void SessionMap::releasePort(int32_t port)
{
   const auto use = udpPortUses_.find(port);
   if (use != udpPortUses_.end() && --use->second.entries == 0) {
      OPENSSL_cleanse(&use->second.relayKey[0], use->second.relayKey.size());
      udpPortUses_.erase(use);
   }
}

bool SessionMap::AddVauthAndWorkerPort(const std::string &vauth, uint64_t sessionId,
                                       int32_t tcpPort, int32_t udpPort)
{
   std::lock_guard<RecLock> hold(lock_);
   const auto it = entries_.find(vauth);
   if (it != entries_.end()) {
      SessionData &entry = *it->second;
      LogDebug("SessionMap->%s: The vauth: %s is already exist; its data become sessionId: %llu "
               "tcpPort: %d, udpPort: %d.\n",
               "AddVauthAndWorkerPort", masked(vauth).c_str(),
               static_cast<unsigned long long>(sessionId), tcpPort, udpPort);
      if (entry.udpPort != udpPort) {
         if (!usePort(udpPort)) {
            return false;
         }
         releasePort(entry.udpPort);
      }
      // A new entry object: whoever holds the old one keeps what it looked up.
      it->second = std::make_shared<SessionData>(sessionId, tcpPort, udpPort);
      return true;
   }
   if (!usePort(udpPort)) {
      return false;
   }
   LogDebug("SessionMap->%s: The vauth: %s with data: sessionId: %llu tcpPort: %d, udpPort: %d "
            "are added into the session map.\n",
            "AddVauthAndWorkerPort", masked(vauth).c_str(),
            static_cast<unsigned long long>(sessionId), tcpPort, udpPort);
   entries_[vauth] = std::make_shared<SessionData>(sessionId, tcpPort, udpPort);
   return true;
}

bool SessionMap::GetWorkerPortByVauth(const std::string &vauth, int32_t &tcpPort, int32_t &udpPort)
{
   std::lock_guard<RecLock> hold(lock_);
   const auto it = entries_.find(vauth);
   if (it == entries_.end()) {
      LogError("SessionMap->%s: There is no data which matches vAuth %s\n", "GetWorkerPortByVauth",
               masked(vauth).c_str());
      return false;
   }
   tcpPort = it->second->tcpPort;
   udpPort = it->second->udpPort;
   LogDebug("SessionMap->%s: The [tcpPort|udpPort] linked to vauth %s is [%d|%d].\n",
            "GetWorkerPortByVauth", masked(vauth).c_str(), tcpPort, udpPort);
   return true;
}

bool SessionMap::GetWorkerPortBySessionId(uint64_t sessionId, int32_t &tcpPort, int32_t &udpPort)
{
   std::lock_guard<RecLock> hold(lock_);
   LogDebug("SessionMap->%s: The sessionId is %llu.\n", "GetWorkerPortBySessionId",
            static_cast<unsigned long long>(sessionId));
   for (const auto &entry : entries_) {
      if (entry.second->sessionId == sessionId) {
         tcpPort = entry.second->tcpPort;
         udpPort = entry.second->udpPort;
         return true;
      }
   }
   return false;
}

SessionMap::Entries::iterator SessionMap::erase(Entries::iterator it)
{
   releasePort(it->second->udpPort);
   return entries_.erase(it);
}

std::vector<int32_t> SessionMap::RemoveAllVauthsBySessionId(uint64_t sessionId)
{
   std::lock_guard<RecLock> hold(lock_);
   LogDebug("SessionMap->%s: The sessionId is %llu.\n", "RemoveAllVauthsBySessionId",
            static_cast<unsigned long long>(sessionId));
   std::vector<int32_t> ports;
   for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second->sessionId == sessionId) {
         ports.push_back(it->second->udpPort);
         it = erase(it);
      } else {
         ++it;
      }
   }
   return ports;
}

void SessionMap::RemoveVauth(const std::string &vauth)
{
   std::lock_guard<RecLock> hold(lock_);
   const auto it = entries_.find(vauth);
   if (it != entries_.end()) {
      erase(it);
   }
}

bool SessionMap::HasVauth(const std::string &vauth)
{
   std::lock_guard<RecLock> hold(lock_);
   return entries_.count(vauth) != 0;
}

bool SessionMap::IsUdpPortInUse(int32_t port)
{
   std::lock_guard<RecLock> hold(lock_);
   return udpPortUses_.count(port) != 0;
}

std::string SessionMap::GetRelayKey(int32_t port)
{
   std::lock_guard<RecLock> hold(lock_);
   const auto use = udpPortUses_.find(port);
   return use != udpPortUses_.end() ? use->second.relayKey : std::string();
}

size_t SessionMap::GetCount()
{
   std::lock_guard<RecLock> hold(lock_);
   LogDebug("SessionMap->%s: There are %zu sessions.\n", "GetCount", entries_.size());
   return entries_.size();
}

void SessionMap::RemoveAll()
{
   std::lock_guard<RecLock> hold(lock_);
   LogDebug("SessionMap->%s: SessionMap is cleared.\n", "RemoveAll");
   entries_.clear();
   for (auto &use : udpPortUses_) {
      OPENSSL_cleanse(&use.second.relayKey[0], use.second.relayKey.size());
   }
   udpPortUses_.clear();
}

void SessionMap::Destroy()
{
   std::lock_guard<RecLock> hold(lock_);
   RemoveAll();
   LogDebug("SessionMap->%s: SessionMap is destroyed.\n", "Destroy");
}
