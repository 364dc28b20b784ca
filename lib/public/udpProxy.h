/*
 * The UDP proxy module of the Flarn transport.
 *
 * A proxy instance lets TCP-only code reach a Tolm endpoint: it listens on an ephemeral TCP port
 * of 127.0.0.1 and, for every local connection, opens a Tolm connection to the remote host and
 * port last given to UDPProxy_SetRemoteInfo and copies bytes both ways. A side stops being read
 * while the other side holds more than UDPPROXY_MAX_UNSENT_BYTES not yet sent. A failed
 * connection closes both of its sockets and is reported once through the error callback; only a
 * listener error stops an instance. The sockets of an instance run on the poll loop (poll class
 * main) under the instance's lock. The first instance sets the module up (AsyncProxySocket_Init)
 * and the last one cleaned up tears it down (AsyncProxySocket_Exit).
 *
 * The peer reachability check tells which transport reaches a peer among TCP over IPv4, TCP over
 * IPv6, Tolm over IPv4 and Tolm over IPv6 (in that order of preference).
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Log levels given to the log callback. */
#define UDPPROXY_LOG_TRACE 0 /* per transfer */
#define UDPPROXY_LOG_INFO 1
#define UDPPROXY_LOG_NOTICE 2
#define UDPPROXY_LOG_ERROR 4

/* Error kinds given to the error callback. */
#define UDPPROXY_ERROR_CONNECT_NO_SOCKET 0
#define UDPPROXY_ERROR_CONNECT 1
#define UDPPROXY_ERROR_TRANSFER 2

/* The bytes one side may hold unsent before the other side stops being read. */
#define UDPPROXY_MAX_UNSENT_BYTES (1024 * 1024)

/* A log line "<function>: <message>" (valid during the call). */
typedef void (*UDPProxyLogCb)(int32_t level, const char *text);
/* A failed connection: kind (UDPPROXY_ERROR_*), the remote host and the request context. */
typedef void (*UDPProxyErrorCb)(int32_t kind, const char *remoteHost, void *requestContext);
/* Releases a request context the instance no longer holds. */
typedef void (*UDPProxyContextReleaseCb)(void *requestContext);

/*
 * A new instance whose Tolm connections carry label; logFn (kept from the call that set the
 * module up while instances exist; null: the library log) gets the module's log lines. The
 * instance's handle, 0 on failure.
 */
VLK_EXPORT uint32_t UDPProxy_Initialize(uint32_t label, UDPProxyLogCb logFn);

/*
 * Closes the instance's listener and every connection on both sides and releases its request
 * context. May be called from any thread but not from inside the instance's own callbacks.
 */
VLK_EXPORT void UDPProxy_Cleanup(uint32_t handle);

/* The instance's loopback TCP port (kept after a listener error); 0 for an unknown handle. */
VLK_EXPORT uint32_t UDPProxy_GetLoopbackPort(uint32_t handle);

/* True while the instance's listener exists and listens. */
VLK_EXPORT bool UDPProxy_Enabled(uint32_t handle);

/*
 * Sets the remote Tolm host and port for connections accepted from now on, with a request
 * context (released through releaseFn when replaced or at clean-up), its release function and
 * the error callback. Giving the same values again changes nothing. False for an unknown handle
 * or an empty host.
 */
VLK_EXPORT bool UDPProxy_SetRemoteInfo(uint32_t handle, const char *host, uint32_t port,
                                       void *requestContext, UDPProxyContextReleaseCb releaseFn,
                                       UDPProxyErrorCb errorFn);

/* The request context; null for an unknown handle. */
VLK_EXPORT void *UDPProxy_GetRequestContext(uint32_t handle);

/*
 * Replaces the request context with newContext when it is expected (the one it replaces is
 * released); false otherwise.
 */
VLK_EXPORT bool UDPProxy_UpdateRequestContext(uint32_t handle, void *expected, void *newContext);

/* Result kinds of a reachability check. */
#define UDPPROXY_PEER_UNREACHABLE 0
#define UDPPROXY_PEER_REACHABLE_TCP 1
#define UDPPROXY_PEER_REACHABLE_TOLM 2

/* Error of a check refused for its arguments. */
#define UDPPROXY_PEER_ERROR_INVALID_ARGS 5

/*
 * The result of a check: kind (UDPPROXY_PEER_*), the winning address (valid during the call; null
 * without a winner) and port, and error 0, or UDPPROXY_PEER_ERROR_INVALID_ARGS.
 */
typedef void (*UDPProxyPeerReachabilityCb)(int32_t kind, const char *hostAddress, uint16_t port,
                                           void *clientData, int32_t error);

/* Test connections per address: TCP connections, and the pieces the Tolm probe is sent in. */
typedef struct UDPProxyPeerTestCounts {
   uint32_t tcpConnections;
   uint32_t udpSendCount;
} UDPProxyPeerTestCounts;

/*
 * Checks hostAddresses (comma-separated numeric IPv4 and IPv6 addresses) on tcpPort and udpPort
 * (either may be 0, not both) and reports once through callback on the poll loop (on the
 * checking thread when the arguments are refused or every start fails), within timeoutSec (at
 * least 2). A Tolm test counts only once a 212-byte TLS ClientHello record went through it with
 * nothing left queued; 0 pieces make connecting enough. False when the checking thread could not
 * be started or no callback was given. Checks are independent of each other.
 */
VLK_EXPORT bool UDPProxy_CheckPeerReachability(const char *hostAddresses, uint32_t tcpPort,
                                               uint32_t udpPort, UDPProxyPeerTestCounts counts,
                                               uint32_t timeoutSec,
                                               UDPProxyPeerReachabilityCb callback,
                                               void *clientData);

VLK_EXTERN_C_END
