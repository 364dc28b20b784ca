// Fuzzes the dictionary text form: import must never crash, and exporting what was imported
// and importing that again must give the same entries.

#include "cryptoText.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   CryptoDict *d = nullptr;
   if (CryptoDict_CreateAndImport(text.c_str(), text.size(), &d) != CRYPTO_ERROR_SUCCESS) {
      return 0;
   }
   char *out = nullptr;
   size_t outLen = 0;
   if (CryptoDict_Export(d, size % 2 == 0, &out, &outLen) != CRYPTO_ERROR_SUCCESS) {
      abort();
   }
   CryptoDict *again = nullptr;
   if (CryptoDict_CreateAndImport(out, outLen, &again) != CRYPTO_ERROR_SUCCESS) {
      abort();
   }
   CryptoDictIterator *it = CryptoDictIterator_Create(d);
   const char *name, *value;
   while (CryptoDictIterator_Next(it, &name, &value)) {
      // Names that hold NUL bytes are cut at the NUL; compare what the C view sees.
      if (strcmp(CryptoDict_Get(again, name), value) != 0) {
         abort();
      }
   }
   CryptoDictIterator_Destroy(it);
   uint32_t v;
   CryptoDict_GetUint32(d, "rounds", &v);
   uint8_t *bytes = nullptr;
   size_t len = 0;
   CryptoDict_GetBase64(d, "salt", &bytes, &len);
   Crypto_Free(bytes, len);
   CryptoDict_Free(again);
   Crypto_FreeString(out);
   CryptoDict_Free(d);
   return 0;
}
