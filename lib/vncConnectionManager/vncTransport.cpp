// The generic transport operations: each takes the transport's lock around its slot; transport
// events go to the manager through the poll loop.

#include "vncTransport.h"

#include "log.h"
#include "util.h"
#include "vncConnectionManagerInt.h"
#include "vncPoll.h"

#include <cstdlib>

namespace {

class TransportLock {
 public:
   explicit TransportLock(VNCTransport *transport) : mTransport(transport)
   {
      VNCTransportLockInt(transport);
   }
   ~TransportLock() { VNCTransportUnlock(mTransport); }
   TransportLock(const TransportLock &) = delete;
   TransportLock &operator=(const TransportLock &) = delete;

 private:
   VNCTransport *mTransport;
};

} // namespace

void VNCTransportLockInt(VNCTransport *transport)
{
   if (transport->hostLock != nullptr) {
      MXUser_AcquireRecLock(transport->hostLock);
   } else {
      VNCLock_Acquire(transport->ownLock, "vncTransport");
   }
}

void VNCTransportUnlock(VNCTransport *transport)
{
   if (transport->hostLock != nullptr) {
      MXUser_ReleaseRecLock(transport->hostLock);
   } else {
      VNCLock_Release(transport->ownLock);
   }
}

bool VNCTransportIsLocked(VNCTransport *transport)
{
   return transport->hostLock != nullptr ? MXUser_IsCurThreadHoldingRecLock(transport->hostLock)
                                         : VNCLock_IsHoldingLock(transport->ownLock);
}

uint32_t VNCTransport_GetID(VNCTransport *transport)
{
   TransportLock lock(transport);
   return transport->ops->getID(transport);
}

bool VNCTransport_IsHeartbeatEnabled(VNCTransport *transport)
{
   TransportLock lock(transport);
   return transport->ops->isHeartbeatEnabled(transport);
}

bool VNCTransport_IsCloseMessageEnabled(VNCTransport *transport)
{
   TransportLock lock(transport);
   return transport->ops->isCloseMessageEnabled(transport);
}

bool VNCTransport_AreStatsEnabled(VNCTransport *transport)
{
   return transport->statsEnabled;
}

void VNCTransport_GetNetworkStats(VNCTransport *transport, VNCTransportNetworkStats *stats)
{
   TransportLock lock(transport);
   transport->ops->getNetworkStats(transport, stats);
}

void VNCTransport_Write(VNCTransport *transport, void *buf, uint32_t len)
{
   TransportLock lock(transport);
   transport->ops->write(transport, buf, len);
}

void VNCTransport_WriteAudio(VNCTransport *transport, void *buf, uint32_t len)
{
   TransportLock lock(transport);
   transport->ops->writeAudio(transport, buf, len);
}

void VNCTransport_Start(VNCTransport *transport, VNCEncoder *encoder)
{
   TransportLock lock(transport);
   transport->ops->start(transport, encoder);
}

void VNCTransport_CloseChannels(VNCTransport *transport)
{
   TransportLock lock(transport);
   transport->ops->closeChannels(transport);
}

void VNCTransport_NoteEncoderStatus(VNCTransport *transport, const uint8_t *status)
{
   TransportLock lock(transport);
   transport->ops->noteEncoderStatus(transport, status);
}

void VNCTransportEmitEvent(const VNCTransportEvent *event)
{
   auto *copy = static_cast<VNCTransportEvent *>(UtilSafeMalloc0(sizeof(VNCTransportEvent)));
   *copy = *event;
   VNCPoll_ClientDataCallbackInt(VNCConnectionManager_HandleTransportEvent, copy,
                                 "VNCConnectionManager_HandleTransportEvent");
}

void VNCTransportRaiseError(VNCTransport *transport)
{
   if (transport->errorRaised) {
      return;
   }
   transport->errorRaised = true;
   Warning("%s: an unrecoverable error was raised\n", "VNCTransportRaiseError");
   VNCTransportEvent event = {transport->cnx, VNC_TRANSPORT_EVENT_ERROR, 0};
   VNCTransportEmitEvent(&event);
}
