// Product-state deserialization of arbitrary text, and a serialization round trip.

#include "productState.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   uint32_t found = ProductState_Deserialize(text.c_str());
   if ((found & ~0x9Fu) != 0) {
      abort();
   }
   // The state is set once; reading its own text back changes nothing.
   char *first = ProductState_Serialize(0x9F);
   ProductState_Deserialize(first);
   char *second = ProductState_Serialize(0x9F);
   if (std::string(first) != second) {
      abort();
   }
   free(first);
   free(second);
   return 0;
}
