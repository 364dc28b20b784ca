// Revocation checking of a peer's chain against CRLs from its distribution points.
#include "sslCrl.h"
#include "sslInt.h"

#include "log.h"
#include "vlkAssert.h"

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace {

// Decides whether a certificate in a peer's chain has been revoked. SSLCheckRevocationCb finds the
// connection's settings and has SSLCheckForRevocation walk the chain; CheckCertificate then tries
// a certificate's distribution points until ObtainCrl returns a CRL that ValidateCrl accepts, from
// the cache or by download. Validation comes before caching and before the revocation lookup, so a
// CRL whose signature fails reaches neither. A missing CRL goes to the verify callback when the
// settings demand one.
constexpr int kDownloadTimeoutS = 90;
constexpr const char kHttpScheme[] = "http://";

// Reports a problem to the verify callback as OpenSSL would; its answer decides.
bool ReportToVerifyCb(X509_STORE_CTX *x, int error)
{
   X509_STORE_CTX_set_error(x, error);
   X509_STORE_CTX_verify_cb cb = X509_STORE_CTX_get_verify_cb(x);
   return cb != nullptr && cb(0, x) != 0;
}

bool CrlFail(int code)
{
   Warning("CRL verification failed with error: %s\n", X509_verify_cert_error_string(code));
   return false;
}

// Returns a counted reference that the caller frees, or null. The store is searched first, then
// the peer's chain, which covers an issuer that the peer sent but the store does not hold.
X509 *FindCrlIssuer(X509_STORE_CTX *x, X509_CRL *crl)
{
   X509_NAME *issuerName = X509_CRL_get_issuer(crl);
   X509_OBJECT *obj = X509_STORE_CTX_get_obj_by_subject(x, X509_LU_X509, issuerName);
   if (obj != nullptr) {
      X509 *found = X509_OBJECT_get0_X509(obj);
      X509_up_ref(found);
      X509_OBJECT_free(obj);
      return found;
   }
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(x);
   for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++) {
      X509 *c = sk_X509_value(chain, i);
      if (X509_NAME_cmp(X509_get_subject_name(c), issuerName) == 0) {
         X509_up_ref(c);
         return c;
      }
   }
   return nullptr;
}

bool ValidateCrl(X509_STORE_CTX *x, X509_CRL *crl, const SSLVerifyParam *p)
{
   // Without strict checks, scope, dates and the issuer's key usage are skipped, but the issuer
   // and the signature are still tested.
   if (p->strictCrlChecks) {
      auto *idp = static_cast<ISSUING_DIST_POINT *>(
          X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, nullptr, nullptr));
      if (idp != nullptr) {
         // A set flag counts 1, so two of them give 1 + 1 = 2, which is rejected: the scope limits
         // exclude one another.
         int only = (idp->onlyuser > 0) + (idp->onlyCA > 0) + (idp->onlyattr > 0);
         bool limitsReasons = idp->onlysomereasons != nullptr;
         ISSUING_DIST_POINT_free(idp);
         if (only > 1) {
            return CrlFail(X509_V_ERR_INVALID_EXTENSION);
         }
         if (limitsReasons) {
            return CrlFail(X509_V_ERR_DIFFERENT_CRL_SCOPE);
         }
      }
      // X509_cmp_time with null compares against the current time and returns 0 when the field
      // cannot be read, so 0 is handled apart from earlier and later.
      int last = X509_cmp_time(X509_CRL_get0_lastUpdate(crl), nullptr);
      if (last == 0) {
         return CrlFail(X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD);
      }
      if (last > 0) {
         return CrlFail(X509_V_ERR_CRL_NOT_YET_VALID);
      }
      const ASN1_TIME *next = X509_CRL_get0_nextUpdate(crl);
      // A missing next-update time is given the value 0 and is thus rejected like an unreadable
      // one.
      int nextCmp = next != nullptr ? X509_cmp_time(next, nullptr) : 0;
      if (nextCmp == 0) {
         return CrlFail(X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD);
      }
      if (nextCmp < 0) {
         return CrlFail(X509_V_ERR_CRL_HAS_EXPIRED);
      }
   }
   X509 *issuer = FindCrlIssuer(x, crl);
   if (issuer == nullptr) {
      return CrlFail(X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER);
   }
   bool ok = true;
   if (p->strictCrlChecks && X509_check_purpose(issuer, X509_PURPOSE_CRL_SIGN, 0) != 1) {
      ok = CrlFail(X509_V_ERR_KEYUSAGE_NO_CRL_SIGN);
   }
   EVP_PKEY *key = ok ? X509_get0_pubkey(issuer) : nullptr;
   if (ok && key == nullptr) {
      ok = CrlFail(X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY);
   }
   if (ok && X509_CRL_verify(crl, key) <= 0) {
      ok = CrlFail(X509_V_ERR_CRL_SIGNATURE_FAILURE);
   }
   X509_free(issuer);
   // Entries left by a failed check would otherwise stay in the thread's error queue and could be
   // blamed on a later TLS call.
   ERR_clear_error();
   return ok;
}

// Returns a CRL the caller frees, or null when the transfer or the decoding fails. The reply is
// limited in size by crlMaxResponseLength and in time by kDownloadTimeoutS.
X509_CRL *DownloadCrl(const char *url, const SSLVerifyParam *p)
{
   // An empty proxy connects directly, whatever the environment names.
   BIO *body = OSSL_HTTP_get(url, "", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                             nullptr, 1, p->crlMaxResponseLength, kDownloadTimeoutS);
   if (body == nullptr) {
      SSLLogErrorQueue(false);
      return nullptr;
   }
   X509_CRL *crl = d2i_X509_CRL_bio(body, nullptr);
   BIO_free(body);
   ERR_clear_error();
   return crl;
}

