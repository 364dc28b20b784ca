// The TLS wrapper against openssl s_server and s_client: protocol settings, ALPN and SNI, the
// server side on the default certificate, and failed connections.
#include "sslTlsFixture.h"

#include "sslInt.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace {

class TlsTest : public TlsWorld {};

// One row of the protocol table: a setting, the version range and option bits it should produce,
// and the outcome of a handshake with a server that speaks a single version.
struct ProtocolCase {
   const char *setting; // null: unset
   uint32_t minVersion;
   uint32_t maxVersion;
   // All of these bits must be set in the options and all those in enabled must be clear. A 0 in
   // enabled makes that check pass without testing anything.
   uint64_t disabled; // protocol options expected set
   uint64_t enabled;  // protocol options expected clear
   const char *serverFlag;
   bool handshake;
   int version; // negotiated, when the handshake succeeds
};

TEST_F(TlsTest, ProtocolTable)
{
   const ProtocolCase cases[] = {
       {nullptr, 0x303, 0x303, SSL_OP_NO_TLSv1_3 | SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_2, "-tls1_2",
        true, TLS1_2_VERSION},
       {nullptr, 0x303, 0x303, SSL_OP_NO_TLSv1_3, 0, "-tls1_3", false, 0},
       {"tls1.3", 0x304, 0x304, SSL_OP_NO_TLSv1_2, SSL_OP_NO_TLSv1_3, "-tls1_3", true,
        TLS1_3_VERSION},
       {"tls1.3", 0x304, 0x304, SSL_OP_NO_TLSv1_2, 0, "-tls1_2", false, 0},
       // OpenSSL stops at the first disabled version above the lowest enabled one, so this
       // client offers TLS 1.0 only, which the security level refuses.
       {"tls1.0, tls1.2", 0x301, 0x303, SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3,
        SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_2, "-tls1_2", false, 0},
       {"TLS1.2,tls1.3", 0x303, 0x304, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3,
        "-tls1_3", true, TLS1_3_VERSION},
       {"bogus", 0x303, 0x303, SSL_OP_NO_TLSv1_3, SSL_OP_NO_TLSv1_2, "-tls1_2", true,
        TLS1_2_VERSION},
       {"", 0x303, 0x303, SSL_OP_NO_TLSv1_3, SSL_OP_NO_TLSv1_2, "-tls1_3", false, 0},
   };
   // One server per version is started up front and shared by the rows, which look it up by their
   // serverFlag.
   std::map<std::string, std::unique_ptr<ssltest::SServer>> servers;
   for (const char *flag : {"-tls1_2", "-tls1_3"}) {
      servers[flag] = Serve(ca_->cert("server"), ca_->key("server"), {flag});
   }
   for (const ProtocolCase &c : cases) {
      SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
      // The reader below is a lambda without captures, so it cannot see the loop variable. A
      // static can be read without a capture and is set anew for each row.
      static const char *setting;
      setting = c.setting;
      SSLSettingsReader reader = {[](const char *def, const char *key) -> char * {
         // Only the protocol key is answered from the row. The other keys get the default they
         // were asked with, so nothing but the protocols varies between rows.
         const char *v = strcmp(key, "tls.protocols") == 0 && setting != nullptr ? setting : def;
         return v != nullptr ? strdup(v) : nullptr;
      }};
      SSLDefaultParam *param = SSLBuildDefaultParam(reader, false);
      EXPECT_EQ(c.minVersion, param->minVersion);
      EXPECT_EQ(c.maxVersion, param->maxVersion);
      EXPECT_EQ(c.disabled, param->options & c.disabled);
      EXPECT_EQ(0u, param->options & c.enabled);
      EXPECT_NE(0u, param->options & SSL_OP_NO_COMPRESSION);
      SSL_CTX *ctx = SSLNewContextFromParam(param);
      // This context is not the default one, so it has to be told to trust the test CA. Otherwise
      // the rows that expect a handshake would fail on the certificate.
      EXPECT_EQ(1, SSL_SetVerifyLocations(ctx, ca_->caCert().c_str(), nullptr));
      // The context is used after this point, so it must not depend on the parameter block any
      // more.
      SSLFreeDefaultParam(param);

      SSLVerifyParam params = {};
      params.verifyMode = SSL_VERIFY_CERT;
      strcpy(params.hostName, "localhost");
      SSLSock sock = nullptr;
      EXPECT_EQ(c.handshake,
                Connect(servers[c.serverFlag]->port(), &params, "localhost", &sock, ctx));
      if (c.handshake) {
         EXPECT_EQ(c.version, SSL_version(sock->ssl));
         EXPECT_TRUE(SSL_IsEncrypted(sock));
      } else {
         EXPECT_TRUE(sock->failed);
         char buf[4];
         // Cleared first, so that the EPERM seen below must come from this read and not from the
         // failed handshake.
         errno = 0;
         EXPECT_EQ(-1, SSL_Read(sock, buf, sizeof buf));
         EXPECT_EQ(EPERM, errno);
         EXPECT_EQ(-1, SSL_Write(sock, "x", 1));
         EXPECT_EQ(EPERM, errno);
      }
      SSL_Shutdown(sock);
      SSL_FreeContext(ctx);
   }
}

