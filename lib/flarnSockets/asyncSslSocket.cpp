// TLS over the Tolm adapter: an AsyncSocket whose TLS engine works on two memory buffers. Bytes
// the transport receives go into the engine's input buffer; whatever the engine writes to its
// output buffer leaves on the transport in pieces of at most 20480 bytes. Everything runs on the
// owner's poll thread under the lock of the poll parameters, which the TLS socket shares with
// its transport.
#include "fecAsyncSocketInt.h"

#include "log.h"
#include "sslState.h"
#include "sslVerify.h"
#include "str.h"
#include "util.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kRecvBytes = 32768;
constexpr size_t kFlushPieceBytes = 20480;

// A context shared by a listener and every TLS socket it accepted.
struct SslCtxHolder {
   SSL_CTX *ctx;
   bool owned; // the holder frees the context
   int32_t refs;
};

void holderRelease(SslCtxHolder *h)
{
   if (h != nullptr && --h->refs == 0) {
      if (h->owned) {
         SSL_CTX_free(h->ctx);
      }
      delete h;
   }
}

struct AsyncSslSocket {
   AsyncSocket base{}; /* first: the AsyncSocket handle points here */
   AsyncSocket *transport = nullptr;
   AsyncSocketConnectCb ownerFn = nullptr; // connect callback, or accept callback on a server
   void *ownerClientData = nullptr;
   char *sniHostname = nullptr;
   SslCtxHolder *holder = nullptr;
   int ctxGiven = 0;
   std::unique_ptr<SSLVerifyParam> verify;
   SSL *ssl = nullptr;
   BIO *outBio = nullptr; // engine writes, the socket sends
   BIO *inBio = nullptr;  // the socket writes received bytes, the engine reads
   uint8_t recvBuf[kRecvBytes];
   std::atomic<int32_t> readGuard{0};
   bool server = false;
};

AsyncSslSocket *fromAsock(AsyncSocket *asock)
{
   return reinterpret_cast<AsyncSslSocket *>(asock);
}

int tlsFd(AsyncSslSocket *t)
{
   return t->transport != nullptr ? AsyncSocket_GetFd(t->transport) : -1;
}

bool isClosed(AsyncSslSocket *t)
{
   return t->base.state == ASOCKSTATE_CLOSED;
}

void tlsError(AsyncSslSocket *t, int error)
{
   Log("SOCKET %d (%d) faSSL: AsyncSslSocket error %d\n", t->base.id, tlsFd(t), error);
   AsyncSocketAddRef(&t->base);
   AsyncSocketHandleError(&t->base, error);
   AsyncSocketRelease(&t->base);
}

void AsyncSslSocketErrorCb(int error, AsyncSocket *, void *clientData)
{
   tlsError(static_cast<AsyncSslSocket *>(clientData), error);
}

void AsyncSslSocketSendCb(void *buf, int, AsyncSocket *, void *)
{
   free(buf);
}

void AsyncSslSocketRecvCb(void *buf, int len, AsyncSocket *transport, void *clientData);

// Builds the engine and its two memory buffers over the holder's context (a default client
// context, owned by a new holder, when there is none).
bool buildSsl(AsyncSslSocket *t)
{
   if (t->holder == nullptr) {
      SSL_CTX *ctx = SSL_NewClientContext();
      if (ctx == nullptr) {
         Warning("faSSL: failed to create default client context\n");
         return false;
      }
      t->holder = new SslCtxHolder{ctx, true, 1};
   }
   t->ssl = SSL_new(t->holder->ctx);
   if (t->ssl == nullptr) {
      Warning("faSSL: failed to create SSL instance from context\n");
      return false;
   }
   t->inBio = BIO_new(BIO_s_mem());
   t->outBio = BIO_new(BIO_s_mem());
   if (t->inBio == nullptr || t->outBio == nullptr) {
      Warning("faSSL: failed to create BIO for SSL instance\n");
      BIO_free(t->inBio);
      BIO_free(t->outBio);
      SSL_free(t->ssl);
      t->ssl = nullptr;
      t->inBio = t->outBio = nullptr;
      return false;
   }
   SSL_set_bio(t->ssl, t->inBio, t->outBio);
   return true;
}

