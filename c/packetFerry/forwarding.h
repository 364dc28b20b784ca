// The relay's data path: client datagrams up through the downstream thread, display-server
// datagrams down through the receive workers, with header checks, HMAC re-signing, learned
// addresses and the network-error policy.
#pragma once

#include "endpointSockets.h"
#include "forwarderContext.h"
#include "recvWorker.h"

#include <cstdint>
#include <memory>

// Body of the downstream receive thread (arg: the UFwdForwarderContext, which it takes its own
// shared reference to). Returns once the context's downstreamStop is set and its receive
// wakes (the stopper shuts the downstream socket down).
void *downstreamEptRecv(void *arg);

// The receive workers' handler: reads a batch of up to kDatagramBatch datagrams of an upstream
// descriptor and forwards them to the client, each under the rules a single one would meet.
// Returns how many it read (truncated ones not counted); clears more when the worker should
// let the descriptor go (drained and re-armed, stale, or its endpoint deleted). A send that
// deletes the endpoint ends the batch: the datagrams after it are dropped unseen, as they
// would have stayed in the deleted socket.
int upstreamSocketRecv(int fd, bool &more, int pollCtlFd,
                       const std::shared_ptr<UFwdForwarderContext> &ctx);

// Reports a network error of an upstream endpoint: transient errors (ENOMEM, EMSGSIZE,
// ENOBUFS, EHOSTUNREACH) are logged as warnings; any other deletes the endpoint (error line
// ending " Endpoint Deleted") and returns true.
bool upEptNetworkError(const std::shared_ptr<UFwdEndpointDescriptor> &ep, const char *prefix,
                       int err, UFwdForwarderContext &ctx);

// Replaces the learned address (one of ep's flow sides) by the datagram's one (len 0: unset)
// when they differ. Only the calling direction writes it; the replacement is made under ep's
// learnedAddrMutex because the other direction reads it there.
void learnAddress(UFwdEndpointDescriptor &ep, IPAddrInfo &learned, const sockaddr_storage &addr,
                  socklen_t len);

// The idle flag of the flow expiry: markIdle sets it and returns the old value, traffic
// clears it with markActive.
bool markIdle(UFwdEndpointDescriptor &ep);
void markActive(UFwdEndpointDescriptor &ep);

// The socket destructor of the context's upstream endpoints: hands both descriptors to the
// context's poll loop, or closes them when the context or its poll loop is gone.
UFwdEndpointDescriptor::SocketDestructor
upstreamSocketDestructor(const std::shared_ptr<UFwdForwarderContext> &ctx);
