// The Tolm AsyncSocket adapter on loopback: entry-point failures, options, the send rules,
// byte-exact transfers both ways, the end of the peer's stream, port ranges, bound descriptors,
// listeners still open at exit, the host-thread count setting, and many connections at once
// spread over the host threads.
#include "fecAsyncSocket.h"
#include "bweStream.h"
#include "fecSocketOptions.h"
#include "preference.h"
#include "preferenceInt.h"
#include "tolmReset.h"
#include "utilEnv.h"

#include "vthread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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
      client =
          FECAsyncSocket_Connect("127.0.0.1", static_cast<unsigned>(port), onConnect, this, 0,
                                 nullptr, false, nullptr, nullptr, 7, nullptr, 0, nullptr, &err);
      EXPECT_EQ(err, ASOCKERR_SUCCESS);
      if (client == nullptr || !pollUntil([&] { return server != nullptr && connected == 1; })) {
         return false;
      }
      // Without an error callback an error closes the socket behind the fixture's back.
      AsyncSocket_SetErrorFn(client, onError, this);
      AsyncSocket_SetErrorFn(server, onError, this);
      return true;
   }

   // Sends len bytes of fill on s, waits until the send is handed back, then closes s.
   void sendAndClose(AsyncSocket *&s, size_t len, char fill)
   {
      std::vector<char> bytes(len, fill);
      SendLog log;
      ASSERT_EQ(AsyncSocket_Send(s, bytes.data(), static_cast<int>(len), SendLog::cb, &log),
                ASOCKERR_SUCCESS);
      ASSERT_TRUE(pollUntil([&] { return log.calls == 1; }));
      AsyncSocket_Close(s);
      s = nullptr;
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
   EXPECT_EQ(AsyncSocket_SetOption(client, ASYNC_SOCKET_OPTS_LAYER_BASE, FEC_ASYNC_SOCKET_OPT_DSCP,
                                   &badDscp, sizeof badDscp),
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
   EXPECT_EQ(AsyncSocket_Recv(
                 server, buf, sizeof buf, [](void *, int, AsyncSocket *, void *) {}, nullptr),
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
   EXPECT_TRUE(
       pollUntil([&] { return (c.done() && s.done()) || c.failed() || s.failed(); }, 60000));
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

INSTANTIATE_TEST_SUITE_P(Sizes, FecAsyncSocketStreamTest, ::testing::Values(1, 65537, 4u << 20));

// The peer's last bytes arrive before its disconnect is reported.
TEST_F(FecAsyncSocketTest, ThePeersLastBytesPrecedeTheDisconnect)
{
   ASSERT_TRUE(pair());
   static char buf[4096];
   static size_t got;
   got = 0;
   ASSERT_EQ(AsyncSocket_RecvPartial(
                 client, buf, sizeof buf,
                 [](void *, int len, AsyncSocket *, void *) { got += len; }, nullptr),
             ASOCKERR_SUCCESS);
   sendAndClose(server, 30000, 'x');
   ASSERT_TRUE(pollUntil([&] { return !errors.empty(); }));
   EXPECT_EQ(got, 30000u);
   EXPECT_EQ(errors.front(), ASOCKERR_REMOTEDISCONNECT);
}

// A peer that connects, sends and closes before the listener's side ran any step: the child is
// already at the peer's end of stream when it is accepted. The accept still comes, and a receive
// registered in it gets the bytes before the disconnect.
TEST_F(FecAsyncSocketTest, APeerClosedBeforeTheAcceptIsAcceptedWithItsBytes)
{
   struct Sink {
      AsyncSocket *accepted = nullptr;
      char buf[1024];
      size_t got = 0;
      std::vector<int> errors;
      static Sink &the()
      {
         static Sink sink;
         return sink;
      }
      static void onAccept(AsyncSocket *asock, void *)
      {
         the().accepted = asock;
         AsyncSocket_SetErrorFn(asock, onError, nullptr);
         AsyncSocket_RecvPartial(asock, the().buf, sizeof the().buf, onRecv, nullptr);
      }
      static void onRecv(void *, int len, AsyncSocket *asock, void *)
      {
         the().got += static_cast<size_t>(len);
         AsyncSocket_RecvPartial(asock, the().buf, sizeof the().buf, onRecv, nullptr);
      }
      static void onError(int error, AsyncSocket *, void *) { the().errors.push_back(error); }
   };
   Sink &sink = Sink::the();
   sink = Sink();
   // The listener's steps run only when their own poll class is served.
   AsyncSocketPollParams serverPoll{};
   serverPoll.pollClass = POLL_CS_SOCKET;
   int err = -1;
   listener = FECAsyncSocket_Listen("127.0.0.1", 0, Sink::onAccept, nullptr, &serverPoll, false,
                                    nullptr, nullptr, &err);
   ASSERT_NE(listener, nullptr) << err;
   client = FECAsyncSocket_Connect("127.0.0.1", static_cast<unsigned>(AsyncSocket_GetPort(listener)),
                                   onConnect, this, 0, nullptr, false, nullptr, nullptr, 7,
                                   nullptr, 0, nullptr, &err);
   ASSERT_NE(client, nullptr) << err;
   ASSERT_TRUE(pollUntil([&] { return connected == 1; }));
   sendAndClose(client, 212, 'p');
   // The host threads carry the bytes and the end of stream meanwhile.
   pollUntil([] { return false; }, 300);
   EXPECT_EQ(sink.accepted, nullptr);
   const auto end = Clock::now() + std::chrono::seconds(10);
   while (sink.errors.empty() && Clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_SOCKET, 5000);
   }
   ASSERT_NE(sink.accepted, nullptr);
   EXPECT_EQ(sink.got, 212u);
   EXPECT_EQ(sink.errors, std::vector<int>{ASOCKERR_REMOTEDISCONNECT});
   AsyncSocket_Close(sink.accepted);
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

// A preference store over an empty private root; the values a test sets live until it ends.
class PrivateSettings {
 public:
   PrivateSettings()
   {
      char tmpl[] = "/tmp/vlkW86PrefXXXXXX";
      root_ = mkdtemp(tmpl);
      Util_OverrideHomeDir((root_ + "/home").c_str());
      PreferenceSetRoot(root_.c_str());
      Preference_Init();
   }
   ~PrivateSettings()
   {
      Preference_Exit();
      PreferenceSetRoot(nullptr);
      Util_OverrideHomeDir(nullptr);
      EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
   }
   PrivateSettings(const PrivateSettings &) = delete;
   PrivateSettings &operator=(const PrivateSettings &) = delete;

 private:
   std::string root_;
};

// "fecSocket.hostThreads" as the hosts read it at start: one unless set, clamped to 1..4, seen as
// the distinct hosts that listeners opened in turn land on; a connection through them carries
// its bytes.
TEST(FecAsyncSocketHostsTest, TheHostThreadSettingSetsTheThreadCount)
{
   struct Case {
      const char *value; // null: not set
      int threads;
   };
   const Case kCases[] = {{nullptr, 1}, {"1", 1}, {"3", 3}, {"4", 4}, {"9", 4}, {"0", 1}, {"-2", 1}};
   Poll_InitDefault();
   for (const Case &c : kCases) {
      SCOPED_TRACE(c.value == nullptr ? "not set" : c.value);
      PrivateSettings settings;
      if (c.value != nullptr) {
         Preference_SetFromString((std::string("fecSocket.hostThreads=") + c.value).c_str(), true);
      }
      ASSERT_TRUE(FECAsyncSocket_Init());
      AsyncSocket *server = nullptr;
      int err = -1;
      std::vector<AsyncSocket *> listeners;
      std::set<FECHost *> hosts;
      for (int i = 0; i < 8; i++) {
         listeners.push_back(FECAsyncSocket_Listen(
             "127.0.0.1", 0,
             [](AsyncSocket *a, void *cd) { *static_cast<AsyncSocket **>(cd) = a; }, &server,
             nullptr, false, nullptr, nullptr, &err));
         ASSERT_NE(listeners.back(), nullptr);
         hosts.insert(FECAsyncSocketGetFec(listeners.back())->host);
      }
      EXPECT_EQ(hosts.size(), static_cast<size_t>(c.threads));
      AsyncSocket *listener = listeners[0];
      AsyncSocket *client = FECAsyncSocket_Connect(
          "127.0.0.1", static_cast<unsigned>(AsyncSocket_GetPort(listener)),
          [](AsyncSocket *, void *) {}, nullptr, 0, nullptr, false, nullptr, nullptr, 7, nullptr, 0,
          nullptr, &err);
      ASSERT_NE(client, nullptr);
      ASSERT_TRUE(pollUntil([&] { return server != nullptr; }));
      BweStreamEnd tx, rx;
      tx.sock = client;
      rx.sock = server;
      tx.total = rx.expected = 100000;
      tx.sendSeed = rx.recvSeed = 11;
      tx.start();
      rx.start();
      EXPECT_TRUE(pollUntil([&] { return rx.done() || rx.failed() || tx.failed(); }));
      EXPECT_EQ(rx.received, rx.expected);
      EXPECT_EQ(rx.mismatchAt, UINT64_MAX);
      tolmReset(client);
      tolmReset(server);
      AsyncSocket_Close(client);
      AsyncSocket_Close(server);
      tolmSettle();
      for (AsyncSocket *l : listeners) {
         AsyncSocket_Close(l);
      }
      tolmSettle();
      FECAsyncSocket_Exit();
   }
   Poll_Exit();
}

// Rounds of connections opened together, carrying their streams at once, and closed: the sockets
// land on more than one host thread, and every stream arrives exact.
TEST(FecAsyncSocketHostsTest, ManyConnectionsAcrossTheHostThreads)
{
   constexpr int kRounds = 3;
   constexpr int kPairs = 8;
   PrivateSettings settings;
   Preference_SetFromString("fecSocket.hostThreads=4", true);
   Poll_InitDefault();
   ASSERT_TRUE(FECAsyncSocket_Init());
   struct Pair {
      AsyncSocket *listener = nullptr, *client = nullptr, *server = nullptr;
      BweStreamEnd c, s;
   };
   std::set<FECHost *> hosts;
   for (int round = 0; round < kRounds; round++) {
      std::vector<std::unique_ptr<Pair>> pairs;
      for (int i = 0; i < kPairs; i++) {
         auto p = std::make_unique<Pair>();
         int err = -1;
         p->listener = FECAsyncSocket_Listen(
             "127.0.0.1", 0, [](AsyncSocket *a, void *cd) { static_cast<Pair *>(cd)->server = a; },
             p.get(), nullptr, false, nullptr, nullptr, &err);
         ASSERT_NE(p->listener, nullptr);
         p->client = FECAsyncSocket_Connect(
             "127.0.0.1", static_cast<unsigned>(AsyncSocket_GetPort(p->listener)),
             [](AsyncSocket *, void *) {}, nullptr, 0, nullptr, false, nullptr, nullptr, 7, nullptr,
             0, nullptr, &err);
         ASSERT_NE(p->client, nullptr);
         pairs.push_back(std::move(p));
      }
      ASSERT_TRUE(pollUntil([&] {
         for (const auto &p : pairs) {
            if (p->server == nullptr) {
               return false;
            }
         }
         return true;
      }));
      for (const auto &p : pairs) {
         hosts.insert(FECAsyncSocketGetFec(p->client)->host);
         hosts.insert(FECAsyncSocketGetFec(p->server)->host);
         p->c.sock = p->client;
         p->s.sock = p->server;
         p->c.total = p->s.expected = 200000;
         p->s.total = p->c.expected = 100000;
         p->c.sendSeed = p->s.recvSeed = static_cast<uint32_t>(round * kPairs * 2 + 1);
         p->s.sendSeed = p->c.recvSeed = static_cast<uint32_t>(round * kPairs * 2 + 2);
         p->c.start();
         p->s.start();
      }
      EXPECT_TRUE(pollUntil(
          [&] {
             for (const auto &p : pairs) {
                if (!(p->c.done() && p->s.done()) && !p->c.failed() && !p->s.failed()) {
                   return false;
                }
             }
             return true;
          },
          60000));
      for (const auto &p : pairs) {
         EXPECT_EQ(p->c.received, p->c.expected);
         EXPECT_EQ(p->s.received, p->s.expected);
         EXPECT_EQ(p->c.mismatchAt, UINT64_MAX);
         EXPECT_EQ(p->s.mismatchAt, UINT64_MAX);
         tolmReset(p->client);
         tolmReset(p->server);
         AsyncSocket_Close(p->client);
         AsyncSocket_Close(p->server);
      }
      tolmSettle();
      for (const auto &p : pairs) {
         AsyncSocket_Close(p->listener);
      }
      tolmSettle();
   }
   EXPECT_EQ(hosts.size(), 4u);
   FECAsyncSocket_Exit();
   Poll_Exit();
}

} // namespace
