// Unicode strings: creation from and export to encodings, validation, lengths, escaping.

#include "../misc/codesetInternal.h"
#include "codeset.h"
#include "escape.h"
#include "unicodeBase.h"
#include "util.h"
#include "vlkAssert.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using vlk::codeset::genericToGeneric;

bool isUtf16Family(StringEncoding e)
{
   return e == STRING_ENCODING_UTF16 || e == STRING_ENCODING_UTF16_LE ||
          e == STRING_ENCODING_UTF16_BE;
}

bool isUtf32Family(StringEncoding e)
{
   return e == STRING_ENCODING_UTF32 || e == STRING_ENCODING_UTF32_LE ||
          e == STRING_ENCODING_UTF32_BE;
}

// Bytes marked for Unicode_EscapeBuffer: controls, the backslash and everything above 0x7E.
struct EscapeTable {
   int bytes[256] = {};
   EscapeTable()
   {
      for (int c = 0; c < 256; c++) {
         bytes[c] = c < 0x20 || c == '\\' || c >= 0x7F;
      }
   }
};

char *newString(const std::string &s)
{
   auto *out = static_cast<char *>(Util_SafeMalloc(s.size() + 1));
   memcpy(out, s.c_str(), s.size() + 1);
   return out;
}

bool allAscii(const char *p, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      if (static_cast<unsigned char>(p[i]) >= 0x80) {
         return false;
      }
   }
   return true;
}

// The export as bytes followed by a zero unit of the encoding's width, or false.
bool exportBytes(const char *str, StringEncoding encoding, ptrdiff_t lengthInBytes,
                 std::string &out)
{
   encoding = Unicode_ResolveEncoding(encoding);
   size_t length = lengthInBytes < 0 ? strlen(str) : static_cast<size_t>(lengthInBytes);
   switch (encoding) {
   case STRING_ENCODING_UTF16_LE: {
      char *utf16;
      size_t size;
      if (!CodeSet_Utf8ToUtf16le(str, length, &utf16, &size)) {
         // A Unicode string is valid UTF-8 by contract.
         NOT_IMPLEMENTED();
      }
      out.assign(utf16, size);
      free(utf16);
      return true;
   }
   case STRING_ENCODING_US_ASCII:
      if (!allAscii(str, length)) {
         return false;
      }
      out.assign(str, length);
      return true;
   case STRING_ENCODING_UTF8:
      out.assign(str, length);
      return true;
   default:
      return genericToGeneric("UTF-8", str, length, Unicode_EncodingEnumToName(encoding), 0, out);
   }
}

// Converts each string of srcList (count entries, or up to and including its null terminator when
// count is negative); null entries stay null. Null when srcList is null or any conversion fails.
template <typename Convert>
char **convertList(char *const *srcList, ptrdiff_t count, Convert convert)
{
   if (srcList == nullptr) {
      return nullptr;
   }
   if (count < 0) {
      count = 0;
      while (srcList[count] != nullptr) {
         count++;
      }
      count++;
   }
   auto **list = static_cast<char **>(Util_SafeCalloc(static_cast<size_t>(count), sizeof(char *)));
   for (ptrdiff_t i = 0; i < count; i++) {
      if (srcList[i] == nullptr) {
         continue;
      }
      list[i] = convert(srcList[i]);
      if (list[i] == nullptr) {
         for (ptrdiff_t j = 0; j < i; j++) {
            free(list[j]);
         }
         free(list);
         return nullptr;
      }
   }
   return list;
}

} // namespace

