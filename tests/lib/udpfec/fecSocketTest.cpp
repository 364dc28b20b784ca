// Tolm sockets over loopback: options, handshake, byte-exact transfer both ways, orderly close,
// resets from strangers and the retransmit limit.
#include "fecSocket.h"
#include "fecHost.h"
#include "fecSocketInt.h"
#include "ferryProcess.h"
#include "loopbackV4.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const bool kThreadsReady = (VThread_Init("main"), true);

sockaddr_storage loopback()
{
   sockaddr_storage ss = {};
   auto *a = reinterpret_cast<sockaddr_in *>(&ss);
   a->sin_family = AF_INET;
   a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return ss;
}

template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds timeout = 10000ms)
{
   const auto deadline = std::chrono::steady_clock::now() + timeout;
   while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(1ms);
   }
   return true;
}

// Resets a socket (to CLOSED at once, its timers cancelled) and gives back the caller's reference:
// no socket outlives the test waiting out TIME_WAIT.
void abortAndClose(FECSocket *s)
{
   FECSocketLock(s);
   if (s->state != FEC_CLOSED) {
      FECSocketRSTClose(s, "test");
   }
   FECSocketUnlock(s);
   FECSocket_Close(s);
}

class FECSocketTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      host = FECHost_Create("fecHost");
      ASSERT_TRUE(FECHost_StartPollThread(host, "fecHostThread"));
   }
   void TearDown() override
   {
      FECHost_StopPollThread(host);
      FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
      FECHost_Destroy(host);
   }
   // A listener on loopback (on listenerHost, by default the fixture's host); *port gets its port.
   FECSocket *listen(uint16_t *port, const FECSocketOptionsStatic *options = nullptr,
                     FECHost *listenerHost = nullptr)
   {
      FECSocket *l = FECSocket_Create(listenerHost != nullptr ? listenerHost : host, true, 0,
                                      nullptr, 0, options);
      const sockaddr_storage a = loopback();
      EXPECT_EQ(FECSocket_Listen(l, &a, 1, 0), 0);
      sockaddr_in bound;
      socklen_t len = sizeof bound;
      EXPECT_EQ(FECSocket_GetLocalAddr(l, reinterpret_cast<sockaddr *>(&bound), &len), 0);
      *port = ntohs(bound.sin_port);
      return l;
   }
   // A connected pair: client and the accepted child.
   void pair(FECSocket **client, FECSocket **child, FECSocket **listener,
             const FECSocketOptionsStatic *options = nullptr, FECHost *listenerHost = nullptr)
   {
      uint16_t port;
      *listener = listen(&port, options, listenerHost);
      *client = FECSocket_Create(host, false, 0x1f40, nullptr, 0, options);
      ASSERT_NE(*client, nullptr);
      const sockaddr_storage a = loopback();
      ASSERT_EQ(FECSocket_Connect(*client, &a, 1, port, -1), 0);
      ASSERT_TRUE(eventually([&] { return FECSocket_Accept(*listener, child) == 0; }));
      ASSERT_TRUE(eventually([&] { return FECSocket_GetState(*client) == FEC_ESTABLISHED; }));
   }

   FECHost *host = nullptr;
};

