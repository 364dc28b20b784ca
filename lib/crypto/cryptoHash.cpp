// Digests and keyed digests over OpenSSL.

#include "cryptoInt.h"

#include "log.h"
#include "vlkAssert.h"

#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>

// Computes SHA and MD5 digests and HMAC tags through OpenSSL, in one call or piece by piece. Two
// static tables describe the algorithms, and callers hold pointers into them as handles, found by
// name or through an accessor. Piecewise work goes Create, Process as often as needed, then one
// Finish, which releases the state whatever it returns. The fixed MD5, SHA-1 and SHA-256 calls
// keep their OpenSSL context in a caller's CryptoHashCtx instead and report failure through
// VERIFY, not through a code. The keyed one-shot calls are built on the keyed state, so both give
// the same tag.
struct CryptoHashState {
   const CryptoHash *hash;
   size_t size;
   EVP_MD_CTX *ctx;
};

// The state of one HMAC run. kh points into the static table and is not owned; ctx is owned and
// freed by CryptoKeyedHashState_Finish.
struct CryptoKeyedHashState {
   const CryptoKeyedHash *kh;
   EVP_MAC_CTX *ctx;
};

namespace {

// Stands in the table for digests that have a name and size but cannot be computed here. The null
// it returns makes CryptoHash_Compute answer CRYPTO_ERROR_UNKNOWN_ALGORITHM and
// CryptoHashState_Create return null.
const EVP_MD *noBackend()
{
   return nullptr;
}

// The accessors below pick entries by position, CryptoHash_SHA256 taking index 2 for example, so a
// new entry belongs at the end. The third column is the digest size in bytes, and callers' buffers
// must match it exactly.
const CryptoHash kHashes[] = {
    {"SHA-1", 1, 20, EVP_sha1},        {"SHA-224", 2, 28, EVP_sha224},
    {"SHA-256", 3, 32, EVP_sha256},    {"SHA-384", 4, 48, EVP_sha384},
    {"SHA-512", 5, 64, EVP_sha512},    {"SHA-512/224", 6, 28, noBackend},
    {"SHA-512/256", 7, 32, noBackend},
};

// outputSize may be shorter than the digest: HMAC-SHA-1-128 runs SHA-1, which gives 20 bytes, and
// hands out the first 16. The accessors use positions 0 and 2, so the order matters here as well.
const CryptoKeyedHash kKeyedHashes[] = {
    {"HMAC-SHA-1", 20, EVP_sha1},
    {"HMAC-SHA-1-128", 16, EVP_sha1},
    {"HMAC-SHA-256", 32, EVP_sha256},
};

// Starts a fixed-algorithm digest and leaves the OpenSSL context in ctx->md. That pointer is
// overwritten without a look at its old value, and only incFinal frees the context, so each start
// needs its own final call.
void incInit(CryptoHashCtx *ctx, const EVP_MD *md, bool allowNonFips)
{
   CryptoGetProvider();
   EVP_MD_CTX *c = EVP_MD_CTX_new();
   VERIFY_MEM_ALLOC(c != nullptr);
   // MD5 is the one caller that passes true; the SHA-1 and SHA-256 starts pass false.
   if (allowNonFips) {
      EVP_MD_CTX_set_flags(c, EVP_MD_CTX_FLAG_NON_FIPS_ALLOW);
   }
   VERIFY(EVP_DigestInit_ex(c, md, nullptr) == 1);
   ctx->md = c;
}

void incUpdate(CryptoHashCtx *ctx, const void *data, size_t length)
{
   VERIFY(EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx->md), data, length) == 1);
}

// Writes the full digest, so out must hold the whole size of the algorithm chosen at the start.
// Afterwards ctx->md is null and the context needs a new init before any update.
void incFinal(CryptoHashCtx *ctx, uint8_t *out)
{
   auto *c = static_cast<EVP_MD_CTX *>(ctx->md);
   VERIFY(EVP_DigestFinal_ex(c, out, nullptr) == 1);
   EVP_MD_CTX_free(c);
   ctx->md = nullptr;
}

