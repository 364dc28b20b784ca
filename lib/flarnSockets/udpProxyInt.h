/*
 * What the UDP proxy module's files share: the module lock (the poll lock of the reachability
 * check's sockets and timers), the module's log line writer, the instance and connection records
 * and the probe of the reachability check.
 */
#pragma once

#include "asyncsocket.h"
#include "udpProxy.h"
#include "userlock.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

/* "udpProxy" (rank 0), created on first use and never destroyed. */
MXUserRecLock *UDPProxyModuleLock(void);

/* Writes "<fn>: <message>" at level through the module's log callback (or the library log). */
void UDPProxyLog(int32_t level, const char *fn, const char *format, ...) VLK_PRINTF(3, 4);

/* The name of an AsyncSocket state for log lines ("?????????" for unknown ones). */
const char *UDPProxyStateName(int state);

/*
 * Closes a Tolm socket (or TLS over one) abortively: the peer is reset and nothing waits out an
 * orderly close. For connections that carry nothing more (failed secondaries).
 */
void UDPProxyAbortTolm(AsyncSocket *asock);

struct UDPProxyInstance;

/* One side of a proxied connection. */
struct UDPProxySide {
   AsyncSocket *sock = nullptr;
   int id = 0;
   uint8_t buf[8192];
   size_t unsent = 0;   /* bytes queued on this side's socket and not yet sent */
   bool paused = false; /* no receive posted while the other side holds too much */
};

/* One accepted local connection: the local TCP side and the remote Tolm side. */
struct UDPProxyConnectionData {
   UDPProxySide local;
   UDPProxySide remote;
   UDPProxyInstance *instance = nullptr;
   bool forwarding = false; /* both sides run */
   bool reported = false;   /* the error callback ran for this connection */
};

struct UDPProxyInstance {
   uint32_t handle = 0;
   uint32_t label = 0;
   MXUserRecLock *lock = nullptr; /* poll lock of every socket of the instance */
   AsyncSocket *listener = nullptr;
   uint32_t loopbackPort = 0;
   std::string remoteHost;
   uint32_t remotePort = 0;
   void *requestContext = nullptr;
   UDPProxyContextReleaseCb releaseFn = nullptr;
   UDPProxyErrorCb errorFn = nullptr;
   /* Keyed by the local socket; records stay until the instance is cleaned up. */
   std::map<AsyncSocket *, std::unique_ptr<UDPProxyConnectionData>> connections;
};

/* Accept callback of the instance's listener (instance as client data). */
void UDPProxyClientConnected(AsyncSocket *asock, void *clientData);
/* Closes both sides of every connection of the instance; under its lock. */
void UDPProxyCloseConnections(UDPProxyInstance *instance);

/* The probe a Tolm test connection sends: a 212-byte TLS 1.2 ClientHello record. */
constexpr size_t kUDPProxyProbeBytes = 212;
const uint8_t *UDPProxyProbe(void);
