// Datagrams per second through a relay on loopback, both ways: the real packetFerry without
// keys and with HMAC-SHA-256 on both legs of the direction measured, side by side with socat as a
// plain UDP relay of one flow ("UDP-LISTEN", which relays the answers back too). Up is client to
// display server (the relay's one downstream thread); down is display server to client (its
// receive workers), measured with 1, 2 and 4 workers over 8 flows and with one flow against socat.
// The relay takes its worker count from the hardware threads the system reports; the rows with a
// worker count run it in a private mount namespace whose online-CPU list names that many (they
// are skipped where that namespace cannot be made).
// A sender thread keeps a window of datagrams in flight, in batches, while the benchmark's
// thread receives them in batches; what does not arrive within the wait is counted as lost.
// HMAC rows carry their ratio to the compute limit (one core checking and re-signing each
// 1200-byte datagram, the relay's own work) times the worker count; socat rows the ratio of the
// packetFerry-with-HMAC row of the same direction and flow count to them.

#include "segmentedSend.h"
#include "udpHeaderLayout.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char **environ;

namespace {

constexpr int kBatch = 32;
constexpr uint64_t kPerIteration = 8192;
constexpr int kWaitMs = 200;
constexpr uint32_t kDatagramBytes = 1200;
constexpr uint32_t kLabel = 0x1f40;
constexpr int kDownFlows = 8;
const char kInKeyHex[] = "00112233445566778899aabbccddeeff";
const char kOutKeyHex[] = "ffeeddccbbaa99887766554433221100";

// Direct: no relay, the harness alone (sender straight to receiver).
enum class Relay { Direct, Ferry, FerryHmac, Socat };
enum class Direction { Up, Down };

// Rates kept for the ratio rows, by direction, flow count and worker count.
double computeLimitRate = 0;
std::map<std::tuple<Direction, int, int>, double> ferryHmacRate;

int boundUdp(uint16_t &port)
{
   int fd = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in sin{};
   sin.sin_family = AF_INET;
   sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
   socklen_t len = sizeof sin;
   getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
   port = ntohs(sin.sin_port);
   int big = 1 << 21;
   setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
   setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
   return fd;
}

uint16_t freePort()
{
   uint16_t port;
   close(boundUdp(port));
   return port;
}

sockaddr_in loopback(uint16_t port)
{
   sockaddr_in sin{};
   sin.sin_family = AF_INET;
   sin.sin_port = htons(port);
   sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return sin;
}

// A file naming CPUs 0..n-1 online, in a directory of its own; removed with the value.
struct OnlineCpuList {
   std::string dir;
   std::string file;
   explicit OnlineCpuList(int n)
   {
      char tmpl[] = "/tmp/ferryBenchXXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         return;
      }
      dir = tmpl;
      file = dir + "/online";
      FILE *f = fopen(file.c_str(), "w");
      if (f != nullptr) {
         fprintf(f, n > 1 ? "0-%d\n" : "0\n", n - 1);
         fclose(f);
      }
   }
   ~OnlineCpuList()
   {
      if (!dir.empty()) {
         unlink(file.c_str());
         rmdir(dir.c_str());
      }
   }
};

// A child process with its standard input on a pipe and its output discarded.
struct Child {
   pid_t pid = -1;
   int stdinFd = -1;

   explicit Child(const std::vector<std::string> &argv)
   {
      int pipeFds[2];
      if (pipe(pipeFds) != 0) {
         return;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
      std::vector<char *> args;
      for (const std::string &a : argv) {
         args.push_back(const_cast<char *>(a.c_str()));
      }
      args.push_back(nullptr);
      if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
         pid = -1;
      }
      posix_spawn_file_actions_destroy(&actions);
      close(pipeFds[0]);
      stdinFd = pipeFds[1];
   }
   ~Child()
   {
      if (stdinFd >= 0) {
         close(stdinFd); // packetFerry ends at the end of its input
      }
      if (pid > 0) {
         usleep(50000);
         kill(pid, SIGTERM);
         waitpid(pid, nullptr, 0);
      }
   }
   void send(const std::string &line) const
   {
      ssize_t n = write(stdinFd, line.data(), line.size());
      (void)n;
   }
};

