// The framework's text helpers on arbitrary input; the first byte picks the helper. Each case
// checks what must hold for any input (round trips, symmetry, bounds) besides surviving it.
// Output buffers are allocated to their exact size, so the address sanitizer sees any overrun.

#include "ProcessUtils.h"
#include "StringUtils.h"

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace StringUtils;

// Reads little-endian integers off the front of the input; zeros once it runs out.
struct Input {
   const uint8_t *data;
   size_t size;
   // The first byte taken is the lowest: 34 12 read with bytes = 2 gives 0x1234. If the input ends
   // early, the missing high bytes stay zero. bytes may be at most 4, as a wider shift of a
   // uint32_t is undefined.
   uint32_t Take(int bytes)
   {
      uint32_t v = 0;
      for (int i = 0; i < bytes && size > 0; i++, data++, size--) {
         v |= uint32_t(*data) << (8 * i);
      }
      return v;
   }
   std::string Rest() const { return std::string(reinterpret_cast<const char *>(data), size); }
};

void Check(bool condition)
{
   if (!condition) {
      abort();
   }
}

void Escapes(const std::string &text)
{
   std::string unescaped = text;
   if (Unescape(unescaped)) {
      std::string again = unescaped;
      // Escape answers false for an empty string, as checked below, so only a non-empty result
      // goes round again. The comparison is with the unescaped form, not with text, so Escape is
      // free to spell a character differently from the input.
      if (!again.empty()) {
         Check(Escape(again));
         Check(Unescape(again));
         Check(again == unescaped);
      }
   } else {
      // A refused Unescape must leave the string it works on in place unchanged.
      Check(unescaped == text);
   }
   std::string escaped = text;
   Check(Escape(escaped) == !text.empty());
   if (!text.empty()) {
      Check(Unescape(escaped) && escaped == text);
   }
}

void Sizes(const std::string &text)
{
   const int64_t size = ParseSize(text.c_str());
   const int32_t size32 = ParseSize32(text.c_str());
   // The 32-bit form must clamp, not truncate: a size of 3000000000 has to come back as
   // 2147483647.
   Check(size32 == (size > INT32_MAX ? INT32_MAX : size < INT32_MIN ? INT32_MIN : size));
   GetFirstNumber(text);
   GetLogLevel(text.c_str(), 9);
}

void Versions(const std::string &text)
{
   const size_t cut = text.find('|');
   // Without a '|' cut is npos, so a is the whole text and b is empty.
   const std::string a = text.substr(0, cut);
   const std::string b = cut == std::string::npos ? std::string() : text.substr(cut + 1);
   // Swapping the arguments must give the exact negative, so both answers need the same magnitude
   // as well as opposite signs.
   Check(CompareVersions(a, b) == -CompareVersions(b, a));
   Check(CompareVersions(a, a) == 0);
}

void ShortNames(Input in)
{
   const int size = int(in.Take(1));
   const std::string text = in.Rest();
   std::unique_ptr<char[]> buffer(new char[size_t(size > 0 ? size : 1)]);
   const char *result = ShortFunctionName(text.c_str(), size > 0 ? buffer.get() : nullptr, size);
   if (text.empty() || text[0] != '@') {
      // At most size - 2 characters are copied; a "(" among them brings its ")".
      Check(size < 3 || strlen(result) <= size_t(size - 1));
   }
}

void Dumps(Input in)
{
   const int size = int(in.Take(2) % 4097);
   const int bytesPerLine = int(int16_t(in.Take(2)));
   const int indent = int(in.Take(4));
   // Measured after the three Take calls, so the parameter bytes are not part of the dumped data.
   const int length = int(in.size);
   std::unique_ptr<char[]> buffer(new char[size_t(size > 0 ? size : 1)]);
   // An indent of 128 is a multiple of 64 and becomes INT_MIN; 130 is passed as it is, and the
   // others stay within -199 to 199.
   const int n = HexDump(size > 0 ? buffer.get() : nullptr, size, in.data, length, bytesPerLine,
                         indent % 64 == 0 ? INT_MIN : indent % 200);
   // A refused call (answer 0) may leave the buffer untouched.
   Check(n >= 0 && (n == 0 || (n < size && buffer[size_t(n)] == '\0')));
}

void Conversions(const std::string &text)
{
   // Cut at the first NUL, because the converted strings end there and could not equal a longer
   // text.
   const std::string cText = text.c_str();
   wchar_t *wide = nullptr;
   if (ConvertToWide(cText.c_str(), &wide) == kConvertOk) {
      char *back = nullptr;
      Check(ConvertToMultiByte(wide, &back) == kConvertOk);
      Check(cText == back);
      free(back);
      size_t length = 0;
      wchar_t *other = MultiByteToWideStr(cText.c_str(), &length);
      Check(other != nullptr && length == wcslen(wide) && wcscmp(other, wide) == 0);
      free(other);
   } else {
      Check(wide == nullptr);
      // The 7 is a marker: a failed conversion must not write to length.
      size_t length = 7;
      Check(MultiByteToWideStr(cText.c_str(), &length) == nullptr && length == 7);
   }
   free(wide);
   Utf16ToNarrow(NarrowToUtf16(text));
}

void Splits(Input in)
{
   const char delimiter = char(in.Take(1));
   const std::string text = in.Rest();
   std::vector<std::string> parts;
   const int n = Split(text, delimiter, parts);
   // Even an empty text must give one part, which also makes parts[0] below valid.
   Check(n == int(parts.size()) && n >= 1);
   std::string joined = parts[0];
   for (size_t i = 1; i < parts.size(); i++) {
      joined += delimiter + parts[i];
   }
   // Holds only if empty parts are kept: "a,,b" must split into "a", "" and "b".
   Check(joined == text);
}

void Numbers(Input in)
{
   uint64_t bits = uint64_t(in.Take(4)) | uint64_t(in.Take(4)) << 32;
   double value;
   // Copying raw bits also yields NaN, infinities and huge values. The largest double has 309
   // digits before the point in fixed notation, so the 128-character bound fails if it is written
   // out in full.
   memcpy(&value, &bits, sizeof value);
   const int precision = int(int8_t(in.Take(1)));
   Check(FormatDuration(precision, value).size() < 128);
   Check(FormatByteSize(precision, value).size() < 128);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // As a static it is set once, on the first input and before any helper runs. If the locale is
   // not available, the process keeps the one it had.
   static const bool locale = setlocale(LC_ALL, "C.UTF-8") != nullptr;
   (void)locale;
   if (size == 0) {
      return 0;
   }
   Input in{data + 1, size - 1};
   const std::string text = in.Rest();
   switch (data[0] % 8) {
   case 0:
      Escapes(text);
      break;
   case 1:
      Sizes(text);
      break;
   case 2:
      Versions(text);
      break;
   case 3:
      ShortNames(in);
      break;
   case 4:
      Dumps(in);
      break;
   case 5:
      Conversions(text);
      break;
   case 6:
      Splits(in);
      break;
   default:
      Numbers(in);
      break;
   }
   return 0;
}
