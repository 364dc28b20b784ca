// The TCP kind's object and the steps its poll-driven and blocking halves share.
#pragma once

#include "asyncSocketBase.h"
#include "sslSock.h"

#include <cstdint>
#include <memory>
#include <sys/socket.h>
#include <sys/uio.h>

// A queued buffer. A descriptor entry (passFd != -1) sends one byte of value 0 carrying passFd;
// its buf is only handed back to the send callback.
struct SendEntry {
   SendEntry *next = nullptr;
   void *buf = nullptr;
   int len = 0;
   int passFd = -1;
   bool joinNext = false; // goes out in one write with the entry behind it (plain sockets)
   // Written XORed with maskKey (WebSocket masking, the key's phase counted from buf's start).
   bool masked = false;
   uint8_t maskKey[4] = {};
   // The last entry of a unit of pieces: its callback reports the unit (first piece, total).
   void *unitBuf = nullptr;
   int unitLen = 0;
   AsyncSocketSendCb sendFn = nullptr;
   void *clientData = nullptr;
};

// Masked bytes of the queue's masked entries, in queue order from where the writes stand.
struct MaskStage {
   std::unique_ptr<uint8_t[]> bytes; // kMaskStageBytes, made on first use
   int head = 0;                     // the first staged byte not yet written
   int len = 0;                      // staged bytes from head
   const SendEntry *tail = nullptr;  // the last entry staged, up to its offset tailEnd
   int tailEnd = 0;
   // While one write is gathered: where the next masked entry's staged bytes begin, and whether
   // the walk has passed the tail.
   int walk = 0;
   bool pastTail = false;
};

struct AsyncTCPSocket {
   AsyncSocket base{}; // first: an AsyncTCPSocket * is an AsyncSocket *
   int fd = -1;
   SSLSock sslSock = nullptr; // owns fd: shutting it down closes the descriptor
   int genericErrno = 0;
   sockaddr_storage localAddr{};
   socklen_t localAddrLen = 0;
   sockaddr_storage remoteAddr{};
   socklen_t remoteAddrLen = 0;
   AsyncSocketConnectCb connectFn = nullptr;
   void *clientData = nullptr;
   AsyncSocketSslCompleteCb sslConnectFn = nullptr;
   AsyncSocketSslCompleteCb sslAcceptFn = nullptr;
   int sslPollFlags = 0;
   uint32_t flushTimeoutMs = 0;
   bool recvImmediateRegistered = false;
   bool recvCbRegistered = false;
   bool acceptCbRegistered = false;
   bool connectCbRegistered = false;
   bool connectViaTimer = false;
   SendEntry *sendQueueHead = nullptr;
   SendEntry **sendQueueTail = &sendQueueHead;
   int sendPos = 0;
   MaskStage maskStage;
   // Spent queue entries kept for the next sends, linked through next (at most kSpareSendEntries).
   SendEntry *spareEntries = nullptr;
   int spareEntryCount = 0;
   bool sendCbRegistered = false;
   bool sendBufFull = false;
   bool sendLowLatency = false;
   bool inRecvLoop = false;
   int blockingRecvCount = 0;
   AsyncTCPSocket *listenV4 = nullptr;
   AsyncTCPSocket *listenV6 = nullptr;
   bool passFdPending = false;
   int passFd = -1;
   bool peekMode = false;
   // A partial receive's buffers around its own (tcpRecvPartialAround): the lead takes the first
   // leadLen bytes of the read, the spill those beyond the receive's room; leadGot and spillGot
   // of them so far.
   void *leadBuf = nullptr;
   int leadLen = 0;
   int leadGot = 0;
   void *spillBuf = nullptr;
   int spillRoom = 0;
   int spillGot = 0;
   // The pieces of a scattered partial receive (AsyncSocket_RecvPartialScatter), while it is
   // the posted one.
   iovec scatter[kAsyncSocketMaxScatterPieces];
   int scatterCount = 0;

   AsyncTCPSocket() = default;
   AsyncTCPSocket(const AsyncTCPSocket &) = delete;
   AsyncTCPSocket &operator=(const AsyncTCPSocket &) = delete;
   ~AsyncTCPSocket();
};

// The 16-byte vsock address.
struct VsockAddr {
   uint16_t family;
   uint16_t reserved;
   uint32_t port;
   uint32_t cid;
   uint8_t zero[4];
};
static_assert(sizeof(VsockAddr) == 16, "vsock address layout");

extern const AsyncSocketOps &tcpOps;

inline int tcpSockId(const AsyncTCPSocket *s)
{
   return static_cast<int>(s->base.id);
}

inline AsyncTCPSocket *tcpSocket(AsyncSocket *asock)
{
   return reinterpret_cast<AsyncTCPSocket *>(asock);
}

inline int tcpFdOf(const AsyncTCPSocket *s)
{
   if (s->fd == -1 && (s->listenV4 != nullptr || s->listenV6 != nullptr)) {
      return s->listenV4 != nullptr ? s->listenV4->fd : s->listenV6->fd;
   }
   return s->fd;
}

// Whether asock is a TCP-kind socket whose bytes go out as they are (not through TLS).
bool tcpIsPlain(AsyncSocket *asock);

// Queues head and body as one unit on a TCP-kind socket: on a plain socket both go out with one
// write (each still completes through its own callback, head's first, and a close or cancel hands
// each back with its own count); on an encrypted one they are written one after the other. Both
// lengths above 0; the errors of AsyncSocket_Send. With bodyMask, body goes out XORed with those
// four bytes as a WebSocket payload is masked (plain sockets only, else ASOCKERR_INVALID); body
// itself is only read.
int tcpSendJoined(AsyncSocket *asock, void *head, int headLen, AsyncSocketSendCb headFn,
                  void *headData, void *body, int bodyLen, AsyncSocketSendCb bodyFn,
                  void *bodyData, const uint8_t *bodyMask = nullptr);

