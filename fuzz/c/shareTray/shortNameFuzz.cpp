// The initials of any text (to its first NUL): a refusal, or valid UTF-8 of at most three
// characters, each the (upper-cased) first character of one of the text's first words, in order.

#include "shortName.h"

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string name(reinterpret_cast<const char *>(data), size);
   const std::optional<std::string> initials = shortNameInitials(name.c_str());
   if (!initials) {
      return 0;
   }
   if (!g_utf8_validate(initials->c_str(), gssize(initials->size()), nullptr) ||
       g_utf8_strlen(initials->c_str(), -1) > 3) {
      abort();
   }
   // Walk the words of the text beside the initials.
   const char *text = name.c_str();
   const char *initial = initials->c_str();
   while (*initial != '\0') {
      while (*text == ' ' || *text == '\t') {
         text++;
      }
      const char *next = g_utf8_next_char(initial);
      const std::string expected(text, size_t(next - initial));
      std::string wanted(initial, size_t(next - initial));
      if (expected.size() == 1) {
         wanted[0] = char(g_ascii_tolower(wanted[0]));
         if (g_ascii_tolower(expected[0]) != wanted[0]) {
            abort();
         }
      } else if (expected != wanted) {
         abort();
      }
      while (*text != '\0' && *text != ' ' && *text != '\t') {
         text++;
      }
      initial = next;
   }
   return 0;
}
