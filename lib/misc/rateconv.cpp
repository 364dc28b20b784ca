// Fixed-point rate conversion parameters.

#include "rateconv.h"
#include "log.h"

#include <cmath>

namespace {

// Splits outRate / inRate into a 32-bit multiplier and a shift of 0 to 63.
bool computeRatio(uint64_t inRate, uint64_t outRate, uint32_t *mult, uint32_t *shift)
{
   // A zero inRate would divide by zero, and a zero outRate has no normalised multiplier.
   if (inRate == 0 || outRate == 0) {
      return false;
   }
   int e;
   // frexp gives f in [0.5, 1) with ratio = f * 2^e, so the multiplier always has its top bit set
   // and keeps 32 significant bits. Equal rates give f = 0.5 and e = 1, hence mult 2^31 and shift
   // 31.
   double f = frexp(static_cast<double>(outRate) / static_cast<double>(inRate), &e);
   uint64_t m = static_cast<uint64_t>(f * 4294967296.0 + 0.5);
   if (m > UINT32_MAX) {
      // f rounded up to 1: the same ratio is 0.5 * 2^(e + 1).
      m = 1ULL << 31;
      e++;
   }
   // Tested after the possible increment of e, so that 32 - e stays within 0 to 63. Ratios of 2^32
   // or more are refused, and the outputs are written only on success.
   if (e < -31 || e > 32) {
      return false;
   }
   *mult = static_cast<uint32_t>(m);
   *shift = static_cast<uint32_t>(32 - e);
   return true;
}

} // namespace

extern "C" {

// Chooses add so that inBase maps to outBase. With rates 1000 and 2000 and bases 10 and 100, mult
// is 2^31, shift is 30, the scaled base is 20 and add is 80. On failure params is left untouched.
bool RateConv_ComputeParams(uint64_t inRate, uint64_t inBase, uint64_t outRate, uint64_t outBase,
                            RateConv_Params *params)
{
   uint32_t mult;
   uint32_t shift;
   if (!computeRatio(inRate, outRate, &mult, &shift)) {
      return false;
   }
   // A 64-bit base times a 32-bit multiplier can need 96 bits, hence the 128-bit type.
   unsigned __int128 product = static_cast<unsigned __int128>(inBase) * mult;
   unsigned __int128 scaled = product >> shift;
   // With shift 0 no bit was shifted out, and shift - 1 would wrap around.
   if (shift > 0) {
      scaled += (product >> (shift - 1)) & 1; // half up: the last bit shifted out
   }
   params->mult = mult;
   params->shift = shift;
   // The subtraction is done unsigned, where wrapping is defined; the cast then turns a wrapped
   // result into a negative offset.
   params->add = static_cast<int64_t>(outBase - static_cast<uint64_t>(scaled));
   return true;
}

bool RateConv_ComputeRatio(uint64_t inRate, uint64_t outRate, RateConv_Ratio *ratio)
{
   return computeRatio(inRate, outRate, &ratio->mult, &ratio->shift);
}

void RateConv_LogParams(const char *prefix, uint64_t inRate, uint64_t inBase, uint64_t outRate,
                        uint64_t outBase, const RateConv_Params *params)
{
   Log("%s %lu @ %luHz -> %lu @ %luHz\n", prefix, static_cast<unsigned long>(inBase),
       static_cast<unsigned long>(inRate), static_cast<unsigned long>(outBase),
       static_cast<unsigned long>(outRate));
   Log("%s ((x * %u) >> %u) + %ld\n", prefix, params->mult, params->shift,
       static_cast<long>(params->add));
}

void RateConv_LogRatio(const char *prefix, uint64_t inRate, uint64_t outRate,
                       const RateConv_Ratio *ratio)
{
   Log("%s %luHz -> %luHz\n", prefix, static_cast<unsigned long>(inRate),
       static_cast<unsigned long>(outRate));
   Log("%s ((x * %u) >> %u)\n", prefix, ratio->mult, ratio->shift);
}

} // extern "C"