TEST(FECSocketOptionsTest, ChecksAndKeyLimit)
{
   FECSocketOptionsStatic o;
   FECSocketOptionsStatic_CreateDefault(&o);
   EXPECT_TRUE(FECSocketOptionsStatic_IsValid(&o));
   EXPECT_EQ(o.maxLowLevelPacketSize, 1200u);
   EXPECT_EQ(o.maxWindowSize, 512u);
   struct {
      uint32_t packet, window, algo;
      int32_t dscp;
      bool valid;
   } const cases[] = {
       {1200, 768, 0, -1, false}, {1200, 512, 5, -1, false},  {1200, 1024, 0, -1, false},
       {48, 512, 0, -1, false},   {32769, 512, 0, -1, false}, {1200, 1, 4, 63, true},
       {49, 2, 0, -1, true},      {1200, 512, 0, 64, false},
   };
   for (const auto &c : cases) {
      FECSocketOptionsStatic_CreateDefault(&o);
      o.maxLowLevelPacketSize = c.packet;
      o.maxWindowSize = c.window;
      o.hmacAlgo = c.algo;
      o.dscpV4 = c.dscp;
      EXPECT_EQ(FECSocketOptionsStatic_IsValid(&o), c.valid) << c.packet << " " << c.window;
   }
   FECHost *host = FECHost_Create("fecHost");
   uint8_t key[33] = {};
   EXPECT_EQ(FECSocket_Create(host, false, 1, key, 33, nullptr), nullptr);
   FECSocketOptionsStatic_CreateDefault(&o);
   o.maxWindowSize = 768;
   EXPECT_EQ(FECSocket_Create(host, false, 1, key, 32, &o), nullptr);
   FECHost_Destroy(host);
}

TEST_F(FECSocketTest, TransferBothWaysAndOrderlyClose)
{
   FECSocket *client, *child, *listener;
   pair(&client, &child, &listener);
   std::mt19937 rng(1);
   std::vector<uint8_t> up(3 << 20), down(2 << 20);
   for (auto &b : up) {
      b = static_cast<uint8_t>(rng());
   }
   for (auto &b : down) {
      b = static_cast<uint8_t>(rng());
   }
   std::vector<uint8_t> gotUp, gotDown;
   size_t sentUp = 0, sentDown = 0;
   uint8_t buf[65536];
   const auto deadline = std::chrono::steady_clock::now() + 60s;
   while ((gotUp.size() < up.size() || gotDown.size() < down.size()) &&
          std::chrono::steady_clock::now() < deadline) {
      int err;
      if (sentUp < up.size()) {
         const ssize_t n = FECSocket_Send(client, up.data() + sentUp,
                                          std::min<size_t>(100000, up.size() - sentUp), &err);
         if (n > 0) {
            sentUp += static_cast<size_t>(n);
         } else {
            ASSERT_EQ(err, EAGAIN);
         }
      }
      if (sentDown < down.size()) {
         const ssize_t n = FECSocket_Send(child, down.data() + sentDown,
                                          std::min<size_t>(70000, down.size() - sentDown), &err);
         if (n > 0) {
            sentDown += static_cast<size_t>(n);
         }
      }
      ssize_t n;
      bool idle = true;
      while ((n = FECSocket_Recv(child, buf, sizeof buf)) > 0) {
         gotUp.insert(gotUp.end(), buf, buf + n);
         idle = false;
      }
      while ((n = FECSocket_Recv(client, buf, sizeof buf)) > 0) {
         gotDown.insert(gotDown.end(), buf, buf + n);
         idle = false;
      }
      if (idle) {
         std::this_thread::sleep_for(1ms);
      }
   }
   ASSERT_EQ(gotUp.size(), up.size());
   ASSERT_EQ(gotDown.size(), down.size());
   EXPECT_TRUE(gotUp == up);
   EXPECT_TRUE(gotDown == down);

   // The client closes first: FIN_WAIT_1, FIN_WAIT_2; the child reads the end of the stream,
   // closes from CLOSE_WAIT through LAST_ACK to CLOSED, and the client waits in TIME_WAIT.
   FECSocketLock(client);
   FECSocketAddRef(client); // kept to watch it after the close
   FECSocketLock(child);
   FECSocketAddRef(child);
   FECSocketUnlock(child);
   FECSocketUnlock(client);
   FECSocket_Close(client);
   ASSERT_TRUE(eventually([&] { return FECSocket_GetState(child) == FEC_CLOSE_WAIT; }));
   ASSERT_TRUE(eventually([&] { return FECSocket_GetState(client) == FEC_FIN_WAIT_2; }));
   EXPECT_EQ(FECSocket_Recv(child, buf, sizeof buf), 0);
   EXPECT_EQ(FECSocket_Recv(client, buf, sizeof buf), -1);
   EXPECT_EQ(FECSocket_GetErrno(client), ENOTCONN);
   FECSocket_Close(child);
   ASSERT_TRUE(eventually([&] { return FECSocket_GetState(child) == FEC_CLOSED; }));
   ASSERT_TRUE(eventually([&] { return FECSocket_GetState(client) == FEC_TIME_WAIT; }));
   FECSocketLock(child);
   FECSocketDropRef(child);
   FECSocketUnlock(child);
   abortAndClose(client);
   FECSocket_Close(listener);
}

