// The bytes on the wire, read back by tshark from a capture of a transfer on the loopback of a
// private network namespace that drops 5 % at input (after the capture): reserved bits zero,
// windows at most 512, empty packets repeating the sender's packet number, repairs starting at the
// oldest unacknowledged packet.
#include "fecHost.h"
#include "fecSocket.h"
#include "fecSocketInt.h"
#include "peerCommand.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const bool kThreadsReady = (VThread_Init("main"), true);

std::vector<uint8_t> unhex(const std::string &s)
{
   std::vector<uint8_t> out;
   for (size_t i = 0; i + 1 < s.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
   }
   return out;
}

TEST(FECWireTest, CapturedDatagramsKeepTheInvariants)
{
   if (system("command -v tshark >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "tshark is not installed";
   }
   if (unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no private network namespace (needs root)";
   }
   // The capture taps the device before it cuts segmented sends into datagrams: the device cuts
   // nothing here, so the stack does, and the capture shows each datagram as a network carries it.
   ASSERT_EQ(system("ip link set lo up && ip link set lo gso_max_segs 1"), 0);
   if (system("nft add table inet loss && nft add chain inet loss in '{ type filter hook input "
              "priority 0 ; }' && nft add rule inet loss in meta l4proto udp numgen random mod "
              "100 lt 5 drop") != 0) {
      GTEST_SKIP() << "nftables unavailable";
   }
   char dir[] = "/tmp/fecWireXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   const std::string capture = std::string(dir) + "/lo.pcap";
   const std::string log = std::string(dir) + "/dumpcap.log";
   const pid_t pid = fork();
   if (pid == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      // A 64 MiB capture buffer holds the whole transfer: with the default 2 MiB a loaded
      // machine let the capture drop a few hundred datagrams mid-transfer.
      execlp("tshark", "tshark", "-q", "-i", "lo", "-f", "udp", "-B", "64", "-w",
             capture.c_str(), static_cast<char *>(nullptr));
      _exit(127);
   }
   // The capture runs once a datagram sent now shows up in it: tshark announces itself before
   // its filter is in place, and what arrives while the filter is set is thrown away.
   const int probe = socket(AF_INET, SOCK_DGRAM, 0);
   ASSERT_GE(probe, 0);
   sockaddr_in probeAddr = {};
   probeAddr.sin_family = AF_INET;
   probeAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t probeLength = sizeof probeAddr;
   ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&probeAddr), sizeof probeAddr), 0);
   ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&probeAddr), &probeLength), 0);
   const std::string probeSeen = "tshark -r " + shellQuote(capture) + " -Y 'udp.dstport == " +
                                 std::to_string(ntohs(probeAddr.sin_port)) +
                                 "' -T fields -e frame.number 2>/dev/null";
   bool capturing = false;
   for (int i = 0; i < 200 && !capturing; i++) {
      sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr *>(&probeAddr), sizeof probeAddr);
      std::this_thread::sleep_for(100ms);
      capturing = !peerOutput(probeSeen).empty();
   }
   close(probe);
   ASSERT_TRUE(capturing) << peerOutput("cat " + shellQuote(log));

   FECHost *host = FECHost_Create("fecHost");
   ASSERT_TRUE(FECHost_StartPollThread(host, "fecHostThread"));
   FECSocket *l = FECSocket_Create(host, true, 0, nullptr, 0, nullptr);
   sockaddr_storage ss = {};
   auto *a = reinterpret_cast<sockaddr_in *>(&ss);
   a->sin_family = AF_INET;
   a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(FECSocket_Listen(l, &ss, 1, 0), 0);
   sockaddr_in bound;
   socklen_t len = sizeof bound;
   FECSocket_GetLocalAddr(l, reinterpret_cast<sockaddr *>(&bound), &len);
   FECSocket *c = FECSocket_Create(host, false, 3, nullptr, 0, nullptr);
   ASSERT_EQ(FECSocket_Connect(c, &ss, 1, ntohs(bound.sin_port), -1), 0);
   FECSocket *child = nullptr;
   const auto deadline = std::chrono::steady_clock::now() + 30s;
   while (FECSocket_Accept(l, &child) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
   }
   ASSERT_NE(child, nullptr);
   std::vector<uint8_t> data(2 << 20, 5);
   size_t sent = 0, got = 0;
   static uint8_t buf[1 << 16];
   while (got < data.size() && std::chrono::steady_clock::now() < deadline) {
      int err;
      ssize_t n;
      if (sent < data.size() &&
          (n = FECSocket_Send(c, data.data() + sent, data.size() - sent, &err)) > 0) {
         sent += static_cast<size_t>(n);
      }
      while ((n = FECSocket_Recv(child, buf, sizeof buf)) > 0) {
         got += static_cast<size_t>(n);
      }
      std::this_thread::sleep_for(200us);
   }
   ASSERT_EQ(got, data.size());
   std::this_thread::sleep_for(300ms);
   kill(pid, SIGINT);
   waitpid(pid, nullptr, 0);
   const std::string captureLog = peerOutput("cat " + shellQuote(log));
   for (FECSocket *x : {c, child}) {
      FECSocketLock(x);
      FECSocketRSTClose(x, "test");
      FECSocketUnlock(x);
      FECSocket_Close(x);
   }
   // Each end's RST reaches the other's port, the listener's among them: let them land before
   // the listener closes (a datagram read by a closing listener keeps it alive).
   std::this_thread::sleep_for(200ms);
   FECSocket_Close(l);
   FECHost_StopPollThread(host);
   FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
   FECHost_Destroy(host);

   const std::string fields =
       peerOutput("tshark -r " + shellQuote(capture) + " -Y 'udp.port == " +
                  std::to_string(ntohs(bound.sin_port)) +
                  "' -T fields -e udp.srcport -e udp.payload 2>/dev/null");
   std::istringstream lines(fields);
   std::string line;
   struct Side {
      bool haveNumber = false;
      uint32_t lastNumber = 0;
      uint32_t highestDataSeq = 0;
      bool haveData = false;
   };
   std::map<std::string, Side> sides;
   int datagrams = 0, repairs = 0, empties = 0;
   while (std::getline(lines, line)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) {
         continue;
      }
      const std::vector<uint8_t> d = unhex(line.substr(tab + 1));
      ASSERT_GE(d.size(), kFECDatagramOverhead);
      FECMessageHeader h;
      FECMessageHeader_Decode(d.data() + kFECTrailerBytes, kFECHeaderBytes, &h);
      EXPECT_EQ(d[kFECTrailerBytes + 16] >> 6, 0) << "w4 reserved bits";
      EXPECT_EQ((d[kFECTrailerBytes + 20] >> 2) & 7, 0) << "w5 reserved bits";
      EXPECT_LE(h.window, 512u);
      Side &side = sides[line.substr(0, tab)];
      datagrams++;
      if (h.flags & (FEC_FLAG_SYN | FEC_FLAG_RST)) {
         side.haveNumber = true;
         side.lastNumber = h.packetNumber;
         continue;
      }
      if (h.count == 0) {
         empties++;
         if (side.haveNumber) {
            EXPECT_EQ(h.packetNumber, side.lastNumber) << "empty packets repeat the number";
         }
      } else {
         if (side.haveNumber) {
            EXPECT_EQ(h.packetNumber, side.lastNumber + 1) << "each data or repair takes the next\n"
                                                           << captureLog;
         }
         side.lastNumber = h.packetNumber;
         side.haveNumber = true;
         if (h.count == 1 && (!side.haveData || FECSeq_Before(side.highestDataSeq, h.seq))) {
            side.highestDataSeq = h.seq;
            side.haveData = true;
         }
         if (h.count >= 2) {
            repairs++;
            // A repair covers every unacknowledged packet: from sndUna to the newest one sent.
            EXPECT_EQ(FECSeq_Add(h.seq, h.count - 1), side.highestDataSeq) << captureLog;
            EXPECT_EQ(h.seq, FECSeq_Add(h.seq, -static_cast<int64_t>(h.unackedOffset)));
         }
      }
   }
   EXPECT_GT(datagrams, 1000);
   EXPECT_GT(repairs, 0);
   EXPECT_GT(empties, 0);
   system(("rm -rf " + shellQuote(dir)).c_str());
}

} // namespace
