// The channel proxy's relay beside a direct channel between the same two processes, in one
// binary: this process is the remote peer; a forked node process echoes through the forwarder
// (channels relayed by a forked hub process) and, on a session of its own, directly. Echoed
// 64 KiB messages (counter "relayCostPct": the extra time the relay takes; the goal is under 20)
// and the round trip of a 100-byte message (counter "addedUs": what the relay adds). The remote's
// sessions (to the hub and, directly, to the node) run on socket back ends, as a main session
// does; the hub and the node talk over a transport the host supplies, which writes in the send
// call as the socket back ends do (it waits for the poll loop only for what the socket does not
// take) and reports those sends complete from the poll loop. Beside them, the floor of
// this machine: the same topology of processes moving 100 bytes with bare poll, read and write
// and no framing (counter "floorAddedUs": what a relay doing nothing else adds).

#include "klcAsockEnv.h"
#include "klcProxy.h"
#include "klcSessionEnv.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>

namespace {

constexpr int32_t kRelaySid = 41;
constexpr int32_t kDirectSid = 42;
constexpr uint32_t kBigBytes = 64 * 1024;
constexpr int kWindow = 16;
constexpr int kBigRound = 256;
// Every transport takes its batches in pieces.
constexpr uint32_t kPieces = KLC_TRANSPORT_BE_SEND_PIECES;

void onAsockError(int, int, uint32_t, void *) {}

// Three connected Unix stream socket pairs.
void socketPairs(int (&a)[2], int (&b)[2], int (&c)[2])
{
   for (int *fds : {a, b, c}) {
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
         abort();
      }
   }
}

// Nanoseconds a round since start.
double nsPerRound(std::chrono::steady_clock::time_point start, uint64_t rounds)
{
   return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
              .count() /
          static_cast<double>(rounds);
}

// A multi-protocol session on instance whose control socket is fd; null when refused.
KlcSessionHandle openOnSocket(KlcInstanceHandle instance, int fd, int32_t sid, bool agent)
{
   KlcTransportBe be{};
   be.flags = KLC_TRANSPORT_BE_ENABLE_MULTI_PROTOCOL | (agent ? KLC_TRANSPORT_BE_AGENT_SIDE : 0u);
   KlcSessionHandle s = nullptr;
   if (KLCLIB_OpenSession(instance, &be, sid, 0, nullptr, nullptr, {}, &s) != 0) {
      return nullptr;
   }
   KlcTestSocket sock = KlcAttachSocket(fd, agent ? "benchAgentSock" : "benchClientSock");
   KlcAsockBackendDesc d{};
   d.asock = sock.asock;
   d.asockLock = sock.lock;
   d.asockErrorCb = onAsockError;
   d.isEndToEndConnection = false; // figures from bandwidth detection
   d.isControlAsock = true;
   d.isDataAsock = !agent;
   if (KLCLIB_AddAsockBackend(s, &d) != 0 || KLCLIB_StartSession(s) != 0) {
      return nullptr;
   }
   return s;
}

// ---- node: an echoing plug-in behind the forwarder, and a direct echoing session ----

KlcIntf gTable{};

void eOnRecv(KlcChannelHandle h, uint32_t, void *data, uint32_t len, void *)
{
   void *copy = malloc(len);
   memcpy(copy, data, len);
   uint32_t id = 0;
   if (gTable.Send(h, 0, 0, copy, len, nullptr, &id) != 0) {
      free(copy);
   }
   gTable.RecvComplete(h, data);
}
void eOnSendComplete(KlcChannelHandle, uint32_t, void *buf, uint32_t, void *, void *, uint32_t)
{
   free(buf);
}
const KlcChannelEvents kEchoEvents = {nullptr, nullptr, eOnSendComplete, nullptr,
                                      eOnRecv, nullptr, nullptr};
void eOnPeerOpen(const char *, KlcListenerHandle, KlcOpenChan *req, uint32_t, uint32_t,
                 const void *, uint32_t, void *)
{
   uint32_t id = 0;
   gTable.AcceptChannel(req, 0, &kEchoEvents, nullptr, 0, nullptr, &id);
}
void dOnPeerOpen(const char *, KlcListenerHandle, KlcOpenChan *req, uint32_t, uint32_t,
                 const void *, uint32_t, void *)
{
   uint32_t id = 0;
   KLCLIB_AcceptChannel(req, 0, &kEchoEvents, nullptr, 0, nullptr, &id);
}
void eOnClose(KlcListenerHandle, void *) {}

