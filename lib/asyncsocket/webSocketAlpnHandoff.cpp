/*
 * ALPN hand-off at accept: before any TLS handshake the listener peeks at the ClientHello (the
 * bytes stay in the kernel) and gives connections that offer a name matching its prefix to the
 * hand-off callback. A record that is not a whole ClientHello in the first segment, or offers no
 * matching name, takes the ordinary accept; only a peek failure or the handler's refusal ends the
 * connection.
 */

#include <cstdlib>
#include <vector>

#include "asyncSocketQuiet.h"
#include "log.h"
#include "webSocketServerInt.h"

namespace {

/*
 * One accepted connection while its ClientHello is looked at; owns a listener reference. The
 * handshake time limit runs from accept: a client that sends no whole record in time is dropped.
 */
struct ClientHelloPeek {
   WebSocket *listener;
   AsyncSocket *transport;
   uint8_t header[kWebSocketTlsRecordHeaderBytes] = {};
   std::vector<uint8_t> record;
   WebSocketHandshakeTimer timer;
   WebSocketAdmission::Slot slot;

   ClientHelloPeek(WebSocket *l, AsyncSocket *t, WebSocketAdmission::Slot s)
       : listener(l), transport(t), slot(std::move(s))
   {
      AsyncSocketAddRef(&listener->base);
   }
   ClientHelloPeek(const ClientHelloPeek &) = delete;
   ClientHelloPeek &operator=(const ClientHelloPeek &) = delete;
   ~ClientHelloPeek() { AsyncSocketRelease(&listener->base); }
};

void logPeekFailed(AsyncSocket *transport, const char *fn, size_t bytes)
{
   Log("SOCKET %d (%d) %s: Peek for %d bytes failed\n", AsyncSocket_GetID(transport),
       AsyncSocket_GetFd(transport), fn, static_cast<int>(bytes));
}

/* The accepted socket's error callback during the look: ends the connection. */
void peekErrorCb(int, AsyncSocket *transport, void *clientData)
{
   int id = AsyncSocket_GetID(transport);
   int fd = AsyncSocket_GetFd(transport);
   Log("SOCKET %d (%d) Accept socket (state: %d) in error\n", id, fd,
       AsyncSocket_GetState(transport));
   char *ip = nullptr;
   uint32_t port = 0;
   AsyncSocket_GetRemoteIPStr(transport, &ip);
   AsyncSocket_GetRemotePort(transport, &port);
   Log("SOCKET %d (%d) %s: Terminating connection from client %s:%d\n", id, fd,
       "TcpSocketOnSocketError", ip != nullptr ? ip : "", static_cast<int>(port));
   free(ip);
   delete static_cast<ClientHelloPeek *>(clientData);
   AsyncSocket_Close(transport);
}

/* No hand-off: the ordinary accept takes the connection, TLS reading the peeked bytes. */
void acceptOrdinarily(ClientHelloPeek *peek, AsyncSocket *transport)
{
   WebSocket *listener = peek->listener;
   AsyncSocketAddRef(&listener->base);
   WebSocketAdmission::Slot slot = std::move(peek->slot);
   delete peek;
   if (listener->base.state == ASOCKSTATE_CLOSED) {
      /* The owner closed the listener meanwhile: it takes no more connections. */
      AsyncSocket_Close(transport);
   } else {
      WebSocketServerAccept(listener, transport, std::move(slot));
   }
   AsyncSocketRelease(&listener->base);
}

void handOff(ClientHelloPeek *peek, AsyncSocket *transport, size_t n, size_t offset)
{
   static constexpr char kFn[] = "WebSocketParseTLSClientHello";
   WebSocket *listener = peek->listener;
   int id = AsyncSocket_GetID(transport);
   int fd = AsyncSocket_GetFd(transport);
   /* The handler authenticates the connection from here on. */
   peek->slot.release();
   transport->logQuiet = false;
   Log_SetThreadQuiet(false);
   Log("SOCKET %d (%d) %s: TLS ALPN prefix '%s' matched\n", id, fd, kFn, listener->alpnPrefix + 1);
   AsyncSocketAddRef(transport);
   int verdict = listener->alpnHandoffFn(transport, listener->connectClientData,
                                         peek->record.data(), n, offset);
   if (verdict != 0) {
      Log("SOCKET %d (%d) %s: Socket ALPN handoff aborted due to error\n", id, fd, kFn);
      AsyncSocket_SetErrorFn(transport, peekErrorCb, peek);
      AsyncSocketHandleError(transport, ASOCKERR_INVALID);
   } else {
      Log("SOCKET %d (%d) %s: Connected socket ALPN handoff complete\n", id, fd, kFn);
      delete peek;
      /* The handler holds what it needs (a duplicate of the descriptor); this socket goes. */
      if (AsyncSocket_GetState(transport) != ASOCKSTATE_CLOSED) {
         AsyncSocket_Close(transport);
      }
   }
   AsyncSocketRelease(transport);
}

void recordCb(void *, int len, AsyncSocket *transport, void *clientData)
{
   auto *peek = static_cast<ClientHelloPeek *>(clientData);
   size_t offset = 0;
   /* A listener closed meanwhile hands nothing off (the ordinary accept then drops it too). */
   if (peek->listener->base.state != ASOCKSTATE_CLOSED &&
       WebSocketParseTLSClientHello(peek->record.data(), static_cast<size_t>(len),
                                    peek->listener->alpnPrefix, &offset)) {
      handOff(peek, transport, static_cast<size_t>(len), offset);
   } else {
      acceptOrdinarily(peek, transport);
   }
}

void headerCb(void *, int len, AsyncSocket *transport, void *clientData)
{
   auto *peek = static_cast<ClientHelloPeek *>(clientData);
   size_t recordBytes = 0;
   if (static_cast<size_t>(len) < kWebSocketTlsRecordHeaderBytes) {
      Log("%s: Peek returned incomplete TLS packet, abort parsing\n", "WebSocketParseTLSHandShake");
   } else {
      recordBytes = WebSocketParseTLSHandShake(peek->header);
   }
   if (recordBytes == 0) {
      acceptOrdinarily(peek, transport);
      return;
   }
   peek->record.resize(recordBytes);
   int err = AsyncSocket_Peek(transport, peek->record.data(), static_cast<int>(recordBytes),
                              recordCb, peek);
   if (err != ASOCKERR_SUCCESS) {
      logPeekFailed(transport, "WebSocketParseTLSHandShake", recordBytes);
      AsyncSocketHandleError(transport, err);
   }
}

void peekTimedOut(void *clientData)
{
   AsyncSocket *transport = static_cast<ClientHelloPeek *>(clientData)->transport;
   AsyncSocketQuietScope quiet(transport);
   Log("SOCKET %d (%d) No TLS ClientHello within %d s\n", AsyncSocket_GetID(transport),
       AsyncSocket_GetFd(transport), WebSocketHandshakeTimer::limitSec());
   AsyncSocketHandleError(transport, ASOCKERR_TIMEOUT);
}

} // namespace

void WebSocketServerPeekClientHello(WebSocket *listener, AsyncSocket *transport,
                                    WebSocketAdmission::Slot slot)
{
   auto *peek = new ClientHelloPeek(listener, transport, std::move(slot));
   AsyncSocket_SetErrorFn(transport, peekErrorCb, peek);
   peek->timer.start(*AsyncSocketGetPollParams(transport), peekTimedOut, peek);
   int err = AsyncSocket_Peek(transport, peek->header, sizeof peek->header, headerCb, peek);
   if (err != ASOCKERR_SUCCESS) {
      logPeekFailed(transport, "WebSocketServerAcceptCb", sizeof peek->header);
      AsyncSocketHandleError(transport, err);
   }
}
