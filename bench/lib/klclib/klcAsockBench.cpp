// Klc sessions on socket back ends beside raw AsyncSocket in one binary, over loopback TCP and
// over a socketpair (sock:1): 64 KiB messages one way, with and without network continuity (the
// counter "klcCostPct" is the extra time Klc takes; the goal is under 20 without continuity). A
// third raw half sets the socket options the back end sets (low-latency sends, TCP_NODELAY):
// "klcCostVsLowLatencyPct" is Klc's own share, "lowLatencyCostPct" that of writing each message
// at once. A fourth raw half has the system-call pattern of Klc's wire: the receiver reads up
// to 256 KiB at a time, as the back end does, and answers each read with one write of an 8-byte
// acknowledgement (a chunk header and one ACK op) for every 64 KiB or part of it, which the
// sender reads ("ackedCostPct": that pattern against the raw half's 64 KiB reads,
// "klcCostVsAckedPct": what Klc adds beyond it). With continuity the copy kept for resending is
// reported per MiB in flight ("mptHeldPerInFlightMiB"), and the time from pushing a new socket
// after a cut until both channels resumed.

#include "asyncsocket.h"
#include "klcMpt.h"
#include "klclib.h"
#include "klclibSession.h"
#include "preference.h"
#include "userlock.h"
#include "vlkPoll.h"
#include "vthread.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kMsgBytes = 64 * 1024;
constexpr int kWindow = 16;
constexpr uint64_t kBytesPerRound = 64ull << 20;
constexpr int32_t kAgentId = 5;
constexpr int32_t kClientId = 6;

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

template <class Done> bool loopUntil(Done done, int maxMs = 20000)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
   while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      pass();
   }
   return true;
}

// Two connected loopback TCP descriptors, or a socketpair.
bool tcpPair(int fds[2], bool unixPair = false)
{
   if (unixPair) {
      return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
   }
   int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
       getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      close(l);
      return false;
   }
   int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(c);
      close(l);
      return false;
   }
   fds[0] = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
   fds[1] = c;
   close(l);
   return fds[0] >= 0;
}

// An AsyncSocket on fd with a lock of its own (the locks outlive the sockets: freed at exit).
AsyncSocket *attach(int fd)
{
   static std::vector<MXUserRecLock *> locks;
   locks.push_back(MXUser_CreateRecLock("klcBenchSock", 0));
   AsyncSocketPollParams params{};
   params.lock = locks.back();
   params.pollClass = POLL_CS_MAIN;
   int err = 0;
   return AsyncSocket_AttachToFd(fd, &params, &err);
}

// ---- Raw AsyncSocket over loopback TCP (or a socketpair), optionally as the back end sets it ----

struct Raw {
   AsyncSocket *tx = nullptr;
   AsyncSocket *rx = nullptr;
   std::vector<uint8_t> msg = std::vector<uint8_t>(kMsgBytes, 7);
   std::vector<uint8_t> in = std::vector<uint8_t>(kMsgBytes);
   int inFlight = 0;
   uint64_t received = 0;

   // With acks: an 8-byte answer to every 64 KiB (or less) a read brings, read by the sender.
   static constexpr uint32_t kAckedReadBytes = 256 * 1024;
   static constexpr uint32_t kAckBytes = 8;
   static constexpr uint32_t kMaxAcks = kAckedReadBytes / (64 * 1024);
   bool acks = false;
   std::vector<uint8_t> ackIn = std::vector<uint8_t>(4096);
   std::vector<uint8_t> ackOut = [] {
      const uint8_t ack[kAckBytes] = {0, 0x80, 0, 3, 1, 0xff, 0xff, 0};
      std::vector<uint8_t> v;
      for (uint32_t i = 0; i < kMaxAcks; i++) {
         v.insert(v.end(), ack, ack + kAckBytes);
      }
      return v;
   }();