// Sends what the engine wrote; the transport's error, or 0.
int flushOutput(AsyncSslSocket *t)
{
   while (t->outBio != nullptr && t->transport != nullptr && BIO_ctrl_pending(t->outBio) > 0) {
      const size_t n = std::min<size_t>(BIO_ctrl_pending(t->outBio), kFlushPieceBytes);
      void *piece = Util_SafeMalloc(n);
      const int got = BIO_read(t->outBio, piece, static_cast<int>(n));
      if (got <= 0) {
         free(piece);
         break;
      }
      const int rc = AsyncSocket_Send(t->transport, piece, got, AsyncSslSocketSendCb, t);
      if (rc != ASOCKERR_SUCCESS) {
         free(piece);
         Warning("SOCKET %d (%d) faSSL: transport send failed, error %d\n", t->base.id,
                 tlsFd(t), rc);
         return rc;
      }
   }
   return ASOCKERR_SUCCESS;
}

void logErrorQueue(AsyncSslSocket *t)
{
   unsigned long e;
   while ((e = ERR_get_error()) != 0) {
      Warning("SOCKET %d (%d) faSSL: SSL error queue: error %d\n", t->base.id, tlsFd(t),
              static_cast<int>(ERR_GET_REASON(e)));
   }
}

// Decrypts into the owner's receive while one is registered and the socket is connected.
void readLoop(AsyncSslSocket *t)
{
   if (t->readGuard.exchange(1) != 0) {
      return;
   }
   AsyncSocket *asock = &t->base;
   while (asock->recvFn != nullptr && asock->state == ASOCKSTATE_CONNECTED && t->ssl != nullptr) {
      ERR_clear_error();
      auto *buf = static_cast<uint8_t *>(asock->recvBuf);
      const int n = SSL_read(t->ssl, buf + asock->recvPos, asock->recvLen - asock->recvPos);
      if (n <= 0) {
         const int reason = SSL_get_error(t->ssl, n);
         if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            Warning("SOCKET %d (%d) faSSL: SSL_read returned %d, reason %d\n", asock->id,
                    tlsFd(t), n, reason);
            logErrorQueue(t);
            tlsError(t, ASOCKERR_GENERIC);
         }
         break;
      }
      asock->recvPos += n;
      int error;
      if (AsyncSocketCheckAndDispatchRecv(asock, &error)) {
         break;
      }
   }
   t->readGuard.store(0);
}

