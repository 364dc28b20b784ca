/*
 * Who may connect to a plain (TLS-less) Flarn WebSocket listener: such a listener serves behind
 * the front proxy, which reaches it over the loopback address, where any local user could
 * connect too and fill its pending handshakes. A loopback peer is taken only when the kernel
 * says its socket belongs to root, to this process's user, or to the front proxy's account
 * ("flarnSocket.frontProxyAccount", "vlkflarn" by default); any other is closed at its accept.
 * Peers from other addresses are not checked here.
 */
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "asyncsocket.h"

/*
 * The owner of the TCP socket at the far end of connected loopback socket fd, from the kernel's
 * socket table (sock_diag); false with *why set when fd is no loopback TCP connection or the
 * table has no such socket.
 */
bool FlarnLoopbackPeerOwner(int fd, uid_t *owner, std::string *why);

/* The peer check of a plain Flarn WebSocket listener (AsyncSocketWebSocketPeerCheckCb). */
bool FlarnLoopbackPeerAllowed(AsyncSocket *transport, void *clientData);
