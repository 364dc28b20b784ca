// The bandwidth-estimating socket over a scripted transport: wrap refusals, the slots on a closed
// socket, the unit format as it goes out (flags, batching of acknowledgements, probes) and as it
// comes in (split headers, random segmentation), delivery with an owner that stops reading,
// the send window, close and the keepalive time-out.
#include "asyncBweSocketInt.h"
#include "bweStubTransport.h"

#include "vlkPoll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Owner {
   std::vector<uint8_t> got;
   std::vector<int> errors;
   std::vector<std::pair<void *, int>> sent;
   uint8_t buf[8192];
   int bufLen = sizeof buf;
   bool exact = false;
   int stopAfter = -1; /* cancel the receive once this many bytes arrived */
};

void ownerRecv(void *buf, int len, AsyncSocket *asock, void *cd)
{
   auto *o = static_cast<Owner *>(cd);
   const auto *p = static_cast<const uint8_t *>(buf);
   o->got.insert(o->got.end(), p, p + len);
   if (o->stopAfter >= 0 && static_cast<int>(o->got.size()) >= o->stopAfter) {
      o->stopAfter = -1;
      AsyncSocket_CancelRecvEx(asock, nullptr, nullptr, nullptr, true);
   }
}

void ownerError(int error, AsyncSocket *, void *cd)
{
   static_cast<Owner *>(cd)->errors.push_back(error);
}

void ownerSent(void *buf, int len, AsyncSocket *, void *cd)
{
   static_cast<Owner *>(cd)->sent.emplace_back(buf, len);
}

std::vector<uint8_t> bytes(size_t n, uint32_t seed)
{
   std::vector<uint8_t> v(n);
   std::mt19937 rng(seed);
   for (uint8_t &b : v) {
      b = static_cast<uint8_t>(rng());
   }
   return v;
}

class BweSocketTest : public testing::Test {
 protected:
   void SetUp() override
   {
      Poll_InitDefault();
      stub = BweStubTransport::create();
   }
   void TearDown() override
   {
      if (sock != nullptr) {
         AsyncSocket_Close(sock);
      } else if (stub != nullptr) {
         AsyncSocket_Close(&stub->base);
      }
      Poll_Exit();
   }
   AsyncSocket *wrap(const AsyncBweSocketOptionsStatic *o = nullptr)
   {
      sock = AsyncSocket_BweWrap(&stub->base, o);
      if (sock != nullptr) {
         AsyncSocket_SetErrorFn(sock, ownerError, &owner);
      }
      return sock;
   }
   AsyncBweSocket *bwe() { return bweSocket(sock); }
   int startReading()
   {
      return owner.exact ? AsyncSocket_Recv(sock, owner.buf, owner.bufLen, ownerRecv, &owner)
                         : AsyncSocket_RecvPartial(sock, owner.buf, owner.bufLen, ownerRecv,
                                                   &owner);
   }
   static void pass(int us = 0) { Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, us); }
   template <typename Done> static bool loopUntil(Done done, int maxMs = 5000)
   {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
      while (!done()) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         pass(2000);
      }
      return true;
   }
   std::vector<BweWireUnit> units() const { return bweDecodeUnits(stub->wire); }
   std::vector<uint32_t> ackCounts() const
   {
      std::vector<uint32_t> counts;
      for (const BweWireUnit &u : units()) {
         if (u.ack()) {
            counts.push_back(u.count());
         }
      }
      return counts;
   }

   BweStubTransport *stub = nullptr;
   AsyncSocket *sock = nullptr;
   Owner owner;
};

struct WrapCase {
   const char *name;
   double interval, timeout, stats;
   uint32_t pktSize;
   bool ok;
};

void PrintTo(const WrapCase &c, std::ostream *os)
{
   *os << c.name;
}

class BweWrapOptionsTest : public BweSocketTest, public testing::WithParamInterface<WrapCase> {};

