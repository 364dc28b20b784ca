// Wide characters in the engine: wide strings to UTF-8 whatever the locale, single bytes to wide
// characters in the current locale.

#include "bsdFmt.h"
#include "convertUtf.h"

#include <cstdlib>
#include <cwchar>

static_assert(sizeof(wchar_t) == sizeof(UTF32), "wide strings hold 32-bit characters");

extern "C" char *BSDFmt_WCharToUTF8(const wchar_t *wcsarg, int prec)
{
   // Four bytes per character always suffice, so only a precision below that can stop the
   // conversion early, and then it keeps what fits.
   const size_t length = wcslen(wcsarg);
   size_t limit = 4 * length;
   if (static_cast<unsigned>(prec) < limit) {
      limit = static_cast<unsigned>(prec);
   }
   char *out = static_cast<char *>(malloc(limit + 4));
   if (out == nullptr) {
      return nullptr;
   }
   const UTF32 *source = reinterpret_cast<const UTF32 *>(wcsarg);
   UTF8 *target = reinterpret_cast<UTF8 *>(out);
   ConvertUTF32toUTF8(&source, source + length, &target, reinterpret_cast<UTF8 *>(out) + limit,
                      lenientConversion);
   *target = '\0';
   return out;
}

extern "C" int bsd_btowc(int c)
{
   if (c == -1) {
      return -1;
   }
   char byte = static_cast<char>(c);
   wchar_t wc;
   mbstate_t state = {};
   size_t n = mbrtowc(&wc, &byte, 1, &state);
   if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      return -1;
   }
   return static_cast<int>(wc);
}
