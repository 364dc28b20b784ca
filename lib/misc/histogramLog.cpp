// Logarithmic histograms: a linear histogram over base-2 logarithms with 8 fractional bits.

#include "histogram.h"

#include "log.h"
#include "logFixed.h"
#include "util.h"
#include "vlkAssert.h"

#include <cstdlib>

namespace {

// log2(value) * 256 in 32-bit arithmetic.
uint32_t log2Times256(uint64_t value)
{
   uint32_t num;
   uint32_t den;
   LogFixed_Base2(value, &num, &den);
   return num * 256 / den;
}

uint64_t saturatingPower(uint64_t base, uint32_t exponent)
{
   uint64_t result = 1;
   for (uint32_t i = 0; i < exponent; i++) {
      if (__builtin_mul_overflow(result, base, &result)) {
         return UINT64_MAX;
      }
   }
   return result;
}

void printLogarithmic(uint32_t argument, const Hist *h, uint32_t first, uint32_t end,
                      const HistBucket *r)
{
   const auto *hl = reinterpret_cast<const HistLog *>(h);
   const float pct = static_cast<float>(r->count) * 100.0f / static_cast<float>(h->total);
   Log("%s %u %5ld [%7ld -%8ld%s) count:%5ld (%3.2f%%) min/gavg/max: %ld/%ld/%ld\n", h->name,
       argument, static_cast<long>(h->total), static_cast<long>(saturatingPower(hl->base, first)),
       static_cast<long>(saturatingPower(hl->base, end)), end == h->numBuckets ? "+" : " ",
       static_cast<long>(r->count), static_cast<double>(pct),
       static_cast<long>(LogFixedAntilog(static_cast<uint32_t>(r->min))),
       static_cast<long>(LogFixedAntilog(static_cast<uint32_t>(r->sum / r->count))),
       static_cast<long>(LogFixedAntilog(static_cast<uint32_t>(r->max))));
}

} // namespace

extern "C" {

HistLog *HistLog_Init(const char *name, uint64_t minValue, uint32_t base, uint32_t numBuckets,
                      bool merge, uint32_t mergeThreshold)
{
   uint64_t upper = minValue;
   const uint64_t factor = saturatingPower(base, numBuckets);
   if (__builtin_mul_overflow(upper, factor, &upper)) {
      upper = UINT64_MAX;
   }
   Hist *linear = Hist_Init(name, log2Times256(minValue), log2Times256(upper), numBuckets, merge,
                            mergeThreshold);
   VERIFY(linear != nullptr);
   // The logarithmic record extends the linear one; move it into the larger allocation.
   auto *hl = static_cast<HistLog *>(Util_SafeRealloc(linear, sizeof(HistLog)));
   hl->hist.print = printLogarithmic;
   hl->base = base;
   return hl;
}

void HistLog_AddEntry(uint64_t value, HistLog *hl) { Hist_AddEntry(log2Times256(value), &hl->hist); }

void HistLog_Log(HistLog *hl, uint32_t argument) { Hist_Log(&hl->hist, argument); }

void HistLog_Cleanup(HistLog *hl) { Hist_Cleanup(hl == nullptr ? nullptr : &hl->hist); }

} // extern "C"