// Checks the built-in values, since this fixture writes an empty preference file. Asking twice
// must give the same pointer, which shows that the parameter block is kept and not rebuilt for
// each call. The certificate paths lie under the scratch root and are heap strings that the caller
// frees.
TEST_F(TlsTest, DefaultsAndProfile)
{
   const SSLDefaultParam *client = SSL_GetDefaultClientParam();
   EXPECT_STREQ("tls1.2", client->protocolList);
   EXPECT_STREQ("ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES", client->cipherList);
   EXPECT_STREQ("TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", client->cipherSuites);
   EXPECT_STREQ("prime256v1:secp384r1:secp521r1", client->curves);
   EXPECT_EQ(client, SSL_GetDefaultClientParam());
   const SSLProfile *profile = SSL_GetProfileDetails("compatible");
   ASSERT_NE(nullptr, profile);
   EXPECT_STREQ("tls1.2,tls1.3", profile->protocols);
   EXPECT_EQ(nullptr, SSL_GetProfileDetails("fastest"));
   char *cert = nullptr;
   char *key = nullptr;
   SSL_GetCerts(&cert, &key);
   EXPECT_EQ(root_.path() + "/etc/velkor/ssl/rui.crt", cert);
   EXPECT_EQ(root_.path() + "/etc/velkor/ssl/rui.key", key);
   free(cert);
   free(key);
   EXPECT_TRUE(SSL_IsFullPath("/a"));
   EXPECT_FALSE(SSL_IsFullPath("a/b"));
   EXPECT_FALSE(SSL_IsFIPSMode());
}

// Supplies its settings through the preference file, which SetUp writes before SSL_Init, so the
// default contexts are built from them.
class SettingsTest : public TlsWorld {
 protected:
   std::string Settings() const override
   {
      return "tls.protocols = \"tls1.3\"\ntls.ciphersuites = \"TLS_AES_256_GCM_SHA384\"\n";
   }
};

TEST_F(SettingsTest, DefaultContextsFollowThePreferenceFile)
{
   EXPECT_STREQ("tls1.3", SSL_GetDefaultClientParam()->protocolList);
   EXPECT_EQ(0x304u, SSL_GetDefaultServerParam()->maxVersion);
   auto server = Serve(ca_->cert("server"), ca_->key("server"), {"-tls1_3"});
   SSLSock sock = nullptr;
   ASSERT_TRUE(Connect(server->port(), nullptr, "localhost", &sock));
   // The server has its own wider choice of suites. Agreement on this one shows that the setting
   // reached the client's context.
   EXPECT_STREQ("TLS_AES_256_GCM_SHA384", SSL_get_cipher_name(sock->ssl));
   SSL_Shutdown(sock);
}

