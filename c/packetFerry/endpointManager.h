// The relay's registries: endpoints by label and by descriptor, the configured labels' flow
// descriptors and the aux-flow prefixes, all guarded by one reader/writer lock.
#pragma once

#include "endpointDescriptor.h"
#include "flowDesc.h"

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

struct AuxPrefixEntry {
   uint32_t mainLabel = 0;
   std::unordered_set<uint32_t> auxLabels;
};

class EndpointManager : public std::enable_shared_from_this<EndpointManager> {
public:
   using EndpointRef = std::shared_ptr<UFwdEndpointDescriptor>;
   // Aux flows one prefix may have registered at once; datagrams for more are refused.
   static constexpr size_t kMaxAuxFlowsPerPrefix = 64;

   std::map<uint32_t, EndpointRef> endpointsByLabel;
   std::map<int, EndpointRef> endpointsByFd; // each endpoint under rdsockfd and wrsockfd
   std::shared_mutex lock;                   // guards all four maps
   std::map<uint32_t, FlowDesc> flowDescs;
   std::map<uint16_t, AuxPrefixEntry> auxPrefixes;

   // Endpoint collection. The Locked forms expect the caller to hold the lock (read for
   // lookups, write for changes); the others take it themselves.
   EndpointRef findEndpointByFd(int fd);
   EndpointRef findEndpointByLabel(uint32_t label);
   EndpointRef findEndpointByLabelLocked(uint32_t label);
   // 0, or -1 when one of its descriptors is already present.
   int addEndpoint(const EndpointRef &ep);
   int addEndpointLocked(const EndpointRef &ep);
   // Removes the endpoint's map entries; the caller holds the write lock. The endpoint lives on
   // until its last reference goes.
   void eraseEndpoint(const EndpointRef &ep);
   void removeEndpoint(uint32_t label);
   // Takes the write lock and erases ep if it is still the endpoint of its label, so that a
   // late error on a replaced endpoint never removes its successor.
   void removeEndpoint(const EndpointRef &ep);

   // Under the read lock: copies into scratch the down side's inHmac of the descriptor that an
   // endpoint of label would be made from (its own, or its aux prefix's main label's), so that a
   // client datagram is checked before anything is made for it. Only the key and algorithm are
   // copied, and only when they differ from scratch's, which keeps its context otherwise. False
   // when no descriptor applies.
   bool newEndpointInHmac(uint32_t label, HmacInfo &scratch);

   // Under the write lock: makes the endpoint of label from its descriptor, cloning an aux
   // flow's descriptor from its prefix's main label when label has none (at most
   // kMaxAuxFlowsPerPrefix per prefix), with a new socket pair for the up side's family. Empty
   // when no descriptor applies or a step fails.
   EndpointRef createEndpoint(uint32_t label, UFwdEndpointDescriptor::SocketDestructor destructor);

   // Merges a set command into flowDescs: the label's descriptor (default when new) takes the
   // members that names set from source; an existing label is torn down first. Takes the lock.
   // False, with nothing changed, when the merged address cannot be resolved.
   bool setLabelAttrs(uint32_t label, const FlowDesc &source, const std::vector<std::string> &names);
   // Removes a label, its endpoint and its aux flows. The caller holds the lock for writing.
   void removeLabel(uint32_t label);

   // One round of flow expiry for main and/or aux flows. An aux round also drops the cloned
   // descriptors left without an endpoint (after a failed creation or a network error).
   void FlowCleanUpTask(bool mainSwitch, bool auxSwitch);

private:
   // Part of an aux round of expiry; the caller holds the write lock.
   void dropAuxDescriptorsWithoutEndpoint();
};