// Receives what is queued on fd (waiting up to waitMs for the first) and hands each datagram
// and its source to seen when given; returns the count, 0 on time-out.
template <class Seen> int receiveSome(int fd, int waitMs, Seen seen)
{
   static uint8_t bufs[kBatch * 2][2048];
   static sockaddr_in from[kBatch * 2];
   iovec in[kBatch * 2];
   mmsghdr msgs[kBatch * 2] = {};
   for (int i = 0; i < kBatch * 2; i++) {
      in[i] = iovec{bufs[i], sizeof bufs[i]};
      msgs[i].msg_hdr.msg_iov = &in[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
   }
   pollfd p{fd, POLLIN, 0};
   if (poll(&p, 1, waitMs) <= 0) {
      return 0;
   }
   int r = recvmmsg(fd, msgs, kBatch * 2, MSG_DONTWAIT, nullptr);
   for (int i = 0; i < r; i++) {
      seen(bufs[i], msgs[i].msg_len, from[i]);
   }
   return r > 0 ? r : 0;
}

int receiveSome(int fd, int waitMs)
{
   return receiveSome(fd, waitMs, [](const uint8_t *, uint32_t, const sockaddr_in &) {});
}

// A window of datagrams kept in flight from tx to dests (in turn) and counted on rx.
struct Stream {
   int tx = -1;
   int rx = -1;
   std::vector<sockaddr_in> dests;
   std::vector<uint8_t> dgram;
   int window = 128;
   uint64_t lost = 0;

   // Sends k copies of dgram to dest, as one segmentation send when k > 1 (a plain send per
   // datagram costs the sender more than the relay spends on it).
   bool sendRun(int fd, const sockaddr_in &dest, int k) const
   {
      iovec iov[kBatch];
      for (int i = 0; i < k; i++) {
         iov[i] = iovec{const_cast<uint8_t *>(dgram.data()), dgram.size()};
      }
      const auto segment = static_cast<uint16_t>(k > 1 ? dgram.size() : 0);
      return SegmentedSend(fd, dest, iov, static_cast<size_t>(k), segment) ==
             static_cast<ssize_t>(dgram.size()) * k;
   }

   // Sends n datagrams and waits for them; returns how many arrived.
   uint64_t run(uint64_t n)
   {
      std::atomic<uint64_t> sent{0};
      std::atomic<uint64_t> settled{0};
      std::mutex m;
      std::condition_variable cv;
      std::thread sender([&] {
         const uint64_t run = std::min<uint64_t>(
             kBatch, std::max<uint64_t>(1, static_cast<uint64_t>(window) / dests.size()));
         for (size_t turn = 0; sent.load() < n; turn++) {
            const uint64_t s = sent.load();
            auto inFlight = [&] {
               uint64_t done = settled.load();
               return s > done ? s - done : 0;
            };
            uint64_t room;
            {
               std::unique_lock<std::mutex> guard(m);
               cv.wait(guard, [&] { return inFlight() < static_cast<uint64_t>(window); });
               room = static_cast<uint64_t>(window) - inFlight();
            }
            int k = static_cast<int>(std::min<uint64_t>({room, run, n - s}));
            if (sendRun(tx, dests[turn % dests.size()], k)) {
               sent.fetch_add(static_cast<uint64_t>(k));
            }
         }
      });
      uint64_t got = 0;
      while (settled.load() < n) {
         int r = receiveSome(rx, kWaitMs);
         uint64_t s = sent.load();
         std::lock_guard<std::mutex> guard(m);
         if (r > 0) {
            got += static_cast<uint64_t>(r);
            settled.fetch_add(static_cast<uint64_t>(r));
         } else if (s > settled.load()) {
            lost += s - settled.load(); // what is in flight is not coming
            settled.store(s);
         }
         cv.notify_one();
      }
      sender.join();
      return got;
   }
};

std::vector<uint8_t> keyOf(const char *hex)
{
   std::vector<uint8_t> key(16);
   for (size_t i = 0; i < key.size(); i++) {
      unsigned v;
      sscanf(hex + 2 * i, "%2x", &v);
      key[i] = static_cast<uint8_t>(v);
   }
   return key;
}

HmacInfo hmacOf(const char *hex)
{
   std::vector<uint8_t> key = keyOf(hex);
   HmacInfo info;
   info.key.assign(key.data(), key.size());
   info.algo = "sha256";
   info.algofunc = HmacDigest::Sha256;
   return info;
}

std::vector<uint8_t> makeDatagram(uint32_t label, bool signedWithInKey)
{
   const UdpHeaderLayout layout = UdpHeaderLayout::forVersion(2);
   std::vector<uint8_t> d(kDatagramBytes, 0x42);
   memset(d.data(), 0, 16);
   layout.writeLabel(label, d.data());
   if (signedWithInKey) {
      HmacInfo info = hmacOf(kInKeyHex);
      layout.writeHmac(20, kDatagramBytes, d.data(), info);
   }
   return d;
}

// The compute limit: one core doing the relay's header work on 1200-byte datagrams, the HMAC
// check with the in key and the re-signing with the out key, as the HMAC rows' relay does.
void BM_ComputeLimitCheckAndSign(benchmark::State &state)
{
   const UdpHeaderLayout layout = UdpHeaderLayout::forVersion(2);
   HmacInfo in = hmacOf(kInKeyHex);
   HmacInfo out = hmacOf(kOutKeyHex);
   const std::vector<uint8_t> signedDgram = makeDatagram(kLabel, true);
   std::vector<uint8_t> dgram(signedDgram.size());
   auto began = std::chrono::steady_clock::now();
   for (auto _ : state) {
      memcpy(dgram.data(), signedDgram.data(), dgram.size());
      uint32_t label = 0;
      uint16_t payloadOffset = 0;
      bool ok = layout.parseHeader(dgram.data(), kDatagramBytes, label, payloadOffset) &&
                layout.checkHmac(in, payloadOffset, kDatagramBytes, dgram.data());
      layout.writeLabel(0, dgram.data());
      if (!ok || !layout.writeHmac(payloadOffset, kDatagramBytes, dgram.data(), out)) {
         state.SkipWithError("datagram refused");
         break;
      }
      benchmark::DoNotOptimize(dgram.data());
   }
   double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
   computeLimitRate = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
   state.counters["dgram_per_s"] =
       benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

struct Setup {
   Relay kind;
   Direction dir;
   int flows;
   int workers; // 0: as many as the host's hardware threads
};

std::vector<std::string> relayCommand(const Setup &s, uint16_t relayPort, uint16_t serverPort,
                                      const OnlineCpuList &cpus)
{
   if (s.kind == Relay::Socat) {
      // With the socket buffers packetFerry asks for its downstream socket.
      return {"socat", "UDP-LISTEN:" + std::to_string(relayPort) + ",rcvbuf=1048576",
              "UDP:127.0.0.1:" + std::to_string(serverPort) + ",rcvbuf=1048576"};
   }
   if (s.workers == 0) {
      return {FERRY_BINARY, "udpv2"};
   }
   return {"unshare", "-m", "sh", "-c",
           "mount --bind '" + cpus.file + "' /sys/devices/system/cpu/online && exec '" +
               FERRY_BINARY + "' udpv2"};
}

// Keys of the direction measured: checked on the way in, signed on the way out.
std::string keysFor(const Setup &s)
{
   if (s.kind != Relay::FerryHmac) {
      return std::string();
   }
   const char *in = s.dir == Direction::Up ? "down_in" : "up_in";
   const char *out = s.dir == Direction::Up ? "up_out" : "down_out";
   return std::string(" ") + in + "_key " + kInKeyHex + " " + in + "_algo sha256 " + out + "_key " +
          kOutKeyHex + " " + out + "_algo sha256";
}

// Sends one datagram per flow up until each has reached the server: the relay's upstream
// address of each flow, by the label the server sees (one entry for socat).
std::map<uint32_t, sockaddr_in> openFlows(const Setup &setup, int client, int server,
                                          uint16_t relayPort)
{
   const bool signUp = setup.kind == Relay::FerryHmac && setup.dir == Direction::Up;
   std::map<uint32_t, sockaddr_in> upstream;
   auto learn = [&](const uint8_t *d, uint32_t len, const sockaddr_in &from) {
      uint32_t label = kLabel;
      uint16_t offset = 0;
      if (setup.kind != Relay::Socat) {
         UdpHeaderLayout::forVersion(2).parseHeader(d, len, label, offset);
      }
      upstream[label] = from;
   };
   for (int i = 0; i < 100 && static_cast<int>(upstream.size()) < setup.flows; i++) {
      for (int f = 0; f < setup.flows; f++) {
         std::vector<uint8_t> d = makeDatagram(kLabel + f, signUp);
         sockaddr_in relay = loopback(relayPort);
         sendto(client, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&relay), sizeof relay);
      }
      while (receiveSome(server, 20, learn) > 0) {
      }
   }
   return upstream;
}

// The stream of the setup's direction: through the relay, or straight to the receiver.
Stream streamFor(const Setup &setup, int client, int server, uint16_t relayPort,
                 const std::map<uint32_t, sockaddr_in> &upstream)
{
   Stream stream;
   const bool up = setup.dir == Direction::Up;
   const bool signedIn = setup.kind == Relay::FerryHmac;
   stream.tx = up ? client : server;
   stream.rx = up ? server : client;
   stream.dgram = makeDatagram(up ? kLabel : 0, signedIn);
   if (setup.kind == Relay::Direct) {
      sockaddr_in to{};
      socklen_t len = sizeof to;
      getsockname(stream.rx, reinterpret_cast<sockaddr *>(&to), &len);
      stream.dests.assign(static_cast<size_t>(setup.flows), to);
   } else if (up) {
      stream.dests = {loopback(relayPort)};
   } else {
      for (const auto &u : upstream) {
         stream.dests.push_back(u.second);
      }
   }
   // At most 256 datagrams in flight per flow: a flow's relay socket asks for 512 KiB of receive
   // buffer, about 400 such datagrams, and a datagram dropped there costs the whole wait.
   stream.window = kBatch * std::min(8 * setup.flows, 16);
   return stream;
}

void report(benchmark::State &state, const Setup &setup, uint64_t delivered, double seconds,
            uint64_t lost)
{
   double rate = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
   state.SetItemsProcessed(static_cast<int64_t>(delivered));
   state.counters["dgram_per_s"] =
       benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
   state.counters["lost"] = static_cast<double>(lost);
   if (setup.kind == Relay::FerryHmac) {
      ferryHmacRate[std::make_tuple(setup.dir, setup.flows, setup.workers)] = rate;
      if (computeLimitRate > 0) {
         state.counters["over_compute_limit"] =
             rate / (computeLimitRate * std::max(1, setup.workers));
      }
      const auto one = std::make_tuple(setup.dir, setup.flows, 1);
      if (setup.workers > 1 && ferryHmacRate.count(one) != 0) {
         state.counters["over_1worker"] = rate / ferryHmacRate[one];
      }
   } else if (setup.kind == Relay::Socat && rate > 0) {
      // Against packetFerry on the same single flow: up has one thread, down one worker.
      const auto peer = std::make_tuple(setup.dir, 1, setup.dir == Direction::Up ? 0 : 1);
      if (ferryHmacRate.count(peer) != 0) {
         state.counters["packetFerryHmac_over_this"] = ferryHmacRate[peer] / rate;
      }
   }
}

void BM_Relay(benchmark::State &state, Setup setup)
{
   uint16_t serverPort;
   uint16_t clientPort;
   const int server = boundUdp(serverPort);
   const int client = boundUdp(clientPort);
   const uint16_t relayPort = freePort();
   OnlineCpuList cpus(setup.workers);
   std::unique_ptr<Child> child;
   std::map<uint32_t, sockaddr_in> upstream;
   if (setup.kind != Relay::Direct) {
      child = std::make_unique<Child>(relayCommand(setup, relayPort, serverPort, cpus));
      if (child->pid >= 0 && setup.kind != Relay::Socat) {
         child->send("start addr 127.0.0.1 port " + std::to_string(relayPort) + "\n");
         for (int f = 0; f < setup.flows; f++) {
            child->send("set label " + std::to_string(kLabel + f) + " up_label " +
                        std::to_string(kLabel + f) + " up_ip 127.0.0.1 up_port " +
                        std::to_string(serverPort) + keysFor(setup) + "\n");
         }
      }
      upstream = openFlows(setup, client, server, relayPort);
      while (receiveSome(server, 20) > 0) {
      }
   }
   Stream stream = streamFor(setup, client, server, relayPort, upstream);
   if (child && child->pid < 0) {
      state.SkipWithError("cannot start the relay");
   } else if ((child && static_cast<int>(upstream.size()) < setup.flows) ||
              stream.run(static_cast<uint64_t>(setup.flows)) == 0) {
      state.SkipWithError("the relay forwards nothing");
   } else {
      stream.lost = 0;
      uint64_t delivered = 0;
      auto began = std::chrono::steady_clock::now();
      for (auto _ : state) {
         delivered += stream.run(kPerIteration);
      }
      report(state, setup, delivered,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
             stream.lost);
   }
   child.reset();
   close(client);
   close(server);
}

} // namespace

