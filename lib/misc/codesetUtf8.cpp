// UTF-8 walking and validation, UTF-32 from and to UTF-8.

#include "codeset.h"
#include "codesetInternal.h"
#include "util.h"

#include <cstring>

namespace {

// The UTF-8 automaton of Bjoern Hoehrmann: byte classes, then 9 states x 16 classes. State 0
// accepts, state 1 rejects; overlong forms, surrogates and values above U+10FFFF are rejected.
constexpr uint8_t kAccept = 0;
constexpr uint8_t kReject = 1;

// clang-format off
constexpr uint8_t kByteClass[256] = {
   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, // 00
   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, // 10
   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, // 20
   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, // 30
   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, // 40
   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, // 50
   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, // 60
   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, // 70
   1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1, // 80
   9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9, // 90
   7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7, // A0
   7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7, // B0
   8,  8,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2, // C0
   2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2, // D0
   10, 3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  3,  4,  3,  3, // E0
   11, 6,  6,  6,  5,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8, // F0
};

constexpr uint8_t kTransition[9][16] = {
   {0, 1, 2, 3, 5, 8, 7, 1, 1, 1, 4, 6, 1, 1, 1, 1}, // 0: accept
   {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, // 1: reject
   {1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1}, // 2: one continuation left
   {1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1}, // 3: two left
   {1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1}, // 4: after E0, A0-BF next
   {1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1}, // 5: after ED, 80-9F next
   {1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1}, // 6: after F0, 90-BF next
   {1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1}, // 7: after F1-F3
   {1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, // 8: after F4, 80-8F next
};
// clang-format on

// Walks size bytes; with stopAtNul a zero byte rejects.
bool validUtf8(const unsigned char *p, size_t size, bool rejectNul)
{
   uint8_t state = kAccept;
   size_t i = 0;
   while (i < size) {
      // Runs of ASCII between characters are taken eight bytes at a time.
      if (state == kAccept) {
         while (i + 8 <= size) {
            uint64_t word;
            memcpy(&word, p + i, sizeof word);
            constexpr uint64_t kHigh = 0x8080808080808080ull;
            constexpr uint64_t kLow = 0x0101010101010101ull;
            if ((word & kHigh) != 0 || (rejectNul && ((word - kLow) & ~word & kHigh) != 0)) {
               break;
            }
            i += 8;
         }
         if (i == size) {
            break;
         }
      }
      unsigned char c = p[i++];
      if (rejectNul && c == 0) {
         return false;
      }
      state = kTransition[state][kByteClass[c]];
      if (state == kReject) {
         return false;
      }
   }
   return state == kAccept;
}

} // namespace

extern "C" {

bool CodeSet_IsStringValidUTF8(const char *string)
{
   return validUtf8(reinterpret_cast<const unsigned char *>(string), strlen(string), false);
}

bool CodeSet_IsValidUTF8(const char *buf, size_t size)
{
   return validUtf8(reinterpret_cast<const unsigned char *>(buf), size, false);
}

bool CodeSet_IsValidUTF8String(const char *buf, size_t size)
{
   return validUtf8(reinterpret_cast<const unsigned char *>(buf), size, true);
}

int CodeSet_GetUtf8(const char *p, const char *end, uint32_t *uchar)
{
   if (p >= end) {
      return 0;
   }
   const auto *s = reinterpret_cast<const unsigned char *>(p);
   unsigned char lead = s[0];
   if (lead < 0x80) {
      if (uchar != nullptr) {
         *uchar = lead;
      }
      return 1;
   }
   int len;
   uint32_t value;
   uint32_t minimum;
   if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
      value = lead & 0x1F;
      minimum = 0x80;
   } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      value = lead & 0x0F;
      minimum = 0x800;
   } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      value = lead & 0x07;
      minimum = 0x10000;
   } else {
      return 0;
   }
   if (end - p < len) {
      return 0;
   }
   for (int i = 1; i < len; i++) {
      if ((s[i] & 0xC0) != 0x80) {
         return 0;
      }
      value = (value << 6) | (s[i] & 0x3F);
   }
   if (value < minimum) {
      return 0;
   }
   if (uchar != nullptr) {
      *uchar = value;
   }
   return len;
}

int CodeSet_LengthInCodePoints(const char *utf8)
{
   const char *p = utf8;
   const char *end = utf8 + strlen(utf8);
   int count = 0;
   while (p < end) {
      int len = CodeSet_GetUtf8(p, end, nullptr);
      if (len == 0) {
         return -1;
      }
      p += len;
      count++;
   }
   return count;
}

int CodeSet_CodePointOffsetToByteOffset(const char *utf8, int codePointOffset)
{
   if (codePointOffset < 0) {
      return -1;
   }
   const char *p = utf8;
   const char *end = utf8 + strlen(utf8);
   for (int i = 0; i < codePointOffset; i++) {
      if (p >= end) {
         return -1;
      }
      int len = CodeSet_GetUtf8(p, end, nullptr);
      if (len == 0) {
         return -1;
      }
      p += len;
   }
   // The rest of the string must be valid too.
   for (const char *q = p; q < end;) {
      int len = CodeSet_GetUtf8(q, end, nullptr);
      if (len == 0) {
         return -1;
      }
      q += len;
   }
   return static_cast<int>(p - utf8);
}

bool CodeSet_UTF8ToUTF32(const char *utf8, uint32_t **utf32)
{
   if (utf8 == nullptr) {
      *utf32 = nullptr;
      return true;
   }
   int count = CodeSet_LengthInCodePoints(utf8);
   if (count < 0) {
      *utf32 = nullptr;
      return false;
   }
   auto *out =
       static_cast<uint32_t *>(Util_SafeCalloc(static_cast<size_t>(count) + 1, sizeof(uint32_t)));
   const char *p = utf8;
   const char *end = utf8 + strlen(utf8);
   for (int i = 0; i < count; i++) {
      p += CodeSet_GetUtf8(p, end, &out[i]);
   }
   out[count] = 0;
   *utf32 = out;
   return true;
}

bool CodeSet_UTF32ToUTF8(const uint32_t *utf32, char **utf8)
{
   if (utf32 == nullptr) {
      *utf8 = nullptr;
      return true;
   }
   std::string out;
   for (const uint32_t *p = utf32; *p != 0; p++) {
      if (*p > 0x10FFFF) {
         *utf8 = nullptr;
         return false;
      }
      vlk::codeset::appendUtf8(out, *p);
   }
   *utf8 = Util_SafeStrdup(out.c_str());
   return true;
}

} // extern "C"
