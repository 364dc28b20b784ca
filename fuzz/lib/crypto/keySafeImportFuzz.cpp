// Fuzzes the key-safe, user-ring and key-cache imports. Input: a selector byte, then the text.

#include "keySafe.h"

#include "cryptoText.h"

#include <cstdint>
#include <string>

// The selector modulo 3 sends the text to one of three importers, and the follow-up calls on a
// safe or a ring run only when its import succeeded. Nothing is compared; crashes and sanitizer
// reports are the only findings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
   switch (data[0] % 3) {
   case 0: {
      KeySafe *safe = nullptr;
      if (KeySafe_Import(text.data(), text.size(), &safe) == KEYSAFE_ERROR_SUCCESS) {
         KeySafe_Unlock(nullptr, safe, nullptr);
         KeySafe_GetKeyedHashName(safe);
      }
      // Reached after a failed import too, which is why the pointer starts out null.
      KeySafe_Destroy(safe);
      break;
   }
   case 1: {
      KeySafeUserRing *ring = nullptr;
      if (KeySafeUserRing_Import(text.c_str(), text.size(), &ring) == KEYSAFE_ERROR_SUCCESS) {
         char *out = nullptr;
         size_t len = 0;
         KeySafeUserRing_Export(ring, true, &out, &len);
         Crypto_FreeString(out);
      }
      KeySafeUserRing_Destroy(ring);
      break;
   }
   default: {
      KeyLocatorState *state = nullptr;
      KeyLocator_AllocState(nullptr, nullptr, &state);
      // The cache is enabled on the fresh state before the import that fills it.
      KeyLocator_EnableKeyCache(state);
      KeyLocator_ImportKeyCache(state, text.c_str(), text.size());
      KeyLocator_FreeState(state);
      break;
   }
   }
   return 0;
}
