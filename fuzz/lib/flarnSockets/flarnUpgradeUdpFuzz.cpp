// Raw upgrade requests as flarnUpgrade takes them, against a server that also listens for Tolm:
// the UDP part of the negotiation (the UDP end-to-end and hop requests, the secondary
// subprotocol list, KORUV, route replacement, the alternate-forwarding keys) is read and
// answered too, and the maps come back to their state.
#include "flarnFuzzServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   flarnfuzz::Upgrade(flarnfuzz::Server(true), data, size);
   return 0;
}
