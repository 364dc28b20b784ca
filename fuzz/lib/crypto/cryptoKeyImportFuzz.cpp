// Fuzzes the key and wrapped-data text forms and the encrypted-with-MAC layout. Input: a
// selector byte, then the text or bytes.

#include "cryptoText.h"

#include <cstdint>
#include <string>

// The selector modulo 3 picks key import, password unwrapping or decryption under a fixed AES-128
// key. Return codes are ignored: malformed input is expected to fail, and only a crash or a
// sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
   switch (data[0] % 3) {
   case 0: {
      CryptoKey *key = nullptr;
      // Bit 2 chooses the password independently of the case: selector 0 imports without one,
      // while 6 (6 % 3 = 0, 6 & 4 = 4) imports with "pw".
      CryptoKey_Import(text.c_str(), text.size(), (data[0] & 4) != 0 ? "pw" : nullptr, &key);
      CryptoKey_Free(key);
      break;
   }
   case 1: {
      uint8_t *out = nullptr;
      size_t outLen = 0;
      Crypto_PasswordUnwrapData("pw", 2, text.c_str(), text.size(), &out, &outLen);
      Crypto_Free(out, outLen);
      break;
   }
   default: {
      static const uint8_t kKeyBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      const CryptoCipher *aes = nullptr;
      CryptoCipher_FromString("AES-128", &aes);
      CryptoKey *key = nullptr;
      CryptoKey_Create(aes, kKeyBytes, sizeof kKeyBytes, &key);
      uint8_t *out = nullptr;
      size_t outLen = 0;
      CryptoKey_DecryptWithMAC(key, CryptoKeyedHash_HMAC_SHA1(), data + 1, size - 1, &out, &outLen);
      Crypto_Free(out, outLen);
      CryptoKey_Free(key);
      break;
   }
   }
   return 0;
}
