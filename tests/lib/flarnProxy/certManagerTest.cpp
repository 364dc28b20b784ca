// The proxy's TLS context, handshaking over BIO pairs with OpenSSL clients of one protocol
// version each: the -P list against what is accepted, the security level for TLS 1.1, bad lists
// ending the program, cipher and group lists, and where the certificate comes from (key ring,
// a fake of it, or the files).

#include "CertManager.h"

#include "logCapture.h"
#include "privateSystemDirs.h"
#include "testCertificate.h"

#include <gtest/gtest.h>

#include <keyutils.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The certificate is made on the first call and then shared, so the files written by
// InstallFileCert and the Mismatch row of the ring table use the same key. The text given here is
// the common name that Handshake reads back.
const TestCertificate &FileCert()
{
   static const TestCertificate cert = MakeTestCertificate("file");
   return cert;
}

// A second pair with another common name, so the name seen in a handshake tells which source was
// served: "keyring" for this one, "file" for the other.
const TestCertificate &RingCert()
{
   static const TestCertificate cert = MakeTestCertificate("keyring");
   return cert;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// is on disk when the caller goes on to load it.
void WriteFile(const std::string &path, const std::string &text)
{
   std::ofstream(path) << text;
}

// The fixed certificate files in a private /etc.
void InstallFileCert()
{
   std::string why;
   // This has to come before the writes, which would otherwise land in the real /etc. A failed
   // assertion returns from this helper, so nothing is written in that case.
   ASSERT_TRUE(EnterPrivateSystemDirs({"/etc"}, &why)) << why;
   mkdir("/etc/velkor", 0755);
   mkdir("/etc/velkor/ssl", 0755);
   WriteFile("/etc/velkor/ssl/rui.crt", FileCert().certificatePem);
   WriteFile("/etc/velkor/ssl/rui.key", FileCert().keyPem);
}

// The outcome of one handshake: the version, and the server certificate's common name.
struct Outcome {
   bool ok = false;
   int version = 0;
   std::string commonName;
};

// Runs both ends in one thread by stepping client and server in turn over memory. The client is
// pinned to a single version, so ok tells whether the server accepts that version. The server
// context is borrowed and not freed; everything else made here is released before returning.
Outcome Handshake(SSL_CTX *server, int version)
{
   SSL_CTX *client = SSL_CTX_new(TLS_client_method());
   SSL_CTX_set_min_proto_version(client, version);
   SSL_CTX_set_max_proto_version(client, version);
   // At a higher level the client itself could refuse TLS 1.0 or 1.1. With level 0 here and in the
   // cipher list, a failed handshake speaks for the server's settings and not for the client's.
   SSL_CTX_set_security_level(client, 0);
   SSL_CTX_set_cipher_list(client, "DEFAULT:@SECLEVEL=0");
   SSL *s = SSL_new(server);
   SSL *c = SSL_new(client);
   BIO *sb = nullptr;
   BIO *cb = nullptr;
   // A size of 0 asks for OpenSSL's default buffer size. What one BIO of the pair is given to
   // write, the other one reads.
   BIO_new_bio_pair(&sb, 0, &cb, 0);
   // The same BIO serves for reading and writing, and SSL_set_bio takes over the reference.
   // SSL_free therefore releases it, and no BIO_free follows.
   SSL_set_bio(s, sb, sb);
   SSL_set_bio(c, cb, cb);
   SSL_set_accept_state(s);
   SSL_set_connect_state(c);
   Outcome out;
   // The limit ends a handshake in which both sides keep waiting for data. A side that has
   // finished returns 1 again when it is stepped once more, so it can be called until the other is
   // done too.
   for (int round = 0; round < 50; round++) {
      const int rc = SSL_do_handshake(c);
      const int rs = SSL_do_handshake(s);
      if (rc == 1 && rs == 1) {
         out.ok = true;
         break;
      }
      const int ec = SSL_get_error(c, rc);
      const int es = SSL_get_error(s, rs);
      // A finished side counts as waiting, because one end may complete a round before the other:
      // rc of 1 with a server that wants to read goes on, while a protocol error on either side
      // ends the loop with ok still false.
      const auto waiting = [](int e, int r) {
         return r == 1 || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
      };
      if (!waiting(ec, rc) || !waiting(es, rs)) {
         break;
      }
   }
   if (out.ok) {
      out.version = SSL_version(c);
      // The get1 call returns a reference of its own, which is why X509_free follows.
      X509 *peer = SSL_get1_peer_certificate(c);
      char cn[64] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      out.commonName = cn;
      X509_free(peer);
   }
   SSL_free(c);
   SSL_free(s);
   SSL_CTX_free(client);
   // A refused handshake leaves entries in the thread's error queue. They would mislead
   // SSL_get_error in the next handshake and the tests that expect an empty queue.
   ERR_clear_error();
   return out;
}

// One protocol list and whether a client of each version should get through. TLS 1.3 has no column
// because the test expects it with every list.
struct ProtocolCase {
   const char *list;
   bool tls10, tls11, tls12;
};

// GoogleTest finds this overload through the argument's namespace and prints the list in place of
// the raw bytes of the struct.
void PrintTo(const ProtocolCase &c, std::ostream *os)
{
   *os << '"' << c.list << '"';
}

class ProtocolListTest : public testing::TestWithParam<ProtocolCase> {};

TEST_P(ProtocolListTest, OnlyTheListedVersionsAndTls13AreAccepted)
{
   InstallFileCert();
   CertManager certs;
   // Read before the load, so the later comparison is with whatever level the installed library
   // starts from, not with a fixed number.
   const int defaultLevel = SSL_CTX_get_security_level(certs.Context().native_handle());
   ASSERT_TRUE(certs.LoadCertificates("DEFAULT", "", GetParam().list, "", ""));
   SSL_CTX *ctx = certs.Context().native_handle();
   // The context keeps the library's level: only a connection whose client goes no higher than
   // TLS 1.1 gets level 0.
   EXPECT_EQ(SSL_CTX_get_security_level(ctx), defaultLevel);
   EXPECT_EQ(Handshake(ctx, TLS1_VERSION).ok, GetParam().tls10);
   EXPECT_EQ(Handshake(ctx, TLS1_1_VERSION).ok, GetParam().tls11);
   EXPECT_EQ(Handshake(ctx, TLS1_2_VERSION).ok, GetParam().tls12);
   const Outcome tls13 = Handshake(ctx, TLS1_3_VERSION);
   EXPECT_TRUE(tls13.ok);
   EXPECT_EQ(tls13.commonName, "file");
   EXPECT_EQ(SSL_CTX_get_options(ctx) & SSL_OP_NO_COMPRESSION, SSL_OP_NO_COMPRESSION);
}

// The rows also cover the parsing: case does not matter, empty items between colons are skipped,
// and "TLSv1" and "tlsv1.0" both admit TLS 1.0. "TLSv1.1" alone leaves a gap, with 1.2 refused
// while 1.3 still works.
INSTANTIATE_TEST_SUITE_P(Lists, ProtocolListTest,
                         testing::Values(ProtocolCase{"TLSv1.2", false, false, true},
                                         ProtocolCase{"tlsv1.1:TLSv1.2", false, true, true},
                                         ProtocolCase{"TLSv1.1", false, true, false},
                                         ProtocolCase{"::TLSv1.2:", false, false, true},
                                         ProtocolCase{"TLSv1:tlsv1.0:TLSV1.1", true, true, false}));

// EXPECT_DEATH runs its statement in a child process, so each row can end the program without
// ending the test run. The list is quoted in the message, which is why the empty one leaves two
// spaces before "failed". No certificate files are installed for this test.
TEST(ProtocolListDeathTest, ListsThatAllowNothingOrNameOtherProtocolsEndTheProgram)
{
   const struct {
      const char *list;
      const char *message;
   } cases[] = {{"TLSv1.3", "Unknown the SSL protocol TLSv1.3 failed."},
                {"TLSv1.2:SSLv3", "Unknown the SSL protocol SSLv3 failed."},
                {"", "Configure SSL protocols  failed."},
                {":::", "Configure SSL protocols ::: failed."}};
   for (const auto &c : cases) {
      EXPECT_DEATH(
          {
             CertManager certs;
             certs.LoadCertificates("DEFAULT", "", c.list, "", "");
          },
          c.message)
          << c.list;
   }
}

TEST(CertManagerTest, CipherAndGroupLists)
{
   InstallFileCert();
   LogCapture log;
   {
      CertManager certs;
      // An empty cipher list fails the load just as one that matches nothing does, although the
      // certificate files are in place.
      EXPECT_FALSE(certs.LoadCertificates("", "", "TLSv1.2", "", ""));
      EXPECT_FALSE(certs.LoadCertificates("NOSUCHCIPHER", "", "TLSv1.2", "", ""));
   }
   EXPECT_NE(log.lines().find("SSL Cipher 'NOSUCHCIPHER' matched no cihpers"), std::string::npos);
   CertManager certs;
   EXPECT_TRUE(
       certs.LoadCertificates("ECDHE-RSA-AES128-GCM-SHA256", "nosuchgroup", "TLSv1.2", "", ""));
   // What it does, not "server will deny all": the handshake below succeeds.
   EXPECT_NE(log.lines().find("TSL Curves 'nosuchgroup' matches no curves: the TLS library's "
                              "default groups are used.\n"),
             std::string::npos);
   EXPECT_EQ(log.lines().find("curves,  server will deny all"), std::string::npos);
   EXPECT_TRUE(Handshake(certs.Context().native_handle(), TLS1_2_VERSION).ok);
   EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CertManagerTest, TheDefaultListHasForwardSecretSuitesOnlyAndNoCurvesIsNoError)
{
   InstallFileCert();
   LogCapture log;
   CertManager certs;
   ASSERT_TRUE(certs.LoadCertificates("default", "", "TLSv1.2", "", "")) << log.lines();
   STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(certs.Context().native_handle());
   int tls12Suites = 0;
   for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
      const SSL_CIPHER *c = sk_SSL_CIPHER_value(ciphers, i);
      // A TLS 1.3 suite does not fix the key exchange, so OpenSSL reports "any" for it; only the
      // older suites can be checked for ECDHE.
      if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) {
         continue; // a TLS 1.3 suite
      }
      tls12Suites++;
      EXPECT_EQ(SSL_CIPHER_get_kx_nid(c), NID_kx_ecdhe) << SSL_CIPHER_get_name(c);
   }
   // Without this check a list with no TLS 1.2 suite at all would pass the loop above unnoticed.
   EXPECT_GT(tls12Suites, 0);
   EXPECT_EQ(log.lines().find("TSL Curves"), std::string::npos) << log.lines();
   EXPECT_NE(log.lines().find("No curve list is set: the TLS library's default groups are used"),
             std::string::npos);
   EXPECT_TRUE(Handshake(certs.Context().native_handle(), TLS1_2_VERSION).ok);
}

