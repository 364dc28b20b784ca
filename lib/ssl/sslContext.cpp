// Default settings records, contexts, certificate loading and trusted-CA stores.
#include "sslInt.h"

#include "id.h"
#include "log.h"
#include "panic.h"
#include "preference.h"
#include "util.h"
#include "vlkAssert.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

constexpr const char kDefaultProtocols[] = "tls1.2";
constexpr const char kDefaultCiphers[] = "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES";
constexpr const char kDefaultCipherSuites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char kDefaultCurves[] = "prime256v1:secp384r1:secp521r1";

constexpr uint64_t kAllProtocolsOff =
    SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
constexpr uint64_t kFixedOptions = SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                   SSL_OP_NO_TICKET | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;

struct ProtocolEntry {
   const char *token;
   uint32_t version;
   uint64_t disableOption;
};

constexpr ProtocolEntry kProtocols[] = {
    {"ssl3", 0x300, SSL_OP_NO_SSLv3},     {"tls1.0", 0x301, SSL_OP_NO_TLSv1},
    {"tls1.1", 0x302, SSL_OP_NO_TLSv1_1}, {"tls1.2", 0x303, SSL_OP_NO_TLSv1_2},
    {"tls1.3", 0x304, SSL_OP_NO_TLSv1_3},
};

constexpr SSLProfile kProfiles[] = {
    {"COMPATIBLE", "tls1.2,tls1.3", "ECDHE+AESGCM:ECDHE+AES",
     "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", "prime256v1:secp384r1:secp521r1"},
};

std::atomic<SSLDefaultParam *> gServerParam{nullptr};
std::atomic<SSLDefaultParam *> gClientParam{nullptr};

char *PreferenceReader(const char *defaultValue, const char *key)
{
   return Preference_GetString(defaultValue, key);
}

// Applies the recognised tokens of list to param; false when none was recognised.
bool ApplyProtocolList(const char *list, SSLDefaultParam *param)
{
   std::string text(list);
   bool any = false;
   size_t pos = 0;
   while (pos < text.size()) {
      size_t end = text.find_first_of(", ", pos);
      if (end == std::string::npos) {
         end = text.size();
      }
      std::string token = text.substr(pos, end - pos);
      pos = end + 1;
      for (const ProtocolEntry &e : kProtocols) {
         if (!token.empty() && strcasecmp(token.c_str(), e.token) == 0) {
            param->options &= ~e.disableOption;
            if (!any || e.version < param->minVersion) {
               param->minVersion = e.version;
            }
            if (!any || e.version > param->maxVersion) {
               param->maxVersion = e.version;
            }
            any = true;
         }
      }
   }
   return any;
}

const SSLDefaultParam *GetOrBuild(std::atomic<SSLDefaultParam *> &slot, bool server)
{
   SSLDefaultParam *param = slot.load();
   if (param != nullptr) {
      return param;
   }
   SSLDefaultParam *fresh = SSLBuildDefaultParam({PreferenceReader}, server);
   SSLDefaultParam *expected = nullptr;
   if (!slot.compare_exchange_strong(expected, fresh)) {
      SSLFreeDefaultParam(fresh);
      return expected;
   }
   return fresh;
}

} // namespace

SSLDefaultParam *SSLBuildDefaultParam(const SSLSettingsReader &reader, bool server)
{
   auto *param = static_cast<SSLDefaultParam *>(Util_SafeCalloc(1, sizeof(SSLDefaultParam)));
   char *protocols = reader.getString(nullptr, "tls.protocols");
   param->protocolList = protocols != nullptr ? protocols : Util_SafeStrdup(kDefaultProtocols);
   param->options = kAllProtocolsOff;
   if (!ApplyProtocolList(param->protocolList, param)) {
      Log_Level(VLK_LOG_ERROR, "lib/ssl: no known protocol in list \"%s\", using %s\n",
                param->protocolList, kDefaultProtocols);
      param->minVersion = param->maxVersion = 0;
      param->options = kAllProtocolsOff;
      ApplyProtocolList(kDefaultProtocols, param);
   }
   param->options |= kFixedOptions;
   param->cipherList = reader.getString(kDefaultCiphers, "tls.ciphers");
   param->cipherSuites = reader.getString(kDefaultCipherSuites, "tls.ciphersuites");
   param->curves = reader.getString(kDefaultCurves, "tls.curves");

   Log("lib/ssl: %s usage\n", server ? "Server" : "Client");
   Log("lib/ssl: protocol list %s\n", param->protocolList);
   Log("lib/ssl: protocol min %#x max %#x\n", param->minVersion, param->maxVersion);
   Log("lib/ssl: protocol list %s (openssl flags %#lx)\n", param->protocolList,
       static_cast<unsigned long>(param->options));
   Log("lib/ssl: cipher list %s\n", param->cipherList);
   Log("lib/ssl: cipher suites %s\n", param->cipherSuites);
   Log("lib/ssl: curves list %s\n", param->curves);
   return param;
}

