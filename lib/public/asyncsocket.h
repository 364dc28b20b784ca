/*
 * AsyncSocket: the one socket abstraction. A socket is a reference-counted handle over a kernel
 * socket (TCP over IPv4 or IPv6, UNIX-domain, vsock) or over another socket, driven by callbacks of
 * the runtime poll loop. It reports to its owner through a connect callback (an outgoing connect
 * is up, or a listener accepted a connection), a receive callback (a requested number of bytes
 * arrived), a send callback (a queued buffer was written or handed back) and an error callback.
 *
 * Every public call on a null socket, or on a kind that does not support the operation, returns
 * the operation's empty result (ASOCKERR_INVALID for error codes, -1, false or null) and does
 * nothing. Otherwise the call runs under the socket's lock. A socket may be closed from inside any
 * of its own callbacks; its memory goes with the last reference.
 */
#pragma once

#include "vlkBase.h"

#include <sys/uio.h>

VLK_EXTERN_C_BEGIN

struct MXUserRecLock;
struct SSLVerifyParam;
struct SSLSockStruct;

typedef struct AsyncSocket AsyncSocket;

/* Error codes. */
#define ASOCKERR_SUCCESS 0
#define ASOCKERR_GENERIC 1
#define ASOCKERR_TIMEOUT 2
#define ASOCKERR_NOTCONNECTED 3
#define ASOCKERR_REMOTEDISCONNECT 4
#define ASOCKERR_INVALID 5
#define ASOCKERR_CONNECT 6
#define ASOCKERR_ACCEPT 7
#define ASOCKERR_POLL 8
#define ASOCKERR_CLOSED 9
#define ASOCKERR_BIND 10
#define ASOCKERR_BINDADDRINUSE 11
#define ASOCKERR_LISTEN 12
#define ASOCKERR_CONNECTSSL 13
#define ASOCKERR_NETUNREACH 14
#define ASOCKERR_ADDRUNRESV 15
#define ASOCKERR_BUSY 16
#define ASOCKERR_PROXYNEEDSAUTHENTICATION 17
#define ASOCKERR_PROXYCONNECTFAILED 18
#define ASOCKERR_WEBSOCKETUPGRADEFAILED 19
#define ASOCKERR_WEBSOCKETTOOMANYCONNECTION 20
#define ASOCKERR_PROXYINVALIDORNOTSUPPORTED 21

/* Connection states. Receive is allowed in CONNECTED and WRITE_SHUT; send only in CONNECTED. */
typedef enum AsyncSocketState {
   ASOCKSTATE_LISTENING = 0,
   ASOCKSTATE_CONNECTING = 1,
   ASOCKSTATE_CONNECTED = 2,
   ASOCKSTATE_CALLBACKS_CANCELLED = 3,
   ASOCKSTATE_CLOSED = 4,
   ASOCKSTATE_WRITE_SHUT = 5,
} AsyncSocketState;

/* Option levels beside the kernel's SOL_SOCKET (1) and IPPROTO_TCP (6): the socket's own. */
#define ASYNC_SOCKET_OPTS_LAYER_BASE 1001
/* Option of that level: send low-latency mode, one byte 0 or 1. */
#define ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE 0
/*
 * Option of that level, set only: the accept backlog of a listener, an int above 0 (the kernel
 * caps it at net.core.somaxconn). Listeners start with SOMAXCONN.
 */
#define ASYNC_SOCKET_OPT_LISTEN_BACKLOG 1

/* An outgoing connect completed, or a listener accepted asock. */
typedef void (*AsyncSocketConnectCb)(AsyncSocket *asock, void *clientData);
/* The pending receive is complete (or, for a partial receive, some bytes arrived). */
typedef void (*AsyncSocketRecvCb)(void *buf, int len, AsyncSocket *asock, void *clientData);
/*
 * A buffer given to AsyncSocket_Send was written completely, or was handed back by a close or
 * cancel (len is then the bytes that did go out). The owner frees the buffer here.
 */
typedef void (*AsyncSocketSendCb)(void *buf, int len, AsyncSocket *asock, void *clientData);
/* An asynchronous failure; the owner normally closes the socket. */
typedef void (*AsyncSocketErrorCb)(int error, AsyncSocket *asock, void *clientData);
/* A close finished (not supported by the TCP kind). */
typedef void (*AsyncSocketCloseCb)(AsyncSocket *asock, void *clientData);
/* An asynchronous TLS handshake finished. */
typedef void (*AsyncSocketSslCompleteCb)(bool ok, AsyncSocket *asock, void *clientData);

