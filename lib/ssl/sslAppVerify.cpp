// Application-driven verification on a context, key checks and the post-handshake name check.
#include "sslInt.h"

#include "log.h"
#include "vlkAssert.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <strings.h>

namespace {

constexpr int kMinRsaBits = 2048;
constexpr int kMinEcBits = 224;

// The record attached to a context's store by SSL_SetVerifyCb.
struct AppVerifyRecord {
   SSLAppVerifyCallback callback;
   void *userData;
   bool called;
   uint64_t errors;
};

constexpr int kSafeSignatureNids[] = {
    NID_sha224WithRSAEncryption, NID_sha256WithRSAEncryption, NID_sha384WithRSAEncryption,
    NID_sha512WithRSAEncryption, NID_ecdsa_with_SHA224,       NID_ecdsa_with_SHA256,
    NID_ecdsa_with_SHA384,       NID_ecdsa_with_SHA512,       NID_dsa_with_SHA224,
    NID_dsa_with_SHA256,
};

X509_STORE *StoreOf(X509_STORE_CTX *x)
{
   return X509_STORE_CTX_get0_store(x);
}

AppVerifyRecord *RecordOf(X509_STORE_CTX *x)
{
   X509_STORE *store = StoreOf(x);
   return store != nullptr
              ? static_cast<AppVerifyRecord *>(X509_STORE_get_ex_data(store, SSLGetStoreExIndex()))
              : nullptr;
}

void DetachRecord(X509_STORE_CTX *x, AppVerifyRecord *record)
{
   X509_STORE_set_ex_data(StoreOf(x), SSLGetStoreExIndex(), nullptr);
   free(record);
}

int SSLAppVerifyCb(int ok, X509_STORE_CTX *x)
{
   AppVerifyRecord *record = RecordOf(x);
   if (record == nullptr) {
      return ok;
   }
   VERIFY(!(X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(x)) & X509_V_FLAG_POLICY_CHECK));
   int depth = X509_STORE_CTX_get_error_depth(x);
   int error = X509_STORE_CTX_get_error(x);
   if (depth > 0 || error != X509_V_OK) {
      if (ok && depth > 0) {
         return 1;
      }
      record->errors |= SSLMapErrorToFlag(error, depth == 0);
      X509_STORE_CTX_set_error(x, X509_V_OK);
      if (error != X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE || depth > 0) {
         return 1;
      }
   }
   if (record->called) {
      return ok;
   }
   record->called = true;
   bool answer = record->callback(x, X509_STORE_CTX_get_current_cert(x), record->userData);
   // SSL_GetCertErrors may have consumed the record already.
   record = RecordOf(x);
   if (record != nullptr) {
      DetachRecord(x, record);
   }
   return answer ? 1 : 0;
}

} // namespace

void SSL_SetVerifyCb(SSL_CTX *ctx, SSLAppVerifyCallback callback, void *userData)
{
   X509_STORE *store = SSLOwnCertStore(ctx);
   SSLAddDefaultTrustLocations(store);
   SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, SSLAppVerifyCb);
   auto *record = static_cast<AppVerifyRecord *>(calloc(1, sizeof(AppVerifyRecord)));
   VERIFY_MEM_ALLOC(record != nullptr);
   record->callback = callback;
   record->userData = userData;
   free(X509_STORE_get_ex_data(store, SSLGetStoreExIndex()));
   X509_STORE_set_ex_data(store, SSLGetStoreExIndex(), record);
}

uint64_t SSL_CheckKeySizeAndAlgorithm(X509 *cert, const char *name)
{
   static constexpr char kFn[] = "SSL_CheckKeySizeAndAlgorithm";
   EVP_PKEY *key = X509_get0_pubkey(cert);
   if (key == nullptr) {
      Warning("%s: Failed to get EVP_PKEY from X509 cert for '%s'.\n", kFn, name);
      return SSL_CERT_ERR_INTERNAL;
   }
   uint64_t bits = 0;
   int type = EVP_PKEY_get_base_id(key);
   int keyBits = EVP_PKEY_get_bits(key);
   if (type == EVP_PKEY_RSA || type == EVP_PKEY_DSA) {
      if (keyBits < kMinRsaBits) {
         Warning("%s: Certificate for '%s' uses weak RSA/DSA pkey (length=%d)\n", kFn, name,
                 keyBits);
         bits |= SSL_CERT_ERR_WEAK_KEY;
      }
   } else if (type == EVP_PKEY_EC) {
      if (keyBits < kMinEcBits) {
         Warning("%s: Certificate for '%s' uses weak ECC pkey (length=%d)\n", kFn, name, keyBits);
         bits |= SSL_CERT_ERR_WEAK_KEY;
      }
   } else {
      Warning("%s: Certificate for '%s' uses unsafe signature algorithm (NID=%d)\n", kFn, name,
              type);
      bits |= SSL_CERT_ERR_SIGNATURE;
   }
   int sigNid = X509_get_signature_nid(cert);
   bool safe = false;
   for (int nid : kSafeSignatureNids) {
      safe = safe || nid == sigNid;
   }
   if (!safe) {
      Warning("%s: Certificate for '%s' uses unsafe digest algorithm (NID=%d)\n", kFn, name,
              sigNid);
      bits |= SSL_CERT_ERR_UNSAFE_DIGEST;
   }
   return bits;
}