TEST(CertManagerTest, MissingFilesFailTheLoad)
{
   std::string why;
   ASSERT_TRUE(EnterPrivateSystemDirs({"/etc"}, &why)) << why;
   // Removes a certificate that an earlier test in the same process may have written. The result
   // is ignored, since the file may not be there.
   unlink("/etc/velkor/ssl/rui.crt");
   LogCapture log;
   CertManager certs;
   EXPECT_FALSE(certs.LoadCertificates("DEFAULT", "", "TLSv1.2", "", ""));
   EXPECT_NE(log.lines().find("Failed to load certificate. error code = use_certificate_file"),
             std::string::npos)
       << log.lines();
   // The failure is logged and the queue emptied, so a later OpenSSL call on this thread does not
   // meet a stale error.
   EXPECT_EQ(ERR_peek_error(), 0u);
}

// The key ring's stand-in: descriptions to payloads.
std::map<std::string, std::string> &FakeRing()
{
   static std::map<std::string, std::string> ring;
   return ring;
}

// The serial is the entry's place in the sorted map, counted from 1: with "ring-cert" and
// "ring-key" stored they are 1 and 2. Adding an entry between request and read could shift them. A
// missing description gives -1 with errno set to ENOKEY, as the kernel does.
long FakeRequestKey(const char *description)
{
   auto &ring = FakeRing();
   int serial = 1;
   for (const auto &entry : ring) {
      if (entry.first == description) {
         return serial;
      }
      serial++;
   }
   errno = ENOKEY;
   return -1;
}