/* Alternative poll interface. No creator uses one; sockets refuse parameters that carry one. */
typedef struct AsyncSocketPollInterface AsyncSocketPollInterface;

/*
 * Poll parameters copied into a socket at creation. lock is the socket's recursive lock (none: the
 * socket is used from one thread only); pollClass is the poll class set of every registration.
 */
typedef struct AsyncSocketPollParams {
   uint32_t flags;
   struct MXUserRecLock *lock;
   uint64_t pollClass;
   AsyncSocketPollInterface *altPoll;
} AsyncSocketPollParams;

/* Prepares the module; there is no global state. ASOCKERR_SUCCESS. */
VLK_EXPORT int AsyncSocket_Init(void);

/* The message of an error code, "@&!*@*@(msg.asyncsocket.<name>)<text>"; unknown codes are logged.
 */
VLK_EXPORT const char *AsyncSocket_MsgError(int asyncSockErr);
/* The default text of an error code alone. */
VLK_EXPORT const char *AsyncSocket_Err2String(int asyncSockErr);
/* First position of needle in haystack, ignoring ASCII case; haystack for an empty needle. */
VLK_EXPORT char *stristr(const char *haystack, const char *needle);

/* ---- Creation ---- */

/* Permission bits of a UNIX-domain listener's socket file when the caller passes 0. */
#define ASYNC_SOCKET_UDS_DEFAULT_MODE 0600

/*
 * A listener. address: none for IPv6 and IPv4 on all addresses; "localhost" or "" for IPv6 and
 * IPv4 loopback-resolved listeners on one port; any other text for one listener of the first
 * resolved family. port 0 is any. Two listeners come back as one dual-stack parent.
 */
VLK_EXPORT AsyncSocket *AsyncSocket_Listen(const char *address, unsigned int port,
                                           AsyncSocketConnectCb connectFn, void *clientData,
                                           const AsyncSocketPollParams *pollParams, int *outError);
/* Listeners on "::1" and "127.0.0.1" on port. */
VLK_EXPORT AsyncSocket *AsyncSocket_ListenLoopback(unsigned int port,
                                                   AsyncSocketConnectCb connectFn, void *clientData,
                                                   const AsyncSocketPollParams *pollParams,
                                                   int *outError);
/* A vsock listener on context id cid and port. */
VLK_EXPORT AsyncSocket *AsyncSocket_ListenQorx(unsigned int cid, unsigned int port,
                                               AsyncSocketConnectCb connectFn, void *clientData,
                                               const AsyncSocketPollParams *pollParams,
                                               int *outError);
/*
 * A UNIX-domain listener at path (at most 107 bytes); an existing file there makes it fail with
 * ASOCKERR_BINDADDRINUSE. The socket file gets permission bits mode, never wider at any moment;
 * 0 gives ASYNC_SOCKET_UDS_DEFAULT_MODE (owner only). Connecting needs write permission only; a
 * listener that serves privileged requests checks each peer's credentials (SO_PEERCRED on
 * AsyncSocket_GetFd of the accepted socket).
 */
VLK_EXPORT AsyncSocket *AsyncSocket_ListenSocketUDS(const char *path, unsigned int mode,
                                                    AsyncSocketConnectCb connectFn,
                                                    void *clientData,
                                                    const AsyncSocketPollParams *pollParams,
                                                    int *outError);
/* An outgoing TCP connection to host (name or numeric text) and port; IPv4 first, then IPv6. */
VLK_EXPORT AsyncSocket *AsyncSocket_Connect(const char *hostname, unsigned int port,
                                            AsyncSocketConnectCb connectFn, void *clientData,
                                            int flags, const AsyncSocketPollParams *pollParams,
                                            int *outError);
/* As AsyncSocket_Connect; fd must be -1 (adopting a descriptor is not supported). */
VLK_EXPORT AsyncSocket *AsyncSocket_ConnectWithFd(const char *hostname, unsigned int port, int fd,
                                                  AsyncSocketConnectCb connectFn, void *clientData,
                                                  int flags,
                                                  const AsyncSocketPollParams *pollParams,
                                                  int *outError);
/* An outgoing vsock connection. */
VLK_EXPORT AsyncSocket *AsyncSocket_ConnectQorx(unsigned int cid, unsigned int port,
                                                AsyncSocketConnectCb connectFn, void *clientData,
                                                int flags, const AsyncSocketPollParams *pollParams,
                                                int *outError);
