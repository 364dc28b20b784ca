/*
 * WebSocket listeners: a prepared listener object holds what every accepted connection inherits,
 * and registering it puts a TCP or UNIX-domain listener under it.
 */

#include <cstdlib>
#include <cstring>
#include <string>

#include "asyncSocketQuiet.h"
#include "hostinfo.h"
#include "log.h"
#include "webSocketServerInt.h"

namespace {

/* Puts transport (or its failure) under listener; frees the listener on failure. */
AsyncSocket *attachTransport(WebSocket *listener, AsyncSocket *transport, int err, int *outError)
{
   listener->transport = transport;
   if (transport == nullptr) {
      // A failed listen ends the listener too, so callers must not use their pointer after a null
      // result. From here on only transport and err are read, not the listener.
      AsyncSocketTeardownSocket(&listener->base);
   }
   if (outError != nullptr) {
      *outError = transport != nullptr ? ASOCKERR_SUCCESS : err;
   }
   return transport != nullptr ? &listener->base : nullptr;
}

} // namespace

// Runs for each connection the transport listener accepts, with the WebSocket listener as
// clientData. The order is peer address, peer check, admission, then either a close or the
// hand-over to the handshake code.
void WebSocketServerAcceptCb(AsyncSocket *transport, void *clientData)
{
   auto *listener = static_cast<WebSocket *>(clientData);
   char *ip = nullptr;
   std::string address;
   // When the address cannot be had, address stays empty and admission is asked with the empty
   // string. ip starts as null, so the free below is right in both cases.
   if (AsyncSocket_GetRemoteIPStr(transport, &ip) == ASOCKERR_SUCCESS && ip != nullptr) {
      address = ip;
   }
   free(ip);
   WebSocketAdmission::Slot slot;
   bool quiet = false;
   // A peer the listener does not take holds no place among the pending handshakes.
   const bool checked = listener->peerCheckFn == nullptr ||
                        listener->peerCheckFn(transport, listener->peerCheckClientData);
   // The short circuit means Admit is not called for a peer that failed the check. A listener
   // without an admission object takes each peer that passed, leaving slot as constructed and
   // quiet false.
   const bool admitted =
       checked && (listener->admission == nullptr ||
                   listener->admission->Admit(address, Hostinfo_SystemTimerNS(), &slot, &quiet));
   // Set before the scope object is built on transport. The scope lasts until the function
   // returns, so it spans the close as well as both hand-overs.
   transport->logQuiet = quiet || !admitted;
   AsyncSocketQuietScope scope(transport);
   if (!admitted) {
      AsyncSocket_Close(transport);
   } else if (listener->useTls && listener->alpnPrefix[0] != '\0' &&
              listener->alpnHandoffFn != nullptr) {
      // Peeking needs TLS, a prefix and a callback together; otherwise the handshake starts
      // directly. The slot is moved in both branches so that the place among pending handshakes
      // goes with the connection instead of ending when this function returns.
      WebSocketServerPeekClientHello(listener, transport, std::move(slot));
   } else {
      WebSocketServerAccept(listener, transport, std::move(slot));
   }
}

AsyncSocket *AsyncSocket_PrepareListenWebSocket(bool useTls, const char *const *protocols,
                                                AsyncSocketConnectCb connectFn, void *clientData,
                                                const AsyncSocketPollParams *pollParams,
                                                void *sslCtx,
                                                AsyncSocketWebSocketValidateCb validateFn,
                                                AsyncSocketAlpnHandoffCb alpnHandoffFn,
                                                const char *alpnPrefix)
{
   // A null prefix means no hand-off, and the callback is then ignored. The check comes before the
   // listener is created, so a refusal leaves nothing to free.
   if (alpnPrefix != nullptr &&
       (!WebSocketAlpnPrefixValid(alpnPrefix) || alpnHandoffFn == nullptr)) {
      Warning("%s: Invalid TLS ALPN %s\n", "AsyncSocket_PrepareListenWebSocket", alpnPrefix);
      return nullptr;
   }
   // The transport stays null until registration; AsyncSocket_RegisterListenWebSocket uses that to
   // tell a prepared listener from one already listening.
   WebSocket *listener = WebSocketCreate(nullptr, pollParams, true, protocols);
   listener->useTls = useTls;
   listener->tlsContext = sslCtx;
   listener->connectFn = connectFn;
   listener->connectClientData = clientData;
   listener->upgradeValidateFn = validateFn;
   // Created per listener, so pending handshakes of one listener do not use up the caps of
   // another.
   listener->admission = WebSocketAdmission::Create();
   if (alpnPrefix != nullptr) {
      listener->alpnHandoffFn = alpnHandoffFn;
      // The added byte copies the NUL. The field holds kWebSocketAlpnPrefixMaxBytes + 1 bytes, so
      // this copy depends on the validation at the top.
      memcpy(listener->alpnPrefix, alpnPrefix, strlen(alpnPrefix) + 1);
   }
   return &listener->base;
}

