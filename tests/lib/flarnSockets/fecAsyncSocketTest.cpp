// The Tolm AsyncSocket adapter on loopback: entry-point failures, options, the send rules,
// byte-exact transfers both ways, the end of the peer's stream, port ranges, bound descriptors
// and listeners still open at exit.
#include "bweStream.h"
#include "fecAsyncSocket.h"
#include "fecSocketOptions.h"
#include "tolmReset.h"

#include "vthread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const bool kThreadsReady = (VThread_Init("main"), true);

// Runs poll passes until pred holds or maxMs pass; the final value of pred.
template <class Pred> bool pollUntil(Pred pred, int maxMs = 10000)
{
   const auto end = Clock::now() + std::chrono::milliseconds(maxMs);
   while (!pred() && Clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000);
   }
   return pred();
}

// A UDP socket bound to 127.0.0.1:port (0: any); *bound gets its port.
int boundUdp(uint16_t port, uint16_t *bound)
{
   const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_port = htons(port);
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
   }
   socklen_t len = sizeof a;
   getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
   *bound = ntohs(a.sin_port);
   return fd;
}

TEST(FecAsyncSocketNoHostTest, ConnectAndListenBeforeInitFailWithInvalid)
{
   int err = 0;
   EXPECT_EQ(FECAsyncSocket_Connect("127.0.0.1", 9, nullptr, nullptr, 0, nullptr, false, nullptr,
                                    nullptr, 1, nullptr, 0, nullptr, &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_INVALID);
   err = 0;
   EXPECT_EQ(FECAsyncSocket_Listen("127.0.0.1", 0, nullptr, nullptr, nullptr, false, nullptr,
                                   nullptr, &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_INVALID);
}

class FecAsyncSocketTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      Poll_InitDefault();
      ASSERT_TRUE(FECAsyncSocket_Init());
      ASSERT_TRUE(FECAsyncSocket_Init()); // a second call finds the host
   }
   void TearDown() override
   {
      for (AsyncSocket *s : {client, server}) {
         if (s != nullptr) {
            tolmReset(s);
            AsyncSocket_Close(s);
         }
      }
      tolmSettle(); // the listener's children see the resets while it still serves them
      if (listener != nullptr) {
         AsyncSocket_Close(listener);
      }
      tolmSettle();
      FECAsyncSocket_Exit();
      Poll_Exit();
   }

   static void onAccept(AsyncSocket *asock, void *cd)
   {
      static_cast<FecAsyncSocketTest *>(cd)->server = asock;
   }
   static void onConnect(AsyncSocket *, void *cd)
   {
      static_cast<FecAsyncSocketTest *>(cd)->connected++;
   }
   static void onError(int error, AsyncSocket *, void *cd)
   {
      static_cast<FecAsyncSocketTest *>(cd)->errors.push_back(error);
   }

   int listenAny()
   {
      int err = -1;
      listener = FECAsyncSocket_Listen("127.0.0.1", 0, onAccept, this, nullptr, false, nullptr,
                                       nullptr, &err);
      EXPECT_EQ(err, ASOCKERR_SUCCESS);
      return listener != nullptr ? AsyncSocket_GetPort(listener) : -1;
   }
   // A connected pair through a new listener; false when it did not come up.
   bool pair()
   {
      const int port = listenAny();
      if (port <= 0) {
         return false;
      }
      int err = -1;
      client = FECAsyncSocket_Connect("127.0.0.1", static_cast<unsigned>(port), onConnect, this, 0,
                                      nullptr, false, nullptr, nullptr, 7, nullptr, 0, nullptr,
                                      &err);
      EXPECT_EQ(err, ASOCKERR_SUCCESS);
      if (client == nullptr || !pollUntil([&] { return server != nullptr && connected == 1; })) {
         return false;
      }
      // Without an error callback an error closes the socket behind the fixture's back.
      AsyncSocket_SetErrorFn(client, onError, this);
      AsyncSocket_SetErrorFn(server, onError, this);
      return true;
   }

   AsyncSocket *listener = nullptr;
   AsyncSocket *client = nullptr;
   AsyncSocket *server = nullptr;
   int connected = 0;
   std::vector<int> errors;
};