TEST_P(BweWrapOptionsTest, RulesAtWrap)
{
   const WrapCase &c = GetParam();
   AsyncBweSocketOptionsStatic o = AsyncBweSocketOptionsStatic_CreateDefault();
   o.keepAliveInterval = c.interval;
   o.keepAliveTimeout = c.timeout;
   o.statsLogInterval = c.stats;
   o.pktSize = c.pktSize;
   EXPECT_EQ(wrap(&o) != nullptr, c.ok);
   if (!c.ok) {
      // Refused: the transport is the caller's, untouched.
      EXPECT_EQ(stub->base.errorFn, nullptr);
      EXPECT_EQ(AsyncSocket_GetState(&stub->base), ASOCKSTATE_CONNECTED);
   }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BweWrapOptionsTest,
    testing::Values(WrapCase{"defaults", 20, 0, 60, 1210, true},
                    WrapCase{"listener", 20, 40, 60, 1210, true},
                    WrapCase{"allOff", 0, 0, 0, 1, true},
                    WrapCase{"intervalTooShort", 19.9, 0, 60, 1210, false},
                    WrapCase{"timeoutUnderTwiceInterval", 20, 30, 60, 1210, false},
                    WrapCase{"statsTooOften", 20, 0, 0.5, 1210, false},
                    WrapCase{"pktSizeZero", 20, 0, 60, 0, false},
                    WrapCase{"pktSizeLargest", 20, 0, 60, 4095, true},
                    WrapCase{"pktSizeTooLarge", 20, 0, 60, 4096, false}),
    [](const testing::TestParamInfo<WrapCase> &i) { return std::string(i.param.name); });

TEST_F(BweSocketTest, WrapRefusesMissingUnconnectedOrReadingTransports)
{
   EXPECT_EQ(AsyncSocket_BweWrap(nullptr, nullptr), nullptr);
   stub->base.state = ASOCKSTATE_CONNECTING;
   EXPECT_EQ(wrap(), nullptr);
   stub->base.state = ASOCKSTATE_CONNECTED;
   uint8_t buf[16];
   AsyncSocket_SetErrorFn(&stub->base, ownerError, &owner);
   ASSERT_EQ(AsyncSocket_RecvPartial(&stub->base, buf, sizeof buf, ownerRecv, &owner), 0);
   EXPECT_EQ(wrap(), nullptr);
   AsyncSocket_CancelRecv(&stub->base, nullptr, nullptr, nullptr);
   ASSERT_NE(wrap(), nullptr);
   EXPECT_EQ(AsyncSocket_GetState(sock), ASOCKSTATE_CONNECTED);
   EXPECT_EQ(stub->base.pollParams.lock, sock->pollParams.lock);
}

TEST_F(BweSocketTest, SlotsOfAClosedSocket)
{
   ASSERT_NE(wrap(), nullptr);
   EXPECT_EQ(AsyncSocket_GetPort(sock), 4242);
   AsyncSocketAddRef(sock);
   EXPECT_EQ(AsyncSocket_Close(sock), 0);
   char *text = nullptr;
   uint8_t one = 1;
   int len = 1;
   EXPECT_EQ(AsyncSocket_GetState(sock), ASOCKSTATE_CLOSED);
   EXPECT_EQ(AsyncSocket_GetPort(sock), 2147483647);
   EXPECT_EQ(AsyncSocket_GetFd(sock), -1);
   EXPECT_EQ(AsyncSocket_GetGenericErrno(sock), ASOCKERR_CLOSED);
   EXPECT_EQ(AsyncSocket_GetRemoteIPStr(sock, &text), ASOCKERR_CLOSED);
   EXPECT_EQ(AsyncSocket_GetINETIPStr(sock, 0, &text), ASOCKERR_CLOSED);
   EXPECT_EQ(AsyncSocket_SetOption(sock, 1001, 0, &one, 1), ASOCKERR_CLOSED);
   EXPECT_EQ(AsyncSocket_GetOption(sock, 1001, 0, &one, &len), ASOCKERR_CLOSED);
   EXPECT_EQ(AsyncSocket_SetCloseOptions(sock, 2000, nullptr), ASOCKERR_CLOSED);
   EXPECT_EQ(AsyncSocket_GetWebSocketError(sock), ASOCKERR_CLOSED);
   EXPECT_EQ(AsyncSocket_GetWebSocketURI(sock), nullptr);
   EXPECT_EQ(AsyncSocket_Send(sock, &one, 1, ownerSent, &owner), ASOCKERR_NOTCONNECTED);
   EXPECT_EQ(AsyncSocket_Recv(sock, &one, 1, ownerRecv, &owner), ASOCKERR_NOTCONNECTED);
   EXPECT_EQ(AsyncSocket_IsSendBufferFull(sock), ASOCKERR_NOTCONNECTED);
   AsyncSocketNetworkStats stats;
   EXPECT_EQ(AsyncSocket_GetNetworkStats(sock, &stats), ASOCKERR_NOTCONNECTED);
   EXPECT_EQ(AsyncSocket_Close(sock), ASOCKERR_CLOSED);
   AsyncSocketRelease(sock);
   sock = nullptr;
   stub = nullptr; /* closed and freed with the wrapper */
}

