// Frame file names: a name matches exactly when it is rebuilt from its parts.

#include "metadataText.h"

#include <cstdlib>
#include <string>

// Treats the input as a file name and, if it matches, joins the captured parts again in fixed
// order, aborting unless the result equals the input; names that do not match end the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string name(reinterpret_cast<const char *>(data), size);
   vncr::FrameFileName parts;
   if (!vncr::MatchFrameFileName(name, parts)) {
      return 0;
   }
   std::string rebuilt = "frame" + parts.frame;
   if (!parts.screen.empty()) {
      rebuilt += "_screen" + parts.screen;
   }
   if (!parts.timestamp.empty()) {
      rebuilt += "_timestamp" + parts.timestamp;
   }
   rebuilt += ".png";
   for (const std::string *digits : {&parts.frame, &parts.screen, &parts.timestamp}) {
      if (digits->find_first_not_of("0123456789") != std::string::npos) {
         abort();
      }
   }
   if (parts.frame.empty() || rebuilt != name) {
      abort();
   }
   // The parser may refuse a long digit string, but a value it accepts must respect the bound.
   uint64_t value = 0;
   if (vncr::ParseBoundedDecimal(parts.frame, 2147483647, value) && value > 2147483647) {
      abort();
   }
   return 0;
}