[[noreturn]] void runNode(int hubFd, int directFd)
{
   Poll_InitDefault();
   gTable.size = sizeof gTable;
   KlcIntfVersion v{1, 5};
   KlcProxySendCompleteFn sc;
   KlcProxyRecvCompleteFn rc;
   if (KLCPRXY_InitClient(&v, &gTable, &sc, &rc) != 0) {
      _exit(2);
   }
   KlcListenerEvents lev = {nullptr, eOnPeerOpen, eOnClose, nullptr};
   KlcListenerHandle l = nullptr;
   gTable.CreateListener.full(kRelaySid, "bench-*", &lev, nullptr, &l);
   gTable.ActivateListener(l);
   KlcSocketTransport hubTransport(hubFd, true);
   KlcTransportBe hbe = hubTransport.be(kPieces);
   KlcProxyHubHandle hub;
   if (KLCPRXY_ConnectToHub(static_cast<uint32_t>(getpid()), kRelaySid, kRelaySid, &hbe, nullptr,
                            nullptr, nullptr, &hub) != 0) {
      _exit(3);
   }
   // The direct session: a second instance of this process with the same echo.
   KlcInstanceHandle direct = nullptr;
   KLCLIB_Init(0, nullptr, "direct", nullptr, nullptr, &direct);
   KlcListenerHandle dl = nullptr;
   KlcListenerEvents dlev = {nullptr, dOnPeerOpen, eOnClose, nullptr};
   KLCLIB_CreateListenerInstance(direct, 0, kDirectSid, "bench-*", &dlev, nullptr, &dl);
   KLCLIB_ActivateListener(dl);
   if (openOnSocket(direct, directFd, kDirectSid, true) == nullptr) {
      _exit(5);
   }
   for (;;) {
      KlcRuntimePoll::pass(100000);
   }
}

[[noreturn]] void runHub(int remoteFd, int nodeFd, pid_t nodePid)
{
   Poll_InitDefault();
   KlcInstanceBe be = KlcRuntimePoll::be();
   KlcInstanceHandle main = nullptr;
   KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "hub", &be, nullptr, &main);
   KlcIntf host{};
   host.size = KLC_INTF_SIZE_V1_1;
   KlcIntfVersion v11{1, 1};
   KLCLIB_GetIntf(0, &v11, &host);
   KlcProxySendCompleteFn sc;
   KlcProxyRecvCompleteFn rc;
   KLCPRXY_InitServer(nullptr, &host, &sc, &rc);
   if (openOnSocket(main, remoteFd, kRelaySid, true) == nullptr) {
      _exit(6);
   }
   KlcSocketTransport nodeTransport(nodeFd, true);
   KlcTransportBe nbe = nodeTransport.be(kPieces);
   KlcProxyNodeHandle node;
   if (KLCPRXY_ConnectNode(static_cast<uint32_t>(nodePid), kRelaySid, &nbe, &node) != 0) {
      _exit(4);
   }
   for (;;) {
      KlcRuntimePoll::pass(100000);
   }
}

// ---- the remote peer ----

struct Echo {
   KlcChannelHandle h = nullptr;
   std::atomic<bool> open{false};
   std::atomic<uint64_t> received{0};
};

void rOnOpen(KlcChannelHandle h, uint32_t, uint32_t status, const void *, uint32_t, void *cd)
{
   auto *e = static_cast<Echo *>(cd);
   e->h = h;
   e->open = status == 0;
}
void rOnRecv(KlcChannelHandle h, uint32_t, void *data, uint32_t, void *cd)
{
   static_cast<Echo *>(cd)->received++;
   KLCLIB_RecvComplete(h, data);
}
void rOnSendComplete(KlcChannelHandle, uint32_t, void *, uint32_t, void *, void *, uint32_t) {}
const KlcChannelEvents kRemoteEvents = {rOnOpen, nullptr, rOnSendComplete, nullptr,
                                        rOnRecv, nullptr, nullptr};

struct World {
   pid_t node = -1;
   pid_t hub = -1;
   KlcInstanceHandle instance = nullptr;
   KlcSessionHandle relayS = nullptr, directS = nullptr;
   KlcListenerHandle relayListener = nullptr;
   KlcListenerHandle directListener = nullptr;
   Echo relay, direct;
   std::vector<uint8_t> big = std::vector<uint8_t>(kBigBytes, 0x5a);
   std::vector<uint8_t> small = std::vector<uint8_t>(100, 0x33);
   bool ok = false;

