// Endpoint sockets and the message headers of the data path: making an upstream socket pair,
// buffer sizes, local destination addresses of received datagrams, and send headers that
// carry the DSCP mark and the source address of one side of a flow.
#pragma once

#include "flowDesc.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

// Receive name area, receive control area and send control area, in bytes.
constexpr size_t kRecvNameBytes = 128;
constexpr size_t kRecvControlBytes = 40;
constexpr size_t kSendControlBytes = 80;

// One UDP socket (non-blocking, unbound) and its dup(): fds[0] is read, fds[1] written.
// 0, or -errno with nothing left open.
int createEndpointSockets(int family, int fds[2]);

// Sets O_NONBLOCK unless it is set. 0 or -errno.
int setNonBlocking(int fd);

// Requests SO_RCVBUF or SO_SNDBUF of size bytes; 0 when the kernel granted twice the size,
// 1 when it granted another size (logged as a warning), -1 for another option, -errno when a
// call fails.
int UFwd_setSocketBuf(int fd, int option, int size);

// Asks the kernel to report each datagram's local destination address (IP_PKTINFO or
// IPV6_RECVPKTINFO). Failures go to the warning output.
void UFwd_requestLocalDestAddr(int fd, int family);

// Fills a receive header over iov with the name and control areas given.
void prepareRecvMsg(msghdr &msg, void *nameBuf, socklen_t nameLen, void *ctlBuf, size_t ctlLen,
                    iovec *iov, size_t iovCount);

// Takes the local destination address of a received datagram out of its control data:
// addrLen is 0 when none was found or it does not fit. Returns the interface index.
int getLocalDestAddr(const msghdr &msg, int family, sockaddr_storage &addr, socklen_t &addrLen);

// Fills a send header for one side of a flow: destination side.peerAddr (copied into dest),
// the data in iov, and in ctlBuf (kSendControlBytes) the DSCP mark and the source address
// side.localAddr when they are set. The caller holds whatever guards the side's addresses;
// the header refers to nothing in side afterwards.
void prepareSendMsg(msghdr &msg, uint8_t *ctlBuf, sockaddr_storage &dest, iovec *iov,
                    const FlowSide &side);

// Socket destructor of the downstream endpoint: closes each distinct descriptor once.
void closeEndpointSockets(int fd1, int fd2);

// Socket destructor of an upstream endpoint: asks the poll loop to unwatch and close both
// descriptors; one that cannot be handed over (or with no poll loop, pollCtlFd < 0) is
// closed here.
void endpointSocketDestructor(int rdsockfd, int wrsockfd, int pollCtlFd);