TEST_F(BweSocketTest, BeforeTheFirstReceiveUnitsCarryNoFlags)
{
   ASSERT_NE(wrap(), nullptr);
   AsyncSocketNetworkStats stats;
   ASSERT_EQ(AsyncSocket_GetNetworkStats(sock, &stats), 0);
   EXPECT_EQ(stats.capacityBytes, 2147483647u);
   EXPECT_EQ(stats.inflightBytes, 0u);
   EXPECT_EQ(BweSocketGetSendWindow(bwe()), 4294967295u);

   std::vector<uint8_t> data = bytes(5000, 1);
   ASSERT_EQ(AsyncSocket_Send(sock, data.data(), 5000, ownerSent, &owner), 0);
   EXPECT_EQ(AsyncBweSocketGetSendBufBytes(sock), 5000);
   EXPECT_EQ(AsyncSocket_IsSendBufferFull(sock), 1);
   ASSERT_TRUE(loopUntil([&] { return !owner.sent.empty(); }));
   EXPECT_EQ(owner.sent[0].second, 5000);
   std::vector<uint8_t> payload;
   for (const BweWireUnit &u : units()) {
      EXPECT_FALSE(u.ack());
      EXPECT_EQ(u.header & 0xf000, 0) << std::hex << u.header;
      EXPECT_LE(u.length(), kBwePacketBytes);
      payload.insert(payload.end(), u.payload.begin(), u.payload.end());
   }
   EXPECT_EQ(payload, data);
   EXPECT_EQ(bwe()->est.nextSeq, 0u);
}

TEST_F(BweSocketTest, OnceReadingEveryDataUnitIsAPacket)
{
   ASSERT_NE(wrap(), nullptr);
   ASSERT_EQ(startReading(), 0);
   EXPECT_TRUE(stub->recvArmed());
   std::vector<uint8_t> data = bytes(5000, 2);
   ASSERT_EQ(AsyncSocket_Send(sock, data.data(), 5000, ownerSent, &owner), 0);
   ASSERT_TRUE(loopUntil([&] { return !owner.sent.empty(); }));
   std::vector<uint8_t> payload;
   uint32_t packets = 0;
   for (const BweWireUnit &u : units()) {
      ASSERT_FALSE(u.ack());
      EXPECT_TRUE(u.ackRequest());
      EXPECT_GT(u.length(), 0u);
      EXPECT_LE(u.length(), kBwePacketBytes);
      payload.insert(payload.end(), u.payload.begin(), u.payload.end());
      packets++;
   }
   EXPECT_EQ(payload, data);
   EXPECT_EQ(bwe()->est.nextSeq, packets);
   EXPECT_EQ(bwe()->est.packetsInFlight, packets);
   AsyncSocketNetworkStats stats;
   ASSERT_EQ(AsyncSocket_GetNetworkStats(sock, &stats), 0);
   EXPECT_EQ(stats.inflightBytes, 5000u);
}

