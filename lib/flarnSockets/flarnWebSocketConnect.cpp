/*
 * FlarnSocket_ConnectWebsocket and FlarnSocket_ConnectWebsocketWithFd: the WebSocket client
 * connect with the Flarn negotiation request headers taken from the owner's record and the
 * owner's look at the answer, over AsyncSocketConnectWebSocketHelper.
 */

#include "flarnWebSocketConnect.h"

#include "flarnNegotiation.h"
#include "log.h"
#include "webSocket.h"

#include <string>

namespace {

/* The owner's callbacks of one connect; freed with its socket. */
struct ConnectHooks {
   FlarnSocketPrepareWSUpgradeRequestFn prepareFn;
   FlarnSocketProcessWSUpgradeResponseFn processFn;
   void *clientData;
};

void addLine(WebSocketHttpRequest *request, const char *nameWithColon, const char *value)
{
   if (value == nullptr) {
      return;
   }
   std::string name(nameWithColon);
   name.pop_back();
   AsyncSocket_WebSocketHttpAddHeader(request, name.c_str(), value);
}

void requestHook(AsyncSocket *asock, WebSocketHttpRequest *request, void *cd)
{
   auto *hooks = static_cast<ConnectHooks *>(cd);
   if (hooks->prepareFn == nullptr) {
      return;
   }
   const FlarnWSParams *p = hooks->prepareFn(asock, hooks->clientData);
   if (p == nullptr) {
      Log("[FlarnSocket] %s: NULL FlarnWSParams\n", __func__);
      return;
   }
   if (p->udpParams != nullptr) {
      addLine(request, FLARN_HDR_UDP_E2E_REQ, p->udpParams->udpE2eReq);
      addLine(request, FLARN_HDR_UDP_HOP_REQ, p->udpParams->udpHopReq);
      addLine(request, FLARN_HDR_CONN_INFO, p->udpParams->connInfo);
   } else {
      Log("[FlarnSocket] %s: NULL UDPParams\n", __func__);
   }
   addLine(request, FLARN_HDR_E2E_REQ, p->e2eReq);
   addLine(request, FLARN_HDR_HOP_REQ, p->hopReq);
   addLine(request, FLARN_HDR_FEATURES_REQ, p->featuresReq);
}

int responseHook(AsyncSocket *asock, const WebSocketHttpRequest *answer, void *cd)
{
   auto *hooks = static_cast<ConnectHooks *>(cd);
   if (hooks->processFn != nullptr) {
      hooks->processFn(asock, AsyncSocket_WebSocketHttpText(answer), hooks->clientData);
   }
   return 0;
}

void freeHooks(void *cd)
{
   delete static_cast<ConnectHooks *>(cd);
}

} // namespace

AsyncSocket *FlarnSocket_ConnectWebsocketWithFd(
    int fd, const char *fqdn, const char *url, SSLVerifyParam *verifyParams, const char *httpsProxy,
    const char *cookie, const char *const *protocols,
    FlarnSocketPrepareWSUpgradeRequestFn prepareFn, FlarnSocketProcessWSUpgradeResponseFn processFn,
    AsyncSocketConnectCb connectFn, void *clientData, uint32_t flags,
    const AsyncSocketPollParams *pollParams, int *outError)
{
   static const char *const op = "FlarnSocketConnectWebSocketInt";
   Log("[FlarnSocket] %s: Using AsyncSocketConnectWebSocket with tcpSocketFd:%d, fqdn:%s\n", op, fd,
       fqdn != nullptr ? fqdn : "(null)");
   auto *hooks = new ConnectHooks{prepareFn, processFn, clientData};
   WebSocketConnectArgs args;
   AsyncSocketInitWebSocketConnectArgs(&args);
   args.url = url;
   args.fd = fd;
   args.hostName = fqdn;
   args.useUrlHostForTls = fqdn == nullptr;
   args.verifyParams = verifyParams;
   args.proxy = httpsProxy;
   args.noProxy = (flags & FLARN_WEBSOCKET_DIRECT) != 0;
   args.cookie = cookie;
   args.protocols = protocols;
   args.connectFn = connectFn;
   args.connectClientData = clientData;
   args.reserved = static_cast<int>(flags & ~FLARN_WEBSOCKET_DIRECT);
   args.pollParams = pollParams;
   args.upgradeRequestHook = requestHook;
   args.upgradeResponseHook = responseHook;
   args.hookClientData = hooks;
   args.hookClientDataFree = freeHooks;
   args.outError = outError;
   AsyncSocket *asock = AsyncSocketConnectWebSocketHelper(&args);
   if (asock == nullptr) {
      Log("[FlarnSocket] %s: AsyncSocketConnectWebSocket Failed !!\n", op);
      delete hooks;
   }
   return asock;
}

AsyncSocket *FlarnSocket_ConnectWebsocket(
    const char *url, SSLVerifyParam *verifyParams, const char *httpsProxy, const char *cookie,
    const char *const *protocols, FlarnSocketPrepareWSUpgradeRequestFn prepareFn,
    FlarnSocketProcessWSUpgradeResponseFn processFn, AsyncSocketConnectCb connectFn,
    void *clientData, uint32_t flags, const AsyncSocketPollParams *pollParams, int *outError)
{
   return FlarnSocket_ConnectWebsocketWithFd(-1, nullptr, url, verifyParams, httpsProxy, cookie,
                                             protocols, prepareFn, processFn, connectFn, clientData,
                                             flags, pollParams, outError);
}
