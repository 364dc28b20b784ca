// Crypto primitives: descriptors, keys, AES modes, random bytes and error texts.

#include "cryptoInt.h"

#include "log.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

// Implements a C crypto interface on top of OpenSSL: a static table of cipher descriptors,
// reference-counted keys bound to one descriptor, IV and random generation, and ECB, CBC and XTS
// encryption. A key's descriptor supplies the sizes and mode flags that decide which operations
// are accepted. The CBC and XTS entry points go through modeCrypt, which validates sizes, while
// ECB makes its own checks; both end in CryptoSymCipherCrypt. Key bytes are wiped before their
// memory is released, and errno is kept across those frees.
ErrnoKeeper::ErrnoKeeper() : saved(errno) {}
ErrnoKeeper::~ErrnoKeeper()
{
   errno = saved;
}

namespace {

struct ErrorText {
   const char *msg;
};

// Identifier and English text of each code, in code order.
constexpr ErrorText kErrors[] = {
    {"@&!*@*@(msg.crypto.success)The operation completed successfully"},
    {"@&!*@*@(msg.crypto.failed)Cryptographic operation failed"},
    {"@&!*@*@(msg.crypto.algorithm)The specified algorithm is unknown"},
    {"@&!*@*@(msg.crypto.buffer)Input or output buffer invalid size"},
    {"@&!*@*@(msg.crypto.invalid)Invalid operation"},
    {"@&!*@*@(msg.crypto.mem)Memory exhausted"},
    {"@&!*@*@(msg.crypto.password)Password required for operation"},
    {"@&!*@*@(msg.crypto.badPass)Incorrect password supplied"},
    {"@&!*@*@(msg.crypto.io)I/O error"},
    {"@&!*@*@(msg.crypto.unknown)Unknown error"},
    {"@&!*@*@(msg.crypto.name)Name not found in dictionary"},
    {"@&!*@*@(msg.crypto.noCrypto)Cryptography not supported"},
    {"@&!*@*@(msg.crypto.lockFailure)Locking failure"},
};
constexpr const char *kUnknownError =
    "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error";

extern const CryptoCipher kAes128;
extern const CryptoCipher kAes192;
extern const CryptoCipher kAes256;

// For the AES ciphers the IV size of 16 also serves as the block size in the length checks. Sizes
// are in bytes, so a key size of 16 is 128 bits.
const CryptoCipher kAes128 = {"AES-128", CipherKind::Aes, nullptr, 16, 16, true, false};
const CryptoCipher kAes192 = {"AES-192", CipherKind::Aes, nullptr, 16, 24, true, false};
const CryptoCipher kAes256 = {"AES-256", CipherKind::Aes, nullptr, 16, 32, true, false};
// XTS takes two AES-256 keys back to back, hence 64 bytes.
const CryptoCipher kXtsAes256 = {"XTS-AES-256", CipherKind::Aes, nullptr, 16, 64, true, true};

} // namespace

// Stores the OpenSSL getter itself, not its result, so no OpenSSL call runs during static
// initialization.
const CryptoAeadInfo cryptoAes128GcmInfo = {&kAes128, EVP_aes_128_gcm};
const CryptoAeadInfo cryptoAes192GcmInfo = {&kAes192, EVP_aes_192_gcm};
const CryptoAeadInfo cryptoAes256GcmInfo = {&kAes256, EVP_aes_256_gcm};

namespace {

const CryptoCipher kAes128Gcm = {
    "AES-128-GCM", CipherKind::Aead, &cryptoAes128GcmInfo, 12, 16, false, false};
const CryptoCipher kAes192Gcm = {
    "AES-192-GCM", CipherKind::Aead, &cryptoAes192GcmInfo, 12, 24, false, false};
const CryptoCipher kAes256Gcm = {
    "AES-256-GCM", CipherKind::Aead, &cryptoAes256GcmInfo, 12, 32, false, false};

// The ciphers that CryptoCipher_FromString can find; a descriptor left out of this table cannot be
// looked up by name.
const CryptoCipher *const kCiphers[] = {&kAes128,    &kAes192,    &kAes256,   &kXtsAes256,
                                        &kAes128Gcm, &kAes192Gcm, &kAes256Gcm};

// Callers validate first: a length other than 16 or 24 is taken as 256 bits, and a mode other than
// ECB or CBC as XTS, where keyLen is ignored.
const EVP_CIPHER *evpFor(int mode, size_t keyLen)
{
   switch (mode) {
   case kSymModeEcb:
      return keyLen == 16   ? EVP_aes_128_ecb()
             : keyLen == 24 ? EVP_aes_192_ecb()
                            : EVP_aes_256_ecb();
   case kSymModeCbc:
      return keyLen == 16   ? EVP_aes_128_cbc()
             : keyLen == 24 ? EVP_aes_192_cbc()
                            : EVP_aes_256_cbc();
   default:
      return EVP_aes_256_xts();
   }
}

} // namespace

