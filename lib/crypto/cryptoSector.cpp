// Sector encryption: one 512-byte sector in XTS or CBC, and sectors with an HMAC tag.

#include "cryptoInt.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

// Encrypts disk sectors under a reference-counted context that joins a key with an IV.
// CryptoSector_Crypt handles exactly one sector without growing it and derives the IV from the
// sector number, by XTS or CBC as the cipher allows. The HMAC pair works in place on data of any
// length and appends room for zero padding, a random IV and a tag that also covers the sector
// number. Both of its directions rely on the same expansion formula, so callers size their buffers
// with it first.
struct CryptoSectorCipherCtx {
   std::atomic<int32_t> refCount;
   CryptoKey *key;
   uint8_t *iv;
   size_t ivLength;
   bool useXTS;
};

namespace {

// The full length of an HMAC-SHA-1 tag, which CryptoKeyedHash_ComputeIov requires to match
// exactly.
constexpr size_t kSectorTagSize = 20;

// Copies the number in the machine's own byte order: on a little-endian machine sector 258 becomes
// 02 01 followed by six zeros. Tags and XTS sectors depend on this layout.
void sectorBytesHost(uint64_t sector, uint8_t out[8])
{
   memcpy(out, &sector, 8);
}

// Authenticates the sector number, then the data, then extra if given. Binding the number means
// that a block moved to another sector no longer verifies.
CryptoError sectorTag(const CryptoSectorCipherCtx *ctx, uint64_t sector, const uint8_t *data,
                      size_t macLen, const uint8_t *extra, size_t extraLen, uint8_t tag[20])
{
   uint8_t sec[8];
   sectorBytesHost(sector, sec);
   CryptoIov iov[3] = {{sec, 8}, {data, macLen}, {extra, extraLen}};
   return CryptoKeyedHash_ComputeIov(CryptoKeyedHash_HMAC_SHA1(), ctx->key->bytes, ctx->key->length,
                                     iov, extra != nullptr ? 3 : 2, tag, kSectorTagSize);
}

// Rounds up to a whole number of blocks. With a block of 16, 13 gives 28 / 16 * 16 = 16, while 0
// stays 0 and 512 stays 512, so full blocks gain no padding.
size_t paddedLength(size_t length, size_t block)
{
   return (length + block - 1) / block * block;
}

} // namespace

