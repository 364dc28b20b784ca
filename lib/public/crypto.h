/*
 * Crypto primitives over OpenSSL: named ciphers and keys, digests and keyed digests chosen by
 * descriptor, random bytes, AES-GCM authenticated encryption and sector encryption. Every
 * operation returns a CryptoError instead of printing or stopping, scrubs the secret memory it
 * frees and keeps errno across those frees.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef enum CryptoError {
   CRYPTO_ERROR_SUCCESS = 0,
   CRYPTO_ERROR_OPERATION_FAILED = 1,
   CRYPTO_ERROR_UNKNOWN_ALGORITHM = 2,
   CRYPTO_ERROR_BAD_BUFFER_SIZE = 3,
   CRYPTO_ERROR_INVALID_OPERATION = 4,
   CRYPTO_ERROR_NOMEM = 5,
   CRYPTO_ERROR_NEED_PASSWORD = 6,
   CRYPTO_ERROR_BAD_PASSWORD = 7,
   CRYPTO_ERROR_IOERROR = 8,
   CRYPTO_ERROR_UNKNOWN_ERROR = 9,
   CRYPTO_ERROR_NAME_NOT_FOUND = 10,
   CRYPTO_ERROR_NO_CRYPTO = 11,
   CRYPTO_ERROR_LOCK_FAILURE = 12,
   /* Keeps every 32-bit code a valid value; unknown codes have a text too. */
   CRYPTO_ERROR_CODE_LIMIT = 0x7fffffff,
} CryptoError;

typedef struct CryptoCipher CryptoCipher;
typedef struct CryptoKey CryptoKey;
typedef struct CryptoHash CryptoHash;
typedef struct CryptoKeyedHash CryptoKeyedHash;
typedef struct CryptoHashState CryptoHashState;
typedef struct CryptoKeyedHashState CryptoKeyedHashState;
typedef struct CryptoAeadCtx CryptoAeadCtx;
typedef struct CryptoSectorCipherCtx CryptoSectorCipherCtx;
typedef struct CryptoAeadInfo CryptoAeadInfo;

/* Opaque incremental digest context of the CryptoHash_Init* family. */
typedef struct CryptoHashCtx {
   void *md;
} CryptoHashCtx;

/* One piece of CryptoKeyedHash_ComputeIov. */
typedef struct CryptoIov {
   const void *base;
   size_t len;
} CryptoIov;

enum {
   CRYPTO_SECTOR_SIZE = 512,
   CRYPTO_MD5_SIZE = 16,
   CRYPTO_SHA1_SIZE = 20,
   CRYPTO_SHA256_SIZE = 32,
   CRYPTO_GCM_TAG_SIZE = 16,
};

/* The AEAD operation records of the GCM ciphers. */
VLK_EXPORT extern const CryptoAeadInfo cryptoAes128GcmInfo;
VLK_EXPORT extern const CryptoAeadInfo cryptoAes192GcmInfo;
VLK_EXPORT extern const CryptoAeadInfo cryptoAes256GcmInfo;

/* Initialises OpenSSL for the crypto layer; true. */
VLK_EXPORT bool Crypto_Init(void);
/* The same; called before every use of OpenSSL. */
VLK_EXPORT void CryptoGetProvider(void);

/* Plain allocation (null when memory runs out). */
VLK_EXPORT void *Crypto_Alloc(size_t size);
/* Null allowed: zeroes length bytes, frees, keeps errno. */
VLK_EXPORT void Crypto_Free(void *mem, size_t length);
/* Null allowed: zeroes the characters, frees, keeps errno. */
VLK_EXPORT void Crypto_FreeString(char *s);

/* "@&!*@*@(msg.crypto.<id>)<English text>" of the code. */
VLK_EXPORT const char *CryptoError_ToMsgString(CryptoError err);
/* The English text of the code (the message without its identifier marker). */
VLK_EXPORT const char *CryptoError_ToString(CryptoError err);

/* OpenSSL's random generator; failure or a length above INT32_MAX zeroes buf and gives 1. */
VLK_EXPORT CryptoError CryptoRandom_GetBytes(void *buf, size_t length);
/* getrandom(GRND_RANDOM); anything but exactly length bytes zeroes buf and gives 1. */
VLK_EXPORT CryptoError CryptoRandom_GetEntropy(void *buf, size_t length);

