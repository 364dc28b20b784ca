// AES-GCM authenticated encryption, one message per context.

#include "cryptoInt.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

namespace {

// Encrypts or decrypts one AES-GCM message per context, using OpenSSL. A context is created for
// one direction, takes optional additional data, then one or more non-empty pieces of text, and
// ends with the finalize call of its direction. The phase field enforces that order: additional
// data is refused once text has been processed, and a finished context accepts no more input. The
// numeric order of the phases matters, because CryptoAead_Encrypt compares them with a
// greater-than test.
enum Phase {
   kPhaseNew = 0,
   kPhaseAad = 1,
   kPhaseEncrypting = 2,
   kPhaseDecrypting = 3,
   kPhaseFinished = 4
};

} // namespace

struct CryptoAeadCtx {
   bool encrypt;
   // A private clone, so the caller may free its key while the context is in use.
   CryptoKey *key;
   uint8_t iv[12];
   int phase;
   size_t ivLength;
   // Holds the computed tag when encrypting and the expected tag when decrypting.
   uint8_t tag[CRYPTO_GCM_TAG_SIZE];
   EVP_CIPHER_CTX *ctx;
};

extern "C" {

CryptoAeadCtx *CryptoAead_CtxCreate(bool encrypt, const CryptoKey *key, const uint8_t *iv)
{
   if (key == nullptr || iv == nullptr || key->cipher->kind != CipherKind::Aead) {
      return nullptr;
   }
   CryptoGetProvider();
   const EVP_CIPHER *evp = key->length == 16   ? EVP_aes_128_gcm()
                           : key->length == 24 ? EVP_aes_192_gcm()
                           : key->length == 32 ? EVP_aes_256_gcm()
                                               : nullptr;
   if (evp == nullptr) {
      return nullptr;
   }
   // Zeroed memory lets CryptoAead_CtxRelease clean up a half-built context, since both pointers
   // it frees are then either set or null.
   auto *c = static_cast<CryptoAeadCtx *>(calloc(1, sizeof(CryptoAeadCtx)));
   if (c == nullptr) {
      return nullptr;
   }
   c->encrypt = encrypt;
   c->key = CryptoKey_Clone(key);
   c->ivLength = key->cipher->ivSize;
   memcpy(c->iv, iv, c->ivLength);
   c->ctx = EVP_CIPHER_CTX_new();
   // The initialization is split because order matters: the cipher is chosen first, then the IV
   // length is set, and after that the key and IV are loaded.
   if (c->key == nullptr || c->ctx == nullptr ||
       EVP_CipherInit_ex(c->ctx, evp, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
       EVP_CIPHER_CTX_ctrl(c->ctx, EVP_CTRL_GCM_SET_IVLEN, int(c->ivLength), nullptr) != 1 ||
       EVP_CipherInit_ex(c->ctx, nullptr, nullptr, c->key->bytes, c->iv, encrypt ? 1 : 0) != 1) {
      CryptoAead_CtxRelease(c);
      return nullptr;
   }
   c->phase = kPhaseNew;
   return c;
}

void CryptoAead_CtxRelease(CryptoAeadCtx *ctx)
{
   if (ctx == nullptr) {
      return;
   }
   CryptoKey_Free(ctx->key);
   EVP_CIPHER_CTX_free(ctx->ctx);
   OPENSSL_cleanse(ctx, sizeof *ctx);
   free(ctx);
}

// May be called repeatedly, with the pieces joined in order.
CryptoError CryptoAead_AddAad(CryptoAeadCtx *ctx, const uint8_t *aad, size_t length)
{
   int outl = 0;
   if ((ctx->phase != kPhaseNew && ctx->phase != kPhaseAad) || length > INT_MAX) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // A null output tells OpenSSL that the input is additional data, which is authenticated but not
   // encrypted.
   if (EVP_CipherUpdate(ctx->ctx, nullptr, &outl, aad, int(length)) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   ctx->phase = kPhaseAad;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoAead_Encrypt(CryptoAeadCtx *ctx, const uint8_t *in, size_t length, uint8_t *out)
{
   int outl = 0;
   if (!ctx->encrypt || ctx->phase > kPhaseEncrypting || ctx->phase == kPhaseDecrypting ||
       length == 0 || length > INT_MAX) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (EVP_EncryptUpdate(ctx->ctx, out, &outl, in, int(length)) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   ctx->phase = kPhaseEncrypting;
   return CRYPTO_ERROR_SUCCESS;
}

// Needs at least one successful CryptoAead_Encrypt. The returned tag points into the context and
// is valid until its release.
CryptoError CryptoAead_EncryptFinalize(CryptoAeadCtx *ctx, const uint8_t **tag, size_t *tagLen)
{
   *tag = nullptr;
   *tagLen = 0;
   if (ctx->phase != kPhaseEncrypting) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // GCM leaves no final block, but the call still wants an output buffer.
   uint8_t rest[16];
   int outl = 0;
   if (EVP_EncryptFinal_ex(ctx->ctx, rest, &outl) != 1 ||
       EVP_CIPHER_CTX_ctrl(ctx->ctx, EVP_CTRL_GCM_GET_TAG, sizeof ctx->tag, ctx->tag) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   ctx->phase = kPhaseFinished;
   *tag = ctx->tag;
   *tagLen = sizeof ctx->tag;
   return CRYPTO_ERROR_SUCCESS;
}

// Plaintext is written before the tag is checked, so it must be treated as unverified until
// CryptoAead_DecryptFinalize succeeds.
CryptoError CryptoAead_Decrypt(CryptoAeadCtx *ctx, const uint8_t *in, size_t length, uint8_t *out)
{
   int outl = 0;
   if (ctx->encrypt || ctx->phase == kPhaseEncrypting || ctx->phase == kPhaseFinished ||
       length == 0 || length > INT_MAX) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (EVP_DecryptUpdate(ctx->ctx, out, &outl, in, int(length)) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   ctx->phase = kPhaseDecrypting;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoAead_DecryptFinalize(CryptoAeadCtx *ctx, const uint8_t *tag, size_t tagLen)
{
   if (tag == nullptr || tagLen != CRYPTO_GCM_TAG_SIZE || ctx->phase != kPhaseDecrypting) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   memcpy(ctx->tag, tag, tagLen);
   uint8_t rest[16];
   int outl = 0;
   // Set before the check, so a failed tag ends the message and no second tag can be tried.
   // Arguments refused above leave the phase as it was.
   ctx->phase = kPhaseFinished;
   if (EVP_CIPHER_CTX_ctrl(ctx->ctx, EVP_CTRL_GCM_SET_TAG, int(tagLen), ctx->tag) != 1 ||
       EVP_DecryptFinal_ex(ctx->ctx, rest, &outl) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

} // extern "C"