int verifyCb(int, X509_STORE_CTX *store)
{
   auto *ssl = static_cast<SSL *>(
       X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
   auto *p = static_cast<SSLVerifyParam *>(SSL_get_ex_data(ssl, SSL_GetSSLVerifyParamIx()));
   return p != nullptr && SSL_VerifyCbHelper(store, p) ? 1 : 0;
}

int armTransportRecv(AsyncSslSocket *t)
{
   return AsyncSocket_RecvPartial(t->transport, t->recvBuf, kRecvBytes, AsyncSslSocketRecvCb, t);
}

// The transport's connect callback on the client side.
void AsyncSslSocketConnectCb(AsyncSocket *, void *clientData)
{
   auto *t = static_cast<AsyncSslSocket *>(clientData);
   AsyncSocketAddRef(&t->base);
   if (!buildSsl(t)) {
      Warning("SOCKET %d (%d) faSSL: failed to build SSL over transport at %p\n", t->base.id,
              tlsFd(t), static_cast<void *>(t->transport));
      tlsError(t, ASOCKERR_GENERIC);
   } else {
      if (t->sniHostname != nullptr && !SSL_set_tlsext_host_name(t->ssl, t->sniHostname)) {
         Warning("SOCKET %d (%d) faSSL: failed to set SNI:%s over transport at %p\n", t->base.id,
                 tlsFd(t), t->sniHostname, static_cast<void *>(t->transport));
      }
      AsyncSocketSetState(&t->base, ASOCKSTATE_CONNECTING);
      const int rc = armTransportRecv(t);
      if (rc != ASOCKERR_SUCCESS) {
         tlsError(t, rc);
      } else {
         if (t->verify != nullptr) {
            SSL_set_ex_data(t->ssl, SSL_GetSSLVerifyParamIx(), t->verify.get());
            SSL_set_verify(t->ssl, SSL_VERIFY_PEER, verifyCb);
         }
         ERR_clear_error();
         SSL_connect(t->ssl);
         flushOutput(t);
      }
   }
   AsyncSocketRelease(&t->base);
}

// One handshake step after new bytes: true when the caller goes on to the read loop.
bool handshake(AsyncSslSocket *t)
{
   AsyncSocket *asock = &t->base;
   while (asock->state == ASOCKSTATE_LISTENING || asock->state == ASOCKSTATE_CONNECTING) {
      ERR_clear_error();
      const int r = t->server ? SSL_accept(t->ssl) : SSL_connect(t->ssl);
      if (r == 1) {
         AsyncSocketSetState(asock, ASOCKSTATE_CONNECTED);
         const char *name = SSL_get_servername(t->ssl, TLSEXT_NAMETYPE_host_name);
         Log("SOCKET %d (%d) faSSL: SSL connection established with SNI:%s\n", asock->id,
             tlsFd(t), name != nullptr ? name : "(null)");
         if (t->ownerFn != nullptr) {
            t->ownerFn(asock, t->ownerClientData);
         }
         return !isClosed(t);
      }
      const int reason = SSL_get_error(t->ssl, r);
      if (r < 0 && (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)) {
         return true;
      }
      if (r < 0) {
         Warning("SOCKET %d (%d) faSSL: SSL connection derailed, reason %d\n", asock->id,
                 tlsFd(t), reason);
      } else if (r == 0) {
         Warning("SOCKET %d (%d) faSSL: SSL connection failed, reason %d\n", asock->id,
                 tlsFd(t), reason);
      } else {
         Warning("SOCKET %d (%d) faSSL: SSL connection bad status %d, reason %d\n", asock->id,
                 tlsFd(t), r, reason);
      }
      logErrorQueue(t);
      tlsError(t, ASOCKERR_GENERIC);
      return false;
   }
   return true;
}

void AsyncSslSocketRecvCb(void *buf, int len, AsyncSocket *, void *clientData)
{
   auto *t = static_cast<AsyncSslSocket *>(clientData);
   if (isClosed(t) || t->ssl == nullptr) {
      return;
   }
   AsyncSocketAddRef(&t->base);
   if (BIO_write(t->inBio, buf, len) != len) {
      tlsError(t, ASOCKERR_GENERIC);
   } else if (handshake(t)) {
      flushOutput(t);
      readLoop(t);
      flushOutput(t);
   }
   AsyncSocketRelease(&t->base);
}

AsyncSslSocket *create(AsyncSocketConnectCb ownerFn, void *clientData, SslCtxHolder *holder,
                       int ctxGiven, const SSLVerifyParam *verify,
                       const AsyncSocketPollParams *pollParams, int state, bool server);

// The listening transport's accept callback with a new Tolm connection.
void AsyncSslSocketAcceptCb(AsyncSocket *conn, void *clientData)
{
   auto *listener = static_cast<AsyncSslSocket *>(clientData);
   AsyncSocketAddRef(&listener->base);
   listener->holder->refs++;
   AsyncSslSocket *t = create(listener->ownerFn, listener->ownerClientData, listener->holder,
                              listener->ctxGiven, nullptr, &listener->base.pollParams,
                              ASOCKSTATE_LISTENING, true);
   t->transport = conn;
   AsyncSocket_SetErrorFn(conn, AsyncSslSocketErrorCb, t);
   if (!buildSsl(t)) {
      Warning("SOCKET %d (%d) faSSL: failed to build SSL over transport at %p\n", t->base.id,
              tlsFd(t), static_cast<void *>(conn));
      holderRelease(t->holder);
      t->holder = nullptr;
      tlsError(t, ASOCKERR_GENERIC);
   } else {
      const int rc = armTransportRecv(t);
      if (rc != ASOCKERR_SUCCESS) {
         tlsError(t, rc);
      } else {
         ERR_clear_error();
         SSL_accept(t->ssl);
         flushOutput(t);
      }
   }
   AsyncSocketRelease(&listener->base);
}

// ---- Operations ----

// The transport's operation, or `none` without a transport or that operation; `closed` once
// the TLS socket is closed.
template <typename Result, typename Slot, typename Call>
Result forward(AsyncSocket *asock, Slot AsyncSocketOps::*slot, Result closed, Result none,
               Call call)
{
   AsyncSslSocket *t = fromAsock(asock);
   if (isClosed(t)) {
      return closed;
   }
   if (t->transport == nullptr || t->transport->vt->*slot == nullptr) {
      return none;
   }
   return call(t->transport);
}

int sslGetState(AsyncSocket *asock)
{
   return AsyncSocketGetState(asock);
}

int sslSetOption(AsyncSocket *asock, int layer, int optID, const void *valuePtr, int inBufLen)
{
   AsyncSslSocket *t = fromAsock(asock);
   if (isClosed(t) || t->transport == nullptr) {
      Warning("faSSL: %s: Option layer [%d], option [%d] is not set because transport socket "
              "does not exist or not yet connected.\n",
              "AsyncSslSocketSetOption", layer, optID);
      return ASOCKERR_CLOSED;
   }
   return AsyncSocket_SetOption(t->transport, layer, optID, valuePtr, inBufLen);
}

int sslGetOption(AsyncSocket *asock, int layer, int optID, void *valuePtr, int *outBufLen)
{
   AsyncSslSocket *t = fromAsock(asock);
   if (isClosed(t) || t->transport == nullptr) {
      Warning("faSSL: %s: Option layer [%d], option [%d] is not obtained because transport "
              "socket does not exist or not yet connected.\n",
              "AsyncSslSocketGetOption", layer, optID);
      return ASOCKERR_CLOSED;
   }
   return AsyncSocket_GetOption(t->transport, layer, optID, valuePtr, outBufLen);
}

int sslGetGenericErrno(AsyncSocket *asock)
{
   return forward(asock, &AsyncSocketOps::getGenericErrno, int{ASOCKERR_CLOSED},
                  int{ASOCKERR_INVALID}, [](AsyncSocket *tr) { return AsyncSocket_GetGenericErrno(tr); });
}

int sslGetFd(AsyncSocket *asock)
{
   return forward(asock, &AsyncSocketOps::getFd, -1, -1,
                  [](AsyncSocket *tr) { return AsyncSocket_GetFd(tr); });
}

int sslGetRemoteIPStr(AsyncSocket *asock, char **ipStr)
{
   return forward(asock, &AsyncSocketOps::getRemoteIPStr, int{ASOCKERR_CLOSED},
                  int{ASOCKERR_INVALID},
                  [ipStr](AsyncSocket *tr) { return AsyncSocket_GetRemoteIPStr(tr, ipStr); });
}

int sslGetINETIPStr(AsyncSocket *asock, int family, char **ipRetStr)
{
   return forward(asock, &AsyncSocketOps::getINETIPStr, int{ASOCKERR_CLOSED},
                  int{ASOCKERR_INVALID}, [family, ipRetStr](AsyncSocket *tr) {
                     return AsyncSocket_GetINETIPStr(tr, family, ipRetStr);
                  });
}

int sslGetPort(AsyncSocket *asock)
{
   return forward(asock, &AsyncSocketOps::getPort, -1, INT_MAX,
                  [](AsyncSocket *tr) { return AsyncSocket_GetPort(tr); });
}

int sslSetCloseOptions(AsyncSocket *asock, int flushMsec, AsyncSocketCloseCb closeCb)
{
   AsyncSslSocket *t = fromAsock(asock);
   if (t->transport == nullptr || t->transport->vt->setCloseOptions == nullptr) {
      return ASOCKERR_INVALID;
   }
   return AsyncSocket_SetCloseOptions(t->transport, flushMsec, closeCb);
}

int sslFlush(AsyncSocket *asock, int timeoutMS)
{
   AsyncSslSocket *t = fromAsock(asock);
   if (isClosed(t)) {
      return ASOCKERR_CLOSED;
   }
   const int rc = flushOutput(t);
   if (rc != ASOCKERR_SUCCESS) {
      return rc;
   }
   return forward(asock, &AsyncSocketOps::flush, int{ASOCKERR_CLOSED}, int{ASOCKERR_INVALID},
                  [timeoutMS](AsyncSocket *tr) { return AsyncSocket_Flush(tr, timeoutMS); });
}

int sslRecv(AsyncSocket *asock, void *buf, int len, bool fireOnPartial, AsyncSocketRecvCb recvFn,
            void *clientData)
{
   AsyncSslSocket *t = fromAsock(asock);
   if (isClosed(t)) {
      return ASOCKERR_CLOSED;
   }
   const int rc = AsyncSocketSetRecvBuf(asock, buf, len, fireOnPartial, recvFn, clientData);
   if (rc != ASOCKERR_SUCCESS) {
      return rc;
   }
   // A cancelled receive also stopped the transport's: reading again restarts it.
   if (t->transport != nullptr && t->ssl != nullptr && t->transport->recvFn == nullptr &&
       t->transport->state == ASOCKSTATE_CONNECTED) {
      const int arm = armTransportRecv(t);
      if (arm != ASOCKERR_SUCCESS) {
         return arm;
      }
   }
   AsyncSocketAddRef(asock);
   readLoop(t);
   AsyncSocketRelease(asock);
   return ASOCKERR_SUCCESS;
}

int sslSend(AsyncSocket *asock, void *buf, int len, AsyncSocketSendCb sendFn, void *clientData)
{
   AsyncSslSocket *t = fromAsock(asock);
   if (isClosed(t)) {
      Warning("SOCKET %d (%d) faSSL: Send attempted on Closed socket\n", asock->id, tlsFd(t));
      return ASOCKERR_CLOSED;
   }
   if (buf == nullptr || len <= 0 || sendFn == nullptr) {
      return ASOCKERR_INVALID;
   }
   if (asock->state != ASOCKSTATE_CONNECTED || t->ssl == nullptr) {
      flushOutput(t);
      tlsError(t, ASOCKERR_NOTCONNECTED);
      return ASOCKERR_NOTCONNECTED;
   }
   ERR_clear_error();
   const int w = SSL_write(t->ssl, buf, len);
   if (w <= 0) {
      Warning("SOCKET %d (%d) faSSL: SSL_write returned %d, reason %d\n", asock->id, tlsFd(t), w,
              SSL_get_error(t->ssl, w));
      flushOutput(t);
      tlsError(t, ASOCKERR_NOTCONNECTED);
      return ASOCKERR_NOTCONNECTED;
   }
   const int rc = flushOutput(t);
   if (rc != ASOCKERR_SUCCESS) {
      tlsError(t, rc);
      return rc;
   }
   sendFn(buf, len, asock, clientData);
   return ASOCKERR_SUCCESS;
}

int sslIsSendBufferFull(AsyncSocket *asock)
{
   return forward(asock, &AsyncSocketOps::isSendBufferFull, int{ASOCKERR_CLOSED},
                  int{ASOCKERR_INVALID},
                  [](AsyncSocket *tr) { return AsyncSocket_IsSendBufferFull(tr); });
}

int sslGetNetworkStats(AsyncSocket *asock, void *stats)
{
   return forward(asock, &AsyncSocketOps::getNetworkStats, int{ASOCKERR_CLOSED},
                  int{ASOCKERR_INVALID},
                  [stats](AsyncSocket *tr) { return AsyncSocket_GetNetworkStats(tr, stats); });
}

int sslClose(AsyncSocket *asock)
{
   AsyncSslSocket *t = fromAsock(asock);
   if (isClosed(t)) {
      return ASOCKERR_CLOSED;
   }
   AsyncSocketSetState(asock, ASOCKSTATE_CLOSED);
   int rc = ASOCKERR_SUCCESS;
   if (t->transport != nullptr) {
      AsyncSocket *transport = t->transport;
      t->transport = nullptr;
      rc = AsyncSocket_Close(transport);
   }
   SSL_free(t->ssl); // with its buffers
   t->ssl = nullptr;
   t->inBio = t->outBio = nullptr;
   holderRelease(t->holder);
   t->holder = nullptr;
   AsyncSocketTeardownSocket(asock);
   return rc;
}

int sslCancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf, void **recvFn,
                  bool cancelOnSend)
{
   AsyncSslSocket *t = fromAsock(asock);
   if (isClosed(t)) {
      return ASOCKERR_CLOSED;
   }
   AsyncSocketCancelRecv(asock, partialRecvd, recvBuf, recvFn);
   if (t->transport == nullptr || t->transport->vt->cancelRecv == nullptr) {
      return ASOCKERR_INVALID;
   }
   return AsyncSocket_CancelRecvEx(t->transport, nullptr, nullptr, nullptr, cancelOnSend);
}

