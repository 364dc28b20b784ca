// The bandwidth detector's costs. Per acknowledged event with a full history of 2000 and 12000
// events, beside a plain memmove of the same history (the counter "memmovePct" is the share the
// move would take of one acknowledged event). And CPU per GiB between two sessions over a
// socketpair paced at the same rate by the session's maximum bandwidth, with detection on and off
// in the same loop (the counter "detectionCostPct" is the extra CPU with detection; the goal is
// within 5); "convergeSec" is how long the detector's send rate took to reach 90 % of the pace
// from its initial estimate (reported only).

#include "asyncsocket.h"
#include "klcBandwidth.h"
#include "klcBweEstimator.h"
#include "klcObject.h"
#include "klcSession.h"
#include "klclib.h"
#include "klclibSession.h"
#include "preference.h"
#include "vlkPoll.h"
#include "vthread.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr uint32_t kEventBytes = 1400;

// A full history of outstanding events; each iteration sends one event and acknowledges the
// oldest, so the history stays full.
void BM_AckedEvent(benchmark::State &state)
{
   KlcBweConfig c;
   c.eventHistorySize = static_cast<uint32_t>(state.range(0));
   KlcBweEstimator est(c);
   uint64_t now = 1000000;
   for (uint32_t i = 0; i < c.eventHistorySize; i++) {
      est.OnBytesSent(kEventBytes, true, now);
      now += 5;
   }
   uint64_t backlog = static_cast<uint64_t>(c.eventHistorySize) * kEventBytes;
   for (auto _ : state) {
      est.OnBytesSent(kEventBytes, true, now);
      now += 5;
      est.OnBytesAcked(kEventBytes, now, backlog, false);
      benchmark::DoNotOptimize(est.Rate());
   }
   state.counters["events"] = est.EventCount();
}
BENCHMARK(BM_AckedEvent)->Arg(2000)->Arg(12000);