// Reads of every size while the host keeps delivering: single bytes, around one packet's chunk,
// and more than a read takes off the queue to copy after giving up the lock; the stream arrives
// whole and in order.
TEST_F(FECSocketTest, ReadsOfEverySizeTakeTheStreamInOrder)
{
   FECSocket *client, *child, *listener;
   pair(&client, &child, &listener);
   std::mt19937 rng(2);
   std::vector<uint8_t> stream(4 << 20);
   for (auto &b : stream) {
      b = static_cast<uint8_t>(rng());
   }
   const size_t sizes[] = {1, 7, 1151, 1152, 1153, 4096, 65536, 200000, 3, 100000};
   std::vector<uint8_t> got, buf(200000);
   size_t sent = 0;
   const auto deadline = std::chrono::steady_clock::now() + 60s;
   for (size_t i = 0; got.size() < stream.size() && std::chrono::steady_clock::now() < deadline;
        i++) {
      int err;
      if (sent < stream.size()) {
         const ssize_t n = FECSocket_Send(client, stream.data() + sent,
                                          std::min<size_t>(300000, stream.size() - sent), &err);
         if (n > 0) {
            sent += static_cast<size_t>(n);
         } else {
            ASSERT_EQ(err, EAGAIN);
         }
      }
      const size_t size = sizes[i % (sizeof sizes / sizeof sizes[0])];
      const ssize_t n = FECSocket_Recv(child, buf.data(), size);
      if (n > 0) {
         ASSERT_LE(static_cast<size_t>(n), size);
         got.insert(got.end(), buf.begin(), buf.begin() + n);
      } else {
         ASSERT_EQ(FECSocket_GetErrno(child), EAGAIN);
         std::this_thread::sleep_for(100us);
      }
   }
   ASSERT_EQ(got.size(), stream.size());
   EXPECT_TRUE(got == stream);
   abortAndClose(client);
   abortAndClose(child);
   FECSocket_Close(listener);
}

// A client that closed first still waits out TIME_WAIT when its host stops (a program that exits
// after its last close): the stop ends the wait, so that the socket is closed and freed.
TEST_F(FECSocketTest, TimeWaitEndsWhenTheHostStops)
{
   FECSocket *client, *child, *listener;
   pair(&client, &child, &listener);
   FECSocketLock(client);
   FECSocketAddRef(client); // kept to watch it after the stop
   FECSocketUnlock(client);
   FECSocket_Close(client);
   ASSERT_TRUE(eventually([&] { return FECSocket_GetState(child) == FEC_CLOSE_WAIT; }));
   FECSocket_Close(child);
   ASSERT_TRUE(eventually([&] { return FECSocket_GetState(client) == FEC_TIME_WAIT; }));
   FECSocket_Close(listener);
   FECHost_StopPollThread(host);
   EXPECT_EQ(FECSocket_GetState(client), FEC_CLOSED);
   FECSocketLock(client);
   FECSocketDropRef(client);
   FECSocketUnlock(client);
}

