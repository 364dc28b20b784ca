/*
 * The Tolm side of the Flarn listener over the FEC AsyncSocket adapter: the process's FEC host
 * and a Tolm listener (optionally under TLS) whose children are accepted on the listener's poll.
 */

#include "fecAsyncSocket.h"
#include "fecSocketOptions.h"
#include "flarnSocketInt.h"

#include "log.h"

namespace {

void fecInit()
{
   if (!FECAsyncSocket_Init()) {
      Log("[FlarnSocket] %s: The FEC host could not be started.\n", __func__);
   }
}

AsyncSocket *fecListen(const char *address, uint32_t port, int32_t portCount,
                       const FlarnTolmListenOptions *o, AsyncSocketConnectCb acceptFn,
                       void *clientData, const AsyncSocketPollParams *pollParams,
                       uint32_t *boundPort, int *outError)
{
   FECSocketOptionsStatic options;
   FECSocketOptionsStatic_CreateDefault(&options);
   options.keepAliveSeconds = o->keepAliveSec;
   if (o->maxPacketSize != 0) {
      options.maxLowLevelPacketSize = o->maxPacketSize;
   }
   options.dscpV4 = o->dscpV4;
   options.dscpV6 = o->dscpV6;
   options.localPort = o->localPort;
   const bool tls = o->tlsContext != nullptr;
   AsyncSocket *listener =
       portCount == -1
           ? FECAsyncSocket_Listen(address, port, acceptFn, clientData, pollParams, tls,
                                   o->tlsContext, &options, outError)
           : FECAsyncSocket_ListenInPortRange(address, port, static_cast<unsigned>(portCount),
                                              acceptFn, clientData, pollParams, tls,
                                              o->tlsContext, &options, outError);
   if (listener != nullptr) {
      *boundPort = static_cast<uint32_t>(AsyncSocket_GetPort(listener));
   }
   return listener;
}

} // namespace

const FlarnTolmOps kFlarnFecTolmOps = {fecInit, FECAsyncSocket_Exit, fecListen};
