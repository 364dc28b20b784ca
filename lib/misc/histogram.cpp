// Linear histograms with optional merging of sparse buckets.

#include "histogram.h"

#include "log.h"
#include "util.h"

#include <cstdlib>

namespace {

constexpr uint32_t kDefaultMergeThreshold = 10;

void addInto(HistBucket &into, const HistBucket &b)
{
   into.count += b.count;
   into.sum += b.sum;
   into.min = b.min < into.min ? b.min : into.min;
   into.max = b.max > into.max ? b.max : into.max;
}

void printLinear(uint32_t argument, const Hist *h, uint32_t first, uint32_t end,
                 const HistBucket *r)
{
   const float pct = static_cast<float>(r->count) * 100.0f / static_cast<float>(h->total);
   const float avg = static_cast<float>(r->sum) / static_cast<float>(r->count);
   Log("%s %u %5ld [%5ld -%6ld%s) count:%5ld (%3.2f%%) min/avg/max: %ld/%3.2f/%ld\n", h->name,
       argument, static_cast<long>(h->total), static_cast<long>(first * h->width),
       static_cast<long>(end * h->width), end == h->numBuckets ? "+" : " ",
       static_cast<long>(r->count), static_cast<double>(pct), static_cast<long>(r->min),
       static_cast<double>(avg), static_cast<long>(r->max));
}

} // namespace

extern "C" {

Hist *Hist_Init(const char *name, uint64_t minValue, uint64_t maxValue, uint32_t numBuckets,
                bool merge, uint32_t mergeThreshold)
{
   const uint32_t n = numBuckets == 0 ? 2 : numBuckets;
   const uint64_t range = maxValue + 1 - minValue;
   if (maxValue < minValue || range / n == 0) {
      return nullptr;
   }
   auto *h = static_cast<Hist *>(Util_SafeCalloc(1, sizeof(Hist)));
   h->name = Util_SafeStrdup(name);
   h->buckets = static_cast<HistBucket *>(Util_SafeCalloc(n, sizeof(HistBucket)));
   for (uint32_t i = 0; i < n; i++) {
      h->buckets[i].min = UINT64_MAX;
   }
   h->minValue = minValue;
   h->range = range;
   h->numBuckets = n;
   h->width = range / n;
   h->merge = merge;
   h->mergeThreshold = merge ? (mergeThreshold == 0 ? kDefaultMergeThreshold : mergeThreshold) : 0;
   h->total = 0;
   h->print = printLinear;
   return h;
}

void Hist_AddEntry(uint64_t value, Hist *h)
{
   if (value < h->minValue) {
      return;
   }
   uint64_t index = (value - h->minValue) / h->width;
   if (index >= h->numBuckets) {
      index = h->numBuckets - 1;
   }
   addInto(h->buckets[index], HistBucket{1, value, value, value});
   h->total++;
}

void Hist_Log(Hist *h, uint32_t argument)
{
   if (!h->merge || h->numBuckets == 1) {
      for (uint32_t i = 0; i < h->numBuckets; i++) {
         if (h->buckets[i].count != 0) {
            h->print(argument, h, i, i + 1, &h->buckets[i]);
         }
      }
      return;
   }
   uint32_t i = 0;
   while (i < h->numBuckets) {
      HistBucket run = h->buckets[i];
      uint32_t end = i + 1;
      while (end < h->numBuckets && h->buckets[end].count < h->mergeThreshold) {
         addInto(run, h->buckets[end]);
         end++;
      }
      if (run.count != 0) {
         h->print(argument, h, i, end, &run);
      }
      i = end;
   }
}

void Hist_Cleanup(Hist *h)
{
   if (h == nullptr) {
      return;
   }
   free(h->name);
   free(h->buckets);
   free(h);
}

} // extern "C"
