// Client verification against openssl s_server: verify modes, host and IP matching, thumbprints.
#include "sslTlsFixture.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

using ssltest::MakeSelfSigned;

std::string ThumbprintOf(const std::string &certFile, const char *digest)
{
   std::string pem = ssltest::ReadFile(certFile);
   char out[SSL_VERIFY_THUMBPRINT_BYTES];
   EXPECT_TRUE(SSL_GetCertThumbprintByNameFromPEM(pem.c_str(), digest, out, sizeof out));
   return out;
}

// Verification by certificate for "localhost"; a non-empty `trusted` replaces the trust store.
SSLVerifyParam LocalhostCertParams(char **trusted = nullptr, int32_t numTrusted = 0)
{
   SSLVerifyParam params = {};
   params.verifyMode = SSL_VERIFY_CERT;
   strcpy(params.hostName, "localhost");
   params.trustedCAs = trusted;
   params.numTrustedCAs = numTrusted;
   return params;
}

class VerifyTest : public TlsWorld {};

struct ModeCase {
   const char *what;
   bool selfSigned; // the server presents the self-signed certificate
   int mode;
   const char *host;
   const char *digest; // expected thumbprint digest, null for none
   bool accepted;
   int result;
   bool checksPassed;
   uint64_t flagsSet; // bits expected in errorFlags after a rejection
};

TEST_F(VerifyTest, ModesAgainstSServer)
{
   MakeSelfSigned(pkiDir_, "self", "DNS:localhost");
   auto caServer = Serve(ca_->cert("server"), ca_->key("server"));
   auto selfServer = Serve(pkiDir_ + "/self.crt", pkiDir_ + "/self.key");

   const ModeCase cases[] = {
       {"chain and SAN host", false, 3, "localhost", nullptr, true, 16, true, 0},
       {"SAN IP address", false, 3, "127.0.0.1", nullptr, true, 16, true, 0},
       // A rejection reports the chain, version, usage, revocation and signature checks only.
       {"host mismatch", false, 3, "other.example", nullptr, false, 1, true,
        SSL_CERT_ERR_HOST_MISMATCH},
       {"IP mismatch", false, 3, "127.0.0.2", nullptr, false, 1, true, SSL_CERT_ERR_HOST_MISMATCH},
       {"mode 0 by certificate", false, 0, "localhost", nullptr, true, 16, true, 0},
       {"mode 4 both", false, 4, "localhost", "sha256", true, 24, true, 0},
       {"mode 4 thumbprint but wrong host", false, 4, "wrong.example", "sha256", false, 1, true,
        SSL_CERT_ERR_HOST_MISMATCH},
       {"mode 0 thumbprint on self-signed", true, 0, "localhost", "sha256", true, 8, false, 0},
       {"mode 2 sha1 thumbprint", true, 2, "anything", "sha1", true, 8, false, 0},
       {"mode 2 sha512 thumbprint", true, 2, "localhost", "sha512", true, 8, false, 0},
       {"mode 3 untrusted despite thumbprint", true, 3, "localhost", "sha256", false, 1, false,
        SSL_CERT_ERR_SELF_SIGNED},
       {"mode 2 without thumbprint", true, 2, "localhost", nullptr, false, 1, false, 0},
   };
   for (const ModeCase &c : cases) {
      SCOPED_TRACE(c.what);
      SSLVerifyParam params = {};
      params.verifyMode = c.mode;
      strcpy(params.hostName, c.host);
      std::string certFile = c.selfSigned ? pkiDir_ + "/self.crt" : ca_->cert("server");
      if (c.digest != nullptr) {
         strcpy(params.thumbprint, ThumbprintOf(certFile, c.digest).c_str());
      }
      int port = c.selfSigned ? selfServer->port() : caServer->port();
      EXPECT_EQ(c.accepted, Connect(port, &params, c.host));
      EXPECT_EQ(c.result, params.result);
      EXPECT_EQ(c.checksPassed, params.certificateChecksPassed);
      EXPECT_EQ(c.selfSigned, params.selfSigned);
      EXPECT_EQ(ThumbprintOf(certFile, c.digest != nullptr ? c.digest : "sha1"),
                params.computedThumbprint);
      if (c.accepted) {
         EXPECT_STREQ("", params.errorText);
         EXPECT_EQ(0u, params.errorFlags);
      } else if (c.flagsSet != 0) {
         EXPECT_EQ(0u, std::string(params.errorText)
                           .rfind("The remote host certificate has these problems:\n\n* ", 0))
             << params.errorText;
         EXPECT_EQ(c.flagsSet, params.errorFlags & c.flagsSet) << std::hex << params.errorFlags;
      }
   }
}

