// The TCP kind's object and the steps its poll-driven and blocking halves share.
#pragma once

#include "asyncSocketBase.h"

#include <sys/socket.h>

// A queued buffer. A descriptor entry (passFd != -1) sends one byte of value 0 carrying passFd;
// its buf is only handed back to the send callback.
struct SendEntry {
   SendEntry *next = nullptr;
   void *buf = nullptr;
   int len = 0;
   int passFd = -1;
   AsyncSocketSendCb sendFn = nullptr;
   void *clientData = nullptr;
};

struct AsyncTCPSocket {
   AsyncSocket base; // first: an AsyncTCPSocket * is an AsyncSocket *
   int fd = -1;
   int genericErrno = 0;
   sockaddr_storage localAddr{};
   socklen_t localAddrLen = 0;
   sockaddr_storage remoteAddr{};
   socklen_t remoteAddrLen = 0;
   AsyncSocketConnectCb connectFn = nullptr;
   void *clientData = nullptr;
   uint32_t flushTimeoutMs = 0;
   bool recvCbRegistered = false;
   bool acceptCbRegistered = false;
   bool connectCbRegistered = false;
   bool connectViaTimer = false;
   SendEntry *sendQueueHead = nullptr;
   SendEntry **sendQueueTail = &sendQueueHead;
   int sendPos = 0;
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
};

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
