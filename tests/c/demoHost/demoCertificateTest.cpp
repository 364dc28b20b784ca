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

} // namespace
