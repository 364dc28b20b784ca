/*
 * The client of the agent's local IPC server: one TLS link per process to a server on
 * 127.0.0.1 whose port is in "/var/velkor/ipc.port". The client names itself with a 40-character
 * client magic (from the caller, "/var/velkor/orbagent/ipc.magic" when the real user is root, or
 * one word on standard input), checks that the server holds the private key behind
 * "/usr/share/velkor/rui.pub" (an RSA PKCS#1 v1.5 SHA-256 signature over a 32-byte hash that the
 * server sends), sends its client information and waits for the server's ready frame. Then
 * frames from the server reach the message callback one at a time on a poller thread, frames to
 * the server are queued (30 at most) and written by another, or written at once, and a heartbeat
 * goes out every 4 seconds when the caller asked for heartbeats.
 *
 * Frames: an 8-byte header {type, payload length} and the payload. The client writes its header
 * words and integers in host byte order and reads the server's header words in network order.
 *
 * The hash that the server signs is its own choice and is bound to no nonce of the client and
 * to no TLS session: a process that recorded one (hash, signature) pair could replay it on the
 * port while the agent is down. The server relies on this wire form, so the client keeps it and
 * believes the server only when the kernel lists the socket that accepted the connection as
 * owned by root (or by the client's own real user), before any handshake byte moves.
 *
 * Each handshake read waits at most 30 seconds. After the handshake the socket is non-blocking:
 * each TLS read or write runs alone under a lock, waiting happens outside it.
 *
 * Use: connectIpcServer once; invokeMsg or sendIpcMsg from any thread; to end,
 * unregisterIpcService and then waitServiceTerminate, after which a new connection may follow.
 */
#pragma once

#include "vlkBase.h"

#include <pthread.h>
#include <semaphore.h>

VLK_EXTERN_C_BEGIN

typedef enum IpcMsgType {
   IPC_MSG_TYPE_CLIENT_INFO = 1,      /* client to server, once, in the handshake */
   IPC_MSG_TYPE_SERVER_HASH = 2,      /* server to client: 32 bytes */
   IPC_MSG_TYPE_SERVER_SIGNATURE = 3, /* server to client: signature over the hash */
   IPC_MSG_TYPE_DATA = 4,             /* client to server: one user message */
   IPC_MSG_TYPE_RESERVED = 5,         /* accepted by sendIpcMsg, sent by nobody */
   IPC_MSG_TYPE_HEARTBEAT = 6,        /* client to server: one zero byte */
   IPC_MSG_TYPE_READY = 7,            /* server to client: 4 bytes, not interpreted */
} IpcMsgType;

#define IPC_FRAME_HEADER_BYTES 8
#define IPC_MAGIC_BYTES 40
#define IPC_CLIENT_NAME_BYTES 40
#define IPC_SERVER_HASH_BYTES 32
#define IPC_QUEUE_CAPACITY 30
#define IPC_HEARTBEAT_PERIOD_S 4

/* The client information (type 1), 92 bytes in host order: fields NUL-padded and cut at 40. */
typedef struct __attribute__((packed)) IpcClientInfo {
   char magic[IPC_MAGIC_BYTES];
   char clientName[IPC_CLIENT_NAME_BYTES];
   uint64_t clientId;
   uint32_t heartbeatTimeout; /* seconds; 0: the client sends no heartbeats */
} IpcClientInfo;

/* Called once, on a thread of its own, after the handshake. */
typedef void (*IpcConnectCallback)(void *arg);
/* Called for every server frame after the handshake, in order, on the inbound poller; payload
 * is NUL-terminated and valid only during the call. */
typedef void (*IpcMessageCallback)(char *payload, unsigned int length, void *arg);
/* Called on the outbound poller after a queued frame was written or failed to be: frame is the
 * whole frame (frameLength = payload length + 8), and the callback owns it (free). */
typedef void (*IpcSendCompleteCallback)(char *frame, unsigned int frameLength, void *userData);

/* ---- The bounded queue ---- */

typedef struct BlockingQueueEntry {
   uint32_t length;
   void *buffer;
   void *context;
   struct BlockingQueueEntry *next;
   struct BlockingQueueEntry *prev;
} BlockingQueueEntry;

typedef struct BlockingQueue BlockingQueue;

/* A queue of capacity entries (null for 0). */
VLK_EXPORT BlockingQueue *blockingQueueCreate(unsigned int capacity);
/* Frees every queued entry with its buffer and context (both malloc'ed or null), the
 * semaphores and the lock; the caller frees the queue itself. No completion is called. */
VLK_EXPORT void blockingQueueDestroy(BlockingQueue *queue);
/* Appends {buffer, length, context}, waiting up to timeoutMs for room (0 or less: no limit). */
VLK_EXPORT bool blockingQueueAdd(BlockingQueue *queue, void *buffer, unsigned int length,
                                 void *context, int timeoutMs);
