// TLS over Tolm on loopback: our client and listener together (byte-exact transfers, output cut
// into transport pieces, verification failures, the refusals, sends before the handshake, a
// listener closed under live connections), and each against openssl through a Tolm-TCP bridge
// of the test tree (s_server for our client, s_client for our listener); and a transfer through
// a loopback that drops 5 % of the datagrams.
#include "bweStream.h"
#include "fecAsyncSocket.h"
#include "sslTlsFixture.h"
#include "tolmBridge.h"
#include "tolmReset.h"

#include "str.h"
#include "vthread.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sched.h>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// A namespace-scope initializer, so VThread_Init runs before main and thus before the tests; the
// comma expression discards its result and yields true.
const bool kThreadsReady = (VThread_Init("main"), true);

// Runs the event loop until pred holds or maxMs has passed. pred is tested before the first pass,
// so a condition that already holds costs no polling, and once more at the end, so an event
// handled in the last pass still counts. Callbacks run inside these passes, on the test's own
// thread.
template <class Pred> bool pollUntil(Pred pred, int maxMs = 10000)
{
   const auto end = Clock::now() + std::chrono::milliseconds(maxMs);
   while (!pred() && Clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000);
   }
   return pred();
}

// Holds one listener, one client and the accepted server socket, all driven by the same event
// loop. The static callbacks get the fixture as cd and record what happened in its fields; the
// tests poll on those fields through pollUntil.
class TlsTolmTest : public TlsWorld {
 protected:
   void SetUp() override
   {
      TlsWorld::SetUp();
      Poll_InitDefault();
      ASSERT_TRUE(FECAsyncSocket_Init());
      verify_.verifyMode = SSL_VERIFY_CERT;
      Str_Strcpy(verify_.hostName, "localhost", sizeof verify_.hostName);
      clientCtx_ = SSL_NewClientContext();
      // The client verifies against the test CA file, so this has to succeed before a connection
      // can pass verification.
      ASSERT_EQ(SSL_SetVerifyLocations(clientCtx_, ca_->caCert().c_str(), nullptr), 1);
      serverCtx_ = SSL_NewServerContext();
      ASSERT_NE(serverCtx_, nullptr);
      // The certificate goes in before the key, so that OpenSSL can check the key against it and
      // report a pair that does not match.
      ASSERT_EQ(SSL_CTX_use_certificate_file(serverCtx_, ca_->cert("server").c_str(),
                                             SSL_FILETYPE_PEM),
                1);
      ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx_, ca_->key("server").c_str(),
                                            SSL_FILETYPE_PEM),
                1);
   }
   void TearDown() override
   {
      // Teardown runs from the outside in: the bridge, the two connection ends, the listener, the
      // Tolm layer, the poll and at last the contexts. Pointers that a test never filled are still
      // null and are skipped.
      bridge_.reset();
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
      // When the loss fixture skips, the setup of this class never runs, so the poll may not exist
      // here.
      if (Poll_IsInitialized()) {
         Poll_Exit();
      }
      // SSL_CTX_free drops one reference. The fixture's own is given up after the sockets are
      // closed.
      if (serverCtx_ != nullptr) {
         SSL_CTX_free(serverCtx_);
      }
      if (clientCtx_ != nullptr) {
         SSL_CTX_free(clientCtx_);
      }
      TlsWorld::TearDown();
   }

   static void onAccept(AsyncSocket *asock, void *cd)
   {
      auto *t = static_cast<TlsTolmTest *>(cd);
      // Set once the handshake is complete, so a non-null server means an established TLS
      // connection. A second accept would replace the pointer, and teardown would then close only
      // the later socket; the tests therefore make one connection each.
      t->server = asock;
      AsyncSocket_SetErrorFn(asock, onServerError, t);
   }
   // Counts instead of setting a flag, so that the tests' check for exactly 1 would also notice a
   // repeated callback.
   static void onConnect(AsyncSocket *, void *cd) { static_cast<TlsTolmTest *>(cd)->connected++; }
   static void onClientError(int error, AsyncSocket *, void *cd)
   {
      static_cast<TlsTolmTest *>(cd)->clientErrors.push_back(error);
   }
   static void onServerError(int error, AsyncSocket *, void *cd)
   {
      static_cast<TlsTolmTest *>(cd)->serverErrors.push_back(error);
   }

   // Listens on a port chosen by the system and returns it, or -1 on failure. EXPECT is used
   // because the ASSERT macros return without a value and do not compile in a function that
   // returns int.
   int listenTls()
   {
      int err = -1;
      listener = FECAsyncSocket_Listen("127.0.0.1", 0, onAccept, this, nullptr, true, serverCtx_,
                                       nullptr, &err);
      EXPECT_EQ(err, ASOCKERR_SUCCESS);
      return listener != nullptr ? AsyncSocket_GetPort(listener) : -1;
   }
   // Passes clientCtx_ and verify_ as they are at the time of the call, so a test that wants
   // another verification mode or ALPN list changes them beforehand. The error callback is
   // attached before any polling, in time for errors that arise from the event loop.
   AsyncSocket *connectTls(int port, const char *host = "localhost")
   {
      int err = -1;
      client = FECAsyncSocket_Connect(host, static_cast<unsigned>(port), onConnect, this, 0,
                                      nullptr, true, clientCtx_, &verify_, 3, nullptr, 0, nullptr, &err);
      EXPECT_EQ(err, ASOCKERR_SUCCESS);
      if (client != nullptr) {
         AsyncSocket_SetErrorFn(client, onClientError, this);
      }
      return client;
   }
   bool tlsPair()
   {
      const int port = listenTls();
      // The two sides finish the handshake at different moments, so both the accepted socket and
      // the client's connect callback are awaited. The && order keeps a failed listen from leading
      // to a connect on port -1.
      return port > 0 && connectTls(port) != nullptr &&
             pollUntil([&] { return server != nullptr && connected == 1; });
   }

   // SetUp fills this in for a check against the CA with the host name localhost; the thumbprint
   // test overwrites the mode before connecting.
   SSLVerifyParam verify_{};
   SSL_CTX *serverCtx_ = nullptr;
   SSL_CTX *clientCtx_ = nullptr;
   std::unique_ptr<TolmBridge> bridge_;
   AsyncSocket *listener = nullptr;
   AsyncSocket *client = nullptr;
   AsyncSocket *server = nullptr;
   int connected = 0;
   // Codes in order of arrival, so tests can check both how many errors came and which was first.
   std::vector<int> clientErrors, serverErrors;
};

