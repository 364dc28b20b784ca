// Fixed-point logarithms by table lookup and linear interpolation.

#include "histogram.h"

#include "logFixed.h"

namespace {

#include "logFixedTables.inc"

// Computes logarithms as a numerator over a fixed denominator, taking the whole part from the
// highest set bit and the fraction from a table, and turns such logarithms back into values. Base
// 10 reuses the base 2 numerator and changes just the denominator.
constexpr uint32_t kOne = 65536;          // denominator of LogFixed_Base2
constexpr uint32_t kLog2Of10 = 217705;    // 65536 * log2(10), truncated

uint32_t highestBit(uint64_t v) { return 63u - static_cast<uint32_t>(__builtin_clzll(v)); }

} // namespace

uint64_t LogFixedAntilog(uint32_t v)
{
   const uint64_t mantissa = 256u + kAntilogTable[v & 0xFF];
   const uint32_t exponent = v >> 8;
   return v <= 0x7FF ? mantissa >> (8 - exponent) : mantissa << (exponent - 8);
}

extern "C" {

void LogFixed_Base2(uint64_t value, uint32_t *numerator, uint32_t *denominator)
{
   *denominator = kOne;
   // Zero has no highest bit, and __builtin_clzll is undefined for it; the numerator is -65536 in
   // unsigned form.
   if (value == 0) {
      *numerator = static_cast<uint32_t>(-static_cast<int32_t>(kOne));
      return;
   }
   const uint32_t m = highestBit(value);
   if (m < 9) {
      const uint32_t index = static_cast<uint32_t>(value << (8 - m)) & 0xFF;
      *numerator = m * kOne + kLog2Table[index];
      return;
   }
   const uint32_t f = m - 8 < 16 ? m - 8 : 16;
   const uint64_t bits = (value >> (m - 8 - f)) & ((uint64_t{1} << (f + 8)) - 1);
   // The 8 bits after the leading one select the entry, the next f bits interpolate. For 1001, m
   // is 9, f is 1, index 244 and rest 1: halfway to entry 245.
   const uint32_t index = static_cast<uint32_t>(bits >> f);
   const uint64_t rest = bits & ((uint64_t{1} << f) - 1);
   uint32_t fraction = kLog2Table[index];
   if (index != 255) {
      fraction += static_cast<uint32_t>((rest * (kLog2Table[index + 1] - kLog2Table[index])) >> f);
   }
   *numerator = m * kOne + fraction;
}

void LogFixed_Base10(uint64_t value, uint32_t *numerator, uint32_t *denominator)
{
   LogFixed_Base2(value, numerator, denominator);
   *denominator = kLog2Of10;
}

} // extern "C"
