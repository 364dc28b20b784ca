// The endpoint side of EndpointManager: lookups, insertion, removal and creation of endpoints.
#include "endpointManager.h"

#include "endpointSockets.h"
#include "ferryLog.h"
#include "throttledReport.h"

#include <mutex>

EndpointManager::EndpointRef EndpointManager::findEndpointByFd(int fd)
{
   std::shared_lock<std::shared_mutex> guard(lock);
   auto it = endpointsByFd.find(fd);
   return it != endpointsByFd.end() ? it->second : EndpointRef();
}

EndpointManager::EndpointRef EndpointManager::findEndpointByLabel(uint32_t label)
{
   std::shared_lock<std::shared_mutex> guard(lock);
   return findEndpointByLabelLocked(label);
}

EndpointManager::EndpointRef EndpointManager::findEndpointByLabelLocked(uint32_t label)
{
   auto it = endpointsByLabel.find(label);
   return it != endpointsByLabel.end() ? it->second : EndpointRef();
}

int EndpointManager::addEndpoint(const EndpointRef &ep)
{
   std::unique_lock<std::shared_mutex> guard(lock);
   return addEndpointLocked(ep);
}

int EndpointManager::addEndpointLocked(const EndpointRef &ep)
{
   bool labelAdded = endpointsByLabel.emplace(ep->label, ep).second;
   auto undoLabel = [&] {
      if (labelAdded) {
         endpointsByLabel.erase(ep->label);
      }
   };
   if (!endpointsByFd.emplace(ep->rdsockfd, ep).second) {
      FERRY_LOG(kLogError, "Endpoint exists for rdsockfd");
      undoLabel();
      return -1;
   }
   if (!endpointsByFd.emplace(ep->wrsockfd, ep).second) {
      FERRY_LOG(kLogError, "Endpoint exists for wrsockfd");
      endpointsByFd.erase(ep->rdsockfd);
      undoLabel();
      return -1;
   }
   return 0;
}

void EndpointManager::eraseEndpoint(const EndpointRef &ep)
{
   endpointsByFd.erase(ep->rdsockfd);
   endpointsByFd.erase(ep->wrsockfd);
   endpointsByLabel.erase(ep->label);
}

void EndpointManager::removeEndpoint(uint32_t label)
{
   EndpointRef found;
   {
      std::unique_lock<std::shared_mutex> guard(lock);
      found = findEndpointByLabelLocked(label);
      if (found) {
         eraseEndpoint(found);
      }
   }
   // The last reference may go here, outside the lock: its destructor talks to the poll loop.
}

void EndpointManager::removeEndpoint(const EndpointRef &ep)
{
   std::unique_lock<std::shared_mutex> guard(lock);
   if (findEndpointByLabelLocked(ep->label) == ep) {
      eraseEndpoint(ep);
   }
}

bool EndpointManager::newEndpointInHmac(uint32_t label, HmacInfo &scratch)
{
   std::shared_lock<std::shared_mutex> guard(lock);
   auto desc = flowDescs.find(label);
   if (desc == flowDescs.end()) {
      auto prefix = auxPrefixes.find(static_cast<uint16_t>(label >> 16));
      if (prefix == auxPrefixes.end()) {
         return false;
      }
      desc = flowDescs.find(prefix->second.mainLabel);
      if (desc == flowDescs.end()) {
         return false;
      }
   }
   const HmacInfo &registered = desc->second.down.inHmac;
   if (!(scratch.key == registered.key) || scratch.algofunc != registered.algofunc) {
      scratch = registered;
   }
   return true;
}

EndpointManager::EndpointRef
EndpointManager::createEndpoint(uint32_t label, UFwdEndpointDescriptor::SocketDestructor destructor)
{
   EndpointRef ep;
   {
      std::unique_lock<std::shared_mutex> guard(lock);
      auto desc = flowDescs.find(label);
      if (desc == flowDescs.end()) {
         auto prefix = auxPrefixes.find(static_cast<uint16_t>(label >> 16));
         if (prefix == auxPrefixes.end()) {
            return EndpointRef();
         }
         auto main = flowDescs.find(prefix->second.mainLabel);
         if (main == flowDescs.end()) {
            return EndpointRef();
         }
         if (prefix->second.auxLabels.size() >= kMaxAuxFlowsPerPrefix) {
            static ThrottledReport full;
            FERRY_LOG_THROTTLED(full, kLogWarn,
                                "createEndpoint: aux flow label prefix "
                                    << prefix->first << " has " << kMaxAuxFlowsPerPrefix
                                    << " aux flows already; label " << label << " refused");
            return EndpointRef();
         }
         FlowDesc aux = main->second;
         aux.isAux = true;
         aux.label = label;
         aux.up.label = (main->second.upAuxFlowLabel & 0xffff0000u) | (label & 0xffffu);
         desc = flowDescs.emplace(label, std::move(aux)).first;
         prefix->second.auxLabels.insert(label);
      }
      int family = desc->second.up.peerAddr.family;
      int fds[2];
      int rc = createEndpointSockets(family, fds);
      if (rc != 0) {
         static ThrottledReport failed;
         FERRY_LOG_THROTTLED(failed, kLogError,
                             "createEndpoint: Failed to create endpoint sockets (family "
                                 << family << "): " << rc);
         return EndpointRef();
      }
      try {
         ep = std::make_shared<UFwdEndpointDescriptor>(label, fds[0], fds[1], desc->second,
                                                       std::move(destructor));
      } catch (...) {
         closeEndpointSockets(fds[0], fds[1]);
         throw;
      }
      rc = addEndpointLocked(ep);
      if (rc != 0) {
         static ThrottledReport failed;
         FERRY_LOG_THROTTLED(failed, kLogError,
                             "createEndpoint: Failed to add new endpoint to collection: " << rc);
         ep.reset(); // closes the sockets through the destructor
      }
   }
   return ep;
}
