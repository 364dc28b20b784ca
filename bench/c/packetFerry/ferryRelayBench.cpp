// Datagrams per second through a relay on loopback: the real packetFerry without keys and with
// HMAC-SHA-256 on both legs, side by side with socat as a plain UDP relay on the same traffic
// (one datagram per fork as "UDP-RECVFROM,fork", and one flow without fork as "UDP-LISTEN").
// A window of datagrams is kept in flight, sent and received in batches; what does not arrive
// within the wait is counted as lost. The socat rows carry the ratio of packetFerry with HMAC to
// them; the HMAC row its ratio to one core doing the relay's HMAC work alone (check and re-sign of
// each 1200-byte datagram, the compute limit).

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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int kWindow = 64;
constexpr int kBurstsPerIteration = 8;
constexpr int kWaitMs = 200;
constexpr uint32_t kDatagramBytes = 1200;
constexpr uint32_t kLabel = 0x1f40;
const char kInKeyHex[] = "00112233445566778899aabbccddeeff";
const char kOutKeyHex[] = "ffeeddccbbaa99887766554433221100";

double ferryHmacRate = 0;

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
   return fd;
}

uint16_t freePort()
{
   uint16_t port;
   close(boundUdp(port));
   return port;
}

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

struct Traffic {
   int client;
   int server;
   sockaddr_in relay{};
   std::vector<uint8_t> dgram;
   uint64_t lost = 0;

