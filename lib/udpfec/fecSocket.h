// FECSocket: one endpoint of a Tolm connection, a reliable ordered byte stream over UDP with
// forward error correction and its own congestion control, run by the process's FEC host thread.
// Listening sockets (state PARENT) create a child socket for every SYN from a new peer and queue
// it for FECSocket_Accept once the handshake completes.
//
// Every operation takes the socket's recursive lock and a temporary reference. Operations report
// -1 (or null) with an errno-style number kept in the socket (FECSocket_GetErrno). Callbacks run
// with the socket's lock held, on the host thread or inside the application's call, and may call
// back into the socket. Anyone can send a listener datagrams: children not yet established are
// capped, every segment is checked against the window before it reaches the coding matrices.
#pragma once

#include "fecSocketOptions.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

struct FECHost;
struct FECSocket;

enum FECSocketState {
   FEC_UNINITIALIZED = 0,
   FEC_CLOSED = 1,
   FEC_LISTEN = 2,
   FEC_SYN_SENT = 3,
   FEC_SYN_RECEIVED = 4,
   FEC_ESTABLISHED = 5,
   FEC_CLOSE_WAIT = 6,
   FEC_LAST_ACK = 7,
   FEC_FIN_WAIT_1 = 8,
   FEC_FIN_WAIT_2 = 9,
   FEC_CLOSING = 10,
   FEC_TIME_WAIT = 11,
   FEC_PARENT = 12,
};

typedef void (*FECSocketCb)(FECSocket *socket, void *data);

// The state's name ("CLOSED", ...); another value stops the process.
const char *FECSocketStateString(int state);

// A CLOSED socket on host: a listener, or a connecting socket with connectionId and a key of at
// most 32 bytes (keyLength 0: none) for the trailers of its datagrams; options null for the
// defaults. Null when the key is too long, the options are invalid or memory runs out. The caller
// holds the one reference that FECSocket_Close gives back.
FECSocket *FECSocket_Create(FECHost *host, bool listener, uint32_t connectionId, const uint8_t *key,
                            size_t keyLength, const FECSocketOptionsStatic *options);
// Connects to port of the first address of addrs (count entries, IPv4 or IPv6; their ports are
// ignored) that yields a UDP socket, or over fd when it is not -1. 0 once the SYN went out.
int FECSocket_Connect(FECSocket *socket, const struct sockaddr_storage *addrs, int count,
                      uint16_t port, int fd);
// Binds the first address that takes port (or, with ListenInPortRange, the first free port of
// [port, port + portCount)) and listens there.
int FECSocket_Listen(FECSocket *socket, const struct sockaddr_storage *addrs, int count,
                     uint16_t port);
int FECSocket_ListenInPortRange(FECSocket *socket, const struct sockaddr_storage *addrs, int count,
                                uint16_t port, uint32_t portCount);
// Listens on an already bound UDP descriptor (and sends through outboundFd when it is not -1).
int FECSocket_ListenOnBoundSocket(FECSocket *socket, int fd, int outboundFd);
// 0 and an established child with its reference in *child, else -1 (EAGAIN: none waiting).
int FECSocket_Accept(FECSocket *listener, FECSocket **child);
// Starts an orderly close and gives back the caller's reference.
void FECSocket_Close(FECSocket *socket);
// how 0 read side, 1 write side, 2 both (flags only); another value fails with EINVAL.
int FECSocket_Shutdown(FECSocket *socket, int how);

// Bytes accepted (a part when the queue fills), or -1 with *error (EAGAIN: wait for writeable).
ssize_t FECSocket_Send(FECSocket *socket, const void *bytes, size_t length, int *error);
// FECSocket_Send that fails with EAGAIN at once when the lock is busy.
ssize_t FECSocket_TrySend(FECSocket *socket, const void *bytes, size_t length, int *error);
// Bytes read, 0 at the end of the peer's stream, or -1 with the socket's error (EAGAIN: nothing
// yet).
ssize_t FECSocket_Recv(FECSocket *socket, void *buffer, size_t size);

void FECSocket_SetReadableCb(FECSocket *socket, FECSocketCb cb);
void FECSocket_SetWriteableCb(FECSocket *socket, FECSocketCb cb);
void FECSocket_SetStateChangeCb(FECSocket *socket, FECSocketCb cb);
void FECSocket_SetAcceptableCb(FECSocket *socket, FECSocketCb cb);
void FECSocket_SetShutdownCb(FECSocket *socket, FECSocketCb cb);
void FECSocket_SetCbData(FECSocket *socket, void *data);

int FECSocket_GetState(FECSocket *socket);
int FECSocket_GetErrno(FECSocket *socket);
uint32_t FECSocket_GetId(FECSocket *socket);
// The socket's own copy of the peer's address (not to be freed).
void FECSocket_GetRemoteAddr(FECSocket *socket, const struct sockaddr **addr, socklen_t *length);
// getsockname of the bound descriptor; 0 or an error number.
int FECSocket_GetLocalAddr(FECSocket *socket, struct sockaddr *addr, socklen_t *length);
// DSCP of the remote address's family: 0..63 applied, -1 accepted as "not set".
bool FECSocket_SetDscpValue(FECSocket *socket, int value);
int FECSocket_GetDscpValue(FECSocket *socket);

// Network statistics of an established socket (outputs untouched otherwise).
void FECSocket_GetNetworkStats(FECSocket *socket, uint32_t *capacityBytes, uint32_t *rttMs,
                               int32_t *rttVarMs, int32_t *queuedBytes, uint32_t *inflightBytes,
                               double *lossPercent);

// Closes every listener's children and the listeners in the host's ring at exit; a listener
// with callback data (its AsyncSocket adapter) is closed through FECSocketClose.
void FECSocket_CleanupOnExit(struct FECHostRingLink *head);
// The AsyncSocket adapter's close (AsyncSocket_Close on asyncSocket).
void FECSocketClose(void *asyncSocket);
