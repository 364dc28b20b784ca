/*
 * The client side of the WebSocket kind: URL, optional HTTP CONNECT proxy, TLS, the upgrade
 * request and the check of the server's answer.
 */

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log.h"
#include "sslState.h"
#include "str.h"
#include "util.h"
#include "webSocketInt.h"

namespace {

constexpr char kProxyEnv[] = "VELKOR_HTTPSPROXY";

int fdOf(WebSocket *ws)
{
   return ws->transport != nullptr ? AsyncSocket_GetFd(ws->transport) : -1;
}

bool armAnswerRecv(WebSocket *ws, AsyncSocketRecvCb fn)
{
   WebSocketHttpRequest *buf = ws->handshakeBuf.get();
   int err = AsyncSocket_RecvPartial(ws->transport, WebSocketHttpRequestTail(buf),
                                     static_cast<int>(WebSocketHttpRequestRoom(buf)), fn, ws);
   if (err != ASOCKERR_SUCCESS) {
      WebSocketTransportError(err, ws->transport, ws);
      return false;
   }
   return true;
}

/* Sends handshakeBuf; when written, resets it and reads the answer with fn. */
void sendAndRead(WebSocket *ws, AsyncSocketRecvCb fn)
{
   struct Ctx {
      WebSocket *ws;
      AsyncSocketRecvCb fn;
   };
   auto *ctx = new Ctx{ws, fn};
   AsyncSocketAddRef(&ws->base);
   int err = AsyncSocket_Send(
       ws->transport, ws->handshakeBuf->text, ws->handshakeBuf->len,
       [](void *, int, AsyncSocket *, void *cd) {
          auto *c = static_cast<Ctx *>(cd);
          WebSocket *w = c->ws;
          if (w->base.state == ASOCKSTATE_CONNECTING && w->handshakeBuf != nullptr) {
             /* The request may have carried proxy credentials. */
             memset(w->handshakeBuf->text, 0, sizeof w->handshakeBuf->text);
             WebSocketHttpRequestReset(w->handshakeBuf.get());
             armAnswerRecv(w, c->fn);
          }
          AsyncSocketRelease(&w->base);
          delete c;
       },
       ctx);
   if (err != ASOCKERR_SUCCESS) {
      delete ctx;
      AsyncSocketRelease(&ws->base);
      WebSocketTransportError(err, ws->transport, ws);
   }
}

/* Adds received bytes; true with *headerLen when the header is complete. */
bool answerComplete(WebSocket *ws, int len, AsyncSocketRecvCb fn, size_t *headerLen)
{
   switch (WebSocketHttpRequestAdd(ws->handshakeBuf.get(), static_cast<size_t>(len), headerLen)) {
   case WebSocketHttpRead::Incomplete:
      armAnswerRecv(ws, fn);
      return false;
   case WebSocketHttpRead::TooLarge:
      AsyncSocket_CancelRecvEx(ws->transport, nullptr, nullptr, nullptr, true);
      WebSocketTransportError(ASOCKERR_INVALID, ws->transport, ws);
      return false;
   case WebSocketHttpRead::Complete:
      break;
   }
   AsyncSocket_CancelRecvEx(ws->transport, nullptr, nullptr, nullptr, true);
   return true;
}

/* Marks a socket the owner closed inside a hook. */
constexpr int kSocketClosed = -1;

/* The owner's verdict on the answer: success, ASOCKERR_CONNECT, or kSocketClosed. */
int runResponseHook(WebSocket *ws)
{
   if (ws->upgradeResponseHook == nullptr) {
      return ASOCKERR_SUCCESS;
   }
   AsyncSocketAddRef(&ws->base);
   int verdict = ws->upgradeResponseHook(&ws->base, ws->handshakeBuf.get(), ws->hookClientData);
   bool closed = ws->base.state == ASOCKSTATE_CLOSED;
   AsyncSocketRelease(&ws->base);
   if (closed) {
      return kSocketClosed;
   }
   return verdict != 0 ? ASOCKERR_CONNECT : ASOCKERR_SUCCESS;
}

void answerRecvCb(void *, int len, AsyncSocket *, void *clientData)
{
   auto *ws = static_cast<WebSocket *>(clientData);
   size_t headerLen = 0;
   if (!answerComplete(ws, len, answerRecvCb, &headerLen)) {
      return;
   }
   WebSocketHttpRequest *buf = ws->handshakeBuf.get();
   ws->earlyBytes.resize(buf->len - headerLen);
   WebSocketHttpRequestSplitTail(buf, headerLen, ws->earlyBytes.data(), ws->earlyBytes.size());

   int code = ASOCKERR_SUCCESS;
   switch (WebSocketClientCheckAnswerHead(buf->text)) {
   case WebSocketAnswer::NotFound:
      code = ASOCKERR_WEBSOCKETUPGRADEFAILED;
      break;
   case WebSocketAnswer::TooManyConnections:
      code = ASOCKERR_WEBSOCKETTOOMANYCONNECTION;
      break;
   case WebSocketAnswer::Refused:
      code = ASOCKERR_CONNECT;
      break;
   case WebSocketAnswer::Ok:
      break;
   }
   if (code == ASOCKERR_SUCCESS) {
      ws->request.cookie.reset(WebSocketHttpRequestGetHeader(buf, "Cookie:"));
      code = runResponseHook(ws);
   }
   if (code == kSocketClosed) {
      return;
   }
   if (code == ASOCKERR_SUCCESS) {
      ws->request.protocol =
          WebSocketClientCheckAnswerTail(buf->text, ws->protocols.data(), ws->clientKey);
      if (ws->request.protocol == nullptr) {
         code = ASOCKERR_CONNECT;
      }
   }
   if (code != ASOCKERR_SUCCESS) {
      WebSocketTransportError(code, ws->transport, ws);
      return;
   }
   ws->handshakeBuf.reset();
   WebSocketBecomeConnected(ws);
   /* Frames that came with the answer are decoded as soon as the owner receives. */
}

void sendUpgradeRequest(WebSocket *ws)
{
   if (!WebSocketMakeClientKey(ws->clientKey)) {
      Log("%s: Failed to generate random upgrade nonce\n", "WebSocketClientSendUpgradeRequest");
      WebSocketTransportError(ASOCKERR_INVALID, ws->transport, ws);
      return;
   }
   if (ws->handshakeBuf == nullptr) {
      ws->handshakeBuf.reset(WebSocketHttpRequestCreate());
   }
   if (!WebSocketClientBuildUpgradeRequest(ws->handshakeBuf.get(), ws->request.uri.get(),
                                           ws->hostHeader.c_str(), ws->clientKey,
                                           ws->protocols.data())) {
      WebSocketTransportError(ASOCKERR_INVALID, ws->transport, ws);
      return;
   }
   if (ws->upgradeRequestHook != nullptr) {
      AsyncSocketAddRef(&ws->base);
      ws->upgradeRequestHook(&ws->base, ws->handshakeBuf.get(), ws->hookClientData);
      bool closed = ws->base.state == ASOCKSTATE_CLOSED;
      AsyncSocketRelease(&ws->base);
      if (closed) {
         return;
      }
   }
   WebSocketHttpRequestPrintf(ws->handshakeBuf.get(), "\r\n");
   if (ws->handshakeBuf->overflow) {
      WebSocketTransportError(ASOCKERR_INVALID, ws->transport, ws);
      return;
   }
   ws->upgradeStatus = 0;
   sendAndRead(ws, answerRecvCb);
}

void logTlsVerified(WebSocket *ws)
{
   const SSLVerifyParam *p = ws->verifyParams.get();
   if (p->selfSigned) {
      Log("SOCKET %d (%d) Host %s has a self-signed ssl certificate.\n", ws->base.id, fdOf(ws),
          p->hostName);
   }
   switch (p->result) {
   case SSL_VERIFY_RESULT_THUMBPRINT:
      Log("SOCKET %d (%d) Connection verified with thumbprint: %s\n", ws->base.id, fdOf(ws),
          p->thumbprint);
      break;
   case SSL_VERIFY_RESULT_CERT:
      Log("SOCKET %d (%d) Connection verified with certificate check.\n", ws->base.id, fdOf(ws));
      break;
   case SSL_VERIFY_RESULT_BOTH:
      Log("SOCKET %d (%d) Connection verified with thumbprint: %s\n"
          "Connection verified with certificate check.\n",
          ws->base.id, fdOf(ws), p->thumbprint);
      break;
   default:
      break;
   }
   if (p->errorText[0] != '\0') {
      Log("SSL connection would have failed with the following errors:\n%s\n", p->errorText);
   }
}

void logTlsFailure(WebSocket *ws)
{
   const SSLVerifyParam *p = ws->verifyParams.get();
   Log("SOCKET %d (%d) Could not negotiate SSL\n%s\n", ws->base.id, fdOf(ws), p->errorText);
   if (strncasecmp(p->thumbprint, p->computedThumbprint, SSL_VERIFY_THUMBPRINT_BYTES) != 0) {
      Log("SOCKET %d (%d) Expected thumbprint doesn't match actual thumbprint.\n", ws->base.id,
          fdOf(ws));
      Log("Expected thumbprint is: %s\n  Actual thumbprint is: %s\n", p->thumbprint,
          p->computedThumbprint);
   }
   Log("SOCKET %d (%d) Cannot verify target host.\n", ws->base.id, fdOf(ws));
}

void startTls(WebSocket *ws)
{
   if (ws->verifyParams == nullptr) {
      ws->verifyParams = std::make_unique<SSLVerifyParam>();
      memset(ws->verifyParams.get(), 0, sizeof(SSLVerifyParam));
      Str_Strncpy(ws->verifyParams->hostName, sizeof ws->verifyParams->hostName,
                  ws->tlsHostName.c_str(), sizeof ws->verifyParams->hostName - 1);
   }
   /*
    * Any result but ASOCKERR_INVALID means the transport took the handshake: a set-up that
    * failed has already run the completion with false. Trusted CAs of the parameters apply to
    * this connection only, so the shared default context serves.
    */
   int err = AsyncSocket_StartSslConnect(
       ws->transport, ws->verifyParams.get(), ws->tlsHostName.c_str(), SSL_DefaultClientContext(),
       [](bool ok, AsyncSocket *, void *cd) {
          auto *w = static_cast<WebSocket *>(cd);
          if (ok) {
             logTlsVerified(w);
             sendUpgradeRequest(w);
             return;
          }
          logTlsFailure(w);
          WebSocketReportError(w, ASOCKERR_CONNECTSSL);
       },
       ws);
   if (err == ASOCKERR_INVALID) {
      Log("%s: Failed startSslConnect: error %d\n", "WebSocketClientConnectSSL", err);
      WebSocketReportError(ws, ASOCKERR_CONNECTSSL);
   }
}

void directStep(WebSocket *ws)
{
   if (ws->useTls) {
      startTls(ws);
   } else if (ws->base.state == ASOCKSTATE_CONNECTING) {
      sendUpgradeRequest(ws);
   }
}

void proxyAnswerCb(void *, int len, AsyncSocket *, void *clientData)
{
   auto *ws = static_cast<WebSocket *>(clientData);
   size_t headerLen = 0;
   if (!answerComplete(ws, len, proxyAnswerCb, &headerLen)) {
      return;
   }
   switch (WebSocketProxyCheckAnswer(ws->handshakeBuf->text)) {
   case WebSocketProxyAnswer::NeedsAuth:
      Log("SOCKET Proxy response received %.256s\n", ws->handshakeBuf->text);
      WebSocketTransportError(ASOCKERR_PROXYNEEDSAUTHENTICATION, ws->transport, ws);
      return;
   case WebSocketProxyAnswer::Failed:
      Log("SOCKET Proxy response received %.256s\n", ws->handshakeBuf->text);
      WebSocketTransportError(ASOCKERR_CONNECT, ws->transport, ws);
      return;
   case WebSocketProxyAnswer::Ok:
      break;
   }
   WebSocketHttpRequestReset(ws->handshakeBuf.get());
   directStep(ws);
}

void connectedCb(AsyncSocket *transport, void *clientData)
{
   auto *ws = static_cast<WebSocket *>(clientData);
   ws->transport = transport;
   AsyncSocket_SetErrorFn(transport, WebSocketTransportError, ws);
   if (!ws->useProxy) {
      directStep(ws);
      return;
   }
   ws->handshakeBuf.reset(WebSocketHttpRequestCreate());
   if (!WebSocketProxyBuildConnect(ws->handshakeBuf.get(), ws->hostHeader.c_str(), &ws->proxy)) {
      WebSocketReportError(ws, ASOCKERR_PROXYCONNECTFAILED);
      return;
   }
   if (ws->handshakeBuf->overflow) {
      WebSocketReportError(ws, ASOCKERR_INVALID);
      return;
   }
   sendAndRead(ws, proxyAnswerCb);
}

void setError(int *outError, int code)
{
   if (outError != nullptr) {
      *outError = code;
   }
}

} // namespace