void SSLFreeDefaultParam(SSLDefaultParam *param)
{
   if (param != nullptr) {
      free(param->protocolList);
      free(param->cipherList);
      free(param->cipherSuites);
      free(param->curves);
      free(param);
   }
}

SSL_CTX *SSLNewContextFromParam(const SSLDefaultParam *param)
{
   SSL_CTX *ctx = SSL_CTX_new(TLS_method());
   if (ctx == nullptr) {
      SSLLogErrorQueue(true);
      Panic("Error Starting Up Default SSL context\n");
   }
   SSL_CTX_set_options(ctx, param->options);
   SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
   SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
   SSL_CTX_set_quiet_shutdown(ctx, 1);
   if (!SSL_CTX_set_cipher_list(ctx, param->cipherList) ||
       !SSL_CTX_set_ciphersuites(ctx, param->cipherSuites) ||
       !SSL_CTX_set1_groups_list(ctx, param->curves)) {
      Warning("lib/ssl: some of the configured ciphers, cipher suites or curves are unusable\n");
      SSLLogErrorQueue(true);
   }
   return ctx;
}

const SSLDefaultParam *SSL_GetDefaultServerParam(void)
{
   return GetOrBuild(gServerParam, true);
}

const SSLDefaultParam *SSL_GetDefaultClientParam(void)
{
   return GetOrBuild(gClientParam, false);
}

SSL_CTX *SSL_NewServerContext(void)
{
   return SSLNewContextFromParam(SSL_GetDefaultServerParam());
}

SSL_CTX *SSL_NewClientContext(void)
{
   return SSLNewContextFromParam(SSL_GetDefaultClientParam());
}

const SSLProfile *SSL_GetProfileDetails(const char *name)
{
   for (const SSLProfile &p : kProfiles) {
      if (name != nullptr && strcasecmp(name, p.name) == 0) {
         return &p;
      }
   }
   Warning("lib/ssl: Unknown profile name: %s\n", name != nullptr ? name : "(null)");
   return nullptr;
}

void SSL_FreeContext(SSL_CTX *ctx)
{
   SSL_CTX_free(ctx);
}

int SSL_SetVerifyLocations(SSL_CTX *ctx, const char *caFile, const char *caDir)
{
   SSLOwnCertStore(ctx);
   return SSL_CTX_load_verify_locations(ctx, caFile, caDir);
}

bool SSL_LoadCertificatesWithContext(SSL_CTX *ctx)
{
   char *certFile = nullptr;
   char *keyFile = nullptr;
   SSLStateLock(true);
   SSL_GetCerts(&certFile, &keyFile);
   uid_t savedUid = Id_BeginSuperUser();
   bool ok = false;
   if (certFile == nullptr || keyFile == nullptr ||
       SSL_CTX_use_certificate_file(ctx, certFile, SSL_FILETYPE_PEM) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1) {
      SSLLogErrorQueue(true);
      Warning("Error loading server certificate\n");
   } else if (SSL_CTX_check_private_key(ctx) != 1) {
      SSLLogErrorQueue(true);
      Warning("Error verifying server certificate\n");
   } else {
      ok = true;
   }
   Id_EndSuperUser(savedUid);
   SSLStateLock(false);
   free(certFile);
   free(keyFile);
   return ok;
}

X509_STORE *SSLNewTrustedStore(char *const *pemCerts, int count)
{
   X509_STORE *store = X509_STORE_new();
   VERIFY_MEM_ALLOC(store != nullptr);
   for (int i = 0; i < count; i++) {
      BIO *bio = BIO_new_mem_buf(pemCerts[i], static_cast<int>(strlen(pemCerts[i]) + 1));
      if (bio == nullptr) {
         Warning("SSL: Failed to create BIO.\n");
         SSLLogErrorQueue(true);
         X509_STORE_free(store);
         return nullptr;
      }
      X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (cert == nullptr) {
         Warning("SSL: Invalid certificate in list (%d).\n", i);
         SSLLogErrorQueue(true);
         continue;
      }
      if (X509_STORE_add_cert(store, cert) != 1) {
         Warning("SSL: Failed to add cert (%d) to store.\n", i);
         ERR_clear_error();
      }
      X509_free(cert);
   }
   return store;
}

void SSLSetTrustedCAs(SSL_CTX *ctx, char *const *pemCerts, int count)
{
   X509_STORE *store = SSLNewTrustedStore(pemCerts, count);
   if (store != nullptr) {
      SSLReplaceCertStore(ctx, store);
   }
}
