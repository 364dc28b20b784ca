/*
 * Configures the proxy's TLS context and installs its certificate and private key.
 * LoadCertificates turns the protocol list into option bits, then tries the kernel key ring, and
 * reads the PEM files only when that attempt returns false. Cipher suites and groups follow once a
 * pair is in place. The steps share the one context_, and failed OpenSSL steps clear the thread's
 * error queue, so a fallback starts without leftovers. Key ring payloads, BIOs and parsed objects
 * sit in owning wrappers, which lets each early return release them.
 */
#include "CertManager.h"

#include "agentLog.h"
#include "panic.h"
#include "strutil.h"

#include <keyutils.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

constexpr const char *kCertificateFile = "/etc/velkor/ssl/rui.crt";
constexpr const char *kPrivateKeyFile = "/etc/velkor/ssl/rui.key";

// The null third argument is the callout text: without it a missing key fails at once instead of
// making the kernel ask a user-space helper to create one.
long systemRequestKey(const char *description)
{
   return request_key("user", description, nullptr, KEY_SPEC_USER_KEYRING);
}

long systemReadAlloc(long key, void **payload)
{
   // Serials travel as long so that the header does not need keyutils.h; the value came from
   // request_key, so narrowing it back loses nothing.
   return keyctl_read_alloc(static_cast<key_serial_t>(key), payload);
}

// The manager keeps a reference and not a copy, so this object needs static storage. A keyring
// passed in by a caller must likewise outlive its manager.
const CertKeyring kSystemKeyring = {systemRequestKey, systemReadAlloc};

// A key payload that is wiped over its read length before it is freed.
class Payload {
 public:
   ~Payload()
   {
      if (data_ != nullptr) {
         OPENSSL_cleanse(data_, static_cast<size_t>(length_));
         free(data_);
      }
   }
   // Meant for one call per object, since a second read would overwrite the pointer that the
   // destructor frees. A zero length with a non-null pointer passes here and is turned down later,
   // when the PEM parser finds no block in it.
   bool read(const CertKeyring &keyring, long key)
   {
      length_ = keyring.readAlloc(key, &data_);
      return length_ >= 0 && data_ != nullptr;
   }
   const void *data() const { return data_; }
   int length() const { return static_cast<int>(length_); }

 private:
   // Starts null so that an object that was never filled, or whose read failed without storing a
   // pointer, wipes and frees nothing.
   void *data_ = nullptr;
   long length_ = 0;
};

// These stateless deleters let unique_ptr release OpenSSL objects on each return path. Freeing a
// BIO made over a memory buffer leaves the buffer itself alone, so the payload is still there to
// be wiped by its own destructor.
struct BioFree {
   void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
   void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
   void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// The cipher list the parent gives for the library's own choice, and what the proxy takes for
// it: TLS 1.2 suites with an ephemeral key exchange only (no static RSA).
constexpr const char *kLibraryDefaultList = "DEFAULT";
// Each "+" demands both properties, and "!" removes suites for good. ECDHE+AES also admits the AES
// suites that are not GCM; TLS 1.1 clients depend on those, because the AEAD suites of the first
// two groups need TLS 1.2.
constexpr const char *kDefaultSuites = "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES:!aNULL:!eNULL";

// A client that offers no version above TLS 1.1 (no supported-versions extension and a legacy
// version of at most 1.1) gets security level 0 for its connection, which TLS 1.1 needs.
int lowerLevelForOldClients(SSL *ssl, int *, void *)
{
   int *extensions = nullptr;
   size_t count = 0;
   bool modern = false;
   // On success the array belongs to this function and must be freed. If the call fails, modern
   // stays false and the legacy version alone decides.
   if (SSL_client_hello_get1_extensions_present(ssl, &extensions, &count) == 1) {
      for (size_t i = 0; i < count; i++) {
         modern = modern || extensions[i] == TLSEXT_TYPE_supported_versions;
      }
      OPENSSL_free(extensions);
   }
   // TLS 1.3 clients also put 1.2 (0x0303) in the legacy field, so versions compare as plain
   // numbers: 0x0302 without the extension gets level 0, while 0x0303 keeps the context's level.
   if (!modern && SSL_client_hello_get0_legacy_version(ssl) <= TLS1_1_VERSION) {
      // Changes this connection only; the shared context keeps its level for the others.
      SSL_set_security_level(ssl, 0);
   }
   return SSL_CLIENT_HELLO_SUCCESS;
}

// A failed key-store step leaves nothing in the TLS library's error queue.
bool keyringFailure()
{
   // The queue belongs to the thread, and SSL_get_error consults it, so a stale entry could make a
   // later, unrelated TLS operation look failed.
   ERR_clear_error();
   return false;
}

} // namespace

