// TLS started on TCP sockets, against openssl s_server (our client) and s_client (our server).

#include "asockFixture.h"

#include "sslState.h"
#include "sslVerify.h"

#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

// Checks that TLS can be switched on over a TCP connection that already exists, with a real
// openssl process at the other end. The fixture makes a throwaway self-signed certificate; a test
// then either connects in plain TCP to a forked TLS server or listens for an openssl client.
// Callbacks record what happened in structs passed as client data, and the test body turns the
// poll loop until those records show the expected step. The tests that exchange data wait for the
// handshake callback first.
unsigned int freePort()
{
   int err = 0;
   // Port 0 lets the system pick an unused port. The listener is closed once the number is read,
   // so that openssl can bind the same port.
   AsyncSocket *l = AsyncSocket_Listen(
       "127.0.0.1", 0, [](AsyncSocket *, void *) {}, nullptr, nullptr, &err);
   const int port = AsyncSocket_GetPort(l);
   AsyncSocket_Close(l);
   return static_cast<unsigned>(port);
}

class AsyncTcpTls : public AsockTest {
 protected:
   void SetUp() override
   {
      AsockTest::SetUp();
      // Writing to a peer that has gone raises SIGPIPE, which would end the whole test process
      // instead of giving an error.
      signal(SIGPIPE, SIG_IGN);
      char dirTemplate[] = "/tmp/asockTlsXXXXXX";
      ASSERT_NE(mkdtemp(dirTemplate), nullptr);
      dir_ = dirTemplate;
      cert_ = dir_ + "/cert.pem";
      key_ = dir_ + "/key.pem";
      // Being self-signed, the certificate can also serve as the trust root. Its alternative name
      // matches the host name the client tests verify, and -nodes leaves the key without a
      // passphrase that openssl would prompt for.
      const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
                              "/CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                              key_ + " -out " + cert_ + " >/dev/null 2>&1";
      ASSERT_EQ(system(cmd.c_str()), 0);
      SSL_Init();
   }
   void TearDown() override
   {
      // The pid stays -1 in a test that starts no server, and kill with -1 would signal every
      // process the user may signal. The waitpid reaps the child.
      if (serverPid_ > 0) {
         kill(serverPid_, SIGTERM);
         waitpid(serverPid_, nullptr, 0);
      }
      SSL_Exit();
      std::string rm = "rm -rf " + dir_;
      (void)!system(rm.c_str());
      AsockTest::TearDown();
   }
   // Starts openssl s_server (reversing each line with rev) and connects a plain TCP socket to
   // it, retrying while the server is still starting.
   void connectToServer(bool rev, AsyncSocket **out)
   {
      const unsigned int port = freePort();
      serverPid_ = fork();
      if (serverPid_ == 0) {
         const std::string accept = "127.0.0.1:" + std::to_string(port);
         // The vector holds bare pointers into accept, cert_ and key_, so those strings must stay
         // unchanged until execvp.
         std::vector<const char *> argv = {"openssl",      "s_server",   "-accept",
                                           accept.c_str(), "-cert",      cert_.c_str(),
                                           "-key",         key_.c_str(), "-quiet"};
         if (rev) {
            argv.push_back("-rev");
         }
         argv.push_back(nullptr);
         execvp("openssl", const_cast<char *const *>(argv.data()));
         // Reached only if execvp fails. _exit keeps the forked copy from running on into the test
         // or its exit handlers.
         _exit(127);
      }
      bool connected = false;
      AsyncSocket *c = nullptr;
      for (int attempt = 0; attempt < 100 && !connected; attempt++) {
         int err = 0;
         // A refusal noted by the previous attempt would otherwise end this attempt's wait at
         // once.
         errors_.clear();
         c = AsyncSocket_Connect(
             "127.0.0.1", port, [](AsyncSocket *, void *cd) { *static_cast<bool *>(cd) = true; },
             &connected, 0, nullptr, &err);
         ASSERT_NE(c, nullptr);
         AsyncSocket_SetErrorFn(c, noteError, &errors_);
         loopUntil([&] { return connected || !errors_.empty(); });
         if (!connected) {
            AsyncSocket_Close(c);
            usleep(20000);
         }
      }
      // A failed assertion returns from this helper only, so callers wrap it in
      // ASSERT_NO_FATAL_FAILURE. out is set only on success.
      ASSERT_TRUE(connected);
      *out = c;
   }
   std::string dir_, cert_, key_;
   pid_t serverPid_ = -1;
   std::vector<int> errors_;
};

