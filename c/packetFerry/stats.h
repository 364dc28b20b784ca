// The statistics text of the stats command.
#pragma once

#include "endpointManager.h"
#include "forwarderContext.h"

#include <memory>
#include <sstream>

// Composes the poll, upstream and downstream statistics and writes them as one info entry.
void dumpStats(const std::shared_ptr<UFwdForwarderContext> &ctx);

// Appends the per-label lines, the worker groups and the totals. Holds the manager's lock for
// reading only while it copies the label map.
void RcvThrStats(std::ostringstream &out, const std::shared_ptr<EndpointManager> &mgr,
                 const PollParamList &recvWorkers, const PollParamList &sendWorkers);