// The client's owner closes it while its peer is gone (the peer's host stopped: nothing there reads
// or answers), and then the client's host stops: whatever state the close had got to, it ends
// there and the socket is freed.
TEST_F(FECSocketTest, ClosedSocketEndsWhenTheHostStopsWithThePeerGone)
{
   enum class Peer { Silent, ClosesToo, ClosedFirst };
   struct {
      const char *name;
      Peer peer;
      int state; // the client's, as its host stops
   } const cases[] = {
       {"only the client closes", Peer::Silent, FEC_FIN_WAIT_1},
       {"the FINs cross", Peer::ClosesToo, FEC_CLOSING},
       {"the child closed first", Peer::ClosedFirst, FEC_LAST_ACK},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      FECHost *peerHost = FECHost_Create("fecPeerHost");
      ASSERT_TRUE(FECHost_StartPollThread(peerHost, "fecPeerThread"));
      FECSocket *client, *child, *listener;
      pair(&client, &child, &listener, nullptr, peerHost);
      FECHost_StopPollThread(peerHost);
      FECSocketLock(client);
      FECSocketAddRef(client); // kept to watch it after the stop
      FECSocketUnlock(client);
      if (c.peer == Peer::ClosedFirst) {
         FECSocket_Close(child);
         ASSERT_TRUE(eventually([&] { return FECSocket_GetState(client) == FEC_CLOSE_WAIT; }));
      }
      FECSocket_Close(client);
      if (c.peer == Peer::ClosesToo) {
         FECSocket_Close(child);
      }
      ASSERT_TRUE(eventually([&] { return FECSocket_GetState(client) == c.state; }));
      FECHost_StopPollThread(host);
      EXPECT_EQ(FECSocket_GetState(client), FEC_CLOSED);
      FECSocketLock(client);
      FECSocketDropRef(client);
      FECSocketUnlock(client);

      // The peer comes back and stops in turn, its own closed child ending the same way.
      ASSERT_TRUE(FECHost_StartPollThread(peerHost, "fecPeerThread"));
      if (c.peer == Peer::Silent) {
         abortAndClose(child);
      }
      FECSocket_Close(listener);
      FECHost_StopPollThread(peerHost);
      FECHost_CleanupOnExit(peerHost, FECSocket_CleanupOnExit);
      FECHost_Destroy(peerHost);
      ASSERT_TRUE(FECHost_StartPollThread(host, "fecHostThread"));
   }
}

// A host whose poll thread does not run, with a listener on loopback: the test calls the sockets'
// receive callbacks itself. TearDown resets and closes what the test leaves open.
class FECSocketBatchTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      host = FECHost_Create("fecHost");
      l = FECSocket_Create(host, true, 0, nullptr, 0, nullptr);
      ASSERT_EQ(FECSocket_Listen(l, &a, 1, 0), 0);
      socklen_t len = sizeof bound;
      ASSERT_EQ(FECSocket_GetLocalAddr(l, reinterpret_cast<sockaddr *>(&bound), &len), 0);
   }
   void TearDown() override
   {
      for (FECSocket *s : {child, c, l}) {
         if (s != nullptr) {
            abortAndClose(s);
         }
      }
      FECHost_CleanupOnExit(host, FECSocket_CleanupOnExit);
      FECHost_RunDueCallbacks(host);
      FECHost_Destroy(host);
   }
   // A client c connected to the listener and the accepted child, by hand.
   void connect()
   {
      c = FECSocket_Create(host, false, 7, nullptr, 0, nullptr);
      ASSERT_EQ(FECSocket_Connect(c, &a, 1, ntohs(bound.sin_port), -1), 0);
      FECSocketHostPassiveReadableCb(l, l->fd); // SYN: child, SYN+ACK
      FECSocketHostActiveReadableCb(c, c->fd);  // ESTABLISHED, ACK
      FECSocketHostPassiveReadableCb(l, l->fd); // the child is established
      ASSERT_EQ(FECSocket_Accept(l, &child), 0);
   }

   FECHost *host = nullptr;
   FECSocket *l = nullptr, *c = nullptr, *child = nullptr;
   const sockaddr_storage a = loopback();
   sockaddr_in bound = {};
};

