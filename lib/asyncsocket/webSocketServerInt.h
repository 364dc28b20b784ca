/*
 * The steps a WebSocket listener takes with each accepted connection, shared by the listener, the
 * ClientHello look and the in-place upgrade. All of them run under the sockets' lock.
 */
#pragma once

#include "webSocketInt.h"

/*
 * The transport listener's connect callback (clientData: the WebSocket listener): a connection
 * the listener's admission refuses is closed at once; the others get the ClientHello look for TLS
 * listeners with an ALPN hand-off, the ordinary accept otherwise, with their quiet mark set.
 */
void WebSocketServerAcceptCb(AsyncSocket *transport, void *clientData);

/*
 * The ordinary accept: a server WebSocket over transport inheriting the listener's settings and
 * error callback, holding slot until its upgrade, reading the upgrade request. Counts the
 * connection in numAccepted once its first receive is armed; a failure closes the still-connecting
 * socket (and transport).
 */
void WebSocketServerAccept(WebSocket *listener, AsyncSocket *transport,
                           WebSocketAdmission::Slot slot);

/*
 * Peeks at the TLS ClientHello on transport and hands a connection that offers a name matching
 * the listener's ALPN prefix to its alpnHandoffFn; anything else goes on with the ordinary accept.
 */
void WebSocketServerPeekClientHello(WebSocket *listener, AsyncSocket *transport,
                                    WebSocketAdmission::Slot slot);

/*
 * Starts the server handshake of ws (over its transport, callbacks already set): state
 * ASOCKSTATE_CONNECTING, the request buffer, ws as the transport's error callback, TLS when
 * ws->useTls, then the first receive of the request. ASOCKERR_SUCCESS, or the receive's error
 * after the transport-error path closed ws.
 */
int WebSocketServerBeginHandshake(WebSocket *ws);
