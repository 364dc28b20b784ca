// Random formats through the engine, in fixed and in grow mode: both must give the same output
// and length.
//
// The format is tamed so that its arguments exist: "*" becomes "1", digit runs are cut to one
// digit (so "n$" names one of the first nine arguments and widths stay small), and at most
// kMaxDirectives directives are kept; formats with numbered arguments must number them all,
// each once. Every argument is the address of one static buffer, which
// reads as a string, a wide string, a pointer, a count target or (through its bits) a number,
// and eight doubles; more arguments are passed than the longest tamed format can read.

#include "str.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxFormatBytes = 256;
constexpr int kMaxDirectives = 12;
constexpr size_t kBufferBytes = 16384;
constexpr size_t kTargetChars = 64;

const wchar_t kPristine[kTargetChars] = L"wide \u00e9 text";
alignas(16) wchar_t gTarget[kTargetChars];

void check(bool condition)
{
   if (!condition) {
      abort();
   }
}

std::string tame(const uint8_t *data, size_t size)
{
   std::string fmt;
   int directives = 0;
   bool lastWasDigit = false;
   for (size_t i = 0; i < size && fmt.size() < kMaxFormatBytes; i++) {
      char c = static_cast<char>(data[i]);
      if (c == '\0') {
         break;
      }
      if (c == '*') {
         c = '1';
      }
      const bool digit = c >= '0' && c <= '9';
      if (digit && lastWasDigit) {
         continue;
      }
      lastWasDigit = digit;
      if (c == '%' && ++directives > kMaxDirectives) {
         break;
      }
      fmt += c;
   }
   return fmt;
}

// A format that numbers its arguments must number every directive that reads one, each with
// its own number: one argument read as two types is undefined for any printf.
bool numberedConsistently(const std::string &fmt)
{
   if (fmt.find('$') == std::string::npos) {
      return true;
   }
   bool seen[10] = {};
   for (size_t i = 0; i < fmt.size(); i++) {
      if (fmt[i] != '%') {
         continue;
      }
      if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
         i++;
         continue;
      }
      if (i + 2 >= fmt.size() || fmt[i + 1] < '1' || fmt[i + 1] > '9' || fmt[i + 2] != '$' ||
          seen[fmt[i + 1] - '0']) {
         return false;
      }
      seen[fmt[i + 1] - '0'] = true;
   }
   return true;
}

// Without the format attribute: the format is data here, on purpose.
using SnprintfFn = int (*)(char *, size_t, const char *, ...);
using AsprintfFn = char *(*)(size_t *, const char *, ...);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string fmt = tame(data, size);
   if (!numberedConsistently(fmt)) {
      return 0;
   }
   const SnprintfFn snprintfFn = Str_Snprintf;
   const AsprintfFn asprintfFn = Str_Asprintf;
   static char fixed[kBufferBytes];
   void *a = gTarget;
#define VLK_FUZZ_ARGS10 a, a, a, a, a, a, a, a, a, a
   // The doubles fill the floating-point argument registers, so that floating directives read
   // the same values in both calls; past them they read the pointers on the stack.
#define VLK_FUZZ_ARGS                                                                              \
   VLK_FUZZ_ARGS10, VLK_FUZZ_ARGS10, VLK_FUZZ_ARGS10, VLK_FUZZ_ARGS10, VLK_FUZZ_ARGS10,            \
      VLK_FUZZ_ARGS10, VLK_FUZZ_ARGS10, VLK_FUZZ_ARGS10, 0.0, -1.5, 1e300, 3.25e-7, 123456.789,   \
      -0.0, 9.5, 1e22
   // "%n" writes into the target, so each call starts from the same contents.
   memcpy(gTarget, kPristine, sizeof gTarget);
   const int fixedLen = snprintfFn(fixed, sizeof fixed, fmt.c_str(), VLK_FUZZ_ARGS);
   memcpy(gTarget, kPristine, sizeof gTarget);
   size_t grownLen = 0;
   char *grown = asprintfFn(&grownLen, fmt.c_str(), VLK_FUZZ_ARGS);
#undef VLK_FUZZ_ARGS
#undef VLK_FUZZ_ARGS10
   if (grown == nullptr) {
      // Only an unconvertible wide character fails, and then in both modes.
      check(fixedLen == -1);
      return 0;
   }
   check(grown[grownLen] == '\0');
   check(fixedLen >= 0 || grownLen >= sizeof fixed);
   if (fixedLen >= 0) {
      check(static_cast<size_t>(fixedLen) == grownLen);
      check(memcmp(fixed, grown, grownLen) == 0);
   }
   free(grown);
   return 0;
}