   World()
   {
      int rh[2], hn[2], rd[2];
      socketPairs(rh, hn, rd);
      node = fork();
      if (node == 0) {
         runNode(hn[1], rd[1]);
      }
      hub = fork();
      if (hub == 0) {
         runHub(rh[1], hn[0], node);
      }
      for (int fd : {rh[1], hn[0], hn[1], rd[1]}) {
         close(fd);
      }
      Poll_InitDefault();
      KlcInstanceBe be = KlcRuntimePoll::be();
      KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "remote", &be, nullptr, &instance);
      KlcListenerEvents lev = {[](const char *, KlcListenerHandle, KlcSessionHandle, uint32_t,
                                  uint32_t, void *) {},
                               nullptr, [](KlcListenerHandle, void *) {}, nullptr};
      KLCLIB_CreateListenerInstance(instance, 0, kRelaySid, "bench-*", &lev, nullptr,
                                    &relayListener);
      KLCLIB_ActivateListener(relayListener);
      KLCLIB_CreateListenerInstance(instance, 0, kDirectSid, "bench-*", &lev, nullptr,
                                    &directListener);
      KLCLIB_ActivateListener(directListener);
      relayS = openOnSocket(instance, rh[0], kRelaySid, false);
      directS = openOnSocket(instance, rd[0], kDirectSid, false);
      // The relayed channel needs the node's listener mirrored first: retry until it opens.
      ok = relayS != nullptr && directS != nullptr &&
           openEcho(&direct, directListener, directS) && openEcho(&relay, relayListener, relayS);
   }
   bool openEcho(Echo *e, KlcListenerHandle listener, KlcSessionHandle s)
   {
      for (int attempt = 0; attempt < 50 && !e->open; attempt++) {
         uint32_t id = 0;
         KLCLIB_OpenChannel(listener, "bench-x", s, &kRemoteEvents, 0x1a000002, 0, 0, nullptr, 0,
                            e, &id);
         KlcRuntimePoll::loopUntil([&] { return e->open.load(); }, 200);
      }
      return e->open;
   }
   ~World()
   {
      kill(node, SIGKILL);
      kill(hub, SIGKILL);
      waitpid(node, nullptr, 0);
      waitpid(hub, nullptr, 0);
   }
   // Sends count messages of msg with at most window outstanding; waits for every echo.
   bool echo(Echo *e, const std::vector<uint8_t> &msg, int count, int window)
   {
      uint64_t start = e->received;
      int sent = 0;
      auto done = [&] { return e->received - start >= static_cast<uint64_t>(count); };
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done()) {
         while (sent < count && sent - static_cast<int>(e->received - start) < window) {
            uint32_t id = 0;
            if (KLCLIB_Send(e->h, 0, 0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr,
                            &id) != 0) {
               return false;
            }
            sent++;
         }
         KlcRuntimePoll::pass(200);
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
      }
      return true;
   }
};

// ---- the floor: bare processes, one echoing and one forwarding between two socket pairs ----

constexpr size_t kBareMax = 256;

// Writes all of len bytes; false when the peer is gone.
bool writeAll(int fd, const uint8_t *p, size_t len)
{
   while (len > 0) {
      ssize_t n = write(fd, p, len);
      if (n <= 0) {
         return false;
      }
      p += n;
      len -= static_cast<size_t>(n);
   }
   return true;
}

[[noreturn]] void bareEcho(int fd)
{
   uint8_t buf[kBareMax];
   for (;;) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, -1);
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0 || !writeAll(fd, buf, static_cast<size_t>(n))) {
         _exit(0);
      }
   }
}

[[noreturn]] void bareForward(int a, int b)
{
   uint8_t buf[kBareMax];
   for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      poll(p, 2, -1);
      for (int i = 0; i < 2; i++) {
         if (p[i].revents == 0) {
            continue;
         }
         ssize_t n = read(p[i].fd, buf, sizeof buf);
         if (n <= 0 || !writeAll(p[1 - i].fd, buf, static_cast<size_t>(n))) {
            _exit(0);
         }
      }
   }
}

struct BareWorld {
   pid_t echo = -1, forward = -1, directEcho = -1;
   int relayFd = -1, directFd = -1;