// One call reads at most kFECReadBatch datagrams, each answered in order; the rest wait for the
// next call.
TEST_F(FECSocketBatchTest, ListenerReadsOneBatchOfDatagramsPerCall)
{
   const int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
   ASSERT_GE(stranger, 0);
   constexpr uint32_t kSent = kFECReadBatch + 3;
   for (uint32_t i = 0; i < kSent; i++) {
      FECMessageHeader h = {};
      h.ack = 1000 + i;
      h.flags = FEC_FLAG_ACK;
      uint8_t d[kFECDatagramOverhead + 8] = {};
      FECMessageHeader_Pack(d + kFECTrailerBytes, kFECHeaderBytes, &h);
      // Every third one is too short to be a datagram of ours and is dropped unanswered.
      const size_t size = i % 3 == 2 ? kFECDatagramOverhead - 1 : sizeof d;
      ASSERT_EQ(sendto(stranger, d, size, 0, reinterpret_cast<sockaddr *>(&bound), sizeof bound),
                static_cast<ssize_t>(size));
   }
   auto answers = [&] {
      std::vector<uint32_t> seqs;
      uint8_t r[2048];
      for (ssize_t n; (n = recv(stranger, r, sizeof r, 0)) > 0;) {
         EXPECT_EQ(n, static_cast<ssize_t>(kFECDatagramOverhead));
         FECMessageHeader back;
         FECMessageHeader_Decode(r + kFECTrailerBytes, kFECHeaderBytes, &back);
         EXPECT_EQ(back.flags, uint32_t{FEC_FLAG_RST});
         seqs.push_back(back.seq);
      }
      return seqs;
   };
   // The RSTs owed for datagrams [from, end).
   auto owed = [](uint32_t from, uint32_t end) {
      std::vector<uint32_t> seqs;
      for (uint32_t i = from; i < end; i++) {
         if (i % 3 != 2) {
            seqs.push_back(1000 + i);
         }
      }
      return seqs;
   };
   FECSocketHostPassiveReadableCb(l, l->fd);
   EXPECT_EQ(answers(), owed(0, kFECReadBatch));
   FECSocketHostPassiveReadableCb(l, l->fd);
   EXPECT_EQ(answers(), owed(kFECReadBatch, kSent));
   FECSocketHostPassiveReadableCb(l, l->fd); // nothing left
   EXPECT_TRUE(answers().empty());
   close(stranger);
   FECSocket_Close(l);
   l = nullptr;
}

// Data held back by the window waits for the acknowledgement that opens it, with no pacing timer
// waking the host meanwhile; that acknowledgement sends the next flight.
TEST_F(FECSocketBatchTest, WindowFullDataWaitsForTheAcknowledgement)
{
   ASSERT_NO_FATAL_FAILURE(connect());

   // Until the child's first acknowledgement the client's peer window is one packet.
   std::vector<uint8_t> data(20000, 0x5a);
   int err;
   ASSERT_GT(FECSocket_Send(c, data.data(), data.size(), &err), 0);
   FECSocketLock(c);
   EXPECT_EQ(c->sentData, 1u);
   EXPECT_TRUE(FECSocketHaveUnsentData(c));
   EXPECT_FALSE(c->sendScheduled);
   FECSocketUnlock(c);
   FECSocketHostPassiveReadableCb(l, l->fd);
   FECSocketHostActiveReadableCb(c, c->fd);
   FECSocketLock(c);
   EXPECT_GT(c->sentData, 1u);
   FECSocketUnlock(c);
}