// Gathers received bytes across callbacks. The chunk is the socket's receive buffer, so the struct
// must outlive the receive; just the len bytes delivered are appended.
struct Collector {
   std::string data;
   char chunk[4096];
   static void cb(void *buf, int len, AsyncSocket *, void *cd)
   {
      static_cast<Collector *>(cd)->data.append(static_cast<char *>(buf), len);
   }
};

struct Handshake {
   int calls = 0;
   bool ok = false;
   static void cb(bool ok, AsyncSocket *, void *cd)
   {
      auto *self = static_cast<Handshake *>(cd);
      self->calls++;
      self->ok = ok;
   }
};

TEST_F(AsyncTcpTls, StartSslConnectAgainstOpensslServer)
{
   AsyncSocket *c = nullptr;
   ASSERT_NO_FATAL_FAILURE(connectToServer(true, &c));
   SSL_CTX *ctx = SSL_NewClientContext();
   // The server's own certificate is loaded as the trusted root, which lets a self-signed chain
   // verify.
   ASSERT_EQ(SSL_SetVerifyLocations(ctx, cert_.c_str(), nullptr), 1);
   SSLVerifyParam params = {};
   params.verifyMode = SSL_VERIFY_CERT;
   strcpy(params.hostName, "localhost");
   Handshake hs;
   ASSERT_EQ(AsyncSocket_StartSslConnect(c, &params, "localhost", ctx, Handshake::cb, &hs),
             ASOCKERR_SUCCESS);
   ASSERT_TRUE(loopUntil([&] { return hs.calls == 1; }));
   ASSERT_TRUE(hs.ok);
   // A second start on the same socket is refused.
   EXPECT_EQ(AsyncSocket_StartSslConnect(c, &params, "localhost", ctx, Handshake::cb, &hs),
             ASOCKERR_GENERIC);
   EXPECT_EQ(AsyncSocket_CloseWrite(c), ASOCKERR_INVALID);
   char line[] = "hello tls\n";
   ASSERT_EQ(AsyncSocket_Send(
                 c, line, static_cast<int>(strlen(line)), [](void *, int, AsyncSocket *, void *) {},
                 nullptr),
             ASOCKERR_SUCCESS);
   Collector col;
   ASSERT_EQ(AsyncSocket_RecvPartial(c, col.chunk, sizeof col.chunk, Collector::cb, &col),
             ASOCKERR_SUCCESS);
   // The reply may come in pieces, so the newline marks its end. The server reverses the
   // characters before it: "hello tls" comes back as "slt olleh".
   ASSERT_TRUE(loopUntil([&] { return col.data.find('\n') != std::string::npos; }));
   EXPECT_EQ(col.data, "slt olleh\n");
   EXPECT_EQ(AsyncSocket_GetState(c), ASOCKSTATE_CONNECTED);
   AsyncSocket_Close(c);
   SSL_FreeContext(ctx);
}

