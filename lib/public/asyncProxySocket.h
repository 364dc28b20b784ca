/*
 * The proxy socket: the client end of a Flarn connection as one AsyncSocket over two. The
 * primary is a WebSocket to the caller's URL (in UDP-only mode, to the loopback port of the UDP
 * proxy, which carries it over Tolm); its upgrade request offers a Tolm secondary and its answer
 * headers say whether and where the server takes one. A negotiated secondary is TLS over Tolm,
 * verified by the thumbprint from the answer; once it is connected the proxy socket sends the
 * Flarn setup message on it and from then on carries every data operation on the secondary,
 * keeping the primary open and drained. When negotiation or the secondary fails, the primary
 * carries the data; when the data connection type is UDP-only, the primary is reopened directly
 * over TCP instead.
 *
 * The owner's connect callback runs once, when the data path is settled; failures reach the
 * error callback set with AsyncSocket_SetErrorFn, at most once. Everything runs on the owner's
 * poll class under the lock of its poll parameters.
 */
#pragma once

#include "asyncsocket.h"

VLK_EXTERN_C_BEGIN

struct FECSocketOptionsStatic;
struct SSLVerifyParam;

/* Option layer of the proxy socket itself. */
#define ASYNC_PROXY_SOCKET_OPTS_LAYER 1002
/* Get-only: the auxiliary-flow record (AsyncProxySocketAuxFlowInfo). */
#define ASYNC_PROXY_SOCKET_OPT_AUX_FLOW_INFO 100200

/* Where the server's auxiliary flow is: filled from the upgrade answer. */
typedef struct AsyncProxySocketAuxFlowInfo {
   uint32_t aflabel; /* the flow's label */
   char ip[257];     /* NUL-terminated */
   uint16_t port;
   uint32_t keyLength; /* bytes of key used, at most 32 */
   uint8_t key[32];
   char algo[33]; /* "sha1" or "sha256", NUL-terminated */
} AsyncProxySocketAuxFlowInfo;

/* What the proxy socket reads of the caller's UDP settings. */
typedef struct AsyncProxySocketUdpConfig {
   uint16_t udpPort;       /* the remote end's Tolm port, for UDP-only mode */
   int32_t connectionType; /* a FlarnConnectionType */
} AsyncProxySocketUdpConfig;

/* Sets up the socket layers the proxy socket uses (the Tolm host among them); 0 on success. */
VLK_EXPORT int AsyncProxySocket_Init(void);
/* Undoes AsyncProxySocket_Init and cleans up the UDP proxy instance UDP-only mode made. */
VLK_EXPORT void AsyncProxySocket_Exit(void);

/*
 * Connects a proxy socket to url ("ws://" or "wss://" with a port). verifyParams (copied; needed
 * for a secondary and for a restart over TCP), httpsProxy, cookie (kept as the primary's cookie),
 * protocols (null-terminated, copied), connectValue, udpConfig and fecOptions (null: defaults)
 * may be null. The socket while the primary connects, or null with *outError (the primary's
 * connect error) when it cannot start. Option layer ASYNC_PROXY_SOCKET_OPTS_LAYER is the proxy
 * socket's own; other options go to the socket carrying the data and are replayed on the
 * secondary when it takes over.
 */
VLK_EXPORT AsyncSocket *AsyncSocket_ConnectProxySocket(
    const char *url, struct SSLVerifyParam *verifyParams, const char *httpsProxy,
    const char *cookie, const char *const *protocols, AsyncSocketConnectCb connectFn,
    void *clientData, int connectValue, const AsyncSocketPollParams *pollParams,
    const AsyncProxySocketUdpConfig *udpConfig, const struct FECSocketOptionsStatic *fecOptions,
    int *outError);

VLK_EXTERN_C_END
