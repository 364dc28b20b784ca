// Date parsing and day arithmetic over arbitrary text: a parsed date is valid, and adding and
// subtracting days are inverse.

#include "timeutil.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   TimeUtil_Date d = {1, 1, 1, 0, 0, 0};
   if (!TimeUtil_StringToDate(&d, text.c_str())) {
      return 0;
   }
   if (!TimeUtil_IsValidDate(&d)) {
      abort();
   }
   uint32_t n = size > 0 ? static_cast<uint32_t>(data[0]) * 37 : 0;
   TimeUtil_Date later = d;
   TimeUtil_DaysAdd(&later, n);
   if (TimeUtil_DeltaDays(&d, &later) != static_cast<int>(n)) {
      abort();
   }
   TimeUtil_Date back = later;
   if (!TimeUtil_DaysSubtract(&back, n) || back.year != d.year || back.month != d.month ||
       back.day != d.day) {
      abort();
   }
   return 0;
}
