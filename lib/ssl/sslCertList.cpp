// Splitting concatenated PEM certificates and verifying against a listed set.
#include "sslInt.h"

#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <string_view>

namespace {

constexpr int kMaxCerts = 200;
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

} // namespace

bool SSLSplitCertList(const char *pem, SSLCertList *list)
{
   list->certs = nullptr;
   list->count = 0;
   std::string_view text(pem != nullptr ? pem : "");
   size_t pos = 0;
   while (true) {
      size_t begin = text.find(kBegin, pos);
      if (begin == std::string_view::npos) {
         return true;
      }
      size_t end = text.find(kEnd, begin + kBegin.size());
      if (end == std::string_view::npos) {
         Warning("%s: Unmatched BEGIN CERTIFICATE while parsing certificate list\n",
                 "SSLSplitCertList");
         SSLFreeCertList(list);
         return false;
      }
      end += kEnd.size();
      size_t length = end - begin;
      char *cert = static_cast<char *>(Util_SafeMalloc(length + 2));
      memcpy(cert, text.data() + begin, length);
      cert[length] = '\n';
      cert[length + 1] = '\0';
      list->certs = static_cast<char **>(
          Util_SafeRealloc(list->certs, sizeof(char *) * static_cast<size_t>(list->count + 1)));
      list->certs[list->count++] = cert;
      pos = end;
      if (list->count == kMaxCerts) {
         Warning("%s: Maximum certificate count (%d) reached; not parsing further certificates\n",
                 "SSLSplitCertList", kMaxCerts);
         return true;
      }
   }
}

int SSLFreeCertList(SSLCertList *list)
{
   int count = list->count;
   for (int i = 0; i < count; i++) {
      free(list->certs[i]);
   }
   free(list->certs);
   list->certs = nullptr;
   list->count = 0;
   return count;
}

uint64_t SSLVerifyAgainstTrustedCerts(const char *pemList, X509 *cert, X509_STORE_CTX *x)
{
   SSLCertList list;
   if (!SSLSplitCertList(pemList, &list)) {
      Warning("SSL: Failed to split certificate string.\n");
      return SSL_CERT_ERR_INTERNAL;
   }
   X509_STORE *store = X509_STORE_new();
   VERIFY_MEM_ALLOC(store != nullptr);
   for (int i = 0; i < list.count; i++) {
      BIO *bio = BIO_new_mem_buf(list.certs[i], -1);
      if (bio == nullptr) {
         Warning("SSL: Failed to create BIO.\n");
         X509_STORE_free(store);
         SSLFreeCertList(&list);
         return SSL_CERT_ERR_INTERNAL;
      }
      X509 *c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (c == nullptr) {
         Warning("SSL: Invalid certificate in list (%d).\n", i);
         continue;
      }
      if (X509_STORE_add_cert(store, c) != 1) {
         Warning("SSL: Failed to add cert (%d) to store.\n", i);
      }
      X509_free(c);
   }
   SSLFreeCertList(&list);

   uint64_t bits = SSL_CERT_ERR_INTERNAL;
   X509_STORE_CTX *vctx = X509_STORE_CTX_new();
   STACK_OF(X509) *untrusted = x != nullptr ? X509_STORE_CTX_get0_untrusted(x) : nullptr;
   if (vctx != nullptr && X509_STORE_CTX_init(vctx, store, cert, untrusted) == 1) {
      X509_verify_cert(vctx);
      int error = X509_STORE_CTX_get_error(vctx);
      bits = SSLMapErrorToFlag(error, X509_STORE_CTX_get_error_depth(vctx) == 0);
   }
   X509_STORE_CTX_free(vctx);
   X509_STORE_free(store);
   ERR_clear_error();
   return bits;
}