// Digests a single buffer without a caller-visible context. The length of out is not passed down,
// so callers must have made sure that it fits the digest.
CryptoError oneShot(const EVP_MD *md, const void *data, size_t length, uint8_t *out)
{
   CryptoGetProvider();
   return EVP_Digest(data, length, out, nullptr, md, nullptr) == 1 ? CRYPTO_ERROR_SUCCESS
                                                                   : CRYPTO_ERROR_OPERATION_FAILED;
}

} // namespace

extern "C" {

// Matches the exact, case-sensitive name. A null or unknown name sets *out to null; a found handle
// points into the static table and must not be freed.
CryptoError CryptoHash_FromString(const char *name, const CryptoHash **out)
{
   for (const CryptoHash &h : kHashes) {
      if (name != nullptr && strcmp(h.name, name) == 0) {
         *out = &h;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *out = nullptr;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *CryptoHash_ToString(const CryptoHash *hash)
{
   return hash->name;
}
size_t CryptoHash_GetOutputSize(const CryptoHash *hash)
{
   return hash->outputSize;
}
const CryptoHash *CryptoHash_SHA1(void)
{
   return &kHashes[0];
}
const CryptoHash *CryptoHash_SHA224(void)
{
   return &kHashes[1];
}
const CryptoHash *CryptoHash_SHA256(void)
{
   return &kHashes[2];
}
const CryptoHash *CryptoHash_SHA384(void)
{
   return &kHashes[3];
}
const CryptoHash *CryptoHash_SHA512(void)
{
   return &kHashes[4];
}
const CryptoHash *CryptoHash_SHA512_224(void)
{
   return &kHashes[5];
}
const CryptoHash *CryptoHash_SHA512_256(void)
{
   return &kHashes[6];
}

CryptoError CryptoHash_Compute(const CryptoHash *hash, const void *data, size_t length,
                               uint8_t *out, size_t outSize)
{
   // The back end is asked before the buffer size is compared, so SHA-512/256 reports an unknown
   // algorithm even when the buffer has the right 32 bytes.
   const EVP_MD *md = hash->evp();
   if (md == nullptr) {
      return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   // The size must be equal, not merely large enough: 64 bytes for SHA-256 is refused just as 16
   // is.
   if (outSize != hash->outputSize) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   return oneShot(md, data, length, out);
}

void CryptoHash_InitMD5(CryptoHashCtx *ctx)
{
   incInit(ctx, EVP_md5(), true);
}
void CryptoHash_UpdateMD5(CryptoHashCtx *ctx, const void *d, size_t n)
{
   incUpdate(ctx, d, n);
}
void CryptoHash_FinalMD5(CryptoHashCtx *ctx, uint8_t out[16])
{
   incFinal(ctx, out);
}
void CryptoHash_InitSHA1(CryptoHashCtx *ctx)
{
   incInit(ctx, EVP_sha1(), false);
}
void CryptoHash_UpdateSHA1(CryptoHashCtx *ctx, const void *d, size_t n)
{
   incUpdate(ctx, d, n);
}
void CryptoHash_FinalSHA1(CryptoHashCtx *ctx, uint8_t out[20])
{
   incFinal(ctx, out);
}
void CryptoHash_InitSHA256(CryptoHashCtx *ctx)
{
   incInit(ctx, EVP_sha256(), false);
}
void CryptoHash_UpdateSHA256(CryptoHashCtx *ctx, const void *d, size_t n)
{
   incUpdate(ctx, d, n);
}
void CryptoHash_FinalSHA256(CryptoHashCtx *ctx, uint8_t out[32])
{
   incFinal(ctx, out);
}

// Goes through the incremental calls because those set the non-FIPS flag for MD5, which oneShot
// does not do. A failure therefore ends in VERIFY, and the returned code can only be success.
CryptoError CryptoHash_ComputeMD5(const void *data, size_t length, uint8_t out[16])
{
   CryptoHashCtx ctx;
   CryptoHash_InitMD5(&ctx);
   CryptoHash_UpdateMD5(&ctx, data, length);
   CryptoHash_FinalMD5(&ctx, out);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoHash_ComputeSHA1(const void *data, size_t length, uint8_t out[20])
{
   return oneShot(EVP_sha1(), data, length, out);
}

CryptoError CryptoHash_ComputeSHA256(const void *data, size_t length, uint8_t out[32])
{
   return oneShot(EVP_sha256(), data, length, out);
}

// Returns null when the algorithm has no back end, when the state cannot be allocated, or when
// OpenSSL refuses the digest; the caller cannot tell these apart. A returned state must go to
// CryptoHashState_Finish, even if the digest is no longer wanted.
CryptoHashState *CryptoHashState_Create(const CryptoHash *hash)
{
   const EVP_MD *md = hash->evp();
   if (md == nullptr) {
      return nullptr;
   }
   CryptoGetProvider();
   auto *state = static_cast<CryptoHashState *>(calloc(1, sizeof(CryptoHashState)));
   if (state == nullptr) {
      return nullptr;
   }
   state->hash = hash;
   state->size = sizeof *state;
   state->ctx = EVP_MD_CTX_new();
   VERIFY_MEM_ALLOC(state->ctx != nullptr);
   if (EVP_DigestInit_ex(state->ctx, md, nullptr) != 1) {
      EVP_MD_CTX_free(state->ctx);
      free(state);
      return nullptr;
   }
   return state;
}

CryptoError CryptoHashState_Process(CryptoHashState *state, const void *data, size_t length)
{
   // An empty piece changes nothing and never reaches OpenSSL, so data may be null here.
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   return EVP_DigestUpdate(state->ctx, data, length) == 1 ? CRYPTO_ERROR_SUCCESS
                                                          : CRYPTO_ERROR_OPERATION_FAILED;
}

// Ends the run and frees the state on each path, including a wrong buffer size, so it cannot be
// retried. A null out drops the digest and only cleans up, which is how a caller abandons a run.
CryptoError CryptoHashState_Finish(CryptoHashState *state, uint8_t *out, size_t outSize)
{
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (out != nullptr) {
      if (outSize != state->hash->outputSize) {
         err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
      } else if (EVP_DigestFinal_ex(state->ctx, out, nullptr) != 1) {
         err = CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   // Declared ahead of the frees so that its destructor runs after them, at return, and errno
   // comes out as it was.
   ErrnoKeeper keep;
   EVP_MD_CTX_free(state->ctx);
   OPENSSL_cleanse(state, sizeof *state);
   free(state);
   return err;
}

// Works like CryptoHash_FromString. HMAC-SHA-1-128 has no accessor of its own, so its handle is
// reached by this lookup.
CryptoError CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **out)
{
   for (const CryptoKeyedHash &k : kKeyedHashes) {
      if (name != nullptr && strcmp(k.name, name) == 0) {
         *out = &k;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *out = nullptr;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *CryptoKeyedHash_ToString(const CryptoKeyedHash *kh)
{
   return kh->name;
}
size_t CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *kh)
{
   return kh->outputSize;
}
const CryptoKeyedHash *CryptoKeyedHash_HMAC_SHA1(void)
{
   return &kKeyedHashes[0];
}
const CryptoKeyedHash *CryptoKeyedHash_HMAC_SHA256(void)
{
   return &kKeyedHashes[2];
}

CryptoKeyedHashState *CryptoKeyedHashState_Create(const CryptoKeyedHash *kh, const uint8_t *key,
                                                  size_t keyLen)
{
   CryptoGetProvider();
   EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
   if (mac == nullptr) {
      return nullptr;
   }
   EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
   // The new context holds its own reference to the fetched algorithm, so this one can be dropped
   // at once, before the null check, without a leak on either path.
   EVP_MAC_free(mac);
   if (ctx == nullptr) {
      return nullptr;
   }
   // OpenSSL takes the digest name as a writable string, hence the local copy. Sixteen bytes leave
   // room for 15 characters and the terminator; a table entry whose digest has a longer name needs
   // a larger array.
   char digest[16];
   strcpy(digest, EVP_MD_get0_name(kh->evp()));
   OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                          OSSL_PARAM_construct_end()};
   // A null key tells OpenSSL that no key is being supplied, which is not the same as an empty
   // one. With keyLen 0 the call therefore gets a valid pointer to a byte that is never read.
   static const uint8_t kEmpty = 0;
   if (EVP_MAC_init(ctx, keyLen > 0 ? key : &kEmpty, keyLen, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
   }
   auto *state = static_cast<CryptoKeyedHashState *>(malloc(sizeof(CryptoKeyedHashState)));
   if (state == nullptr) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
   }
   state->kh = kh;
   state->ctx = ctx;
   return state;
}

CryptoError CryptoKeyedHashState_Process(CryptoKeyedHashState *state, const void *data,
                                         size_t length)
{
   // A null piece is skipped as a success, so an iov entry without a buffer adds nothing to the
   // tag.
   if (data == nullptr) {
      return CRYPTO_ERROR_SUCCESS;
   }
   return EVP_MAC_update(state->ctx, static_cast<const uint8_t *>(data), length) == 1
              ? CRYPTO_ERROR_SUCCESS
              : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError CryptoKeyedHashState_Finish(CryptoKeyedHashState *state, uint8_t *out, size_t outSize)
{
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (out != nullptr) {
      if (outSize != state->kh->outputSize) {
         Log("keyedHash outputs %zu bytes but buffer is %zu bytes\n", state->kh->outputSize,
             outSize);
         err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
      } else {
         // OpenSSL writes the whole tag, which can be longer than what the caller gets, so it
         // lands here first. For HMAC-SHA-1-128, fullLen is 20 and outSize 16: the first 16 bytes
         // are copied and the array is wiped.
         uint8_t full[EVP_MAX_MD_SIZE];
         size_t fullLen = 0;
         if (EVP_MAC_final(state->ctx, full, &fullLen, sizeof full) != 1 || fullLen < outSize) {
            err = CRYPTO_ERROR_OPERATION_FAILED;
         } else {
            memcpy(out, full, outSize);
         }
         OPENSSL_cleanse(full, sizeof full);
      }
   }
   ErrnoKeeper keep;
   EVP_MAC_CTX_free(state->ctx);
   OPENSSL_cleanse(state, sizeof *state);
   free(state);
   return err;
}

// Feeds the pieces in order as if they were one buffer; their boundaries do not enter the tag. Any
// failure to create the state is reported as CRYPTO_ERROR_NOMEM, whatever its cause.
CryptoError CryptoKeyedHash_ComputeIov(const CryptoKeyedHash *kh, const uint8_t *key, size_t keyLen,
                                       const CryptoIov *iov, size_t count, uint8_t *out,
                                       size_t outSize)
{
   CryptoKeyedHashState *state = CryptoKeyedHashState_Create(kh, key, keyLen);
   if (state == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   for (size_t i = 0; i < count; i++) {
      CryptoError err = CryptoKeyedHashState_Process(state, iov[i].base, iov[i].len);
      if (err != CRYPTO_ERROR_SUCCESS) {
         // Finishing with a null buffer releases the state while the error from the failed piece
         // is kept for the caller.
         CryptoKeyedHashState_Finish(state, nullptr, 0);
         return err;
      }
   }
   return CryptoKeyedHashState_Finish(state, out, outSize);
}

CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *kh, const uint8_t *key, size_t keyLen,
                                    const void *data, size_t length, uint8_t *out, size_t outSize)
{
   CryptoIov one = {data, length};
   return CryptoKeyedHash_ComputeIov(kh, key, keyLen, &one, 1, out, outSize);
}

} // extern "C"