CertManager::CertManager(const CertKeyring *keyring)
    : keyring_(keyring != nullptr ? *keyring : kSystemKeyring),
      context_(boost::asio::ssl::context::tls)
{
   SSL_CTX_set_options(context_.native_handle(), SSL_OP_NO_COMPRESSION);
   // Idle connections give their record buffers back.
   SSL_CTX_set_mode(context_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

bool CertManager::LoadCertificates(const std::string &cipherList, const std::string &curves,
                                   const std::string &protocols,
                                   const std::string &certificateKeyName,
                                   const std::string &privateKeyKeyName)
{
   bool tls10 = false;
   bool tls11 = false;
   bool tls12 = false;
   unsigned int index = 0;
   for (;;) {
      // The index is the tokenizer's cursor and carries over from round to round; each piece is
      // released with free. "TLSv1.1:TLSv1.2" yields two pieces, then null ends the loop with
      // tls11 and tls12 set.
      std::unique_ptr<char, decltype(&free)> piece(
          StrUtil_GetNextToken(&index, protocols.c_str(), ":"), &free);
      if (piece == nullptr) {
         break;
      }
      if (strcasecmp(piece.get(), "TLSv1") == 0 || strcasecmp(piece.get(), "TLSv1.0") == 0) {
         tls10 = true;
         LogInfo("TLSv1.0 is enabled.\n");
      } else if (strcasecmp(piece.get(), "TLSv1.1") == 0) {
         tls11 = true;
         LogInfo("TLSv1.1 is enabled.\n");
      } else if (strcasecmp(piece.get(), "TLSv1.2") == 0) {
         tls12 = true;
         LogInfo("TLSv1.2 is enabled.\n");
      } else {
         Panic("Unknown the SSL protocol %s failed.\n", piece.get());
      }
   }
   // Reached with all three flags false when the list holds no piece at all, since an unknown name
   // has already ended in Panic.
   if (!tls10 && !tls11 && !tls12) {
      Panic("Configure SSL protocols %s failed.\n", protocols.c_str());
   }

   SSL_CTX *ctx = context_.native_handle();
   uint64_t options = SSL_OP_ALL | SSL_OP_NO_SSLv3;
   const struct {
      bool allowed;
      uint64_t option;
      const char *line;
   } versions[] = {{tls10, SSL_OP_NO_TLSv1, "TLSv1.0 is disabled.\n"},
                   {tls11, SSL_OP_NO_TLSv1_1, "TLSv1.1 is disabled.\n"},
                   {tls12, SSL_OP_NO_TLSv1_2, "TLSv1.2 is disabled.\n"}};
   // Allowed versions add no bit; only the missing ones do. With "TLSv1.1:TLSv1.2" the loop adds
   // just SSL_OP_NO_TLSv1.
   for (const auto &v : versions) {
      if (!v.allowed) {
         LogInfo("%s", v.line);
         options |= v.option;
      }
   }
   LogDebug("%s: Start to load certificate.\n", "LoadCertificates");
   // This call only adds bits to those already set, so a version switched off here stays off if
   // the same manager loads again with a wider list.
   SSL_CTX_set_options(ctx, options);

   // False covers both key names left out and any failed key ring step, so either case leads to
   // the files.
   if (!LoadCertificatesFromKeyrings(certificateKeyName, privateKeyKeyName)) {
      LogInfo("%s: Load SSL certificate and key from file\n", "LoadCertificates");
      try {
         // These overloads throw on failure, which is why both calls share one try block: a bad
         // certificate and a bad key end in the same log line and result.
         context_.use_certificate_file(kCertificateFile, boost::asio::ssl::context::pem);
         context_.use_private_key_file(kPrivateKeyFile, boost::asio::ssl::context::pem);
      } catch (const boost::system::system_error &e) {
         ERR_clear_error();
         LogError("%s: Failed to load certificate. error code = %s\n", "LoadCertificates",
                  e.what());
         return false;
      }
   }

   if (tls11) {
      // Only a connection whose client goes no higher than TLS 1.1 gets the lowest security
      // level: the others keep the library's.
      SSL_CTX_set_client_hello_cb(ctx, lowerLevelForOldClients, nullptr);
      LogInfo("%s: Enabling TLS 1.1 per configuration with OpenSSL 3.\n", "LoadCertificates");
   } else {
      LogInfo("%s: TLS 1.1 is disabled per configuration.\n", "LoadCertificates");
   }
   const bool defaultSuites = strcasecmp(cipherList.c_str(), kLibraryDefaultList) == 0;
   const char *suites = defaultSuites ? kDefaultSuites : cipherList.c_str();
   if (defaultSuites) {
      LogInfo("%s: TLS 1.2 suites: the default list, forward-secret key exchange only (%s).\n",
              "LoadCertificates", kDefaultSuites);
   }
   // Fails only when no suite is left; unknown names beside valid ones are passed over. TLS 1.3
   // suites are configured separately and are not affected by this list.
   if (SSL_CTX_set_cipher_list(ctx, suites) != 1) {
      ERR_clear_error();
      LogError("%s: SSL Cipher '%s' matched no cihpers, server will deny all.", "LoadCertificates",
               cipherList.c_str());
      return false;
   }
   if (curves.empty()) {
      LogInfo("%s: No curve list is set: the TLS library's default groups are used.\n",
              "LoadCertificates");
   } else if (SSL_CTX_set1_groups_list(ctx, curves.c_str()) != 1) {
      ERR_clear_error();
      // The list is refused whole: the groups stay the library's, and the proxy serves.
      LogWarn("%s: TSL Curves '%s' matches no curves: the TLS library's default groups are "
              "used.\n",
              "LoadCertificates", curves.c_str());
   }
   return true;
}

bool CertManager::LoadCertificatesFromKeyrings(const std::string &certificateKeyName,
                                               const std::string &privateKeyKeyName)
{
   // One missing name skips the key ring for both, so a certificate from one source is not
   // combined with a key from the other. No OpenSSL call has run yet, so there is no queue to
   // clear.
   if (certificateKeyName.empty() || privateKeyKeyName.empty()) {
      LogDebug("Skip load ssl certificate and key from linux keyrings\n");
      return false;
   }
   const long certKey = keyring_.requestKey(certificateKeyName.c_str());
   if (certKey < 0) {
      LogError("%s: SSL certificate %s doesn't exist in keyrings\n", "LoadCertificatesFromKeyrings",
               certificateKeyName.c_str());
      return keyringFailure();
   }
   // Both serials are looked up before either payload is read, so a missing private key costs no
   // copy of anything.
   const long privKey = keyring_.requestKey(privateKeyKeyName.c_str());
   if (privKey < 0) {
      LogError("%s: SSL private key %s doesn't exist in keyrings\n", "LoadCertificatesFromKeyrings",
               privateKeyKeyName.c_str());
      return keyringFailure();
   }
   Payload certText;
   if (!certText.read(keyring_, certKey)) {
      LogError("%s: Failed to load SSL certificate %s from keyrings, %s\n",
               "LoadCertificatesFromKeyrings", certificateKeyName.c_str(), strerror(errno));
      return keyringFailure();
   }
   Payload keyText;
   if (!keyText.read(keyring_, privKey)) {
      LogError("%s: Failed to load SSL private key %s from keyrings, %s\n",
               "LoadCertificatesFromKeyrings", privateKeyKeyName.c_str(), strerror(errno));
      return keyringFailure();
   }

   // The BIO reads straight from the payload without copying it. certText is declared first and
   // therefore destroyed last, which keeps the memory valid for the BIO's whole life.
   std::unique_ptr<BIO, BioFree> certBio(BIO_new_mem_buf(certText.data(), certText.length()));
   // Reads the first certificate in the payload; further ones after it are not installed.
   std::unique_ptr<X509, X509Free> cert(
       certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
   if (cert == nullptr) {
      LogError("%s: Error loading SSL certificate with PEM_read_bio_X509\n",
               "LoadCertificatesFromKeyrings");
      return keyringFailure();
   }
   // An empty pass phrase: an encrypted key fails instead of prompting on the terminal.
   static char noPassphrase[] = "";
   std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyText.data(), keyText.length()));
   // With a null callback, OpenSSL takes the last argument as the pass phrase itself.
   std::unique_ptr<EVP_PKEY, KeyFree> key(
       keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, noPassphrase) : nullptr);
   if (key == nullptr) {
      LogError("%s: Error loading SSL key with PEM_read_bio_PrivateKey\n",
               "LoadCertificatesFromKeyrings");
      return keyringFailure();
   }

   // The context is first touched here, after both texts have parsed, so an unreadable or
   // malformed payload leaves it unchanged for the file fallback.
   SSL_CTX *ctx = context_.native_handle();
   // The context takes its own reference, as it does for the key below, so the unique_ptrs can
   // still release theirs.
   if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
      LogError("%s: Error loading SSL certificate with SSL_CTX_use_certificate\n",
               "LoadCertificatesFromKeyrings");
      return keyringFailure();
   }
   if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      LogError("%s: Error loading SSL key with SSL_CTX_use_PrivateKey\n",
               "LoadCertificatesFromKeyrings");
      return keyringFailure();
   }
   // Compares the installed key with the installed certificate; two valid halves of different
   // pairs must not count as loaded.
   if (SSL_CTX_check_private_key(ctx) != 1) {
      LogError("%s: Error verifying server certificate\n", "LoadCertificatesFromKeyrings");
      return keyringFailure();
   }
   LogInfo("%s: Success to load SSL certificate and key from linux keyrings.\n",
           "LoadCertificatesFromKeyrings");
   return true;
}
