// The desktop-id file parser and the display-number check on any text: an identifier is the
// rest of a "DESKTOPID=" line of the input, and an accepted display number is digits with at
// most one dot inside, so it can never step out of the desktop directory.

#include "commonUtilsInt.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string text(reinterpret_cast<const char *>(data), size);
   const std::string id = commonUtils::DesktopIdFromText(text);
   if (id.find('\n') != std::string::npos ||
       (!id.empty() && text.find("DESKTOPID=" + id) == std::string::npos)) {
      abort();
   }
   std::string number;
   if (commonUtils::DisplayNumber(text, number)) {
      const size_t dot = number.find('.');
      if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos ||
          number.front() == '.' || number.back() == '.' ||
          (dot != std::string::npos && number.find('.', dot + 1) != std::string::npos)) {
         abort();
      }
   }
   return 0;
}
