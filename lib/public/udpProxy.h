/*
 * The UDP proxy module of the Flarn transport. So far: the peer reachability check, which tells
 * which transport reaches a peer among TCP over IPv4, TCP over IPv6, Tolm over IPv4 and Tolm over
 * IPv6 (in that order of preference).
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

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