// The move of the flat history that an event beyond a full history costs.
void BM_HistoryMemmove(benchmark::State &state)
{
   std::vector<KlcBweEstimator::Event> history(static_cast<size_t>(state.range(0)));
   for (auto _ : state) {
      memmove(history.data(), history.data() + 1, (history.size() - 1) * sizeof history[0]);
      benchmark::DoNotOptimize(history.data());
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_HistoryMemmove)->Arg(2000)->Arg(12000);

// ---- Two sessions over a socketpair ----

uint32_t pollAdd(KlcPollFn cb, void *data, uint32_t flags, uint64_t delayUs)
{
   int f = (flags & KLC_POLL_FLAG_PERIODIC) != 0 ? POLL_FLAG_PERIODIC : 0;
   return Poll_Callback(POLL_CS_MAIN, f, cb, data, POLL_REALTIME, static_cast<int64_t>(delayUs),
                        nullptr) == POLL_STATUS_OK
              ? 0
              : 1;
}
uint32_t pollRemove(KlcPollFn cb, void *data, uint32_t flags)
{
   int f = (flags & KLC_POLL_FLAG_PERIODIC) != 0 ? POLL_FLAG_PERIODIC : 0;
   return Poll_CallbackRemove(POLL_CS_MAIN, f, cb, data, POLL_REALTIME) ? 0 : 1;
}

void pass()
{
   Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
}

constexpr uint32_t kMsgBytes = 64 * 1024;
constexpr int kWindow = 16;
constexpr double kPacedRate = 4e6; // bytes per second (one the detector reaches in seconds)
constexpr uint64_t kBytesPerRound = 8ull << 20;

struct Pair {
   KlcInstanceHandle agentInstance = nullptr;
   KlcInstanceHandle clientInstance = nullptr;
   KlcListenerHandle agentListener = nullptr;
   KlcListenerHandle clientListener = nullptr;
   KlcSessionHandle agent = nullptr;
   KlcSessionHandle client = nullptr;
   KlcRecvCompletionContext *ctx[2] = {};
   KlcChannelHandle tx = nullptr;
   int established = 0;
   int inFlight = 0;
   uint64_t received = 0;
   std::vector<uint8_t> msg = std::vector<uint8_t>(kMsgBytes, 7);

   struct Sock {
      Pair *pair;
      int index;
      AsyncSocket *asock;
   } socks[2];

   static KlcStatus send(void *buf, uint64_t len, KlcSendBatch *batch, void *cd)
   {
      auto *s = static_cast<Sock *>(cd);
      return AsyncSocket_Send(s->asock, buf, static_cast<int>(len), sent, batch) == 0 ? 0 : 7;
   }
   static void sent(void *buf, int len, AsyncSocket *, void *cd)
   {
      KLCLIB_SessionTransportSendComplete(static_cast<KlcSendBatch *>(cd), 0, buf,
                                          static_cast<uint64_t>(len));
   }
   static KlcStatus recv(void *buf, uint64_t len, KlcRecvCompletionContext *ctx, void *cd)
   {
      auto *s = static_cast<Sock *>(cd);
      s->pair->ctx[s->index] = ctx;
      return AsyncSocket_RecvPartial(s->asock, buf, static_cast<int>(len), received_, s) == 0 ? 0
                                                                                              : 7;
   }
   static void received_(void *buf, int len, AsyncSocket *, void *cd)
   {
      auto *s = static_cast<Sock *>(cd);
      KLCLIB_SessionTransportRecvComplete(s->pair->ctx[s->index], 0, buf,
                                          static_cast<uint64_t>(len), static_cast<uint64_t>(len));
   }
   static void close(void *cd) { AsyncSocket_Close(static_cast<Sock *>(cd)->asock); }
   static void onEstablished(KlcSessionHandle, void *cd) { static_cast<Pair *>(cd)->established++; }
   static void onListenerClose(KlcListenerHandle, void *) {}
   static void onPeerOpen(const char *, KlcListenerHandle, KlcOpenChan *req, uint32_t, uint32_t,
                          const void *, uint32_t, void *cd)
   {
      KlcChannelEvents ev{nullptr, nullptr, nullptr, nullptr, onRecv, nullptr, nullptr};
      uint32_t id;
      KLCLIB_AcceptChannel(req, 0, &ev, nullptr, 0, cd, &id);
   }
   static void onOpen(KlcChannelHandle h, uint32_t, uint32_t, const void *, uint32_t, void *cd)
   {
      static_cast<Pair *>(cd)->tx = h;
   }
   static void onRecv(KlcChannelHandle h, uint32_t, void *data, uint32_t len, void *cd)
   {
      static_cast<Pair *>(cd)->received += len;
      KLCLIB_RecvComplete(h, data);
   }
   static void onSendComplete(KlcChannelHandle, uint32_t, void *, uint32_t, void *cd, void *,
                              uint32_t)
   {
      static_cast<Pair *>(cd)->inFlight--;
   }

   // detection false: the transport record switches the detector off on both sides. Both pairs
   // share the process's two instances, each with its own session id.
   Pair(bool detection, KlcInstanceHandle agentInst, KlcInstanceHandle clientInst, int32_t id)
       : agentInstance(agentInst), clientInstance(clientInst)
   {
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
      int err = 0;
      socks[0] = {this, 0, AsyncSocket_AttachToFd(sv[0], nullptr, &err)};
      socks[1] = {this, 1, AsyncSocket_AttachToFd(sv[1], nullptr, &err)};
      for (Sock &s : socks) {
         AsyncSocket_SetErrorFn(
             s.asock, [](int, AsyncSocket *, void *) {}, nullptr);
      }
      KlcListenerEvents lev{nullptr, onPeerOpen, onListenerClose, nullptr};
      KLCLIB_CreateListenerInstance(agentInstance, 0, id, "bench*", &lev, this, &agentListener);
      KLCLIB_ActivateListener(agentListener);
      KLCLIB_CreateListenerInstance(clientInstance, 0, id, "bench*", &lev, this, &clientListener);
      KLCLIB_ActivateListener(clientListener);
      KlcSessionEvents sev{onEstablished, nullptr, nullptr, nullptr};
      KlcTransportBe a{}, c{};
      for (KlcTransportBe *t : {&a, &c}) {
         t->send = send;
         t->recv = recv;
         t->close = close;
         t->flags = detection ? 0 : KLC_TRANSPORT_BE_DISABLE_BANDWIDTH_DETECTION;
      }
      a.clientData = &socks[0];
      a.flags |= KLC_TRANSPORT_BE_AGENT_SIDE;
      c.clientData = &socks[1];
      KLCLIB_OpenSession(agentInstance, &a, id, 0, &sev, this, {}, &agent);
      KLCLIB_OpenSession(clientInstance, &c, id, 0, &sev, this, {}, &client);
      double rate = kPacedRate;
      KLCLIB_SetSessionConfig(client, KLC_SESSION_CONFIG_MAX_BANDWIDTH, &rate, sizeof rate);
      KLCLIB_StartSession(agent);
      KLCLIB_StartSession(client);
      while (established < 2) {
         pass();
      }
      KlcChannelEvents ev{onOpen, nullptr, onSendComplete, nullptr, nullptr, nullptr, nullptr};
      uint32_t channelId;
      KLCLIB_OpenChannel(clientListener, "bench.data", client, &ev, 0x1a000002, 0, 0, nullptr, 0,
                         this, &channelId);
      while (tx == nullptr) {
         pass();
      }
   }
   ~Pair()
   {
      KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
      KLCLIB_CloseSession(client, &p);
      KLCLIB_CloseSession(agent, &p);
      for (int i = 0; i < 10; i++) {
         pass();
      }
      KLCLIB_CloseListener(clientListener);
      KLCLIB_CloseListener(agentListener);
   }
   // The client detector's send rate (multiplier, floor and ceiling applied), 0 without one.
   double sendRate()
   {
      auto *s = KlcResolve<KlcSession>(client, kKlcMagicSession, kKlcTagDiag, "bench");
      double r = 0;
      {
         KlcSessionLock guard(s);
         r = s->bwd != nullptr
                 ? s->bwd->est.ImmediateBandwidth(kKlcBweMultiplier | kKlcBweFloor | kKlcBweCeiling)
                 : 0;
      }
      KlcReleaseSession(s, kKlcTagDiag, "bench");
      return r;
   }
   // Sends bytes; with a goal, stops early once the detector's send rate reaches it (true).
   bool run(uint64_t bytes, double goal = 0, double maxSec = 1e9)
   {
      uint64_t target = received + bytes;
      uint64_t queued = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxSec);
      while (received < target && std::chrono::steady_clock::now() < end) {
         while (inFlight < kWindow && queued < bytes) {
            KLCLIB_Send(tx, 0, 0, msg.data(), kMsgBytes, nullptr, nullptr);
            inFlight++;
            queued += kMsgBytes;
         }
         pass();
         if (goal > 0 && sendRate() >= goal) {
            while (inFlight > 0) {
               pass();
            }
            return true;
         }
      }
      return false;
   }
};

