#include "demoCertificate.h"

#include "sslVerify.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace demo {

namespace {

struct KeyFree {
   void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
   void operator()(X509 *x) const { X509_free(x); }
};
struct BioFree {
   void operator()(BIO *b) const { BIO_free(b); }
};
struct ExtFree {
   void operator()(X509_EXTENSION *e) const { X509_EXTENSION_free(e); }
};

bool addExtension(X509 *cert, int nid, const char *value)
{
   X509V3_CTX v3;
   X509V3_set_ctx_nodb(&v3);
   X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
   std::unique_ptr<X509_EXTENSION, ExtFree> ext(
       X509V3_EXT_conf_nid(nullptr, &v3, nid, const_cast<char *>(value)));
   return ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A self-signed certificate for localhost with a random 128-bit serial number.
std::unique_ptr<X509, CertFree> selfSigned(EVP_PKEY *key, int validDays)
{
   std::unique_ptr<X509, CertFree> cert(X509_new());
   unsigned char serial[16];
   if (cert == nullptr || RAND_bytes(serial, sizeof serial) != 1) {
      return nullptr;
   }
   serial[0] &= 0x7f; // a positive number
   BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
   bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
   BN_free(bn);
   X509_NAME *name = X509_get_subject_name(cert.get());
   ok = ok && X509_set_version(cert.get(), 2) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * validDays) != nullptr &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
        addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
        addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
        addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
        X509_sign(cert.get(), key, EVP_sha256()) > 0;
   return ok ? std::move(cert) : nullptr;
}

std::string pemOf(X509 *cert)
{
   std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
   if (bio == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1) {
      return "";
   }
   char *data = nullptr;
   long n = BIO_get_mem_data(bio.get(), &data);
   return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

} // namespace

Certificate::~Certificate()
{
   SSL_CTX_free(ctx_);
}

bool Certificate::Make(int validDays)
{
   std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
   return key != nullptr && MakeFor(key.get(), validDays);
}

bool Certificate::MakeFor(EVP_PKEY *key, int validDays)
{
   std::unique_ptr<X509, CertFree> cert = selfSigned(key, validDays);
   if (cert == nullptr) {
      return false;
   }
   SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
   if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
       SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      SSL_CTX_free(ctx);
      return false;
   }
   return Adopt(ctx);
}

bool Certificate::Adopt(ssl_ctx_st *ctx)
{
   X509 *cert = ctx != nullptr ? SSL_CTX_get0_certificate(ctx) : nullptr;
   if (ctx != nullptr) {
      // As the library's own contexts: no server session cache and no tickets, so that no
      // handshake leaves state behind.
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
   }
   char sha1[SSL_VERIFY_THUMBPRINT_BYTES] = "";
   char sha256[SSL_VERIFY_THUMBPRINT_BYTES] = "";
   std::string pem = cert != nullptr ? pemOf(cert) : "";
   if (cert == nullptr || !SSL_GetCertThumbprintByName(cert, "sha1", sha1, sizeof sha1) ||
       !SSL_GetCertThumbprintByName(cert, "sha256", sha256, sizeof sha256) || pem.empty()) {
      SSL_CTX_free(ctx);
      return false;
   }
   SSL_CTX_free(ctx_);
   ctx_ = ctx;
   thumbprint_ = sha1;
   thumbprint256_ = sha256;
   pem_ = std::move(pem);
   return true;
}

} // namespace demo
