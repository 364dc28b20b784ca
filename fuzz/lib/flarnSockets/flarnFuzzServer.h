// A Flarn server for the fuzz targets: started once per process on 127.0.0.1 (dynamic port,
// plain), holding one known ticket. Reset() puts every map back to that state after an input
// and stops the process when the maps disagree with what the input could have left.
#pragma once

#include "flarnAuthInt.h"
#include "flarnSocketInt.h"

#include "vlkPoll.h"

#include <cstdlib>
#include <cstring>

namespace flarnfuzz {

constexpr char kTicket[] = "FuzzTicketFuzzTicketFuzzTicketFuzzTicket";

inline FlarnSocketContext *Server()
{
   static FlarnSocketContext *ctx = [] {
      Poll_InitDefault();
      FlarnSocketStartParams p{};
      p.ncEnabled = 1;
      p.cookieExpirySec = 3600;
      p.cookieCheckIntervalMs = 3600 * 1000;
      uint32_t port = 0;
      FlarnSocketContext *c = FlarnSocket_Start(
          nullptr, false, "127.0.0.1", &port, nullptr, -1, &p, nullptr, nullptr,
          [](const char *, void *) {}, [](const char *, int32_t, void *) {}, nullptr);
      if (c == nullptr || !FlarnSocket_SaveAuthToken(kTicket, c, false)) {
         abort();
      }
      return c;
   }();
   return ctx;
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
   FlarnSocketContext *ctx = Server();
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

} // namespace flarnfuzz
