/*
 * The WebSocket kind of AsyncSocket: the socket object shared by the frame layer and the server
 * handshake.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "asyncSocketBase.h"
#include "sslVerify.h"
#include "webSocket.h"
#include "webSocketAdmission.h"
#include "webSocketClientHello.h"
#include "webSocketFrame.h"
#include "webSocketHandshake.h"
#include "webSocketHandshakeTimer.h"

struct WebSocket {
   AsyncSocket base{}; /* first: the AsyncSocket handle points here */
   AsyncSocket *transport = nullptr;
   bool server = false;
   std::unique_ptr<WebSocketHttpRequest> handshakeBuf;
   std::unique_ptr<WebSocketHttpRequest> responseBuf;
   bool inFrameCallback = false;
   bool directRecv = false; /* the transport receive is armed into the owner's buffer */
   int32_t blockingRecvCount = 0; /* blocking receives running through DoOneMsg */
   uint32_t numAccepted = 0;
   AsyncSocketConnectCb connectFn = nullptr;
   AsyncSocketWebSocketValidateCb upgradeValidateFn = nullptr;
   void *connectClientData = nullptr;
   WebSocketUpgradeRequest request;
   uint32_t upgradeStatus = 0;
   std::vector<std::string> protocolNames;
   std::vector<const char *> protocols; /* null-terminated view of protocolNames */
   bool useTls = false;
   void *tlsContext = nullptr;
   std::unique_ptr<WebSocketFrameDecoder> decoder;
   std::vector<uint8_t> earlyBytes; /* frames that came with the handshake */
   WebSocketMaskSource maskSource;
   WebSocketFrameBuffers frameBuffers; /* copied frames (over TLS) */
   uint16_t closeStatus = 0;
   bool closeFrameSent = false;
   bool delayUpgradeResponse = false;
   /* Server side: armed from the start of the handshake until its request has been read. */
   WebSocketHandshakeTimer handshakeTimer;
   /* Server listener: the caps and log allowance of its pending handshakes. */
   std::shared_ptr<WebSocketAdmission> admission;
   AsyncSocketWebSocketPeerCheckCb peerCheckFn = nullptr;
   void *peerCheckClientData = nullptr;
   /* Server connection of a listener: its pending handshake's place, until the upgrade. */
   WebSocketAdmission::Slot admissionSlot;
   /* Server listener: ALPN hand-off of matching ClientHellos (prefix in wire form). */
   AsyncSocketAlpnHandoffCb alpnHandoffFn = nullptr;
   char alpnPrefix[kWebSocketAlpnPrefixMaxBytes + 1] = {};
   /* Client side. */
   std::string hostHeader;  /* host:port for the Host header and CONNECT */
   std::string tlsHostName; /* empty: none */
   WebSocketProxy proxy;
   bool useProxy = false;
   std::unique_ptr<SSLVerifyParam> verifyParams;
   char clientKey[kWebSocketKeyChars + 1] = {};
   AsyncSocketWebSocketRequestHook upgradeRequestHook = nullptr;
   AsyncSocketWebSocketResponseHook upgradeResponseHook = nullptr;
   void *hookClientData = nullptr;
   void (*hookClientDataFree)(void *hookClientData) = nullptr;

   ~WebSocket()
   {
      WebSocketProxyClear(&proxy);
      if (hookClientDataFree != nullptr) {
         hookClientDataFree(hookClientData);
      }
   }
};

inline WebSocket *WebSocketFromAsock(AsyncSocket *asock)
{
   return reinterpret_cast<WebSocket *>(asock);
}

/* A new WebSocket over transport (its state 0), with protocols or the default list. */
WebSocket *WebSocketCreate(AsyncSocket *transport, const AsyncSocketPollParams *pollParams,
                           bool server, const char *const *protocols);

/* The transport's error callback: routes transport failures to the WebSocket's owner. */
void WebSocketTransportError(int error, AsyncSocket *transport, void *clientData);

/* Reports code to the owner unless the socket is already closed. */
void WebSocketReportError(WebSocket *ws, int code);

/* Makes ws connected: frame buffers, early bytes, then connectFn. */
void WebSocketBecomeConnected(WebSocket *ws);