TEST_F(TlsTolmTest, RefusalsAtTheEntries)
{
   int err = 0;
   EXPECT_EQ(FECAsyncSocket_Connect("localhost", 9, onConnect, this, 0, nullptr, true, nullptr,
                                    nullptr, 3, nullptr, 0, nullptr, &err),
             nullptr)
       << "a client that would verify nothing";
   EXPECT_EQ(err, ASOCKERR_INVALID);
   // Reset before the next call, so that the code left by the previous refusal cannot satisfy the
   // following check.
   err = 0;
   EXPECT_EQ(FECAsyncSocket_Listen("127.0.0.1", 0, onAccept, this, nullptr, true, nullptr,
                                   nullptr, &err),
             nullptr)
       << "no certificate from the working directory";
   EXPECT_EQ(err, ASOCKERR_INVALID);
   // Unlike the null context above, this one exists but has neither a certificate nor a key
   // loaded.
   SSL_CTX *bare = SSL_NewServerContext();
   err = 0;
   EXPECT_EQ(FECAsyncSocket_Listen("127.0.0.1", 0, onAccept, this, nullptr, true, bare, nullptr,
                                   &err),
             nullptr)
       << "a context without its key";
   EXPECT_EQ(err, ASOCKERR_INVALID);
   // The fixture does not know this context, so the test releases it itself.
   SSL_CTX_free(bare);
}

TEST_F(TlsTolmTest, SendBeforeTheHandshakeFailsWith3)
{
   const int port = listenTls();
   ASSERT_GT(port, 0);
   ASSERT_NE(connectTls(port), nullptr);
   static char bytes[4] = "abc";
   // Nothing has polled since the connect call, so the handshake cannot have completed and the
   // state is still CONNECTING.
   EXPECT_EQ(AsyncSocket_GetState(client), ASOCKSTATE_CONNECTING);
   EXPECT_EQ(AsyncSocket_Send(client, bytes, 3, [](void *, int, AsyncSocket *, void *) {},
                              nullptr),
             ASOCKERR_NOTCONNECTED);
   // The refusal is reported twice: as the return value and through the error callback. No polling
   // happens in between, so the callback must have run inside the send call.
   ASSERT_EQ(clientErrors.size(), 1u);
   EXPECT_EQ(clientErrors[0], ASOCKERR_NOTCONNECTED);
}

