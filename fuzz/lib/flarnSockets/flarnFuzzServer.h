// A Flarn server for the fuzz targets: started once per process on 127.0.0.1 (dynamic port,
// plain; with or without the Tolm listener), holding one known ticket. Reset() puts every map back
// to that state after an input and stops the process when the maps disagree with what the input
// could have left.
#pragma once

#include "flarnAuthInt.h"
#include "flarnSocketInt.h"

#include "vlkPoll.h"
#include "webSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace flarnfuzz {

constexpr char kTicket[] = "FuzzTicketFuzzTicketFuzzTicketFuzzTicket";

// Started at the first call; with udp the server also listens for Tolm on loopback (without TLS)
// and answers the UDP negotiation, with the alternate-forwarding keys and route replacement on.
inline FlarnSocketContext *Start(bool udp)
{
   Poll_InitDefault();
   FlarnSocketStartParams p{};
   p.ncEnabled = 1;
   p.niEnabled = udp ? 1 : 0;
   p.udpEnabled = udp ? 1 : 0;
   p.afEnabled = udp ? 1 : 0;
   p.routeReplacementEnabled = udp ? 1 : 0;
   p.cookieExpirySec = 3600;
   p.cookieCheckIntervalMs = 3600 * 1000;
   snprintf(p.serverIp, sizeof p.serverIp, "127.0.0.1");
   snprintf(p.thumbprint, sizeof p.thumbprint, "AB:CD");
   uint32_t port = 0;
   uint32_t udpPort = 0;
   FlarnSocketContext *c = FlarnSocket_Start(
       nullptr, false, "127.0.0.1", &port, &udpPort, -1, &p, nullptr, nullptr,
       [](const char *, void *) {}, [](const char *, int32_t, void *) {}, nullptr);
   if (c == nullptr || (udp && c->params.udpEnabled == 0) ||
       !FlarnSocket_SaveAuthToken(kTicket, c, false)) {
      abort();
   }
   return c;
}

inline FlarnSocketContext *&current()
{
   static FlarnSocketContext *ctx = nullptr;
   return ctx;
}

inline FlarnSocketContext *Server(bool udp = false)
{
   if (current() == nullptr) {
      current() = Start(udp);
   }
   return current();
}

inline void Pump(int passes)
{
   for (int i = 0; i < passes; i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
   }
}

// Back to one unclaimed ticket, no cookies, no peer records, no sessions.
inline void Reset()
{
   FlarnSocketContext *ctx = current();
   FlarnSocket_InvalidateAuth(kTicket, ctx, 1);
   while (FlarnWsPeerConfig *peer = FlarnSocketTakeWsPeerConfig(ctx, kTicket)) {
      FlarnSocketFreeWsPeerConfig(peer);
   }
   if (HashMap_Count(ctx->auth.tickets) != 0 || HashMap_Count(ctx->auth.cookies) != 0 ||
       HashMap_Count(ctx->wsPeerConfigMap) != 0 || HashMap_Count(ctx->sessionMap) != 0) {
      abort();
   }
   if (!FlarnSocket_SaveAuthToken(kTicket, ctx, false)) {
      abort();
   }
}

// One raw upgrade request (at most 9000 bytes, then end of stream) through the WebSocket server
// into the Flarn upgrade handler; afterwards the maps are back to their state.
inline void Upgrade(FlarnSocketContext *ctx, const uint8_t *data, size_t size)
{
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
   AsyncSocket_UpgradeToWebSocket(
       raw, kProtocols, [](AsyncSocket *asock, void *) { AsyncSocket_Close(asock); }, ctx, false,
       nullptr, FlarnSocketHandleUpgradeRequest, &err);
   if (size > 0) {
      send(sv[1], data, size, MSG_NOSIGNAL);
   }
   shutdown(sv[1], SHUT_WR);
   char buf[4096];
   for (int pass = 0; pass < 200; pass++) {
      Pump(1);
      if (read(sv[1], buf, sizeof buf) == 0) {
         break;
      }
   }
   close(sv[1]);
   Pump(4);
   Reset();
}

} // namespace flarnfuzz
