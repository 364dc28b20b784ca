// Admission through the Flarn listener against a bare upgrade of the same WebSocket listener,
// over loopback on one poll loop, for 1 and 100 connections at once. A Flarn row runs from the
// clients' TCP connects to the host's accept callback for every connection (ticket claim,
// cookie, negotiation, Klc session set-up and its handshake with the test's Klc clients); a bare
// row from the connects to the listener's accept function and the clients' upgrade answers for
// every connection; a Flarn upgrade row from the connects to the clients' upgrade answers. Each
// Flarn row
// follows the bare row of the same count and carries the ratio of their times as vs_bare.

#include <benchmark/benchmark.h>

#include "flarnKlcClient.h"
#include "flarnSocketInt.h"
#include "flarnTestHost.h"
#include "vlkPoll.h"
#include "webSocket.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace flarntest;
using Clock = std::chrono::steady_clock;

std::map<int64_t, double> gBareSeconds;

void spin(int passes = 1)
{
   for (int i = 0; i < passes; i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 100);
   }
}

template <typename Done> bool spinUntil(Done done, int maxMs = 20000)
{
   const auto end = Clock::now() + std::chrono::milliseconds(maxMs);
   while (!done()) {
      if (Clock::now() > end) {
         return false;
      }
      spin();
   }
   return true;
}

struct World {
   KlcConfigEnv env;
   TestHost host;
   KlcInstanceHandle clientInstance = nullptr;
   AsyncSocket *bare = nullptr;
   int bareAccepted = 0;
   uint32_t barePort = 0;

   World()
   {
      Poll_InitDefault();
      if (!host.Start(false, DefaultParams())) {
         abort();
      }
      KlcInstanceBe be = KlcRuntimePoll::be();
      KLCLIB_Init(0, nullptr, "client", &be, nullptr, &clientInstance);
      int err = 0;
      AsyncSocketPollParams poll{0, FlarnSocket_GetLock(), POLL_CS_MAIN, nullptr};
      bare = AsyncSocket_ListenWebSocket("127.0.0.1", 0, false, kKlcClientProtocols, onBare, this,
                                         &poll, nullptr, &err);
      barePort = static_cast<uint32_t>(AsyncSocket_GetPort(bare));
   }
   static void onBare(AsyncSocket *asock, void *self)
   {
      static_cast<World *>(self)->bareAccepted++;
      AsyncSocket_Close(asock);
   }
};

World &world()
{
   static World *w = new World;
   return *w;
}

int gConnected = 0;
void connected(AsyncSocket *, void *)
{
   gConnected++;
}
void ignoreError(int, AsyncSocket *asock, void *)
{
   AsyncSocket_Close(asock);
}

void BM_BareUpgrade(benchmark::State &state)
{
   World &w = world();
   const int n = static_cast<int>(state.range(0));
   const std::string url = "ws://127.0.0.1:" + std::to_string(w.barePort) + "/d/bare/";
   AsyncSocketPollParams poll{0, FlarnSocket_GetLock(), POLL_CS_MAIN, nullptr};
   double total = 0;
   for (auto _ : state) {
      w.bareAccepted = 0;
      gConnected = 0;
      std::vector<AsyncSocket *> clients;
      const auto t0 = Clock::now();
      for (int i = 0; i < n; i++) {
         int err = 0;
         AsyncSocket *c =
             AsyncSocket_ConnectWebSocket(url.c_str(), nullptr, nullptr, nullptr,
                                          kKlcClientProtocols, connected, nullptr, 0, &poll, &err);
         AsyncSocket_SetErrorFn(c, ignoreError, nullptr);
         clients.push_back(c);
      }
      if (!spinUntil([&] { return w.bareAccepted == n && gConnected == n; })) {
         state.SkipWithError("bare upgrades did not complete");
         break;
      }
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      state.SetIterationTime(s);
      total += s;
      for (AsyncSocket *c : clients) {
         AsyncSocket_Close(c);
      }
      spin(5);
   }
   gBareSeconds[n] = total / static_cast<double>(state.iterations());
}