int sslCancelCbForClose(AsyncSocket *asock)
{
   return forward(asock, &AsyncSocketOps::cancelCbForClose, int{ASOCKERR_CLOSED},
                  int{ASOCKERR_INVALID},
                  [](AsyncSocket *tr) { return AsyncSocket_CancelCbForClose(tr); });
}

int sslGetLocalQorxAddress(AsyncSocket *asock, uint32_t *cid, uint32_t *port)
{
   return forward(asock, &AsyncSocketOps::getLocalQorxAddress, int{ASOCKERR_CLOSED},
                  int{ASOCKERR_INVALID}, [cid, port](AsyncSocket *tr) {
                     return AsyncSocket_GetLocalQorxAddress(tr, cid, port);
                  });
}

int sslGetRemoteQorxAddress(AsyncSocket *asock, uint32_t *cid, uint32_t *port)
{
   return forward(asock, &AsyncSocketOps::getRemoteQorxAddress, int{ASOCKERR_CLOSED},
                  int{ASOCKERR_INVALID}, [cid, port](AsyncSocket *tr) {
                     return AsyncSocket_GetRemoteQorxAddress(tr, cid, port);
                  });
}

void sslDestroy(AsyncSocket *asock)
{
   AsyncSslSocket *t = fromAsock(asock);
   free(t->sniHostname);
   delete t;
}