uint64_t SSL_GetCertErrors(X509_STORE_CTX *x, X509 *cert, const char *trustedPEM,
                           const char *hostName, const char *thumbprint)
{
   static constexpr char kFn[] = "SSL_GetCertErrors";
   if (hostName == nullptr || cert == nullptr || x == nullptr) {
      Warning("%s: Invalid parameter.\n", kFn);
      return SSL_CERT_ERR_UNKNOWN;
   }
   AppVerifyRecord *record = RecordOf(x);
   VERIFY(record != nullptr);
   if (thumbprint != nullptr && thumbprint[0] != '\0') {
      char computed[SSL_VERIFY_THUMBPRINT_BYTES];
      SSL_GetCertThumbprintFromExample(cert, thumbprint, computed, sizeof computed);
      if (strcasecmp(computed, thumbprint) == 0) {
         return 0;
      }
   }
   uint64_t bits = 0;
   long version = X509_get_version(cert);
   if (version != X509_VERSION_3) {
      Warning("%s: X509 certificate for '%s' has version %ld (0x%lx)\n", kFn, hostName, version + 1,
              version);
      bits |= SSL_CERT_ERR_VERSION;
   }
   bits |= SSL_CheckKeySizeAndAlgorithm(cert, hostName);
   if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0) {
      bits |= SSL_CERT_ERR_SELF_SIGNED;
   }
   bits |= SSLCheckX509IntermediateCerts(x);
   if (!SSLCheckX509ExtendedKeyUsage(cert, NID_server_auth)) {
      bits |= SSL_CERT_ERR_USAGE;
   }
   if (!SSL_X509CheckHost(cert, hostName, strlen(hostName)) && !SSL_X509CheckIP(cert, hostName)) {
      bits |= SSL_CERT_ERR_HOST_MISMATCH;
   }
   if (trustedPEM != nullptr) {
      return bits | SSLVerifyAgainstTrustedCerts(trustedPEM, cert, x);
   }
   if (record->errors != 0) {
      Warning("%s: OpenSSL internal validation failed! state->errors is %lu\n", kFn,
              static_cast<unsigned long>(record->errors));
   }
   bits |= record->errors;
   DetachRecord(x, record);
   return bits;
}

bool SSL_CheckCert(SSLSock sock, const char *hostName, bool allowSelfSigned)
{
   long verdict = SSL_get_verify_result(sock->ssl);
   if (verdict != X509_V_OK) {
      if (allowSelfSigned && (verdict == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                              verdict == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)) {
         Log("SSL: Self signed certificate in chain\n");
      } else {
         Warning("SSL: Peer certificate does not verify (%ld)\n", verdict);
         return false;
      }
   }
   X509 *peer = SSL_get1_peer_certificate(sock->ssl);
   if (peer == nullptr) {
      Warning("SSL: Could not get the peer certificate\n");
      return false;
   }
   bool ok = false;
   char cn[256];
   int length =
       X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
   if (length < 0) {
      Warning("SSL: common name not found in peer certificate\n");
   } else if (strlen(cn) != static_cast<size_t>(length)) {
      Warning("SSL: Peer certificate with embedded NUL in the CN rejected: CN is \"%s\", but "
              "length is %u\n",
              cn, static_cast<unsigned>(length));
   } else if (hostName == nullptr || strcasecmp(cn, hostName) != 0) {
      Warning("SSL: Peer common name does not match host (%s != %s)!\n", cn,
              hostName != nullptr ? hostName : "<NULL>");
   } else {
      ok = true;
   }
   X509_free(peer);
   return ok;
}
