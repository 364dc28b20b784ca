// The receive workers' handler on real loopback sockets: one call takes a batch of display-server
// datagrams and settles each under the single-datagram rules (counters, lines, re-signing,
// order), re-arms a drained socket, and ends a batch at a send that deletes the endpoint.

#include "endpointSockets.h"
#include "ferryTestLog.h"
#include "forwarding.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kLabel = 0x2a00;
constexpr uint32_t kDownLabel = 0x52;
const uint8_t kInKey[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kOutKey[] = {90, 91, 92, 93, 94, 95, 96, 97, 98, 99};

HmacInfo sha256Key(const uint8_t *key, size_t n)
{
   HmacInfo info;
   info.key.assign(key, n);
   info.algo = "sha256";
   info.algofunc = HmacDigest::Sha256;
   return info;
}

int loopbackUdp(sockaddr_in &addr)
{
   int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
   addr = sockaddr_in{};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
   socklen_t len = sizeof addr;
   getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
   return fd;
}

IPAddrInfo addressOf(const sockaddr_in &addr)
{
   return IPAddrInfo(reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
}

// One label's upstream endpoint with its display server, a client behind the downstream
// socket, an intruder, and the poll loop's control pair.
class UpstreamRecvTest : public ::testing::TestWithParam<uint32_t> {
 protected:
   void SetUp() override
   {
      layout = UdpHeaderLayout::forVersion(GetParam());
      ctx = std::make_shared<UFwdForwarderContext>(GetParam());
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pollPair), 0);
      ctx->pollCtlFd = pollPair[0];
      server = loopbackUdp(serverAddr);
      client = loopbackUdp(clientAddr);
      intruder = loopbackUdp(intruderAddr);
      sockaddr_in dsAddr;
      int dsFd = loopbackUdp(dsAddr);
      std::atomic_store(
          &ctx->downstreamEndpoint,
          std::make_shared<UFwdEndpointDescriptor>(
              0, dsFd, dsFd, FlowDesc{}, [](int rd, int wr) { closeEndpointSockets(rd, wr); }));
      FlowDesc desc;
      desc.label = kLabel;
      desc.up.peerAddr = addressOf(serverAddr);
      desc.up.inHmac = sha256Key(kInKey, sizeof kInKey);
      desc.down.label = kDownLabel;
      desc.down.outHmac = sha256Key(kOutKey, sizeof kOutKey);
      ctx->endpointMgr->flowDescs[kLabel] = desc;
      ep = ctx->endpointMgr->createEndpoint(
          kLabel, [](int rd, int wr) { endpointSocketDestructor(rd, wr, -1); });
      ASSERT_TRUE(ep);
      ep->flowDesc.down.peerAddr = addressOf(clientAddr);
      // The kernel would bind it with its first send up.
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(ep->rdsockfd, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
      socklen_t len = sizeof epAddr;
      getsockname(ep->rdsockfd, reinterpret_cast<sockaddr *>(&epAddr), &len);
   }
   void TearDown() override
   {
      ep.reset();
      ctx.reset();
      for (int fd : {server, client, intruder, pollPair[0], pollPair[1]}) {
         close(fd);
      }
   }

   // A datagram with label and payload, signed with key unless it is null.
   std::vector<uint8_t> build(uint32_t label, const std::string &payload, const HmacInfo *key)
   {
      std::vector<uint8_t> d(layout.headerSize, 0);
      if (layout.version == 1) {
         d[layout.lengthOffset + 1] = static_cast<uint8_t>(layout.headerSize);
      }
      d.insert(d.end(), payload.begin(), payload.end());
      layout.writeLabel(label, d.data());
      if (key != nullptr) {
         HmacInfo signer = *key;
         layout.writeHmac(static_cast<uint16_t>(layout.headerSize), static_cast<uint32_t>(d.size()),
                          d.data(), signer);
      }
      return d;
   }
   // Loopback delivery can be deferred to the kernel's softirq thread under load, and then
   // reorder across CPUs: each datagram is waited for in the endpoint's queue before the next.
   void sendFrom(int fd, const std::vector<uint8_t> &d)
   {
      const uint32_t before = queuedBytes();
      ASSERT_EQ(
          sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&epAddr), sizeof epAddr),
          static_cast<ssize_t>(d.size()));
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (queuedBytes() == before && std::chrono::steady_clock::now() < end) {
         poll(nullptr, 0, 1);
      }
   }
   uint32_t queuedBytes()
   {
      uint32_t mem[SK_MEMINFO_VARS] = {};
      socklen_t len = sizeof mem;
      getsockopt(ep->rdsockfd, SOL_SOCKET, SO_MEMINFO, mem, &len);
      return mem[SK_MEMINFO_RMEM_ALLOC];
   }
   // The payloads that reach the client, each checked for the down label and signature.
   std::vector<std::string> clientGets()
   {
      std::vector<std::string> got;
      uint8_t buf[4096];
      HmacInfo check = sha256Key(kOutKey, sizeof kOutKey);
      pollfd p{client, POLLIN, 0};
      while (poll(&p, 1, 100) > 0) {
         ssize_t n = recv(client, buf, sizeof buf, 0);
         if (n <= 0) {
            break;
         }
         uint32_t label = 0;
         uint16_t offset = 0;
         EXPECT_TRUE(layout.parseHeader(buf, static_cast<uint32_t>(n), label, offset));
         EXPECT_EQ(label, kDownLabel);
         EXPECT_TRUE(layout.checkHmac(check, offset, static_cast<uint32_t>(n), buf));
         got.emplace_back(reinterpret_cast<char *>(buf) + offset, n - offset);
      }
      return got;
   }
   // The operations of the control messages the handler sent to the poll loop.
   std::vector<int32_t> pollOps()
   {
      std::vector<int32_t> ops;
      uint8_t msg[16];
      while (recv(pollPair[1], msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg)) {
         int32_t op;
         memcpy(&op, msg, sizeof op);
         ops.push_back(op);
      }
      return ops;
   }
   int handle(bool &more)
   {
      more = true;
      return upstreamSocketRecv(ep->rdsockfd, more, ctx->pollCtlFd, ctx);
   }

   UdpHeaderLayout layout = UdpHeaderLayout::forVersion(2);
   std::shared_ptr<UFwdForwarderContext> ctx;
   EndpointManager::EndpointRef ep;
   int pollPair[2] = {-1, -1};
   int server = -1, client = -1, intruder = -1;
   sockaddr_in serverAddr{}, clientAddr{}, intruderAddr{}, epAddr{};
   HmacInfo inKey = sha256Key(kInKey, sizeof kInKey);
};