TEST_F(BweSocketTest, AHeaderByteAloneIsHeldForTheNextRead)
{
   ASSERT_NE(wrap(), nullptr);
   ASSERT_EQ(startReading(), 0);
   std::vector<uint8_t> unit;
   const std::vector<uint8_t> body = bytes(700, 3);
   bwePutUnit(&unit, static_cast<uint16_t>(kBweUnitAckRequest | 700), body);
   ASSERT_TRUE(stub->feed(unit.data(), 1));
   EXPECT_TRUE(owner.got.empty());
   ASSERT_TRUE(stub->feed(unit.data() + 1, 300));
   ASSERT_TRUE(stub->feed(unit.data() + 301, unit.size() - 301));
   EXPECT_EQ(owner.got, body);
   ASSERT_TRUE(loopUntil([&] { return !ackCounts().empty(); }));
   EXPECT_EQ(ackCounts(), std::vector<uint32_t>{1});
}

TEST_F(BweSocketTest, ThreeHundredAcksGoOutAs255And45)
{
   ASSERT_NE(wrap(), nullptr);
   ASSERT_EQ(startReading(), 0);
   std::vector<uint8_t> stream;
   for (int i = 0; i < 300; i++) {
      bwePutUnit(&stream, static_cast<uint16_t>(kBweUnitAckRequest | 1),
                 {static_cast<uint8_t>(i)});
   }
   ASSERT_TRUE(stub->feed(stream));
   ASSERT_EQ(owner.got.size(), 300u);
   ASSERT_TRUE(loopUntil([&] { return ackCounts().size() >= 2; }));
   EXPECT_EQ(ackCounts(), (std::vector<uint32_t>{255, 45}));
}

TEST_F(BweSocketTest, FewAcksWaitForTheDelayedAck)
{
   ASSERT_NE(wrap(), nullptr);
   ASSERT_EQ(startReading(), 0);
   std::vector<uint8_t> stream;
   for (int i = 0; i < 3; i++) {
      bwePutUnit(&stream, static_cast<uint16_t>(kBweUnitAckRequest | 10), bytes(10, 4));
   }
   ASSERT_TRUE(stub->feed(stream));
   EXPECT_TRUE(stub->wire.empty()); /* held back, not answered inside the read */
   ASSERT_TRUE(loopUntil([&] { return !ackCounts().empty(); }));
   EXPECT_EQ(ackCounts(), std::vector<uint32_t>{3});
}

TEST_F(BweSocketTest, AProbeIsAnsweredWithCountZeroAndOurFlags)
{
   ASSERT_NE(wrap(), nullptr);
   ASSERT_EQ(startReading(), 0);
   bwe()->est.probing = true;
   bwe()->est.atDepth = true;
   std::vector<uint8_t> probe;
   bwePutUnit(&probe, kBweUnitAckRequest);
   ASSERT_TRUE(stub->feed(probe));
   // Probe acknowledgements are not delayed.
   ASSERT_EQ(units().size(), 1u);
   const BweWireUnit u = units()[0];
   EXPECT_TRUE(u.ack());
   EXPECT_EQ(u.count(), 0u);
   EXPECT_TRUE(u.probing());
   EXPECT_TRUE(u.atDepth());
   // An empty data unit without the request is counted and not answered.
   std::vector<uint8_t> empty;
   bwePutUnit(&empty, 0);
   ASSERT_TRUE(stub->feed(empty));
   for (int i = 0; i < 20; i++) {
      pass(1000);
   }
   EXPECT_EQ(units().size(), 1u);
   EXPECT_TRUE(owner.got.empty());
}

