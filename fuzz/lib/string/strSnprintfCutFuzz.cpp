// Random bytes formatted with "%s" into a buffer of random size: the result is a terminated
// prefix of the input, and for UTF-8 input it is cut on a character boundary.
//
// Input: two bytes of buffer size (little-endian, below 1024), then the text.

#include "convertUtf.h"
#include "str.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxBufferBytes = 1024;

bool isValidUtf8(const std::string &text)
{
   const UTF8 *p = reinterpret_cast<const UTF8 *>(text.data());
   const UTF8 *end = p + text.size();
   std::vector<UTF32> sink(text.size() + 1);
   UTF32 *out = sink.data();
   return ConvertUTF8toUTF32(&p, end, &out, sink.data() + sink.size(), strictConversion) ==
          conversionOK;
}

void check(bool condition)
{
   if (!condition) {
      abort();
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   const size_t bufSize = (data[0] | (data[1] << 8)) % kMaxBufferBytes;
   // The text ends at its first NUL, as "%s" reads it.
   const std::string text(reinterpret_cast<const char *>(data + 2),
                          strnlen(reinterpret_cast<const char *>(data + 2), size - 2));
   std::vector<char> buf(bufSize + 1, '\x7f'); // one guard byte past the size
   const int len = Str_Snprintf(buf.data(), bufSize, "%s", text.c_str());
   check(buf[bufSize] == '\x7f');
   if (bufSize == 0) {
      check(len == -1);
      return 0;
   }
   const size_t kept = strlen(buf.data());
   check(kept < bufSize);
   check(text.compare(0, kept, buf.data(), kept) == 0);
   if (text.size() < bufSize) {
      check(len == static_cast<int>(text.size()) && kept == text.size());
      return 0;
   }
   check(len == -1);
   if (isValidUtf8(text)) {
      // Only an incomplete last character is dropped, and what follows the cut starts one.
      check(bufSize - 1 - kept < 4);
      check((static_cast<unsigned char>(text[kept]) & 0xC0) != 0x80);
   }
   return 0;
}
