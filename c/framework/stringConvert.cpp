// Conversions between multibyte (current locale), wide and UTF-16 text.

#include "StringUtils.h"

#include <cstdlib>
#include <cwchar>

namespace StringUtils {

int ConvertToWide(const char *text, wchar_t **result)
{
   *result = nullptr;
   if (text == nullptr) {
      text = "";
   }
   mbstate_t state{};
   const char *source = text;
   const size_t n = mbsrtowcs(nullptr, &source, 0, &state);
   if (n == size_t(-1)) {
      return kConvertNoTranslation;
   }
   wchar_t *wide = static_cast<wchar_t *>(calloc(n + 1, sizeof(wchar_t)));
   if (wide == nullptr) {
      return kConvertNoMemory;
   }
   state = mbstate_t{};
   source = text;
   mbsrtowcs(wide, &source, n + 1, &state);
   *result = wide;
   return kConvertOk;
}

int ConvertToMultiByte(const wchar_t *text, char **result)
{
   *result = nullptr;
   if (text == nullptr) {
      text = L"";
   }
   mbstate_t state{};
   const wchar_t *source = text;
   const size_t n = wcsrtombs(nullptr, &source, 0, &state);
   if (n == size_t(-1)) {
      return kConvertNoTranslation;
   }
   char *narrow = static_cast<char *>(calloc(n + 1, 1));
   if (narrow == nullptr) {
      return kConvertNoMemory;
   }
   state = mbstate_t{};
   source = text;
   wcsrtombs(narrow, &source, n + 1, &state);
   *result = narrow;
   return kConvertOk;
}

std::wstring ToWide(const std::string &text)
{
   wchar_t *wide = nullptr;
   if (ConvertToWide(text.c_str(), &wide) != kConvertOk) {
      return std::wstring();
   }
   std::wstring result(wide);
   free(wide);
   return result;
}

std::string ToNarrow(const std::wstring &text)
{
   char *narrow = nullptr;
   if (ConvertToMultiByte(text.c_str(), &narrow) != kConvertOk) {
      return std::string();
   }
   std::string result(narrow);
   free(narrow);
   return result;
}

std::string Utf16ToNarrow(const std::u16string &text)
{
   std::wstring wide;
   wide.reserve(text.size());
   for (char16_t unit : text) {
      wide += wchar_t(unit);
   }
   return ToNarrow(wide);
}

std::u16string NarrowToUtf16(const std::string &text)
{
   const std::wstring wide = ToWide(text);
   std::u16string result;
   result.reserve(wide.size());
   for (wchar_t c : wide) {
      result += char16_t(uint32_t(c) & 0xFFFF);
   }
   return result;
}

} // namespace StringUtils