TEST_F(BweSocketTest, LowLatencySendOnAnIdleSocketGoesOutAtOnce)
{
   ASSERT_NE(wrap(), nullptr);
   uint8_t on = 1;
   ASSERT_EQ(AsyncSocket_SetOption(sock, ASYNC_SOCKET_OPTS_LAYER_BASE,
                                   ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE, &on, 1),
             0);
   EXPECT_TRUE(bwe()->lowLatency);
   std::vector<uint8_t> data = bytes(100, 5);
   ASSERT_EQ(AsyncSocket_Send(sock, data.data(), 100, ownerSent, &owner), 0);
   EXPECT_EQ(stub->wire.size(), 102u);
   ASSERT_EQ(owner.sent.size(), 1u);

   uint8_t off = 0;
   ASSERT_EQ(AsyncSocket_SetOption(sock, ASYNC_SOCKET_OPTS_LAYER_BASE,
                                   ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE, &off, 1),
             0);
   ASSERT_EQ(AsyncSocket_Send(sock, data.data(), 100, ownerSent, &owner), 0);
   EXPECT_EQ(stub->wire.size(), 102u); /* waits for the timer */
   ASSERT_TRUE(loopUntil([&] { return owner.sent.size() == 2; }));
   EXPECT_EQ(stub->wire.size(), 204u);
}

TEST_F(BweSocketTest, CloseHandsQueuedAndUnwrittenBuffersBackWithZero)
{
   ASSERT_NE(wrap(), nullptr);
   stub->completeAtOnce = false;
   std::vector<uint8_t> a = bytes(3000, 6), b = bytes(3000, 7), c = bytes(10, 8);
   ASSERT_EQ(AsyncSocket_Send(sock, a.data(), 3000, ownerSent, &owner), 0);
   ASSERT_TRUE(loopUntil([&] { return !stub->pending.empty(); }));
   ASSERT_EQ(AsyncSocket_Send(sock, b.data(), 3000, ownerSent, &owner), 0);
   ASSERT_EQ(AsyncSocket_Send(sock, c.data(), 10, ownerSent, &owner), 0);
   EXPECT_TRUE(owner.sent.empty());
   AsyncSocket_Close(sock);
   sock = nullptr;
   stub = nullptr;
   ASSERT_EQ(owner.sent.size(), 3u);
   for (const auto &s : owner.sent) {
      EXPECT_EQ(s.second, 0);
   }
   EXPECT_EQ(owner.sent[0].first, a.data());
}

TEST_F(BweSocketTest, AcknowledgingMoreThanOutstandingChangesNothing)
{
   ASSERT_NE(wrap(), nullptr);
   ASSERT_EQ(startReading(), 0);
   std::vector<uint8_t> data = bytes(2 * kBwePacketBytes, 9);
   ASSERT_EQ(AsyncSocket_Send(sock, data.data(), static_cast<int>(data.size()), ownerSent, &owner),
             0);
   ASSERT_TRUE(loopUntil([&] { return bwe()->est.nextSeq == 2; }));
   const BweEstimation before = [&] {
      BweEstimation copy;
      copy.sndUna = bwe()->est.sndUna;
      copy.packetsInFlight = bwe()->est.packetsInFlight;
      copy.bytesAcked = bwe()->est.bytesAcked;
      copy.ackedCount = bwe()->est.ackedCount;
      return copy;
   }();
   std::vector<uint8_t> ack;
   bwePutUnit(&ack, static_cast<uint16_t>(kBweUnitAck | 3));
   ASSERT_TRUE(stub->feed(ack));
   EXPECT_EQ(bwe()->est.sndUna, before.sndUna);
   EXPECT_EQ(bwe()->est.packetsInFlight, before.packetsInFlight);
   EXPECT_EQ(bwe()->est.bytesAcked, before.bytesAcked);
   EXPECT_EQ(bwe()->est.ackedCount, before.ackedCount);
   ack.clear();
   bwePutUnit(&ack, static_cast<uint16_t>(kBweUnitAck | 2));
   ASSERT_TRUE(stub->feed(ack));
   EXPECT_EQ(bwe()->est.sndUna, 2u);
   EXPECT_EQ(bwe()->est.packetsInFlight, 0u);
   EXPECT_EQ(bwe()->est.bytesAcked, data.size());
}

