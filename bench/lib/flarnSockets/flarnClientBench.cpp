// The Flarn client's connect to "Klc session up" against a bare connect of our WebSocket client
// to the same listener: the stand-in host program over TLS on loopback, a new ticket for every
// connect (issued outside the timed part). The Flarn row runs from FlarnSocket_Connect to the
// owner's connect callback (TCP, TLS, upgrade with the Flarn headers, Klc INIT and its answer);
// the bare row from the WebSocket connect to its connect function (TCP, TLS, upgrade). The
// Flarn row carries the ratio of the two mean times as vs_bare (goal: below 1.5).

#include <benchmark/benchmark.h>

#include "flarnClientPeers.h"
#include "klcTestEnv.h"
#include "sslState.h"
#include "sslVerify.h"
#include "str.h"
#include "vlkPoll.h"
#include "webSocket.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace {

using namespace flarntest;
using Clock = std::chrono::steady_clock;

double gBareSeconds = 0;

struct World {
   KlcConfigEnv env;
   Proc host;
   int port = 0;
   std::string caPem;
   SSLVerifyParam verify{};
   char *cas[1] = {nullptr};
   uint32_t nextId = 500;

   World()
   {
      signal(SIGPIPE, SIG_IGN); // as host programs do: TLS writes to a closed peer fail instead
      Poll_InitDefault();
      SSL_Init();
      FlarnSocket_Init(false);
      if (!host.Start(std::string(FLARN_TEST_HOST) + " --no-nc 2>/dev/null")) {
         return;
      }
      const std::string line = host.ReadLine();
      port = atoi(JsonValue(line, "port").c_str());
      std::ifstream f(JsonValue(line, "cert"));
      std::stringstream ss;
      ss << f.rdbuf();
      caPem = ss.str();
      verify.verifyMode = SSL_VERIFY_CERT;
      Str_Strcpy(verify.hostName, "localhost", sizeof verify.hostName);
      cas[0] = &caPem[0];
      verify.trustedCAs = cas;
      verify.numTrustedCAs = 1;
   }
   ~World()
   {
      FlarnSocket_Uninit();
      pump(100);
      host.Stop();
      Poll_Exit();
   }
   static void pump(int ms)
   {
      const auto end = Clock::now() + std::chrono::milliseconds(ms);
      while (Clock::now() < end) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
      }
   }
   template <class Done> static bool pumpUntil(Done done, int maxMs = 10000)
   {
      const auto end = Clock::now() + std::chrono::milliseconds(maxMs);
      while (!done()) {
         if (Clock::now() > end) {
            return false;
         }
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 200);
      }
      return true;
   }
   // A URL with a new ticket.
   std::string url()
   {
      host.WriteLine("ticket");
      std::string ticket;
      while (ticket.empty()) {
         const std::string line = host.ReadLine(5000);
         if (line.empty()) {
            return "";
         }
         ticket = JsonValue(line, "ticket");
      }
      return "wss://localhost:" + std::to_string(port) + "/d/bench/?vauth=" + ticket;
   }
};

World &world()
{
   static World w;
   return w;
}

const char *const kBareProtocols[] = {"velkor-klc.1", "velkor-klc", nullptr};

void onBareConnect(AsyncSocket *, void *cd)
{
   *static_cast<bool *>(cd) = true;
}

void BM_BareWebSocketConnect(benchmark::State &state)
{
   World &w = world();
   double total = 0;
   for (auto _ : state) {
      const std::string url = w.url();
      bool up = false;
      int err = 0;
      const auto start = Clock::now();
      AsyncSocket *ws =
          AsyncSocket_ConnectWebSocket(url.c_str(), &w.verify, nullptr, nullptr, kBareProtocols,
                                       onBareConnect, &up, 0, nullptr, &err);
      if (ws == nullptr || !World::pumpUntil([&] { return up; })) {
         state.SkipWithError("bare connect failed");
         break;
      }
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(secs);
      total += secs;
      AsyncSocket_Close(ws);
      World::pump(5);
   }
   gBareSeconds = state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0;
}

void BM_FlarnConnectToKlcSessionUp(benchmark::State &state)
{
   World &w = world();
   double total = 0;
   for (auto _ : state) {
      const std::string url = w.url();
      Owner owner;
      FlarnSocketClientConnectParams p{};
      p.url = url.c_str();
      p.sslParams = &w.verify;
      p.tcpOnly = 1;
      p.klcSessionId = w.nextId++;
      p.callbacks = owner.Callbacks();
      FlarnSocket_InitQoSPolicy(&p.qosPolicy);
      int32_t err = 0;
      const auto start = Clock::now();
      if (FlarnSocket_Connect(&err, p) < 0 ||
          !World::pumpUntil([&] { return owner.Connects() > 0 || owner.Closes() > 0; }) ||
          owner.Connects() == 0) {
         state.SkipWithError("Flarn connect failed");
         break;
      }
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(secs);
      total += secs;
      FlarnSocket_Close(p.klcSessionId, ZNXCONNECT_USER_INIT_DISCONNECT);
      World::pump(5);
   }
   const double mean = state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0;
   state.counters["vs_bare"] = gBareSeconds > 0 ? mean / gBareSeconds : 0;
}

BENCHMARK(BM_BareWebSocketConnect)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlarnConnectToKlcSessionUp)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

} // namespace