CryptoError CryptoSymCipherCrypt(bool encrypt, int mode, const CryptoKey *key, const uint8_t *in,
                                 const uint8_t *iv, uint8_t *out, size_t blocks)
{
   CryptoGetProvider();
   const CryptoCipher *c = key->cipher;
   // AEAD ciphers have both flags off, so every mode is refused for them here.
   if ((mode == kSymModeXts && !c->hasXts) || (mode != kSymModeXts && !c->hasEcbCbc)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // ECB and CBC of the XTS cipher run AES-256 on the first 32 key bytes.
   size_t keyLen = mode == kSymModeXts ? 64 : (c->hasXts ? 32 : key->length);
   // Counts in bytes from here on, for example 3 blocks are 48 bytes. The limit below exists
   // because EVP_CipherUpdate takes its length as an int.
   size_t length = blocks * c->ivSize;
   if (length > INT_MAX) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   // A context per call: keys are shared by reference and may be used from several threads.
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   if (ctx == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CRYPTO_ERROR_OPERATION_FAILED;
   int outl = 0;
   int finl = 0;
   // With padding off, the output must be exactly as long as the input, which the last condition
   // confirms. ECB has no IV, so null is passed for it.
   if (EVP_CipherInit_ex(ctx, evpFor(mode, keyLen), nullptr, key->bytes,
                         mode == kSymModeEcb ? nullptr : iv, encrypt ? 1 : 0) == 1 &&
       EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
       EVP_CipherUpdate(ctx, out, &outl, in, int(length)) == 1 &&
       EVP_CipherFinal_ex(ctx, out + outl, &finl) == 1 && size_t(outl + finl) == length) {
      err = CRYPTO_ERROR_SUCCESS;
   }
   EVP_CIPHER_CTX_free(ctx);
   return err;
}

namespace {

// Checks the IV and text sizes for modeCrypt and zeroes the output on a mismatch, so a caller that
// ignores the error finds no stale data there. With 16-byte blocks, a text of 48 bytes passes and
// one of 40 fails with 40 bytes cleared.
CryptoError checkModeArgs(const char *op, const CryptoKey *key, size_t ivLen, uint8_t *out,
                          size_t length)
{
   size_t block = key->cipher->ivSize;
   if (ivLen != block) {
      Log("%s: wrong IV size (expected %u bytes, got %u)\n", op, unsigned(block), unsigned(ivLen));
      memset(out, 0, length);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   if (length % block != 0) {
      Log("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", op,
          unsigned(length), unsigned(block));
      memset(out, 0, length);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   return CRYPTO_ERROR_SUCCESS;
}

// Shared path of CBC and XTS. The cipher kind is tested first because the IV size of an AEAD
// cipher is not a block size. An empty text succeeds once the IV size is right, before the mode
// flags are looked at.
CryptoError modeCrypt(const char *op, bool encrypt, int mode, const CryptoKey *key,
                      const uint8_t *iv, size_t ivLen, const uint8_t *in, uint8_t *out,
                      size_t length)
{
   if (key->cipher->kind != CipherKind::Aes) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   CryptoError err = checkModeArgs(op, key, ivLen, out, length);
   if (err != CRYPTO_ERROR_SUCCESS || length == 0) {
      return err;
   }
   if ((mode == kSymModeXts && !key->cipher->hasXts) ||
       (mode == kSymModeCbc && !key->cipher->hasEcbCbc)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   return CryptoSymCipherCrypt(encrypt, mode, key, in, iv, out, length / key->cipher->ivSize);
}

} // namespace

extern "C" {

bool Crypto_Init(void)
{
   CryptoGetProvider();
   return true;
}

// The once_flag lets several threads make the first call together; OpenSSL is set up once and the
// others wait for it.
void CryptoGetProvider(void)
{
   static std::once_flag once;
   std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); });
}

void *Crypto_Alloc(size_t size)
{
   return malloc(size);
}

// The length decides how many bytes are wiped, so it should be the full size of the buffer.
// OPENSSL_cleanse is used because a compiler may drop a plain memset just before free.
void Crypto_Free(void *mem, size_t length)
{
   if (mem == nullptr) {
      return;
   }
   ErrnoKeeper keep;
   OPENSSL_cleanse(mem, length);
   free(mem);
}

void Crypto_FreeString(char *s)
{
   if (s == nullptr) {
      return;
   }
   Crypto_Free(s, strlen(s));
}

// The cast to unsigned turns a negative code into a large number, so a single comparison sends
// codes below 0 and above 12 to the unknown text.
const char *CryptoError_ToMsgString(CryptoError err)
{
   unsigned code = unsigned(err);
   return code < sizeof kErrors / sizeof kErrors[0] ? kErrors[code].msg : kUnknownError;
}

// Skips the message identifier by returning what follows the first closing parenthesis:
// "@&!*@*@(msg.crypto.io)I/O error" becomes "I/O error". The result points into the static text
// and is not to be freed.
const char *CryptoError_ToString(CryptoError err)
{
   const char *msg = CryptoError_ToMsgString(err);
   const char *close = strchr(msg, ')');
   return close != nullptr ? close + 1 : msg;
}

// RAND_bytes takes an int length and reports success with 1. If it fails, the buffer is zeroed so
// that partial output cannot pass for random data.
CryptoError CryptoRandom_GetBytes(void *buf, size_t length)
{
   CryptoGetProvider();
   if (length > size_t(INT32_MAX) || RAND_bytes(static_cast<uint8_t *>(buf), int(length)) != 1) {
      memset(buf, 0, length > size_t(INT32_MAX) ? 0 : length);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

// Asks the kernel directly instead of OpenSSL's generator. getrandom may deliver fewer bytes than
// requested; that counts as failure and the partial result is zeroed.
CryptoError CryptoRandom_GetEntropy(void *buf, size_t length)
{
   ssize_t got = getrandom(buf, length, GRND_RANDOM);
   if (got < 0 || size_t(got) != length) {
      memset(buf, 0, length);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

// The match is exact and case-sensitive. A null or unlisted name yields a null descriptor and an
// error.
CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **out)
{
   for (const CryptoCipher *c : kCiphers) {
      if (name != nullptr && strcmp(c->name, name) == 0) {
         *out = c;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *out = nullptr;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *CryptoCipher_ToString(const CryptoCipher *cipher)
{
   return cipher->name;
}
size_t CryptoCipher_GetIVSize(const CryptoCipher *cipher)
{
   return cipher->ivSize;
}
size_t CryptoCipher_GetKeySize(const CryptoCipher *cipher)
{
   return cipher->keySize;
}
bool CryptoCipher_IsAes(const CryptoCipher *cipher)
{
   return cipher->kind == CipherKind::Aes;
}
bool CryptoCipher_IsAead(const CryptoCipher *cipher)
{
   return cipher->kind == CipherKind::Aead;
}
bool CryptoCipher_SupportsXTS(const CryptoCipher *cipher)
{
   return cipher->hasXts;
}

// Without a value the whole IV is random. A 4-byte value becomes the prefix and the other 8 bytes
// are zero, so equal values give equal IVs.
CryptoError CryptoAesGcmInitIV(const CryptoCipher *, const uint8_t *value, size_t valueLen,
                               uint8_t out[12])
{
   if (value == nullptr) {
      return CryptoRandom_GetBytes(out, 12);
   }
   if (valueLen != 4) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   memcpy(out, value, 4);
   memset(out + 4, 0, 8);
   return CRYPTO_ERROR_SUCCESS;
}

// Only AEAD ciphers accept a value; for the AES ciphers it must be null and the IV is random. The
// output size must match the cipher's IV size exactly.
CryptoError CryptoCipher_InitIV(const CryptoCipher *cipher, const uint8_t *value, size_t valueLen,
                                uint8_t *out, size_t outSize)
{
   if (outSize != cipher->ivSize) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   if (cipher->kind == CipherKind::Aead) {
      return CryptoAesGcmInitIV(cipher, value, valueLen, out);
   }
   if (value != nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   return CryptoRandom_GetBytes(out, outSize);
}

// On success the caller owns the malloc'ed IV and can release it with Crypto_Free and the returned
// size. On failure both outputs stay cleared.
CryptoError CryptoCipher_CreateIV(const CryptoCipher *cipher, const uint8_t *value, size_t valueLen,
                                  uint8_t **out, size_t *outSize)
{
   *out = nullptr;
   *outSize = 0;
   auto *iv = static_cast<uint8_t *>(malloc(cipher->ivSize));
   if (iv == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CryptoCipher_InitIV(cipher, value, valueLen, iv, cipher->ivSize);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Free(iv, cipher->ivSize);
      return err;
   }
   *out = iv;
   *outSize = cipher->ivSize;
   return CRYPTO_ERROR_SUCCESS;
}

// The key keeps its own copy of the bytes, so the caller may wipe its buffer afterwards. The
// cipher is kept by pointer.
CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *bytes, size_t length,
                             CryptoKey **out)
{
   *out = nullptr;
   if (length != cipher->keySize) {
      Log("can't use %u-bit key with %u-bit cipher\n", unsigned(length * 8),
          unsigned(cipher->keySize * 8));
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   auto *copy = static_cast<uint8_t *>(malloc(length));
   auto *key = static_cast<CryptoKey *>(malloc(sizeof(CryptoKey)));
   if (copy == nullptr || key == nullptr) {
      // Either allocation may have succeeded alone; free ignores the null one.
      free(copy);
      free(key);
      return CRYPTO_ERROR_NOMEM;
   }
   memcpy(copy, bytes, length);
   // Constructed in malloc'ed memory because CryptoKey_Free destroys the object, wipes the memory
   // and then calls free. The reference count starts at 1 for the caller.
   new (key) CryptoKey{{1}, cipher, copy, length};
   *out = key;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **out)
{
   *out = nullptr;
   // Sized for the largest key in the cipher table, the 64 bytes of XTS-AES-256.
   uint8_t bytes[64];
   CryptoError err = CryptoRandom_GetBytes(bytes, cipher->keySize);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(cipher, bytes, cipher->keySize, out);
   }
   // Runs on success and failure alike, so no key bytes stay on the stack.
   OPENSSL_cleanse(bytes, sizeof bytes);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: generation of %s key failed\n", "CryptoKey_Generate", cipher->name);
   }
   return err;
}

// Makes an independent key with its own bytes and a count of 1, instead of adding a reference to
// the original.
CryptoKey *CryptoKey_Clone(const CryptoKey *key)
{
   CryptoKey *copy = nullptr;
   CryptoError err = CryptoKey_Create(key->cipher, key->bytes, key->length, &copy);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: Failed to clone the key, %s\n", "CryptoKey_Clone", CryptoError_ToString(err));
      return nullptr;
   }
   return copy;
}

void CryptoKey_Free(CryptoKey *key)
{
   // fetch_sub returns the count before the decrement: from 2 it returns 2 and the key lives on,
   // from 1 it returns 1 and this caller destroys it.
   if (key == nullptr || key->refCount.fetch_sub(1) != 1) {
      return;
   }
   ErrnoKeeper keep;
   Crypto_Free(key->bytes, key->length);
   key->~CryptoKey();
   OPENSSL_cleanse(key, sizeof *key);
   free(key);
}

const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key)
{
   return key->cipher;
}

// Lends the key's own buffer: the pointer is valid while the key lives and must not be freed.
void CryptoKey_GetKeyData(const CryptoKey *key, const uint8_t **bytes, size_t *length)
{
   *bytes = key->bytes;
   *length = key->length;
}

// Encrypts exactly one block of 16 bytes; longer input is refused. A length of 0 succeeds before
// the cipher is checked.
CryptoError CryptoKey_ECBEncrypt(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                                 size_t length)
{
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   if (key->cipher->kind != CipherKind::Aes || !key->cipher->hasEcbCbc) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (length != key->cipher->ivSize) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   return CryptoSymCipherCrypt(true, kSymModeEcb, key, in, nullptr, out, 1);
}

CryptoError CryptoKey_CBCEncrypt(const CryptoKey *key, const uint8_t *iv, size_t ivLen,
                                 const uint8_t *in, uint8_t *out, size_t length)
{
   return modeCrypt("CryptoKey_CBCEncrypt", true, kSymModeCbc, key, iv, ivLen, in, out, length);
}

CryptoError CryptoKey_CBCDecrypt(const CryptoKey *key, const uint8_t *iv, size_t ivLen,
                                 const uint8_t *in, uint8_t *out, size_t length)
{
   return modeCrypt("CryptoKey_CBCDecrypt", false, kSymModeCbc, key, iv, ivLen, in, out, length);
}

// One call handles one data unit under its 16-byte tweak. The length must be a multiple of 16, so
// ciphertext stealing for odd tails is not offered.
CryptoError CryptoKey_XTSEncrypt(const CryptoKey *key, const uint8_t *tweak, size_t tweakLen,
                                 const uint8_t *in, uint8_t *out, size_t length)
{
   return modeCrypt("CryptoKey_XTSEncrypt", true, kSymModeXts, key, tweak, tweakLen, in, out,
                    length);
}

CryptoError CryptoKey_XTSDecrypt(const CryptoKey *key, const uint8_t *tweak, size_t tweakLen,
                                 const uint8_t *in, uint8_t *out, size_t length)
{
   return modeCrypt("CryptoKey_XTSDecrypt", false, kSymModeXts, key, tweak, tweakLen, in, out,
                    length);
}

} // extern "C"
