// Code-point operations on UTF-8 strings: substring, search, comparison, folding, trimming.

#include "../misc/codesetInternal.h"
#include "codeset.h"
#include "str.h"
#include "unicodeCaseFolding.h"
#include "unicodeOperations.h"
#include "util.h"
#include "vlkAssert.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

using CodePoints = std::vector<uint32_t>;

CodePoints decode(const char *function, const char *str)
{
   CodePoints cps;
   const char *p = str;
   const char *end = str + strlen(str);
   while (p < end) {
      uint32_t cp;
      int len = CodeSet_GetUtf8(p, end, &cp);
      if (len == 0) {
         Panic("%s: invalid UTF8 string @ %p\n", function, static_cast<const void *>(str));
      }
      cps.push_back(cp);
      p += len;
   }
   return cps;
}

std::string encode(CodePoints::const_iterator begin, CodePoints::const_iterator end)
{
   std::string out;
   for (auto it = begin; it != end; ++it) {
      vlk::codeset::appendUtf8(out, *it);
   }
   return out;
}

char *newString(const std::string &s)
{
   return Util_SafeStrdup(s.c_str());
}

// [start, end) of a range clamped to n code points.
struct Range {
   size_t start;
   size_t end;
};

Range clamp(size_t n, UnicodeIndex start, UnicodeIndex length)
{
   size_t s = start < 0 ? 0 : static_cast<size_t>(start);
   if (s > n) {
      s = n;
   }
   size_t e =
       length < 0 || static_cast<size_t>(length) > n - s ? n : s + static_cast<size_t>(length);
   return {s, e};
}

void appendUtf16(std::vector<uint16_t> &units, uint32_t cp)
{
   if (cp <= 0xFFFF) {
      units.push_back(static_cast<uint16_t>(cp));
   } else {
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
   }
}

std::vector<uint16_t> toUtf16(const CodePoints &cps, Range r)
{
   std::vector<uint16_t> units;
   units.reserve(r.end - r.start);
   for (size_t i = r.start; i < r.end; i++) {
      appendUtf16(units, cps[i]);
   }
   return units;
}

bool isHigh(uint16_t u)
{
   return u >= 0xD800 && u <= 0xDBFF;
}

bool isLow(uint16_t u)
{
   return u >= 0xDC00 && u <= 0xDFFF;
}

// White space as a two-level table over UTF-16 units: pages 00, 16, 18, 20 and 30.
struct WhiteSpaceTable {
   uint8_t page00[256] = {};
   uint8_t page16[256] = {};
   uint8_t page18[256] = {};
   uint8_t page20[256] = {};
   uint8_t page30[256] = {};
   const uint8_t *pages[256] = {};

   WhiteSpaceTable()
   {
      for (int c = 0x09; c <= 0x0D; c++) {
         page00[c] = 1;
      }
      page00[0x20] = page00[0x85] = page00[0xA0] = 1;
      page16[0x80] = 1;
      page18[0x0E] = 1;
      for (int c = 0x00; c <= 0x0A; c++) {
         page20[c] = 1;
      }
      page20[0x28] = page20[0x29] = page20[0x2F] = page20[0x5F] = 1;
      page30[0x00] = 1;
      pages[0x00] = page00;
      pages[0x16] = page16;
      pages[0x18] = page18;
      pages[0x20] = page20;
      pages[0x30] = page30;
   }

   bool contains(uint32_t cp) const
   {
      if (cp > 0xFFFF) {
         return false;
      }
      const uint8_t *page = pages[cp >> 8];
      return page != nullptr && page[cp & 0xFF] != 0;
   }
};

const WhiteSpaceTable &whiteSpace()
{
   static const WhiteSpaceTable table;
   return table;
}

char *trim(const char *function, const char *str, bool left, bool right)
{
   CodePoints cps = decode(function, str);
   size_t s = 0;
   size_t e = cps.size();
   if (left) {
      while (s < e && whiteSpace().contains(cps[s])) {
         s++;
      }
   }
   if (right) {
      while (e > s && whiteSpace().contains(cps[e - 1])) {
         e--;
      }
   }
   return newString(
       encode(cps.begin() + static_cast<ptrdiff_t>(s), cps.begin() + static_cast<ptrdiff_t>(e)));
}

// Indices i in [lo, hi] at which needle matches haystack, scanned forwards or backwards.
UnicodeIndex find(const char *function, const char *str, UnicodeIndex strStart,
                  UnicodeIndex strLength, const char *strToFind, UnicodeIndex findStart,
                  UnicodeIndex findLength, bool last)
{
   CodePoints hay = decode(function, str);
   CodePoints needle = decode(function, strToFind);
   Range h = clamp(hay.size(), strStart, strLength);
   Range n = clamp(needle.size(), findStart, findLength);
   size_t hLen = h.end - h.start;
   size_t nLen = n.end - n.start;
   if (hLen < nLen) {
      return -1;
   }
   if (nLen == 0) {
      return static_cast<UnicodeIndex>(h.start);
   }
   auto matchesAt = [&](size_t i) {
      return memcmp(&hay[i], &needle[n.start], nLen * sizeof(uint32_t)) == 0;
   };
   if (last) {
      for (size_t i = h.end - nLen + 1; i-- > h.start;) {
         if (matchesAt(i)) {
            return static_cast<UnicodeIndex>(i);
         }
      }
   } else {
      for (size_t i = h.start; i + nLen <= h.end; i++) {
         if (matchesAt(i)) {
            return static_cast<UnicodeIndex>(i);
         }
      }
   }
   return -1;
}

} // namespace

