// Goodput and CPU per MB of a Tolm socket pair next to a kernel TCP pair and next to the limit of
// the datagram size, raw UDP, all over the loopback of a private network namespace that drops a
// share of the datagrams and segments at random (nftables "numgen random"; this kernel has no
// netem, so no added delay). Needs root.
// Rows are (loss percent, segmented, drop rule). With loss the device leaves segmentation to the
// stack (segmented 1), so that the drop rule sees datagrams rather than segmented sends; the clean
// row (0, 1, 0) has the same path without the rule, (0, 1, 1) with a rule that drops nothing, so
// that what the rule itself costs per datagram is told apart from what recovery costs. The TCP and
// UDP rows run first; each Tolm row then
// reports its ratios to the TCP row of the same path ("xTCP" goodput, "cpuxTCP" CPU per MB),
// to raw UDP of the same path ("xUDP", "cpuxUDP") and, with loss, to its own clean row
// through the rule ("xClean", "cpuxClean": what recovery costs), beside the goals: 0.3 of TCP's
// goodput at no more than 5 times its CPU per MB without loss and at 1 %. Raw UDP sends 1200-byte
// datagrams (the Tolm sockets' size) in segmented sends of 40 and reads them 16 to a call, at most
// 512 unread at a time (the Tolm window). The connecting socket and the listener run on two hosts,
// as the Tolm adapter spreads them; the round-trip goals at loss are measured through the delay
// relay (fecRelayBench). The Tolm rows also run the segmented paths with 8952-byte datagrams
// (xClean against the clean row of the same size). Each Tolm row also splits its CPU per MB: the
// sender's and the receiver's host threads ("senderHostCpuMsPerMB", "receiverHostCpuMsPerMB"), the
// rest being the application thread's, which sends, reads and polls.
#include "fecHost.h"
#include "fecSocket.h"
#include "fecSocketInt.h"
#include "loopbackV4.h"
#include "segmentedSend.h"
#include "vthread.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Per transfer: more without loss, where a transfer takes tens of milliseconds.
size_t bytesFor(int loss)
{
   return loss == 0 ? size_t{64} << 20 : size_t{16} << 20;
}

constexpr size_t kDatagramBytes = 1200;

bool gNamespace = false;

struct Result {
   double mbps = 0, cpuMsPerMB = 0;
   // Of cpuMsPerMB, the Tolm rows' sender's and receiver's host threads (the rest is the
   // application thread's).
   double hostCpuMsPerMB[2] = {};
};
struct PathKey {
   int loss;       // percent
   bool segmented; // the device takes no segmented sends
   bool rule;      // the drop rule is in place (always with loss)
   bool operator<(const PathKey &o) const
   {
      return std::tie(loss, segmented, rule) < std::tie(o.loss, o.segmented, o.rule);
   }
};
std::map<PathKey, Result> gTcp, gUdp;
// Tolm's clean rows by path and datagram size.
std::map<std::pair<PathKey, int>, Result> gTolmClean;

PathKey pathOf(const benchmark::State &state)
{
   return {static_cast<int>(state.range(0)), state.range(1) != 0,
           state.range(0) > 0 || state.range(2) != 0};
}

bool setPath(const PathKey &path)
{
   if (!gNamespace) {
      VThread_Init("main");
      if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
         return false;
      }
      gNamespace = true;
   }
   system("nft delete table inet benchloss 2>/dev/null");
   if (system(path.segmented ? "ip link set lo gso_max_segs 1"
                             : "ip link set lo gso_max_segs 65535") != 0) {
      return false;
   }
   if (!path.rule) {
      return true;
   }
   const int percent = path.loss;
   const std::string rule =
       "nft add table inet benchloss && nft add chain inet benchloss in '{ type filter hook "
       "input priority 0 ; }' && nft add rule inet benchloss in meta l4proto '{ tcp, udp }' "
       "numgen random mod 100 lt " +
       std::to_string(percent) + " drop";
   return system(rule.c_str()) == 0;
}