// The key must be a serial just returned by FakeRequestKey, as it is not range checked. The
// payload is allocated with malloc for the caller to free, and the returned length leaves out the
// spare byte.
long FakeReadAlloc(long key, void **payload)
{
   auto it = FakeRing().begin();
   std::advance(it, key - 1);
   *payload = malloc(it->second.size() + 1);
   memcpy(*payload, it->second.data(), it->second.size());
   return static_cast<long>(it->second.size());
}

const CertKeyring kFakeRing = {FakeRequestKey, FakeReadAlloc};

// The payloads are stored under "ring-cert" and "ring-key" whatever certName and keyName say. A
// row makes a lookup fail by asking for another name, such as "no-cert".
struct RingCase {
   const char *name;
   const char *certName;
   const char *keyName;
   std::string certPayload;
   std::string keyPayload;
   const char *served; // the common name the server presents
   const char *line;   // a line the load logs
};

void PrintTo(const RingCase &c, std::ostream *os)
{
   *os << c.name;
}

class KeyringSourceTest : public testing::TestWithParam<RingCase> {};

TEST_P(KeyringSourceTest, TheRingPairIsUsedOnlyWhenItIsWhole)
{
   InstallFileCert();
   const RingCase &c = GetParam();
   // The map outlives a single test, so each row overwrites both entries.
   FakeRing()["ring-cert"] = c.certPayload;
   FakeRing()["ring-key"] = c.keyPayload;
   LogCapture log;
   CertManager certs(&kFakeRing);
   // The load succeeds in every row, because a ring pair that cannot be used falls back to the
   // files. Only the served name and the log line tell the rows apart.
   ASSERT_TRUE(certs.LoadCertificates("DEFAULT", "", "TLSv1.2", c.certName, c.keyName));
   EXPECT_EQ(ERR_peek_error(), 0u);
   EXPECT_EQ(Handshake(certs.Context().native_handle(), TLS1_3_VERSION).commonName, c.served);
   EXPECT_NE(log.lines().find(c.line), std::string::npos) << log.lines();
}