   Raw(bool unixPair, bool lowLatency, bool withAcks = false) : acks(withAcks)
   {
      int fds[2];
      if (!tcpPair(fds, unixPair)) {
         abort();
      }
      tx = attach(fds[0]);
      rx = attach(fds[1]);
      if (lowLatency) {
         for (AsyncSocket *s : {tx, rx}) {
            AsyncSocket_SetSendLowLatencyMode(s, true);
            AsyncSocket_UseNodelay(s, true); // refused on a socketpair, as for the back end
         }
      }
      AsyncSocket_SetErrorFn(
          tx, [](int, AsyncSocket *, void *) {}, nullptr);
      AsyncSocket_SetErrorFn(
          rx, [](int, AsyncSocket *, void *) {}, nullptr);
      if (acks) {
         in.resize(kAckedReadBytes);
      }
      AsyncSocket_RecvPartial(rx, in.data(), static_cast<int>(in.size()), onRecv, this);
      if (acks) {
         AsyncSocket_RecvPartial(tx, ackIn.data(), static_cast<int>(ackIn.size()),
                                 [](void *, int, AsyncSocket *, void *) {}, nullptr);
      }
   }
   ~Raw()
   {
      AsyncSocket_Close(tx);
      AsyncSocket_Close(rx);
   }
   static void onRecv(void *, int len, AsyncSocket *, void *cd)
   {
      auto *self = static_cast<Raw *>(cd);
      self->received += static_cast<uint64_t>(len);
      if (self->acks) {
         uint32_t count = (static_cast<uint32_t>(len) + 65535) / 65536;
         AsyncSocket_Send(self->rx, self->ackOut.data(), static_cast<int>(count * kAckBytes),
                          [](void *, int, AsyncSocket *, void *) {}, nullptr);
      }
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

// ---- Two multi-protocol sessions on the main instance ----

const KlcDeferredAckParams kDeferredAcks{1, 5000, 32768, 4};

struct Mp {
   struct Side {
      Mp *mp = nullptr;
      int32_t id = 0;
      KlcListenerHandle listener = nullptr;
      KlcSessionHandle session = nullptr;
      KlcChannelHandle channel = nullptr;
      bool established = false;
      int resumes = 0;
      int lost = 0;
      int fd = -1; // the socket pushed in last
   };
   KlcInstanceHandle instance = nullptr;
   Side agent, client;
   bool mpt;
   bool unixPair;
   int inFlight = 0;
   uint64_t received = 0;
   uint64_t maxHeld = 0;
   uint64_t maxInFlight = 0;
   std::vector<uint8_t> msg = std::vector<uint8_t>(kMsgBytes, 7);

   static void onEstablished(KlcSessionHandle, void *cd)
   {
      static_cast<Side *>(cd)->established = true;
   }
   static void onListenerClose(KlcListenerHandle, void *) {}
   static void onPeerOpen(const char *, KlcListenerHandle, KlcOpenChan *req, uint32_t, uint32_t,
                          const void *, uint32_t, void *cd)
   {
      KlcChannelEvents ev{onOpen, nullptr, nullptr, nullptr, onRecv, nullptr, onResume};
      uint32_t id;
      KLCLIB_AcceptChannel(req, 0, &ev, nullptr, 0, cd, &id);
   }
   static void onOpen(KlcChannelHandle h, uint32_t, uint32_t, const void *, uint32_t, void *cd)
   {
      static_cast<Side *>(cd)->channel = h;
   }
   static void onRecv(KlcChannelHandle h, uint32_t, void *data, uint32_t len, void *cd)
   {
      static_cast<Side *>(cd)->mp->received += len;
      KLCLIB_RecvComplete(h, data);
   }
   static void onSendComplete(KlcChannelHandle, uint32_t, void *, uint32_t, void *cd, void *,
                              uint32_t)
   {
      static_cast<Side *>(cd)->mp->inFlight--;
   }
   static void onResume(KlcChannelHandle, void *cd) { static_cast<Side *>(cd)->resumes++; }
   static void onAsockError(int, int, uint32_t, void *cd) { static_cast<Side *>(cd)->lost++; }

   explicit Mp(bool withMpt, bool overSocketpair = false) : mpt(withMpt), unixPair(overSocketpair)
   {
      KlcInstanceBe be{pollAdd, pollRemove};
      KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "klcBench", &be, nullptr, &instance);
      uint32_t common = KLC_TRANSPORT_BE_ENABLE_MULTI_PROTOCOL |
                        (mpt ? KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC : 0u);
      for (Side *s : {&agent, &client}) {
         s->mp = this;
         s->id = s == &agent ? kAgentId : kClientId;
         KlcListenerEvents lev{nullptr, onPeerOpen, onListenerClose, nullptr};
         KLCLIB_CreateListenerInstance(instance, 0, s->id, "bench*", &lev, s, &s->listener);
         KLCLIB_ActivateListener(s->listener);
         KlcTransportBe t{};
         t.flags = common | (s == &agent ? KLC_TRANSPORT_BE_AGENT_SIDE : 0u);
         KlcSessionEvents sev{onEstablished, nullptr, nullptr, nullptr};
         KlcSessionOptions o{};
         o.pauseResume = 1;
         o.mptVersion = 3;
         o.batching = 1;
         o.deferredAckParams = &kDeferredAcks;
         KLCLIB_OpenSession(instance, &t, s->id, 0, &sev, s, o, &s->session);
      }
      addTcp();
      KLCLIB_StartSession(agent.session);
      KLCLIB_StartSession(client.session);
      if (!loopUntil([&] { return agent.established && client.established; })) {
         abort();
      }
      KlcChannelEvents ev{onOpen, nullptr, onSendComplete, nullptr, nullptr, nullptr, onResume};
      uint32_t id;
      KLCLIB_OpenChannel(client.listener, "bench.data", client.session, &ev, 0x1a000002, 0, 0,
                         nullptr, 0, &client, &id);
      if (!loopUntil([&] { return client.channel != nullptr && agent.channel != nullptr; })) {
         abort();
      }
   }
   ~Mp()
   {
      KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
      KLCLIB_CloseSession(client.session, &p);
      KLCLIB_CloseSession(agent.session, &p);
      for (int i = 0; i < 20; i++) {
         pass();
      }
      KLCLIB_CloseListener(client.listener);
      KLCLIB_CloseListener(agent.listener);
      for (int i = 0; i < 20; i++) {
         pass();
      }
      KLCLIB_Uninit(instance);
   }
   KlcAsockBackendDesc desc(Side *s, AsyncSocket *asock, bool data)
   {
      KlcAsockBackendDesc d{};
      d.asock = asock;
      d.asockErrorCb = onAsockError;
      d.asockErrorClientData = s;
      d.isEndToEndConnection = false; // figures from bandwidth detection
      d.isControlAsock = true;
      d.isDataAsock = data;
      return d;
   }
   void addTcp()
   {
      int fds[2];
      if (!tcpPair(fds, unixPair)) {
         abort();
      }
      agent.fd = fds[0];
      client.fd = fds[1];
      KlcAsockBackendDesc a = desc(&agent, attach(fds[0]), false);
      KlcAsockBackendDesc c = desc(&client, attach(fds[1]), true);
      KLCLIB_AddAsockBackend(agent.session, &a);
      KLCLIB_AddAsockBackend(client.session, &c);
   }
   void run(uint64_t bytes)
   {
      uint64_t target = received + bytes;
      uint64_t queued = 0;
      while (received < target) {
         while (inFlight < kWindow && queued < bytes) {
            KLCLIB_Send(client.channel, 0, 0, msg.data(), kMsgBytes, nullptr, nullptr);
            inFlight++;
            queued += kMsgBytes;
         }
         maxHeld = std::max(maxHeld, KlcMptDataBytesHeld());
         maxInFlight = std::max(maxInFlight, static_cast<uint64_t>(inFlight) * kMsgBytes);
         pass();
      }
   }
   // Cuts the connection, waits until both sides lost it, then times a new one until both
   // channels resumed.
   double reconnect()
   {
      int lostA = agent.lost, lostC = client.lost;
      int resA = agent.resumes, resC = client.resumes;
      shutdown(agent.fd, SHUT_RDWR);
      if (!loopUntil([&] { return agent.lost > lostA && client.lost > lostC; })) {
         abort();
      }
      auto start = std::chrono::steady_clock::now();
      addTcp();
      if (!loopUntil([&] { return agent.resumes > resA && client.resumes > resC; })) {
         abort();
      }
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   }
};

void init()
{
   static bool done = false;
   if (!done) {
      VThread_Init("klcAsockBench");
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

// Raw and Klc in one loop, so that the ratio compares the same machine at the same moment.
void BM_KlcTcpBackendVsRawAsyncSocket64K(benchmark::State &state)
{
   init();
   bool mpt = state.range(0) != 0;
   bool unixPair = state.range(1) != 0;
   Raw raw(unixPair, false);
   Raw rawLowLatency(unixPair, true);
   Raw rawAcked(unixPair, true, true);
   Mp klc(mpt, unixPair);
   raw.run(kMsgBytes * kWindow);
   rawLowLatency.run(kMsgBytes * kWindow);
   rawAcked.run(kMsgBytes * kWindow);
   klc.run(kMsgBytes * kWindow);
   double rawSec = 0, lowLatencySec = 0, ackedSec = 0, klcSec = 0;
   for (auto _ : state) {
      rawSec += seconds([&] { raw.run(kBytesPerRound); });
      lowLatencySec += seconds([&] { rawLowLatency.run(kBytesPerRound); });
      ackedSec += seconds([&] { rawAcked.run(kBytesPerRound); });
      klcSec += seconds([&] { klc.run(kBytesPerRound); });
   }
   double bytes = static_cast<double>(state.iterations()) * kBytesPerRound;
   state.counters["rawMBps"] = bytes / rawSec / 1e6;
   state.counters["klcMBps"] = bytes / klcSec / 1e6;
   state.counters["klcCostPct"] = (klcSec / rawSec - 1) * 100;
   state.counters["lowLatencyCostPct"] = (lowLatencySec / rawSec - 1) * 100;
   state.counters["klcCostVsLowLatencyPct"] = (klcSec / lowLatencySec - 1) * 100;
   state.counters["ackedCostPct"] = (ackedSec / rawSec - 1) * 100;
   state.counters["klcCostVsAckedPct"] = (klcSec / ackedSec - 1) * 100;
   if (mpt && klc.maxInFlight != 0) {
      state.counters["mptHeldPerInFlightMiB"] =
          static_cast<double>(klc.maxHeld) / (static_cast<double>(klc.maxInFlight) / (1 << 20));
   }
   state.SetBytesProcessed(static_cast<int64_t>(4 * bytes));
}
BENCHMARK(BM_KlcTcpBackendVsRawAsyncSocket64K)
    ->ArgNames({"mpt", "sock"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_KlcReconnectToResumed(benchmark::State &state)
{
   init();
   Mp klc(true);
   klc.run(kMsgBytes * kWindow);
   double total = 0;
   for (auto _ : state) {
      state.PauseTiming();
      klc.run(kMsgBytes * 4);
      state.ResumeTiming();
      total += klc.reconnect();
   }
   state.counters["resumeMs"] = total / static_cast<double>(state.iterations()) * 1000;
}
BENCHMARK(BM_KlcReconnectToResumed)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