void AsyncSocketInitWebSocketConnectArgs(WebSocketConnectArgs *args)
{
   *args = WebSocketConnectArgs{};
   args->fd = -1;
}

AsyncSocket *AsyncSocketConnectWebSocketHelper(const WebSocketConnectArgs *args)
{
   int *outError = args->outError;
   if (args->fd != -1) {
      /* The transport cannot adopt a descriptor: refuse rather than stop the process. */
      Log("SOCKET invalid descriptor %d to connect a WebSocket\n", args->fd);
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   const char *proxyText = args->noProxy                                    ? nullptr
                           : args->proxy != nullptr && *args->proxy != '\0' ? args->proxy
                                                                             : getenv(kProxyEnv);
   WebSocketProxy parsedProxy;
   bool useProxy = proxyText != nullptr && *proxyText != '\0';
   if (useProxy && !WebSocketProxyParse(proxyText, &parsedProxy)) {
      Log("SOCKET invalid or not supported type proxy to connect!\n");
      setError(outError, ASOCKERR_PROXYINVALIDORNOTSUPPORTED);
      return nullptr;
   }
   char *host = nullptr, *path = nullptr, *headerHost = nullptr;
   int port = 0;
   bool secure = false;
   if (args->url == nullptr ||
       !AsyncSocket_WebSocketParseURL(args->url, &host, &port, &secure, &path, &headerHost)) {
      Log("SOCKET invalid URL to connect!\n");
      WebSocketProxyClear(&parsedProxy);
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   WebSocketText hostOwned(host), pathOwned(path), headerHostOwned(headerHost);
   if (useProxy) {
      Log("SOCKET connect to %s://%s:%d via proxy http://%s:%d\n", secure ? "wss" : "ws", host,
          port, parsedProxy.host, parsedProxy.port);
   } else {
      Log("SOCKET connect to %s://%s:%d\n", secure ? "wss" : "ws", host, port);
   }

   const bool hasHostName = args->hostName != nullptr && *args->hostName != '\0';
   WebSocket *ws = WebSocketCreate(nullptr, args->pollParams, false, args->protocols);
   ws->base.state = ASOCKSTATE_CONNECTING;
   ws->request.uri = std::move(pathOwned);
   if (args->cookie != nullptr) {
      ws->request.cookie.reset(Util_SafeStrdup(args->cookie));
   }
   ws->useTls = secure;
   if (args->useUrlHostForTls) {
      ws->tlsHostName = host;
   } else if (hasHostName) {
      ws->tlsHostName = args->hostName;
   }
   Log("SOCKET webSocket's hostname: %s\n",
       ws->tlsHostName.empty() ? "null" : ws->tlsHostName.c_str());
   ws->hostHeader =
       std::string(hasHostName ? args->hostName : headerHost) + ":" + std::to_string(port);
   ws->connectFn = args->connectFn;
   ws->connectClientData = args->connectClientData;
   ws->upgradeRequestHook = args->upgradeRequestHook;
   ws->upgradeResponseHook = args->upgradeResponseHook;
   ws->hookClientData = args->hookClientData;
   ws->useProxy = useProxy;
   ws->proxy = parsedProxy;
   if (args->verifyParams != nullptr) {
      ws->verifyParams = std::make_unique<SSLVerifyParam>(*args->verifyParams);
   }

   const char *connectHost = useProxy ? ws->proxy.host : host;
   const auto connectPort = static_cast<unsigned int>(useProxy ? ws->proxy.port : port);
   int err = ASOCKERR_SUCCESS;
   AsyncSocketLock(&ws->base);
   AsyncSocket *transport = AsyncSocket_ConnectWithFd(connectHost, connectPort, args->fd,
                                                      connectedCb, ws, 0, args->pollParams, &err);
   if (transport == nullptr) {
      Log("SOCKET Failed to connect host '%s' and port %u\n", connectHost, connectPort);
      ws->base.state = ASOCKSTATE_CLOSED;
      AsyncSocketUnlock(&ws->base);
      AsyncSocketTeardownSocket(&ws->base);
      setError(outError, err);
      return nullptr;
   }
   ws->transport = transport;
   ws->hookClientDataFree = args->hookClientDataFree;
   AsyncSocket_SetErrorFn(transport, WebSocketTransportError, ws);
   AsyncSocketUnlock(&ws->base);
   setError(outError, ASOCKERR_SUCCESS);
   return &ws->base;
}

AsyncSocket *AsyncSocket_ConnectWebSocket(const char *url, SSLVerifyParam *verifyParams,
                                          const char *proxy, const char *cookie,
                                          const char *const *protocols,
                                          AsyncSocketConnectCb connectFn, void *clientData,
                                          int reserved, const AsyncSocketPollParams *pollParams,
                                          int *outError)
{
   WebSocketConnectArgs args;
   AsyncSocketInitWebSocketConnectArgs(&args);
   args.url = url;
   args.useUrlHostForTls = true;
   args.verifyParams = verifyParams;
   args.proxy = proxy;
   args.cookie = cookie;
   args.protocols = protocols;
   args.connectFn = connectFn;
   args.connectClientData = clientData;
   args.reserved = reserved;
   args.pollParams = pollParams;
   args.outError = outError;
   return AsyncSocketConnectWebSocketHelper(&args);
}