TEST_F(TlsTolmTest, ARejectedCertificateFailsTheHandshakeWith1)
{
   // Both fields change before connectTls passes verify_ on. The thumbprint is 20 bytes of a fixed
   // pattern, the length of a SHA-1 digest, which the server's certificate does not match.
   verify_.verifyMode = SSL_VERIFY_THUMBPRINT;
   Str_Strcpy(verify_.thumbprint, "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33",
              sizeof verify_.thumbprint);
   const int port = listenTls();
   ASSERT_GT(port, 0);
   ASSERT_NE(connectTls(port), nullptr);
   ASSERT_TRUE(pollUntil([&] { return !clientErrors.empty(); }));
   EXPECT_EQ(clientErrors[0], ASOCKERR_GENERIC);
   EXPECT_EQ(connected, 0);
   EXPECT_EQ(server, nullptr) << "the accept callback waits for a completed handshake";
}

// Adds a parameter to the TLS fixture: the number of bytes sent in each direction at the same
// time.
class TlsTolmStreamTest : public TlsTolmTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(TlsTolmStreamTest, BothWaysExact)
{
   ASSERT_TRUE(tlsPair());
   EXPECT_EQ(AsyncSocket_GetState(client), ASOCKSTATE_CONNECTED);
   EXPECT_EQ(AsyncSocket_GetState(server), ASOCKSTATE_CONNECTED);
   EXPECT_EQ(AsyncSocket_GetState(listener), ASOCKSTATE_LISTENING);
   BweStreamEnd c, s;
   c.sock = client;
   s.sock = server;
   c.total = s.expected = GetParam();
   s.total = c.expected = GetParam();
   // One seed per direction: the server expects the pattern of 21 and the client that of 22, so
   // bytes echoed or crossed between the directions would count as a mismatch.
   c.sendSeed = s.recvSeed = 21;
   s.sendSeed = c.recvSeed = 22;
   c.start();
   s.start();
   // Failure also ends the wait, so a broken transfer does not use up the whole two minutes; the
   // checks below then show which end stopped short.
   EXPECT_TRUE(pollUntil([&] { return (c.done() && s.done()) || c.failed() || s.failed(); },
                         120000));
   EXPECT_EQ(c.received, c.expected);
   EXPECT_EQ(s.received, s.expected);
   EXPECT_EQ(c.mismatchAt, UINT64_MAX);
   EXPECT_EQ(s.mismatchAt, UINT64_MAX);
   EXPECT_TRUE(c.errors.empty());
   EXPECT_TRUE(s.errors.empty());
}

// 20481 bytes of output leave as two transport pieces; the larger sizes as many, in order.
INSTANTIATE_TEST_SUITE_P(Sizes, TlsTolmStreamTest,
                         ::testing::Values(1, 20481, 1u << 20, 16u << 20));

// The accepted TLS socket keeps its share of the listener's context. (The Tolm listener's
// descriptor goes with it, so the connection itself does not outlive the listener for long.)
TEST_F(TlsTolmTest, AcceptedSocketsKeepTheContextAfterTheListenerCloses)
{
   ASSERT_TRUE(tlsPair());
   AsyncSocket_Close(listener);
   // Cleared so that TearDown does not close the listener a second time.
   listener = nullptr;
   static char bytes[5000];
   static int sent;
   // The callback is a plain function pointer, so its lambda cannot capture and counts in a
   // static. That static outlives the test, hence the reset for a repeated run.
   sent = 0;
   EXPECT_EQ(AsyncSocket_Send(server, bytes, sizeof bytes,
                              [](void *, int len, AsyncSocket *, void *) { sent += len; }, nullptr),
             ASOCKERR_SUCCESS);
   // Checked without polling in between: the send must have completed all 5000 bytes within the
   // call itself.
   EXPECT_EQ(sent, static_cast<int>(sizeof bytes));
   EXPECT_EQ(AsyncSocket_GetState(server), ASOCKSTATE_CONNECTED);
}

