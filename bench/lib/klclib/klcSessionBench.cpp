// Klc sessions beside raw sockets in one binary: 64 KiB messages from one session to another over
// a socketpair against the same bytes written with AsyncSocket on a socketpair (the counter
// "klcCostPct" is the extra time Klc takes; the goal is under 20), with a transport that takes
// each batch and each receive in one buffer (pieces:0) or in pieces (pieces:1), and the send
// scheduler's nanoseconds per chunk with 2, 16 and 128 backlogged channels.

#include "asyncsocket.h"
#include "klcChannel.h"
#include "klcEvent.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcMsg.h"
#include "klcSend.h"
#include "klcSession.h"
#include "klclib.h"
#include "klclibSession.h"
#include "preference.h"
#include "vlkPoll.h"
#include "vthread.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr uint32_t kMsgBytes = 64 * 1024;
constexpr int kWindow = 16;
constexpr uint64_t kBytesPerRound = 64ull << 20;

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

// ---- Raw AsyncSocket ----

struct Raw {
   AsyncSocket *tx = nullptr;
   AsyncSocket *rx = nullptr;
   std::vector<uint8_t> msg = std::vector<uint8_t>(kMsgBytes, 7);
   std::vector<uint8_t> in = std::vector<uint8_t>(kMsgBytes);
   int inFlight = 0;
   uint64_t received = 0;

   Raw()
   {
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
      int err = 0;
      tx = AsyncSocket_AttachToFd(sv[0], nullptr, &err);
      rx = AsyncSocket_AttachToFd(sv[1], nullptr, &err);
      AsyncSocket_SetErrorFn(tx, [](int, AsyncSocket *, void *) {}, nullptr);
      AsyncSocket_SetErrorFn(rx, [](int, AsyncSocket *, void *) {}, nullptr);
      AsyncSocket_RecvPartial(rx, in.data(), kMsgBytes, onRecv, this);
   }
   ~Raw()
   {
      AsyncSocket_Close(tx);
      AsyncSocket_Close(rx);
   }
   static void onRecv(void *, int len, AsyncSocket *, void *cd)
   {
      static_cast<Raw *>(cd)->received += static_cast<uint64_t>(len);
   }
   static void onSent(void *, int, AsyncSocket *, void *cd) { static_cast<Raw *>(cd)->inFlight--; }
   void run(uint64_t bytes)
   {
      uint64_t target = received + bytes;
      uint64_t queued = 0;
      while (received < target) {
         while (inFlight < kWindow && queued < bytes) {
            AsyncSocket_Send(tx, msg.data(), kMsgBytes, onSent, this);
            inFlight++;
            queued += kMsgBytes;
         }
         pass();
      }
   }
};

// ---- Two Klc sessions ----

struct Klc {
   KlcInstanceHandle agentInstance = nullptr;
   KlcInstanceHandle clientInstance = nullptr;
   KlcListenerHandle agentListener = nullptr;
   KlcListenerHandle clientListener = nullptr;
   KlcSessionHandle agent = nullptr;
   KlcSessionHandle client = nullptr;
   AsyncSocket *agentSock = nullptr;
   AsyncSocket *clientSock = nullptr;
   KlcRecvCompletionContext *ctx[2] = {};
   KlcChannelHandle tx = nullptr;
   bool rxOpen = false;
   int established = 0;
   int inFlight = 0;
   uint64_t received = 0;
   std::vector<uint8_t> msg = std::vector<uint8_t>(kMsgBytes, 7);

   struct Sock {
      Klc *klc;
      int index;
      AsyncSocket *asock;
   } socks[2];

   static KlcStatus send(void *buf, uint64_t len, KlcSendBatch *batch, void *cd)
   {
      auto *s = static_cast<Sock *>(cd);
      return AsyncSocket_Send(s->asock, buf, static_cast<int>(len), sent, batch) == 0 ? 0 : 7;
   }
   static KlcStatus sendPieces(const iovec *pieces, int count, uint64_t, KlcSendBatch *batch,
                               void *cd)
   {
      auto *s = static_cast<Sock *>(cd);
      return AsyncSocket_SendPieces(s->asock, pieces, count, sent, batch) == 0 ? 0 : 7;
   }
   static void sent(void *buf, int len, AsyncSocket *, void *cd)
   {
      KLCLIB_SessionTransportSendComplete(static_cast<KlcSendBatch *>(cd), 0, buf,
                                          static_cast<uint64_t>(len));
   }
   static KlcStatus recv(void *buf, uint64_t len, KlcRecvCompletionContext *ctx, void *cd)
   {
      auto *s = static_cast<Sock *>(cd);
      s->klc->ctx[s->index] = ctx;
      return AsyncSocket_RecvPartial(s->asock, buf, static_cast<int>(len), received_, s) == 0 ? 0
                                                                                             : 7;
   }
   static KlcStatus recvPieces(const iovec *pieces, int count, KlcRecvCompletionContext *ctx,
                               void *cd)
   {
      auto *s = static_cast<Sock *>(cd);
      s->klc->ctx[s->index] = ctx;
      return AsyncSocket_RecvPartialScatter(s->asock, pieces, count, received_, s) == 0 ? 0 : 7;
   }
   static void received_(void *buf, int len, AsyncSocket *, void *cd)
   {
      auto *s = static_cast<Sock *>(cd);
      KLCLIB_SessionTransportRecvComplete(s->klc->ctx[s->index], 0, buf,
                                          static_cast<uint64_t>(len), static_cast<uint64_t>(len));
   }
   static void close(void *cd) { AsyncSocket_Close(static_cast<Sock *>(cd)->asock); }

