// Chains built from fuzzed DER certificates (each behind a 2-byte big-endian length) run
// through the client verify decision in every verify mode, and through the key checks.
#include "sslInt.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>

namespace {

// Shared by the fuzz loop and FuzzVerifyCb, because the verify callback's signature has no room
// for a caller's pointer. It points at a params object local to one loop pass, so verification
// must run only while that object lives.
SSLVerifyParam *gParams;

int FuzzVerifyCb(int, X509_STORE_CTX *x)
{
   return SSL_VerifyCbHelper(x, gParams) ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   STACK_OF(X509) *chain = sk_X509_new_null();
   size_t pos = 0;
   while (pos + 2 <= size && sk_X509_num(chain) < 8) {
      // Big-endian length: bytes 01 02 announce 258 bytes. The loop condition keeps pos + 2 within
      // size, so size - pos below cannot wrap.
      size_t length = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
      pos += 2;
      if (length > size - pos) {
         break;
      }
      const unsigned char *p = data + pos;
      X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(length));
      // pos moves by the announced length whether or not the bytes parse, since d2i_X509 advances
      // only p. A bad certificate is skipped and the next one still starts at the right place.
      pos += length;
      if (cert != nullptr) {
         sk_X509_push(chain, cert);
      }
   }
   if (sk_X509_num(chain) > 0) {
      X509 *leaf = sk_X509_value(chain, 0);
      SSL_CheckKeySizeAndAlgorithm(leaf, "fuzz");
      char thumbprint[SSL_VERIFY_THUMBPRINT_BYTES];
      SSL_GetCertThumbprintByName(leaf, "sha256", thumbprint, sizeof thumbprint);
      X509_STORE *store = X509_STORE_new();
      // The last certificate acts as the trust anchor, the rest as the untrusted chain.
      X509_STORE_add_cert(store, sk_X509_value(chain, sk_X509_num(chain) - 1));
      for (int mode : {0, 2, 3, 4}) {
         // Zeroed for each mode, so a result or error text from one mode cannot show up in the
         // next.
         SSLVerifyParam params = {};
         params.verifyMode = mode;
         strcpy(params.hostName, mode == 3 ? "127.0.0.1" : "localhost");
         strcpy(params.thumbprint, thumbprint);
         params.checkSignatureAlgorithms = mode == 4;
         params.numAllowedSignatureNids = 1;
         params.allowedSignatureNids[0] = NID_ecdsa_with_SHA256;
         gParams = &params;
         X509_STORE_CTX *x = X509_STORE_CTX_new();
         if (X509_STORE_CTX_init(x, store, leaf, chain) == 1) {
            X509_STORE_CTX_set_verify_cb(x, FuzzVerifyCb);
            X509_verify_cert(x);
            SSLCheckX509IntermediateCerts(x);
         }
         X509_STORE_CTX_free(x);
         // strnlen returns the full size when it finds no NUL, so this catches error text left
         // unterminated.
         if (strnlen(params.errorText, sizeof params.errorText) >= sizeof params.errorText) {
            __builtin_trap();
         }
         if (params.result != 1 && params.result != 8 && params.result != 16 &&
             params.result != 24 && params.result != 0) {
            __builtin_trap();
         }
      }
      X509_STORE_free(store);
   }
   sk_X509_pop_free(chain, X509_free);
   // Failed parses leave entries in OpenSSL's error queue, which would otherwise carry over into
   // the next input.
   ERR_clear_error();
   return 0;
}
