// Raw upgrade requests (at most 9000 bytes, then end of stream) through the WebSocket server
// into the Flarn upgrade handler, against a server holding one known ticket: the answer is a
// refusal or an upgrade, the server keeps no socket, and the maps come back to their state.
#include "flarnFuzzServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   flarnfuzz::Upgrade(flarnfuzz::Server(), data, size);
   return 0;
}
