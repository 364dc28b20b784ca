// The setup message: every getter on the raw bytes as items, then the bytes as a message written
// to a socket in segments (the first byte picks their size) and read by the server's reader,
// against a server whose known ticket was claimed: nothing escapes the items, a refusal closes
// the socket, and the maps come back to their state.
#include "flarnFuzzServer.h"

#include "flarnSetup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void walkItems(const uint8_t *items, uint32_t len)
{
   for (uint8_t type = 0; type < 32; type++) {
      uint16_t l = 0;
      const uint8_t *v = nullptr;
      if (FlarnSetup_GetValueFromTLV(nullptr, items, len, type, &l, &v) &&
          (v < items || v + l > items + len)) {
         abort();
      }
      const char *text = nullptr;
      if (FlarnSetup_GetStringFromTLV(nullptr, items, len, type, &text) &&
          (text[strlen(text)] != '\0' || reinterpret_cast<const uint8_t *>(text) < items)) {
         abort();
      }
      uint8_t v8;
      uint16_t v16;
      uint32_t v32;
      FlarnSetup_GetVal8_FromMinorTLV(nullptr, items, len, type, &v8);
      FlarnSetup_GetVal16_FromMinorTLV(nullptr, items, len, type, &v16);
      FlarnSetup_GetVal32_FromMinorTLV(nullptr, items, len, type, &v32);
      uint32_t found = 0;
      uint8_t buf[16];
      if (FlarnSetup_GetValByteArray_FromMinorTLV(nullptr, items, len, type, &found, sizeof buf,
                                                  buf) &&
          found > len) {
         abort();
      }
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FlarnSocketContext *ctx = flarnfuzz::Server();
   if (size == 0) {
      return 0;
   }
   const size_t segment = 1 + data[0] % 64;
   data++;
   size--;
   if (size > 20000) {
      size = 20000;
   }
   walkItems(data, static_cast<uint32_t>(size));
   free(FlarnSocketProcessAuthRequest(flarnfuzz::kTicket, "route", nullptr, ctx, true));

   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      abort();
   }
   fcntl(sv[1], F_SETFL, O_NONBLOCK);
   int err = 0;
   AsyncSocket *asock = AsyncSocket_AttachToFd(sv[0], &ctx->pollParams, &err);
   FlarnSocketAcceptConnection(false, asock, ctx, 0);
   for (size_t at = 0; at < size; at += segment) {
      const size_t n = size - at < segment ? size - at : segment;
      if (send(sv[1], data + at, n, MSG_NOSIGNAL) < 0) {
         break;
      }
      flarnfuzz::Pump(1);
   }
   shutdown(sv[1], SHUT_WR);
   char buf[64];
   for (int pass = 0; pass < 100; pass++) {
      flarnfuzz::Pump(1);
      if (read(sv[1], buf, sizeof buf) == 0) {
         break;
      }
   }
   close(sv[1]);
   flarnfuzz::Pump(2);
   flarnfuzz::Reset();
   return 0;
}