extern "C" {

char *UnicodeAllocInternal(const void *buffer, ptrdiff_t lengthInBytes, StringEncoding encoding,
                           bool strict)
{
   if (buffer == nullptr) {
      return nullptr;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   if (lengthInBytes < 0) {
      lengthInBytes = static_cast<ptrdiff_t>(Unicode_LengthInBytes(buffer, encoding));
   }
   const auto *bytes = static_cast<const char *>(buffer);
   size_t size = static_cast<size_t>(lengthInBytes);
   std::string out;
   if (strict) {
      switch (encoding) {
      case STRING_ENCODING_US_ASCII:
      case STRING_ENCODING_UTF8:
         if (!(encoding == STRING_ENCODING_UTF8 ? CodeSet_IsValidUTF8(bytes, size)
                                                : allAscii(bytes, size))) {
            return nullptr;
         }
         out.assign(bytes, size);
         break;
      case STRING_ENCODING_UTF16_LE: {
         char *utf8;
         size_t utf8Size;
         if (!CodeSet_Utf16leToUtf8(bytes, size, &utf8, &utf8Size)) {
            return nullptr;
         }
         return utf8;
      }
      default:
         if (!genericToGeneric(Unicode_EncodingEnumToName(encoding), bytes, size, "UTF-8", 0,
                               out)) {
            return nullptr;
         }
      }
   } else if (!genericToGeneric(Unicode_EncodingEnumToName(encoding), bytes, size, "UTF-8",
                                CSGTG_TRANSLIT, out)) {
      return nullptr;
   }
   return newString(out);
}

char *Unicode_AllocWithLength(const void *buffer, ptrdiff_t lengthInBytes, StringEncoding encoding)
{
   if (buffer == nullptr) {
      return nullptr;
   }
   char *result = UnicodeAllocInternal(buffer, lengthInBytes, encoding, false);
   if (result == nullptr) {
      char *escaped = Unicode_EscapeBuffer(buffer, lengthInBytes, encoding);
      Panic("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n",
            "Unicode_AllocWithLength", escaped != nullptr ? escaped : "(couldn't escape bytes)",
            Unicode_EncodingEnumToName(encoding));
   }
   return result;
}

char **Unicode_AllocList(char *const *srcList, ptrdiff_t count, StringEncoding encoding)
{
   return convertList(srcList, count, [encoding](const char *str) {
      return UnicodeAllocInternal(str, -1, encoding, false);
   });
}

char *Unicode_Duplicate(const char *str)
{
   return Util_SafeStrdup(str);
}

void *UnicodeGetAllocBytesInternal(const char *str, StringEncoding encoding,
                                   ptrdiff_t lengthInBytes, size_t *retLength)
{
   if (str == nullptr) {
      return nullptr;
   }
   std::string out;
   if (!exportBytes(str, encoding, lengthInBytes, out)) {
      return nullptr;
   }
   char *buf;
   vlk::codeset::toNewBuffer(out, &buf, retLength);
   return buf;
}

void *Unicode_GetAllocBytes(const char *str, StringEncoding encoding)
{
   return UnicodeGetAllocBytesInternal(str, encoding, -1, nullptr);
}

void *Unicode_GetAllocBytesWithLength(const char *str, StringEncoding encoding,
                                      ptrdiff_t lengthInBytes)
{
   return UnicodeGetAllocBytesInternal(str, encoding, lengthInBytes, nullptr);
}

char **Unicode_GetAllocList(char *const *srcList, ptrdiff_t count, StringEncoding encoding)
{
   return convertList(srcList, count, [encoding](const char *str) {
      return static_cast<char *>(Unicode_GetAllocBytes(str, encoding));
   });
}

bool Unicode_CopyBytes(void *destBuffer, const char *srcBuffer, size_t maxLengthInBytes,
                       size_t *retLength, StringEncoding encoding)
{
   size_t written = 0;
   bool complete = true;
   auto *dest = static_cast<char *>(destBuffer);
   encoding = Unicode_ResolveEncoding(encoding);
   if (maxLengthInBytes == 0) {
      if (retLength != nullptr) {
         *retLength = 0;
      }
      return srcBuffer == nullptr || *srcBuffer == '\0';
   }
   size_t srcLen = strlen(srcBuffer);
   switch (encoding) {
   case STRING_ENCODING_UTF16_LE: {
      std::string utf16;
      exportBytes(srcBuffer, encoding, -1, utf16);
      if (maxLengthInBytes < 2) {
         complete = utf16.empty();
         break;
      }
      size_t room = (maxLengthInBytes - 2) & ~static_cast<size_t>(1);
      written = utf16.size() < room ? utf16.size() : room;
      complete = written == utf16.size();
      if (!complete && written >= 2) {
         // A high surrogate whose partner was cut goes too.
         unsigned unit = static_cast<unsigned char>(utf16[written - 2]) |
                         (static_cast<unsigned char>(utf16[written - 1]) << 8);
         if (unit >= 0xD800 && unit <= 0xDBFF) {
            written -= 2;
         }
      }
      memcpy(dest, utf16.data(), written);
      dest[written] = '\0';
      dest[written + 1] = '\0';
      break;
   }
   case STRING_ENCODING_US_ASCII:
      if (!allAscii(srcBuffer, srcLen)) {
         complete = false;
         break;
      }
      written = srcLen < maxLengthInBytes - 1 ? srcLen : maxLengthInBytes - 1;
      complete = written == srcLen;
      memcpy(dest, srcBuffer, written);
      dest[written] = '\0';
      break;
   case STRING_ENCODING_UTF8:
      written = srcLen < maxLengthInBytes - 1 ? srcLen : maxLengthInBytes - 1;
      complete = written == srcLen;
      if (!complete) {
         // Back to the start of the character that was cut.
         size_t start = written;
         while (start > 0 && (static_cast<unsigned char>(srcBuffer[start]) & 0xC0) == 0x80) {
            start--;
         }
         written = start;
      }
      memcpy(dest, srcBuffer, written);
      dest[written] = '\0';
      break;
   default: {
      std::string out;
      if (!genericToGeneric("UTF-8", srcBuffer, srcLen, Unicode_EncodingEnumToName(encoding), 0,
                            out)) {
         complete = false;
         break;
      }
      written = out.size() < maxLengthInBytes - 1 ? out.size() : maxLengthInBytes - 1;
      complete = written == out.size();
      memcpy(dest, out.data(), written);
      dest[written] = '\0';
      break;
   }
   }
   if (retLength != nullptr) {
      *retLength = written;
   }
   return complete;
}

size_t Unicode_BytesRequired(const char *str, StringEncoding encoding)
{
   size_t ascii = 0;
   size_t other = 0;
   size_t length = 0;
   for (const char *p = str; *p != '\0'; p++, length++) {
      if (static_cast<unsigned char>(*p) < 0x80) {
         ascii++;
      } else {
         other++;
      }
   }
   size_t chars = ascii + (other + 1) / 2;
   encoding = Unicode_ResolveEncoding(encoding);
   if (encoding == STRING_ENCODING_UTF8) {
      return length + 1;
   }
   if (isUtf16Family(encoding)) {
      return chars * 2 + 20;
   }
   if (isUtf32Family(encoding)) {
      return chars * 4 + 40;
   }
   if (encoding == STRING_ENCODING_US_ASCII || encoding == STRING_ENCODING_ISO_8859_1 ||
       encoding == STRING_ENCODING_WINDOWS_1252) {
      return chars + 10;
   }
   return chars * 7 + 70;
}

bool Unicode_CanGetBytesWithEncoding(const char *str, StringEncoding encoding)
{
   if (str == nullptr) {
      return true;
   }
   void *bytes = Unicode_GetAllocBytes(str, encoding);
   free(bytes);
   return bytes != nullptr;
}

bool UnicodeSanityCheck(const void *buffer, ptrdiff_t lengthInBytes, StringEncoding encoding)
{
   if (Unicode_ResolveEncoding(encoding) != STRING_ENCODING_US_ASCII) {
      return true;
   }
   const auto *p = static_cast<const char *>(buffer);
   size_t n = lengthInBytes < 0 ? strlen(p) : static_cast<size_t>(lengthInBytes);
   return allAscii(p, n);
}

bool Unicode_IsBufferValid(const void *buffer, ptrdiff_t lengthInBytes, StringEncoding encoding)
{
   if (buffer == nullptr) {
      return true;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   const auto *p = static_cast<const char *>(buffer);
   if (encoding == STRING_ENCODING_UTF8) {
      return lengthInBytes < 0 ? CodeSet_IsStringValidUTF8(p)
                               : CodeSet_IsValidUTF8(p, static_cast<size_t>(lengthInBytes));
   }
   if (encoding == STRING_ENCODING_US_ASCII) {
      return UnicodeSanityCheck(buffer, lengthInBytes, encoding);
   }
   if (lengthInBytes < 0) {
      lengthInBytes = static_cast<ptrdiff_t>(Unicode_LengthInBytes(buffer, encoding));
   }
   return CodeSet_Validate(p, static_cast<size_t>(lengthInBytes),
                           Unicode_EncodingEnumToName(encoding));
}

bool Unicode_IsStringValidUTF8(const char *str)
{
   return CodeSet_IsStringValidUTF8(str);
}

size_t Unicode_LengthInBytes(const void *buffer, StringEncoding encoding)
{
   encoding = Unicode_ResolveEncoding(encoding);
   if (isUtf16Family(encoding)) {
      return Unicode_UTF16Strlen(static_cast<const utf16_t *>(buffer)) * 2;
   }
   if (isUtf32Family(encoding)) {
      const auto *p = static_cast<const char *>(buffer);
      size_t n = 0;
      while (memcmp(p + n, "\0\0\0\0", 4) != 0) {
         n += 4;
      }
      return n;
   }
   return strlen(static_cast<const char *>(buffer));
}

UnicodeIndex Unicode_LengthInCodeUnits(const char *str)
{
   return static_cast<UnicodeIndex>(strlen(str));
}

UnicodeIndex Unicode_LengthInCodePoints(const char *str)
{
   return CodeSet_LengthInCodePoints(str);
}

size_t Unicode_UTF16Strlen(const utf16_t *utf16)
{
   // Read unit by unit through memcpy: the buffer need not be aligned.
   const auto *p = reinterpret_cast<const char *>(utf16);
   size_t n = 0;
   for (;; n++) {
      utf16_t unit;
      memcpy(&unit, p + 2 * n, sizeof unit);
      if (unit == 0) {
         return n;
      }
   }
}

utf16_t *Unicode_UTF16Strdup(const utf16_t *utf16)
{
   if (utf16 == nullptr) {
      return nullptr;
   }
   size_t bytes = (Unicode_UTF16Strlen(utf16) + 1) * sizeof(utf16_t);
   auto *copy = static_cast<utf16_t *>(Util_SafeMalloc(bytes));
   memcpy(copy, utf16, bytes);
   return copy;
}

char *Unicode_EscapeBuffer(const void *buffer, ptrdiff_t lengthInBytes, StringEncoding encoding)
{
   static const EscapeTable table;
   if (lengthInBytes < 0) {
      lengthInBytes = static_cast<ptrdiff_t>(Unicode_LengthInBytes(buffer, encoding));
   }
   return Escape_DoString("\\x", table.bytes, buffer, static_cast<size_t>(lengthInBytes), nullptr);
}

} // extern "C"