/* An outgoing UNIX-domain connection; a path over 107 bytes fails with outError not written. */
VLK_EXPORT AsyncSocket *
AsyncSocket_ConnectUnixDomain(const char *path, AsyncSocketConnectCb connectFn, void *clientData,
                              int flags, const AsyncSocketPollParams *pollParams, int *outError);
/* A connected socket over fd, which it then owns; on failure fd stays the caller's. */
VLK_EXPORT AsyncSocket *AsyncSocket_AttachToFd(int fd, const AsyncSocketPollParams *pollParams,
                                               int *outError);

/*
 * A connected socket over a TLS connection object and its descriptor; the socket then owns both
 * (closing shuts the object down and closes the descriptor). On failure both stay the caller's.
 */
VLK_EXPORT AsyncSocket *AsyncSocket_AttachToSSLSock(struct SSLSockStruct *sslSock,
                                                    const AsyncSocketPollParams *pollParams,
                                                    int *outError);

/* ---- Identity, state and addresses ---- */

/* The socket's process-unique id; ASOCKERR_INVALID for null. */
VLK_EXPORT int AsyncSocket_GetID(AsyncSocket *asock);
VLK_EXPORT int AsyncSocket_GetState(AsyncSocket *asock);
/* Stores the error callback; 0, or ASOCKERR_INVALID for null. */
VLK_EXPORT int AsyncSocket_SetErrorFn(AsyncSocket *asock, AsyncSocketErrorCb errorFn,
                                      void *clientData);
/* The last OS error number seen by the socket; -1 for null. */
VLK_EXPORT int AsyncSocket_GetGenericErrno(AsyncSocket *asock);
/* The descriptor or -1. */
VLK_EXPORT int AsyncSocket_GetFd(AsyncSocket *asock);
/* The peer's numeric address text, newly allocated (the caller frees it). */
VLK_EXPORT int AsyncSocket_GetRemoteIPStr(AsyncSocket *asock, char **ipStr);
VLK_EXPORT int AsyncSocket_GetRemotePort(AsyncSocket *asock, uint32_t *port);
/* The local numeric address text of family (0 any, AF_INET, AF_INET6), newly allocated. */
VLK_EXPORT int AsyncSocket_GetINETIPStr(AsyncSocket *asock, int socketFamily, char **ipRetStr);
/* The local port; -1 when unknown and for UNIX-domain sockets. */
VLK_EXPORT int AsyncSocket_GetPort(AsyncSocket *asock);
/* vsock context id and port of the local or remote end. */
VLK_EXPORT int AsyncSocket_GetLocalQorxAddress(AsyncSocket *asock, uint32_t *cid, uint32_t *port);
VLK_EXPORT int AsyncSocket_GetRemoteQorxAddress(AsyncSocket *asock, uint32_t *cid, uint32_t *port);

/* ---- Options ---- */

/*
 * Options: level 6 (TCP) TCP_NODELAY, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT; level 1 SO_SNDBUF,
 * SO_RCVBUF; level ASYNC_SOCKET_OPTS_LAYER_BASE options 0 (one byte) and 1 (set only, an int).
 * Others: ASOCKERR_INVALID.
 */
VLK_EXPORT int AsyncSocket_SetOption(AsyncSocket *asock, int layer, int optID, const void *valuePtr,
                                     int inBufLen);
/* As SetOption; *outBufLen is the buffer size in and the value size out. */
VLK_EXPORT int AsyncSocket_GetOption(AsyncSocket *asock, int layer, int optID, void *valuePtr,
                                     int *outBufLen);
VLK_EXPORT int AsyncSocket_UseNodelay(AsyncSocket *asock, bool nodelay);
/* TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT in that order; the first failure's code. */
VLK_EXPORT int AsyncSocket_SetTCPTimeouts(AsyncSocket *asock, int keepIdleSec, int keepIntvlSec,
                                          int keepCnt);
/* Raises SO_SNDBUF and SO_RCVBUF to at least the sizes; true when all reads and raises worked. */
VLK_EXPORT bool AsyncSocket_EstablishMinBufferSizes(AsyncSocket *asock, int sendSz, int recvSz);
/* With low latency on, AsyncSocket_Send writes at once instead of on the next poll callback. */
VLK_EXPORT int AsyncSocket_SetSendLowLatencyMode(AsyncSocket *asock, bool enable);
/*
 * Keep-alive: with idleSec non-zero TCP_KEEPIDLE idleSec and TCP_KEEPINTVL idleSec / 100 (1 below
 * 100 seconds), then SO_KEEPALIVE. True on success.
 */
