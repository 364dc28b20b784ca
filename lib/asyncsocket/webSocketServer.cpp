/*
 * The server side of the WebSocket kind: the server handshake of an accepted or upgraded
 * connection (the request reader, the 101, refusals and the certificate page) and the in-place
 * upgrade of a connected socket.
 */

#include <cstdlib>
#include <cstring>

#include "asyncSocketQuiet.h"
#include "log.h"
#include "webSocketServerInt.h"

namespace {

// Takes a connection from its first request byte to the 101 or to its end. Partial receives
// collect the request in handshakeBuf; once the header is complete, bytes after it move to
// earlyBytes and the parsed request decides between an upgrade, an HTTP answer followed by
// closing, and a bare error. An upgrade starts responseBuf, asks the owner's validate callback,
// then sends the response at once or leaves that to the owner. Each answer is sent from a buffer
// ws owns, so a reference on ws is held until the send callback has run.
void requestRecvCb(void *buf, int len, AsyncSocket *transport, void *clientData);

// Gives -1 once wsClose has taken the transport away, so late log lines can still call it.
int fdOf(WebSocket *ws)
{
   return ws->transport != nullptr ? AsyncSocket_GetFd(ws->transport) : -1;
}

// On failure the transport-error path has already closed a still-connecting ws, so a caller that
// gets an error must not use ws again.
int armRequestRecv(WebSocket *ws)
{
   WebSocketHttpRequest *buf = ws->handshakeBuf.get();
   int err =
       AsyncSocket_RecvPartial(ws->transport, WebSocketHttpRequestTail(buf),
                               static_cast<int>(WebSocketHttpRequestRoom(buf)), requestRecvCb, ws);
   if (err != ASOCKERR_SUCCESS) {
      WebSocketTransportError(err, ws->transport, ws);
   }
   return err;
}

/* Queues buf's text; once written, the error callback ends the connection. */
void sendAnswerThenEnd(WebSocket *ws)
{
   // An answer that did not fit the buffer is not sent in part; ws ends with an error instead.
   if (ws->handshakeBuf->overflow) {
      WebSocketReportError(ws, ASOCKERR_INVALID);
      return;
   }
   // Keeps ws, and with it the text being sent, alive if the owner closes the socket before the
   // write is done.
   AsyncSocketAddRef(&ws->base);
   int err = AsyncSocket_Send(
       ws->transport, ws->handshakeBuf->text, ws->handshakeBuf->len,
       [](void *, int, AsyncSocket *, void *cd) {
          auto *w = static_cast<WebSocket *>(cd);
          // Reached for a full and a short write alike, as both end the connection; if ws is
          // closed by now, this only logs.
          WebSocketReportError(w, ASOCKERR_GENERIC);
          AsyncSocketRelease(&w->base);
       },
       ws);
   if (err != ASOCKERR_SUCCESS) {
      // The send was not accepted, so the reference its callback would have dropped is dropped
      // here.
      AsyncSocketRelease(&ws->base);
      WebSocketTransportError(err, ws->transport, ws);
   }
}

void sendRefusal(WebSocket *ws, const char *statusLine)
{
   // The pending receive points into handshakeBuf, which the next call rewrites as the answer, so
   // it has to go first.
   AsyncSocket_CancelRecvEx(ws->transport, nullptr, nullptr, nullptr, true);
   WebSocketServerBuildRefusal(ws->handshakeBuf.get(), statusLine);
   sendAnswerThenEnd(ws);
}

void processUpgrade(WebSocket *ws)
{
   // Started before the validate callback runs, because setting a cookie on the socket fails while
   // responseBuf is null.
   ws->responseBuf.reset(WebSocketHttpRequestCreate());
   WebSocketServerBeginResponse(ws->responseBuf.get());
   char *extra = nullptr;
   if (ws->upgradeValidateFn != nullptr) {
      // The callback may close the socket; the reference keeps ws readable for the state check
      // after it.
      AsyncSocketAddRef(&ws->base);
      int verdict =
          ws->upgradeValidateFn(&ws->base, ws->connectClientData, ws->handshakeBuf->text, &extra);
      // Read before the release, which may free ws.
      bool closed = ws->base.state == ASOCKSTATE_CLOSED;
      AsyncSocketRelease(&ws->base);
      if (closed) {
         free(extra);
         return;
      }
      // A non-zero verdict is itself the error code reported. No HTTP refusal is written here.
      if (verdict != 0) {
         free(extra);
         WebSocketReportError(ws, verdict);
         return;
      }
   }
   // With the delay set, the owner later calls the send function itself with its own extra
   // headers; the validator's are freed below without being kept.
   if (!ws->delayUpgradeResponse) {
      AsyncSocket_WebSocketServerSendUpgradeResponse(&ws->base, extra);
   }
   free(extra);
}

/* A connection that has not sent its whole request in time goes, quietly. */
void handshakeTimedOut(void *clientData)
{
   auto *ws = static_cast<WebSocket *>(clientData);
   // Lives to the end of the function, so it spans both the log line and the close.
   AsyncSocketQuietScope quiet(ws->transport);
   Log("SOCKET %d (%d) Websocket handshake not done within %d s, closing\n", ws->base.id, fdOf(ws),
       WebSocketHandshakeTimer::limitSec());
   // The state is still ASOCKSTATE_CONNECTING, so this closes ws directly and the owner's error
   // callback is not called.
   WebSocketTransportError(ASOCKERR_TIMEOUT, ws->transport, ws);
}

// Runs for each piece of the request that arrives. The timer is not restarted between pieces, so
// its limit covers the whole request, however slowly it trickles in.
void requestRecvCb(void *, int len, AsyncSocket *, void *clientData)
{
   auto *ws = static_cast<WebSocket *>(clientData);
   size_t headerLen = 0;
   switch (WebSocketHttpRequestAdd(ws->handshakeBuf.get(), static_cast<size_t>(len), &headerLen)) {
   case WebSocketHttpRead::Incomplete:
      // Re-arms at the new tail, behind the bytes just added. The result can be ignored only
      // because nothing touches ws afterwards.
      armRequestRecv(ws);
      return;
   case WebSocketHttpRead::TooLarge:
      ws->handshakeTimer.stop();
      sendRefusal(ws, kWebSocketStatusTooLarge);
      return;
   case WebSocketHttpRead::Complete:
      ws->handshakeTimer.stop();
      break;
   }
   // Stops reading into the buffer before it is split and perhaps reused for an answer.
   AsyncSocket_CancelRecvEx(ws->transport, nullptr, nullptr, nullptr, true);
   /* Frames a client sent before it saw the 101 are kept for the frame decoder. */
   WebSocketHttpRequest *buf = ws->handshakeBuf.get();
   // With 300 bytes read and a header of 260, 40 are kept; WebSocketBecomeConnected feeds them to
   // the decoder ahead of anything read later.
   ws->earlyBytes.resize(buf->len - headerLen);
   WebSocketHttpRequestSplitTail(buf, headerLen, ws->earlyBytes.data(), ws->earlyBytes.size());

   switch (WebSocketServerParseRequest(buf, ws->protocols.data(), &ws->request)) {
   // A malformed request gets no HTTP answer, unlike the refusals below.
   case WebSocketServerAction::Invalid:
      WebSocketReportError(ws, ASOCKERR_INVALID);
      return;
   case WebSocketServerAction::Forbidden:
      sendRefusal(ws, kWebSocketStatusForbidden);
      return;
   case WebSocketServerAction::NotFound:
      sendRefusal(ws, kWebSocketStatusNotFound);
      return;
   case WebSocketServerAction::CertPage:
      WebSocketServerBuildCertPage(buf);
      sendAnswerThenEnd(ws);
      return;
   case WebSocketServerAction::Upgrade:
      processUpgrade(ws);
      return;
   }
}

} // namespace

