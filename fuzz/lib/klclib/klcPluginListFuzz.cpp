// The "klc.plugins" list and the entry-name checks on arbitrary strings: every name taken is
// non-empty, free of separators and part of the list, and names too long for the fixed fields are
// refused, never cut.

#include "klcLoader.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 20000) {
      return 0;
   }
   std::string list(reinterpret_cast<const char *>(data), size);
   list = list.substr(0, list.find('\0'));
   size_t total = 0;
   for (const std::string &name : KlcLdrSplitPluginList(list)) {
      if (name.empty() || name.find(';') != std::string::npos ||
          list.find(name) == std::string::npos) {
         abort();
      }
      total += name.size();
      bool fits = KlcLdrEntryFits(name.c_str(), name.c_str());
      if (fits != (name.size() < kKlcLdrNameBytes)) {
         abort();
      }
   }
   if (total > list.size()) {
      abort();
   }
   return 0;
}
