// A TLV blob of arbitrary bytes (it may come from the peer): every reader and the unwrapping
// end in a defined result and a found value lies inside the exact-size copy.

#include "klcTlv.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 70000) {
      return 0;
   }
   auto *blob = static_cast<uint8_t *>(malloc(size + 1));
   memcpy(blob, data, size);
   for (uint8_t type = 0; type < 6; type++) {
      const uint8_t *value = nullptr;
      uint16_t valueLen = 0;
      if (KlcTlv_ReadValByteArray(blob, size, type, &value, &valueLen) &&
          (value < blob || value + valueLen > blob + size)) {
         abort();
      }
      uint8_t v8;
      uint16_t v16;
      uint32_t v32;
      KlcTlv_ReadVal8(blob, size, type, &v8);
      KlcTlv_ReadVal16(blob, size, type, &v16);
      KlcTlv_ReadVal32(blob, size, type, &v32);
   }
   const uint8_t *inner = blob;
   auto innerLen = static_cast<uint32_t>(size);
   KlcTlv_Destroy_TLV(&inner, &innerLen);
   if (inner != nullptr && (inner < blob || inner + innerLen > blob + size)) {
      abort();
   }
   free(blob);
   return 0;
}