// Registered in this order: the HMAC rows divide by the compute limit, the socat rows divide the
// packetFerry-with-HMAC rate of their direction and flow count by theirs.
BENCHMARK(BM_ComputeLimitCheckAndSign);
BENCHMARK_CAPTURE(BM_Relay, harnessCeiling_1flow, Setup{Relay::Direct, Direction::Up, 1, 0})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, harnessCeiling_8flows,
                  Setup{Relay::Direct, Direction::Down, kDownFlows, 0})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, up_packetFerry, Setup{Relay::Ferry, Direction::Up, 1, 0})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, up_packetFerryHmacSha256, Setup{Relay::FerryHmac, Direction::Up, 1, 0})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, up_socatListen, Setup{Relay::Socat, Direction::Up, 1, 0})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, down_packetFerry_8flows_1worker,
                  Setup{Relay::Ferry, Direction::Down, kDownFlows, 1})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, down_packetFerryHmacSha256_8flows_1worker,
                  Setup{Relay::FerryHmac, Direction::Down, kDownFlows, 1})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, down_packetFerryHmacSha256_8flows_2workers,
                  Setup{Relay::FerryHmac, Direction::Down, kDownFlows, 2})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, down_packetFerryHmacSha256_8flows_4workers,
                  Setup{Relay::FerryHmac, Direction::Down, kDownFlows, 4})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, down_packetFerryHmacSha256_1flow_1worker,
                  Setup{Relay::FerryHmac, Direction::Down, 1, 1})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Relay, down_socatListen, Setup{Relay::Socat, Direction::Down, 1, 0})
    ->UseRealTime();