// A listener's readiness that carries several data datagrams of one child is answered by one
// acknowledgement, sent once the readiness is served.
TEST_F(FECSocketBatchTest, AListenerReadinessOfDataGetsOneAcknowledgement)
{
   ASSERT_NO_FATAL_FAILURE(connect());
   std::vector<uint8_t> data(200000, 0x5a);
   int err;
   ASSERT_GT(FECSocket_Send(c, data.data(), data.size(), &err), 0);
   // Round trips until the client has a flight of several packets out at once.
   uint64_t flight = 0;
   for (int round = 0; round < 20 && flight < 4; round++) {
      FECSocketHostPassiveReadableCb(l, l->fd);
      FECSocketLock(c);
      const uint64_t before = c->sentData;
      FECSocketUnlock(c);
      FECSocketHostActiveReadableCb(c, c->fd);
      FECSocketLock(c);
      flight = c->sentData - before;
      FECSocketUnlock(c);
   }
   ASSERT_GE(flight, 4u);
   ASSERT_LE(flight, static_cast<uint64_t>(kFECReadBatch));
   FECSocketLock(child);
   const uint64_t acks = child->sentEmpty;
   const uint64_t received = child->recvData;
   FECSocketUnlock(child);
   FECSocketHostPassiveReadableCb(l, l->fd);
   FECSocketLock(child);
   EXPECT_EQ(child->recvData - received, flight);
   EXPECT_EQ(child->sentEmpty - acks, 1u);
   FECSocketUnlock(child);
}

// The acknowledgement of a flight is lost and nothing else is in flight to draw another: after a
// silence of twice the RTT (at least 2 ms) the sender probes with one repair, which the receiver
// answers at once; the flight is then acknowledged long before the 50 ms acknowledgement delay.
TEST_F(FECSocketBatchTest, ALostAcknowledgementIsProbedForAfterASilence)
{
   ASSERT_NO_FATAL_FAILURE(connect());
   // Everything the application writes fits the window: the sender then waits on the flight.
   std::vector<uint8_t> data(6000, 0x5a);
   int err;
   ASSERT_EQ(FECSocket_Send(c, data.data(), data.size(), &err), 6000);
   for (int round = 0; round < 20; round++) {
      FECSocketHostPassiveReadableCb(l, l->fd);
      FECSocketLock(c);
      const bool allSent = !FECSocketHaveUnsentData(c);
      FECSocketUnlock(c);
      if (allSent) {
         break;
      }
      FECSocketHostActiveReadableCb(c, c->fd);
   }
   FECSocketHostPassiveReadableCb(l, l->fd); // the child takes the last flight and answers
   uint8_t lost[2048];
   int dropped = 0;
   while (recv(c->fd, lost, sizeof lost, MSG_DONTWAIT) > 0) {
      dropped++;
   }
   ASSERT_GT(dropped, 0);
   FECSocketLock(c);
   ASSERT_NE(c->sndNxt, c->sndUna);
   const uint64_t repairs = c->sentRepair;
   FECSocketUnlock(c);
   FECSocketLock(child);
   const uint64_t acks = child->sentEmpty;
   FECSocketUnlock(child);

   const auto start = std::chrono::steady_clock::now();
   bool probed = false;
   while (!probed && std::chrono::steady_clock::now() - start < 40ms) {
      std::this_thread::sleep_for(1ms);
      FECHost_RunDueCallbacks(host);
      FECSocketLock(c);
      probed = c->sentRepair > repairs;
      FECSocketUnlock(c);
   }
   EXPECT_TRUE(probed);
   FECSocketHostPassiveReadableCb(l, l->fd);
   FECSocketLock(child);
   EXPECT_EQ(child->sentEmpty - acks, 1u);
   FECSocketUnlock(child);
   FECSocketHostActiveReadableCb(c, c->fd);
   FECSocketLock(c);
   EXPECT_EQ(c->sndNxt, c->sndUna);
   FECSocketUnlock(c);
}

TEST_F(FECSocketTest, ZeroWriteAndReadBeforeData)
{
   FECSocket *client, *child, *listener;
   pair(&client, &child, &listener);
   int err = 0;
   EXPECT_EQ(FECSocket_Send(client, "x", 0, &err), 0);
   uint8_t b[4];
   EXPECT_EQ(FECSocket_Recv(child, b, sizeof b), -1);
   EXPECT_EQ(FECSocket_GetErrno(child), EAGAIN);
   EXPECT_EQ(FECSocket_Recv(child, nullptr, 4), -1);
   EXPECT_EQ(FECSocket_GetErrno(child), EFAULT);
   EXPECT_EQ(FECSocket_Shutdown(client, 3), -1);
   EXPECT_EQ(FECSocket_GetErrno(client), EINVAL);
   abortAndClose(client);
   abortAndClose(child);
   FECSocket_Close(listener);
}