TEST_F(TlsTolmTest, CancelledReceiveResumesOnTheNextReceive)
{
   ASSERT_TRUE(tlsPair());
   static char buf[256];
   static int got;
   got = 0;
   auto onRecv = [](void *, int len, AsyncSocket *, void *) { got += len; };
   ASSERT_EQ(AsyncSocket_RecvPartial(server, buf, sizeof buf, onRecv, nullptr), 0);
   // Cancelled before anything was sent, so the receive has no data yet and its callback must stay
   // silent from here on.
   EXPECT_EQ(AsyncSocket_CancelRecv(server, nullptr, nullptr, nullptr), ASOCKERR_SUCCESS);
   static char bytes[100] = "after the cancel";
   ASSERT_EQ(AsyncSocket_Send(client, bytes, sizeof bytes, [](void *, int, AsyncSocket *, void *) {},
                              nullptr),
             0);
   // The predicate is never true, so this simply runs the event loop for 200 ms. The 100 bytes get
   // time to arrive while no receive is posted.
   pollUntil([] { return false; }, 200);
   EXPECT_EQ(got, 0);
   // Bytes that arrived without a posted receive have to be kept: this new receive must still
   // deliver all 100.
   ASSERT_EQ(AsyncSocket_RecvPartial(server, buf, sizeof buf, onRecv, nullptr), 0);
   EXPECT_TRUE(pollUntil([] { return got == 100; }));
}

// Our client through the bridge to openssl s_server: verification against the test CA, SNI
// and ALPN as configured, a line each way.
TEST_F(TlsTolmTest, ClientAgainstOpensslServer)
{
   ssltest::Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                       ca_->cert("server"), "-key", ca_->key("server"), "-alpn", "flarn-test"},
                      root_ / "s_server.out");
   ASSERT_TRUE(peer.WaitFor("ACCEPT 127.0.0.1:"));
   const std::string banner = peer.output();
   const int serverPort = atoi(banner.c_str() + banner.find("ACCEPT 127.0.0.1:") + 17);
   ASSERT_GT(serverPort, 0);
   bridge_ = std::make_unique<TolmBridge>(TolmBridge::Kind::TolmToTcp, serverPort);
   ASSERT_GT(bridge_->port(), 0);
   // ALPN lists are length-prefixed: 0x0a is 10, the length of "flarn-test". The literal is split
   // because f is a hex digit and would otherwise become part of the escape. The size less one
   // drops the terminating zero and leaves 11 bytes.
   static const unsigned char alpn[] = "\x0a" "flarn-test";
   // Returns 0 on success, unlike most OpenSSL calls. It must precede the connect, since a
   // connection takes its ALPN list from the context when it is created.
   ASSERT_EQ(SSL_CTX_set_alpn_protos(clientCtx_, alpn, sizeof alpn - 1), 0);
   ASSERT_NE(connectTls(bridge_->port()), nullptr);
   // Stops on an error too, so a failed handshake is reported at the next line without waiting 20
   // seconds.
   ASSERT_TRUE(pollUntil([&] { return connected == 1 || !clientErrors.empty(); }, 20000));
   ASSERT_EQ(connected, 1);
   static std::string received;
   received.clear();
   static char buf[4096];
   ASSERT_EQ(AsyncSocket_RecvPartial(
                 client, buf, sizeof buf,
                 [](void *b, int len, AsyncSocket *, void *) {
                    received.append(static_cast<char *>(b), static_cast<size_t>(len));
                 },
                 nullptr),
             0);
   // Static, so the bytes stay valid even if the send completes after the call returns.
   static char line[] = "hello over tolm\n";
   ASSERT_EQ(AsyncSocket_Send(client, line, sizeof line - 1,
                              [](void *, int, AsyncSocket *, void *) {}, nullptr),
             0);
   EXPECT_TRUE(pollUntil([&] { return peer.output().find("hello over tolm") !=
                                      std::string::npos; }));
   peer.Send("hello from openssl\n");
   EXPECT_TRUE(pollUntil([&] { return received.find("hello from openssl") != std::string::npos; }));
   const std::string out = peer.output();
   EXPECT_NE(out.find("ALPN protocols advertised by the client: flarn-test"), std::string::npos)
       << out;
   EXPECT_TRUE(clientErrors.empty());
}