// Tests the length limit of the protocol name from both ends: what the client has selected and
// what the server printed. Twenty characters are offered and chosen.
TEST_F(TlsTest, AlpnAsSServerSeesIt)
{
   const std::string twenty = "abcdefghijklmnopqrst";
   auto server = Serve(ca_->cert("server"), ca_->key("server"), {"-alpn", twenty});
   SSLVerifyParam params = {};
   params.verifyMode = SSL_VERIFY_CERT;
   strcpy(params.hostName, "localhost");
   strcpy(params.alpn, twenty.c_str());
   SSLSock sock = nullptr;
   ASSERT_TRUE(Connect(server->port(), &params, "localhost", &sock));
   const unsigned char *selected = nullptr;
   unsigned int length = 0;
   // The selected name is not null-terminated and belongs to the SSL object, so it is copied by
   // length before the socket is shut down.
   SSL_get0_alpn_selected(sock->ssl, &selected, &length);
   EXPECT_EQ(twenty, std::string(reinterpret_cast<const char *>(selected), length));
   SSL_Shutdown(sock);
   EXPECT_TRUE(server->peer().WaitFor("ALPN protocols advertised by the client: " + twenty));

   // 21 characters are not offered; the handshake goes on without ALPN.
   auto server2 = Serve(ca_->cert("server"), ca_->key("server"), {"-alpn", twenty + "u"});
   SSLVerifyParam longName = {};
   longName.verifyMode = SSL_VERIFY_CERT;
   strcpy(longName.hostName, "localhost");
   // Copies exactly the size of the field, so the write stays inside it whether or not there is
   // room for the terminator.
   memcpy(longName.alpn, (twenty + "u").c_str(), sizeof longName.alpn);
   ASSERT_TRUE(Connect(server2->port(), &longName, "localhost", &sock));
   SSL_get0_alpn_selected(sock->ssl, &selected, &length);
   EXPECT_EQ(0u, length);
   SSL_Shutdown(sock);
   // The 300 ms run out in full when the test passes. The handshake is already over by then, so a
   // line about ALPN would have been on its way.
   EXPECT_FALSE(server2->peer().WaitFor("ALPN protocols advertised", 300));
}

TEST_F(TlsTest, SniOnlyForHostNames)
{
   // s_server prints the name a client sent only when it has a server name of its own, and -cert2
   // and -key2 supply the certificate for that name. The same leaf serves both roles.
   std::vector<std::string> sni = {"-servername",       "localhost", "-cert2",
                                   ca_->cert("server"), "-key2",     ca_->key("server")};
   auto byName = Serve(ca_->cert("server"), ca_->key("server"), sni);
   EXPECT_TRUE(Connect(byName->port(), nullptr, "localhost"));
   EXPECT_TRUE(byName->peer().WaitFor("Hostname in TLS extension: \"localhost\""));

   auto byAddress = Serve(ca_->cert("server"), ca_->key("server"), sni);
   EXPECT_TRUE(Connect(byAddress->port(), nullptr, "127.0.0.1"));
   EXPECT_FALSE(byAddress->peer().WaitFor("Hostname in TLS extension", 300));
}

TEST_F(TlsTest, ServerSideAgainstSClient)
{
   int port = 0;
   int listenFd = ssltest::ListenLoopback(&port);
   ASSERT_GE(listenFd, 0);
   // The client runs in a child process and connects by itself. The accept below blocks until it
   // arrives, since the listening socket is a blocking one.
   ssltest::Peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                         "-CAfile", ca_->caCert(), "-verify_return_error", "-verify_hostname",
                         "localhost", "-servername", "localhost"},
                        root_ / "s_client.out");
   // SOCK_NONBLOCK applies to the accepted socket, so SSL_CompleteAccept has to see the handshake
   // through on a descriptor that may have nothing to read yet.
   int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
   ASSERT_GE(fd, 0);
   close(listenFd);
   SSLSock sock = SSL_New(fd, true);
   ASSERT_TRUE(SSL_Accept(sock));
   EXPECT_TRUE(SSL_IsEncrypted(sock));
   ASSERT_TRUE(SSL_CompleteAccept(sock));
   const char greeting[] = "hello from the server\n";
   EXPECT_EQ(static_cast<ssize_t>(strlen(greeting)), SSL_Write(sock, greeting, strlen(greeting)));
   EXPECT_TRUE(client.WaitFor("hello from the server"));
   EXPECT_TRUE(client.WaitFor("Verify return code: 0 (ok)"));

   client.Send("ping\n");
   std::string got;
   // The line may come in pieces or not at all yet, so the loop gathers bytes until the newline.
   // At 10 ms a round, 500 rounds allow about five seconds.
   for (int i = 0; i < 500 && got.find('\n') == std::string::npos; i++) {
      char buf[64];
      ssize_t n = SSL_Read(sock, buf, sizeof buf);
      if (n > 0) {
         got.append(buf, static_cast<size_t>(n));
      } else {
         ASSERT_EQ(EAGAIN, errno);
         usleep(10000);
      }
   }
   EXPECT_EQ("ping\n", got);
   // Closing its input is what makes s_client end. The server side is still open here, so the
   // status 0 does not stem from a lost connection.
   EXPECT_EQ(0, client.Finish());
   SSL_Shutdown(sock);
}

