// Frame throughput over loopback through our WebSocket server and client, both directions,
// against raw AsyncSocket TCP with the same message sizes on the same poll loop.
// Each WebSocket row runs right after the RawTcp row of the same size and direction and carries
// its bytes_per_second ratio to it as the counter vs_raw_tcp.

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "asyncsocket.h"
#include "vlkPoll.h"
#include "webSocket.h"

namespace {

constexpr int64_t kBytesPerIteration = 32LL * 1024 * 1024;
constexpr int kInFlight = 4;
constexpr int kSetupPasses = 2000;
constexpr auto kIterationLimit = std::chrono::seconds(20);

/* Rates of the raw rows by (size, direction), for the ratio of the WebSocket rows. */
std::map<std::pair<int64_t, int64_t>, double> gRawRate;

void pass()
{
   Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
}

void ignoreError(int, AsyncSocket *, void *) {}

/* One connected pair: `a` made the connection, `b` accepted it. */
struct Pair {
   AsyncSocket *listener = nullptr;
   AsyncSocket *a = nullptr;
   AsyncSocket *b = nullptr;
   bool aUp = false;

   static void accepted(AsyncSocket *asock, void *cd) { static_cast<Pair *>(cd)->b = asock; }
   static void connected(AsyncSocket *, void *cd) { static_cast<Pair *>(cd)->aUp = true; }

   bool wait()
   {
      for (int i = 0; i < kSetupPasses && (b == nullptr || !aUp); i++) {
         pass();
      }
      if (b == nullptr || !aUp) {
         return false;
      }
      AsyncSocket_SetErrorFn(a, ignoreError, nullptr);
      AsyncSocket_SetErrorFn(b, ignoreError, nullptr);
      return true;
   }

   void close()
   {
      for (AsyncSocket *s : {a, b, listener}) {
         if (s != nullptr) {
            AsyncSocket_Close(s);
         }
      }
   }
};

bool rawPair(Pair *p)
{
   int err = 0;
   p->listener = AsyncSocket_Listen("127.0.0.1", 0, Pair::accepted, p, nullptr, &err);
   if (p->listener == nullptr) {
      return false;
   }
   p->a = AsyncSocket_Connect("127.0.0.1", static_cast<unsigned>(AsyncSocket_GetPort(p->listener)),
                              Pair::connected, p, 0, nullptr, &err);
   return p->a != nullptr && p->wait();
}

bool webSocketPair(Pair *p)
{
   int err = 0;
   p->listener = AsyncSocket_ListenWebSocket("127.0.0.1", 0, false, nullptr, Pair::accepted, p,
                                             nullptr, nullptr, &err);
   if (p->listener == nullptr) {
      return false;
   }
   std::string url = "ws://127.0.0.1:" + std::to_string(AsyncSocket_GetPort(p->listener)) + "/b";
   p->a = AsyncSocket_ConnectWebSocket(url.c_str(), nullptr, nullptr, nullptr, nullptr,
                                       Pair::connected, p, 0, nullptr, &err);
   return p->a != nullptr && p->wait();
}

/* Keeps kInFlight messages queued on the sender and receives whole messages on the receiver. */
struct Flow {
   std::vector<uint8_t> out, in;
   AsyncSocket *sender = nullptr;
   int inFlight = 0;
   int64_t received = 0;

   static void sent(void *, int, AsyncSocket *, void *cd) { static_cast<Flow *>(cd)->inFlight--; }
   static void got(void *, int len, AsyncSocket *asock, void *cd)
   {
      auto *f = static_cast<Flow *>(cd);
      f->received += len;
      AsyncSocket_Recv(asock, f->in.data(), static_cast<int>(f->in.size()), got, f);
   }
   void topUp()
   {
      while (inFlight < kInFlight) {
         inFlight++;
         if (AsyncSocket_Send(sender, out.data(), static_cast<int>(out.size()), sent, this) !=
             ASOCKERR_SUCCESS) {
            inFlight--;
            return;
         }
      }
   }
};

/* range(0): message bytes; range(1): 0 from the connecting side, 1 from the accepting side. */
double run(benchmark::State &state, bool (*makePair)(Pair *))
{
   signal(SIGPIPE, SIG_IGN);
   Poll_InitDefault();
   Pair p;
   double rate = 0;
   if (!makePair(&p)) {
      state.SkipWithError("no connection");
   } else {
      Flow f;
      f.out.assign(static_cast<size_t>(state.range(0)), 0x5a);
      f.in.assign(f.out.size(), 0);
      f.sender = state.range(1) == 0 ? p.a : p.b;
      AsyncSocket *receiver = state.range(1) == 0 ? p.b : p.a;
      AsyncSocket_Recv(receiver, f.in.data(), static_cast<int>(f.in.size()), Flow::got, &f);
      const auto begin = std::chrono::steady_clock::now();
      for (auto _ : state) {
         const int64_t target = f.received + kBytesPerIteration;
         const auto deadline = std::chrono::steady_clock::now() + kIterationLimit;
         while (f.received < target) {
            f.topUp();
            pass();
            if (std::chrono::steady_clock::now() > deadline) {
               state.SkipWithError("transfer stalled");
               break;
            }
         }
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
      const int64_t bytes = static_cast<int64_t>(state.iterations()) * kBytesPerIteration;
      state.SetBytesProcessed(bytes);
      rate = took.count() > 0 ? static_cast<double>(bytes) / took.count() : 0;
   }
   p.close();
   for (int i = 0; i < 10; i++) {
      pass();
   }
   Poll_Exit();
   return rate;
}

void RawTcp(benchmark::State &state)
{
   gRawRate[{state.range(0), state.range(1)}] = run(state, rawPair);
}

void WebSocket(benchmark::State &state)
{
   const double rate = run(state, webSocketPair);
   auto raw = gRawRate.find({state.range(0), state.range(1)});
   if (raw != gRawRate.end() && raw->second > 0) {
      state.counters["vs_raw_tcp"] = rate / raw->second;
   }
}

/* Each WebSocket row right after the raw row of the same size and direction. */
[[maybe_unused]] const bool kRegistered = [] {
   using Fn = void (*)(benchmark::State &);
   const std::pair<const char *, Fn> rows[] = {{"RawTcp", RawTcp}, {"WebSocket", WebSocket}};
   for (int64_t dir : {0, 1}) {
      for (int64_t size : {1024, 16384, 65536, 262144}) {
         for (const auto &row : rows) {
            benchmark::RegisterBenchmark(row.first, row.second)
                ->Args({size, dir})
                ->ArgNames({"bytes", "fromAcceptor"})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
         }
      }
   }
   return true;
}();

} // namespace
