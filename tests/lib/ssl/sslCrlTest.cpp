// Revocation against a CA whose CRL distribution point is served on 127.0.0.1 by
// python3 -m http.server: revoked leaves, unreachable points, and the file cache.
#include "sslTlsFixture.h"

#include "sslCrl.h"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// Counts the requests for path in the http.server log.
int Downloads(const ssltest::Peer &http, const std::string &path)
{
   std::string log = http.output();
   // The opening quote and the trailing space pin down the whole path, so a longer path that
   // merely starts the same is not counted.
   std::string needle = "\"GET " + path + " ";
   int count = 0;
   for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) {
      count++;
   }
   return count;
}

// Works out the name of a cache file from its URL: the first 8 bytes of the SHA-256 digest as 16
// lower-case hex digits. It must stay in step with the naming in the CRL cache, or the tests look
// at the wrong file.
std::string CacheKeyOf(const std::string &url)
{
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   EVP_Digest(url.data(), url.size(), digest, &length, EVP_sha256(), nullptr);
   char hex[3];
   std::string key;
   for (unsigned int i = 0; i < 8; i++) {
      snprintf(hex, sizeof hex, "%02x", digest[i]);
      key += hex;
   }
   return key;
}

// Adds a local HTTP server and a set of leaf certificates that differ in their distribution point
// or revocation state. Check runs one TLS connection against one of those leaves.
class CrlWorld : public TlsWorld {
 protected:
   void SetUp() override
   {
      TlsWorld::SetUp();
      www_ = root_ / "www";
      ASSERT_TRUE(ssltest::Run("mkdir -p '" + www_ + "' '" + (root_ / "cache") + "'"));
      // Port 0 lets the system pick a free port, which the server then prints. The -u switch turns
      // off Python's output buffering, so that the line reaches http.out without delay.
      http_ = std::make_unique<ssltest::Peer>(
          std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind",
                                   "127.0.0.1", "--directory", www_},
          root_ / "http.out");
      ASSERT_TRUE(http_->WaitFor("Serving HTTP on 127.0.0.1 port "));
      std::string out = http_->output();
      // Skips the 6 characters of " port "; atoi stops at the first character that is not a digit.
      int port = atoi(out.c_str() + out.find(" port ") + 6);
      crlUrl_ = "http://127.0.0.1:" + std::to_string(port) + "/ca.crl";

      // The URL is written into the certificates, so they can be issued only once the port is
      // known.
      ca_->Issue("good", "DNS:localhost", crlUrl_);
      ca_->Issue("revoked", "DNS:localhost", crlUrl_);
      ca_->Issue("nopoint", "DNS:localhost");
      // A point that answers 404. (A refused connection is retried by OpenSSL's HTTP client
      // for the whole 90-second download limit, too long for a test.)
      ca_->Issue("unreachable", "DNS:localhost",
                 "http://127.0.0.1:" + std::to_string(port) + "/missing.crl");
      ca_->Issue("ldap", "DNS:localhost", "ldap://127.0.0.1/cn=crl");
      // The revocation must precede WriteCrlDer, or the served list would not name this leaf.
      ca_->Revoke("revoked");
      ca_->WriteCrlDer(www_ + "/ca.crl");
   }

   // Starts a server with the given leaf and connects to it, returning whether the certificate was
   // accepted. The parameters are cleared first, so a caller can reuse one object. Afterwards it
   // holds the error flags and the settings that were applied.
   bool Check(const std::string &leaf, int crlMode, bool required, SSLVerifyParam *params,
              bool strictChecks = false)
   {
      auto server = Serve(ca_->cert(leaf), ca_->key(leaf));
      *params = {};
      params->verifyMode = SSL_VERIFY_CERT;
      strcpy(params->hostName, "localhost");
      params->checkRevocation = true;
      params->crlMode = crlMode;
      params->crlRequired = required;
      params->strictCrlChecks = strictChecks;
      return Connect(server->port(), params, "localhost");
   }

   std::string www_;
   std::string crlUrl_;
   std::unique_ptr<ssltest::Peer> http_;
};

