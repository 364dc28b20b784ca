// C-string tests, formatting and text operations.

#include "StringUtils.h"

#include "hexDigit.h"
#include "str.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <strings.h>

namespace StringUtils {

namespace {

constexpr int kFormatBufferSize = 10240;
constexpr int kFormatWideBufferSize = 5120;

// One "%d" of sscanf: blanks, a sign and digits, clamped to the int range; false without digits.
bool ReadVersionPart(const char *&p, int &value)
{
   char *end = nullptr;
   const long v = strtol(p, &end, 10);
   if (end == p) {
      return false;
   }
   p = end;
   value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
   return true;
}

void ReadVersion(const std::string &text, int parts[3])
{
   parts[0] = parts[1] = parts[2] = 0;
   const char *p = text.c_str();
   for (int i = 0; i < 3; i++) {
      if (i > 0) {
         if (*p != '.') {
            return;
         }
         p++;
      }
      if (!ReadVersionPart(p, parts[i])) {
         return;
      }
   }
}

} // namespace

void StrCat(char *buffer, const char *text, size_t size)
{
   Str_Strcat(buffer, text, size);
}

const char *StrStrI(const char *text, const char *pattern)
{
   if (text == nullptr || pattern == nullptr || *pattern == '\0') {
      return text;
   }
   for (const char *start = text; *start != '\0'; start++) {
      const char *t = start;
      const char *p = pattern;
      while (*t != '\0' && *p != '\0' &&
             tolower(static_cast<unsigned char>(*t)) == tolower(static_cast<unsigned char>(*p))) {
         t++;
         p++;
      }
      if (*p == '\0') {
         return start;
      }
   }
   return nullptr;
}

int StrCopyN(char *destination, const char *source, int count)
{
   int n = 0;
   while (n < count && source[n] != '\0') {
      destination[n] = source[n];
      n++;
   }
   destination[n] = '\0';
   return n;
}

bool StartsWith(const char *text, const char *prefix, bool caseSensitive)
{
   if (text == nullptr || prefix == nullptr) {
      return false;
   }
   const size_t n = strlen(prefix);
   return (caseSensitive ? strncmp(text, prefix, n) : strncasecmp(text, prefix, n)) == 0;
}

bool EndsWith(const char *text, const char *suffix, bool caseSensitive)
{
   if (text == nullptr || suffix == nullptr) {
      return false;
   }
   const size_t length = strlen(text);
   const size_t n = strlen(suffix);
   if (n > length) {
      return false;
   }
   const char *tail = text + length - n;
   return (caseSensitive ? strncmp(tail, suffix, n) : strncasecmp(tail, suffix, n)) == 0;
}

bool StartsWith(const std::string &text, const std::string &prefix, bool caseSensitive)
{
   return StartsWith(text.c_str(), prefix.c_str(), caseSensitive);
}

bool EndsWith(const std::string &text, const std::string &suffix, bool caseSensitive)
{
   return EndsWith(text.c_str(), suffix.c_str(), caseSensitive);
}

long GetFirstNumber(const std::string &text)
{
   const size_t at = text.find_first_of("0123456789");
   if (at == std::string::npos) {
      return 0;
   }
   return strtol(text.c_str() + at, nullptr, 10);
}

int CompareVersions(const std::string &a, const std::string &b)
{
   int x[3];
   int y[3];
   ReadVersion(a, x);
   ReadVersion(b, y);
   for (int i = 0; i < 3; i++) {
      if (x[i] != y[i]) {
         return x[i] < y[i] ? -1 : 1;
      }
   }
   return 0;
}

int FindInList(const char *text, const std::vector<std::string> &list, bool caseSensitive)
{
   if (text == nullptr) {
      return -1;
   }
   for (size_t i = 0; i < list.size(); i++) {
      const char *element = list[i].c_str();
      if ((caseSensitive ? strcmp(text, element) : strcasecmp(text, element)) == 0) {
         return int(i);
      }
   }
   return -1;
}

int FindInList(const std::string &text, const std::vector<std::string> &list, bool caseSensitive)
{
   return FindInList(text.c_str(), list, caseSensitive);
}

int FormatToBuffer(char *buffer, int size, const char *format, va_list args)
{
   if (buffer == nullptr || size <= 0) {
      return -1;
   }
   const int n = vsnprintf(buffer, size_t(size), format, args);
   if (n < 0) {
      return n;
   }
   return n >= size ? size - 1 : n;
}

int FormatToBuffer(char *buffer, int size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   const int n = FormatToBuffer(buffer, size, format, args);
   va_end(args);
   return n;
}

int FormatToBufferW(wchar_t *buffer, int size, const wchar_t *format, va_list args)
{
   if (buffer == nullptr || size <= 0) {
      return -1;
   }
   const int n = vswprintf(buffer, size_t(size), format, args);
   if (n >= 0) {
      return n;
   }
   // vswprintf answers -1 for a text that did not fit; what it wrote stays, terminated.
   buffer[size - 1] = L'\0';
   return size - 1;
}

int FormatToBufferW(wchar_t *buffer, int size, const wchar_t *format, ...)
{
   va_list args;
   va_start(args, format);
   const int n = FormatToBufferW(buffer, size, format, args);
   va_end(args);
   return n;
}

void Format(std::string &result, const char *format, va_list args)
{
   // Most texts are short: one pass through a small buffer, a second only for longer ones.
   char small[256];
   va_list again;
   va_copy(again, args);
   const int n = vsnprintf(small, sizeof small, format, args);
   if (n < 0) {
      result.clear();
   } else if (size_t(n) < sizeof small) {
      result.assign(small, size_t(n));
   } else {
      const int kept = n < kFormatBufferSize ? n : kFormatBufferSize - 1;
      result.resize(size_t(kept) + 1);
      vsnprintf(&result[0], size_t(kept) + 1, format, again);
      result.resize(size_t(kept));
   }
   va_end(again);
}

std::string Format(const char *format, ...)
{
   std::string result;
   va_list args;
   va_start(args, format);
   Format(result, format, args);
   va_end(args);
   return result;
}

std::wstring FormatW(const wchar_t *format, ...)
{
   wchar_t buffer[kFormatWideBufferSize];
   va_list args;
   va_start(args, format);
   const int n = FormatToBufferW(buffer, kFormatWideBufferSize, format, args);
   va_end(args);
   return std::wstring(buffer, n > 0 ? size_t(wcsnlen(buffer, size_t(n))) : 0);
}

std::string Trim(const std::string &text)
{
   size_t begin = 0;
   size_t end = text.size();
   while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) {
      begin++;
   }
   while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) {
      end--;
   }
   return text.substr(begin, end - begin);
}