int WebSocketServerBeginHandshake(WebSocket *ws)
{
   AsyncSocket *transport = ws->transport;
   // Set before anything can fail: in this state WebSocketTransportError closes a server socket
   // instead of reporting to its owner.
   ws->base.state = ASOCKSTATE_CONNECTING;
   ws->handshakeBuf.reset(WebSocketHttpRequestCreate());
   AsyncSocket_SetErrorFn(transport, WebSocketTransportError, ws);
   // Started ahead of the TLS set-up, so a client that stalls in the TLS handshake runs into the
   // same limit.
   ws->handshakeTimer.start(ws->base.pollParams, handshakeTimedOut, ws);
   if (ws->useTls) {
      /* A failed set-up or handshake shows on the first read. */
      AsyncSocket_AcceptSSL(transport, ws->tlsContext);
   }
   return armRequestRecv(ws);
}

void WebSocketServerAccept(WebSocket *listener, AsyncSocket *transport,
                           WebSocketAdmission::Slot slot)
{
   WebSocket *ws =
       WebSocketCreate(transport, &listener->base.pollParams, true, listener->protocols.data());
   Log("SOCKET %d (%d) AcceptCb fired, WS 0x%p created for parent 0x%p%s\n", ws->base.id,
       AsyncSocket_GetFd(transport), static_cast<void *>(ws), static_cast<void *>(listener),
       listener->alpnPrefix[0] != '\0' ? ", parse TLS ClientHello" : "");
   // Settings are copied before the handshake begins, since the first receive may already need
   // them.
   ws->connectFn = listener->connectFn;
   ws->connectClientData = listener->connectClientData;
   ws->upgradeValidateFn = listener->upgradeValidateFn;
   ws->alpnHandoffFn = listener->alpnHandoffFn;
   ws->base.errorFn = listener->base.errorFn;
   ws->base.errorClientData = listener->base.errorClientData;
   ws->useTls = listener->useTls;
   ws->tlsContext = listener->tlsContext;
   // The slot stays with ws until WebSocketBecomeConnected releases it, so a connection in its
   // handshake still counts as pending.
   ws->admissionSlot = std::move(slot);
   // After a failure ws is already closed, so only the listener is touched from here on.
   if (WebSocketServerBeginHandshake(ws) == ASOCKERR_SUCCESS) {
      listener->numAccepted++;
   }
}