extern "C" {

// Takes its own hold on the key through CryptoKey_Clone and copies the IV, so the caller keeps
// ownership of both arguments. The context starts with one reference, to be given back with
// CryptoSector_CipherCtxRelease.
CryptoSectorCipherCtx *CryptoSector_CipherCtxCreate(const CryptoKey *key, const uint8_t *iv,
                                                    size_t ivLen)
{
   auto *ctx = static_cast<CryptoSectorCipherCtx *>(calloc(1, sizeof(CryptoSectorCipherCtx)));
   if (ctx == nullptr) {
      return nullptr;
   }
   ctx->key = CryptoKey_Clone(key);
   ctx->iv = static_cast<uint8_t *>(malloc(ivLen > 0 ? ivLen : 1));
   if (ctx->key == nullptr || ctx->iv == nullptr) {
      CryptoKey_Free(ctx->key);
      free(ctx->iv);
      free(ctx);
      return nullptr;
   }
   memcpy(ctx->iv, iv, ivLen);
   ctx->ivLength = ivLen;
   ctx->useXTS = key->cipher->hasXts;
   // The memory came from calloc, so the atomic is constructed in place before anyone can count on
   // it.
   new (&ctx->refCount) std::atomic<int32_t>(1);
   return ctx;
}

CryptoError CryptoSector_CipherCtxGenerate(const CryptoCipher *cipher, CryptoSectorCipherCtx **out)
{
   *out = nullptr;
   CryptoKey *key = nullptr;
   CryptoError err = CryptoKey_Generate(cipher, &key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   uint8_t iv[16];
   err = CryptoRandom_GetBytes(iv, cipher->ivSize);
   if (err == CRYPTO_ERROR_SUCCESS) {
      *out = CryptoSector_CipherCtxCreate(key, iv, cipher->ivSize);
      err = *out != nullptr ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
   }
   OPENSSL_cleanse(iv, sizeof iv);
   // The context cloned the key, so the local reference is dropped on success and failure alike.
   CryptoKey_Free(key);
   return err;
}

void CryptoSector_CipherCtxGrab(CryptoSectorCipherCtx *ctx)
{
   ctx->refCount.fetch_add(1);
}

void CryptoSector_CipherCtxRelease(CryptoSectorCipherCtx *ctx)
{
   // fetch_sub returns the count before the subtraction, so 1 marks the last holder, and only that
   // thread goes on to free.
   if (ctx == nullptr || ctx->refCount.fetch_sub(1) != 1) {
      return;
   }
   ErrnoKeeper keep;
   CryptoKey_Free(ctx->key);
   Crypto_Free(ctx->iv, ctx->ivLength);
   free(ctx);
}

const CryptoKey *CryptoSector_CipherCtxGetKey(const CryptoSectorCipherCtx *ctx)
{
   return ctx->key;
}
const uint8_t *CryptoSector_CipherCtxGetIV(const CryptoSectorCipherCtx *ctx)
{
   return ctx->iv;
}
size_t CryptoSector_CipherCtxGetIVSize(const CryptoSectorCipherCtx *ctx)
{
   return ctx->ivLength;
}

const CryptoCipher *CryptoSector_CipherCtxGetCipher(const CryptoSectorCipherCtx *ctx)
{
   return ctx->key->cipher;
}

// Gives the bytes needed beyond dataLen: padding, one IV block and the tag. With a 16-byte block,
// 13 bytes need 3 + 16 + 20 = 39, and 16 bytes need 36.
size_t CryptoSector_CipherCtxExpansion(const CryptoSectorCipherCtx *ctx, size_t dataLen)
{
   size_t block = ctx->key->cipher->ivSize;
   return paddedLength(dataLen, block) - dataLen + block + kSectorTagSize;
}

// One byte of data needs the most padding, 15 of a 16-byte block, which makes 51 the upper bound
// for any length.
size_t CryptoSector_CipherCtxMaxExpansion(const CryptoSectorCipherCtx *ctx)
{
   return CryptoSector_CipherCtxExpansion(ctx, 1);
}

CryptoError CryptoSector_Crypt(bool encrypt, const CryptoSectorCipherCtx *ctx, uint64_t sector,
                               const uint8_t *in, uint8_t *out)
{
   const CryptoKey *key = ctx->key;
   size_t ivSize = key->cipher->ivSize;
   uint8_t sectorIv[16] = {};
   CryptoError err;
   // In XTS the sector number itself is the tweak, with the remaining bytes zero, and the IV of
   // the context plays no part.
   if (ctx->useXTS) {
      sectorBytesHost(sector, sectorIv);
      err = encrypt ? CryptoKey_XTSEncrypt(key, sectorIv, ivSize, in, out, CRYPTO_SECTOR_SIZE)
                    : CryptoKey_XTSDecrypt(key, sectorIv, ivSize, in, out, CRYPTO_SECTOR_SIZE);
   } else {
      // In CBC the IV is the context's IV with the sector number mixed in, big-endian, then
      // encrypted in ECB. Sector 258 changes mixed[6] by 1 and mixed[7] by 2. Encryption and
      // decryption both run ECB encrypt here, since both need the same IV.
      uint8_t mixed[16];
      memcpy(mixed, ctx->iv, ivSize);
      for (int i = 0; i < 8; i++) {
         mixed[i] ^= uint8_t(sector >> (56 - 8 * i));
      }
      err = CryptoKey_ECBEncrypt(key, mixed, sectorIv, ivSize);
      OPENSSL_cleanse(mixed, sizeof mixed);
      if (err == CRYPTO_ERROR_SUCCESS) {
         err = encrypt ? CryptoKey_CBCEncrypt(key, sectorIv, ivSize, in, out, CRYPTO_SECTOR_SIZE)
                       : CryptoKey_CBCDecrypt(key, sectorIv, ivSize, in, out, CRYPTO_SECTOR_SIZE);
      }
   }
   OPENSSL_cleanse(sectorIv, sizeof sectorIv);
   return err;
}

// Leaves the buffer as padded ciphertext, IV, tag. For 13 bytes that is 16 + 16 + 20 = 52, so data
// must have room for dataLen + expansion bytes.
CryptoError CryptoSector_HMACEncrypt(const CryptoSectorCipherCtx *ctx, uint64_t sector,
                                     uint8_t *data, size_t dataLen, size_t expansion,
                                     const uint8_t *extra, size_t extraLen)
{
   const CryptoKey *key = ctx->key;
   size_t block = key->cipher->ivSize;
   size_t padded = paddedLength(dataLen, block);
   if (expansion != CryptoSector_CipherCtxExpansion(ctx, dataLen)) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   memset(data + dataLen, 0, padded - dataLen);
   uint8_t *iv = data + padded;
   CryptoError err = CryptoRandom_GetBytes(iv, block);
   // Empty data has no block to encrypt, yet it still gets an IV and a tag.
   if (err == CRYPTO_ERROR_SUCCESS && padded > 0) {
      err = CryptoKey_CBCEncrypt(key, iv, block, data, data, padded);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The tag is computed last because it covers the ciphertext and the IV: 13 + 39 - 20 = 32
      // bytes in the example above.
      err = sectorTag(ctx, sector, data, dataLen + expansion - kSectorTagSize, extra, extraLen,
                      iv + block);
   }
   return err;
}

CryptoError CryptoSector_HMACDecrypt(const CryptoSectorCipherCtx *ctx, uint64_t sector,
                                     uint8_t *data, size_t dataLen, size_t expansion,
                                     const uint8_t *extra, size_t extraLen)
{
   const CryptoKey *key = ctx->key;
   size_t block = key->cipher->ivSize;
   size_t padded = paddedLength(dataLen, block);
   if (expansion != CryptoSector_CipherCtxExpansion(ctx, dataLen)) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   uint8_t tag[kSectorTagSize];
   size_t macLen = dataLen + expansion - kSectorTagSize;
   CryptoError err = sectorTag(ctx, sector, data, macLen, extra, extraLen, tag);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // The tag is checked before anything is decrypted, so on a mismatch the buffer is still as the
   // caller passed it. The comparison takes the same time wherever the bytes differ.
   if (CRYPTO_memcmp(tag, data + macLen, kSectorTagSize) != 0) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   if (padded > 0) {
      err = CryptoKey_CBCDecrypt(key, data + padded, block, data, data, padded);
      if (err != CRYPTO_ERROR_SUCCESS) {
         return err;
      }
   }
   // The padding must be all zero, as encryption wrote it. A nonzero byte means that dataLen is
   // not the length used then, and the decrypted bytes are wiped before the call fails.
   uint8_t nonZero = 0;
   for (size_t i = dataLen; i < padded; i++) {
      nonZero |= data[i];
   }
   if (nonZero != 0) {
      memset(data, 0, padded);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

} // extern "C"
