// The relay's data path as the rest of the program uses it.
#pragma once

#include "forwarderContext.h"

#include <cstdint>

// Body of the downstream receive thread (arg: the UFwdForwarderContext, which it takes its own
// shared reference to). Returns once the context's downstreamStop is set and its receive
// wakes (the stopper shuts the downstream socket down).
void *downstreamEptRecv(void *arg);

// Body of a receive worker thread (arg: its PollParam). Returns once stopRequested is set.
void *recvThreadLoop(void *arg);

// The receive workers' handler: reads the datagrams of an upstream descriptor and forwards
// them to the client. 1 when it read a datagram, else 0.
int upstreamSocketRecv(int fd, bool &more, int pollCtlFd, const std::shared_ptr<UFwdForwarderContext> &ctx);

// Socket destructor of the downstream endpoint: closes each distinct descriptor once.
void closeEndpointSockets(int fd1, int fd2);

// Requests SO_RCVBUF or SO_SNDBUF of size bytes; 0 when the kernel granted twice the size.
int UFwd_setSocketBuf(int fd, int option, int size);

// Asks the kernel to report each datagram's local destination address.
void UFwd_requestLocalDestAddr(int fd, int family);
