// CommonUtils::splitString with the first byte as separator: the pieces are non-empty, hold no
// separator and, joined, give the text without its separators.

#include "CommonUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const char separator = static_cast<char>(data[0]);
   const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
   std::vector<std::string> pieces = {"stale"};
   CommonUtils::splitString(text, separator, pieces);
   std::string joined;
   for (const std::string &p : pieces) {
      if (p.empty() || p.find(separator) != std::string::npos) {
         abort();
      }
      joined += p;
   }
   std::string stripped = text;
   stripped.erase(std::remove(stripped.begin(), stripped.end(), separator), stripped.end());
   if (joined != stripped) {
      abort();
   }
   return 0;
}
