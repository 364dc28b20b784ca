/*
 * The client side of a Flarn WebSocket connect, shared by the Flarn client and the front proxy's
 * loopback leg: a ws or wss URL, the subprotocols offered, the Flarn negotiation request headers
 * taken from the owner's record, and the owner's look at the server's answer before the
 * connection is complete.
 */
#pragma once

#include "asyncsocket.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

struct SSLVerifyParam;

/* The UDP negotiation values; each a NUL-terminated string or null. */
typedef struct FlarnUDPParams {
   char *udpE2eReq; /* "X-VLK-Flarn-UDP-E2E-Req" */
   char *udpHopReq; /* "X-VLK-Flarn-UDP-Hop-Req" */
   char *connInfo;  /* "X-VLK-Flarn-E2E-conn-info" */
   char *udpE2eRsp; /* "X-VLK-Flarn-UDP-E2E-Rsp" */
   char *udpHopRsp; /* "X-VLK-Flarn-UDP-Hop-Rsp" */
} FlarnUDPParams;

/* The Flarn negotiation values of one upgrade; each a NUL-terminated string or null. */
typedef struct FlarnWSParams {
   FlarnUDPParams *udpParams; /* null: no UDP negotiation */
   char *e2eReq;              /* "X-VLK-Flarn-E2E-Req" */
   char *hopReq;              /* "X-VLK-Flarn-Hop-Req" */
   char *e2eRsp;              /* "X-VLK-Flarn-E2E-Rsp" */
   char *hopRsp;              /* "X-VLK-Flarn-Hop-Rsp" */
   char *featuresReq;         /* "X-VLK-Flarn-Features-Req" */
   char *featuresRsp;         /* "X-VLK-Flarn-Features-Rsp" */
} FlarnWSParams;

/*
 * Called while the upgrade request is written: the owner's record (kept by the owner), or null
 * for a request without Flarn headers. Each request value that is not null becomes the line
 * "Name: value", in this order: the UDP E2E and Hop requests and the connection info (only with
 * udpParams), the E2E, Hop and Features requests.
 */
typedef FlarnWSParams *(*FlarnSocketPrepareWSUpgradeRequestFn)(AsyncSocket *asock,
                                                               void *clientData);
/*
 * Called with the text of a server answer whose status line, Upgrade and Connection headers and
 * subprotocol passed, before its Sec-WebSocket-Accept value is checked; the socket's cookie is
 * the answer's Set-Cookie value by then.
 */
typedef void (*FlarnSocketProcessWSUpgradeResponseFn)(AsyncSocket *asock, const char *answer,
                                                      void *clientData);

/* A flag of the connects below: never through an HTTP proxy (VELKOR_HTTPSPROXY included). */
#define FLARN_WEBSOCKET_DIRECT 0x80000000u

/*
 * Connects a WebSocket client to url, through httpsProxy (or VELKOR_HTTPSPROXY when it is null or
 * empty, unless flags holds FLARN_WEBSOCKET_DIRECT), offering protocols (null-terminated, in
 * order); cookie is kept as the socket's cookie, not sent. The socket is returned connecting;
 * connectFn runs once the answer was accepted, failures reach the socket's error callback (a 404
 * answer as error 19, 429 as 20, anything else as 6). Null, with *outError set, for an unusable
 * URL (5) or proxy (21) or a connect that cannot start. The other flag bits are handed to the
 * WebSocket connect unchanged.
 */
VLK_EXPORT AsyncSocket *FlarnSocket_ConnectWebsocket(
    const char *url, struct SSLVerifyParam *verifyParams, const char *httpsProxy,
    const char *cookie, const char *const *protocols,
    FlarnSocketPrepareWSUpgradeRequestFn prepareFn, FlarnSocketProcessWSUpgradeResponseFn processFn,
    AsyncSocketConnectCb connectFn, void *clientData, uint32_t flags,
    const AsyncSocketPollParams *pollParams, int *outError);

/*
 * The same with fqdn (or null: the URL's host) as the Host header, CONNECT name and the name the
 * server certificate is checked for. fd must be -1: a new socket is always made.
 */
VLK_EXPORT AsyncSocket *FlarnSocket_ConnectWebsocketWithFd(
    int fd, const char *fqdn, const char *url, struct SSLVerifyParam *verifyParams,
    const char *httpsProxy, const char *cookie, const char *const *protocols,
    FlarnSocketPrepareWSUpgradeRequestFn prepareFn, FlarnSocketProcessWSUpgradeResponseFn processFn,
    AsyncSocketConnectCb connectFn, void *clientData, uint32_t flags,
    const AsyncSocketPollParams *pollParams, int *outError);

VLK_EXTERN_C_END
