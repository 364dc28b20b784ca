// CommonUtils::RedactJsonStr on any text: every "password": key left in the result is followed
// by the mask, and masking twice changes nothing more.

#include "CommonUtils.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string json(reinterpret_cast<const char *>(data), size);
   const std::string redacted = CommonUtils::RedactJsonStr(json);
   static const std::string kKey = "\"password\":";
   for (size_t at = redacted.find(kKey); at != std::string::npos;
        at = redacted.find(kKey, at + 1)) {
      if (redacted.compare(at + kKey.size(), 3, "***") != 0) {
         abort();
      }
   }
   if (CommonUtils::RedactJsonStr(redacted) != redacted) {
      abort();
   }
   return 0;
}
