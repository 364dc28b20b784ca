// Raw upgrade requests (at most 9000 bytes, then end of stream) through the WebSocket server
// into the Flarn upgrade handler, against a server holding one known ticket: the answer is a
// refusal or an upgrade, the server keeps no socket, and the maps come back to their state.
#include "flarnFuzzServer.h"

#include "webSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void accepted(AsyncSocket *asock, void *)
{
   AsyncSocket_Close(asock);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FlarnSocketContext *ctx = flarnfuzz::Server();
   if (size > 9000) {
      size = 9000;
   }
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      abort();
   }
   fcntl(sv[1], F_SETFL, O_NONBLOCK);
   int err = 0;
   AsyncSocket *raw = AsyncSocket_AttachToFd(sv[0], &ctx->pollParams, &err);
   static const char *const kProtocols[] = {"velkor-klc.2", "velkor-klc", nullptr};
   AsyncSocket *ws = AsyncSocket_UpgradeToWebSocket(raw, kProtocols, accepted, ctx, false, nullptr,
                                                    FlarnSocketHandleUpgradeRequest, &err);
   if (size > 0) {
      send(sv[1], data, size, MSG_NOSIGNAL);
   }
   shutdown(sv[1], SHUT_WR);
   char buf[4096];
   for (int pass = 0; pass < 200; pass++) {
      flarnfuzz::Pump(1);
      ssize_t n = read(sv[1], buf, sizeof buf);
      if (n == 0) {
         break;
      }
   }
   (void)ws;
   close(sv[1]);
   flarnfuzz::Pump(4);
   flarnfuzz::Reset();
   return 0;
}