// The accept callback reads both fields anew for each connection, so a change applies to
// connections accepted later, and a null checkFn turns the check off. clientData must stay valid
// as long as the check is set.
int AsyncSocket_SetWebSocketPeerCheck(AsyncSocket *listener,
                                      AsyncSocketWebSocketPeerCheckCb checkFn, void *clientData)
{
   if (listener == nullptr) {
      return ASOCKERR_INVALID;
   }
   WebSocket *ws = WebSocketFromAsock(listener);
   ws->peerCheckFn = checkFn;
   ws->peerCheckClientData = clientData;
   return ASOCKERR_SUCCESS;
}

AsyncSocket *AsyncSocket_RegisterListenWebSocket(AsyncSocket *asock, const char *address,
                                                 unsigned int port,
                                                 const AsyncSocketPollParams *pollParams,
                                                 int *outError)
{
   // This refusal leaves asock untouched and still the caller's, unlike a failed listen below,
   // which frees it.
   if (asock == nullptr || WebSocketFromAsock(asock)->transport != nullptr) {
      if (outError != nullptr) {
         *outError = ASOCKERR_INVALID;
      }
      return nullptr;
   }
   WebSocket *listener = WebSocketFromAsock(asock);
   int err = ASOCKERR_SUCCESS;
   // The listener itself is the accept callback's data, so it has to outlive the transport's
   // accepting.
   AsyncSocket *transport =
       AsyncSocket_Listen(address, port, WebSocketServerAcceptCb, listener, pollParams, &err);
   return attachTransport(listener, transport, err, outError);
}

AsyncSocket *AsyncSocket_ListenWebSocketEx(const char *address, unsigned int port, bool useTls,
                                           const char *const *protocols,
                                           AsyncSocketConnectCb connectFn, void *clientData,
                                           const AsyncSocketPollParams *pollParams, void *sslCtx,
                                           AsyncSocketWebSocketValidateCb validateFn, int *outError)
{
   // With no ALPN prefix the preparation has no refusal path, so a null result here comes from the
   // listen step, with its error in outError.
   AsyncSocket *listener = AsyncSocket_PrepareListenWebSocket(
       useTls, protocols, connectFn, clientData, pollParams, sslCtx, validateFn, nullptr, nullptr);
   return AsyncSocket_RegisterListenWebSocket(listener, address, port, pollParams, outError);
}

AsyncSocket *AsyncSocket_ListenWebSocket(const char *address, unsigned int port, bool useTls,
                                         const char *const *protocols,
                                         AsyncSocketConnectCb connectFn, void *clientData,
                                         const AsyncSocketPollParams *pollParams, void *sslCtx,
                                         int *outError)
{
   return AsyncSocket_ListenWebSocketEx(address, port, useTls, protocols, connectFn, clientData,
                                        pollParams, sslCtx, nullptr, outError);
}

AsyncSocket *AsyncSocket_ListenWebSocketUDS(const char *path, bool useTls,
                                            const char *const *protocols,
                                            AsyncSocketConnectCb connectFn, void *clientData,
                                            const AsyncSocketPollParams *pollParams, int *outError)
{
   AsyncSocket *asock = AsyncSocket_PrepareListenWebSocket(
       useTls, protocols, connectFn, clientData, pollParams, nullptr, nullptr, nullptr, nullptr);
   WebSocket *listener = WebSocketFromAsock(asock);
   int err = ASOCKERR_SUCCESS;
   // asock needs no null check because no prefix was given. Connections arrive through the same
   // accept callback as over TCP, so the peer check and admission apply here too.
   AsyncSocket *transport =
       AsyncSocket_ListenSocketUDS(path, 0, WebSocketServerAcceptCb, listener, pollParams, &err);
   return attachTransport(listener, transport, err, outError);
}
