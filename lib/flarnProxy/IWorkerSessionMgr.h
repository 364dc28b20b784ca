// The only way from the proxy's parts to the session table: the parent's entries go in and out
// through it, the dispatcher asks whether a token has a live display server ("worker"), and the
// pairing asks for the loopback address and ports of the token's display server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where a display server listens: always a loopback address ("127.0.0.1", or "::1" with IPv6);
// and the key of the relay label of its UDP port (relayKey.h).
struct WorkerAddress {
   std::string address;
   int32_t tcpPort = 0;
   int32_t udpPort = 0;
   std::string relayKey;
};

class IWorkerSessionMgr {
 public:
   virtual ~IWorkerSessionMgr() = default;
   // Attaches the table; ipv6 chooses the loopback address. True unless no table exists.
   virtual bool Start(bool ipv6) = 0;
   // Empties the table; the manager stays started.
   virtual void Shutdown() = 0;
   // Enters a token (a token already present takes the new values); false when not started or
   // when no relay key can be made for a new UDP port.
   virtual bool StartSession(const std::string &vauth, uint64_t sessionId, int32_t tcpPort,
                             int32_t udpPort) = 0;
   // Removes the token's entry; unknown tokens are silent.
   virtual void StopSession(const std::string &vauth) = 0;
   // Removes every entry of the session; answers the UDP ports of the removed entries.
   virtual std::vector<int32_t> StopSession(uint64_t sessionId) = 0;
   // The loopback address and ports of the token's (or the session's first) display server;
   // false, the record untouched, when there is none or the manager is not started.
   virtual bool GetWorkerLoopbackAddress(const std::string &vauth, WorkerAddress &address) = 0;
   virtual bool GetWorkerLoopbackAddress(uint64_t sessionId, WorkerAddress &address) = 0;
   // Whether an entry uses the UDP port; false when not started.
   virtual bool IsUdpPortInUse(int32_t port) = 0;
   // Whether the token has an entry; false when not started.
   virtual bool IsWorkerAlive(const std::string &vauth) = 0;
   // The number of entries; 0 when not started.
   virtual size_t GetSessionsCount() = 0;
   virtual bool IsIPv6Enabled() = 0;
};