int Split(const std::string &text, char delimiter, std::vector<std::string> &parts)
{
   int count = 0;
   size_t start = 0;
   for (;;) {
      const size_t at = text.find(delimiter, start);
      if (at == std::string::npos) {
         parts.push_back(text.substr(start));
         return count + 1;
      }
      parts.push_back(text.substr(start, at - start));
      count++;
      start = at + 1;
   }
}

bool Escape(std::string &text)
{
   if (text.empty()) {
      return false;
   }
   std::string out;
   out.reserve(text.size());
   for (char c : text) {
      switch (c) {
      case '%':
         out += "%25";
         break;
      case '&':
         out += "%26";
         break;
      case '=':
         out += "%3D";
         break;
      default:
         out += c;
      }
   }
   text.swap(out);
   return true;
}

bool DecodeHexEscapes(const std::string &text, char marker, std::string &out)
{
   out.clear();
   out.reserve(text.size());
   for (size_t i = 0; i < text.size(); i++) {
      if (text[i] != marker) {
         out += text[i];
         continue;
      }
      const int high = i + 1 < text.size() ? vlk::hexDigitValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? vlk::hexDigitValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
         return false;
      }
      out += char(high * 16 + low);
      i += 2;
   }
   return true;
}

bool Unescape(std::string &text)
{
   std::string out;
   if (text.empty() || !DecodeHexEscapes(text, '%', out)) {
      return false;
   }
   text.swap(out);
   return true;
}