   static void onEstablished(KlcSessionHandle, void *cd) { static_cast<Klc *>(cd)->established++; }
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
      static_cast<Klc *>(cd)->tx = h;
   }
   static void onRecv(KlcChannelHandle h, uint32_t, void *data, uint32_t len, void *cd)
   {
      static_cast<Klc *>(cd)->received += len;
      KLCLIB_RecvComplete(h, data);
   }
   static void onSendComplete(KlcChannelHandle, uint32_t, void *, uint32_t, void *cd, void *,
                              uint32_t)
   {
      static_cast<Klc *>(cd)->inFlight--;
   }

   explicit Klc(bool pieces)
   {
      KlcInstanceBe be{pollAdd, pollRemove};
      KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "agent", &be, nullptr, &agentInstance);
      KLCLIB_Init(0, nullptr, "client", &be, nullptr, &clientInstance);
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
      int err = 0;
      socks[0] = {this, 0, AsyncSocket_AttachToFd(sv[0], nullptr, &err)};
      socks[1] = {this, 1, AsyncSocket_AttachToFd(sv[1], nullptr, &err)};
      for (Sock &s : socks) {
         AsyncSocket_SetErrorFn(s.asock, [](int, AsyncSocket *, void *) {}, nullptr);
      }
      KlcListenerEvents lev{nullptr, onPeerOpen, onListenerClose, nullptr};
      KLCLIB_CreateListenerInstance(agentInstance, 0, 1, "bench*", &lev, this, &agentListener);
      KLCLIB_ActivateListener(agentListener);
      KLCLIB_CreateListenerInstance(clientInstance, 0, 1, "bench*", &lev, this, &clientListener);
      KLCLIB_ActivateListener(clientListener);
      KlcSessionEvents sev{onEstablished, nullptr, nullptr, nullptr};
      KlcTransportBe a{}, c{};
      for (KlcTransportBe *t : {&a, &c}) {
         t->send = send;
         t->sendPieces = sendPieces;
         t->recv = recv;
         t->recvPieces = recvPieces;
         t->close = close;
         t->flags = pieces ? KLC_TRANSPORT_BE_SEND_PIECES | KLC_TRANSPORT_BE_RECV_PIECES : 0;
      }
      a.clientData = &socks[0];
      a.flags |= KLC_TRANSPORT_BE_AGENT_SIDE;
      c.clientData = &socks[1];
      KLCLIB_OpenSession(agentInstance, &a, 1, 0, &sev, this, {}, &agent);
      KLCLIB_OpenSession(clientInstance, &c, 1, 0, &sev, this, {}, &client);
      KLCLIB_StartSession(agent);
      KLCLIB_StartSession(client);
      while (established < 2) {
         pass();
      }
      KlcChannelEvents ev{onOpen, nullptr, onSendComplete, nullptr, nullptr, nullptr, nullptr};
      uint32_t id;
      KLCLIB_OpenChannel(clientListener, "bench.data", client, &ev, 0x1a000002, 0, 0, nullptr, 0,
                         this, &id);
      while (tx == nullptr) {
         pass();
      }
   }
   ~Klc()
   {
      KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
      KLCLIB_CloseSession(client, &p);
      KLCLIB_CloseSession(agent, &p);
      for (int i = 0; i < 10; i++) {
         pass();
      }
      KLCLIB_CloseListener(clientListener);
      KLCLIB_CloseListener(agentListener);
      KLCLIB_Uninit(clientInstance);
      KLCLIB_Uninit(agentInstance);
   }
   void run(uint64_t bytes)
   {
      uint64_t target = received + bytes;
      uint64_t queued = 0;
      while (received < target) {
         while (inFlight < kWindow && queued < bytes) {
            KLCLIB_Send(tx, 0, 0, msg.data(), kMsgBytes, nullptr, nullptr);
            inFlight++;
            queued += kMsgBytes;
         }
         pass();
      }
   }
};