   BareWorld()
   {
      int rf[2], fe[2], rd[2];
      socketPairs(rf, fe, rd);
      echo = fork();
      if (echo == 0) {
         bareEcho(fe[1]);
      }
      directEcho = fork();
      if (directEcho == 0) {
         bareEcho(rd[1]);
      }
      forward = fork();
      if (forward == 0) {
         bareForward(rf[1], fe[0]);
      }
      for (int fd : {rf[1], fe[0], fe[1], rd[1]}) {
         close(fd);
      }
      relayFd = rf[0];
      directFd = rd[0];
   }
   ~BareWorld()
   {
      close(relayFd);
      close(directFd);
      for (pid_t p : {echo, directEcho, forward}) {
         kill(p, SIGKILL);
         waitpid(p, nullptr, 0);
      }
   }
   // One 100-byte round trip on fd; false when a peer is gone or an answer took over a second.
   static bool roundTrip(int fd)
   {
      uint8_t buf[kBareMax] = {};
      if (!writeAll(fd, buf, 100)) {
         return false;
      }
      for (size_t got = 0; got < 100;) {
         pollfd p{fd, POLLIN, 0};
         if (poll(&p, 1, 1000) != 1) {
            return false;
         }
         ssize_t n = read(fd, buf, sizeof buf);
         if (n <= 0) {
            return false;
         }
         got += static_cast<size_t>(n);
      }
      return true;
   }
};

double gBareDirectNs = 0;

void runBare(benchmark::State &state, bool relayed)
{
   static BareWorld w;
   int fd = relayed ? w.relayFd : w.directFd;
   auto t0 = std::chrono::steady_clock::now();
   uint64_t rounds = 0;
   for (auto _ : state) {
      if (!BareWorld::roundTrip(fd)) {
         state.SkipWithError("the bare echo did not answer");
         return;
      }
      rounds++;
   }
   double ns = nsPerRound(t0, rounds);
   if (!relayed) {
      gBareDirectNs = ns;
   } else if (gBareDirectNs > 0) {
      state.counters["floorAddedUs"] = (ns - gBareDirectNs) / 1000;
   }
}

World &world()
{
   static World w;
   return w;
}

double gDirectBigNs = 0;
double gDirectSmallNs = 0;

void run(benchmark::State &state, bool relayed, bool big)
{
   World &w = world();
   if (!w.ok) {
      state.SkipWithError("the proxy did not open its channel");
      return;
   }
   Echo *e = relayed ? &w.relay : &w.direct;
   const std::vector<uint8_t> &msg = big ? w.big : w.small;
   int count = big ? kBigRound : 1;
   int window = big ? kWindow : 1;
   auto t0 = std::chrono::steady_clock::now();
   uint64_t rounds = 0;
   for (auto _ : state) {
      if (!w.echo(e, msg, count, window)) {
         state.SkipWithError("echo timed out");
         return;
      }
      rounds++;
   }
   double ns = nsPerRound(t0, rounds);
   state.SetBytesProcessed(static_cast<int64_t>(rounds) * count * 2 *
                           static_cast<int64_t>(msg.size()));
   double &direct = big ? gDirectBigNs : gDirectSmallNs;
   if (!relayed) {
      direct = ns;
   } else if (direct > 0) {
      if (big) {
         state.counters["relayCostPct"] = (ns / direct - 1) * 100;
      } else {
         state.counters["addedUs"] = (ns - direct) / 1000;
      }
   }
}

void BM_Echo64KDirect(benchmark::State &s)
{
   run(s, false, true);
}
void BM_Echo64KRelayed(benchmark::State &s)
{
   run(s, true, true);
}
void BM_RoundTrip100Direct(benchmark::State &s)
{
   run(s, false, false);
}
void BM_RoundTrip100Relayed(benchmark::State &s)
{
   run(s, true, false);
}

void BM_RoundTrip100BareDirect(benchmark::State &s)
{
   runBare(s, false);
}
void BM_RoundTrip100BareRelayed(benchmark::State &s)
{
   runBare(s, true);
}

BENCHMARK(BM_Echo64KDirect)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Echo64KRelayed)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RoundTrip100Direct)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK(BM_RoundTrip100Relayed)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK(BM_RoundTrip100BareDirect)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK(BM_RoundTrip100BareRelayed)->Unit(benchmark::kMicrosecond)->MinTime(1);

} // namespace
