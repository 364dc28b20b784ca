// Tolm datagrams through the real UDP relay (packetFerry in its second protocol version), which
// checks the keyed hash over bytes 16 to the end: datagrams signed here pass a label keyed with the
// same key and a flipped bit is dropped; the relay's own signatures validate here.
#include "fecDatagram.h"
#include "fecHostSocket.h"
#include "fecMessageHeader.h"
#include "fecMessageHmac.h"
#include "ferryProcess.h"
#include "loopbackV4.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs a relay process between a client and a server socket on loopback and checks the signatures
// in both directions. The test configures the relay by text commands, then sends three signed
// datagrams upstream, the second of them altered after signing. The server learns the relay's
// upstream address from what it receives and answers there, and the client validates the signature
// on the answer. Each digest runs the whole exchange once.
int udpSocket(sockaddr_in *bound)
{
   const int fd = FECHostSocket_Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, -1);
   EXPECT_TRUE(BindLoopbackV4(fd, bound));
   return fd;
}

// A port that was free a moment ago (the relay reports only the port it was given).
uint16_t freePort()
{
   sockaddr_in a;
   const int fd = udpSocket(&a);
   close(fd);
   return ntohs(a.sin_port);
}

// An empty vector stands for a timeout or a failed read. On a timeout `source` is left untouched,
// so an address from an earlier call survives.
std::vector<uint8_t> receive(int fd, int timeoutMs, sockaddr_in *source = nullptr)
{
   pollfd p = {fd, POLLIN, 0};
   if (poll(&p, 1, timeoutMs) <= 0) {
      return {};
   }
   std::vector<uint8_t> buf(4096);
   sockaddr_in from;
   socklen_t len = sizeof from;
   const ssize_t n =
       recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
   buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
   if (source != nullptr) {
      *source = from;
   }
   return buf;
}

// Two digits per byte with leading zeros, so 0x0a becomes "0a" and a 24-byte key 48 characters; b
// holds the two digits and the terminator.
std::string hex(const std::vector<uint8_t> &v)
{
   std::string s;
   char b[3];
   for (uint8_t x : v) {
      snprintf(b, sizeof b, "%02x", x);
      s += b;
   }
   return s;
}

// One digest in both spellings: the value setKey takes and the word the relay's command takes.
struct AlgoCase {
   uint32_t algo;
   const char *ferryName;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const AlgoCase &c, std::ostream *os)
{
   *os << c.ferryName;
}

class FECFerryTest : public ::testing::TestWithParam<AlgoCase> {};

