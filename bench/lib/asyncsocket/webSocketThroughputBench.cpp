// Frame throughput over loopback through our WebSocket server and client, both directions,
// against raw AsyncSocket TCP with the same message sizes on the same poll loop.
// Each row holds a raw pair and a WebSocket pair and moves 4 MiB over each in turn, eight turns
// an iteration, timing each turn: the machine's load drifts within a second, so the two rates
// (raw_tcp_Bps, websocket_Bps, and their ratio vs_raw_tcp) come from the same moments.
// bytes_per_second counts both pairs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "asyncsocket.h"
#include "vlkPoll.h"
#include "webSocket.h"

namespace {

constexpr int64_t kTurnBytes = 4LL * 1024 * 1024;
constexpr int kTurnsPerIteration = 8;
constexpr int kInFlight = 4;
constexpr int kSetupPasses = 2000;
constexpr auto kTurnLimit = std::chrono::seconds(10);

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
      /* Without Nagle's delay, as the Flarn transport runs its sockets. */
      AsyncSocket_UseNodelay(a, true);
      AsyncSocket_UseNodelay(b, true);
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

/* Keeps up to kInFlight messages queued on the sender and receives whole messages. */
struct Flow {
   std::vector<uint8_t> out, in;
   AsyncSocket *sender = nullptr;
   int inFlight = 0;
   int64_t toSend = 0;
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
      const auto size = static_cast<int64_t>(out.size());
      while (inFlight < kInFlight && toSend >= size) {
         inFlight++;
         if (AsyncSocket_Send(sender, out.data(), static_cast<int>(size), sent, this) !=
             ASOCKERR_SUCCESS) {
            inFlight--;
            return;
         }
         toSend -= size;
      }
   }
   /* Starts receiving on the pair's other end; messages of size bytes from `from`. */
   void start(const Pair &p, int64_t size, bool fromAcceptor)
   {
      out.assign(static_cast<size_t>(size), 0x5a);
      in.assign(out.size(), 0);
      sender = fromAcceptor ? p.b : p.a;
      AsyncSocket *receiver = fromAcceptor ? p.a : p.b;
      AsyncSocket_Recv(receiver, in.data(), static_cast<int>(in.size()), got, this);
   }
   /* Moves kTurnBytes and waits until all of it arrived (the other pair stays idle): seconds. */
   double turn(bool *stalled)
   {
      const auto begin = std::chrono::steady_clock::now();
      const int64_t target = received + kTurnBytes;
      toSend += kTurnBytes;
      while (received < target) {
         topUp();
         pass();
         if (std::chrono::steady_clock::now() - begin > kTurnLimit) {
            *stalled = true;
            break;
         }
      }
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
   }
};

/* range(0): message bytes; range(1): 0 from the connecting side, 1 from the accepting side. */
void WebSocketVsRawTcp(benchmark::State &state)
{
   signal(SIGPIPE, SIG_IGN);
   Poll_InitDefault();
   Pair raw, ws;
   if (!rawPair(&raw) || !webSocketPair(&ws)) {
      state.SkipWithError("no connection");
   } else {
      Flow rawFlow, wsFlow;
      rawFlow.start(raw, state.range(0), state.range(1) != 0);
      wsFlow.start(ws, state.range(0), state.range(1) != 0);
      double rawSeconds = 0, wsSeconds = 0;
      bool stalled = false;
      for (auto _ : state) {
         for (int t = 0; t < kTurnsPerIteration && !stalled; t++) {
            /* Either may go first: the second of a pair of turns finds warmer caches. */
            if (t % 2 == 0) {
               rawSeconds += rawFlow.turn(&stalled);
               wsSeconds += wsFlow.turn(&stalled);
            } else {
               wsSeconds += wsFlow.turn(&stalled);
               rawSeconds += rawFlow.turn(&stalled);
            }
         }
         if (stalled) {
            state.SkipWithError("transfer stalled");
            break;
         }
      }
      const double bytes =
          static_cast<double>(state.iterations()) * kTurnsPerIteration * kTurnBytes;
      state.SetBytesProcessed(static_cast<int64_t>(2 * bytes));
      if (rawSeconds > 0 && wsSeconds > 0) {
         state.counters["raw_tcp_Bps"] = bytes / rawSeconds;
         state.counters["websocket_Bps"] = bytes / wsSeconds;
         state.counters["vs_raw_tcp"] = rawSeconds / wsSeconds;
      }
   }
   raw.close();
   ws.close();
   for (int i = 0; i < 10; i++) {
      pass();
   }
   Poll_Exit();
}

BENCHMARK(WebSocketVsRawTcp)
    ->ArgsProduct({{1024, 16384, 65536, 262144}, {0, 1}})
    ->ArgNames({"bytes", "fromAcceptor"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
