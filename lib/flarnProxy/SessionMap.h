// The proxy's routing table: auth token ("vauth") to the session id and the loopback TCP and UDP
// ports of the session's display server. One process-wide table, created on first use and never
// destroyed; every operation takes the table's recursive lock "SessionMapLock". Tokens are
// logged masked to their first six characters.
//
// The table also keeps, per UDP port, how many entries use it, so that a relay label (made from
// the port) is deleted only when no entry keeps it, and the label's key (relayKey.h), made when
// the first entry takes the port and shared by every entry on it.
#pragma once

#include "recLock.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One entry's data, shared by whoever looked it up.
class SessionData {
 public:
   SessionData(uint64_t id, int32_t tcp, int32_t udp) : sessionId(id), tcpPort(tcp), udpPort(udp) {}
   virtual ~SessionData() = default;

   uint64_t sessionId;
   int32_t tcpPort;
   int32_t udpPort;
};

class SessionMap {
 public:
   // The process-wide table.
   static SessionMap *GetInstance();

   SessionMap();
   virtual ~SessionMap() = default;
   SessionMap(const SessionMap &) = delete;
   SessionMap &operator=(const SessionMap &) = delete;

   // Enters vauth; a vauth already present takes the new values (its old UDP port is let go).
   // False, nothing changed, when no key can be made for a new UDP port.
   bool AddVauthAndWorkerPort(const std::string &vauth, uint64_t sessionId, int32_t tcpPort,
                              int32_t udpPort);
   // The ports of vauth; false (outputs untouched, an error line) when it has no entry.
   bool GetWorkerPortByVauth(const std::string &vauth, int32_t &tcpPort, int32_t &udpPort);
   // The ports of the first entry in token order whose session id matches; false without one.
   bool GetWorkerPortBySessionId(uint64_t sessionId, int32_t &tcpPort, int32_t &udpPort);
   // Erases every entry of the session; answers the UDP ports of the erased entries.
   std::vector<int32_t> RemoveAllVauthsBySessionId(uint64_t sessionId);
   // Erases vauth's entry; an unknown vauth changes nothing.
   void RemoveVauth(const std::string &vauth);
   bool HasVauth(const std::string &vauth);
   // Whether an entry of the table uses the UDP port.
   bool IsUdpPortInUse(int32_t port);
   // The relay key of the UDP port's label; "" when no entry uses the port.
   std::string GetRelayKey(int32_t port);
   size_t GetCount();
   // Empties the table.
   void RemoveAll();
   // RemoveAll; the table stays usable.
   void Destroy();

 private:
   using Entries = std::map<std::string, std::shared_ptr<SessionData>>;
   struct PortUse {
      size_t entries = 0;
      std::string relayKey;
   };
   // Counts a use of port, making its key on the first; false when no key can be made.
   bool usePort(int32_t port);
   void releasePort(int32_t port);
   // Erases the entry and its use of its UDP port; answers the next entry.
   Entries::iterator erase(Entries::iterator it);

   Entries entries_;
   std::map<int32_t, PortUse> udpPortUses_;
   RecLock lock_;
};
