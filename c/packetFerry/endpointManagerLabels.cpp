// The label side of EndpointManager: merging a set into flowDescs and removing a label.
#include "endpointManager.h"

#include "ferryLog.h"
#include "labelAttrs.h"

#include <mutex>

bool EndpointManager::setLabelAttrs(uint32_t label, const FlowDesc &source,
                                    const std::vector<std::string> &names)
{
   FlowDesc merged;
   merged.label = label;
   {
      std::shared_lock<std::shared_mutex> guard(lock);
      auto it = flowDescs.find(label);
      if (it != flowDescs.end()) {
         merged = it->second;
      }
   }
   // Only this thread changes main labels, so the merge (and any lookup it needs) runs without
   // the lock, and a merge that fails leaves the label as it was.
   if (!update(merged, source, names)) {
      return false;
   }
   std::unique_lock<std::shared_mutex> guard(lock);
   if (flowDescs.find(label) != flowDescs.end()) {
      removeLabel(label);
   }
   uint16_t prefix = merged.downAuxFlowLabelPrefix;
   bool registersPrefix = merged.upAuxFlowLabel != 0 && prefix != 0;
   flowDescs[label] = merged;
   if (registersPrefix) {
      if (auxPrefixes.find(prefix) != auxPrefixes.end()) {
         FERRY_LOG(kLogWarn, "setLabelAttrs: Aux. flow label prefix added more than once; "
                             "ignoring; label "
                                 << label << "; label prefix " << prefix);
      } else {
         auxPrefixes[prefix].mainLabel = label;
      }
   }
   return true;
}

void EndpointManager::removeLabel(uint32_t label)
{
   if (EndpointRef ep = findEndpointByLabelLocked(label)) {
      eraseEndpoint(ep);
   }
   auto it = flowDescs.find(label);
   if (it == flowDescs.end()) {
      return;
   }
   std::unordered_set<uint32_t> auxLabels;
   auto prefix = auxPrefixes.find(it->second.downAuxFlowLabelPrefix);
   if (prefix != auxPrefixes.end() && prefix->second.mainLabel == label) {
      auxLabels = std::move(prefix->second.auxLabels);
      auxPrefixes.erase(prefix);
   }
   flowDescs.erase(it);
   for (uint32_t aux : auxLabels) {
      if (EndpointRef ep = findEndpointByLabelLocked(aux)) {
         eraseEndpoint(ep);
      }
      flowDescs.erase(aux);
   }
}
