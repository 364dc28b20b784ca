// Packing and unpacking of link message bodies by format strings (big-endian values).

#include "sockLink.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Writes the most significant byte first. For 0x1234 in 2 bytes, i = 0 shifts by 8 and stores
// 0x12, then i = 1 shifts by 0 and stores 0x34.
void putBig(uint8_t *out, uint64_t value, size_t bytes)
{
   for (size_t i = 0; i < bytes; i++) {
      out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
   }
}

uint64_t getBig(const uint8_t *in, size_t bytes)
{
   uint64_t value = 0;
   for (size_t i = 0; i < bytes; i++) {
      value = (value << 8) | in[i];
   }
   return value;
}

// The 0 for an unknown code is what both sockPack and sockUnpack test to refuse the format. LS
// never gets here, since the callers handle it first.
size_t fixedWidth(char code)
{
   switch (code) {
   case 'B':
      return 1;
   case 'W':
      return 2;
   case 'D':
      return 4;
   case 'Q':
      return 8;
   default:
      return 0;
   }
}

} // namespace

// used never exceeds bufLen, so bufLen - used cannot wrap below zero. On failure the items packed
// before the refused one stay in buf.
int sockPack(uint8_t *buf, size_t bufLen, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   size_t used = 0;
   int result = 0;
   for (const char *f = format; *f != '\0' && result == 0; f++) {
      if (*f == 'L' && f[1] == 'S') {
         const int length = va_arg(args, int);
         const void *text = va_arg(args, const void *);
         // A length that does not fit its 16 bits is refused, never cut.
         const size_t n = static_cast<size_t>(length);
         // The sign test has to come first: a length of -1 turns into the largest size_t, and 2 +
         // n would then wrap to 1 and pass the space test. A null pointer is accepted only with
         // length 0.
         if (length < 0 || length > 0xffff || bufLen - used < 2 + n ||
             (n > 0 && text == nullptr)) {
            result = -1;
            break;
         }
         putBig(buf + used, n, 2);
         if (n > 0) {
            memcpy(buf + used + 2, text, n);
         }
         used += 2 + n;
         // Steps over the S; the loop's own increment steps over the L.
         f++;
         continue;
      }
      const size_t width = fixedWidth(*f);
      if (width == 0 || bufLen - used < width) {
         result = -1;
         break;
      }
      uint64_t value;
      // Only Q is fetched as 64 bits; the other codes arrive as int, the type small arguments are
      // promoted to. For D, -1 is written as 0xffffffff.
      if (*f == 'Q') {
         value = va_arg(args, uint64_t);
      } else {
         const int item = va_arg(args, int);
         value = static_cast<unsigned>(item);
         // B and W hold 8 and 16 bits: a value beyond them is refused, never cut.
         if (width < 4 && (item < 0 || value >> (8 * width) != 0)) {
            result = -1;
            break;
         }
      }
      putBig(buf + used, value, width);
      used += width;
   }
   va_end(args);
   return result == 0 ? static_cast<int>(used) : -1;
}

// Bytes left over after the last code are not an error, so a caller that needs an exact fit must
// compare the result with len. Numbers stored before a failure stay stored; only strings are taken
// back.
int sockUnpack(const uint8_t *data, size_t len, const char *format, ...)
{
   if (format == nullptr || format[0] != '!') {
      return -1;
   }
   va_list args;
   va_start(args, format);
   size_t used = 0;
   bool ok = true;
   std::vector<char **> made; // strings handed out, taken back on a failure
   for (const char *f = format + 1; *f != '\0' && ok; f++) {
      if (*f == 'L' && f[1] == 'S') {
         uint16_t *lengthOut = va_arg(args, uint16_t *);
         char **textOut = va_arg(args, char **);
         if (len - used < 2) {
            ok = false;
            break;
         }
         const size_t n = static_cast<size_t>(getBig(data + used, 2));
         if (len - used - 2 < n) {
            ok = false;
            break;
         }
         // The extra zero byte ends the text, so a length of 0 yields an empty string rather than
         // null.
         char *text = static_cast<char *>(calloc(n + 1, 1));
         if (text == nullptr) {
            ok = false;
            break;
         }
         if (n > 0) {
            memcpy(text, data + used + 2, n);
         }
         *lengthOut = static_cast<uint16_t>(n);
         *textOut = text;
         // The caller's slot is recorded, not the text, so that a later failure can both free the
         // string and null the caller's pointer.
         made.push_back(textOut);
         used += 2 + n;
         f++;
         continue;
      }
      const size_t width = fixedWidth(*f);
      if (width == 0 || len - used < width) {
         ok = false;
         break;
      }
      const uint64_t value = getBig(data + used, width);
      switch (*f) {
      case 'B':
         *va_arg(args, uint8_t *) = static_cast<uint8_t>(value);
         break;
      case 'W':
         *va_arg(args, uint16_t *) = static_cast<uint16_t>(value);
         break;
      case 'D':
         *va_arg(args, uint32_t *) = static_cast<uint32_t>(value);
         break;
      default:
         *va_arg(args, uint64_t *) = value;
         break;
      }
      used += width;
   }
   va_end(args);
   if (!ok) {
      for (char **slot : made) {
         free(*slot);
         *slot = nullptr;
      }
      return -1;
   }
   return static_cast<int>(used);
}
