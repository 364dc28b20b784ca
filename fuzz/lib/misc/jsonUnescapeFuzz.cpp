// JSON unescape: no crash; every result is valid UTF-8; escaping it and unescaping again gives it
// back.

#include "codeset.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   text = text.c_str();
   char *plain = CodeSet_JsonUnescape(text.c_str());
   if (plain == nullptr) {
      return 0;
   }
   if (!CodeSet_IsStringValidUTF8(plain)) {
      abort();
   }
   char *escaped = CodeSet_JsonEscape(plain);
   if (escaped == nullptr) {
      abort();
   }
   char *again = CodeSet_JsonUnescape(escaped);
   if (again == nullptr || strcmp(again, plain) != 0) {
      abort();
   }
   free(again);
   free(escaped);
   free(plain);
   return 0;
}
