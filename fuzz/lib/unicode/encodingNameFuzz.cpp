// Encoding-name lookup: no crash; the answer is unknown or a valid identifier, stable on a second
// (cached) lookup, and its preferred name exists.

#include "unicodeTypes.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string name(reinterpret_cast<const char *>(data), size);
   name = name.c_str();
   StringEncoding e = Unicode_EncodingNameToEnum(name.c_str());
   if (e != STRING_ENCODING_UNKNOWN && !Unicode_IsEncodingValid(e)) {
      abort();
   }
   if (Unicode_EncodingNameToEnum(name.c_str()) != e) {
      abort();
   }
   if (e != STRING_ENCODING_UNKNOWN && Unicode_EncodingEnumToName(e) == nullptr) {
      abort();
   }
   return 0;
}