// Adds a verified handshake with s_client to the fixture, so that tests can inspect the chain that
// the server side sends.
class TrustTest : public TlsWorld {
 protected:
   // s_client's output of a verified handshake with the server side on ctx (the default server
   // context when null), or "" when it fails.
   std::string AcceptSClient(SSL_CTX *ctx = nullptr)
   {
      int port = 0;
      int listenFd = ssltest::ListenLoopback(&port);
      EXPECT_GE(listenFd, 0);
      ssltest::Peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                            "-CAfile", ca_->caCert(), "-verify_return_error", "-showcerts"},
                           root_ / ("s_client" + std::to_string(clients_++) + ".out"));
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      close(listenFd);
      EXPECT_GE(fd, 0);
      SSLSock sock = SSL_New(fd, true);
      // The steps run in order and stop at the first that fails: set up the server side, finish
      // the handshake, send a little data, then wait for the client's verdict on the certificate.
      // Shutting down before that verdict could end the client too early.
      bool ok = (ctx != nullptr ? SSL_AcceptWithContext(sock, ctx) : SSL_Accept(sock)) &&
                SSL_CompleteAccept(sock) && SSL_Write(sock, "hi\n", 3) == 3 &&
                client.WaitFor("Verify return code: 0 (ok)");
      SSL_Shutdown(sock);
      // The output is read only after the client had its chance to exit, so the certificates it
      // prints are in the file by then.
      client.Finish();
      return ok ? client.output() : "";
   }

   // Returns a borrowed pointer, good for comparing identities; it must not be freed.
   static X509_STORE *StoreOf(SSL_CTX *ctx) { return SSL_CTX_get_cert_store(ctx); }

   int clients_ = 0;
};

