// Flow expiry: endpoints that carried no traffic between two runs are taken out of use.
#include "endpointManager.h"

#include "ferryLog.h"
#include "forwarding.h"

#include <ios>
#include <mutex>
#include <vector>

void EndpointManager::FlowCleanUpTask(bool mainSwitch, bool auxSwitch)
{
   if (!mainSwitch && !auxSwitch) {
      return;
   }
   // Dropped after the lock is released: the last reference closes the endpoint's sockets
   // through the poll loop.
   std::vector<EndpointRef> expired;
   {
      std::unique_lock<std::shared_mutex> guard(lock);
      for (const auto &entry : endpointsByLabel) {
         auto desc = flowDescs.find(entry.first);
         // A label without a descriptor counts as main.
         bool isAux = desc != flowDescs.end() && desc->second.isAux;
         if ((isAux && auxSwitch) || (!isAux && mainSwitch)) {
            // Expiry takes two runs: markIdle sets the idle flag and returns its former value, and
            // a complete send up clears it through markActive. If the flag is clear at run 1, it
            // is set and the endpoint stays; with no such send before run 2, it is found set and
            // the endpoint expires.
            if (markIdle(*entry.second)) {
               expired.push_back(entry.second);
            }
         }
      }
      // Erasing waits for this second loop, so that the walk over endpointsByLabel has ended
      // first.
      for (const EndpointRef &ep : expired) {
         uint32_t label = ep->label;
         auto desc = flowDescs.find(label);
         bool isAux = desc != flowDescs.end() && desc->second.isAux;
         FERRY_LOG(kLogDebug, "Expiring label 0x"
                                  << std::hex << label << std::dec << "/" << label
                                  << " of flow type [" << (isAux ? "aux" : "main")
                                  << "]: closing upstream endpoint and cleaning up");
         eraseEndpoint(ep);
         if (isAux) {
            auto prefix = auxPrefixes.find(desc->second.downAuxFlowLabelPrefix);
            if (prefix != auxPrefixes.end()) {
               prefix->second.auxLabels.erase(label);
            }
            // Erased last, because the prefix lookup above reads desc. The descriptor of a main
            // flow is not erased here.
            flowDescs.erase(desc);
         }
      }
      if (auxSwitch) {
         dropAuxDescriptorsWithoutEndpoint();
      }
   }
}

// The caller must hold lock exclusively. This catches aux labels that have a descriptor but no
// endpoint, which the walk over endpoints cannot meet; they go at once, with no idle round.
void EndpointManager::dropAuxDescriptorsWithoutEndpoint()
{
   for (auto &prefix : auxPrefixes) {
      auto &labels = prefix.second.auxLabels;
      for (auto it = labels.begin(); it != labels.end();) {
         if (endpointsByLabel.find(*it) != endpointsByLabel.end()) {
            ++it;
            continue;
         }
         // Must come before labels.erase, which invalidates the iterator read here.
         flowDescs.erase(*it);
         it = labels.erase(it);
      }
   }
}
