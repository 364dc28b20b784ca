// Time for the bandwidth estimate to follow a rate step from 20 to 5 Mbit/s, next to the kernel's
// BBR on the same path: a private network namespace whose loopback is shaped by tc (tbf per
// direction) with a relay adding 40 ms of RTT. The kernel flow is iperf3 with bbr, its estimate
// read from ss -ti every 200 ms; ours is read from the controller at the same rate. A sample
// counts as settled after five in a row within 15 % of the new rate. Needs root.
#include "asyncBweSocketInt.h"
#include "bweStream.h"
#include "delayRelay.h"
#include "peerCommand.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kStepAtSec = 15;
constexpr double kTarget = 5e6 / 8;

double gKernelSettle = 0;

bool sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string tbf(const char *verb, int handle, int mbit)
{
   return "tc qdisc " + std::string(verb) + " dev lo parent 1:" + std::to_string(handle) +
          " handle " + std::to_string(handle) + ": tbf rate " + std::to_string(mbit) +
          "mbit burst 20k latency 100ms";
}

bool rate(int mbit)
{
   return sh(tbf("change", 10, mbit)) && sh(tbf("change", 11, mbit));
}

// The namespace and the two shaped classes, once.
bool world()
{
   static const bool ready = [] {
      if (unshare(CLONE_NEWNET) != 0) {
         return false;
      }
      signal(SIGPIPE, SIG_IGN);
      return sh("ip link set lo up") && sh("ip link set lo mtu 1500") &&
             sh("tc qdisc add dev lo root handle 1: htb default 30 r2q 100000") &&
             sh("tc class add dev lo parent 1: classid 1:10 htb rate 10gbit") &&
             sh("tc class add dev lo parent 1: classid 1:11 htb rate 10gbit") &&
             sh("tc class add dev lo parent 1: classid 1:30 htb rate 10gbit") &&
             sh(tbf("add", 10, 20)) && sh(tbf("add", 11, 20));
   }();
   return ready && rate(20);
}

bool shapePorts(int relayPort, int serverPort)
{
   return sh("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " +
             std::to_string(relayPort) + " 0xffff flowid 1:10") &&
          sh("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport " +
             std::to_string(serverPort) + " 0xffff flowid 1:11");
}

// A port nobody listens on yet (the namespace is private: nothing else takes it meanwhile).
int freePort()
{
   const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   int port = -1;
   if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
       getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
   }
   if (fd >= 0) {
      close(fd);
   }
   return port;
}

// Starts a shell command in the background; its process id, or -1.
pid_t startBackground(const std::string &cmd)
{
   const std::string out = peerOutputTrimmed(cmd + " >/dev/null 2>&1 & echo $!");
   return out.empty() ? -1 : static_cast<pid_t>(std::stol(out));
}

// Seconds from the step until the estimate stays settled, or -1.
struct Settle {
   int inRow = 0;
   double at = -1;
   bool note(double estimate, double sinceStep)
   {
      inRow = std::fabs(estimate - kTarget) <= 0.15 * kTarget ? inRow + 1 : 0;
      if (inRow == 5 && at < 0) {
         at = sinceStep - 0.8;
      }
      return at >= 0;
   }
};

double kernelBbrSettle()
{
   const int serverPort = freePort();
   const int clientPort = freePort();
   DelayRelay relay(serverPort, 0.020, 1u << 20);
   if (!shapePorts(relay.port(), serverPort)) {
      return -1;
   }
   const pid_t server = startBackground("exec iperf3 -s -1 -p " + std::to_string(serverPort));
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   const pid_t client =
       startBackground("exec iperf3 -c 127.0.0.1 -p " + std::to_string(relay.port()) +
                       " -t 40 -C bbr --cport " + std::to_string(clientPort));
   if (server <= 0 || client <= 0) {
      return -1;
   }
   const std::regex bw("bbr:\\(bw:([0-9.]+)([KMG]?)bps");
   const auto start = Clock::now();
   Settle settle;
   bool stepped = false;
   while (Clock::now() < start + std::chrono::seconds(38)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const double t = std::chrono::duration<double>(Clock::now() - start).count();
      if (!stepped && t >= kStepAtSec) {
         stepped = rate(5);
      }
      const std::string out =
          peerOutput("ss -tin sport = :" + std::to_string(clientPort) + " 2>/dev/null");
      std::smatch m;
      if (!stepped || !std::regex_search(out, m, bw)) {
         continue;
      }
      const double scale = m[2] == "K" ? 1e3 : m[2] == "M" ? 1e6 : m[2] == "G" ? 1e9 : 1;
      if (settle.note(std::stod(m[1]) * scale / 8, t - kStepAtSec)) {
         break;
      }
   }
   for (pid_t pid : {client, server}) {
      kill(pid, SIGTERM);
   }
   // Reap them (they are children of the shells, which exited: wait on what is ours).
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   return settle.at;
}

double bweSettle()
{
   Poll_InitDefault();
   BweTcpPair pair;
   const int serverPort = pair.listenPort();
   DelayRelay relay(serverPort, 0.020, 1u << 20);
   double result = -1;
   if (shapePorts(relay.port(), serverPort) && pair.connect(relay.port())) {
      BweStreamEnd a, b;
      a.sock = AsyncSocket_BweWrap(pair.client, nullptr);
      b.sock = AsyncSocket_BweWrap(pair.server, nullptr);
      a.total = b.expected = 1ull << 40;
      a.start();
      b.start();
      const auto start = Clock::now();
      auto next = start;
      Settle settle;
      bool stepped = false;
      while (Clock::now() < start + std::chrono::seconds(38) && !a.failed() && !b.failed()) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000);
         if (Clock::now() < next) {
            continue;
         }
         next += std::chrono::milliseconds(200);
         const double t = std::chrono::duration<double>(Clock::now() - start).count();
         if (!stepped && t >= kStepAtSec) {
            stepped = rate(5);
         }
         if (stepped && settle.note(BweSocketCCGetBWE(bweSocket(a.sock), nullptr),
                                    t - kStepAtSec)) {
            break;
         }
      }
      result = settle.at;
      AsyncSocket_Close(a.sock);
      AsyncSocket_Close(b.sock);
   }
   pair.closeListener();
   Poll_Exit();
   return result;
}

void KernelBbr(benchmark::State &state)
{
   for (auto _ : state) {
      if (!world()) {
         state.SkipWithError("needs root, tc htb/tbf and iperf3");
         return;
      }
      gKernelSettle = kernelBbrSettle();
   }
   state.counters["settle_s"] = gKernelSettle;
}

void Bwe(benchmark::State &state)
{
   double settle = -1;
   for (auto _ : state) {
      if (!world()) {
         state.SkipWithError("needs root and tc htb/tbf");
         return;
      }
      settle = bweSettle();
   }
   state.counters["settle_s"] = settle;
   if (gKernelSettle > 0 && settle > 0) {
      state.counters["vs_kernel_bbr"] = settle / gKernelSettle;
   }
}

BENCHMARK(KernelBbr)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(Bwe)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