TEST_F(FECSocketTest, ConnectToSilentPeerTimesOut)
{
   // A bound UDP socket that never answers.
   const int silent = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
   socklen_t len = sizeof a;
   getsockname(silent, reinterpret_cast<sockaddr *>(&a), &len);
   FECSocket *client = FECSocket_Create(host, false, 7, nullptr, 0, nullptr);
   const sockaddr_storage ss = loopback();
   const auto start = std::chrono::steady_clock::now();
   ASSERT_EQ(FECSocket_Connect(client, &ss, 1, ntohs(a.sin_port), -1), 0);
   EXPECT_EQ(FECSocket_GetState(client), FEC_SYN_SENT);
   ASSERT_TRUE(eventually([&] { return FECSocket_GetState(client) == FEC_CLOSED; }, 8000ms));
   const double took =
       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   EXPECT_EQ(FECSocket_GetErrno(client), ETIMEDOUT);
   EXPECT_GT(took, 2.5);
   EXPECT_LT(took, 4.5);
   // SYNs were resent: 1 + several at growing intervals.
   int syns = 0;
   uint8_t d[2048];
   while (recv(silent, d, sizeof d, MSG_DONTWAIT) > 0) {
      syns++;
   }
   EXPECT_GE(syns, 8);
   abortAndClose(client);
   close(silent);
}