VLK_EXPORT bool AsyncSocket_SetKeepAlive(AsyncSocket *asock, int idleSec);
/* Flush wait on close in milliseconds (0: none); closeCb must be null for TCP sockets. */
VLK_EXPORT int AsyncSocket_SetCloseOptions(AsyncSocket *asock, int flushEnabledMaxWaitMsec,
                                           AsyncSocketCloseCb closeCb);

/* ---- TLS ---- */

/* Blocking client handshake. True when TLS is up. */
VLK_EXPORT bool AsyncSocket_ConnectSSL(AsyncSocket *asock, struct SSLVerifyParam *verifyParam,
                                       const char *hostname, void *sslContext);
/* Asynchronous client handshake; completion reported through sslConnectFn. */
VLK_EXPORT int AsyncSocket_StartSslConnect(AsyncSocket *asock, struct SSLVerifyParam *verifyParam,
                                           const char *hostname, void *sslCtx,
                                           AsyncSocketSslCompleteCb sslConnectFn, void *clientData);
/* Server set-up and one handshake step; the rest runs inside later reads. */
VLK_EXPORT bool AsyncSocket_AcceptSSL(AsyncSocket *asock, void *sslCtx);
/* Asynchronous server handshake. */
VLK_EXPORT int AsyncSocket_StartSslAccept(AsyncSocket *asock, void *sslCtx,
                                          AsyncSocketSslCompleteCb sslAcceptFn, void *clientData);

/* ---- Receiving ---- */

/*
 * Arms a receive of exactly len bytes into buf (owned by the caller). The receive stays armed
 * after its callback until replaced or cancelled. Needs an error callback.
 */
VLK_EXPORT int AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvCb recvFn,
                                void *clientData);
/* As AsyncSocket_Recv, delivering as soon as any bytes arrived. */
VLK_EXPORT int AsyncSocket_RecvPartial(AsyncSocket *asock, void *buf, int len,
                                       AsyncSocketRecvCb recvFn, void *clientData);
/* A partial receive that looks at the bytes without consuming them. */
VLK_EXPORT int AsyncSocket_Peek(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvCb recvFn,
                                void *clientData);
/* An exact receive that also takes a descriptor passed with the data (UNIX-domain). */
VLK_EXPORT int AsyncSocket_RecvPassedFd(AsyncSocket *asock, void *buf, int len,
                                        AsyncSocketRecvCb recvFn, void *clientData);
/* The descriptor received with the last data, handed over to the caller; -1 when none. */
VLK_EXPORT int AsyncSocket_GetReceivedFd(AsyncSocket *asock);
/* Cancels the pending receive and returns its progress, buffer and callback. */
VLK_EXPORT int AsyncSocket_CancelRecvEx(AsyncSocket *asock, int *partialRecvd, void **recvBuf,
                                        void **recvFn, bool cancelOnSend);
VLK_EXPORT int AsyncSocket_CancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf,
                                      void **recvFn);

/* ---- Sending ---- */

/*
 * Queues buf (not copied; the caller's until its send callback) for writing. Callbacks run in
 * queue order. ASOCKERR_POLL when the write callback could not be registered (nothing queued).
 */
VLK_EXPORT int AsyncSocket_Send(AsyncSocket *asock, void *buf, int len, AsyncSocketSendCb sendFn,
                                void *clientData);
/* As AsyncSocket_Send, followed by one byte of value 0 that carries passFd (-1: a plain send). */
VLK_EXPORT int AsyncSocket_SendWithFd(AsyncSocket *asock, void *buf, int len, int passFd,
                                      AsyncSocketSendCb sendFn, void *clientData);
/*
 * TCP sockets only (ASOCKERR_INVALID for others): queues the count pieces (not copied; the
 * caller's until the callback) to go out in order as one send. sendFn runs once, with the first
 * piece's address and the total length when all are written, or with less when the socket hands
 * them back. On a plain socket queued pieces leave in gathered writes.
 */
VLK_EXPORT int AsyncSocket_SendPieces(AsyncSocket *asock, const struct iovec *pieces, int count,
                                      AsyncSocketSendCb sendFn, void *clientData);
/*
 * TCP sockets only (ASOCKERR_INVALID for others): a partial receive of len bytes into buf whose
 * reads of a plain socket also take up to spillRoom further bytes into spill, in the same read.
 * The callback learns the count in buf as usual; AsyncSocket_TakeSpill, called from it, answers
 * how many went to spill (0 over TLS, where only buf is read) and ends the spill.
 */