// openssl s_client through the bridge to our listener, which echoes.
TEST_F(TlsTolmTest, ListenerAgainstOpensslClient)
{
   const int port = listenTls();
   ASSERT_GT(port, 0);
   bridge_ = std::make_unique<TolmBridge>(TolmBridge::Kind::TcpToTolm, port);
   ASSERT_GT(bridge_->port(), 0);
   // -verify_return_error makes s_client abort on a certificate it cannot verify instead of
   // carrying on, and -ign_eof keeps the connection open when its input ends.
   ssltest::Peer peer({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(bridge_->port()),
                       "-servername", "localhost", "-CAfile", ca_->caCert(), "-verify_return_error",
                       "-ign_eof"},
                      root_ / "s_client.out");
   ASSERT_TRUE(pollUntil([&] { return server != nullptr; }, 20000));
   static char buf[4096];
   ASSERT_EQ(AsyncSocket_RecvPartial(
                 server, buf, sizeof buf,
                 [](void *b, int len, AsyncSocket *asock, void *) {
                    // The echo is sent from a private copy, because buf belongs to the receive and
                    // may be overwritten while the send is still pending. The send callback frees
                    // the copy.
                    void *copy = malloc(static_cast<size_t>(len));
                    memcpy(copy, b, static_cast<size_t>(len));
                    AsyncSocket_Send(asock, copy, len,
                                     [](void *p, int, AsyncSocket *, void *) { free(p); },
                                     nullptr);
                 },
                 nullptr),
             0);
   peer.Send("echo through tolm\n");
   EXPECT_TRUE(pollUntil([&] {
      const std::string out = peer.output();
      // The echo must come after the verification result. If that result is not there yet, the
      // inner find gives npos, and a search starting at npos finds nothing, so the wait goes on.
      return out.find("echo through tolm", out.find("Verify return code: 0")) != std::string::npos;
   }));
   const std::string out = peer.output();
   EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
   EXPECT_NE(out.find("Cipher is"), std::string::npos);
   EXPECT_TRUE(serverErrors.empty());
}

} // namespace

namespace {

bool sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// TLS over Tolm through a lossy loopback: a private network namespace whose nftables output
// hook drops every twentieth UDP datagram at random (both directions cross it).
class TlsTolmLossTest : public TlsTolmTest {
 protected:
   void SetUp() override
   {
      // Done before the base setup, so that the sockets created later live in the namespace with
      // the lossy rule.
      if (unshare(CLONE_NEWNET) != 0) {
         GTEST_SKIP() << "no private network namespace (needs root)";
      }
      ASSERT_TRUE(sh("ip link set lo up"));
      // The table must exist before the chain, and the chain before the rule. The single quotes
      // keep the shell from reading the braces and the semicolon itself. A machine without
      // nftables skips the test instead of failing it.
      if (!sh("nft add table inet loss") ||
          !sh("nft add chain inet loss out '{ type filter hook output priority 0; }'") ||
          !sh("nft add rule inet loss out meta l4proto udp numgen random mod 20 == 0 drop")) {
         GTEST_SKIP() << "nftables unavailable";
      }
      TlsTolmTest::SetUp();
   }
};

TEST_F(TlsTolmLossTest, FivePercentLossBothWaysExact)
{
   ASSERT_TRUE(tlsPair());
   BweStreamEnd c, s;
   c.sock = client;
   s.sock = server;
   c.total = s.expected = 4u << 20;
   s.total = c.expected = 4u << 20;
   c.sendSeed = s.recvSeed = 31;
   s.sendSeed = c.recvSeed = 32;
   const auto start = Clock::now();
   c.start();
   s.start();
   EXPECT_TRUE(pollUntil([&] { return (c.done() && s.done()) || c.failed() || s.failed(); },
                         120000));
   const double sec = std::chrono::duration<double>(Clock::now() - start).count();
   EXPECT_EQ(c.received, c.expected);
   EXPECT_EQ(s.received, s.expected);
   EXPECT_EQ(c.mismatchAt, UINT64_MAX);
   EXPECT_EQ(s.mismatchAt, UINT64_MAX);
   EXPECT_TRUE(c.errors.empty());
   EXPECT_TRUE(s.errors.empty());
   // Zeroed first, so the check at the end cannot pass on leftover memory.
   AsyncSocketNetworkStats st{};
   AsyncSocket_GetNetworkStats(client, &st);
   printf("5%% loss: goodput %.2f Mbit/s each way, loss estimate %.2f %%\n",
          (4u << 20) * 8 / sec / 1e6, st.lossPercent);
   // Drops are random, so the estimate is not held to 5 %; it must merely show that the client's
   // end noticed loss at all.
   EXPECT_GT(st.lossPercent, 0.0);
}

} // namespace