double cpuSeconds()
{
   rusage u;
   getrusage(RUSAGE_SELF, &u);
   return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Result report(benchmark::State &state, size_t bytes, double seconds, double cpu)
{
   const Result r = {bytes / seconds / 1e6, cpu * 1000 / (bytes / 1e6)};
   state.SetIterationTime(seconds);
   return r;
}

// The median run by goodput stands for the row.
Result median(std::vector<Result> runs, benchmark::State &state)
{
   std::sort(runs.begin(), runs.end(),
             [](const Result &x, const Result &y) { return x.mbps < y.mbps; });
   const Result m = runs.empty() ? Result{} : runs[runs.size() / 2];
   state.counters["MBps"] = m.mbps;
   state.counters["cpuMsPerMB"] = m.cpuMsPerMB;
   return m;
}

// The CPU time of a host's poll thread, read on that thread by a timer callback.
struct ThreadCpu {
   std::atomic<bool> done{false};
   double seconds = 0;
};

void readThreadCpu(void *data)
{
   auto *t = static_cast<ThreadCpu *>(data);
   timespec ts = {};
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
   t->seconds = ts.tv_sec + ts.tv_nsec / 1e9;
   t->done.store(true);
}

// Seconds, or -1 when the thread did not answer within 2 s.
double hostThreadCpu(FECHost *host)
{
   auto *t = new ThreadCpu;
   FECHost_ScheduleCallback(host, readThreadCpu, t, 0);
   for (const auto until = Clock::now() + std::chrono::seconds(2);
        !t->done.load() && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
   }
   if (!t->done.load() && FECHost_CancelCallback(host, readThreadCpu, t)) {
      delete t;
      return -1;
   }
   // Not cancelled: it runs or ran.
   while (!t->done.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
   }
   const double seconds = t->seconds;
   delete t;
   return seconds;
}

void ratio(benchmark::State &state, const char *name, const std::map<PathKey, Result> &of,
           const PathKey &path, const Result &r)
{
   const auto it = of.find(path);
   if (it != of.end() && it->second.mbps > 0 && it->second.cpuMsPerMB > 0) {
      state.counters[std::string("x") + name] = r.mbps / it->second.mbps;
      state.counters[std::string("cpux") + name] = r.cpuMsPerMB / it->second.cpuMsPerMB;
   }
}

// What the pair put on the wire per data datagram: repairs and acknowledgements, the system
// calls that carried them (sender's and receiver's), and where the sender's controller and the
// receiver's window stood at the end of each run (means over the runs).
struct Traffic {
   uint64_t data = 0, repair = 0, acks = 0, senderCalls = 0, receiverCalls = 0;
   uint64_t senderDatagrams = 0, receiverDatagrams = 0;
   double cwndSum = 0, srttUs = 0, paceMBps = 0, peerWin = 0;
   int runs = 0;

   void add(FECSocket *sender, FECSocket *receiver)
   {
      FECSocketLock(sender);
      data += sender->sentData;
      cwndSum += FECSocketCwnd(sender);
      srttUs += sender->srtt * 1e6;
      paceMBps += sender->pacingRate * sender->options.maxLowLevelPacketSize / 1e6;
      peerWin += sender->peerWindow;
      runs++;
      repair += sender->sentRepair;
      if (sender->tx != nullptr) {
         senderCalls += sender->tx->SendCalls();
         senderDatagrams += sender->tx->DatagramsSent();
      }
      FECSocketUnlock(sender);
      FECSocketLock(receiver);
      acks += receiver->sentEmpty;
      if (receiver->tx != nullptr) {
         receiverCalls += receiver->tx->SendCalls();
         receiverDatagrams += receiver->tx->DatagramsSent();
      }
      FECSocketUnlock(receiver);
   }
   void report(benchmark::State &state) const
   {
      if (data == 0) {
         return;
      }
      const double d = static_cast<double>(data);
      state.counters["repairPerData"] = repair / d;
      state.counters["acksPerData"] = acks / d;
      state.counters["senderCwnd"] = cwndSum / runs;
      state.counters["senderSrttUs"] = srttUs / runs;
      state.counters["senderPacingMBps"] = paceMBps / runs;
      state.counters["peerWindow"] = peerWin / runs;
      state.counters["sendCallsPerData"] = (senderCalls + receiverCalls) / d;
      state.counters["datagramsPerSendCall"] =
          senderCalls > 0 ? static_cast<double>(senderDatagrams) / senderCalls : 0;
   }
};

void BM_FECSocket(benchmark::State &state)
{
   const PathKey path = pathOf(state);
   const int loss = path.loss;
   if (!setPath(path)) {
      state.SkipWithError("needs root for a network namespace and nftables");
      return;
   }
   const size_t bytes = bytesFor(loss);
   FECSocketOptionsStatic options;
   FECSocketOptionsStatic_CreateDefault(&options);
   if (state.range(3) > 0) {
      options.maxLowLevelPacketSize = static_cast<uint32_t>(state.range(3));
   }
   FECHost *hosts[2] = {FECHost_Create("fecHost"), FECHost_Create("fecHost1")};
   FECHost_StartPollThread(hosts[0], "fecHostThread");
   FECHost_StartPollThread(hosts[1], "fecHostThread1");
   std::vector<uint8_t> data(bytes, 7);
   static uint8_t buf[1 << 16];
   std::vector<Result> runs;
   bool finished = true;
   Traffic traffic;
   for (auto _ : state) {
      FECSocket *l = FECSocket_Create(hosts[1], true, 0, nullptr, 0, &options);
      sockaddr_storage ss = {};
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      FECSocket_Listen(l, &ss, 1, 0);
      sockaddr_in bound;
      socklen_t len = sizeof bound;
      FECSocket_GetLocalAddr(l, reinterpret_cast<sockaddr *>(&bound), &len);
      FECSocket *c = FECSocket_Create(hosts[0], false, 1, nullptr, 0, &options);
      FECSocket_Connect(c, &ss, 1, ntohs(bound.sin_port), -1);
      FECSocket *child = nullptr;
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (FECSocket_Accept(l, &child) != 0 && Clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const double host0[2] = {hostThreadCpu(hosts[0]), hostThreadCpu(hosts[1])};
      const double cpu0 = cpuSeconds();
      const auto t0 = Clock::now();
      size_t sent = 0, got = 0;
      while (got < bytes && child != nullptr && Clock::now() < deadline) {
         int err;
         ssize_t n;
         if (sent < bytes && (n = FECSocket_Send(c, data.data() + sent, bytes - sent, &err)) > 0) {
            sent += static_cast<size_t>(n);
         }
         bool any = false;
         while ((n = FECSocket_Recv(child, buf, sizeof buf)) > 0) {
            got += static_cast<size_t>(n);
            any = true;
         }
         if (!any) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
         }
      }
      runs.push_back(report(state, bytes, std::chrono::duration<double>(Clock::now() - t0).count(),
                            cpuSeconds() - cpu0));
      for (int i = 0; i < 2; i++) {
         const double now = hostThreadCpu(hosts[i]);
         runs.back().hostCpuMsPerMB[i] =
             now >= 0 && host0[i] >= 0 ? (now - host0[i]) * 1000 / (bytes / 1e6) : 0;
      }
      finished = finished && got == bytes;
      if (child != nullptr) {
         traffic.add(c, child);
      }
      FECSocket_Close(c);
      if (child != nullptr) {
         FECSocket_Close(child);
      }
      FECSocket_Close(l);
   }
   const Result r = median(runs, state);
   state.counters["senderHostCpuMsPerMB"] = r.hostCpuMsPerMB[0];
   state.counters["receiverHostCpuMsPerMB"] = r.hostCpuMsPerMB[1];
   ratio(state, "TCP", gTcp, path, r);
   ratio(state, "UDP", gUdp, path, r);
   const int datagram = static_cast<int>(options.maxLowLevelPacketSize);
   if (loss == 0) {
      gTolmClean[{path, datagram}] = r;
   } else {
      const auto clean = gTolmClean.find({{0, path.segmented, true}, datagram});
      if (clean != gTolmClean.end() && clean->second.mbps > 0 && clean->second.cpuMsPerMB > 0) {
         state.counters["xClean"] = r.mbps / clean->second.mbps;
         state.counters["cpuxClean"] = r.cpuMsPerMB / clean->second.cpuMsPerMB;
      }
   }
   traffic.report(state);
   if (loss <= 1) {
      state.counters["goalxTCP"] = 0.3;
      state.counters["goalCpuxTCP"] = 5.0;
   }
   if (!finished) {
      state.SkipWithError("transfer did not finish");
   }
   for (FECHost *host : hosts) {
      FECHost_StopPollThread(host);
      FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
      FECHost_Destroy(host);
   }
}

void BM_KernelTCP(benchmark::State &state)
{
   const PathKey path = pathOf(state);
   if (!setPath(path)) {
      state.SkipWithError("needs root for a network namespace and nftables");
      return;
   }
   const size_t bytes = bytesFor(path.loss);
   std::vector<uint8_t> data(bytes, 7);
   std::vector<Result> runs;
   for (auto _ : state) {
      const int ls = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
      listen(ls, 1);
      socklen_t len = sizeof a;
      getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len);
      const int c = socket(AF_INET, SOCK_STREAM, 0);
      connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
      const int s = accept(ls, nullptr, nullptr);
      const double cpu0 = cpuSeconds();
      const auto t0 = Clock::now();
      std::thread writer([&] {
         size_t sent = 0;
         while (sent < bytes) {
            const ssize_t n = send(c, data.data() + sent, bytes - sent, 0);
            if (n <= 0) {
               break;
            }
            sent += static_cast<size_t>(n);
         }
      });
      static uint8_t buf[1 << 16];
      size_t got = 0;
      while (got < bytes) {
         const ssize_t n = recv(s, buf, sizeof buf, 0);
         if (n <= 0) {
            break;
         }
         got += static_cast<size_t>(n);
      }
      writer.join();
      runs.push_back(report(state, bytes, std::chrono::duration<double>(Clock::now() - t0).count(),
                            cpuSeconds() - cpu0));
      close(c);
      close(s);
      close(ls);
   }
   gTcp[path] = median(runs, state);
}

