// The relay's one forwarder context, shared by the command loop and every forwarding thread.
#pragma once

#include "endpointDescriptor.h"
#include "endpointManager.h"
#include "pollThreadParam.h"
#include "udpHeaderLayout.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

struct UFwdForwarderContext : std::enable_shared_from_this<UFwdForwarderContext> {
   // Members are released in reverse order: sendWorkers, recvWorkers, pollThreadParam,
   // endpointMgr, downstreamEndpoint.
   std::shared_ptr<UFwdEndpointDescriptor> downstreamEndpoint; // empty until a start succeeds
   pthread_t downstreamThread = 0;                             // 0 when none runs
   // Set (with a shutdown of the downstream socket) to end the downstream receive thread.
   std::atomic<bool> downstreamStop{false};
   std::shared_ptr<EndpointManager> endpointMgr = std::make_shared<EndpointManager>();
   int pollCtlFd = -1;
   std::shared_ptr<PollThreadParam> pollThreadParam;
   PollParamList recvWorkers;
   PollParamList sendWorkers; // always empty
   UdpHeaderLayout headerLayout;

   explicit UFwdForwarderContext(uint32_t version)
       : headerLayout(UdpHeaderLayout::forVersion(version))
   {
   }
   UFwdForwarderContext(const UFwdForwarderContext &) = delete;
   UFwdForwarderContext &operator=(const UFwdForwarderContext &) = delete;
};