TEST_F(AsyncTcpTls, ConnectSslWithoutContextUsesTheDefaultClientContext)
{
   AsyncSocket *c = nullptr;
   ASSERT_NO_FATAL_FAILURE(connectToServer(false, &c));
   FILE *f = fopen(cert_.c_str(), "r");
   ASSERT_NE(f, nullptr);
   // At most 8191 bytes are read into the zeroed buffer, so the text stays null-terminated.
   char pem[8192] = {};
   (void)!fread(pem, 1, sizeof pem - 1, f);
   fclose(f);
   SSLVerifyParam params = {};
   // With no context given, the test certificate has no root loaded for it here, so it is matched
   // by its SHA-256 digest instead.
   params.verifyMode = SSL_VERIFY_THUMBPRINT;
   strcpy(params.hostName, "localhost");
   ASSERT_TRUE(SSL_GetCertThumbprintByNameFromPEM(pem, "sha256", params.thumbprint,
                                                  sizeof params.thumbprint));
   // The result is used directly, without turning the loop; the server can answer meanwhile
   // because it is a separate process.
   EXPECT_TRUE(AsyncSocket_ConnectSSL(c, &params, "localhost", nullptr));
   EXPECT_EQ(params.result, SSL_VERIFY_RESULT_THUMBPRINT);
   AsyncSocket_Close(c);
}

TEST_F(AsyncTcpTls, StartSslAcceptAgainstOpensslClient)
{
   SSL_CTX *ctx = SSL_NewServerContext();
   ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, cert_.c_str(), SSL_FILETYPE_PEM), 1);
   ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM), 1);
   struct Server {
      SSL_CTX *ctx;
      AsyncSocket *conn = nullptr;
      Handshake hs;
      Collector col;
      std::vector<int> *errors;
   } server{ctx, nullptr, {}, {}, &errors_};
   int err = 0;
   AsyncSocket *l = AsyncSocket_Listen(
       "127.0.0.1", 0,
       [](AsyncSocket *asock, void *cd) {
          auto *s = static_cast<Server *>(cd);
          s->conn = asock;
          // Set before the handshake starts, so that an error during it is recorded too.
          AsyncSocket_SetErrorFn(asock, noteError, s->errors);
          AsyncSocket_StartSslAccept(asock, s->ctx, Handshake::cb, &s->hs);
       },
       &server, nullptr, &err);
   ASSERT_NE(l, nullptr);
   const std::string connect = "127.0.0.1:" + std::to_string(AsyncSocket_GetPort(l));
   std::string clientOut;
   // Reading the client's output blocks, while the server's side needs this thread to turn the
   // poll loop; hence a second thread.
   std::thread client([&] {
      // The sleep holds the client's input open after the ping, leaving time for the pong to come
      // back.
      const std::string cmd = "(printf 'ping\\n'; sleep 1) | timeout 20 openssl s_client "
                              "-connect " +
                              connect + " -quiet -verify_quiet 2>/dev/null";
      FILE *p = popen(cmd.c_str(), "r");
      char buf[256];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
         clientOut.append(buf, n);
      }
      pclose(p);
   });
   ASSERT_TRUE(loopUntil([&] { return server.hs.calls == 1; }, 20000));
   EXPECT_TRUE(server.hs.ok);
   ASSERT_EQ(AsyncSocket_RecvPartial(server.conn, server.col.chunk, sizeof server.col.chunk,
                                     Collector::cb, &server.col),
             ASOCKERR_SUCCESS);
   ASSERT_TRUE(loopUntil([&] { return server.col.data == "ping\n"; }, 20000));
   char pong[] = "pong\n";
   ASSERT_EQ(AsyncSocket_Send(
                 server.conn, pong, 5, [](void *, int, AsyncSocket *, void *) {}, nullptr),
             ASOCKERR_SUCCESS);
   AsyncSocket_SetCloseOptions(server.conn, 2000, nullptr);
   loopUntil([&] { return !errors_.empty(); }, 5000); // the client leaves after its input
   AsyncSocket_Close(server.conn);
   // The thread appends to clientOut without a lock, so it may be read only after the join.
   client.join();
   EXPECT_EQ(clientOut, "pong\n");
   AsyncSocket_Close(l);
   SSL_FreeContext(ctx);
}

} // namespace