AsyncSocketOps makeOps()
{
   AsyncSocketOps ops{};
   ops.getState = sslGetState;
   ops.setOption = sslSetOption;
   ops.getOption = sslGetOption;
   ops.getGenericErrno = sslGetGenericErrno;
   ops.getFd = sslGetFd;
   ops.getRemoteIPStr = sslGetRemoteIPStr;
   ops.getINETIPStr = sslGetINETIPStr;
   ops.getPort = sslGetPort;
   ops.setCloseOptions = sslSetCloseOptions;
   ops.flush = sslFlush;
   ops.recv = sslRecv;
   ops.send = sslSend;
   ops.isSendBufferFull = sslIsSendBufferFull;
   ops.getNetworkStats = sslGetNetworkStats;
   ops.close = sslClose;
   ops.cancelRecv = sslCancelRecv;
   ops.cancelCbForClose = sslCancelCbForClose;
   ops.getLocalQorxAddress = sslGetLocalQorxAddress;
   ops.getRemoteQorxAddress = sslGetRemoteQorxAddress;
   ops.destroy = sslDestroy;
   return ops;
}

const AsyncSocketOps kSslOps = makeOps();

AsyncSslSocket *create(AsyncSocketConnectCb ownerFn, void *clientData, SslCtxHolder *holder,
                       int ctxGiven, const SSLVerifyParam *verify,
                       const AsyncSocketPollParams *pollParams, int state, bool server)
{
   auto *t = new AsyncSslSocket;
   AsyncSocketInitSocket(&t->base, pollParams, &kSslOps);
   AsyncSocketSetState(&t->base, state);
   t->ownerFn = ownerFn;
   t->ownerClientData = clientData;
   if (verify != nullptr) {
      t->verify = std::make_unique<SSLVerifyParam>(*verify);
      t->verify->flags = 0;
   }
   t->holder = holder;
   t->ctxGiven = ctxGiven;
   t->server = server;
   return t;
}