/* Cipher by exact name ("AES-128" ... "AES-256-GCM"); 2 for an unknown name. */
VLK_EXPORT CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **out);
VLK_EXPORT const char *CryptoCipher_ToString(const CryptoCipher *cipher);
/* The IV length (also the block length of the AES kinds). */
VLK_EXPORT size_t CryptoCipher_GetIVSize(const CryptoCipher *cipher);
VLK_EXPORT size_t CryptoCipher_GetKeySize(const CryptoCipher *cipher);
VLK_EXPORT bool CryptoCipher_IsAes(const CryptoCipher *cipher);
VLK_EXPORT bool CryptoCipher_IsAead(const CryptoCipher *cipher);
/* True only for "XTS-AES-256". */
VLK_EXPORT bool CryptoCipher_SupportsXTS(const CryptoCipher *cipher);
/*
 * Fills out (outSize must be the IV size, else 3). AES kinds: random bytes; an explicit value
 * gives 4. GCM: CryptoAesGcmInitIV.
 */
VLK_EXPORT CryptoError CryptoCipher_InitIV(const CryptoCipher *cipher, const uint8_t *value,
                                           size_t valueLen, uint8_t *out, size_t outSize);
/* A new IV buffer filled as CryptoCipher_InitIV; on failure null and 0. */
VLK_EXPORT CryptoError CryptoCipher_CreateIV(const CryptoCipher *cipher, const uint8_t *value,
                                             size_t valueLen, uint8_t **out, size_t *outSize);
/*
 * The 12-byte GCM IV. With an explicit value (exactly 4 bytes, else 4): that prefix and 8 zero
 * bytes, so the caller owns its uniqueness. Without one: 12 fresh random bytes, handed back in
 * out, so no two messages share an IV.
 */
VLK_EXPORT CryptoError CryptoAesGcmInitIV(const CryptoCipher *cipher, const uint8_t *value,
                                          size_t valueLen, uint8_t out[12]);

/*
 * A key of the cipher from a copy of the bytes. AES kinds need exactly the key size, else
 * "can't use %u-bit key with %u-bit cipher" is logged and the result is 1.
 */
VLK_EXPORT CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *bytes,
                                        size_t length, CryptoKey **out);
/* A random key of the cipher. */
VLK_EXPORT CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **out);
/* A new key with the same cipher and bytes, or null. */
VLK_EXPORT CryptoKey *CryptoKey_Clone(const CryptoKey *key);
/* Null allowed; drops one reference and scrubs the key at the last. */
VLK_EXPORT void CryptoKey_Free(CryptoKey *key);
VLK_EXPORT const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key);
/* The key's own bytes (owned by the key). */
VLK_EXPORT void CryptoKey_GetKeyData(const CryptoKey *key, const uint8_t **bytes, size_t *length);
/* One block: length 0 gives 0, another length than the block length 3, no ECB mode 4. */
VLK_EXPORT CryptoError CryptoKey_ECBEncrypt(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                                            size_t length);
/*
 * CBC without padding over whole blocks; a wrong IV size or a length that is not a multiple
 * of the block length zeroes out and gives 3.
 */
VLK_EXPORT CryptoError CryptoKey_CBCEncrypt(const CryptoKey *key, const uint8_t *iv, size_t ivLen,
                                            const uint8_t *in, uint8_t *out, size_t length);
VLK_EXPORT CryptoError CryptoKey_CBCDecrypt(const CryptoKey *key, const uint8_t *iv, size_t ivLen,
                                            const uint8_t *in, uint8_t *out, size_t length);
/* XTS with the tweak over one data unit, with the checks of CBC. */
VLK_EXPORT CryptoError CryptoKey_XTSEncrypt(const CryptoKey *key, const uint8_t *tweak,
                                            size_t tweakLen, const uint8_t *in, uint8_t *out,
                                            size_t length);
VLK_EXPORT CryptoError CryptoKey_XTSDecrypt(const CryptoKey *key, const uint8_t *tweak,
                                            size_t tweakLen, const uint8_t *in, uint8_t *out,
                                            size_t length);

