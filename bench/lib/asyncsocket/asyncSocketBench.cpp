// AsyncSocket over loopback TCP: throughput with 64 KiB sends against iperf3 and a plain blocking
// send/recv loop, 1-byte ping-pong with and without low-latency mode, and accepts per second.

#include "asyncsocket.h"
#include "vlkPoll.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kChunkBytes = 64 * 1024;
// 64 MiB, which is 1024 chunks of 64 KiB.
constexpr int64_t kBytesPerIteration = 64LL * 1024 * 1024;

void pass()
{
   // Makes one turn of the poll loop in the calling thread and returns, so callers repeat it until
   // the counter or list they watch has changed.
   Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
}

void ignoreError(int, AsyncSocket *, void *) {}

// A blocking socket connected to 127.0.0.1:port.
int connectTo(int port)
{
   const int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_port = htons(static_cast<uint16_t>(port));
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // On failure the descriptor is closed here and the caller gets -1; on success the caller owns
   // it.
   if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

// A blocking listener on loopback; its port through *port.
int listenOn(int *port)
{
   const int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // sin_port is still zero here, so the kernel picks a free port, and getsockname below reads it
   // back.
   bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
   // The kernel completes connections into this backlog by itself, which lets one thread call
   // connectTo() first and accept() afterwards without blocking itself.
   listen(fd, 64);
   socklen_t len = sizeof a;
   getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
   *port = ntohs(a.sin_port);
   return fd;
}

// Takes over fd: reads until the peer closes (read gives 0) or an error (-1), then closes it. The
// sending side must therefore close before joining this thread.
void drainUntilClosed(int fd)
{
   std::vector<char> sink(1 << 20);
   while (read(fd, sink.data(), sink.size()) > 0) {
   }
   close(fd);
}

// The send loop and the completion callback share these counts. The object must outlive the sends
// still under way, which point at both its chunk and its counters.
struct Sender {
   std::vector<char> chunk = std::vector<char>(kChunkBytes, 'x');
   int inFlight = 0;
   int64_t done = 0;
   static void sent(void *, int len, AsyncSocket *, void *cd)
   {
      auto *self = static_cast<Sender *>(cd);
      self->inFlight--;
      self->done += len;
   }
};

// 64 KiB sends from an AsyncSocket, four in flight, to a blocking reader thread.
void BM_ThroughputAsyncSocket(benchmark::State &state)
{
   // A write to a closed connection would otherwise end the whole process through SIGPIPE.
   signal(SIGPIPE, SIG_IGN);
   Poll_InitDefault();
   int port = 0;
   const int lfd = listenOn(&port);
   const int out = connectTo(port);
   const int in = accept(lfd, nullptr, nullptr);
   std::thread reader(drainUntilClosed, in);
   int err = 0;
   AsyncSocket *asock = AsyncSocket_AttachToFd(out, nullptr, &err);
   AsyncSocket_SetErrorFn(asock, ignoreError, nullptr);
   Sender s;
   for (auto _ : state) {
      // Counted from the bytes completed so far, because up to four sends (256 KiB) may still be
      // under way when an iteration ends; their completions count towards the next one.
      const int64_t target = s.done + kBytesPerIteration;
      while (s.done < target) {
         while (s.inFlight < 4) {
            // Raised before the call, so the count stays right even if the completion were to run
            // inside AsyncSocket_Send.
            s.inFlight++;
            AsyncSocket_Send(asock, s.chunk.data(), kChunkBytes, Sender::sent, &s);
         }
         pass();
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesPerIteration);
   // Closing comes before the join, because the reader leaves its loop at the end of the stream;
   // in the other order the join would wait forever.
   AsyncSocket_Close(asock);
   reader.join();
   close(lfd);
   Poll_Exit();
}
// Real time, because the thread also waits in the poll loop while the reader and the kernel work,
// and its own CPU time would leave that out.
BENCHMARK(BM_ThroughputAsyncSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same transfer with a plain blocking send loop.
void BM_ThroughputBlockingLoop(benchmark::State &state)
{
   int port = 0;
   const int lfd = listenOn(&port);
   const int out = connectTo(port);
   const int in = accept(lfd, nullptr, nullptr);
   std::thread reader(drainUntilClosed, in);
   std::vector<char> chunk(kChunkBytes, 'x');
   for (auto _ : state) {
      for (int64_t sent = 0; sent < kBytesPerIteration;) {
         // send may take less than a whole chunk, so the count advances by what it returned.
         // MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE.
         const ssize_t n = send(out, chunk.data(), chunk.size(), MSG_NOSIGNAL);
         if (n <= 0) {
            state.SkipWithError("send failed");
            break;
         }
         sent += n;
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesPerIteration);
   // Ends the reader's stream, without which the join below would not return.
   close(out);
   reader.join();
   close(lfd);
}
BENCHMARK(BM_ThroughputBlockingLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// iperf3 over loopback with 64 KiB writes: the peer's figure as a counter (bytes per second).
void BM_ThroughputIperf3(benchmark::State &state)
{
   int port = 0;
   // Lets the kernel choose a free port, then releases it for iperf3 to bind.
   close(listenOn(&port));
   const pid_t server = fork();
   if (server == 0) {
      const std::string p = std::to_string(port);
      execlp("iperf3", "iperf3", "-s", "-1", "-p", p.c_str(), "-B", "127.0.0.1", "--logfile",
             "/dev/null", static_cast<char *>(nullptr));
      // Reached when exec fails. _exit skips the exit handlers and stream buffers the child
      // inherited from the benchmark process.
      _exit(127);
   }
   // Gives the server 0.2 seconds to start listening before the client connects.
   usleep(200000);
   double bytesPerSecond = 0;
   for (auto _ : state) {
      const std::string cmd = "iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -l 64K -n " +
                              std::to_string(kBytesPerIteration * 4) +
                              " -f m 2>/dev/null | grep sender";
      FILE *p = popen(cmd.c_str(), "r");
      char line[512] = {};
      if (p == nullptr || fgets(line, sizeof line, p) == nullptr) {
         state.SkipWithError("iperf3 did not run");
      } else {
         // "... 256 MBytes  12345 Mbits/sec ... sender"
         const char *mbits = strstr(line, "Mbits/sec");
         // Steps back from the unit over the spaces, then over the number to its first digit. For
         // the line above, atof reads 12345, which gives 12345 * 1e6 / 8 = 1,543,125,000 bytes per
         // second. Without the unit, start is null and the figure is left as it was.
         const char *start = mbits;
         while (start != nullptr && start > line && start[-1] == ' ') {
            start--;
         }
         while (start != nullptr && start > line && start[-1] != ' ') {
            start--;
         }
         if (start != nullptr) {
            bytesPerSecond = atof(start) * 1e6 / 8;
         }
      }
      if (p != nullptr) {
         pclose(p);
      }
   }
   // The row's own time also covers starting the shell and the client, so iperf3's own figure is
   // given as a counter.
   state.counters["iperf3_bytes_per_second"] = bytesPerSecond;
   // The child stays a zombie until waitpid, so its process id cannot have been reused; if the
   // server has already ended, the signal does nothing.
   kill(server, SIGTERM);
   waitpid(server, nullptr, 0);
}
// Held to one iteration because the server is started with -1 and serves a single client.
BENCHMARK(BM_ThroughputIperf3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

struct PingPong {
   AsyncSocket *a = nullptr;
   AsyncSocket *b = nullptr;
   char aBuf = 0;
   char bBuf = 0;
   char ping = 'p';
   int64_t rounds = 0;
   static void noop(void *, int, AsyncSocket *, void *) {}
   // b echoes each byte back; a counts the round trips.
   static void bGot(void *buf, int len, AsyncSocket *asock, void *)
   {
      // Sends back from the receive buffer itself. a sends its next byte after this echo has
      // arrived, so no new byte overwrites the buffer in the meantime.
      AsyncSocket_Send(asock, buf, len, noop, nullptr);
   }
   static void aGot(void *, int, AsyncSocket *, void *cd) { static_cast<PingPong *>(cd)->rounds++; }
};

void BM_PingPong(benchmark::State &state)
{
   signal(SIGPIPE, SIG_IGN);
   Poll_InitDefault();
   int port = 0;
   const int lfd = listenOn(&port);
   const int out = connectTo(port);
   const int in = accept(lfd, nullptr, nullptr);
   PingPong pp;
   int err = 0;
   pp.a = AsyncSocket_AttachToFd(out, nullptr, &err);
   pp.b = AsyncSocket_AttachToFd(in, nullptr, &err);
   for (AsyncSocket *s : {pp.a, pp.b}) {
      AsyncSocket_SetErrorFn(s, ignoreError, nullptr);
      // Turns off Nagle's algorithm, which can hold back a small write while earlier data is
      // unacknowledged.
      AsyncSocket_UseNodelay(s, true);
      AsyncSocket_SetSendLowLatencyMode(s, state.range(0) != 0);
   }
   // Both receives are set up once, before the first ping, and serve all the rounds.
   AsyncSocket_Recv(pp.b, &pp.bBuf, 1, PingPong::bGot, &pp);
   AsyncSocket_Recv(pp.a, &pp.aBuf, 1, PingPong::aGot, &pp);
   for (auto _ : state) {
      const int64_t target = pp.rounds + 1;
      AsyncSocket_Send(pp.a, &pp.ping, 1, PingPong::noop, nullptr);
      // Both ends live in this thread, so the same passes deliver the ping to b and the echo to a;
      // several may be needed for one round trip.
      while (pp.rounds < target) {
         pass();
      }
   }
   state.SetItemsProcessed(pp.rounds);
   AsyncSocket_Close(pp.a);
   AsyncSocket_Close(pp.b);
   close(lfd);
   Poll_Exit();
}
BENCHMARK(BM_PingPong)->Arg(0)->Arg(1)->ArgName("lowLatency")->UseRealTime();

void BM_AcceptsPerSecond(benchmark::State &state)
{
   Poll_InitDefault();
   std::vector<AsyncSocket *> accepted;
   int err = 0;
   // Port 0 asks for a free port, read back below. The callback runs during pass() and hands the
   // new socket to the loop through the vector.
   AsyncSocket *l = AsyncSocket_Listen(
       "127.0.0.1", 0,
       [](AsyncSocket *asock, void *cd) {
          static_cast<std::vector<AsyncSocket *> *>(cd)->push_back(asock);
       },
       &accepted, nullptr, &err);
   const int port = AsyncSocket_GetPort(l);
   for (auto _ : state) {
      const int fd = connectTo(port);
      while (accepted.empty()) {
         pass();
      }
      AsyncSocket_Close(accepted.back());
      // The next iteration waits for the vector to fill, so a leftover entry would end that wait
      // before its connection was accepted. The timed cycle covers connecting, accepting and
      // closing both ends.
      accepted.clear();
      close(fd);
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
   AsyncSocket_Close(l);
   Poll_Exit();
}
BENCHMARK(BM_AcceptsPerSecond)->UseRealTime();

} // namespace
