// Internal shapes of the crypto layer's descriptors and objects, shared by its source files.
#pragma once

#include "crypto.h"

#include <atomic>

#include <openssl/evp.h>

enum class CipherKind { Aes, Aead };

enum CryptoSymMode { kSymModeEcb = 0, kSymModeCbc = 1, kSymModeXts = 2 };

struct CryptoAeadInfo {
   const CryptoCipher *aes;
   const EVP_CIPHER *(*evp)();
};

struct CryptoCipher {
   const char *name;
   CipherKind kind;
   const CryptoAeadInfo *aead;
   size_t ivSize;
   size_t keySize;
   bool hasEcbCbc;
   bool hasXts;
};

struct CryptoKey {
   std::atomic<int32_t> refCount;
   const CryptoCipher *cipher;
   uint8_t *bytes;
   size_t length;
};

struct CryptoHash {
   const char *name;
   int id;
   size_t outputSize;
   const EVP_MD *(*evp)();
};

struct CryptoKeyedHash {
   const char *name;
   size_t outputSize;
   const EVP_MD *(*evp)();
};

// AES back end: exactly blocks × block length bytes, no padding.
CryptoError CryptoSymCipherCrypt(bool encrypt, int mode, const CryptoKey *key, const uint8_t *in,
                                 const uint8_t *iv, uint8_t *out, size_t blocks);

// Whether a stored text may ask PBKDF2 for this many rounds: at least 1 and at most the setting
// "crypto.pass2key.maxRounds" (default 1,000,000; this tree writes 1000 and 10000). A larger
// count makes the text malformed, so one crafted text cannot cost minutes of CPU.
bool CryptoPass2KeyRoundsAllowed(uint32_t rounds);

// Keeps errno across frees.
struct ErrnoKeeper {
   int saved;
   ErrnoKeeper();
   ~ErrnoKeeper();
};
