// Texts of the display-protocol status codes.

#include "vncError.h"

namespace {

struct ErrorText {
   int32_t code;
   const char *text;
};

#define VNC_ERROR_TEXT_ENTRY(name, code, text) {code, text},
constexpr ErrorText kErrorTexts[] = {VNC_ERROR_TABLE(VNC_ERROR_TEXT_ENTRY)};
#undef VNC_ERROR_TEXT_ENTRY

} // namespace

const char *VNCErrorToString(int32_t code)
{
   // The first entry with the code wins; a code outside the table still gets a fixed text rather
   // than null.
   for (const ErrorText &entry : kErrorTexts) {
      if (entry.code == code) {
         return entry.text;
      }
   }
   return "Unknown error";
}