double cpuSeconds()
{
   rusage u{};
   getrusage(RUSAGE_SELF, &u);
   return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void init()
{
   static bool done = false;
   if (!done) {
      VThread_Init("klcBweBench");
      Preference_Init();
      Poll_InitDefault();
      done = true;
   }
}

// Both pairs in one loop, so that the ratio compares the same machine at the same moment.
void BM_CpuPerGiBDetectionOnOff(benchmark::State &state)
{
   init();
   KlcInstanceBe be{pollAdd, pollRemove};
   KlcInstanceHandle agentInst = nullptr;
   KlcInstanceHandle clientInst = nullptr;
   KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "agent", &be, nullptr, &agentInst);
   KLCLIB_Init(0, nullptr, "client", &be, nullptr, &clientInst);
   {
      Pair on(true, agentInst, clientInst, 1);
      Pair off(false, agentInst, clientInst, 2);
      auto start = std::chrono::steady_clock::now();
      // From the initial estimate to 90 % of the pace, for at most 20 s.
      bool converged = on.run(UINT64_MAX / 2, 0.9 * kPacedRate, 20);
      while (on.inFlight > 0) {
         pass();
      }
      double convergeSec =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      off.run(kMsgBytes * kWindow);
      double onCpu = 0, offCpu = 0, onWall = 0, offWall = 0;
      for (auto _ : state) {
         for (int k = 0; k < 2; k++) {
            Pair &p = k == 0 ? on : off;
            double c0 = cpuSeconds();
            auto w0 = std::chrono::steady_clock::now();
            p.run(kBytesPerRound);
            double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
            (k == 0 ? onCpu : offCpu) += cpuSeconds() - c0;
            (k == 0 ? onWall : offWall) += w;
         }
      }
      double gib = static_cast<double>(state.iterations()) * kBytesPerRound / (1ull << 30);
      state.counters["onCpuSecPerGiB"] = onCpu / gib;
      state.counters["offCpuSecPerGiB"] = offCpu / gib;
      state.counters["onMBps"] = gib * 1073.741824 / onWall;
      state.counters["offMBps"] = gib * 1073.741824 / offWall;
      state.counters["detectionCostPct"] = (onCpu / offCpu - 1) * 100;
      state.counters["convergeSec"] = converged ? convergeSec : -1;
      state.counters["onRateAfterConvergence"] = on.sendRate();
   }
   KLCLIB_Uninit(clientInst);
   KLCLIB_Uninit(agentInst);
}
BENCHMARK(BM_CpuPerGiBDetectionOnOff)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
