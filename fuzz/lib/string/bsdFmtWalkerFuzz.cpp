// Random formats through the engine, in fixed and in grow mode: both must give the same output
// and length.
//
// The format is tamed so that its arguments exist: "*" becomes "1", digit runs are cut to one
// digit (so "n$" names one of the first nine arguments and widths stay small), and at most
// kMaxDirectives directives are kept; formats that read one argument in two different ways are
// skipped. Every argument is the address of one static buffer, which
// reads as a string, a wide string, a pointer, a count target or (through its bits) a number,
// and eight doubles; more arguments are passed than the longest tamed format can read.

#include "bsdFmtArgs.h"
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
constexpr int kMaxArgNumber = 24;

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

// How an argument sits in the argument list; reading one argument in two of these ways is
// undefined for any printf.
enum class ArgClass { kNone, kInt32, kInt64, kPointer, kDouble, kLongDouble };

ArgClass classOf(bsdFmt::ArgType type)
{
   using bsdFmt::ArgType;
   switch (type) {
   case ArgType::kUnused:
      return ArgClass::kNone;
   case ArgType::kInt:
   case ArgType::kUInt:
   case ArgType::kWChar:
      return ArgClass::kInt32;
   case ArgType::kLong:
   case ArgType::kULong:
   case ArgType::kLLong:
   case ArgType::kULLong:
   case ArgType::kPtrDiff:
   case ArgType::kSize:
   case ArgType::kIntMax:
   case ArgType::kUIntMax:
      return ArgClass::kInt64;
   case ArgType::kDouble:
      return ArgClass::kDouble;
   case ArgType::kLongDouble:
      return ArgClass::kLongDouble;
   default:
      return ArgClass::kPointer;
   }
}

// True when every argument the format reads (numbered or not) is read in one way only and lies
// within the arguments passed, following the engine's own numbering rules.
bool argumentsConsistent(const std::string &fmt)
{
   ArgClass classes[kMaxArgNumber + 1] = {};
   int next = 1;
   const char *p = fmt.c_str();
   while ((p = strchr(p, '%')) != nullptr) {
      bsdFmt::Directive d;
      p = bsdFmt::parseDirective(p + 1, &d);
      if (p == nullptr || d.conversion == '\0') {
         return true;
      }
      const ArgClass cls = classOf(bsdFmt::valueType(d));
      if (cls == ArgClass::kNone) {
         continue;
      }
      const int n = d.argNumber != 0 ? d.argNumber : next;
      next = n + 1;
      if (n > kMaxArgNumber || (classes[n] != ArgClass::kNone && classes[n] != cls)) {
         return false;
      }
      classes[n] = cls;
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
   if (!argumentsConsistent(fmt)) {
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