TEST_F(CrlWorld, RevokedUnreachableAndMissingPoints)
{
   // The mode decides what happens when a named CRL can't be fetched: lenient accepts, strict
   // refuses. The required flag decides about a leaf that names no point at all, so "nopoint"
   // passes in strict mode without it and fails in lenient mode with it. Mode off accepts even the
   // revoked leaf.
   struct Case {
      const char *leaf;
      int mode;
      bool required;
      bool accepted;
      uint64_t flags;
   } const cases[] = {
       {"good", SSL_CRL_MODE_LENIENT, false, true, 0},
       {"good", SSL_CRL_MODE_STRICT, true, true, 0},
       {"revoked", SSL_CRL_MODE_LENIENT, false, false, SSL_CERT_ERR_REVOKED},
       {"revoked", SSL_CRL_MODE_OFF, true, true, 0},
       {"unreachable", SSL_CRL_MODE_LENIENT, false, true, 0},
       {"unreachable", SSL_CRL_MODE_STRICT, false, false, SSL_CERT_ERR_CRL},
       {"nopoint", SSL_CRL_MODE_STRICT, false, true, 0},
       {"nopoint", SSL_CRL_MODE_LENIENT, true, false, SSL_CERT_ERR_CRL},
       {"ldap", SSL_CRL_MODE_LENIENT, false, true, 0},
       {"ldap", SSL_CRL_MODE_STRICT, false, false, SSL_CERT_ERR_CRL},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.leaf) + " mode " + std::to_string(c.mode));
      SSLVerifyParam params;
      EXPECT_EQ(c.accepted, Check(c.leaf, c.mode, c.required, &params));
      if (!c.accepted) {
         // Only the expected bits are compared; others may be set as well.
         EXPECT_EQ(c.flags, params.errorFlags & c.flags) << std::hex << params.errorFlags;
      }
   }
   EXPECT_FALSE(IsSSLCrlCacheEnabled());
   // With no cache, the two "good" rows and the lenient "revoked" row each have to fetch the list.
   EXPECT_GE(Downloads(*http_, "/ca.crl"), 3);
}

TEST_F(CrlWorld, CacheFileIsUsedTheSecondTime)
{
   ASSERT_TRUE(SSL_InitCrlCache((root_ / "cache").c_str(), 1));
   SSLVerifyParam params;
   ASSERT_TRUE(Check("good", SSL_CRL_MODE_STRICT, true, &params));
   EXPECT_EQ(1, Downloads(*http_, "/ca.crl"));
   std::string file = root_ / ("cache/" + CacheKeyOf(crlUrl_));
   struct stat st;
   ASSERT_EQ(0, stat(file.c_str(), &st));
   // Only the owner may read or write the cached file.
   EXPECT_EQ(0600u, st.st_mode & 0777);
   EXPECT_EQ(ssltest::ReadFile(www_ + "/ca.crl"), ssltest::ReadFile(file));

   ASSERT_TRUE(Check("good", SSL_CRL_MODE_STRICT, true, &params));
   // Both leaves name the same URL and so share one cache file. The revoked leaf is refused from
   // that file, and the download count stays at 1.
   EXPECT_FALSE(Check("revoked", SSL_CRL_MODE_STRICT, true, &params));
   EXPECT_EQ(1, Downloads(*http_, "/ca.crl"));
}