// The default contexts hold one parsed trust store; editing either gives it its own, and the
// other keeps the shared one as it was: its verdicts, and the chain the server side completes
// from it, stay the same.
TEST_F(TrustTest, DefaultContextsShareOneStoreUntilOneIsEdited)
{
   ssltest::ScratchDir otherDir;
   // This CA has the same subject name as the local one but a different key, so a verdict can turn
   // on the key and not on the name.
   ssltest::TestCa otherCa(otherDir.path());
   otherCa.Issue("server", "DNS:localhost");
   std::string otherPem = ssltest::ReadFile(otherCa.caCert());
   ssltest::MakeSelfSigned(pkiDir_, "self", "DNS:localhost");
   auto caServer = Serve(ca_->cert("server"), ca_->key("server"));
   auto otherServer = Serve(otherCa.cert("server"), otherCa.key("server"));
   auto selfServer = Serve(pkiDir_ + "/self.crt", pkiDir_ + "/self.key");

   // Asking for revocation checks is itself the edit in one of the cases. The server's leaf names
   // no CRL address and the CRL mode is off, so the connection is still expected to succeed.
   SSLVerifyParam revocation = {};
   revocation.verifyMode = SSL_VERIFY_CERT;
   strcpy(revocation.hostName, "localhost");
   revocation.checkRevocation = true;
   revocation.crlMode = SSL_CRL_MODE_OFF;
   struct Case {
      const char *what;
      bool server; // the edited context
      // Receives the context chosen by the server flag. The revocation case ignores it and reaches
      // the client context through Connect, which uses the default one.
      std::function<void(SSL_CTX *)> edit;
      bool clientTrustsOther; // the default client context accepts otherServer afterwards
      bool serverSendsCa;     // the server side completes its chain with the local CA
   } const cases[] = {
       {"verify locations", false,
        [&](SSL_CTX *ctx) {
           EXPECT_EQ(1, SSL_SetVerifyLocations(ctx, otherCa.caCert().c_str(), nullptr));
        },
        true, true},
       {"application verify callback", true,
        [](SSL_CTX *ctx) {
           SSL_SetVerifyCb(
               ctx, [](X509_STORE_CTX *, X509 *, void *) { return true; }, nullptr);
        },
        false, true},
       {"revocation checks", false,
        [&](SSL_CTX *) {
           SSLVerifyParam params = revocation;
           EXPECT_TRUE(Connect(caServer->port(), &params, "localhost"));
        },
        false, true},
       {"trusted CAs", true,
        [&](SSL_CTX *ctx) {
           // The list takes pointers to non-const text, hence data() on a local string. This
           // leaves the server with the other CA only, so it should no longer send the local CA as
           // the second certificate.
           char *list[] = {otherPem.data()};
           SSLSetTrustedCAs(ctx, list, 1);
        },
        false, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Drops the contexts edited by the case before, so that both start again with one common
      // store.
      SSL_Exit();
      SSL_Init();
      SSL_CTX *client = SSL_DefaultClientContext();
      SSL_CTX *server = SSL_DefaultServerContext();
      X509_STORE *shared = StoreOf(client);
      ASSERT_EQ(shared, StoreOf(server));
      // s_client numbers the chain from 0 for the leaf, so entry 1 is the CA. The server's
      // certificate file holds the leaf alone, which means that the CA came from the shared store.
      ASSERT_NE(nullptr, strstr(AcceptSClient().c_str(), "\n 1 s:CN = Test Root CA"));

      SSL_CTX *edited = c.server ? server : client;
      SSL_CTX *other = c.server ? client : server;
      c.edit(edited);
      // The context that was not edited must still have the very same store object, while the
      // edited one must have moved to another.
      EXPECT_EQ(shared, StoreOf(other));
      EXPECT_NE(shared, StoreOf(edited));
      EXPECT_EQ(nullptr, X509_STORE_get_ex_data(StoreOf(other), SSLGetStoreExIndex()));
      // The revocation hook stays on the client's store: the server's chain building has no
      // connection parameters to give it.
      EXPECT_NE(X509_STORE_get_check_revocation(StoreOf(server)), SSLCheckRevocationCb);

      // The client's verdicts after the edit: the right name passes, while a name the leaf does
      // not list and a self-signed certificate are refused, even though the latter names
      // localhost.
      EXPECT_TRUE(Connect(caServer->port(), nullptr, "localhost"));
      EXPECT_FALSE(Connect(caServer->port(), nullptr, "other.example"));
      EXPECT_FALSE(Connect(selfServer->port(), nullptr, "localhost"));
      EXPECT_EQ(c.clientTrustsOther, Connect(otherServer->port(), nullptr, "localhost"));
      // s_client trusts the local CA through its own -CAfile, so this handshake succeeds even when
      // the server has stopped sending that CA.
      std::string seen = AcceptSClient();
      ASSERT_NE("", seen);
      EXPECT_EQ(c.serverSendsCa, seen.find("\n 1 s:CN = Test Root CA") != std::string::npos);
   }
}

// SSL_Init parses no trust bundle, nor does a handshake on a context of its own: the bundle
// is read when a default context is first asked for.
TEST_F(TrustTest, BundleIsReadWhenADefaultContextIsFirstAskedFor)
{
   ssltest::ScratchDir otherDir;
   ssltest::TestCa otherCa(otherDir.path());
   const std::string bundle = root_.path() + "/etc/ssl/certs/ca-certificates.crt";
   auto caServer = Serve(ca_->cert("server"), ca_->key("server"));
   SSL_Exit();
   // A bundle that does not vouch for the server is in place while SSL_Init runs. Had it been read
   // now, the first Connect below would fail.
   ASSERT_TRUE(ssltest::Run("cp '" + otherCa.caCert() + "' '" + bundle + "'"));
   SSL_Init();
   SSL_CTX *own = SSL_NewServerContext();
   // A context made by hand has no certificate yet, so the default pair is loaded into it before
   // it can serve.
   ASSERT_TRUE(SSL_LoadCertificatesWithContext(own));
   EXPECT_NE("", AcceptSClient(own));
   SSL_FreeContext(own);

   ASSERT_TRUE(ssltest::Run("cp '" + ca_->caCert() + "' '" + bundle + "'"));
   // The first use of the default client context reads the bundle, which now holds the right CA.
   EXPECT_TRUE(Connect(caServer->port(), nullptr, "localhost"));
   ASSERT_TRUE(ssltest::Run("cp '" + otherCa.caCert() + "' '" + bundle + "'"));
   // The wrong CA is back on disk, yet the handshake passes, so the bundle was kept from the first
   // read and not loaded again.
   EXPECT_TRUE(Connect(caServer->port(), nullptr, "localhost"));
}

// The key disappears after SetUp has run SSL_Init, and the failure shows at SSL_Accept. From then
// on the socket must refuse reads and the second accept step with EPERM, so that no plain data
// passes over a connection meant to be encrypted.
TEST_F(TlsTest, MissingKeyFileFailsTheSetUp)
{
   ASSERT_EQ(0, unlink((root_.path() + "/etc/velkor/ssl/rui.key").c_str()));
   int fds[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
   SSLSock sock = SSL_New(fds[0], true);
   EXPECT_FALSE(SSL_Accept(sock));
   char buf[4];
   EXPECT_EQ(-1, SSL_Read(sock, buf, sizeof buf));
   EXPECT_EQ(EPERM, errno);
   EXPECT_FALSE(SSL_CompleteAccept(sock));
   EXPECT_EQ(EPERM, errno);
   SSL_Shutdown(sock);
   // SSL_Shutdown closes only the end that was given to SSL_New with true; the other one belongs
   // to the test.
   close(fds[1]);
}

TEST_F(TlsTest, AcceptFailsOnAPlainTextPeer)
{
   int fds[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
   fcntl(fds[0], F_SETFL, O_NONBLOCK);
   SSLSock sock = SSL_New(fds[0], true);
   // Succeeds before the peer has sent a single byte, as it only prepares the handshake. The bad
   // input is noticed in SSL_CompleteAccept.
   ASSERT_TRUE(SSL_Accept(sock));
   const char junk[] = "GET / HTTP/1.0\r\n\r\n";
   // sizeof counts the terminator too, so 19 bytes are sent: 18 characters and a zero. They do not
   // form a TLS record.
   ASSERT_EQ(static_cast<ssize_t>(sizeof junk), write(fds[1], junk, sizeof junk));
   EXPECT_FALSE(SSL_CompleteAccept(sock));
   SSL_Shutdown(sock);
   close(fds[1]);
}

// Reads take several records at once: the ones that came along count as pending, so callers that
// drain SSL_Pending never wait on a descriptor that has nothing left to give.
TEST_F(TlsTest, RecordsReadAheadCountAsPending)
{
   int port = 0;
   int listenFd = ssltest::ListenLoopback(&port);
   ASSERT_GE(listenFd, 0);
   SSLSock client = nullptr;
   bool connected = false;
   // The client handshake blocks until the server answers, so the two sides need separate threads
   // within this one process.
   std::thread connector([&] { connected = Connect(port, nullptr, "localhost", &client); });
   int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
   close(listenFd);
   ASSERT_GE(fd, 0);
   SSLSock server = SSL_New(fd, true);
   ASSERT_TRUE(SSL_Accept(server));
   ASSERT_TRUE(SSL_CompleteAccept(server));
   // The thread writes connected and client, so both may be read only after the join.
   connector.join();
   ASSERT_TRUE(connected);
   const int noDelay = 1; // every record goes out at once
   ASSERT_EQ(0, setsockopt(SSL_GetFd(client), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay));
   // Each write makes a record of its own, and the letter tells the three apart on arrival.
   for (char c : {'a', 'b', 'c'}) {
      const std::string record(100, c);
      ASSERT_EQ(100, SSL_Write(client, record.data(), record.size()));
   }
   pollfd p{fd, POLLIN, 0};
   ASSERT_EQ(1, poll(&p, 1, 5000));
   // poll returns as soon as the first bytes arrive, so this short pause lets the rest come in
   // before the first read.
   usleep(20000); // the three records are all in
   for (char c : {'a', 'b', 'c'}) {
      char buf[100];
      ASSERT_EQ(100, SSL_Read(server, buf, sizeof buf)) << c;
      EXPECT_EQ(std::string(100, c), std::string(buf, sizeof buf));
      // Pending counts the next record and not the sum of what is held: after 'a' it is 100
      // although 200 bytes remain, after 'b' it is 100, and after 'c' it is 0.
      EXPECT_EQ(c == 'c' ? 0 : 100, SSL_Pending(server)) << c;
      // The descriptor is already empty while records are still waiting in memory. A caller that
      // relied on poll alone would therefore miss 'b' and 'c'.
      EXPECT_EQ(0, poll(&p, 1, 0)) << "the first read took every record";
   }
   char buf[8];
   // With the held records used up, the read goes to the non-blocking descriptor again and finds
   // nothing.
   EXPECT_EQ(-1, SSL_Read(server, buf, sizeof buf));
   EXPECT_EQ(EAGAIN, errno);
   SSL_Shutdown(client);
   SSL_Shutdown(server);
}

// Written from a signal handler, which is why it has this type: volatile sig_atomic_t can be set
// there and read from normal code.
volatile sig_atomic_t gSigpipes = 0;

// Writing to a peer that has gone fails with EPIPE or ECONNRESET and raises no SIGPIPE, from
// either side.
TEST_F(TlsTest, WritesToAGonePeerRaiseNoSigpipe)
{
   struct sigaction count = {}, old = {};
   // Counting replaces the default action, which would end the whole test process at the first
   // SIGPIPE and report nothing.
   count.sa_handler = [](int) { gSigpipes = gSigpipes + 1; };
   ASSERT_EQ(0, sigaction(SIGPIPE, &count, &old));
   for (bool fromServer : {false, true}) {
      SCOPED_TRACE(fromServer ? "server writes" : "client writes");
      // Starts the count again for each direction, so that a signal is charged to the side that
      // caused it.
      gSigpipes = 0;
      int port = 0;
      int listenFd = ssltest::ListenLoopback(&port);
      ASSERT_GE(listenFd, 0);
      SSLSock client = nullptr;
      bool connected = false;
      std::thread connector([&] { connected = Connect(port, nullptr, "localhost", &client); });
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      close(listenFd);
      ASSERT_GE(fd, 0);
      SSLSock server = SSL_New(fd, true);
      ASSERT_TRUE(SSL_Accept(server));
      ASSERT_TRUE(SSL_CompleteAccept(server));
      connector.join();
      ASSERT_TRUE(connected);
      // The wrapper and the SSL object must still name the same descriptor on both sides, whatever
      // is used underneath for the I/O.
      EXPECT_EQ(SSL_GetFd(client), SSL_get_fd(client->ssl));
      EXPECT_EQ(fd, SSL_get_fd(server->ssl));
      SSLSock writer = fromServer ? server : client;
      SSLSock gone = fromServer ? client : server;
      SSL_Shutdown(gone); // closes its descriptor
      const std::string record(4096, 'z');
      ssize_t n = 0;
      // The first writes may succeed, because the kernel accepts data until it learns that the
      // peer has closed. The loop keeps writing with a 1 ms pause and stops at the first error,
      // after 200 tries at the latest.
      for (int i = 0; i < 200 && n >= 0; i++) {
         n = SSL_Write(writer, record.data(), record.size());
         if (n >= 0) {
            usleep(1000);
         }
      }
      EXPECT_EQ(-1, n);
      EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
      SSL_Shutdown(writer);
      // Checked after the writer's own shutdown, so a signal raised by a closing message to the
      // lost peer would be counted as well.
      EXPECT_EQ(0, gSigpipes);
   }
   // Puts the former action back, since signal handling belongs to the process and would carry
   // over into later tests.
   sigaction(SIGPIPE, &old, nullptr);
}

} // namespace