TEST_P(FECFerryTest, RelayChecksTrailerBothWays)
{
   const AlgoCase &c = GetParam();
   constexpr uint32_t kLabel = 0x00001f40;
   // Seeded from the digest, so each case has its own keys and payload and a failing run can be
   // repeated with the same bytes.
   std::mt19937 rng(c.algo + 5);
   // Separate keys of different lengths for the two directions; the final check relies on them
   // being different.
   std::vector<uint8_t> keyIn(24), keyOut(20);
   for (auto &b : keyIn) {
      b = static_cast<uint8_t>(rng());
   }
   for (auto &b : keyOut) {
      b = static_cast<uint8_t>(rng());
   }

   Ferry ferry("udpv2");
   ASSERT_TRUE(ferry.waitFor("Created periodic task [FlowCleanUpTask]"));
   const uint16_t relayPort = freePort();
   ferry.command("start addr 127.0.0.1 port " + std::to_string(relayPort));
   ASSERT_TRUE(ferry.waitFor("Downstream endpoint socket bound:"));
   sockaddr_in serverAddr;
   const int server = udpSocket(&serverAddr);
   char line[512];
   // The key for arriving datagrams is the one the client signs with; the key for departing ones
   // is what the client validates the answer with. Label and upstream label are equal, in line
   // with the check below that the header arrives unchanged.
   snprintf(line, sizeof line,
            "set label 0x%08x up_label 0x%08x up_ip 127.0.0.1 up_port %u down_in_key %s "
            "down_in_algo %s "
            "down_out_key %s down_out_algo %s",
            kLabel, kLabel, ntohs(serverAddr.sin_port), hex(keyIn).c_str(), c.ferryName,
            hex(keyOut).c_str(), c.ferryName);
   ferry.command(line);
   // Waiting for the answer to this later command holds back the first datagram until the relay
   // has responded after being given the label.
   ferry.command("stats");
   ASSERT_TRUE(ferry.waitFor("Downstream Stats:", true));

   FECHmacState signer;
   ASSERT_TRUE(signer.setKey(keyIn.data(), keyIn.size(), c.algo));
   sockaddr_in clientAddr;
   const int client = udpSocket(&clientAddr);
   const sockaddr_in relay = LoopbackV4(relayPort);

   FECMessageHeader h = {};
   h.connectionId = kLabel;
   h.seq = 1000;
   h.count = 1;
   h.ack = 77;
   h.window = 512;
   h.flags = FEC_FLAG_ACK;
   h.packetNumber = 0xdeadbeef;
   uint8_t header[kFECHeaderBytes];
   std::vector<uint8_t> payload(300);
   for (auto &b : payload) {
      b = static_cast<uint8_t>(rng());
   }
   sockaddr_in upstreamFrom = {};
   for (int round = 0; round < 3; round++) {
      // Every round signs a different header: the first carries 0xdeadbef0, the next 0xdeadbef1.
      h.packetNumber++;
      FECMessageHeader_Pack(header, sizeof header, &h);
      uint8_t trailer[64];
      size_t trailerLength;
      FECMessageData_ConstructHMAC(&signer, header, sizeof header, payload.data(), payload.size(),
                                   trailer, &trailerLength);
      // The altered datagram sits between two good ones, so the last round also shows that the
      // relay goes on forwarding after a drop.
      const bool flip = round == 1;
      if (flip) {
         payload[17] ^= 0x04; // after signing: the relay must drop it
      }
      ASSERT_TRUE(FECDatagram_Emit(client, reinterpret_cast<const sockaddr *>(&relay), sizeof relay,
                                   nullptr, -1, trailer, header, payload.data(), payload.size()));
      // Silence is the expected result for the altered datagram, so that wait is short; a good one
      // gets 3 seconds.
      const std::vector<uint8_t> up = receive(server, flip ? 300 : 3000, &upstreamFrom);
      if (flip) {
         EXPECT_TRUE(up.empty()) << "a flipped bit passed the relay";
         payload[17] ^= 0x04;
         continue;
      }
      ASSERT_EQ(up.size(), kFECDatagramOverhead + payload.size());
      // Only header and payload are compared; the trailer is left out.
      EXPECT_EQ(0, memcmp(up.data() + kFECTrailerBytes, header, sizeof header));
      EXPECT_EQ(0, memcmp(up.data() + kFECDatagramOverhead, payload.data(), payload.size()));
   }

   // The server's answer, sent back to the relay's upstream address, comes back signed with the
   // outgoing key; it validates under that key only.
   uint8_t answer[kFECDatagramOverhead + 8] = {};
   // The answer's trailer stays all zero, so the server signs nothing and a valid signature at the
   // client can only have been put in by the relay.
   h.connectionId = 0;
   FECMessageHeader_Pack(answer + kFECTrailerBytes, kFECHeaderBytes, &h);
   memcpy(answer + kFECDatagramOverhead, "answer!!", 8);
   ASSERT_EQ(sendto(server, answer, sizeof answer, 0, reinterpret_cast<sockaddr *>(&upstreamFrom),
                    sizeof upstreamFrom),
             static_cast<ssize_t>(sizeof answer));
   const std::vector<uint8_t> down = receive(client, 3000);
   // Same size as sent: the signature takes the place of the zero trailer and adds no bytes.
   ASSERT_EQ(down.size(), sizeof answer);
   FECHmacState verifier, stranger;
   ASSERT_TRUE(verifier.setKey(keyOut.data(), keyOut.size(), c.algo));
   // Holds the key of the other direction. Its rejection shows that the relay signed with the
   // outgoing key and that validation does depend on the key.
   ASSERT_TRUE(stranger.setKey(keyIn.data(), keyIn.size(), c.algo));
   EXPECT_TRUE(FECMessageData_ValidateHMAC(&verifier, down.data(), down.size()));
   EXPECT_FALSE(FECMessageData_ValidateHMAC(&stranger, down.data(), down.size()));
   EXPECT_EQ(0, memcmp(down.data() + kFECDatagramOverhead, "answer!!", 8));
   close(client);
   close(server);
}

// The name generator makes the digest part of the test name, in place of an index.
INSTANTIATE_TEST_SUITE_P(Digests, FECFerryTest,
                         ::testing::Values(AlgoCase{FEC_HMAC_SHA1, "sha1"},
                                           AlgoCase{FEC_HMAC_SHA256, "sha256"}),
                         [](const ::testing::TestParamInfo<AlgoCase> &i) {
                            return std::string(i.param.ferryName);
                         });

} // namespace
