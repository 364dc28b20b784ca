/*
 * The back-end record of a server socket and the host's policies in Klc's form (see
 * flarnKlcBackend.h).
 */

#include "flarnKlcBackend.h"

#include "flarnSocketUtil.h"

namespace {

// Connects a server socket to its Klc session by filling the back-end record and translating the
// host's policies. The two callbacks adapt Klc's signatures to the server's handlers and cast the
// client data back to the session wrapper. The wrapper therefore has to stay alive for as long as
// Klc may call them.
void onSocketError(int error, int, uint32_t klcSessionId, void *wrapper)
{
   FlarnSocketKlcSessionOnSocketErrorCb(error, nullptr, klcSessionId,
                                        static_cast<FlarnSessionWrapper *>(wrapper));
}

void onDataSocket(AsyncSocket *asock, uint32_t klcSessionId, bool reconnect, bool control,
                  void *wrapper)
{
   FlarnSocketDataSockActivatedCb(asock, klcSessionId, reconnect, control,
                                  static_cast<FlarnSessionWrapper *>(wrapper));
}

} // namespace

// Value-initialises the record, so fields not set here are zero. The same wrapper pointer is
// client data for both callbacks, while the TLS callback gets the wrapper's context instead; the
// wrapper must have its ctx set before this call.
KlcAsockBackendDesc FlarnKlcBackendDesc(FlarnSessionWrapper *wrapper, AsyncSocket *asock,
                                        bool control, bool endToEnd, uint32_t value)
{
   KlcAsockBackendDesc desc{};
   desc.asock = asock;
   desc.asockLock = FlarnSocket_GetLock();
   desc.asockErrorCb = onSocketError;
   desc.asockErrorClientData = wrapper;
   desc.dataSockActivatedCb = onDataSocket;
   desc.dataSockClientData = wrapper;
   desc.getSslContext = FlarnSocketGetSslContext;
   desc.sslClientData = wrapper->ctx;
   desc.isEndToEndConnection = endToEnd;
   desc.isControlAsock = control;
   desc.transportTag = value;
   return desc;
}

KlcQoSPolicy FlarnKlcQoSPolicy(const FlarnSocketQoSPolicy &p)
{
   // The initialisers are positional, so their order has to follow the fields of KlcQoSPolicy. A
   // field added or moved there without a matching change here would put values into the wrong
   // fields, and equal types would hide it from the compiler.
   return KlcQoSPolicy{p.version,       p.dscpAOutTCPv4,  p.dscpAOutUDPv4,   p.dscpCOutTCPv4,
                       p.dscpCOutUDPv4, p.dscpBUpTCPv4,   p.dscpBUpUDPv4,    p.dscpBDownTCPv4,
                       p.dscpBDownUDPv4, p.dscpAOutTCPv6, p.dscpAOutUDPv6,   p.dscpCOutTCPv6,
                       p.dscpCOutUDPv6, p.dscpBUpTCPv6,   p.dscpBUpUDPv6,    p.dscpBDownTCPv6,
                       p.dscpBDownUDPv6};
}

KlcTransportSwitchPolicy FlarnKlcSwitchPolicy(const FlarnSocketTransportSwitchPolicy &p)
{
   // Positional as well: the thresholds of both directions stand next to each other, and swapping
   // two of them would still compile.
   return KlcTransportSwitchPolicy{p.dataTransportSwitchCbPeriodMS,
                                   p.tolmToTcpBwKbps,
                                   p.tolmToTcpPktLossPercentage,
                                   p.tolmToTcpRttMS,
                                   p.tolmToTcpRttVarPercentage,
                                   p.tcpToTolmBwKbps,
                                   p.tcpToTolmRttVarPercentage,
                                   p.tcpToTolmRttMS,
                                   p.tolmToTcpThreshold,
                                   p.tcpToTolmThreshold,
                                   p.isSwitchingAlwaysEnabled,
                                   p.switchCountMax};
}