TEST_P(UpstreamRecvTest, MixedBatchSettlesEachDatagramInOrder)
{
   HmacInfo wrong = sha256Key(kOutKey, sizeof kOutKey);
   struct Case {
      int from;       // 0 server, 1 intruder
      uint32_t label; // in the header
      std::string payload;
      const HmacInfo *key;
      bool forwarded;
   };
   const std::vector<Case> cases = {
       {0, 0, std::string(300, 'a'), &inKey, true},
       {0, 0x99, std::string(300, 'b'), &inKey, true}, // another flow's label: warned, forwarded
       {0, 0, std::string(300, 'c'), &wrong, false},   // bad HMAC
       {1, 0, std::string(300, 'd'), &inKey, false},   // not the display server
       {0, 0, std::string(300, 'e'), &inKey, true},
       {0, 0, std::string(17, 'f'), &inKey, true}, // shorter last of a run
       {0, kLabel, std::string(1000, 'g'), &inKey, true},
   };
   std::vector<std::string> want;
   for (const Case &c : cases) {
      sendFrom(c.from == 0 ? server : intruder, build(c.label, c.payload, c.key));
      if (c.forwarded) {
         want.push_back(c.payload);
      }
   }
   sendFrom(server, std::vector<uint8_t>(layout.headerSize - 1)); // short header
   sendFrom(server, std::vector<uint8_t>());                      // empty
   sendFrom(server, std::vector<uint8_t>(2049));                  // truncated
   sendFrom(server, build(0, "last", &inKey));
   want.push_back("last");
   const int received = static_cast<int>(cases.size()) + 3; // the truncated one not counted

   bool more;
   int got = 0;
   std::string log = capturedLog([&] { got = handle(more); });
   EXPECT_EQ(got, received);
   EXPECT_TRUE(more);
   EXPECT_EQ(clientGets(), want);
   EXPECT_EQ(ep->RxDg.load(), static_cast<uint64_t>(received));
   EXPECT_EQ(ep->RxDgError.load(), 5u);
   EXPECT_EQ(ep->DnTxDg.load(), want.size());
   EXPECT_EQ(ep->DnTxDgDropped.load(), 0u);
   EXPECT_NE(log.find("Endpoint of label 10752 received packet with mismatched label 153"),
             std::string::npos)
       << log;
   EXPECT_NE(log.find("Endpoint of label 10752 dropped a datagram from a source other than"),
             std::string::npos)
       << log;
   EXPECT_TRUE(pollOps().empty());

   // Drained: the next call re-arms the descriptor and lets it go.
   EXPECT_EQ(handle(more), 0);
   EXPECT_FALSE(more);
   EXPECT_EQ(pollOps(), std::vector<int32_t>{3});
}

