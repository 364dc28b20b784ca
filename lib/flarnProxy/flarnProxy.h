// The proxy's five operations: start and stop the proxy, and enter or remove the session
// entries its parent sends. One module lock ("flarnProxyInitLock") serialises them; a process
// holds at most one started proxy. An operation given no instance, or called while no proxy is
// started, logs "FlarnProxy module is not intialized." and does nothing.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>

class LoggerWrapper;
class PacketFerryMgr;
class WorkerSessionMgr;
class ConnectionCtrlMgr;
class RequestDispatcher;
namespace http2 {
class ProxyServerListener;
}
namespace boost {
namespace asio {
namespace ssl {
class context;
}
} // namespace asio
} // namespace boost

// What main hands to FlarnProxy_Start.
struct FlarnProxyOptions {
   bool udpSupport = true;
   bool runPacketFerry = true;
   bool dumpUdpStatistics = false;
   int32_t port = 0;
   bool ipv6 = false;
   // The most client connections alive at once; below 1 means 2048.
   int32_t maxConnections = 0;
   // The share of one source address of the connections before their first request (0 or less:
   // no cap), and the time to that request (below 1: 5 s).
   int32_t maxPendingPerAddress = 32;
   int32_t firstRequestTimeoutSeconds = 0;
   // The deadline of each write to an upgraded client; below 1 means 30 s.
   int32_t webSocketWriteTimeoutSeconds = 0;
};

// The started proxy. Its parts are the process-wide managers, except the listener, which the
// instance owns.
struct FlarnProxyInstance {
   bool udpSupport = false;
   bool runPacketFerry = false;
   bool dumpUdpStatistics = false;
   int32_t port = 0;
   bool ipv6 = false;
   // The display servers' address handed to the relay as up_ip: the -s value, else the
   // loopback address of the family. Room for any address text inet_pton accepts.
   char upstreamAddress[INET6_ADDRSTRLEN] = {};
   LoggerWrapper *logger = nullptr;
   ConnectionCtrlMgr *connectionCtrlMgr = nullptr;
   std::unique_ptr<RequestDispatcher> requestDispatcher;
   WorkerSessionMgr *workerSessionMgr = nullptr;
   std::unique_ptr<http2::ProxyServerListener> listener;
   PacketFerryMgr *packetFerryMgr = nullptr;

   FlarnProxyInstance();
   ~FlarnProxyInstance();
};

// Builds the proxy's parts and opens the public port; null (everything built shut down again)
// on failure or when a proxy is started already. tcpPort below 1 means 22443, numHttpThreads
// below 1 means 10; udpPort is sent to the relay as given. address is the -s value or empty.
FlarnProxyInstance *FlarnProxy_Start(boost::asio::ssl::context *tlsContext, const char *address,
                                     int32_t tcpPort, int32_t udpPort, int32_t numHttpThreads,
                                     const FlarnProxyOptions &options);
// Stops the relay's forwarding, empties the session table, shuts the listener down and frees
// the instance.
void FlarnProxy_Stop(FlarnProxyInstance *instance);
// Enters the token (a token entered before takes the new ports); on success the relay gets the
// label of udpPort with its key (once per relay), and the label of the token's old UDP port goes
// when no entry keeps it.
void FlarnProxy_AddConnectionEntry(FlarnProxyInstance *instance, uint64_t sessionId,
                                   const char *vauth, int32_t tcpPort, int32_t udpPort);
// Removes the token; the relay label of udpPort goes when no entry keeps the port.
void FlarnProxy_RevokeConnectionEntry(FlarnProxyInstance *instance, uint64_t sessionId,
                                      const char *vauth, int32_t tcpPort, int32_t udpPort);
// Removes every token of the session, and each of their labels that no entry keeps.
void FlarnProxy_RevokeSessionEntry(FlarnProxyInstance *instance, uint64_t sessionId);

// The logger main made, for the log-level request; null before.
void FlarnProxy_KeepLogger(LoggerWrapper *logger);
LoggerWrapper *FlarnProxy_Logger();
// Asks main's poll loop to end: the flag main passes to Poll_Loop is set on the poll thread;
// main then exits with status (the first request's status counts).
void FlarnProxy_RequestExit(int status);
bool *FlarnProxy_ExitFlag();
int FlarnProxy_ExitStatus();
// The relay's level index of a runtime log level: error 0, warn 1, debug 3, trace 4, else 2.
int FlarnProxy_RelayLevelIndex(int32_t runtimeLevel);