TEST_F(BweSocketTest, TheWindowHoldsDataUntilAcksArrive)
{
   ASSERT_NE(wrap(), nullptr);
   ASSERT_EQ(startReading(), 0);
   std::vector<uint8_t> data = bytes(200 * kBwePacketBytes, 10);
   ASSERT_EQ(AsyncSocket_Send(sock, data.data(), static_cast<int>(data.size()), ownerSent, &owner),
             0);
   for (int i = 0; i < 100; i++) {
      pass(1000);
   }
   const uint32_t cwnd = BweSocketCCGetCwnd(bwe());
   const uint32_t firstFlight = bwe()->est.nextSeq;
   EXPECT_GT(firstFlight, 0u);
   // cwnd, stretched while acknowledgements look late (the initial loss estimate is 10 %).
   EXPECT_LE(firstFlight, 2 * cwnd);
   EXPECT_EQ(BweSocketGetSendWindow(bwe()), 0u);
   // Acknowledging in steps lets the rest through, byte-exact.
   ASSERT_TRUE(loopUntil([&] {
      const uint32_t out = bwe()->est.nextSeq - bwe()->est.sndUna;
      if (out > 0) {
         std::vector<uint8_t> ack;
         bwePutUnit(&ack, static_cast<uint16_t>(kBweUnitAck | std::min(out, 255u)));
         stub->feed(ack);
      }
      return !owner.sent.empty();
   }, 10000));
   std::vector<uint8_t> payload;
   for (const BweWireUnit &u : units()) {
      payload.insert(payload.end(), u.payload.begin(), u.payload.end());
   }
   EXPECT_EQ(payload, data);
}

struct Segmentation {
   uint32_t seed;
   bool exact;
   int ownerBuf;
};

void PrintTo(const Segmentation &c, std::ostream *os)
{
   *os << "seed " << c.seed << (c.exact ? " exact " : " partial ") << c.ownerBuf;
}

class BweStreamTest : public BweSocketTest, public testing::WithParamInterface<Segmentation> {};