// In Mismatch both texts parse, but the key belongs to the other certificate and is refused only
// when it is put into the context. Serving "file" then shows that the ring's certificate did not
// stay behind. The last argument names each test after its row, so the names must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Sources, KeyringSourceTest,
    testing::Values(
        RingCase{"Whole", "ring-cert", "ring-key", RingCert().certificatePem, RingCert().keyPem,
                 "keyring", "Success to load SSL certificate and key from linux keyrings."},
        RingCase{"NoKeyName", "ring-cert", "", RingCert().certificatePem, RingCert().keyPem, "file",
                 "Load SSL certificate and key from file"},
        RingCase{"NoCertificateKey", "no-cert", "ring-key", RingCert().certificatePem,
                 RingCert().keyPem, "file", "SSL certificate no-cert doesn't exist in keyrings"},
        RingCase{"NoPrivateKey", "ring-cert", "no-key", RingCert().certificatePem,
                 RingCert().keyPem, "file", "SSL private key no-key doesn't exist in keyrings"},
        RingCase{"CertificateNotPem", "ring-cert", "ring-key", "not a certificate",
                 RingCert().keyPem, "file", "Error loading SSL certificate with PEM_read_bio_X509"},
        RingCase{"KeyNotPem", "ring-cert", "ring-key", RingCert().certificatePem, "not a key",
                 "file", "Error loading SSL key with PEM_read_bio_PrivateKey"},
        RingCase{"Mismatch", "ring-cert", "ring-key", RingCert().certificatePem, FileCert().keyPem,
                 "file", "Error loading SSL key with SSL_CTX_use_PrivateKey"}),
    [](const testing::TestParamInfo<RingCase> &i) { return i.param.name; });

TEST(CertManagerTest, TheKernelKeyRingServesThePair)
{
   InstallFileCert();
   // The process id keeps runs that share the user's key ring from replacing each other's keys.
   const std::string certName = "w66-flarnProxy-cert-" + std::to_string(getpid());
   const std::string keyName = "w66-flarnProxy-key-" + std::to_string(getpid());
   const key_serial_t certKey = add_key("user", certName.c_str(), RingCert().certificatePem.data(),
                                        RingCert().certificatePem.size(), KEY_SPEC_USER_KEYRING);
   const key_serial_t keyKey = add_key("user", keyName.c_str(), RingCert().keyPem.data(),
                                       RingCert().keyPem.size(), KEY_SPEC_USER_KEYRING);
   ASSERT_GT(certKey, 0) << strerror(errno);
   ASSERT_GT(keyKey, 0) << strerror(errno);
   CertManager certs;
   const bool loaded = certs.LoadCertificates("DEFAULT", "", "TLSv1.2", certName, keyName);
   // The keys are dropped before the result is asserted, so a failed load does not leave them in
   // the user's ring. The handshake below works without them, as the context already holds the
   // pair.
   keyctl_invalidate(certKey);
   keyctl_invalidate(keyKey);
   ASSERT_TRUE(loaded);
   EXPECT_EQ(Handshake(certs.Context().native_handle(), TLS1_2_VERSION).commonName, "keyring");
}

} // namespace
