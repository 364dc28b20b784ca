// Throughput of the UDP proxy against a socat TCP relay on loopback: a sender thread writes
// 64 MiB into the relay's TCP port and a sink thread reads them from the far TCP end. Through
// the UDP proxy the bytes cross Tolm to a Tolm-to-TCP bridge of the test tree (this process's
// poll loop runs proxy and bridge, the FEC host thread beside it); socat relays TCP to TCP. The
// Proxy row runs after the Socat row and carries vs_socat (bytes per second).
#include "tolmBridge.h"
#include "udpProxy.h"

#include "vlkPoll.h"
#include "vthread.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kBytes = 64ull << 20;

const bool kThreadsReady = (VThread_Init("main"), true);
double gSocatRate = 0;

int listenLoopback(int *port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 4) != 0 ||
       getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      close(fd);
      return -1;
   }
   *port = ntohs(a.sin_port);
   return fd;
}

int connectLoopback(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   a.sin_port = htons(static_cast<uint16_t>(port));
   for (int i = 0; i < 200; i++) {
      if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
         return fd;
      }
      close(fd);
      usleep(10000);
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   }
   close(fd);
   return -1;
}

// One transfer of kBytes from a sender thread through relayPort to the sink listening on
// sinkFd; the poll loop runs meanwhile. Bytes per second, 0 on failure.
double transfer(int relayPort, int sinkFd)
{
   std::atomic<uint64_t> received{0};
   std::atomic<bool> sinkDone{false};
   std::thread sink([&] {
      int c = accept(sinkFd, nullptr, nullptr);
      std::vector<char> buf(1 << 16);
      while (c >= 0 && received.load() < kBytes) {
         const ssize_t n = recv(c, buf.data(), buf.size(), 0);
         if (n <= 0) {
            break;
         }
         received += static_cast<uint64_t>(n);
      }
      if (c >= 0) {
         close(c);
      }
      sinkDone = true;
   });
   const auto start = std::chrono::steady_clock::now();
   std::thread sender([&] {
      int fd = connectLoopback(relayPort);
      std::vector<char> buf(1 << 16, 'x');
      for (uint64_t sent = 0; fd >= 0 && sent < kBytes;) {
         const ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
         if (n <= 0) {
            break;
         }
         sent += static_cast<uint64_t>(n);
      }
      // Held open until the sink has everything: a close could cut what the relay still holds.
      while (fd >= 0 && !sinkDone.load()) {
         usleep(1000);
      }
      if (fd >= 0) {
         close(fd);
      }
   });
   const auto limit = start + std::chrono::seconds(60);
   while (!sinkDone.load() && std::chrono::steady_clock::now() < limit) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
   }
   const double sec =
       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   if (!sinkDone.load()) {
      shutdown(sinkFd, SHUT_RDWR); // unblocks the sink's accept
   }
   sink.join();
   sender.join();
   if (received.load() != kBytes) {
      fprintf(stderr, "received %llu of %llu\n", static_cast<unsigned long long>(received.load()),
              static_cast<unsigned long long>(kBytes));
   }
   return received.load() == kBytes ? static_cast<double>(kBytes) / sec : 0;
}

void Socat(benchmark::State &state)
{
   int sinkPort = 0;
   int sinkFd = listenLoopback(&sinkPort);
   int relayPort = 0;
   close(listenLoopback(&relayPort));
   const std::string listenSpec =
       "TCP4-LISTEN:" + std::to_string(relayPort) + ",bind=127.0.0.1,reuseaddr";
   const std::string target = "TCP4:127.0.0.1:" + std::to_string(sinkPort);
   Poll_InitDefault();
   double rate = 0;
   for (auto _ : state) {
      const pid_t pid = fork();
      if (pid == 0) {
         execlp("socat", "socat", listenSpec.c_str(), target.c_str(), static_cast<char *>(nullptr));
         _exit(127);
      }
      rate = transfer(relayPort, sinkFd);
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      if (rate == 0) {
         state.SkipWithError("socat transfer failed");
         break;
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
   gSocatRate = rate;
   Poll_Exit();
   close(sinkFd);
}

void Proxy(benchmark::State &state)
{
   int sinkPort = 0;
   int sinkFd = listenLoopback(&sinkPort);
   Poll_InitDefault();
   const uint32_t handle = UDPProxy_Initialize(1, nullptr);
   double rate = 0;
   {
      TolmBridge bridge(TolmBridge::Kind::TolmToTcp, sinkPort);
      if (handle == 0 || bridge.port() <= 0 ||
          !UDPProxy_SetRemoteInfo(handle, "127.0.0.1", static_cast<uint32_t>(bridge.port()),
                                  nullptr, nullptr, nullptr)) {
         state.SkipWithError("no UDP proxy");
      } else {
         for (auto _ : state) {
            rate = transfer(static_cast<int>(UDPProxy_GetLoopbackPort(handle)), sinkFd);
            if (rate == 0) {
               state.SkipWithError("proxy transfer failed");
               break;
            }
         }
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
   }
   tolmSettle();
   if (handle != 0) {
      UDPProxy_Cleanup(handle);
   }
   Poll_Exit();
   close(sinkFd);
   if (gSocatRate > 0 && rate > 0) {
      state.counters["vs_socat"] = rate / gSocatRate;
   }
}

BENCHMARK(Socat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Proxy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