TEST_F(CrlWorld, CorruptCacheFileIsDeletedAndFetchedAgain)
{
   std::string file = root_ / ("cache/" + CacheKeyOf(crlUrl_));
   // The bad file is planted under the exact name the cache will look up, before the cache is
   // enabled.
   ssltest::WriteFile(file, "this is not a CRL");
   ASSERT_TRUE(SSL_InitCrlCache((root_ / "cache").c_str(), 1));
   SSLVerifyParam params;
   // A refusal as revoked shows that the freshly fetched list was used, not merely that reading
   // the bad file failed.
   EXPECT_FALSE(Check("revoked", SSL_CRL_MODE_STRICT, true, &params));
   EXPECT_EQ(SSL_CERT_ERR_REVOKED, params.errorFlags & SSL_CERT_ERR_REVOKED);
   EXPECT_EQ(1, Downloads(*http_, "/ca.crl"));
   EXPECT_EQ(ssltest::ReadFile(www_ + "/ca.crl"), ssltest::ReadFile(file));
}

TEST_F(CrlWorld, CacheSkipsCrlsPastTheirNextUpdate)
{
   // Replaces the served list with one whose validity has long ended. The openssl ca command
   // writes PEM, hence the second step to DER, the form served at this URL.
   ASSERT_TRUE(ssltest::Run("cd '" + root_.path() + "/pki' && openssl ca -gencrl -config ca.cnf " +
                            "-crl_lastupdate 20200101000000Z -crl_nextupdate 20200102000000Z -out "
                            "expired.pem && openssl crl -in " +
                            "expired.pem -outform DER -out '" + www_ + "/ca.crl'"));
   ASSERT_TRUE(SSL_InitCrlCache((root_ / "cache").c_str(), 1));
   SSLVerifyParam params;
   // Without strict CRL checks an expired CRL is still used, but never served from the cache.
   EXPECT_TRUE(Check("good", SSL_CRL_MODE_STRICT, true, &params));
   EXPECT_TRUE(Check("good", SSL_CRL_MODE_STRICT, true, &params));
   // One download for each of the two connections, although the cache is enabled.
   EXPECT_EQ(2, Downloads(*http_, "/ca.crl"));

   // With them it fails with the CRL-expired code.
   EXPECT_FALSE(Check("good", SSL_CRL_MODE_STRICT, false, &params, true));
   EXPECT_NE(0u, params.errorFlags & SSL_CERT_ERR_CRL) << std::hex << params.errorFlags;
}

TEST_F(CrlWorld, InitRefusesMissingDirectoriesAndZeroPeriods)
{
   EXPECT_FALSE(SSL_InitCrlCache((root_ / "absent").c_str(), 1));
   EXPECT_FALSE(SSL_InitCrlCache((root_ / "cache").c_str(), 0));
   // The order of these calls matters. This one enables the cache, the next reports success
   // without switching directory, and the null directory then turns the cache off and returns
   // false.
   EXPECT_TRUE(SSL_InitCrlCache((root_ / "cache").c_str(), 2));
   EXPECT_TRUE(SSL_InitCrlCache(www_.c_str(), 5)) << "an enabled cache stays as it is";
   EXPECT_TRUE(IsSSLCrlCacheEnabled());
   EXPECT_FALSE(SSL_InitCrlCache(nullptr, 1));
   EXPECT_FALSE(IsSSLCrlCacheEnabled());
}

// Runs the same world with revocation checks turned off by configuration, to show that the
// settings win over what the caller passes.
class CrlModeOff : public CrlWorld {
 protected:
   std::string Settings() const override
   {
      return "ssl.crl.mode = \"off\"\nssl.crl.required = \"TRUE\"\n";
   }
};

TEST_F(CrlModeOff, SettingSkipsEveryCheck)
{
   SSLVerifyParam params;
   EXPECT_TRUE(Check("revoked", SSL_CRL_MODE_STRICT, false, &params));
   // Check passed strict mode and not required; both fields now hold the configured values
   // instead, so the parameters are written back to the caller.
   EXPECT_TRUE(params.crlRequired);
   EXPECT_EQ(SSL_CRL_MODE_OFF, params.crlMode);
   EXPECT_EQ(0, Downloads(*http_, "/ca.crl"));
}

} // namespace