void BM_FlarnAdmission(benchmark::State &state)
{
   World &w = world();
   const int n = static_cast<int>(state.range(0));
   FlarnSocketContext *ctx = w.host.Context();
   double total = 0;
   for (auto _ : state) {
      std::vector<std::string> tickets;
      std::vector<std::unique_ptr<KlcClient>> clients;
      for (int i = 0; i < n; i++) {
         char *v = nullptr;
         if (!FlarnSocket_HandleNewAuthRequest(true, ctx, nullptr, &v)) {
            state.SkipWithError("no ticket");
            return;
         }
         tickets.emplace_back(v);
         free(v);
         clients.push_back(std::make_unique<KlcClient>(i + 1));
         clients.back()->side.instance = w.clientInstance;
      }
      const size_t before = w.host.Count(HostEvent::Accept);
      const auto t0 = Clock::now();
      for (int i = 0; i < n; i++) {
         clients[i]->Connect("ws://127.0.0.1:" + std::to_string(w.host.Port()) + "/d/r" +
                             std::to_string(i) + "/?vauth=" + tickets[i]);
      }
      if (!spinUntil([&] { return w.host.Count(HostEvent::Accept) == before + n; })) {
         state.SkipWithError("admissions did not complete");
         break;
      }
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      state.SetIterationTime(s);
      total += s;
      const std::vector<HostEvent> events = w.host.Events();
      for (size_t i = before; i < events.size(); i++) {
         if (events[i].kind == HostEvent::Accept) {
            FlarnSocket_StopKlcSession(ctx, events[i].klcSessionId, events[i].vAuth.c_str(), 1);
         }
      }
      for (auto &c : clients) {
         KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
         KLCLIB_CloseSession(c->side.session, &p);
      }
      spinUntil([&] {
         FlarnSocketLockSessionMap(ctx);
         const int live = ctx->liveSessions;
         FlarnSocketUnlockSessionMap(ctx);
         return live == 0;
      });
      spin(20);
   }
   const double mean = total / static_cast<double>(state.iterations());
   if (gBareSeconds.count(n) != 0) {
      state.counters["vs_bare"] = mean / gBareSeconds[n];
   }
}

/* The Flarn listener up to the clients' upgrade answers (no Klc handshake): the cost of the
 * admission checks and negotiation beside the bare upgrade. */
void BM_FlarnUpgrade(benchmark::State &state)
{
   World &w = world();
   const int n = static_cast<int>(state.range(0));
   FlarnSocketContext *ctx = w.host.Context();
   AsyncSocketPollParams poll{0, FlarnSocket_GetLock(), POLL_CS_MAIN, nullptr};
   double total = 0;
   for (auto _ : state) {
      std::vector<std::string> tickets;
      for (int i = 0; i < n; i++) {
         char *v = nullptr;
         if (!FlarnSocket_HandleNewAuthRequest(true, ctx, nullptr, &v)) {
            state.SkipWithError("no ticket");
            return;
         }
         tickets.emplace_back(v);
         free(v);
      }
      gConnected = 0;
      std::vector<AsyncSocket *> clients;
      const auto t0 = Clock::now();
      for (int i = 0; i < n; i++) {
         const std::string url = "ws://127.0.0.1:" + std::to_string(w.host.Port()) + "/d/u" +
                                 std::to_string(i) + "/?vauth=" + tickets[i];
         int err = 0;
         AsyncSocket *c =
             AsyncSocket_ConnectWebSocket(url.c_str(), nullptr, nullptr, nullptr,
                                          kKlcClientProtocols, connected, nullptr, 0, &poll, &err);
         AsyncSocket_SetErrorFn(c, ignoreError, nullptr);
         clients.push_back(c);
      }
      if (!spinUntil([&] { return gConnected == n; })) {
         state.SkipWithError("upgrades did not complete");
         break;
      }
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      state.SetIterationTime(s);
      total += s;
      for (AsyncSocket *c : clients) {
         AsyncSocket_Close(c);
      }
      spin(20);
      for (const std::string &t : tickets) {
         uint32_t id = 0;
         if (FlarnSocketGetKlcSessionIdFromVAuth(ctx, t.c_str(), &id)) {
            FlarnSocket_StopKlcSession(ctx, id, t.c_str(), 1);
         } else {
            FlarnSocket_InvalidateAuth(t.c_str(), ctx, 1);
         }
      }
      spinUntil([&] {
         FlarnSocketLockSessionMap(ctx);
         const int live = ctx->liveSessions;
         FlarnSocketUnlockSessionMap(ctx);
         return live == 0;
      });
   }
   const double mean = total / static_cast<double>(state.iterations());
   if (gBareSeconds.count(n) != 0) {
      state.counters["vs_bare"] = mean / gBareSeconds[n];
   }
}

BENCHMARK(BM_BareUpgrade)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlarnUpgrade)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlarnAdmission)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareUpgrade)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlarnUpgrade)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlarnAdmission)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