TEST_F(FECSocketTest, StrangerAckGetsResetWithItsAck)
{
   uint16_t port;
   FECSocket *l = listen(&port);
   const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in to = {};
   to.sin_family = AF_INET;
   to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   to.sin_port = htons(port);
   FECMessageHeader h = {};
   h.ack = 12345;
   h.flags = FEC_FLAG_ACK;
   uint8_t d[kFECDatagramOverhead] = {};
   FECMessageHeader_Pack(d + kFECTrailerBytes, kFECHeaderBytes, &h);
   ASSERT_EQ(sendto(stranger, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
             static_cast<ssize_t>(sizeof d));
   timeval tv = {3, 0};
   setsockopt(stranger, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
   uint8_t r[2048];
   const ssize_t n = recv(stranger, r, sizeof r, 0);
   ASSERT_EQ(n, static_cast<ssize_t>(kFECDatagramOverhead));
   FECMessageHeader back;
   FECMessageHeader_Decode(r + kFECTrailerBytes, kFECHeaderBytes, &back);
   EXPECT_EQ(back.flags, uint32_t{FEC_FLAG_RST});
   EXPECT_EQ(back.seq, 12345u);
   EXPECT_EQ(back.connectionId, 0u);
   close(stranger);
   FECSocket_Close(l);
}

// A SYN flood from 300 addresses: at most 256 children wait in their handshake; the same address
// again goes to its child.
TEST_F(FECSocketTest, SynFloodIsCapped)
{
   uint16_t port;
   FECSocket *l = listen(&port);
   sockaddr_in to = {};
   to.sin_family = AF_INET;
   to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   to.sin_port = htons(port);
   std::vector<int> peers;
   for (int i = 0; i < 300; i++) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(fd, 0);
      FECMessageHeader h = {};
      h.seq = 100 + static_cast<uint32_t>(i);
      h.flags = FEC_FLAG_SYN;
      h.fecType = 2;
      uint8_t d[kFECDatagramOverhead] = {};
      FECMessageHeader_Pack(d + kFECTrailerBytes, kFECHeaderBytes, &h);
      ASSERT_EQ(sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                static_cast<ssize_t>(sizeof d));
      if (i == 0) {
         ASSERT_EQ(sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                   static_cast<ssize_t>(sizeof d));
      }
      peers.push_back(fd);
      std::this_thread::sleep_for(100us);
   }
   size_t children = 0;
   eventually(
       [&] {
          FECSocketLock(l);
          children = l->children.size();
          FECSocketUnlock(l);
          return children >= 256;
       },
       3000ms);
   std::this_thread::sleep_for(200ms);
   FECSocketLock(l);
   children = l->children.size();
   FECSocketUnlock(l);
   EXPECT_EQ(children, 256u);
   for (int fd : peers) {
      close(fd);
   }
   FECSocket_Close(l);
}

// A keyed client refuses datagrams whose trailer its key did not make, so it talks to an unkeyed
// listener through the relay, which checks the client's trailers and signs the server's answers
// with the same key.
TEST_F(FECSocketTest, KeyedClientThroughRelayToUnkeyedListener)
{
   uint16_t port;
   FECSocket *l = listen(&port);
   const uint8_t key[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
   std::string keyHex;
   for (uint8_t k : key) {
      char h[3];
      snprintf(h, sizeof h, "%02x", k);
      keyHex += h;
   }
   constexpr uint32_t kLabel = 0x00001f41;
   Ferry ferry("udpv2");
   ASSERT_TRUE(ferry.waitFor("Created periodic task [FlowCleanUpTask]"));
   const int probe = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in pa;
   BindLoopbackV4(probe, &pa);
   close(probe);
   const uint16_t relayPort = ntohs(pa.sin_port);
   ferry.command("start addr 127.0.0.1 port " + std::to_string(relayPort));
   ASSERT_TRUE(ferry.waitFor("Downstream endpoint socket bound:"));
   char line[512];
   snprintf(line, sizeof line,
            "set label 0x%08x up_label 0x%08x up_ip 127.0.0.1 up_port %u down_in_key %s "
            "down_in_algo sha1 down_out_key %s down_out_algo sha1",
            kLabel, kLabel, port, keyHex.c_str(), keyHex.c_str());
   ferry.command(line);
   ferry.command("stats");
   ASSERT_TRUE(ferry.waitFor("Downstream Stats:", true));

   FECSocket *client = FECSocket_Create(host, false, kLabel, key, sizeof key, nullptr);
   const sockaddr_storage a = loopback();
   ASSERT_EQ(FECSocket_Connect(client, &a, 1, relayPort, -1), 0);
   FECSocket *child = nullptr;
   ASSERT_TRUE(eventually([&] { return FECSocket_Accept(l, &child) == 0; }));
   ASSERT_TRUE(eventually([&] { return FECSocket_GetState(client) == FEC_ESTABLISHED; }));
   std::vector<uint8_t> data(300000);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = static_cast<uint8_t>(i * 7);
   }
   size_t sent = 0;
   std::vector<uint8_t> got;
   uint8_t b[65536];
   ASSERT_TRUE(eventually([&] {
      int err;
      if (sent < data.size()) {
         const ssize_t n = FECSocket_Send(client, data.data() + sent, data.size() - sent, &err);
         sent += n > 0 ? static_cast<size_t>(n) : 0;
      }
      ssize_t n;
      while ((n = FECSocket_Recv(child, b, sizeof b)) > 0) {
         got.insert(got.end(), b, b + n);
      }
      return got.size() == data.size();
   }));
   EXPECT_TRUE(got == data);
   abortAndClose(client);
   abortAndClose(child);
   FECSocket_Close(l);
}

// Without the relay the keyed client never accepts the child's unsigned SYN+ACK.
TEST_F(FECSocketTest, KeyedClientRefusesUnsignedAnswers)
{
   uint16_t port;
   FECSocket *l = listen(&port);
   const uint8_t key[16] = {1};
   FECSocket *client = FECSocket_Create(host, false, 5, key, sizeof key, nullptr);
   const sockaddr_storage a = loopback();
   ASSERT_EQ(FECSocket_Connect(client, &a, 1, port, -1), 0);
   std::this_thread::sleep_for(500ms);
   EXPECT_EQ(FECSocket_GetState(client), FEC_SYN_SENT);
   abortAndClose(client);
   FECSocket_Close(l);
}

} // namespace
