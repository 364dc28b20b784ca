// JSON string escaping and unescaping of UTF-8 text.

#include "codeset.h"
#include "codesetInternal.h"
#include "hexDigit.h"
#include "util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Reads "XXXX" at p (before end); -1 when the group is short or not hexadecimal.
long readHex4(const char *p, const char *end)
{
   // Checked first so that no byte at or past end is read.
   if (end - p < 4) {
      return -1;
   }
   long value = 0;
   for (int i = 0; i < 4; i++) {
      int digit = vlk::hexDigitValue(p[i]);
      if (digit < 0) {
         return -1;
      }
      // "00e9" builds up as 0, 0, 14, 233.
      value = value * 16 + digit;
   }
   return value;
}

// One pair serves both directions: the escaper searches by raw, the unescaper by letter.
struct ShortEscape {
   char raw;
   char letter;
};

// Characters with a one-letter escape. The escaper looks up only control characters, '"' and
// '\\', so '/' is only ever unescaped.
constexpr ShortEscape kShortEscapes[] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'},  {'\f', 'f'},
                                         {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}, {'/', '/'}};

// Returns a pointer into the static table, so there is nothing to free; null means no entry
// matches.
template <typename Match> const ShortEscape *findShortEscape(Match match)
{
   auto it = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes), match);
   return it == std::end(kShortEscapes) ? nullptr : it;
}

} // namespace

extern "C" {

// Returns a new string that the caller frees, or null for invalid UTF-8. No surrounding quotes are
// added.
char *CodeSet_JsonEscape(const char *utf8)
{
   // The sequence walk alone would let encoded surrogates and values above U+10FFFF through.
   if (!CodeSet_IsStringValidUTF8(utf8)) {
      return nullptr;
   }
   const char *p = utf8;
   const char *end = utf8 + strlen(utf8);
   std::string out;
   out.reserve(end - p);
   while (p < end) {
      int len = CodeSet_GetUtf8(p, end, nullptr);
      if (len == 0) {
         return nullptr;
      }
      auto c = static_cast<unsigned char>(*p);
      if (len > 1 || (c > 0x1F && c != '"' && c != '\\')) {
         out.append(p, len);
         p += len;
         continue;
      }
      out.push_back('\\');
      const ShortEscape *escape =
          findShortEscape([c](const ShortEscape &e) { return e.raw == static_cast<char>(c); });
      if (escape != nullptr) {
         out.push_back(escape->letter);
      } else {
         char hex[8];
         // Reached for control characters without a short form: 0x01 gives u0001 after the
         // backslash already written. That is five characters and a terminator, within the eight
         // bytes.
         snprintf(hex, sizeof hex, "u%04x", c);
         out += hex;
      }
      p++;
   }
   return Util_SafeStrdup(out.c_str());
}

// Returns a new string that the caller frees, or null for invalid UTF-8 or a malformed escape;
// text decoded up to then is dropped.
char *CodeSet_JsonUnescape(const char *utf8)
{
   if (!CodeSet_IsStringValidUTF8(utf8)) {
      return nullptr;
   }
   const char *p = utf8;
   const char *end = utf8 + strlen(utf8);
   std::string out;
   out.reserve(end - p);
   while (p < end) {
      int len = CodeSet_GetUtf8(p, end, nullptr);
      if (len == 0) {
         return nullptr;
      }
      if (*p != '\\') {
         out.append(p, len);
         p += len;
         continue;
      }
      // Steps over the backslash; one at the very end has no letter to read.
      if (++p == end) {
         return nullptr;
      }
      char letter = *p++;
      const ShortEscape *escape =
          findShortEscape([letter](const ShortEscape &e) { return e.letter == letter; });
      if (escape != nullptr) {
         out.push_back(escape->raw);
         continue;
      }
      if (letter != 'u') {
         return nullptr;
      }
      long unit = readHex4(p, end);
      if (unit <= 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
         return nullptr;
      }
      p += 4;
      uint32_t cp = static_cast<uint32_t>(unit);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
         if (end - p < 2 || p[0] != '\\' || p[1] != 'u') {
            return nullptr;
         }
         long low = readHex4(p + 2, end);
         // Also catches the -1 of a short or non-hexadecimal group.
         if (low < 0xDC00 || low > 0xDFFF) {
            return nullptr;
         }
         // Six characters: the backslash, the u and four digits.
         p += 6;
         cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
      }
      vlk::codeset::appendUtf8(out, cp);
   }
   return Util_SafeStrdup(out.c_str());
}

} // extern "C"