VLK_EXPORT int AsyncSocket_RecvPartialWithSpill(AsyncSocket *asock, void *buf, int len, void *spill,
                                                int spillRoom, AsyncSocketRecvCb recvFn,
                                                void *clientData);
VLK_EXPORT int AsyncSocket_TakeSpill(AsyncSocket *asock);
/*
 * Plain TCP-kind sockets only (ASOCKERR_INVALID for others and over TLS): a partial receive
 * whose read is scattered over the count pieces in order (1 to kAsyncSocketMaxScatterPieces, none
 * empty). The callback gets the first piece's address and the count over all pieces.
 */
enum { kAsyncSocketMaxScatterPieces = 16 };
VLK_EXPORT int AsyncSocket_RecvPartialScatter(AsyncSocket *asock, const struct iovec *pieces,
                                              int count, AsyncSocketRecvCb recvFn,
                                              void *clientData);
/* True when the last write found the kernel buffer full. */
VLK_EXPORT int AsyncSocket_IsSendBufferFull(AsyncSocket *asock);
/* Writes the queue within timeoutMS (negative: no limit). */
VLK_EXPORT int AsyncSocket_Flush(AsyncSocket *asock, int timeoutMS);

/* ---- Blocking operations (the lock is released while waiting) ---- */

/* Receives exactly len bytes; *received tells how many arrived, also on failure. */
VLK_EXPORT int AsyncSocket_RecvBlocking(AsyncSocket *asock, void *buf, int len, int *received,
                                        int timeoutMS);
/* Returns as soon as some bytes arrived. */
VLK_EXPORT int AsyncSocket_RecvPartialBlocking(AsyncSocket *asock, void *buf, int len,
                                               int *received, int timeoutMS);
/* Writes len bytes bypassing the queue. */
VLK_EXPORT int AsyncSocket_SendBlocking(AsyncSocket *asock, void *buf, int len, int *sent,
                                        int timeoutMS);
/* Waits to read (runs the receive loop) or to write (writes the queue) once. */
VLK_EXPORT int AsyncSocket_DoOneMsg(AsyncSocket *asock, bool read, int timeoutMS);
/* Waits for an outgoing connect to complete, or for a listener to accept one connection. */
VLK_EXPORT int AsyncSocket_WaitForConnection(AsyncSocket *asock, int timeoutMS);
/* Waits until one of asock[0..numSock) is readable and stores its index. */
VLK_EXPORT int AsyncSocket_WaitForReadMultiple(AsyncSocket **asock, int numSock, int timeoutMS,
                                               int *outIdx);
/* Runs the receive loop synchronously on what arrives within timeoutMS. */
VLK_EXPORT int AsyncSocket_TCPDrainRecv(AsyncSocket *asock, int timeoutMS);

/* ---- Closing ---- */

/*
 * Closes the socket: queued sends are handed back through their send callbacks with the bytes
 * written, a pending receive is dropped without its callback. ASOCKERR_CLOSED when already closed.
 */
VLK_EXPORT int AsyncSocket_Close(AsyncSocket *asock);
/* Shuts down the sending side (not with TLS on); receive stays allowed. */
VLK_EXPORT int AsyncSocket_CloseWrite(AsyncSocket *asock);
/* Stops all callbacks ahead of a close: the receive is dropped, queued sends handed back. */
VLK_EXPORT int AsyncSocket_CancelCbForClose(AsyncSocket *asock);

/* ---- Operations of other kinds (empty for TCP sockets) ---- */

VLK_EXPORT int AsyncSocket_GetNetworkStats(AsyncSocket *asock, void *stats);
VLK_EXPORT int AsyncSocket_GetWebSocketError(AsyncSocket *asock);
VLK_EXPORT const char *AsyncSocket_GetWebSocketURI(AsyncSocket *asock);
VLK_EXPORT const char *AsyncSocket_GetWebSocketCookie(AsyncSocket *asock);
VLK_EXPORT uint16_t AsyncSocket_GetWebSocketCloseStatus(AsyncSocket *asock);
VLK_EXPORT const char *AsyncSocket_GetWebSocketProtocol(AsyncSocket *asock);
VLK_EXPORT int AsyncSocket_SetWebSocketCookie(AsyncSocket *asock, void *ignored, const char *path,
                                              const char *sessionId);
VLK_EXPORT int AsyncSocket_SetDelayWebSocketUpgradeResponse(AsyncSocket *asock, bool delay);

VLK_EXTERN_C_END
