// The demo host's certificate, read by openssl: self-signed for localhost and 127.0.0.1, a server
// certificate, valid now, and the thumbprints the host prints are openssl's fingerprints.

#include "demoCertificate.h"
#include "peerCommand.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <unistd.h>

namespace {

class DemoCertificateTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_TRUE(cert_.Make());
      char tmpl[] = "/tmp/vlkDemoCertXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      pem_ = dir_ + "/cert.pem";
      FILE *f = fopen(pem_.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(cert_.Pem().c_str(), f);
      fclose(f);
   }
   void TearDown() override { peerOutput("rm -rf " + shellQuote(dir_)); }
   std::string openssl(const std::string &args)
   {
      return peerOutputTrimmed("openssl x509 -in " + shellQuote(pem_) + " -noout " + args +
                               " 2>&1");
   }

   demo::Certificate cert_;
   std::string dir_;
   std::string pem_;
};

TEST_F(DemoCertificateTest, ThumbprintsAreOpensslsFingerprints)
{
   EXPECT_EQ("sha256 Fingerprint=" + cert_.Thumbprint256(), openssl("-fingerprint -sha256"));
   EXPECT_EQ("sha1 Fingerprint=" + cert_.Thumbprint(), openssl("-fingerprint -sha1"));
}

TEST_F(DemoCertificateTest, SelfSignedServerCertificateForLoopback)
{
   EXPECT_EQ(openssl("-subject"), "subject=CN = localhost");
   EXPECT_EQ(openssl("-issuer"), "issuer=CN = localhost");
   const std::string ext = openssl("-ext subjectAltName,extendedKeyUsage,basicConstraints");
   EXPECT_NE(ext.find("DNS:localhost, IP Address:127.0.0.1"), std::string::npos) << ext;
   EXPECT_NE(ext.find("TLS Web Server Authentication"), std::string::npos) << ext;
   EXPECT_NE(ext.find("CA:FALSE"), std::string::npos) << ext;
   EXPECT_EQ(openssl("-checkend 0"), "Certificate will not expire");
   EXPECT_EQ(openssl("-checkend 259200"), "Certificate will expire"); // within 3 days
   EXPECT_EQ(peerOutputTrimmed("openssl verify -CAfile " + shellQuote(pem_) +
                               " -purpose "
                               "sslserver " +
                               shellQuote(pem_) + " 2>&1"),
             pem_ + ": OK");
}

TEST_F(DemoCertificateTest, EachCertificateIsNew)
{
   demo::Certificate other;
   ASSERT_TRUE(other.Make());
   EXPECT_NE(other.Thumbprint256(), cert_.Thumbprint256());
   EXPECT_NE(other.Pem(), cert_.Pem());
   EXPECT_NE(cert_.Context(), nullptr);
   EXPECT_NE(SSL_CTX_get0_certificate(cert_.Context()), nullptr);
}

// Handshakes with the host's context leave nothing behind in it: no server session cache, no
// tickets (with them every connection of a client that never comes back grew the heap).
TEST_F(DemoCertificateTest, HandshakesLeaveNoSessionsBehind)
{
   SSL_CTX *clientCtx = SSL_CTX_new(TLS_client_method());
   ASSERT_NE(clientCtx, nullptr);
   for (int i = 0; i < 4; i++) {
      // The library's clients speak TLS 1.2 without tickets; others 1.3, or 1.2 with tickets.
      SSL_CTX_set_max_proto_version(clientCtx, i == 3 ? TLS1_3_VERSION : TLS1_2_VERSION);
      if (i < 2) {
         SSL_CTX_set_options(clientCtx, SSL_OP_NO_TICKET);
      } else {
         SSL_CTX_clear_options(clientCtx, SSL_OP_NO_TICKET);
      }
      SSL *client = SSL_new(clientCtx);
      SSL *server = SSL_new(cert_.Context());
      BIO *clientBio = nullptr;
      BIO *serverBio = nullptr;
      ASSERT_EQ(BIO_new_bio_pair(&clientBio, 0, &serverBio, 0), 1);
      SSL_set_bio(client, clientBio, clientBio);
      SSL_set_bio(server, serverBio, serverBio);
      SSL_set_connect_state(client);
      SSL_set_accept_state(server);
      bool done = false;
      for (int step = 0; step < 20 && !done; step++) {
         const int c = SSL_do_handshake(client);
         const int s = SSL_do_handshake(server);
         done = c == 1 && s == 1;
      }
      ASSERT_TRUE(done) << "handshake " << i;
      // A TLS 1.3 server sends its tickets after the handshake: let the client read them.
      char byte;
      SSL_read(client, &byte, 1);
      // A connection shut down cleanly keeps its session where a cache takes it.
      SSL_shutdown(server);
      SSL_shutdown(client);
      SSL_shutdown(server);
      SSL_free(client);
      SSL_free(server);
   }
   EXPECT_EQ(SSL_CTX_sess_number(cert_.Context()), 0);
   EXPECT_EQ(SSL_CTX_sess_accept_good(cert_.Context()), 4);
   EXPECT_EQ(SSL_CTX_sess_number(clientCtx), 0);
   SSL_CTX_free(clientCtx);
}

} // namespace
