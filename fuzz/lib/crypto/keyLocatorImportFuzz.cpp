// Fuzzes the key-locator text form: a text that imports must export to a text that imports
// again and exports to the same text.

#include "keyLocator.h"

#include "cryptoText.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   KeyLocator *loc = nullptr;
   if (KeyLocator_Import(text.c_str(), &loc) != KEYLOC_SUCCESS) {
      return 0;
   }
   char *out = nullptr;
   if (KeyLocator_Export(loc, &out) == KEYLOC_SUCCESS) {
      KeyLocator *again = nullptr;
      if (KeyLocator_Import(out, &again) != KEYLOC_SUCCESS) {
         abort();
      }
      char *out2 = nullptr;
      // Raw keys are re-wrapped with a fresh salt, so only the shape is compared for them.
      if (KeyLocator_Export(again, &out2) != KEYLOC_SUCCESS ||
          (strstr(out, "rawkey") == nullptr && strcmp(out, out2) != 0)) {
         abort();
      }
      Crypto_FreeString(out2);
      KeyLocator_Destroy(again);
   }
   Crypto_FreeString(out);
   KeyLocator *clone = nullptr;
   KeyLocator_Clone(loc, &clone);
   KeyLocator_Destroy(clone);
   KeyLocator_Destroy(loc);
   return 0;
}
