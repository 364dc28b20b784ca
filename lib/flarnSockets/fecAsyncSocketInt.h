/*
 * The Tolm AsyncSocket adapter's object and the entry points its TLS layer shares with it. The
 * four scheduling flags are the only fields the FEC host thread touches (atomic exchange);
 * everything else runs on the owner's poll thread under the adapter's lock.
 */
#pragma once

#include "asyncSocketBase.h"
#include "fecAsyncSocket.h"

#include <atomic>
#include <cstdint>
#include <list>

struct FECHost;
struct FECSocket;

struct FECAsyncSendEntry {
   void *buf;
   int len;
   int sent;
   AsyncSocketSendCb fn;
   void *clientData;
};

struct FECAsyncSocket {
   AsyncSocket base{}; /* first: the AsyncSocket handle points here */
   FECSocket *fec = nullptr;
   bool inRecvLoop = false;
   std::list<FECAsyncSendEntry> sendQueue; /* oldest first */
   bool lowLatency = false;
   AsyncSocketConnectCb connectFn = nullptr;
   void *connectClientData = nullptr;
   AsyncSocketConnectCb acceptFn = nullptr;
   void *acceptClientData = nullptr;
   std::atomic<uint32_t> recvScheduled{0};
   std::atomic<uint32_t> sendScheduled{0};
   std::atomic<uint32_t> acceptScheduled{0};
   std::atomic<uint32_t> stateScheduled{0};
};

/* The FEC host for a new socket (the process's hosts take turns); null before
   FECAsyncSocket_Init. */
FECHost *FECAsyncSocketHost();

/* The plain (no TLS) connect and listen paths; null with *outError. */
AsyncSocket *FECAsyncSocketConnect(int fd, const char *hostname, unsigned int port,
                                   AsyncSocketConnectCb connectFn, void *clientData,
                                   const AsyncSocketPollParams *pollParams, uint32_t label,
                                   const uint8_t *key, uint32_t keyLength,
                                   const FECSocketOptionsStatic *options, int *outError);
/* Listens by address (fd -1; numPorts 0 for one port) or on the bound descriptor fd. */
AsyncSocket *FECAsyncSocketListen(int fd, int outboundFd, const char *addrStr, unsigned int port,
                                  unsigned int numPorts, AsyncSocketConnectCb acceptFn,
                                  void *clientData, const AsyncSocketPollParams *pollParams,
                                  const FECSocketOptionsStatic *options, int *outError);

/* The TLS layer's client and server entries over the adapter; null with *outError. */
AsyncSocket *AsyncSslSocketConnect(int fd, const char *hostname, unsigned int port,
                                   AsyncSocketConnectCb connectFn, void *clientData,
                                   const AsyncSocketPollParams *pollParams, void *sslCtx,
                                   SSLVerifyParam *verifyParam, uint32_t label,
                                   const uint8_t *key, uint32_t keyLength,
                                   const FECSocketOptionsStatic *options, int *outError);
AsyncSocket *AsyncSslSocketListen(int fd, int outboundFd, const char *addrStr, unsigned int port,
                                  unsigned int numPorts, AsyncSocketConnectCb acceptFn,
                                  void *clientData, const AsyncSocketPollParams *pollParams,
                                  void *sslCtx, const FECSocketOptionsStatic *options,
                                  int *outError);

/* The adapter over fec, whose reference it takes over, with the Tolm callbacks hooked; null when
 * memory runs out. */
FECAsyncSocket *FECAsyncSocketWrap(FECSocket *fec, const AsyncSocketPollParams *pollParams);
/* Stores the connect callback (called once on ESTABLISHED) and enters connecting. */
void FECAsyncSocketStartConnect(FECAsyncSocket *s, AsyncSocketConnectCb connectFn,
                                void *clientData);
/* Stores a listener's accept callback, handed to every accepted child as its connect callback. */
void FECAsyncSocketSetAccept(FECAsyncSocket *s, AsyncSocketConnectCb acceptFn, void *clientData);

/* The Tolm socket under an adapter or under a TLS socket over one; null for other kinds and
 * after close. */
FECSocket *FECAsyncSocketGetFec(AsyncSocket *asock);
/* The transport of a TLS socket; null for other kinds. */
AsyncSocket *AsyncSslSocketGetTransport(AsyncSocket *asock);
/*
 * The server side of TLS over an accepted transport of any kind, as a TLS listener takes a Tolm
 * connection (acceptFn once the handshake is done); sslCtx holds the certificate and stays the
 * caller's. False without a transport or context.
 */
bool AsyncSslSocketAcceptOver(AsyncSocket *transport, void *sslCtx, AsyncSocketConnectCb acceptFn,
                              void *clientData, const AsyncSocketPollParams *pollParams);
