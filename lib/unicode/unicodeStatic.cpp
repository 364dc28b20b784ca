// Static strings: one string per literal for the life of the process.

#include "../misc/codesetInternal.h"
#include "../misc/hexDigit.h"
#include "hashTable.h"
#include "unicodeBase.h"
#include "util.h"
#include "vlkAssert.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kStaticBuckets = 4096;

// Literal (the key itself, never copied) -> the string made for it, one table per kind.
HashTable *gPlainStrings;
HashTable *gEscapedStrings;

void freeString(void *s)
{
   free(s);
}

HashTable *staticTable(bool unescape)
{
   return HashTable_AllocOnce(unescape ? &gEscapedStrings : &gPlainStrings, kStaticBuckets,
                              HashKeyString | HashFlagAtomic, freeString);
}

int hexDigit(char c)
{
   const int value = vlk::hexDigitValue(c);
   if (value < 0) {
      NOT_IMPLEMENTED();
   }
   return value;
}

} // namespace

extern "C" {

char *UnicodeAllocStatic(const char *asciiBytes, bool unescape)
{
   if (!unescape) {
      return Util_SafeStrdup(asciiBytes);
   }
   std::string utf16;
   for (const char *p = asciiBytes; *p != '\0'; p++) {
      VERIFY(static_cast<unsigned char>(*p) < 0x80);
      if (*p != '\\') {
         vlk::codeset::appendUtf16le(utf16, static_cast<unsigned char>(*p));
         continue;
      }
      p++;
      if (*p == '\0') {
         break;
      }
      int digits = *p == 'u' ? 4 : *p == 'U' ? 8 : 0;
      if (digits == 0) {
         VERIFY(static_cast<unsigned char>(*p) < 0x80);
         vlk::codeset::appendUtf16le(utf16, static_cast<unsigned char>(*p));
         continue;
      }
      uint32_t cp = 0;
      for (int i = 0; i < digits; i++) {
         cp = cp * 16 + static_cast<uint32_t>(hexDigit(*++p));
      }
      VERIFY(cp <= 0x10FFFF);
      vlk::codeset::appendUtf16le(utf16, cp);
   }
   std::string utf8;
   VERIFY(vlk::codeset::oldUtf16leToUtf8(utf16.data(), utf16.size(), utf8));
   return Util_SafeStrdup(utf8.c_str());
}

const char *Unicode_GetStatic(const char *asciiBytes, bool unescape)
{
   HashTable *table = staticTable(unescape);
   void *found;
   if (HashTable_Lookup(table, asciiBytes, &found)) {
      return static_cast<const char *>(found);
   }
   char *made = UnicodeAllocStatic(asciiBytes, unescape);
   void *stored = HashTable_LookupOrInsert(table, asciiBytes, made);
   if (stored != made) {
      // Another thread inserted first.
      free(made);
   }
   return static_cast<const char *>(stored);
}

} // extern "C"