TEST_F(VerifyTest, DefaultClientContextChecksChainAndHost)
{
   MakeSelfSigned(pkiDir_, "self", "DNS:localhost");
   auto caServer = Serve(ca_->cert("server"), ca_->key("server"));
   auto selfServer = Serve(pkiDir_ + "/self.crt", pkiDir_ + "/self.key");
   EXPECT_TRUE(Connect(caServer->port(), nullptr, "localhost"));
   EXPECT_FALSE(Connect(caServer->port(), nullptr, "other.example"));
   EXPECT_FALSE(Connect(caServer->port(), nullptr, nullptr));
   EXPECT_FALSE(Connect(selfServer->port(), nullptr, "localhost"));
}

TEST_F(VerifyTest, ClientOnlyUsageIsRefused)
{
   ca_->Issue("clientonly", "DNS:localhost", "", false);
   auto server = Serve(ca_->cert("clientonly"), ca_->key("clientonly"));
   SSLVerifyParam params = LocalhostCertParams();
   EXPECT_FALSE(Connect(server->port(), &params, "localhost"));
   EXPECT_EQ(SSL_CERT_ERR_USAGE, params.errorFlags & SSL_CERT_ERR_USAGE);
   EXPECT_NE(nullptr, strstr(params.errorText, "Non server auth key usage"));

   // Thumbprint mode does not examine the usage.
   SSLVerifyParam byThumb = {};
   byThumb.verifyMode = SSL_VERIFY_THUMBPRINT;
   strcpy(byThumb.thumbprint, ThumbprintOf(ca_->cert("clientonly"), "sha256").c_str());
   EXPECT_TRUE(Connect(server->port(), &byThumb, "localhost"));
}

TEST_F(VerifyTest, TrustedCAsReplaceTheStore)
{
   auto server = Serve(ca_->cert("server"), ca_->key("server"));
   // A list holding only an unrelated CA: the local CA is no longer trusted.
   ssltest::ScratchDir other;
   ssltest::TestCa otherCa(other.path());
   std::string otherPem = ssltest::ReadFile(otherCa.caCert());
   char *list[] = {otherPem.data()};
   SSLVerifyParam params = LocalhostCertParams(list, 1);
   SSL_CTX *ctx = SSL_NewClientContext();
   EXPECT_FALSE(Connect(server->port(), &params, "localhost", nullptr, ctx));
   EXPECT_NE(0u, params.errorFlags & (SSL_CERT_ERR_ISSUER | SSL_CERT_ERR_CHAIN_ISSUER));

   std::string caPem = ssltest::ReadFile(ca_->caCert());
   char *good[] = {caPem.data()};
   params = LocalhostCertParams(good, 1);
   EXPECT_TRUE(Connect(server->port(), &params, "localhost", nullptr, ctx));
   SSL_FreeContext(ctx);
}

