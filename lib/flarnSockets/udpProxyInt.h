/*
 * What the UDP proxy module's files share: the module lock (the poll lock of the module's sockets
 * and timers) and the Tolm side, which the Tolm socket adapter installs (until then Tolm test
 * connections cannot be made; tests install stand-ins).
 */
#pragma once

#include "asyncsocket.h"
#include "userlock.h"

#include <cstddef>
#include <cstdint>

/* "udpProxyModuleLock", created on first use. */
MXUserRecLock *UDPProxyModuleLock(void);

struct UDPProxyTolmOps {
   /* A Tolm connection without TLS, label or HMAC key, default options. */
   AsyncSocket *(*connect)(const char *host, uint16_t port, AsyncSocketConnectCb connectFn,
                           void *clientData, const AsyncSocketPollParams *pollParams,
                           int *outError);
   /* The socket's bytes not yet handed to the path (0 when it cannot tell). */
   int32_t (*queuedBytes)(AsyncSocket *asock);
};
void UDPProxySetTolmOps(const UDPProxyTolmOps *ops);

/* The probe a Tolm test connection sends: a 212-byte TLS 1.2 ClientHello record. */
constexpr size_t kUDPProxyProbeBytes = 212;
const uint8_t *UDPProxyProbe(void);