extern "C" {

char *Unicode_Substr(const char *str, UnicodeIndex start, UnicodeIndex length)
{
   CodePoints cps = decode("Unicode_Substr", str);
   Range r = clamp(cps.size(), start, length);
   return newString(encode(cps.begin() + static_cast<ptrdiff_t>(r.start),
                           cps.begin() + static_cast<ptrdiff_t>(r.end)));
}

UnicodeIndex Unicode_FindSubstrInRange(const char *str, UnicodeIndex strStart,
                                       UnicodeIndex strLength, const char *strToFind,
                                       UnicodeIndex strToFindStart, UnicodeIndex strToFindLength)
{
   return find("Unicode_FindSubstrInRange", str, strStart, strLength, strToFind, strToFindStart,
               strToFindLength, false);
}

UnicodeIndex Unicode_FindLastSubstrInRange(const char *str, UnicodeIndex strStart,
                                           UnicodeIndex strLength, const char *strToFind,
                                           UnicodeIndex strToFindStart,
                                           UnicodeIndex strToFindLength)
{
   return find("Unicode_FindLastSubstrInRange", str, strStart, strLength, strToFind, strToFindStart,
               strToFindLength, true);
}

int Unicode_CompareRange(const char *str1, UnicodeIndex str1Start, UnicodeIndex str1Length,
                         const char *str2, UnicodeIndex str2Start, UnicodeIndex str2Length,
                         bool ignoreCase)
{
   CodePoints cps1 = decode("Unicode_CompareRange", str1);
   CodePoints cps2 = decode("Unicode_CompareRange", str2);
   std::vector<uint16_t> a = toUtf16(cps1, clamp(cps1.size(), str1Start, str1Length));
   std::vector<uint16_t> b = toUtf16(cps2, clamp(cps2.size(), str2Start, str2Length));
   size_t i = 0;
   for (;; i++) {
      if (i == a.size() || i == b.size()) {
         if (a.size() == b.size()) {
            return 0;
         }
         return i == a.size() ? -1 : 1;
      }
      uint16_t ua = ignoreCase ? vlk::unicode::simpleCaseFold(a[i]) : a[i];
      uint16_t ub = ignoreCase ? vlk::unicode::simpleCaseFold(b[i]) : b[i];
      if (ua != ub) {
         // A paired surrogate compares as its whole code point, so that the order is code-point
         // order: supplementary characters sort above the whole Basic Multilingual Plane.
         auto value = [](const std::vector<uint16_t> &s, size_t at, uint16_t unit) -> uint32_t {
            if (isHigh(unit) && at + 1 < s.size() && isLow(s[at + 1])) {
               return 0x10000 + ((unit - 0xD800u) << 10) + (s[at + 1] - 0xDC00u);
            }
            return unit;
         };
         uint32_t va = value(a, i, ua);
         uint32_t vb = value(b, i, ub);
         return va < vb ? -1 : 1;
      }
   }
}

char *Unicode_ReplaceRange(const char *destination, UnicodeIndex destinationStart,
                           UnicodeIndex destinationLength, const char *source,
                           UnicodeIndex sourceStart, UnicodeIndex sourceLength)
{
   CodePoints dst = decode("Unicode_ReplaceRange", destination);
   CodePoints src = decode("Unicode_ReplaceRange", source);
   Range d = clamp(dst.size(), destinationStart, destinationLength);
   Range s = clamp(src.size(), sourceStart, sourceLength);
   auto at = [](const CodePoints &c, size_t i) { return c.begin() + static_cast<ptrdiff_t>(i); };
   std::string out = encode(dst.begin(), at(dst, d.start));
   out += encode(at(src, s.start), at(src, s.end));
   out += encode(at(dst, d.end), dst.end());
   return newString(out);
}

utf16_t UnicodeSimpleCaseFold(utf16_t unit)
{
   return vlk::unicode::simpleCaseFold(unit);
}

char *Unicode_FoldCase(const char *str)
{
   CodePoints cps = decode("Unicode_FoldCase", str);
   std::string out;
   for (uint32_t cp : cps) {
      // Supplementary characters are surrogate pairs, which the table leaves alone.
      vlk::codeset::appendUtf8(
          out, cp <= 0xFFFF ? vlk::unicode::simpleCaseFold(static_cast<uint16_t>(cp)) : cp);
   }
   return newString(out);
}

char *Unicode_Trim(const char *str)
{
   return trim("Unicode_Trim", str, true, true);
}

char *Unicode_TrimLeft(const char *str)
{
   return trim("Unicode_TrimLeft", str, true, false);
}

char *Unicode_TrimRight(const char *str)
{
   return trim("Unicode_TrimRight", str, false, true);
}

char *Unicode_Format(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *out = Str_Vasprintf(nullptr, fmt, args);
   va_end(args);
   return out;
}

char *Unicode_Join(const char *first, ...)
{
   if (first == nullptr) {
      return nullptr;
   }
   std::string out = first;
   va_list args;
   va_start(args, first);
   for (const char *next = va_arg(args, const char *); next != nullptr;
        next = va_arg(args, const char *)) {
      out += next;
   }
   va_end(args);
   return newString(out);
}

} // extern "C"
