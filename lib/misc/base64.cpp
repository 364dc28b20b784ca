// Base64 encoding and decoding (RFC 4648, standard alphabet).

#include "base64.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

constexpr int8_t kIllegal = -1;
constexpr int8_t kWhiteSpace = -2;
constexpr int8_t kEnd = -3;

constexpr char kWhiteSpaceChars[] = "\t\n\v\f\r ";

struct DecodeTable {
   int8_t value[256];
};

constexpr DecodeTable makeDecodeTable()
{
   DecodeTable t{};
   for (int i = 0; i < 256; i++) {
      t.value[i] = kIllegal;
   }
   for (int i = 0; i < 64; i++) {
      t.value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
   }
   for (const char *p = kWhiteSpaceChars; *p != '\0'; p++) {
      t.value[static_cast<unsigned char>(*p)] = kWhiteSpace;
   }
   t.value[static_cast<unsigned char>(kPad)] = kEnd;
   t.value[0] = kEnd;
   return t;
}

constexpr DecodeTable kDecode = makeDecodeTable();

bool decode(const char *src, size_t inSize, uint8_t *target, size_t targSize, size_t *dataLength)
{
   uint32_t bits = 0;
   int numBits = 0;
   size_t n = 0;
   *dataLength = 0;
   for (size_t i = 0; i < inSize; i++) {
      // Whole groups of four alphabet characters with room for their three bytes go at once;
      // the result is the same as character by character.
      while (numBits == 0 && inSize - i >= 4 && targSize - n >= 3) {
         // Read one by one: a NUL ends a text whose size is not known.
         const auto *g = reinterpret_cast<const unsigned char *>(src + i);
         int8_t a, b, c, d;
         if ((a = kDecode.value[g[0]]) < 0 || (b = kDecode.value[g[1]]) < 0 ||
             (c = kDecode.value[g[2]]) < 0 || (d = kDecode.value[g[3]]) < 0) {
            break;
         }
         uint32_t group = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                          (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
         target[n] = static_cast<uint8_t>(group >> 16);
         target[n + 1] = static_cast<uint8_t>(group >> 8);
         target[n + 2] = static_cast<uint8_t>(group);
         n += 3;
         i += 4;
      }
      if (i == inSize) {
         break;
      }
      int8_t v = kDecode.value[static_cast<unsigned char>(src[i])];
      if (v == kEnd) {
         break;
      }
      if (v == kWhiteSpace) {
         continue;
      }
      if (v == kIllegal || n >= targSize) {
         return false;
      }
      bits = (bits << 6) | static_cast<uint32_t>(v);
      numBits += 6;
      if (numBits >= 8) {
         numBits -= 8;
         target[n++] = static_cast<uint8_t>(bits >> numBits);
         bits &= (1u << numBits) - 1;
      }
   }
   *dataLength = n;
   return true;
}

} // namespace

extern "C" {

bool Base64_Encode(const uint8_t *src, size_t srcLength, char *target, size_t targSize,
                   size_t *dataLength)
{
   if (dataLength != nullptr) {
      *dataLength = 0;
   }
   if (srcLength > SIZE_MAX - 2 || targSize == 0 || (targSize - 1) / 4 < (srcLength + 2) / 3) {
      return false;
   }
   char *out = target;
   size_t i = 0;
   for (; i + 3 <= srcLength; i += 3) {
      uint32_t group = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
      *out++ = kAlphabet[group >> 18];
      *out++ = kAlphabet[(group >> 12) & 0x3F];
      *out++ = kAlphabet[(group >> 6) & 0x3F];
      *out++ = kAlphabet[group & 0x3F];
   }
   if (i < srcLength) {
      uint32_t group = src[i] << 16;
      if (i + 1 < srcLength) {
         group |= src[i + 1] << 8;
      }
      *out++ = kAlphabet[group >> 18];
      *out++ = kAlphabet[(group >> 12) & 0x3F];
      *out++ = i + 1 < srcLength ? kAlphabet[(group >> 6) & 0x3F] : kPad;
      *out++ = kPad;
   }
   *out = '\0';
   if (dataLength != nullptr) {
      *dataLength = static_cast<size_t>(out - target);
   }
   return true;
}

bool Base64_Decode(const char *src, uint8_t *target, size_t targSize, size_t *dataLength)
{
   return decode(src, SIZE_MAX, target, targSize, dataLength);
}

bool Base64_ChunkDecode(const char *src, size_t inSize, uint8_t *target, size_t targSize,
                        size_t *dataLength)
{
   return decode(src, inSize, target, targSize, dataLength);
}

bool Base64_ValidEncoding(const char *src, size_t srcLength)
{
   for (size_t i = 0; i < srcLength; i++) {
      auto c = static_cast<unsigned char>(src[i]);
      if (kDecode.value[c] < 0 && c != kPad) {
         return false;
      }
   }
   return true;
}

size_t Base64_EncodedLength(const uint8_t *, size_t srcLength)
{
   return ((srcLength + 2) / 3) * 4 + 1;
}

size_t Base64_DecodedLength(const char *src, size_t srcLength)
{
   size_t length = (srcLength / 4) * 3;
   if (srcLength >= 4 && src[srcLength - 1] == kPad) {
      length--;
      if (src[srcLength - 2] == kPad) {
         length--;
      }
   }
   return length;
}

bool Base64_EasyEncode(const uint8_t *src, size_t srcLength, char **target)
{
   *target = nullptr;
   if (srcLength > (SIZE_MAX - 1) / 4 * 3 - 2) {
      return false;
   }
   size_t size = Base64_EncodedLength(src, srcLength);
   auto *text = static_cast<char *>(malloc(size));
   if (text == nullptr) {
      return false;
   }
   if (!Base64_Encode(src, srcLength, text, size, nullptr)) {
      free(text);
      return false;
   }
   *target = text;
   return true;
}

bool Base64_EasyDecode(const char *src, uint8_t **target, size_t *targSize)
{
   *target = nullptr;
   *targSize = 0;
   size_t size = Base64_DecodedLength(src, strlen(src));
   // One spare byte keeps the buffer non-null for an empty result.
   auto *data = static_cast<uint8_t *>(malloc(size + 1));
   if (data == nullptr) {
      return false;
   }
   size_t length;
   if (!Base64_Decode(src, data, size, &length)) {
      free(data);
      return false;
   }
   *target = data;
   *targSize = length;
   return true;
}

bool Base64_DecodeFixed(const char *src, char *outBuf, size_t outBufSize)
{
   // Decoded aside first, so that a failure leaves outBuf untouched.
   auto *data = static_cast<uint8_t *>(malloc(outBufSize + 1));
   if (data == nullptr) {
      return false;
   }
   size_t length;
   bool ok = Base64_Decode(src, data, outBufSize, &length);
   if (ok) {
      memcpy(outBuf, data, length);
   }
   free(data);
   return ok;
}

} // extern "C"