void setError(int *outError, int error)
{
   if (outError != nullptr) {
      *outError = error;
   }
}

} // namespace

AsyncSocket *AsyncSslSocketConnect(int fd, const char *hostname, unsigned int port,
                                   AsyncSocketConnectCb connectFn, void *clientData,
                                   const AsyncSocketPollParams *pollParams, void *sslCtx,
                                   SSLVerifyParam *verifyParam, uint32_t label,
                                   const uint8_t *key, uint32_t keyLength,
                                   const FECSocketOptionsStatic *options, int *outError)
{
   Log("faSSL: SSL connect requested\n");
   if (verifyParam == nullptr) {
      // Without parameters nothing would check the server's certificate.
      Warning("faSSL: SSL connect refused without verification parameters\n");
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   SslCtxHolder *holder =
       sslCtx != nullptr ? new SslCtxHolder{static_cast<SSL_CTX *>(sslCtx), false, 1} : nullptr;
   AsyncSslSocket *t = create(connectFn, clientData, holder, sslCtx != nullptr ? 1 : 0,
                              verifyParam, pollParams, ASOCKSTATE_CONNECTING, false);
   if (hostname != nullptr && SSL_IsValidSNIHostname(hostname)) {
      t->sniHostname = Util_SafeStrdup(hostname);
   }
   Log("faSSL: %s: sslSocket:%p, sslSocket->sniHostname:%s, hostname:%s\n",
       "AsyncSslSocketSetSNIHostname", static_cast<void *>(t),
       t->sniHostname != nullptr ? t->sniHostname : "(null)",
       hostname != nullptr ? hostname : "(null)");
   // The transport's connect callback cannot run before it is known here.
   AsyncSocketLock(&t->base);
   AsyncSocket *transport =
       FECAsyncSocketConnect(fd, hostname, port, AsyncSslSocketConnectCb, t, pollParams, label,
                             key, keyLength, options, outError);
   if (transport == nullptr) {
      AsyncSocket_Close(&t->base);
      AsyncSocketUnlock(&t->base);
      return nullptr;
   }
   t->transport = transport;
   AsyncSocket_SetErrorFn(transport, AsyncSslSocketErrorCb, t);
   AsyncSocketUnlock(&t->base);
   return &t->base;
}

AsyncSocket *AsyncSslSocketListen(int fd, int outboundFd, const char *addrStr, unsigned int port,
                                  unsigned int numPorts, AsyncSocketConnectCb acceptFn,
                                  void *clientData, const AsyncSocketPollParams *pollParams,
                                  void *sslCtx, const FECSocketOptionsStatic *options,
                                  int *outError)
{
   Log("faSSL: SSL listen requested\n");
   auto *ctx = static_cast<SSL_CTX *>(sslCtx);
   // No certificate from the working directory: the caller supplies a context with its key.
   if (ctx == nullptr) {
      Warning("faSSL: SSL listen refused without a server context\n");
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   if (SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      Warning("faSSL: SSL listen refused: the context has no usable certificate and key\n");
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   AsyncSslSocket *t = create(acceptFn, clientData, new SslCtxHolder{ctx, false, 1}, 1, nullptr,
                              pollParams, ASOCKSTATE_LISTENING, true);
   AsyncSocketLock(&t->base);
   AsyncSocket *transport =
       FECAsyncSocketListen(fd, outboundFd, addrStr, port, numPorts, AsyncSslSocketAcceptCb, t,
                            pollParams, options, outError);
   if (transport == nullptr) {
      AsyncSocket_Close(&t->base);
      AsyncSocketUnlock(&t->base);
      return nullptr;
   }
   t->transport = transport;
   AsyncSocket_SetErrorFn(transport, AsyncSslSocketErrorCb, t);
   AsyncSocketUnlock(&t->base);
   return &t->base;
}

bool AsyncSslSocketAcceptOver(AsyncSocket *transport, void *sslCtx, AsyncSocketConnectCb acceptFn,
                              void *clientData, const AsyncSocketPollParams *pollParams)
{
   auto *ctx = static_cast<SSL_CTX *>(sslCtx);
   if (transport == nullptr || ctx == nullptr) {
      return false;
   }
   // A listener of one connection: the accept path takes what it needs and holds the context.
   AsyncSslSocket *listener = create(acceptFn, clientData, new SslCtxHolder{ctx, false, 1}, 1,
                                     nullptr, pollParams, ASOCKSTATE_LISTENING, true);
   AsyncSocketLock(&listener->base);
   AsyncSslSocketAcceptCb(transport, listener);
   AsyncSocket_Close(&listener->base);
   AsyncSocketUnlock(&listener->base);
   return true;
}

AsyncSocket *AsyncSslSocketGetTransport(AsyncSocket *asock)
{
   return asock != nullptr && asock->vt == &kSslOps ? fromAsock(asock)->transport : nullptr;
}