// Masked bytes staged at most: a write reads them while they are still in the cache.
constexpr int kMaskStageBytes = 256 * 1024;
// Begins gathering a write from the head of the queue: staged bytes move to the front.
void tcpMaskStageBegin(AsyncTCPSocket *s);
// The next bytes of masked entry e, the next masked entry of the write being gathered, from its
// offset `from`: what is staged of it, and as much more as the stage holds. *whole says whether
// they run to e's end; when not, the write must end with them.
iovec tcpMaskedBytes(AsyncTCPSocket *s, const SendEntry *e, int from, bool *whole);
// The kernel took n staged bytes (the front of the stage).
void tcpMaskStageTaken(AsyncTCPSocket *s, int n);
// Forgets what entry e staged; called before e is freed. Null: the whole queue goes.
void tcpMaskStageDrop(AsyncTCPSocket *s, const SendEntry *e);

// A partial receive of len bytes into buf on a TCP-kind socket whose reads of a plain socket
// first take up to leadLen bytes into lead and then, after buf, up to spillRoom further bytes
// into spill, in the same read (either may be null). The receive callback learns the count in
// buf as usual (0 when the read ended within the lead); tcpTakeAround, called from it, answers
// how many went to spill and sets *leadGot to how many went to lead (both 0 over TLS, where only
// buf is read), and ends the arrangement. The errors of AsyncSocket_RecvPartial.
int tcpRecvPartialAround(AsyncSocket *asock, void *lead, int leadLen, void *buf, int len,
                         void *spill, int spillRoom, AsyncSocketRecvCb recvFn, void *clientData);
int tcpTakeAround(AsyncSocket *asock, int *leadGot);

// Writes through the TLS object; a plain socket is written with MSG_NOSIGNAL so that a peer's
// close yields EPIPE instead of a signal.
inline ssize_t tcpWrite(AsyncTCPSocket *s, const void *buf, size_t len)
{
   if (!SSL_IsEncrypted(s->sslSock)) {
      return send(s->fd, buf, len, MSG_NOSIGNAL);
   }
   return SSL_Write(s->sslSock, static_cast<const char *>(buf), len);
}

// A new object over fd (made non-blocking) reading and writing through sslSock (none: a new
// plain one that closes fd), or null with *outError set; fd and sslSock stay the caller's then.
AsyncTCPSocket *tcpCreateOverFd(int fd, const AsyncSocketPollParams *pollParams, int *outError,
                                SSLSock sslSock = nullptr);
// Frees an object that never got past its creation, closing its descriptor.
void tcpDiscard(AsyncTCPSocket *s);
// The connect completion as a 0 us timer (connect finished at once) or a write callback.
int tcpRegisterConnect(AsyncTCPSocket *s, bool immediate);
// The vsock address family, or -1 when vsock is unavailable.
int tcpVsockFamily();

// Registrations of the receive, accept and connect callbacks.
int tcpRegisterRecv(AsyncTCPSocket *s);
void tcpRemoveRecv(AsyncTCPSocket *s);
int tcpRegisterAccept(AsyncTCPSocket *s);
void tcpRemoveAccept(AsyncTCPSocket *s);
void tcpRemoveConnect(AsyncTCPSocket *s);

// Reads once into the pending receive and dispatches it. ASOCKERR_GENERIC,
// ASOCKERR_REMOTEDISCONNECT, ASOCKERR_CLOSED or success.
int tcpRecvLoop(AsyncTCPSocket *s);
// Writes the queue until it is empty or the kernel buffer is full.
int tcpWriteBuffers(AsyncTCPSocket *s);
// Accepts one connection on a listener and hands it to the owner. False when none was accepted.
bool tcpAcceptOne(AsyncTCPSocket *s);
// Completes an outgoing connect (SO_ERROR, local address, connect callback).
int tcpConnectComplete(AsyncTCPSocket *s);

// Waits up to timeoutMs (negative: no limit) for the first of socks to be readable (read) or
// writable, with every socket's lock released meanwhile. *readyIdx is its index.
int tcpPollWork(AsyncTCPSocket **socks, int numSock, bool read, int timeoutMs, int *readyIdx);
// tcpPollWork on one socket, or on the children of a dual-stack parent.
int tcpPoll(AsyncTCPSocket *s, bool read, int timeoutMs);

// Slots of the blocking half.
int tcpSetOption(AsyncSocket *asock, int layer, int optID, const void *valuePtr, int inBufLen);
int tcpGetOption(AsyncSocket *asock, int layer, int optID, void *valuePtr, int *outBufLen);
int tcpRecvBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMS);
int tcpRecvPartialBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMS);
int tcpSendBlocking(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMS);
int tcpDoOneMsg(AsyncSocket *asock, bool read, int timeoutMS);
int tcpWaitForConnection(AsyncSocket *asock, int timeoutMS);
int tcpWaitForReadMultiple(AsyncSocket **asock, int numSock, int timeoutMS, int *outIdx);
int tcpFlush(AsyncSocket *asock, int timeoutMS);

// Milliseconds on a monotonic clock.
int64_t tcpNowMs();

// Nothing to prepare; 0 (called by AsyncSocket_Init).
int AsyncTCPSocket_Init();
