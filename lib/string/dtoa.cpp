// Decimal digits of floating-point values from the C library's reentrant ecvt_r and fcvt_r.

#include "bsdFmt.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The longest digit string of a double in fixed notation (309 integer digits and the rest) fits
// here; the requested number of digits comes on top of it, so large precisions never fail.
constexpr size_t kDigitBufBytes = 349;
// Precisions up to this many digits need no heap work buffer.
constexpr size_t kStackExtraDigits = 64;

constexpr int kModeSignificant = 2;
constexpr int kModeFixed = 3;
constexpr int kSpecialDecpt = 9999;

struct FreeDeleter {
   void operator()(char *p) const { free(p); }
};

} // namespace

extern "C" char *dtoa(double d, int mode, int ndigits, int *decpt, int *sign, char **rve)
{
   if (ndigits < 0) {
      ndigits = 0;
   }
   // The C library writes into the work buffer; only the digits are copied out.
   const size_t bufBytes = kDigitBufBytes + static_cast<size_t>(ndigits);
   char onStack[kDigitBufBytes + kStackExtraDigits];
   std::unique_ptr<char, FreeDeleter> onHeap;
   char *work = onStack;
   if (bufBytes > sizeof onStack) {
      onHeap.reset(static_cast<char *>(malloc(bufBytes)));
      if (onHeap == nullptr) {
         return nullptr;
      }
      work = onHeap.get();
   }
   int failed;
   if (mode == kModeFixed) {
      failed = fcvt_r(d, ndigits, decpt, sign, work, bufBytes);
   } else if (mode == kModeSignificant) {
      failed = ecvt_r(d, ndigits, decpt, sign, work, bufBytes);
   } else {
      failed = -1;
   }
   if (failed != 0) {
      return nullptr;
   }
   size_t len = strlen(work);
   if (!std::isfinite(d)) {
      *decpt = kSpecialDecpt;
   } else if (mode == kModeSignificant && len > static_cast<size_t>(ndigits)) {
      // Rounding up to the next power of ten may add a digit, which is always a 0.
      len = static_cast<size_t>(ndigits);
   }
   char *digits = static_cast<char *>(malloc(len + 1));
   if (digits == nullptr) {
      return nullptr;
   }
   memcpy(digits, work, len);
   digits[len] = '\0';
   char *end = digits + len;
   if (*decpt != kSpecialDecpt) {
      while (end > digits + 1 && end[-1] == '0') {
         end--;
      }
      if (end == digits + 1 && digits[0] == '0') {
         *decpt = 1; // zero has one digit before the point whatever the mode
      }
   }
   if (rve != nullptr) {
      *rve = end;
   }
   return digits;
}

extern "C" char *ldtoa(const long double *ld, int mode, int ndigits, int *decpt, int *sign,
                       char **rve)
{
   return dtoa(static_cast<double>(*ld), mode, ndigits, decpt, sign, rve);
}

extern "C" void freedtoa(char *s)
{
   free(s);
}