/* The first entry, waiting up to timeoutMs (0 or less: no limit); the caller frees it. */
VLK_EXPORT BlockingQueueEntry *blockingQueueGet(BlockingQueue *queue, int timeoutMs);
VLK_EXPORT bool blockingQueueIsEmpty(BlockingQueue *queue);
VLK_EXPORT unsigned int blockingQueueCapacity(BlockingQueue *queue);
VLK_EXPORT unsigned int blockingQueueSize(BlockingQueue *queue);
/* Waits on the semaphore up to timeoutMs on the monotonic clock (0 or less: no limit),
 * resuming after signals; 0, or -1 on time-out or error. */
VLK_EXPORT int semWaitTimeout(sem_t *sem, int timeoutMs);

/* ---- The connection ---- */

/* The process's one connection. The stop flag is read and written only through the compiler's
 * __atomic builtins; once set, every thread of the client ends at its next check. */
typedef struct IpcData {
   int sock; /* 0: none */
   struct ssl_st *ssl;
   struct ssl_ctx_st *sslCtx;
   pthread_t recvThread; /* 0: not started */
   pthread_t onConnectThread;
   pthread_t inboundThread;
   pthread_t outboundThread;
   pthread_t heartbeatThread;
   BlockingQueue *inboundQueue;
   BlockingQueue *outboundQueue;
   IpcConnectCallback connectCb;
   IpcMessageCallback messageCb;
   pthread_mutex_t writeLock; /* whole frames: one writer at a time */
   pthread_mutex_t sslLock;   /* one TLS read or write call at a time */
   uint32_t heartbeatTimeout;
   uint8_t stopService;
   uint32_t port;
   uint64_t clientId;
   char *clientName;
   char *magic; /* null while there is none; zeroed before it is freed */
} IpcData;

VLK_EXPORT extern IpcData g_ipcData;

/*
 * Connects, runs the handshake and starts the threads. magic: null or empty for none, else
 * exactly 40 characters; heartbeatTimeout: 0, or 5 and more. False, with everything released,
 * on any failure.
 */
VLK_EXPORT bool connectIpcServer(uint64_t clientId, IpcConnectCallback connectCb,
                                 IpcMessageCallback messageCb, const char *magic,
                                 const char *clientName, unsigned int heartbeatTimeout,
                                 void *arg);
/* sendIpcMsg(msg, length, IPC_MSG_TYPE_DATA, queued, userData, callback, timeoutMs). */
VLK_EXPORT bool invokeMsg(const char *msg, unsigned int length, int reserved, void *userData,
                          IpcSendCompleteCallback callback, int timeoutMs);
/*
 * Sends one frame of the type (1 to 7). direct: written at once (callback and userData unused);
 * otherwise queued, waiting up to timeoutMs for room (0 or less: until room or the link stops).
 * False at once once the link has stopped; a refused frame never reaches its callback.
 */
VLK_EXPORT bool sendIpcMsg(const void *msg, unsigned int length, int type, bool direct,
                           void *userData, IpcSendCompleteCallback callback, int timeoutMs);
/* Sets the stop flag and shuts the socket down; false when the shutdown fails. */
VLK_EXPORT bool unregisterIpcService(void);
/* Joins the threads, then releases the queues, the locks and texts, the TLS objects and the
 * socket. Blocks until the threads end (the link stopped or the server closed it). */
VLK_EXPORT void waitServiceTerminate(void);
VLK_EXPORT void waitThreadTerminate(void);
VLK_EXPORT void cleanupIpcResource(void);
VLK_EXPORT void cleanupSslResource(void);
VLK_EXPORT void cleanupSocket(void);

/* The steps of the handshake, exported for the agent programs' own builds. */
VLK_EXPORT bool parseIpcOption(void);
VLK_EXPORT bool establishSslConnection(void);
VLK_EXPORT bool verifyServerSignature(const unsigned char *hash, unsigned int hashLength,
                                      const unsigned char *signature,
                                      unsigned int signatureLength);
/* Writes all bytes as one frame under the write lock; a failure sets the stop flag. */
VLK_EXPORT bool sendData(const void *data, unsigned int length);
/* Reads exactly length bytes; a failure sets the stop flag. */
VLK_EXPORT bool recvData(void *buffer, unsigned int length);

VLK_EXPORT void *msgRecvThread(void *arg);
VLK_EXPORT void *inboundPollerThread(void *arg);
VLK_EXPORT void *outboundPollerThread(void *arg);
VLK_EXPORT void *heartbeatThread(void *arg);

VLK_EXTERN_C_END
