/*
 * The common part of every AsyncSocket kind: the header that is the first member of each kind's
 * object, the table of operations a kind fills, and the shared reference, lock, error and receive
 * bookkeeping. refCount is a plain integer guarded by the socket's lock (or by the single thread
 * of a socket without one); only the id counter is atomic.
 */
#pragma once

#include "asyncsocket.h"

VLK_EXTERN_C_BEGIN

/* The operation table; a null slot means the kind does not support the operation. */
typedef struct AsyncSocketOps {
   int (*getState)(AsyncSocket *asock);
   int (*setOption)(AsyncSocket *asock, int layer, int optID, const void *valuePtr, int inBufLen);
   int (*getOption)(AsyncSocket *asock, int layer, int optID, void *valuePtr, int *outBufLen);
   int (*getGenericErrno)(AsyncSocket *asock);
   int (*getFd)(AsyncSocket *asock);
   int (*getRemoteIPStr)(AsyncSocket *asock, char **ipStr);
   int (*getRemotePort)(AsyncSocket *asock, uint32_t *port);
   int (*getINETIPStr)(AsyncSocket *asock, int socketFamily, char **ipRetStr);
   int (*getPort)(AsyncSocket *asock);
   int (*setCloseOptions)(AsyncSocket *asock, int flushEnabledMaxWaitMsec,
                          AsyncSocketCloseCb closeCb);
   bool (*connectSSL)(AsyncSocket *asock, struct SSLVerifyParam *verifyParam, const char *hostname,
                      void *sslContext);
   int (*startSslConnect)(AsyncSocket *asock, struct SSLVerifyParam *verifyParam,
                          const char *hostname, void *sslCtx, AsyncSocketSslCompleteCb sslConnectFn,
                          void *clientData);
   bool (*acceptSSL)(AsyncSocket *asock, void *sslCtx);
   int (*startSslAccept)(AsyncSocket *asock, void *sslCtx, AsyncSocketSslCompleteCb sslAcceptFn,
                         void *clientData);
   int (*flush)(AsyncSocket *asock, int timeoutMS);
   int (*recv)(AsyncSocket *asock, void *buf, int len, bool fireOnPartial, AsyncSocketRecvCb recvFn,
               void *clientData);
   int (*recvPassedFd)(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvCb recvFn,
                       void *clientData);
   int (*getReceivedFd)(AsyncSocket *asock);
   int (*send)(AsyncSocket *asock, void *buf, int len, AsyncSocketSendCb sendFn, void *clientData);
   int (*isSendBufferFull)(AsyncSocket *asock);
   int (*getNetworkStats)(AsyncSocket *asock, void *stats);
   int (*close)(AsyncSocket *asock);
   int (*closeWrite)(AsyncSocket *asock);
   int (*cancelRecv)(AsyncSocket *asock, int *partialRecvd, void **recvBuf, void **recvFn,
                     bool cancelOnSend);
   int (*cancelCbForClose)(AsyncSocket *asock);
   int (*getLocalQorxAddress)(AsyncSocket *asock, uint32_t *cid, uint32_t *port);
   int (*getRemoteQorxAddress)(AsyncSocket *asock, uint32_t *cid, uint32_t *port);
   int (*getWebSocketError)(AsyncSocket *asock);
   const char *(*getWebSocketURI)(AsyncSocket *asock);
   const char *(*getWebSocketCookie)(AsyncSocket *asock);
   uint16_t (*getWebSocketCloseStatus)(AsyncSocket *asock);
   const char *(*getWebSocketProtocol)(AsyncSocket *asock);
   int (*setWebSocketCookie)(AsyncSocket *asock, void *ignored, const char *path,
                             const char *sessionId);
   int (*setDelayWebSocketUpgradeResponse)(AsyncSocket *asock, bool delay);
   int (*recvBlocking)(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMS);
   int (*recvPartialBlocking)(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMS);
   int (*sendBlocking)(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMS);
   int (*doOneMsg)(AsyncSocket *asock, bool read, int timeoutMS);
   int (*waitForConnection)(AsyncSocket *asock, int timeoutMS);
   int (*waitForReadMultiple)(AsyncSocket **asock, int numSock, int timeoutMS, int *outIdx);
   int (*peek)(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvCb recvFn, void *clientData);
   void (*destroy)(AsyncSocket *asock);
} AsyncSocketOps;

/* The header every kind's socket object starts with. */
struct AsyncSocket {
   uint32_t id;
   int32_t refCount;
   AsyncSocketPollParams pollParams;
   int32_t state;
   bool live;
   bool errorSeen;
   AsyncSocketErrorCb errorFn;
   void *errorClientData;
   void *recvBuf;
   int32_t recvPos;
   int32_t recvLen;
   AsyncSocketRecvCb recvFn;
   void *recvClientData;
   bool fireOnPartial;
   const AsyncSocketOps *vt;
   /* The socket's poll callbacks run with the thread quiet (Log_SetThreadQuiet): a listener
    * holds back the lines of an unauthenticated peer's connection. */
   bool logQuiet;
};

/* Fills the header: next id, refCount 1, live, the poll parameters or the defaults. The id. */
VLK_EXPORT uint32_t AsyncSocketInitSocket(AsyncSocket *asock,
                                          const AsyncSocketPollParams *pollParams,
                                          const AsyncSocketOps *ops);
/* Marks the socket dead and drops the creator's reference. */
VLK_EXPORT void AsyncSocketTeardownSocket(AsyncSocket *asock);
/* Takes the socket's lock (when it has one) and a reference. */
VLK_EXPORT void AsyncSocketLock(AsyncSocket *asock);
/* Drops the reference, releases the lock and destroys the socket when that was the last. */
VLK_EXPORT void AsyncSocketUnlock(AsyncSocket *asock);
/* True without a lock or with locking off in the poll loop; else whether this thread holds it. */
VLK_EXPORT bool AsyncSocketIsLocked(AsyncSocket *asock);
VLK_EXPORT void AsyncSocketAddRef(AsyncSocket *asock);
/* Drops a reference; the last one destroys the socket. */
VLK_EXPORT void AsyncSocketRelease(AsyncSocket *asock);
VLK_EXPORT int AsyncSocketGetState(AsyncSocket *asock);
VLK_EXPORT void AsyncSocketSetState(AsyncSocket *asock, int state);
VLK_EXPORT AsyncSocketPollParams *AsyncSocketGetPollParams(AsyncSocket *asock);
/* Sets errorSeen and calls the error callback, or closes the socket when there is none. */
VLK_EXPORT void AsyncSocketHandleError(AsyncSocket *asock, int asockErr);
/* Validates and records a receive request. */
VLK_EXPORT int AsyncSocketSetRecvBuf(AsyncSocket *asock, void *buf, int len, bool fireOnPartial,
                                     AsyncSocketRecvCb recvFn, void *clientData);
/*
 * Delivers a completed (or, for a partial receive, any) receive. True means stop reading:
 * *error is ASOCKERR_CLOSED when the owner closed the socket in the callback.
 */
VLK_EXPORT bool AsyncSocketCheckAndDispatchRecv(AsyncSocket *asock, int *error);
/* Returns the receive's progress, buffer and callback through the non-null outs and clears it. */
VLK_EXPORT void AsyncSocketCancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf,
                                      void **recvFn);

VLK_EXTERN_C_END
