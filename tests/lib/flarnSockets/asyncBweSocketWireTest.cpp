// The bandwidth-estimating socket's bytes and timing on the wire, read back by tshark from a
// capture on the loopback of a private network namespace. The client's hop to the relay is
// unshaped and the relay's hop to the server is shaped to 20 Mbit/s, so the capture of the first
// hop shows the socket's own pacing: the reassembled stream parses into 16-bit unit headers with
// payload of at most 1210 bytes, and the segments leave at about the path's rate in short bursts
// with gaps between them, not at loopback speed.
#include "asyncBweSocketInt.h"
#include "bweStream.h"
#include "bweStubTransport.h"
#include "delayRelay.h"
#include "peerCommand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<uint8_t> unhex(const std::string &s)
{
   std::vector<uint8_t> out;
   for (size_t i = 0; i + 1 < s.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
   }
   return out;
}

TEST(BweWireTest, CapturedUnitsAndPacing)
{
   if (system("command -v tshark >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "tshark is not installed";
   }
   if (unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no private network namespace (needs root)";
   }
   ASSERT_TRUE(sh("ip link set lo up"));
   ASSERT_TRUE(sh("ip link set lo mtu 1500"));
   Poll_InitDefault();
   BweTcpPair pair;
   const int serverPort = pair.listenPort();
   ASSERT_GT(serverPort, 0);
   DelayRelay relay(serverPort, 0.010, 256u << 10);
   ASSERT_TRUE(sh("tc qdisc add dev lo root handle 1: htb default 30 r2q 100000") &&
               sh("tc class add dev lo parent 1: classid 1:10 htb rate 10gbit") &&
               sh("tc class add dev lo parent 1: classid 1:30 htb rate 10gbit") &&
               sh("tc qdisc add dev lo parent 1:10 handle 10: tbf rate 20mbit burst 20k latency "
                  "100ms") &&
               sh("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " +
                  std::to_string(serverPort) + " 0xffff flowid 1:10"))
       << "tc htb/tbf unavailable";

   char dir[] = "/tmp/bweWireXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   const std::string capture = std::string(dir) + "/lo.pcap";
   const std::string log = std::string(dir) + "/tshark.log";
   const std::string filter = "tcp port " + std::to_string(relay.port());
   const pid_t pid = fork();
   if (pid == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execlp("tshark", "tshark", "-q", "-B", "64", "-i", "lo", "-f", filter.c_str(), "-w",
             capture.c_str(),
             static_cast<char *>(nullptr));
      _exit(127);
   }
   for (int i = 0;
        i < 100 && peerOutput("cat " + shellQuote(log)).find("Capturing on") == std::string::npos;
        i++) {
      std::this_thread::sleep_for(100ms);
   }
   // "Capturing on" comes a little before the capture does.
   std::this_thread::sleep_for(1s);

   ASSERT_TRUE(pair.connect(relay.port()));
   AsyncSocket_UseNodelay(pair.client, true);
   AsyncSocket_UseNodelay(pair.server, true);
   const int clientPort = AsyncSocket_GetPort(pair.client);
   BweStreamEnd a, b;
   a.sock = AsyncSocket_BweWrap(pair.client, nullptr);
   b.sock = AsyncSocket_BweWrap(pair.server, nullptr);
   ASSERT_NE(a.sock, nullptr);
   ASSERT_NE(b.sock, nullptr);
   a.total = b.expected = 1ull << 40;
   a.sendSeed = b.recvSeed = 9;
   a.start();
   b.start();
   const auto end = Clock::now() + 6s;
   while (Clock::now() < end && !a.failed() && !b.failed()) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000);
   }
   EXPECT_FALSE(a.failed() || b.failed());
   kill(pid, SIGINT);
   waitpid(pid, nullptr, 0);
   AsyncSocket_Close(a.sock);
   AsyncSocket_Close(b.sock);
   pair.closeListener();
   Poll_Exit();

   // The client's half of the stream, reassembled by tshark.
   std::istringstream follow(
       peerOutput("tshark -r " + shellQuote(capture) + " -q -z follow,tcp,raw,0 2>/dev/null"));
   std::vector<uint8_t> stream;
   int clientNode = -1;
   const std::string clientEnd = ":" + std::to_string(clientPort);
   for (std::string line; std::getline(follow, line);) {
      if (line.rfind("Node ", 0) == 0) {
         if (line.size() >= clientEnd.size() &&
             line.compare(line.size() - clientEnd.size(), clientEnd.size(), clientEnd) == 0) {
            clientNode = line[5] - '0';
         }
         continue;
      }
      if (clientNode < 0 || line.empty() || line[0] == '=' ||
          (line[0] == '\t') != (clientNode == 1)) {
         continue;
      }
      const std::vector<uint8_t> bytes = unhex(line[0] == '\t' ? line.substr(1) : line);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
   }
   if (getenv("BWE_DEBUG") != nullptr) {
      printf("client node %d, first bytes:", clientNode);
      for (size_t i = 0; i < 16 && i < stream.size(); i++) {
         printf(" %02x", stream[i]);
      }
      printf("\nexpected payload:");
      for (uint64_t i = 0; i < 8; i++) {
         printf(" %02x", bweStreamByte(i, 9));
      }
      printf("\n");
      for (uint64_t off = 0; off < (64u << 20) && stream.size() > 10; off++) {
         bool same = true;
         for (int k = 0; k < 8 && same; k++) {
            same = bweStreamByte(off + k, 9) == stream[2 + k];
         }
         if (same) {
            printf("capture starts at stream offset %llu\n", static_cast<unsigned long long>(off));
            break;
         }
      }
   }
   ASSERT_GT(stream.size(), 1u << 20);
   size_t rest = 0;
   const std::vector<BweWireUnit> units = bweDecodeUnits(stream, &rest);
   EXPECT_LT(rest, 2u + kBwePacketBytes);
   uint64_t offset = 0;
   size_t dataUnits = 0;
   bool payloadMatches = true;
   uint64_t badAt = 0;
   for (const BweWireUnit &u : units) {
      if (u.ack()) {
         EXPECT_EQ(u.header & 0x1f00, 0) << std::hex << u.header;
         continue;
      }
      dataUnits++;
      EXPECT_TRUE(u.ackRequest());
      EXPECT_GT(u.length(), 0u);
      EXPECT_LE(u.length(), kBwePacketBytes);
      for (uint8_t byte : u.payload) {
         if (payloadMatches && byte != bweStreamByte(offset, 9)) {
            payloadMatches = false;
            badAt = offset;
         }
         offset++;
      }
   }
   EXPECT_TRUE(payloadMatches) << "first bad payload byte at " << badAt << " of " << offset << "; "
                               << peerOutput("cat " + shellQuote(log));
   EXPECT_GT(dataUnits, 1000u);
   printf("tshark: %zu bytes in %zu units (%zu data)\n", stream.size(), units.size(), dataUnits);

   // Departure times of the client's data segments after the first two seconds.
   std::istringstream times(peerOutput(
       "tshark -r " + shellQuote(capture) + " -Y 'tcp.srcport==" + std::to_string(clientPort) +
       " && tcp.len>0' -T fields -e frame.time_relative -e tcp.len 2>/dev/null"));
   std::vector<std::pair<double, int>> segments;
   double t0 = -1;
   for (std::string line; std::getline(times, line);) {
      std::istringstream f(line);
      double t;
      int len;
      if (f >> t >> len) {
         if (t0 < 0) {
            t0 = t;
         }
         if (t - t0 >= 2.0) {
            segments.emplace_back(t, len);
         }
      }
   }
   ASSERT_GT(segments.size(), 100u);
   std::vector<double> gaps;
   std::vector<int> bursts(1, segments[0].second);
   for (size_t i = 1; i < segments.size(); i++) {
      const double gap = segments[i].first - segments[i - 1].first;
      if (gap < 0.00005) {
         bursts.back() += segments[i].second;
      } else {
         gaps.push_back(gap);
         bursts.push_back(segments[i].second);
      }
   }
   const double span = segments.back().first - segments.front().first;
   uint64_t sent = 0;
   for (int n : bursts) {
      sent += static_cast<uint64_t>(n);
   }
   std::sort(gaps.begin(), gaps.end());
   std::sort(bursts.begin(), bursts.end());
   const double rate = sent * 8 / span / 1e6;
   printf("tshark: %.2f Mbit/s in %zu bursts, median burst %d bytes (max %d), median gap %.3f ms\n",
          rate, bursts.size(), bursts[bursts.size() / 2], bursts.back(),
          gaps[gaps.size() / 2] * 1000);
   // Paced at about the path's rate, not at loopback speed.
   EXPECT_GT(rate, 12);
   EXPECT_LT(rate, 30);
   // Bursts of at most a full token bucket (four 16300-byte chunks) and a segment; the kernel
   // may hold a few back while the relay's receive window is closed.
   EXPECT_LE(bursts[bursts.size() * 99 / 100], static_cast<int>(4 * kBweChunkBytes + 1448));
   // Gaps of at least the pacing granularity between the bursts.
   EXPECT_GE(gaps[gaps.size() / 2], kBweGranularitySec);
   if (getenv("BWE_DEBUG") == nullptr) {
      sh(std::string("rm -rf ") + dir);
   }
}

} // namespace