// The CRL of one distribution-point URI, from the cache or downloaded; null when none is usable.
X509_CRL *ObtainCrl(X509_STORE_CTX *x, const char *uri, const SSLVerifyParam *p)
{
   if (IsSSLCrlCacheEnabled()) {
      Log("Fetching CRL (%s) from cache...\n", uri);
      X509_CRL *cached = SSLFetchCrlFromCache(uri);
      if (cached != nullptr) {
         // A cached CRL is validated again on use, because time has moved on and this connection
         // may have stricter settings or another trust store.
         if (ValidateCrl(x, cached, p)) {
            return cached;
         }
         // Deletion finds entries by the CRL's bytes, so it has to precede the free.
         SSLDeleteCrlFromCache(cached);
         X509_CRL_free(cached);
      }
   }
   Log("Fetching CRL from URL (%s)...\n", uri);
   X509_CRL *crl = DownloadCrl(uri, p);
   if (crl == nullptr || !ValidateCrl(x, crl, p)) {
      X509_CRL_free(crl);
      return nullptr;
   }
   if (IsSSLCrlCacheEnabled()) {
      unsigned char *der = nullptr;
      int length = i2d_X509_CRL(crl, &der);
      if (length <= 0 || !SSLSaveCrlBufferToMemoryCache(uri, der, length)) {
         Warning("Failed to save CRL %s to memory cache.\n", uri);
      }
      OPENSSL_free(der);
   }
   return crl;
}

// Checks one certificate; false when the verify callback rejected what was found.
bool CheckCertificate(X509_STORE_CTX *x, X509 *cert, const SSLVerifyParam *p)
{
   auto *points = static_cast<STACK_OF(DIST_POINT) *>(
       X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
   if (points == nullptr) {
      return !p->crlRequired || ReportToVerifyCb(x, X509_V_ERR_UNABLE_TO_GET_CRL);
   }
   X509_CRL *crl = nullptr;
   for (int i = 0; crl == nullptr && i < sk_DIST_POINT_num(points); i++) {
      DIST_POINT *dp = sk_DIST_POINT_value(points, i);
      // Type 0 is a full name. Points with a relative name, limited reasons or a separate CRL
      // issuer are passed over.
      if (dp->distpoint == nullptr || dp->distpoint->type != 0 || dp->reasons != nullptr ||
          dp->CRLissuer != nullptr) {
         continue;
      }
      GENERAL_NAMES *names = dp->distpoint->name.fullname;
      for (int j = 0; crl == nullptr && j < sk_GENERAL_NAME_num(names); j++) {
         GENERAL_NAME *name = sk_GENERAL_NAME_value(names, j);
         if (name->type != GEN_URI) {
            continue;
         }
         const auto *uriData = ASN1_STRING_get0_data(name->d.uniformResourceIdentifier);
         int uriLength = ASN1_STRING_length(name->d.uniformResourceIdentifier);
         std::string uri(reinterpret_cast<const char *>(uriData), static_cast<size_t>(uriLength));
         if (uri.compare(0, sizeof kHttpScheme - 1, kHttpScheme) != 0 ||
             uri.find('\0') != std::string::npos) {
            Warning("Illegal CRL Distribution Point URL: %s\n", uri.c_str());
            continue;
         }
         crl = ObtainCrl(x, uri.c_str(), p);
      }
   }
   sk_DIST_POINT_pop_free(points, DIST_POINT_free);

   if (crl == nullptr) {
      return !(p->crlRequired || p->crlMode == SSL_CRL_MODE_STRICT) ||
             ReportToVerifyCb(x, X509_V_ERR_UNABLE_TO_GET_CRL);
   }
   if (IsSSLCrlCacheEnabled()) {
      SSLSaveCrlBufferToFileCache(crl);
   }
   bool ok = X509_STORE_CTX_get_cert_crl(x)(x, crl, cert) > 0;
   X509_CRL_free(crl);
   return ok;
}

} // namespace

bool SSLCheckForRevocation(X509_STORE_CTX *x, SSLVerifyParam *p)
{
   if (!p->checkRevocation || p->crlMode == SSL_CRL_MODE_OFF) {
      return true;
   }
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(x);
   int count = chain != nullptr ? sk_X509_num(chain) : 0;
   for (int i = 0; i < count; i++) {
      X509 *cert = sk_X509_value(chain, i);
      if (X509_check_trust(cert, X509_TRUST_DEFAULT, 0) == X509_TRUST_TRUSTED) {
         continue;
      }
      // Depth and current certificate are set first so that the verify callback can tell which
      // certificate a reported error concerns.
      X509_STORE_CTX_set_error_depth(x, i);
      X509_STORE_CTX_set_current_cert(x, cert);
      if (!CheckCertificate(x, cert, p)) {
         return false;
      }
   }
   return true;
}

int SSLCheckRevocationCb(X509_STORE_CTX *x)
{
   // OpenSSL keeps the SSL object in the verification context, and the settings hang off that
   // object, so one hook serves connections with different settings.
   auto *ssl =
       static_cast<SSL *>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
   VERIFY(ssl != nullptr);
   auto *p = static_cast<SSLVerifyParam *>(SSL_get_ex_data(ssl, SSL_GetSSLVerifyParamIx()));
   VERIFY(p != nullptr);
   return SSLCheckForRevocation(x, p) ? 1 : 0;
}