// Makes asock the transport of a new server WebSocket. Bad arguments or an unconnected asock leave
// it as it was; if starting the handshake fails, asock is closed along with the new socket.
// Success means only that the request is being read: connectFn runs after the 101 is written.
AsyncSocket *AsyncSocket_UpgradeToWebSocket(AsyncSocket *asock, const char *const *protocols,
                                            AsyncSocketConnectCb connectFn, void *clientData,
                                            bool useTls, void *sslCtx,
                                            AsyncSocketWebSocketValidateCb validateFn,
                                            int *outError)
{
   int err = ASOCKERR_INVALID;
   WebSocket *ws = nullptr;
   if (asock != nullptr && protocols != nullptr && protocols[0] != nullptr) {
      AsyncSocketLock(asock);
      if (AsyncSocket_GetState(asock) != ASOCKSTATE_CONNECTED) {
         Log("SOCKET %d (%d) state is not connected\n", AsyncSocket_GetID(asock),
             AsyncSocket_GetFd(asock));
         err = ASOCKERR_NOTCONNECTED;
      } else {
         ws = WebSocketCreate(asock, AsyncSocketGetPollParams(asock), true, protocols);
         Log("SOCKET %d (%d) Websocket 0x%p upgrade initiated wth previously connected transport "
             "socket %d\n",
             ws->base.id, AsyncSocket_GetFd(asock), static_cast<void *>(ws),
             AsyncSocket_GetID(asock));
         ws->connectFn = connectFn;
         ws->connectClientData = clientData;
         ws->upgradeValidateFn = validateFn;
         ws->useTls = useTls;
         ws->tlsContext = sslCtx;
         err = WebSocketServerBeginHandshake(ws);
         if (err != ASOCKERR_SUCCESS) {
            // Already closed by the failed start, so it must not be returned.
            ws = nullptr;
         }
      }
      AsyncSocketUnlock(asock);
   }
   if (outError != nullptr) {
      *outError = err;
   }
   return ws != nullptr ? &ws->base : nullptr;
}

void AsyncSocket_WebSocketServerSendUpgradeResponse(AsyncSocket *asock, const char *extraHeaders)
{
   if (asock == nullptr) {
      return;
   }
   AsyncSocketLock(asock);
   WebSocket *ws = WebSocketFromAsock(asock);
   // Null before a request was accepted for upgrade, and again once a response has been written,
   // so a second call after that is an error.
   if (ws->responseBuf == nullptr ||
       !WebSocketServerFinishResponse(ws->responseBuf.get(), extraHeaders, ws->request.protocol,
                                      ws->request.clientKey.get())) {
      WebSocketReportError(ws, ASOCKERR_INVALID);
      AsyncSocketUnlock(asock);
      return;
   }
   AsyncSocketAddRef(asock);
   int err = AsyncSocket_Send(
       ws->transport, ws->responseBuf->text, ws->responseBuf->len,
       [](void *, int sent, AsyncSocket *, void *cd) {
          auto *w = static_cast<WebSocket *>(cd);
          // Worked out before the resets below, because it needs the length held in responseBuf.
          bool whole = w->responseBuf != nullptr && sent == w->responseBuf->len;
          w->handshakeBuf.reset();
          w->responseBuf.reset();
          // A closed socket must not be turned back to connected, and a client that got only part
          // of the 101 has not been upgraded.
          if (w->base.state == ASOCKSTATE_CLOSED || !whole) {
             Log("SOCKET %d (%d) Server failed to send upgrade response, webSocket state: %d\n",
                 w->base.id, fdOf(w), w->base.state);
          } else {
             WebSocketBecomeConnected(w);
          }
          AsyncSocketRelease(&w->base);
       },
       ws);
   if (err != ASOCKERR_SUCCESS) {
      AsyncSocketRelease(asock);
      WebSocketTransportError(err, ws->transport, ws);
   }
   AsyncSocketUnlock(asock);
}

// The status line is written as given and so has to bring its own "\r\n", as the kWebSocketStatus
// texts do.
void AsyncSocket_WebSocketServerSendError(AsyncSocket *asock, const char *statusLine)
{
   if (asock == nullptr || statusLine == nullptr) {
      return;
   }
   AsyncSocketLock(asock);
   WebSocket *ws = WebSocketFromAsock(asock);
   // The buffer is dropped once an upgrade response has gone out, and does not exist before the
   // handshake starts.
   if (ws->handshakeBuf == nullptr) {
      ws->handshakeBuf.reset(WebSocketHttpRequestCreate());
   }
   WebSocketServerBuildRefusal(ws->handshakeBuf.get(), statusLine);
   sendAnswerThenEnd(ws);
   AsyncSocketUnlock(asock);
}

uint32_t AsyncSocket_WebSocketGetNumAccepted(AsyncSocket *listener)
{
   if (listener == nullptr) {
      return 0;
   }
   AsyncSocketLock(listener);
   uint32_t n = WebSocketFromAsock(listener)->numAccepted;
   AsyncSocketUnlock(listener);
   return n;
}