/* Digest by exact name ("SHA-1" ... "SHA-512/256"); 2 for an unknown name. */
VLK_EXPORT CryptoError CryptoHash_FromString(const char *name, const CryptoHash **out);
VLK_EXPORT const char *CryptoHash_ToString(const CryptoHash *hash);
VLK_EXPORT size_t CryptoHash_GetOutputSize(const CryptoHash *hash);
VLK_EXPORT const CryptoHash *CryptoHash_SHA1(void);
VLK_EXPORT const CryptoHash *CryptoHash_SHA224(void);
VLK_EXPORT const CryptoHash *CryptoHash_SHA256(void);
VLK_EXPORT const CryptoHash *CryptoHash_SHA384(void);
VLK_EXPORT const CryptoHash *CryptoHash_SHA512(void);
VLK_EXPORT const CryptoHash *CryptoHash_SHA512_224(void);
VLK_EXPORT const CryptoHash *CryptoHash_SHA512_256(void);
/* Whole-buffer digest; outSize must be the output size (3); no back end: 2. */
VLK_EXPORT CryptoError CryptoHash_Compute(const CryptoHash *hash, const void *data, size_t length,
                                          uint8_t *out, size_t outSize);
/* Incremental MD5, SHA-1 and SHA-256; the final step writes the digest and frees the context. */
VLK_EXPORT void CryptoHash_InitMD5(CryptoHashCtx *ctx);
VLK_EXPORT void CryptoHash_UpdateMD5(CryptoHashCtx *ctx, const void *data, size_t length);
VLK_EXPORT void CryptoHash_FinalMD5(CryptoHashCtx *ctx, uint8_t out[16]);
VLK_EXPORT void CryptoHash_InitSHA1(CryptoHashCtx *ctx);
VLK_EXPORT void CryptoHash_UpdateSHA1(CryptoHashCtx *ctx, const void *data, size_t length);
VLK_EXPORT void CryptoHash_FinalSHA1(CryptoHashCtx *ctx, uint8_t out[20]);
VLK_EXPORT void CryptoHash_InitSHA256(CryptoHashCtx *ctx);
VLK_EXPORT void CryptoHash_UpdateSHA256(CryptoHashCtx *ctx, const void *data, size_t length);
VLK_EXPORT void CryptoHash_FinalSHA256(CryptoHashCtx *ctx, uint8_t out[32]);
VLK_EXPORT CryptoError CryptoHash_ComputeMD5(const void *data, size_t length, uint8_t out[16]);
VLK_EXPORT CryptoError CryptoHash_ComputeSHA1(const void *data, size_t length, uint8_t out[20]);
VLK_EXPORT CryptoError CryptoHash_ComputeSHA256(const void *data, size_t length, uint8_t out[32]);
/* A new incremental state; null for a digest without back end. */
VLK_EXPORT CryptoHashState *CryptoHashState_Create(const CryptoHash *hash);
/* Length 0 does nothing. */
VLK_EXPORT CryptoError CryptoHashState_Process(CryptoHashState *state, const void *data,
                                               size_t length);
/* Writes the digest when out is given (outSize must be the output size), then frees the state. */
VLK_EXPORT CryptoError CryptoHashState_Finish(CryptoHashState *state, uint8_t *out, size_t outSize);

/* Keyed hash by name ("HMAC-SHA-1", "HMAC-SHA-1-128", "HMAC-SHA-256"); 2 when unknown. */
VLK_EXPORT CryptoError CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **out);
VLK_EXPORT const char *CryptoKeyedHash_ToString(const CryptoKeyedHash *kh);
VLK_EXPORT size_t CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *kh);
VLK_EXPORT const CryptoKeyedHash *CryptoKeyedHash_HMAC_SHA1(void);
VLK_EXPORT const CryptoKeyedHash *CryptoKeyedHash_HMAC_SHA256(void);
VLK_EXPORT CryptoKeyedHashState *CryptoKeyedHashState_Create(const CryptoKeyedHash *kh,
                                                             const uint8_t *key, size_t keyLen);
/* Null data does nothing. */
VLK_EXPORT CryptoError CryptoKeyedHashState_Process(CryptoKeyedHashState *state, const void *data,
                                                    size_t length);
/* outSize must equal the output size (else 3); the state is always freed. */
VLK_EXPORT CryptoError CryptoKeyedHashState_Finish(CryptoKeyedHashState *state, uint8_t *out,
                                                   size_t outSize);
VLK_EXPORT CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *kh, const uint8_t *key,
                                               size_t keyLen, const void *data, size_t length,
                                               uint8_t *out, size_t outSize);
VLK_EXPORT CryptoError CryptoKeyedHash_ComputeIov(const CryptoKeyedHash *kh, const uint8_t *key,
                                                  size_t keyLen, const CryptoIov *iov, size_t count,
                                                  uint8_t *out, size_t outSize);