int HexDump(char *buffer, int size, const void *data, int length, int bytesPerLine, int indent)
{
   if (buffer == nullptr || size <= 0 || (data == nullptr && length != 0) || indent == INT_MIN) {
      return 0;
   }
   const unsigned char *bytes = static_cast<const unsigned char *>(data);
   const int64_t perLine = bytesPerLine > 0 ? bytesPerLine : 1;
   const int64_t total = length > 0 ? length : 0;
   const int64_t absIndent = indent < 0 ? -int64_t(indent) : indent;
   const int64_t lineLength = absIndent + 10 + 4 * perLine;
   const int64_t maxLines = (int64_t(size) - 1) / lineLength;
   const int64_t lines = total == 0 ? 1 : (total + perLine - 1) / perLine;
   static const char kHex[] = "0123456789ABCDEF";

   int64_t at = 0;
   int64_t line = 0;
   for (; line < lines && line < maxLines; line++) {
      const int64_t lineIndent = line == 0 && indent < 0 ? 0 : absIndent;
      const int64_t offset = line * perLine;
      char offsetText[32];
      const int offsetLength =
          snprintf(offsetText, sizeof offsetText, "0x%04llx: ", static_cast<long long>(offset));
      // Offsets past 0xFFFF are wider than the line budget counts: stop rather than overflow.
      if (at + lineIndent + offsetLength + 4 * perLine + 2 > int64_t(size) - 1) {
         break;
      }
      memset(buffer + at, ' ', size_t(lineIndent));
      at += lineIndent;
      memcpy(buffer + at, offsetText, size_t(offsetLength));
      at += offsetLength;
      char *hex = buffer + at;
      char *text = hex + 3 * perLine + 1;
      for (int64_t i = 0; i < perLine; i++) {
         const int64_t index = offset + i;
         if (index < total) {
            const unsigned char b = bytes[index];
            hex[3 * i] = kHex[b >> 4];
            hex[3 * i + 1] = kHex[b & 0xF];
            text[i] = isprint(b) ? char(b) : '.';
         } else {
            hex[3 * i] = ' ';
            hex[3 * i + 1] = ' ';
            text[i] = ' ';
         }
         hex[3 * i + 2] = ' ';
      }
      hex[3 * perLine] = ' ';
      at += 4 * perLine + 1;
      buffer[at++] = '\n';
   }
   const int64_t room = int64_t(size) - at;
   if (line < lines && room > 2) {
      at += snprintf(buffer + at, size_t(room), "%.*s\n", int(room - 2), "BUFFER TOO SMALL");
   } else {
      buffer[at] = '\0';
   }
   return int(at);
}

const char *ShortFunctionName(const char *functionText, char *buffer, int size)
{
   if (functionText == nullptr) {
      functionText = "";
   }
   if (functionText[0] == '@') {
      return functionText + 1;
   }
   if (buffer == nullptr || size < 3) {
      if (buffer != nullptr && size > 0) {
         buffer[0] = '\0';
      }
      return buffer != nullptr ? buffer : "";
   }
   int n = 0;
   for (const char *p = functionText; *p != '\0' && n < size - 2; p++) {
      if (*p == ' ') {
         n = 0;
         continue;
      }
      buffer[n++] = *p;
      if (*p == '(') {
         buffer[n++] = ')';
         break;
      }
   }
   buffer[n] = '\0';
   return buffer;
}

std::string ShortFunctionName(const char *functionText)
{
   char buffer[128];
   return ShortFunctionName(functionText, buffer, sizeof buffer);
}

} // namespace StringUtils