// Raw UDP: one segmented send per 40 datagrams, a reader taking 16 per call on its own thread,
// the sender waiting while more than 512 beyond the expected drops are unread. A run ends when
// every datagram arrived or none arrived for 20 ms (the rest were dropped); goodput counts what
// arrived.
Result udpOnce(benchmark::State &state, size_t bytes, int lossPercent)
{
   constexpr size_t kPerSend = 40;
   constexpr int kPerRead = 16;
   constexpr size_t kUnreadMax = 512;
   constexpr auto kQuiet = std::chrono::milliseconds(20);
   const int rfd = socket(AF_INET, SOCK_DGRAM, 0);
   const int sfd = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in a;
   BindLoopbackV4(rfd, &a);
   const int big = 8 << 20;
   setsockopt(rfd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
   const timeval tick = {0, 20000};
   setsockopt(rfd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
   const size_t datagrams = bytes / kDatagramBytes;
   std::mutex m;
   std::condition_variable arrived;
   std::atomic<size_t> got{0};
   std::atomic<Clock::rep> lastArrival{Clock::now().time_since_epoch().count()};
   std::atomic<bool> done{false};
   auto quiet = [&] {
      return Clock::now().time_since_epoch().count() - lastArrival.load() >
             std::chrono::duration_cast<Clock::duration>(kQuiet).count();
   };
   const double cpu0 = cpuSeconds();
   const auto t0 = Clock::now();
   std::thread reader([&] {
      std::vector<uint8_t> bufs(kPerRead * kDatagramBytes);
      while (got < datagrams && !done) {
         mmsghdr mm[kPerRead] = {};
         iovec iov[kPerRead];
         for (int i = 0; i < kPerRead; i++) {
            iov[i] = {bufs.data() + i * kDatagramBytes, kDatagramBytes};
            mm[i].msg_hdr.msg_iov = &iov[i];
            mm[i].msg_hdr.msg_iovlen = 1;
         }
         const int n = recvmmsg(rfd, mm, kPerRead, MSG_WAITFORONE, nullptr);
         if (n > 0) {
            got += static_cast<size_t>(n);
            lastArrival = Clock::now().time_since_epoch().count();
            std::lock_guard<std::mutex> hold(m);
            arrived.notify_one();
         }
      }
   });
   std::vector<uint8_t> data(kPerSend * kDatagramBytes, 7);
   for (size_t sent = 0; sent < datagrams && !(sent > got + kUnreadMax && quiet());) {
      const size_t expectedLost = sent * static_cast<size_t>(lossPercent) / 100;
      {
         std::unique_lock<std::mutex> hold(m);
         arrived.wait_for(hold, std::chrono::milliseconds(1),
                          [&] { return sent + kPerSend <= got + expectedLost + kUnreadMax; });
      }
      if (sent + kPerSend > got + expectedLost + kUnreadMax) {
         continue;
      }
      const size_t n = std::min(kPerSend, datagrams - sent);
      iovec v = {data.data(), n * kDatagramBytes};
      if (SegmentedSend(sfd, a, &v, 1, static_cast<uint16_t>(kDatagramBytes)) > 0) {
         sent += n;
      }
   }
   while (got < datagrams && !quiet()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   done = true;
   reader.join();
   const double cpu = cpuSeconds() - cpu0;
   close(rfd);
   close(sfd);
   const size_t received = got * kDatagramBytes;
   const double seconds =
       std::chrono::duration<double>(Clock::time_point(Clock::duration(lastArrival.load())) - t0)
           .count();
   state.SetIterationTime(seconds);
   return {received / seconds / 1e6, cpu * 1000 / (received / 1e6)};
}

void BM_KernelUDP(benchmark::State &state)
{
   const PathKey path = pathOf(state);
   if (!setPath(path)) {
      state.SkipWithError("needs root for a network namespace and nftables");
      return;
   }
   std::vector<Result> runs;
   for (auto _ : state) {
      runs.push_back(udpOnce(state, bytesFor(path.loss), path.loss));
   }
   const Result r = median(runs, state);
   gUdp[path] = r;
   ratio(state, "TCP", gTcp, path, r);
}

// A connected pair on the loopback of the benchmark's namespace (no loss).
struct Pair {
   FECSocket *listener = nullptr, *client = nullptr, *child = nullptr;
};

Pair connectPair(FECHost *host)
{
   Pair p;
   p.listener = FECSocket_Create(host, true, 0, nullptr, 0, nullptr);
   sockaddr_storage ss = {};
   auto *a = reinterpret_cast<sockaddr_in *>(&ss);
   a->sin_family = AF_INET;
   a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   FECSocket_Listen(p.listener, &ss, 1, 0);
   sockaddr_in bound;
   socklen_t len = sizeof bound;
   FECSocket_GetLocalAddr(p.listener, reinterpret_cast<sockaddr *>(&bound), &len);
   p.client = FECSocket_Create(host, false, 1, nullptr, 0, nullptr);
   FECSocket_Connect(p.client, &ss, 1, ntohs(bound.sin_port), -1);
   const auto deadline = Clock::now() + std::chrono::seconds(10);
   while (FECSocket_Accept(p.listener, &p.child) != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return p;
}

void closePair(Pair &p)
{
   FECSocket_Close(p.client);
   if (p.child != nullptr) {
      FECSocket_Close(p.child);
   }
   FECSocket_Close(p.listener);
}

// Round trips of 64-byte messages: p50 and p99 in microseconds.
void BM_FECSocketSmallMessageLatency(benchmark::State &state)
{
   if (!setPath({0, false, false})) {
      state.SkipWithError("needs root for a network namespace and nftables");
      return;
   }
   FECHost *host = FECHost_Create("fecHost");
   FECHost_StartPollThread(host, "fecHostThread");
   Pair p = connectPair(host);
   std::vector<double> rtts;
   uint8_t msg[64] = {1}, buf[64];
   for (auto _ : state) {
      const auto t0 = Clock::now();
      int err;
      FECSocket_Send(p.client, msg, sizeof msg, &err);
      size_t got = 0;
      while (got < sizeof msg && Clock::now() - t0 < std::chrono::seconds(2)) {
         const ssize_t n = FECSocket_Recv(p.child, buf, sizeof buf - got);
         got += n > 0 ? static_cast<size_t>(n) : 0;
      }
      FECSocket_Send(p.child, msg, sizeof msg, &err);
      got = 0;
      while (got < sizeof msg && Clock::now() - t0 < std::chrono::seconds(2)) {
         const ssize_t n = FECSocket_Recv(p.client, buf, sizeof buf - got);
         got += n > 0 ? static_cast<size_t>(n) : 0;
      }
      rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
   }
   std::sort(rtts.begin(), rtts.end());
   if (!rtts.empty()) {
      state.counters["p50us"] = rtts[rtts.size() / 2];
      state.counters["p99us"] = rtts[rtts.size() * 99 / 100];
   }
   closePair(p);
   FECHost_StopPollThread(host);
   FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
   FECHost_Destroy(host);
}

// One host thread serving 40 connected sockets (20 pairs), each pair moving 1 MiB.
void BM_FECHostServing40Sockets(benchmark::State &state)
{
   if (!setPath({0, false, false})) {
      state.SkipWithError("needs root for a network namespace and nftables");
      return;
   }
   FECHost *host = FECHost_Create("fecHost");
   FECHost_StartPollThread(host, "fecHostThread");
   constexpr size_t kEach = 1 << 20;
   std::vector<uint8_t> data(kEach, 3);
   static uint8_t buf[1 << 16];
   for (auto _ : state) {
      std::vector<Pair> pairs;
      for (int i = 0; i < 20; i++) {
         pairs.push_back(connectPair(host));
      }
      std::vector<size_t> sent(pairs.size()), got(pairs.size());
      const auto t0 = Clock::now();
      bool done = false;
      while (!done && Clock::now() - t0 < std::chrono::seconds(60)) {
         done = true;
         for (size_t i = 0; i < pairs.size(); i++) {
            int err;
            ssize_t n;
            if (sent[i] < kEach && (n = FECSocket_Send(pairs[i].client, data.data() + sent[i],
                                                       kEach - sent[i], &err)) > 0) {
               sent[i] += static_cast<size_t>(n);
            }
            while (pairs[i].child != nullptr &&
                   (n = FECSocket_Recv(pairs[i].child, buf, sizeof buf)) > 0) {
               got[i] += static_cast<size_t>(n);
            }
            done = done && got[i] == kEach;
         }
         std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      state.SetIterationTime(seconds);
      state.counters["aggregateMBps"] = pairs.size() * kEach / seconds / 1e6;
      for (Pair &p : pairs) {
         closePair(p);
      }
   }
   FECHost_StopPollThread(host);
   FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
   FECHost_Destroy(host);
}

BENCHMARK(BM_FECSocketSmallMessageLatency)->Iterations(2000);
BENCHMARK(BM_FECHostServing40Sockets)->Iterations(1)->UseManualTime();
void paths(benchmark::internal::Benchmark *b)
{
   b->ArgNames({"lossPct", "segmented", "dropRule"});
   for (const auto &args : std::vector<std::vector<int64_t>>{
            {0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {5, 1, 1}, {10, 1, 1}}) {
      b->Args(args);
   }
}

// The Tolm rows add the datagram size (maxLowLevelPacketSize, 0 for the default 1200): the
// segmented paths again with 8952 bytes (a 9000-byte jumbo frame's UDP payload), a seventh of
// the datagrams per MB, tell the per-datagram costs apart from the rest.
void tolmPaths(benchmark::internal::Benchmark *b)
{
   b->ArgNames({"lossPct", "segmented", "dropRule", "datagram"});
   for (const auto &args : std::vector<std::vector<int64_t>>{{0, 0, 0, 0},
                                                             {0, 1, 0, 0},
                                                             {0, 1, 1, 0},
                                                             {1, 1, 1, 0},
                                                             {5, 1, 1, 0},
                                                             {10, 1, 1, 0},
                                                             {0, 1, 1, 8952},
                                                             {1, 1, 1, 8952},
                                                             {5, 1, 1, 8952}}) {
      b->Args(args);
   }
}

BENCHMARK(BM_KernelTCP)->Apply(paths)->Iterations(5)->UseManualTime();
BENCHMARK(BM_KernelUDP)->Apply(paths)->Iterations(3)->UseManualTime();
BENCHMARK(BM_FECSocket)->Apply(tolmPaths)->Iterations(3)->UseManualTime();

} // namespace