TEST_P(UpstreamRecvTest, LongQueueGoesInBatches)
{
   // Runs of one size go out as one segmentation send, mixed sizes datagram by datagram.
   for (bool oneSize : {true, false}) {
      std::vector<std::string> want;
      for (int i = 0; i < 40; i++) {
         std::string payload = "datagram " + std::to_string(i + 10);
         payload.resize(oneSize || i % 9 != 0 ? 200 : 3, '.');
         want.push_back(payload);
         sendFrom(server, build(0, payload, &inKey));
      }
      bool more;
      EXPECT_EQ(handle(more), 32);
      EXPECT_TRUE(more);
      EXPECT_EQ(handle(more), 8);
      EXPECT_TRUE(more);
      EXPECT_EQ(clientGets(), want) << "one size: " << oneSize;
   }
   EXPECT_EQ(ep->DnTxDg.load(), 80u);
   EXPECT_EQ(ep->RxDg.load(), 80u);
}

TEST_P(UpstreamRecvTest, WithoutListenerEveryForwardIsDropped)
{
   std::atomic_store(&ctx->downstreamEndpoint, std::shared_ptr<UFwdEndpointDescriptor>());
   for (int i = 0; i < 3; i++) {
      sendFrom(server, build(0, "x", &inKey));
   }
   sendFrom(server, build(0, "forged", nullptr));
   bool more;
   EXPECT_EQ(handle(more), 4);
   EXPECT_TRUE(more);
   EXPECT_EQ(ep->DnTxDgDropped.load(), 3u);
   EXPECT_EQ(ep->RxDgError.load(), 1u);
   EXPECT_EQ(ep->DnTxDg.load(), 0u);
}

TEST_P(UpstreamRecvTest, DeletingSendEndsTheBatch)
{
   // Sending to the broadcast address without SO_BROADCAST fails with EACCES, which deletes.
   sockaddr_in broadcast = clientAddr;
   broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
   ep->flowDesc.down.peerAddr = addressOf(broadcast);
   sendFrom(server, build(0, "forged", nullptr));
   sendFrom(server, build(0, std::string(100, 'x'), &inKey));
   sendFrom(server, build(0x77, std::string(100, 'y'), &inKey)); // never settled
   sendFrom(server, build(0, std::string(100, 'z'), &inKey));
   bool more;
   int got = 0;
   std::string log = capturedLog([&] { got = handle(more); });
   EXPECT_EQ(got, 2);
   EXPECT_FALSE(more);
   EXPECT_FALSE(ctx->endpointMgr->findEndpointByLabel(kLabel));
   EXPECT_EQ(ep->DnTxDgDropped.load(), 1u);
   EXPECT_EQ(ep->DnTxDg.load(), 0u);
   EXPECT_NE(log.find("UP_TO_DOWN_SEND: network error on upstream endpoint of label 0x2a00/10752, "
                      "errno 13 (Permission denied). Endpoint Deleted"),
             std::string::npos)
       << log;
   EXPECT_EQ(log.find("mismatched label"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(HeaderVersions, UpstreamRecvTest, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t> &p) {
                            return "V" + std::to_string(p.param);
                         });

} // namespace