   // Sends n datagrams (sendmmsg, so that the sender is not what limits the rate) and waits for
   // them (recvmmsg); returns how many arrived.
   int burst(int n)
   {
      mmsghdr out[kWindow] = {};
      iovec iov{dgram.data(), dgram.size()};
      for (int i = 0; i < n; i++) {
         out[i].msg_hdr.msg_name = &relay;
         out[i].msg_hdr.msg_namelen = sizeof relay;
         out[i].msg_hdr.msg_iov = &iov;
         out[i].msg_hdr.msg_iovlen = 1;
      }
      for (int sent = 0; sent < n;) {
         int r = sendmmsg(client, out + sent, static_cast<unsigned>(n - sent), 0);
         if (r <= 0) {
            break;
         }
         sent += r;
      }
      static uint8_t bufs[kWindow][2048];
      iovec in[kWindow];
      mmsghdr msgs[kWindow] = {};
      for (int i = 0; i < kWindow; i++) {
         in[i] = iovec{bufs[i], sizeof bufs[i]};
         msgs[i].msg_hdr.msg_iov = &in[i];
         msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int got = 0;
      pollfd p{server, POLLIN, 0};
      while (got < n && poll(&p, 1, kWaitMs) > 0) {
         int r;
         while (got < n && (r = recvmmsg(server, msgs, static_cast<unsigned>(n - got), MSG_DONTWAIT,
                                         nullptr)) > 0) {
            got += r;
         }
      }
      lost += static_cast<uint64_t>(n - got);
      return got;
   }
};

std::vector<uint8_t> makeDatagram(bool signedWithInKey)
{
   const UdpHeaderLayout layout = UdpHeaderLayout::forVersion(2);
   std::vector<uint8_t> d(kDatagramBytes, 0x42);
   memset(d.data(), 0, 16);
   layout.writeLabel(kLabel, d.data());
   if (signedWithInKey) {
      uint8_t key[16];
      for (size_t i = 0; i < sizeof key; i++) {
         unsigned v;
         sscanf(kInKeyHex + 2 * i, "%2x", &v);
         key[i] = static_cast<uint8_t>(v);
      }
      HmacInfo info;
      info.key.assign(key, sizeof key);
      info.algofunc = HmacDigest::Sha256;
      layout.writeHmac(20, kDatagramBytes, d.data(), info);
   }
   return d;
}

// The compute limit: one core doing the relay's header work on 1200-byte datagrams, the HMAC
// check with the in key and the re-signing with the out key, as the HMAC row's relay does.
double computeLimitRate = 0;

void BM_ComputeLimitCheckAndSign(benchmark::State &state)
{
   const UdpHeaderLayout layout = UdpHeaderLayout::forVersion(2);
   auto keyOf = [](const char *hex) {
      uint8_t key[16];
      for (size_t i = 0; i < sizeof key; i++) {
         unsigned v;
         sscanf(hex + 2 * i, "%2x", &v);
         key[i] = static_cast<uint8_t>(v);
      }
      HmacInfo info;
      info.key.assign(key, sizeof key);
      info.algofunc = HmacDigest::Sha256;
      return info;
   };
   HmacInfo in = keyOf(kInKeyHex);
   HmacInfo out = keyOf(kOutKeyHex);
   const std::vector<uint8_t> signedDgram = makeDatagram(true);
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

enum class Relay { Ferry, FerryHmac, SocatFork, SocatListen };

void BM_RelayDatagrams(benchmark::State &state, Relay kind)
{
   uint16_t serverPort;
   Traffic t;
   t.server = boundUdp(serverPort);
   uint16_t clientPort;
   t.client = boundUdp(clientPort);
   uint16_t relayPort = freePort();
   t.relay.sin_family = AF_INET;
   t.relay.sin_port = htons(relayPort);
   t.relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   t.dgram = makeDatagram(kind == Relay::FerryHmac);

   std::vector<std::string> argv;
   std::string target = "UDP-SENDTO:127.0.0.1:" + std::to_string(serverPort);
   if (kind == Relay::SocatFork) {
      argv = {"socat", "UDP-RECVFROM:" + std::to_string(relayPort) + ",fork", target};
   } else if (kind == Relay::SocatListen) {
      argv = {"socat", "UDP-LISTEN:" + std::to_string(relayPort),
              "UDP:127.0.0.1:" + std::to_string(serverPort)};
   } else {
      argv = {FERRY_BINARY, "udpv2"};
   }
   Child child(argv);
   if (child.pid < 0) {
      state.SkipWithError("cannot start the relay");
      return;
   }
   if (kind == Relay::Ferry || kind == Relay::FerryHmac) {
      std::string keys = kind == Relay::FerryHmac ? std::string(" down_in_key ") + kInKeyHex +
                                                        " down_in_algo sha256 up_out_key " +
                                                        kOutKeyHex + " up_out_algo sha256"
                                                  : std::string();
      child.send("start addr 127.0.0.1 port " + std::to_string(relayPort) + "\n");
      child.send("set label " + std::to_string(kLabel) + " up_ip 127.0.0.1 up_port " +
                 std::to_string(serverPort) + keys + "\n");
   }
   // Warm up until the relay forwards (socket bound, endpoint made).
   bool ready = false;
   for (int i = 0; i < 50 && !ready; i++) {
      ready = t.burst(1) == 1;
   }
   if (!ready) {
      state.SkipWithError("the relay forwards nothing");
      return;
   }
   t.lost = 0;
   uint64_t delivered = 0;
   auto began = std::chrono::steady_clock::now();
   for (auto _ : state) {
      for (int b = 0; b < kBurstsPerIteration; b++) {
         delivered += static_cast<uint64_t>(t.burst(kWindow));
      }
   }
   state.SetItemsProcessed(static_cast<int64_t>(delivered));
   state.counters["dgram_per_s"] =
       benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
   state.counters["lost"] = static_cast<double>(t.lost);
   double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
   double rate = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
   if (kind == Relay::FerryHmac) {
      ferryHmacRate = rate;
      if (computeLimitRate > 0) {
         state.counters["over_compute_limit"] = rate / computeLimitRate;
      }
   } else if ((kind == Relay::SocatFork || kind == Relay::SocatListen) && rate > 0) {
      state.counters["packetFerryHmac_over_this"] = ferryHmacRate / rate;
   }
   close(t.client);
   close(t.server);
}

} // namespace

// Registered in this order: the HMAC row divides by the compute limit, the socat rows divide the
// packetFerry-with-HMAC rate by theirs.
BENCHMARK(BM_ComputeLimitCheckAndSign);
BENCHMARK_CAPTURE(BM_RelayDatagrams, packetFerry, Relay::Ferry)->UseRealTime();
BENCHMARK_CAPTURE(BM_RelayDatagrams, packetFerryHmacSha256, Relay::FerryHmac)->UseRealTime();
BENCHMARK_CAPTURE(BM_RelayDatagrams, socatRecvfromFork, Relay::SocatFork)->UseRealTime();
BENCHMARK_CAPTURE(BM_RelayDatagrams, socatListen, Relay::SocatListen)->UseRealTime();
