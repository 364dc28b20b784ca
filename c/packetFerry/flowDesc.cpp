/*
 * Frees OpenSSL MAC contexts and assigns HMAC settings without carrying a context over.
 */
#include "flowDesc.h"

#include <openssl/evp.h>

void HmacCtxFree::operator()(EVP_MAC_CTX *ctx) const
{
   EVP_MAC_CTX_free(ctx);
}

HmacInfo &HmacInfo::operator=(const HmacInfo &other)
{
   if (this != &other) {
      key = other.key;
      algo = other.algo;
      algofunc = other.algofunc;
      // The old context belongs to the former key and must not outlive it.
      ctx.reset();
   }
   return *this;
}