void init()
{
   static bool done = false;
   if (!done) {
      VThread_Init("klcSessionBench");
      Preference_Init();
      Poll_InitDefault();
      done = true;
   }
}

template <class Fn> double seconds(Fn fn)
{
   auto start = std::chrono::steady_clock::now();
   fn();
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both in one loop, so that the ratio compares the same machine at the same moment.
void BM_KlcVsRawAsyncSocket64K(benchmark::State &state)
{
   init();
   Raw raw;
   Klc klc(state.range(0) != 0);
   raw.run(kMsgBytes * kWindow);
   klc.run(kMsgBytes * kWindow);
   double rawSec = 0, klcSec = 0;
   for (auto _ : state) {
      rawSec += seconds([&] { raw.run(kBytesPerRound); });
      klcSec += seconds([&] { klc.run(kBytesPerRound); });
   }
   double bytes = static_cast<double>(state.iterations()) * kBytesPerRound;
   state.counters["rawMBps"] = bytes / rawSec / 1e6;
   state.counters["klcMBps"] = bytes / klcSec / 1e6;
   state.counters["klcCostPct"] = (klcSec / rawSec - 1) * 100;
   state.SetBytesProcessed(static_cast<int64_t>(2 * bytes));
}
BENCHMARK(BM_KlcVsRawAsyncSocket64K)
    ->ArgName("pieces")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// ---- Scheduler ----

KlcStatus benchSend(void *, uint64_t, KlcSendBatch *, void *)
{
   return 0;
}

struct Sched {
   KlcInstanceHandle instance = nullptr;
   KlcInstance *inst = nullptr;
   KlcSession *session = nullptr;
   KlcListener *listener = nullptr;
   std::vector<KlcChannel *> channels;
   std::vector<uint8_t> payload = std::vector<uint8_t>(1 << 20, 3);

   explicit Sched(int n)
   {
      KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "sched", nullptr, nullptr, &instance);
      inst = KlcResolve<KlcInstance>(instance, kKlcMagicInstance, kKlcTagDiag, "bench");
      session = KlcNewSession(inst, 1, KLC_TRANSPORT_BE_AGENT_SIDE, nullptr, nullptr);
      session->state = kKlcSessionEstablished;
      session->transportBe.send = benchSend;
      KlcListenerEvents lev{nullptr, nullptr, [](KlcListenerHandle, void *) {}, nullptr};
      listener = KlcCreateListener(inst, 0, 1, "sched", lev, nullptr);
      KlcSessionLock guard(session);
      for (int i = 0; i < n; i++) {
         KlcChannelParams p{};
         p.listener = listener;
         p.channelId = static_cast<uint32_t>(2 + 2 * i);
         p.priority = static_cast<uint16_t>(1 + i % 4);
         p.latencyUs = 10000;
         p.state = kKlcChannelOpen;
         channels.push_back(KlcCreateChannel(session, p));
      }
      refill();
   }
   // Every channel gets a message of 1 MiB whenever it has none.
   void refill()
   {
      for (KlcChannel *c : channels) {
         if (KlcListEmpty(&c->sendQueue)) {
            bool queued = false;
            KlcQueueMessage(c, payload.data(), payload.size(), false, 0, nullptr, nullptr,
                            &queued);
         }
      }
   }
};

void BM_SchedulerPerChunk(benchmark::State &state)
{
   init();
   int n = static_cast<int>(state.range(0));
   static std::vector<std::unique_ptr<Sched>> keep; // torn down with the process
   keep.push_back(std::make_unique<Sched>(n));
   Sched &s = *keep.back();
   uint64_t chunks = 0;
   KlcSessionLock guard(s.session);
   for (auto _ : state) {
      KlcLink entries;
      KlcListInit(&entries);
      uint64_t data = 0;
      uint64_t taken = KlcScheduleChannelMessages(s.session, &entries, 0, UINT64_MAX,
                                                  64ull * 1024, &data, 0);
      chunks += taken / 1024;
      state.PauseTiming();
      KlcListForEach<KlcSendEntry>(&entries, [&](KlcSendEntry *e) {
         KlcListRemove(&e->link);
         e->msg->channel->currentSendEntry = nullptr;
         KlcReleaseMsg(e->msg, kKlcTagFuncScheduleHeadMsgFromChannel);
         delete e;
      });
      s.refill();
      KlcDispatchEvents(s.inst);
      state.ResumeTiming();
   }
   state.counters["nsPerChunk"] = benchmark::Counter(
       static_cast<double>(chunks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
   state.SetItemsProcessed(static_cast<int64_t>(chunks));
}
BENCHMARK(BM_SchedulerPerChunk)->Arg(2)->Arg(16)->Arg(128);

} // namespace

BENCHMARK_MAIN();