TEST_F(VerifyTest, TrustedCAsStayWithTheirConnection)
{
   auto server = Serve(ca_->cert("server"), ca_->key("server"));
   ssltest::ScratchDir other;
   ssltest::TestCa otherCa(other.path());
   std::string otherPem = ssltest::ReadFile(otherCa.caCert());
   char *list[] = {otherPem.data()};
   SSLVerifyParam params = LocalhostCertParams(list, 1);
   // On the shared default context: this connection trusts only the unrelated CA...
   EXPECT_FALSE(Connect(server->port(), &params, "localhost"));
   // ...and the next one, without a list, still trusts what the default context trusts.
   SSLVerifyParam plain = LocalhostCertParams();
   EXPECT_TRUE(Connect(server->port(), &plain, "localhost"));
}

TEST(SSLVerifyAppendError, BoundedWithHeaderAndSeparators)
{
   SSLVerifyParam p = {};
   SSLVerifyAppendError(&p, "first", 0x2);
   EXPECT_STREQ("The remote host certificate has these problems:\n\n* first", p.errorText);
   std::string longMessage(300, 'x');
   for (int i = 0; i < 10; i++) {
      SSLVerifyAppendError(&p, longMessage.c_str(), 1ULL << (10 + i));
      EXPECT_LT(strlen(p.errorText), sizeof p.errorText);
   }
   EXPECT_EQ(sizeof p.errorText - 1, strlen(p.errorText));
   EXPECT_EQ(0x2ULL | (0x3ffULL << 10), p.errorFlags);
}

TEST(SSLMapErrorToFlag, Table)
{
   struct Case {
      int error;
      uint64_t leaf;
      uint64_t chain;
   } const cases[] = {
       {0, 0, 0},
       {1, SSL_CERT_ERR_UNKNOWN, SSL_CERT_ERR_UNKNOWN},
       {20, SSL_CERT_ERR_ISSUER, SSL_CERT_ERR_CHAIN_ISSUER},
       {3, SSL_CERT_ERR_CRL, SSL_CERT_ERR_CHAIN_CRL},
       {10, SSL_CERT_ERR_EXPIRED, SSL_CERT_ERR_CHAIN_EXPIRED},
       {18, SSL_CERT_ERR_SELF_SIGNED, SSL_CERT_ERR_SELF_SIGNED},
       {23, SSL_CERT_ERR_REVOKED, SSL_CERT_ERR_CHAIN_REVOKED},
       {27, SSL_CERT_ERR_UNTRUSTED, SSL_CERT_ERR_CHAIN_UNTRUSTED},
       {36, SSL_CERT_ERR_CRITICAL_EXT, SSL_CERT_ERR_CHAIN_CRITICAL_EXT},
       {50, SSL_CERT_ERR_INTERNAL, SSL_CERT_ERR_INTERNAL},
       {60, 0, 0},
       {95, SSL_CERT_ERR_UNKNOWN, SSL_CERT_ERR_UNKNOWN},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.leaf, SSLMapErrorToFlag(c.error, true)) << c.error;
      EXPECT_EQ(c.chain, SSLMapErrorToFlag(c.error, false)) << c.error;
   }
}

class ThumbprintTest : public TlsWorld {};