TEST_F(FecAsyncSocketTest, ConnectToAnUnresolvableHostFailsWith15)
{
   int err = 0;
   EXPECT_EQ(FECAsyncSocket_Connect("nosuch.invalid", 9, onConnect, this, 0, nullptr, false,
                                    nullptr, nullptr, 1, nullptr, 0, nullptr, &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_ADDRUNRESV);
}

TEST_F(FecAsyncSocketTest, ATooLongKeyFailsTheCreate)
{
   const uint8_t key[33] = {};
   int err = 0;
   EXPECT_EQ(FECAsyncSocket_Connect("127.0.0.1", 9, onConnect, this, 0, nullptr, false, nullptr,
                                    nullptr, 1, key, sizeof key, nullptr, &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_GENERIC);
}

TEST_F(FecAsyncSocketTest, OptionsOfLayer1001)
{
   ASSERT_TRUE(pair());
   struct Case {
      int layer;
      int option;
      int result;
   };
   const Case cases[] = {
       {ASYNC_SOCKET_OPTS_LAYER_BASE, ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE, ASOCKERR_SUCCESS},
       {ASYNC_SOCKET_OPTS_LAYER_BASE, FEC_ASYNC_SOCKET_OPT_DSCP, ASOCKERR_SUCCESS},
       {ASYNC_SOCKET_OPTS_LAYER_BASE, 2, ASOCKERR_INVALID},
       {6, 1, ASOCKERR_INVALID},
   };
   for (const Case &c : cases) {
      const uint32_t value = 1;
      EXPECT_EQ(AsyncSocket_SetOption(client, c.layer, c.option, &value, sizeof value), c.result)
          << c.layer << "/" << c.option;
      uint32_t got = 0;
      int size = sizeof got;
      EXPECT_EQ(AsyncSocket_GetOption(client, c.layer, c.option, &got, &size), c.result);
      if (c.result == ASOCKERR_SUCCESS) {
         EXPECT_EQ(got, 1u);
         EXPECT_EQ(size, c.option == FEC_ASYNC_SOCKET_OPT_DSCP ? 4 : 1);
      }
   }
   const uint32_t badDscp = 64;
   EXPECT_EQ(AsyncSocket_SetOption(client, ASYNC_SOCKET_OPTS_LAYER_BASE,
                                   FEC_ASYNC_SOCKET_OPT_DSCP, &badDscp, sizeof badDscp),
             ASOCKERR_GENERIC);
}

TEST_F(FecAsyncSocketTest, AddressesAndStatesOfAPair)
{
   ASSERT_TRUE(pair());
   EXPECT_EQ(AsyncSocket_GetState(listener), ASOCKSTATE_LISTENING);
   EXPECT_EQ(AsyncSocket_GetState(client), ASOCKSTATE_CONNECTED);
   EXPECT_EQ(AsyncSocket_GetState(server), ASOCKSTATE_CONNECTED);
   char *ip = nullptr;
   ASSERT_EQ(AsyncSocket_GetRemoteIPStr(server, &ip), ASOCKERR_SUCCESS);
   EXPECT_STREQ(ip, "127.0.0.1");
   free(ip);
   ip = nullptr;
   ASSERT_EQ(AsyncSocket_GetINETIPStr(listener, AF_INET, &ip), ASOCKERR_SUCCESS);
   EXPECT_STREQ(ip, "127.0.0.1");
   free(ip);
   EXPECT_EQ(AsyncSocket_GetINETIPStr(listener, AF_INET6, &ip), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_GetINETIPStr(client, AF_INET, nullptr), ASOCKERR_INVALID);
   EXPECT_GT(AsyncSocket_GetPort(client), 0);
   EXPECT_NE(AsyncSocket_GetPort(client), AsyncSocket_GetPort(listener));
}

struct SendLog {
   int calls = 0;
   int lastLen = -1;
   static void cb(void *, int len, AsyncSocket *, void *cd)
   {
      auto *l = static_cast<SendLog *>(cd);
      l->calls++;
      l->lastLen = len;
   }
};

TEST_F(FecAsyncSocketTest, SendCallbacksWaitForThePollLoopUnlessLowLatency)
{
   ASSERT_TRUE(pair());
   static char bytes[100] = "ping";
   SendLog log;
   ASSERT_EQ(AsyncSocket_Send(client, bytes, sizeof bytes, SendLog::cb, &log), ASOCKERR_SUCCESS);
   EXPECT_EQ(log.calls, 0) << "every byte was taken, yet the callback waits";
   EXPECT_EQ(AsyncSocket_IsSendBufferFull(client), 1);
   ASSERT_TRUE(pollUntil([&] { return log.calls == 1; }));
   EXPECT_EQ(log.lastLen, static_cast<int>(sizeof bytes));
   EXPECT_EQ(AsyncSocket_IsSendBufferFull(client), 0);

   ASSERT_EQ(AsyncSocket_SetSendLowLatencyMode(client, true), ASOCKERR_SUCCESS);
   ASSERT_EQ(AsyncSocket_Send(client, bytes, sizeof bytes, SendLog::cb, &log), ASOCKERR_SUCCESS);
   EXPECT_EQ(log.calls, 2) << "low-latency send on an idle socket completes at once";
   EXPECT_EQ(AsyncSocket_IsSendBufferFull(client), 0);

   EXPECT_EQ(AsyncSocket_Send(client, nullptr, 1, SendLog::cb, &log), ASOCKERR_INVALID);
}

TEST_F(FecAsyncSocketTest, CloseHandsQueuedSendsBackWithTheBytesSent)
{
   ASSERT_TRUE(pair());
   static char bytes[64] = {};
   SendLog a, b;
   ASSERT_EQ(AsyncSocket_Send(client, bytes, sizeof bytes, SendLog::cb, &a), ASOCKERR_SUCCESS);
   ASSERT_EQ(AsyncSocket_Send(client, bytes, sizeof bytes, SendLog::cb, &b), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_Close(client), ASOCKERR_SUCCESS);
   client = nullptr;
   EXPECT_EQ(a.calls, 1);
   EXPECT_EQ(a.lastLen, 64) << "taken by the Tolm socket at once";
   EXPECT_EQ(b.calls, 1);
   EXPECT_EQ(b.lastLen, 0) << "never offered";
}

TEST_F(FecAsyncSocketTest, ReceiveAfterCancelCbForCloseIsRefused)
{
   ASSERT_TRUE(pair());
   static char buf[16];
   EXPECT_EQ(AsyncSocket_CancelCbForClose(server), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_GetState(server), ASOCKSTATE_CALLBACKS_CANCELLED);
   AsyncSocket_SetErrorFn(server, onError, this);
   EXPECT_EQ(AsyncSocket_Recv(server, buf, sizeof buf, [](void *, int, AsyncSocket *, void *) {},
                              nullptr),
             ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_Send(server, buf, sizeof buf, SendLog::cb, nullptr), ASOCKERR_INVALID);
}

class FecAsyncSocketStreamTest : public FecAsyncSocketTest,
                                 public ::testing::WithParamInterface<uint64_t> {};

TEST_P(FecAsyncSocketStreamTest, BothWaysExact)
{
   ASSERT_TRUE(pair());
   BweStreamEnd c, s;
   c.sock = client;
   s.sock = server;
   c.total = s.expected = GetParam();
   s.total = c.expected = GetParam();
   c.sendSeed = s.recvSeed = 11;
   s.sendSeed = c.recvSeed = 12;
   c.start();
   s.start();
   EXPECT_TRUE(pollUntil([&] { return (c.done() && s.done()) || c.failed() || s.failed(); },
                         60000));
   EXPECT_EQ(c.received, c.expected);
   EXPECT_EQ(s.received, s.expected);
   EXPECT_EQ(c.mismatchAt, UINT64_MAX);
   EXPECT_EQ(s.mismatchAt, UINT64_MAX);
   EXPECT_TRUE(c.errors.empty());
   EXPECT_TRUE(s.errors.empty());
   AsyncSocketNetworkStats st{};
   ASSERT_EQ(AsyncSocket_GetNetworkStats(client, &st), ASOCKERR_SUCCESS);
   EXPECT_GT(st.rttMs + st.capacityBytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FecAsyncSocketStreamTest,
                         ::testing::Values(1, 65537, 4u << 20));

// The peer's last bytes arrive before its disconnect is reported.
TEST_F(FecAsyncSocketTest, ThePeersLastBytesPrecedeTheDisconnect)
{
   ASSERT_TRUE(pair());
   static char buf[4096];
   static size_t got;
   got = 0;
   ASSERT_EQ(AsyncSocket_RecvPartial(client, buf, sizeof buf,
                                     [](void *, int len, AsyncSocket *, void *) { got += len; },
                                     nullptr),
             ASOCKERR_SUCCESS);
   static char bytes[30000];
   memset(bytes, 'x', sizeof bytes);
   SendLog log;
   ASSERT_EQ(AsyncSocket_Send(server, bytes, sizeof bytes, SendLog::cb, &log), ASOCKERR_SUCCESS);
   ASSERT_TRUE(pollUntil([&] { return log.calls == 1; }));
   AsyncSocket_Close(server);
   server = nullptr;
   ASSERT_TRUE(pollUntil([&] { return !errors.empty(); }));
   EXPECT_EQ(got, sizeof bytes);
   EXPECT_EQ(errors.front(), ASOCKERR_REMOTEDISCONNECT);
}

TEST_F(FecAsyncSocketTest, AConnectThatNeverCompletesReportsConnectError)
{
   uint16_t port = 0;
   const int fd = boundUdp(0, &port);
   ASSERT_GE(fd, 0);
   close(fd); // a closed port: nobody answers the SYN
   FECSocketOptionsStatic opts;
   FECSocketOptionsStatic_CreateDefault(&opts);
   int err = -1;
   client = FECAsyncSocket_Connect("127.0.0.1", port, onConnect, this, 0, nullptr, false, nullptr,
                                   nullptr, 3, nullptr, 0, &opts, &err);
   ASSERT_NE(client, nullptr);
   AsyncSocket_SetErrorFn(client, onError, this);
   EXPECT_EQ(AsyncSocket_GetState(client), ASOCKSTATE_CONNECTING);
   ASSERT_TRUE(pollUntil([&] { return !errors.empty(); }, 60000));
   EXPECT_EQ(errors.front(), ASOCKERR_CONNECT);
   EXPECT_EQ(connected, 0);
}

TEST_F(FecAsyncSocketTest, ARangeListenerTakesTheFirstFreePort)
{
   uint16_t first = 0;
   const int busy = boundUdp(0, &first);
   ASSERT_GE(busy, 0);
   int err = -1;
   listener = FECAsyncSocket_ListenInPortRange("127.0.0.1", first, 3, onAccept, this, nullptr,
                                               false, nullptr, nullptr, &err);
   close(busy);
   if (listener == nullptr) {
      GTEST_SKIP() << "the ports after " << first << " are taken";
   }
   const int port = AsyncSocket_GetPort(listener);
   EXPECT_GT(port, first);
   EXPECT_LT(port, first + 3);
   client = FECAsyncSocket_Connect("127.0.0.1", static_cast<unsigned>(port), onConnect, this, 0,
                                   nullptr, false, nullptr, nullptr, 9, nullptr, 0, nullptr, &err);
   ASSERT_NE(client, nullptr);
   EXPECT_TRUE(pollUntil([&] { return server != nullptr && connected == 1; }));
}

TEST_F(FecAsyncSocketTest, ListensOnABoundDescriptor)
{
   uint16_t port = 0;
   const int fd = boundUdp(0, &port);
   ASSERT_GE(fd, 0);
   int err = -1;
   listener = FECAsyncSocket_ListenOnBoundSocket(fd, -1, onAccept, this, nullptr, false, nullptr,
                                                 nullptr, &err);
   ASSERT_NE(listener, nullptr);
   EXPECT_EQ(AsyncSocket_GetPort(listener), port);
   client = FECAsyncSocket_Connect("127.0.0.1", port, onConnect, this, 0, nullptr, false, nullptr,
                                   nullptr, 9, nullptr, 0, nullptr, &err);
   ASSERT_NE(client, nullptr);
   EXPECT_TRUE(pollUntil([&] { return server != nullptr && connected == 1; }));
   EXPECT_EQ(FECAsyncSocket_ListenOnBoundSocket(-1, -1, onAccept, this, nullptr, false, nullptr,
                                                nullptr, &err),
             nullptr);
   EXPECT_EQ(err, ASOCKERR_INVALID);
}

TEST_F(FecAsyncSocketTest, ExitClosesListenersStillOpen)
{
   const int port = listenAny();
   ASSERT_GT(port, 0);
   listener = nullptr; // left to the exit
   FECAsyncSocket_Exit();
   ASSERT_TRUE(FECAsyncSocket_Init());
   int err = -1;
   listener = FECAsyncSocket_Listen("127.0.0.1", static_cast<unsigned>(port), onAccept, this,
                                    nullptr, false, nullptr, nullptr, &err);
   EXPECT_NE(listener, nullptr) << "the port was given back";
}

} // namespace
