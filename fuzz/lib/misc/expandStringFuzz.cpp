// Util_ExpandString over any text: a new string or null, never a crash; text without "~" at the
// start and without "$" comes back unchanged.

#include "utilEnv.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   text = text.c_str();
   char *out = Util_ExpandString(text.c_str());
   if (out != nullptr && (text.empty() || text[0] != '~') && text.find('$') == std::string::npos &&
       text != out) {
      abort();
   }
   free(out);
   return 0;
}
