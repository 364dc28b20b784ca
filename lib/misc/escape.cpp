// Byte escaping, shell and regular-expression quoting, C-style unescaping.

#include "escape.h"
#include "hexDigit.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The result as a new malloc'ed string; null when memory cannot be had.
char *release(const std::string &out, size_t *sizeOut)
{
   auto *s = static_cast<char *>(malloc(out.size() + 1));
   if (s == nullptr) {
      return nullptr;
   }
   memcpy(s, out.data(), out.size());
   s[out.size()] = '\0';
   if (sizeOut != nullptr) {
      *sizeOut = out.size();
   }
   return s;
}

void undo(char escByte, const void *bufIn, size_t sizeIn, std::string &out)
{
   const auto *in = static_cast<const unsigned char *>(bufIn);
   out.reserve(sizeIn);
   enum { Normal, FirstDigit, SecondDigit } state = Normal;
   int high = 0;
   for (size_t i = 0; i < sizeIn; i++) {
      unsigned char c = in[i];
      switch (state) {
      case Normal:
         if (c == static_cast<unsigned char>(escByte)) {
            state = FirstDigit;
         } else {
            out.push_back(static_cast<char>(c));
         }
         break;
      case FirstDigit:
         high = vlk::hexDigitValue(static_cast<char>(c));
         if (high >= 0) {
            state = SecondDigit;
         } else {
            out.push_back(escByte);
            out.push_back(static_cast<char>(c));
            state = Normal;
         }
         break;
      case SecondDigit: {
         int low = vlk::hexDigitValue(static_cast<char>(c));
         if (low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
         } else {
            out.push_back(escByte);
            out.push_back(in[i - 1]);
            out.push_back(static_cast<char>(c));
         }
         state = Normal;
         break;
      }
      }
   }
   if (state == FirstDigit) {
      out.push_back(escByte);
   } else if (state == SecondDigit) {
      out.push_back(escByte);
      out.push_back(static_cast<char>(in[sizeIn - 1]));
   }
}

// Each byte listed in special is preceded by a backslash.
char *backslashBefore(const char *special, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const auto *in = static_cast<const char *>(bufIn);
   std::string out;
   out.reserve(sizeIn + sizeIn / 8);
   for (size_t i = 0; i < sizeIn; i++) {
      if (in[i] != '\0' && strchr(special, in[i]) != nullptr) {
         out.push_back('\\');
      }
      out.push_back(in[i]);
   }
   return release(out, sizeOut);
}

} // namespace

extern "C" {

char *Escape_DoString(const char *escStr, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                      size_t *sizeOut)
{
   try {
      const auto *in = static_cast<const unsigned char *>(bufIn);
      std::string out;
      out.reserve(sizeIn);
      for (size_t i = 0; i < sizeIn; i++) {
         unsigned char c = in[i];
         if (bytesToEsc[c] != 0) {
            out += escStr;
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 0xF]);
         } else {
            out.push_back(static_cast<char>(c));
         }
      }
      return release(out, sizeOut);
   } catch (const std::bad_alloc &) {
      return nullptr;
   }
}

char *Escape_Do(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                size_t *sizeOut)
{
   const char escStr[2] = {escByte, '\0'};
   return Escape_DoString(escStr, bytesToEsc, bufIn, sizeIn, sizeOut);
}

char *Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   try {
      std::string out;
      undo(escByte, bufIn, sizeIn, out);
      return release(out, sizeOut);
   } catch (const std::bad_alloc &) {
      return nullptr;
   }
}

bool Escape_UndoFixed(char escByte, const void *bufIn, size_t sizeIn, void *bufOut,
                      size_t bufOutSize)
{
   try {
      std::string out;
      undo(escByte, bufIn, sizeIn, out);
      if (out.size() >= bufOutSize) {
         return false;
      }
      memcpy(bufOut, out.c_str(), out.size() + 1);
      return true;
   } catch (const std::bad_alloc &) {
      return false;
   }
}

char *Escape_AnsiToUnix(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   try {
      const auto *in = static_cast<const char *>(bufIn);
      std::string out;
      out.reserve(sizeIn);
      for (size_t i = 0; i < sizeIn; i++) {
         if (in[i] == '\r' && i + 1 < sizeIn && in[i + 1] == '\n') {
            continue;
         }
         out.push_back(in[i]);
      }
      return release(out, sizeOut);
   } catch (const std::bad_alloc &) {
      return nullptr;
   }
}

char *Escape_Sh(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   try {
      const auto *in = static_cast<const char *>(bufIn);
      std::string out;
      out.reserve(sizeIn + 2);
      out.push_back('\'');
      for (size_t i = 0; i < sizeIn; i++) {
         if (in[i] == '\'') {
            out += "'\"'\"'";
         } else {
            out.push_back(in[i]);
         }
      }
      out.push_back('\'');
      return release(out, sizeOut);
   } catch (const std::bad_alloc &) {
      return nullptr;
   }
}

char *Escape_BRE(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   try {
      return backslashBefore("$*.[\\]^", bufIn, sizeIn, sizeOut);
   } catch (const std::bad_alloc &) {
      return nullptr;
   }
}

const char *Escape_Strchr(char escByte, const char *str, char c)
{
   bool escaped = false;
   for (const char *p = str; *p != '\0'; p++) {
      if (escaped) {
         escaped = false;
      } else if (*p == c) {
         return p;
      } else if (*p == escByte) {
         escaped = true;
      }
   }
   return nullptr;
}

char *Escape_Unescape(char escByte, const char *bufIn)
{
   try {
      std::string out;
      bool escaped = false;
      for (const char *p = bufIn; *p != '\0'; p++) {
         if (!escaped && *p == escByte) {
            escaped = true;
            continue;
         }
         escaped = false;
         out.push_back(*p);
      }
      return release(out, nullptr);
   } catch (const std::bad_alloc &) {
      return nullptr;
   }
}

size_t Escape_UnescapeCString(char *buf)
{
   size_t read = 0;
   size_t written = 0;
   while (buf[read] != '\0') {
      if (buf[read] == '\\') {
         char next = buf[read + 1];
         if (next == 'n') {
            buf[written++] = '\n';
            read += 2;
            continue;
         }
         if (next == '\\') {
            buf[written++] = '\\';
            read += 2;
            continue;
         }
         if (next >= '0' && next <= '7') {
            unsigned value = 0;
            size_t digits = 0;
            read++;
            while (digits < 3 && buf[read] >= '0' && buf[read] <= '7') {
               value = value * 8 + static_cast<unsigned>(buf[read] - '0');
               read++;
               digits++;
            }
            buf[written++] = static_cast<char>(value & 0xFF);
            continue;
         }
      }
      buf[written++] = buf[read++];
   }
   buf[written] = '\0';
   return written;
}

char *Escape_Comma(const char *string)
{
   if (string == nullptr) {
      return nullptr;
   }
   try {
      return backslashBefore(",\\", string, strlen(string), nullptr);
   } catch (const std::bad_alloc &) {
      return nullptr;
   }
}

} // extern "C"