/*
 * A GCM context for one message under a clone of key with the given IV (ivSize bytes; a null
 * IV gives null: every message needs its own IV). Null on failure.
 */
VLK_EXPORT CryptoAeadCtx *CryptoAead_CtxCreate(bool encrypt, const CryptoKey *key,
                                               const uint8_t *iv);
/* Null allowed. */
VLK_EXPORT void CryptoAead_CtxRelease(CryptoAeadCtx *ctx);
/* Before any data only (else 4). */
VLK_EXPORT CryptoError CryptoAead_AddAad(CryptoAeadCtx *ctx, const uint8_t *aad, size_t length);
/* Encrypting context, before finalize, length above 0 (else 4). */
VLK_EXPORT CryptoError CryptoAead_Encrypt(CryptoAeadCtx *ctx, const uint8_t *in, size_t length,
                                          uint8_t *out);
/* After encrypting: the 16-byte tag (owned by the context); else null, 0 and 4. */
VLK_EXPORT CryptoError CryptoAead_EncryptFinalize(CryptoAeadCtx *ctx, const uint8_t **tag,
                                                  size_t *tagLen);
/* Decrypting context, before finalize, length above 0 (else 4). */
VLK_EXPORT CryptoError CryptoAead_Decrypt(CryptoAeadCtx *ctx, const uint8_t *in, size_t length,
                                          uint8_t *out);
/* A 16-byte tag after decrypting (else 4); a tag that does not verify gives 1. */
VLK_EXPORT CryptoError CryptoAead_DecryptFinalize(CryptoAeadCtx *ctx, const uint8_t *tag,
                                                  size_t tagLen);

/* Sector contexts: a key clone and an IV, reference counted (count 1), or null. */
VLK_EXPORT CryptoSectorCipherCtx *CryptoSector_CipherCtxCreate(const CryptoKey *key,
                                                               const uint8_t *iv, size_t ivLen);
/* A context with a random key of the cipher and a random IV. */
VLK_EXPORT CryptoError CryptoSector_CipherCtxGenerate(const CryptoCipher *cipher,
                                                      CryptoSectorCipherCtx **out);
VLK_EXPORT void CryptoSector_CipherCtxGrab(CryptoSectorCipherCtx *ctx);
VLK_EXPORT void CryptoSector_CipherCtxRelease(CryptoSectorCipherCtx *ctx);
VLK_EXPORT const CryptoKey *CryptoSector_CipherCtxGetKey(const CryptoSectorCipherCtx *ctx);
VLK_EXPORT const uint8_t *CryptoSector_CipherCtxGetIV(const CryptoSectorCipherCtx *ctx);
VLK_EXPORT size_t CryptoSector_CipherCtxGetIVSize(const CryptoSectorCipherCtx *ctx);
VLK_EXPORT const CryptoCipher *CryptoSector_CipherCtxGetCipher(const CryptoSectorCipherCtx *ctx);
/* Bytes that sector encryption with MAC adds: padding to the block length, IV and 20. */
VLK_EXPORT size_t CryptoSector_CipherCtxExpansion(const CryptoSectorCipherCtx *ctx, size_t dataLen);
VLK_EXPORT size_t CryptoSector_CipherCtxMaxExpansion(const CryptoSectorCipherCtx *ctx);
/* One 512-byte sector: XTS with the sector tweak, or CBC with the sector IV. */
VLK_EXPORT CryptoError CryptoSector_Crypt(bool encrypt, const CryptoSectorCipherCtx *ctx,
                                          uint64_t sector, const uint8_t *in, uint8_t *out);
/*
 * In place: data (dataLen bytes) followed by expansion bytes receives the padded ciphertext, a
 * random IV and the HMAC-SHA-1 tag over the sector number, ciphertext, IV and extra data.
 */
VLK_EXPORT CryptoError CryptoSector_HMACEncrypt(const CryptoSectorCipherCtx *ctx, uint64_t sector,
                                                uint8_t *data, size_t dataLen, size_t expansion,
                                                const uint8_t *extra, size_t extraLen);
/* Checks the tag in constant time, then decrypts in place; tag or padding failure: 1. */
VLK_EXPORT CryptoError CryptoSector_HMACDecrypt(const CryptoSectorCipherCtx *ctx, uint64_t sector,
                                                uint8_t *data, size_t dataLen, size_t expansion,
                                                const uint8_t *extra, size_t extraLen);

VLK_EXTERN_C_END
