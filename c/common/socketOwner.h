// Who holds the other end of a connected loopback TCP socket, by the kernel's word. A port on
// 127.0.0.1 can be bound by any local user first; what the kernel lists as the owner of the
// socket that accepted the connection cannot be forged: an accepted socket carries the owner of
// its listening socket, that is the user of the process that created the listener.
#pragma once

#include <sys/types.h>

// The owner uid of the socket at the far end of fd, a connected IPv4 TCP socket to a loopback
// address: the established socket whose local address is fd's peer and whose peer is fd's local
// address, looked up with sock_diag (IPv4, then IPv4-mapped IPv6), else in /proc/net/tcp and
// /proc/net/tcp6. A connection the far side has not accepted into a full socket yet is waited
// for up to waitMs. False (errno set: ENOENT when no such socket is listed) when it cannot be
// told.
bool LoopbackPeerSocketOwner(int fd, int waitMs, uid_t *owner);