TEST_F(ThumbprintTest, LengthsDigestsAndPemChecks)
{
   std::string pem = ssltest::ReadFile(ca_->cert("server"));
   struct Case {
      const char *digest;
      size_t length;
      int type;
   } const cases[] = {
       {"sha1", 59, 0},    {"sha224", 83, 1},  {"sha256", 95, 2},
       {"sha384", 143, 3}, {"sha512", 191, 4},
   };
   BIO *bio = BIO_new_mem_buf(pem.data(), -1);
   X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
   BIO_free(bio);
   ASSERT_NE(nullptr, cert);
   for (const Case &c : cases) {
      std::string tp = ThumbprintOf(ca_->cert("server"), c.digest);
      EXPECT_EQ(c.length, tp.size()) << c.digest;
      EXPECT_TRUE(SSL_VerifyThumbprintOfCertificate(pem.c_str(), tp.c_str()));
      char out[SSL_VERIFY_THUMBPRINT_BYTES];
      EXPECT_EQ(c.type, SSL_GetCertThumbprintFromExample(cert, tp.c_str(), out, sizeof out));
      EXPECT_EQ(tp, out);
      int type = -1;
      EXPECT_TRUE(SSL_GetThumbprintTypeByDigestName(c.digest, &type));
      EXPECT_EQ(c.type, type);
      char name[16];
      EXPECT_TRUE(SSL_GetDigestNameByThumbprintType(c.type, name, sizeof name));
      EXPECT_STREQ(c.digest, name);
      // Case matters for the PEM check.
      std::string lower = tp;
      for (char &ch : lower) {
         ch = static_cast<char>(tolower(ch));
      }
      EXPECT_FALSE(SSL_VerifyThumbprintOfCertificate(pem.c_str(), lower.c_str()));
   }
   std::string sha1 = ThumbprintOf(ca_->cert("server"), "sha1");
   EXPECT_EQ(19, std::count(sha1.begin(), sha1.end(), ':'));
   // Any other length is computed as SHA-1.
   char out[SSL_VERIFY_THUMBPRINT_BYTES];
   EXPECT_EQ(0, SSL_GetCertThumbprintFromExample(cert, (sha1 + "0").c_str(), out, sizeof out));
   EXPECT_EQ(sha1, out);
   EXPECT_FALSE(SSL_VerifyThumbprintOfCertificate(pem.c_str(), (sha1 + "0").c_str()));
   int type;
   EXPECT_FALSE(SSL_GetThumbprintTypeByDigestName("SHA1", &type));
   char name[16];
   EXPECT_FALSE(SSL_GetDigestNameByThumbprintType(7, name, sizeof name));

   SSLDERCert *der = SSL_GetDERCert(cert);
   ASSERT_NE(nullptr, der);
   EXPECT_EQ(sha1, der->thumbprint);
   SSLDERCert *copy = SSL_CopyDERCert(der);
   DynBuf buf;
   DynBuf_Init(&buf);
   EXPECT_TRUE(SSL_DER2PEM(copy->data, copy->length, &buf));
   EXPECT_EQ(pem, std::string(buf.data, buf.size));
   EXPECT_FALSE(SSL_DER2PEM(copy->data, copy->length / 2, &buf));
   DynBuf_Destroy(&buf);
   SSL_FreeDERCert(copy);
   SSL_FreeDERCert(der);
   SSL_FreeDERCert(nullptr);
   X509_free(cert);
}

TEST(SSLSplitCertList, BlocksLimitsAndUnmatchedBegin)
{
   const std::string block = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
   SSLCertList list;
   ASSERT_TRUE(SSLSplitCertList(("junk\n" + block + "\nmid\n" + block + "\n").c_str(), &list));
   ASSERT_EQ(2, list.count);
   EXPECT_EQ(block + "\n", list.certs[1]);
   EXPECT_EQ(2, SSLFreeCertList(&list));
   EXPECT_EQ(0, list.count);

   std::string many;
   for (int i = 0; i < 205; i++) {
      many += block;
   }
   ASSERT_TRUE(SSLSplitCertList(many.c_str(), &list));
   EXPECT_EQ(200, list.count);
   SSLFreeCertList(&list);

   EXPECT_FALSE(SSLSplitCertList((block + "-----BEGIN CERTIFICATE-----\nAA").c_str(), &list));
   EXPECT_EQ(0, list.count);
   EXPECT_EQ(nullptr, list.certs);
}

} // namespace

namespace {

TEST_F(ThumbprintTest, BioNewFileOpensUtf8Paths)
{
   std::string path = root_ / "caf\xc3\xa9.pem";
   ssltest::WriteFile(path, ssltest::ReadFile(ca_->caCert()));
   BIO *bio = SSL_BIO_new_file(path.c_str(), "r");
   ASSERT_NE(nullptr, bio);
   X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
   EXPECT_NE(nullptr, cert);
   X509_free(cert);
   BIO_free(bio);
   EXPECT_EQ(nullptr, SSL_BIO_new_file((root_ / "absent.pem").c_str(), "r"));
}

} // namespace
