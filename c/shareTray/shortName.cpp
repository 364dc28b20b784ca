/*
 * Walks a name word by word and collects the leading character of up to three words, validating
 * only the bytes it copies.
 */
#include "shortName.h"

#include "agentLog.h"

#include <glib.h>

#include <cstring>

namespace {

constexpr int kMaxInitials = 3;

bool isBlank(char c)
{
   return c == ' ' || c == '\t';
}

// The byte length of the UTF-8 character that the lead byte starts, 0 when it starts none.
size_t characterLength(unsigned char lead)
{
   if (lead < 0x80) {
      return 1;
   }
   if (lead >= 0xC0 && lead <= 0xDF) {
      return 2;
   }
   if (lead >= 0xE0 && lead <= 0xEF) {
      return 3;
   }
   if (lead >= 0xF0 && lead <= 0xF7) {
      return 4;
   }
   return 0;
}

} // namespace

std::optional<std::string> shortNameInitials(const char *name)
{
   if (name == nullptr) {
      LogError("param for short name error\n");
      return std::nullopt;
   }
   const size_t length = strlen(name);
   std::string initials;
   size_t at = 0;
   for (int words = 0; words < kMaxInitials; words++) {
      while (at < length && isBlank(name[at])) {
         at++;
      }
      if (at == length) {
         // An empty or all-blank name ends here and yields an empty string, not nullopt.
         break;
      }
      const size_t bytes = characterLength(static_cast<unsigned char>(name[at]));
      // The length is compared before validation so that no byte past the end is read: a lead byte
      // 0xE2 with one byte left needs 3 and is refused.
      if (bytes == 0 || bytes > length - at ||
          !g_utf8_validate(name + at, gssize(bytes), nullptr)) {
         LogError("Encode Error: only support utf-8 now\n");
         return std::nullopt;
      }
      if (bytes == 1) {
         initials += g_ascii_toupper(name[at]);
      } else {
         initials.append(name + at, bytes);
      }
      // Skips the rest of the word unchecked, so "anna maria" gives "AM".
      while (at < length && !isBlank(name[at])) {
         at++;
      }
   }
   return initials;
}
