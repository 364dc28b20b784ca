// Bounded copies and appends, bounded searches, ASCII case changes and the UTF-8 boundary cut.

#include "str.h"

#include "vlkAssert.h"

#include <cstring>

namespace {

// The copies and appends measure first and call PANIC_BUFFER_TOO_SMALL when the text and its
// terminator would not fit. Str_Strlen supplies the bounded lengths, returning its limit when no
// terminator is found, which the appends take as a full buffer. The remaining functions search,
// change case in place or find a UTF-8 cut point.
bool isContinuation(unsigned char c)
{
   return (c & 0xC0) == 0x80;
}

} // namespace

extern "C" size_t Str_Utf8CutLength(const char *buf, size_t n)
{
   if (n == 0) {
      return 0;
   }
   const unsigned char *s = reinterpret_cast<const unsigned char *>(buf);
   size_t lead = n - 1;
   while (lead > 0 && isContinuation(s[lead])) {
      lead--;
   }
   if (s[lead] < 0x80) {
      return n;
   }
   // A lead announcing k bytes has its top k bits set and the next one clear.
   const size_t k = n - lead;
   // For 61 E2 82, lead is 1 and k is 2; E2 & E0 is E0, not the marker C0, so the cut falls at 1.
   if (k >= 2 && k <= 4) {
      const unsigned char mask = static_cast<unsigned char>(0xFF00 >> (k + 1));
      const unsigned char marker = static_cast<unsigned char>(0xFF00 >> k);
      if ((s[lead] & mask) == marker) {
         return n;
      }
   }
   return lead;
}

extern "C" char *Str_Strcpy(char *dst, const char *src, size_t maxSize)
{
   const size_t len = strlen(src);
   if (len >= maxSize) {
      PANIC_BUFFER_TOO_SMALL();
   }
   return static_cast<char *>(memcpy(dst, src, len + 1));
}

extern "C" char *Str_Strncpy(char *dst, size_t dstSize, const char *src, size_t n)
{
   const size_t len = Str_Strlen(src, n);
   // Equality fails too, as the terminator needs a byte.
   if (len >= dstSize) {
      PANIC_BUFFER_TOO_SMALL();
   }
   memcpy(dst, src, len);
   dst[len] = '\0';
   return dst;
}

extern "C" char *Str_Strcat(char *dst, const char *src, size_t maxSize)
{
   const size_t dstLen = Str_Strlen(dst, maxSize);
   const size_t srcLen = strlen(src);
   // Subtracting avoids overflow in a sum, and the first test keeps the subtraction meaningful.
   if (dstLen >= maxSize || srcLen >= maxSize - dstLen) {
      PANIC_BUFFER_TOO_SMALL();
   }
   memcpy(dst + dstLen, src, srcLen + 1);
   return dst;
}

extern "C" char *Str_Strncat(char *buf, size_t maxSize, const char *src, size_t n)
{
   const size_t bufLen = Str_Strlen(buf, maxSize);
   const size_t room = maxSize - bufLen; // the sums below, without overflow
   // If n is below room, src fits whatever its length, so it is not measured.
   if (n >= room && strlen(src) >= room) {
      PANIC_BUFFER_TOO_SMALL();
   }
   return strncat(buf, src, n);
}

extern "C" size_t Str_Strlen(const char *s, size_t maxLen)
{
   const void *nul = memchr(s, '\0', maxLen);
   return nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - s) : maxLen;
}

extern "C" char *Str_Strnstr(const char *haystack, const char *needle, size_t n)
{
   const size_t needleLen = strlen(needle);
   if (needleLen == 0) {
      return const_cast<char *>(haystack);
   }
   // A match must end before the terminator and within n bytes.
   const size_t hayLen = Str_Strlen(haystack, n);
   if (needleLen > hayLen) {
      return nullptr;
   }
   return static_cast<char *>(memmem(haystack, hayLen, needle, needleLen));
}

extern "C" char *Str_ToLower(char *s)
{
   for (char *p = s; *p != '\0'; p++) {
      // Bytes outside A to Z, including those of multibyte UTF-8 characters, stay unchanged.
      if (*p >= 'A' && *p <= 'Z') {
         *p = static_cast<char>(*p - 'A' + 'a');
      }
   }
   return s;
}

extern "C" char *Str_ToUpper(char *s)
{
   for (char *p = s; *p != '\0'; p++) {
      if (*p >= 'a' && *p <= 'z') {
         *p = static_cast<char>(*p - 'a' + 'A');
      }
   }
   return s;
}