// Random units in random segments reach the owner byte-exact, with the acknowledgements owed.
TEST_P(BweStreamTest, RandomSegmentsDeliverExactly)
{
   const Segmentation &p = GetParam();
   owner.exact = p.exact;
   owner.bufLen = p.ownerBuf;
   ASSERT_NE(wrap(), nullptr);
   ASSERT_EQ(startReading(), 0);
   std::mt19937 rng(p.seed);
   std::vector<uint8_t> stream, expected;
   uint32_t packets = 0;
   while (expected.size() < 300000) {
      const uint32_t len = rng() % 4096;
      const bool request = rng() % 4 != 0;
      std::vector<uint8_t> body = bytes(len, rng());
      bwePutUnit(&stream, static_cast<uint16_t>((request ? kBweUnitAckRequest : 0) | len), body);
      expected.insert(expected.end(), body.begin(), body.end());
      packets += request && len > 0 ? 1 : 0;
   }
   if (p.exact) {
      const size_t whole = expected.size() / static_cast<size_t>(p.ownerBuf) * p.ownerBuf;
      expected.resize(whole);
   }
   size_t pos = 0;
   while (pos < stream.size()) {
      ASSERT_TRUE(loopUntil([&] { return stub->recvArmed(); }));
      const size_t n = std::min<size_t>(stream.size() - pos, 1 + rng() % 9000);
      ASSERT_TRUE(stub->feed(stream.data() + pos, n));
      pos += n;
   }
   EXPECT_EQ(owner.got, expected);
   uint32_t acked = 0;
   ASSERT_TRUE(loopUntil([&] {
      acked = 0;
      for (uint32_t c : ackCounts()) {
         acked += c;
      }
      return acked == packets;
   }));
   EXPECT_TRUE(owner.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, BweStreamTest,
                         testing::Values(Segmentation{1, false, 8192}, Segmentation{2, false, 1},
                                         Segmentation{3, false, 333}, Segmentation{4, true, 8192},
                                         Segmentation{5, true, 1000}, Segmentation{6, true, 1}));

TEST_F(BweSocketTest, AnOwnerThatStopsReadingStopsTheTransport)
{
   ASSERT_NE(wrap(), nullptr);
   owner.stopAfter = 100;
   owner.bufLen = 100;
   ASSERT_EQ(startReading(), 0);
   std::vector<uint8_t> stream;
   const std::vector<uint8_t> body = bytes(1000, 11);
   bwePutUnit(&stream, static_cast<uint16_t>(kBweUnitAckRequest | 1000), body);
   ASSERT_TRUE(stub->feed(stream));
   EXPECT_EQ(owner.got.size(), 100u);
   EXPECT_FALSE(stub->recvArmed());
   EXPECT_FALSE(bwe()->est.running);
   // The rest waits in the receive buffer for the next receive.
   owner.bufLen = sizeof owner.buf;
   ASSERT_EQ(startReading(), 0);
   EXPECT_EQ(owner.got, body);
   EXPECT_TRUE(stub->recvArmed());
   EXPECT_TRUE(bwe()->est.running);
}

TEST_F(BweSocketTest, CancelRefusedWithQueuedDataUnlessForced)
{
   ASSERT_NE(wrap(), nullptr);
   ASSERT_EQ(startReading(), 0);
   std::vector<uint8_t> data = bytes(10, 12);
   stub->completeAtOnce = false;
   ASSERT_EQ(AsyncSocket_Send(sock, data.data(), 10, ownerSent, &owner), 0);
   EXPECT_EQ(AsyncSocket_CancelRecv(sock, nullptr, nullptr, nullptr), ASOCKERR_INVALID);
   EXPECT_TRUE(stub->recvArmed());
   int partial = -1;
   EXPECT_EQ(AsyncSocket_CancelRecvEx(sock, &partial, nullptr, nullptr, true), 0);
   EXPECT_EQ(partial, 0);
   EXPECT_FALSE(stub->recvArmed());
}

TEST_F(BweSocketTest, TransportErrorsReachTheOwner)
{
   ASSERT_NE(wrap(), nullptr);
   AsyncSocketHandleError(&stub->base, ASOCKERR_REMOTEDISCONNECT);
   EXPECT_EQ(owner.errors, std::vector<int>{ASOCKERR_REMOTEDISCONNECT});
}

TEST_F(BweSocketTest, SilenceLongerThanTheTimeoutReportsTimeOut)
{
   ASSERT_NE(wrap(), nullptr);
   ASSERT_EQ(startReading(), 0);
   bwe()->opts.keepAliveTimeout = 0.3; /* the wrap accepts 40 s at the least */
   const auto start = std::chrono::steady_clock::now();
   ASSERT_TRUE(loopUntil([&] { return !owner.errors.empty(); }));
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
   EXPECT_EQ(owner.errors, std::vector<int>{ASOCKERR_TIMEOUT});
   for (int i = 0; i < 5; i++) {
      pass(100000);
   }
   EXPECT_EQ(owner.errors.size(), 1u);
}

TEST_F(BweSocketTest, TransportSendFailureWithdrawsAnUntouchedBuffer)
{
   ASSERT_NE(wrap(), nullptr);
   uint8_t on = 1;
   AsyncSocket_SetOption(sock, 1001, 0, &on, 1);
   stub->failSends = true;
   std::vector<uint8_t> data = bytes(10, 13);
   EXPECT_EQ(AsyncSocket_Send(sock, data.data(), 10, ownerSent, &owner), ASOCKERR_GENERIC);
   EXPECT_EQ(AsyncBweSocketGetSendBufBytes(sock), 0);
   stub->failSends = false;
   EXPECT_EQ(AsyncSocket_Send(sock, data.data(), 10, ownerSent, &owner), 0);
   EXPECT_EQ(owner.sent.size(), 1u);
}

} // namespace
