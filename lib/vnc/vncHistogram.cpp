// Histograms of counts over buckets, with series sums or entropy, printed as bar charts.

#include "vncHistogram.h"

#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

namespace {

uint32_t clampBucket(const VNCHistogram *h, int32_t bucket)
{
   if (bucket < 0) {
      return 0;
   }
   return static_cast<uint32_t>(bucket) >= h->bucketCount ? h->bucketCount - 1
                                                          : static_cast<uint32_t>(bucket);
}

constexpr int kBarWidth = 40;
const char kStars[] = "****************************************";

} // namespace

extern "C" {

VNCHistogram *VNCHistogram_Create(const char *name, uint32_t bucketCount, bool entropy,
                                  uint32_t seriesCount, double minimum, double maximum, ...)
{
   VERIFY(!entropy || seriesCount <= 1);
   VERIFY(bucketCount != 0);
   auto *h = static_cast<VNCHistogram *>(UtilSafeCalloc0(1, sizeof(VNCHistogram)));
   h->name = name;
   h->minimum = minimum;
   h->maximum = maximum;
   h->bucketCount = bucketCount;
   h->bucketWidth = (maximum - minimum) / bucketCount;
   h->entropy = entropy ? 1 : 0;
   h->counts = static_cast<uint32_t *>(UtilSafeCalloc0(bucketCount, sizeof(uint32_t)));
   h->seriesCount = seriesCount;
   h->seriesSums = static_cast<int64_t **>(UtilSafeCalloc0(seriesCount + 1, sizeof(int64_t *)));
   h->seriesNames = static_cast<const char **>(UtilSafeCalloc0(seriesCount + 1, sizeof(char *)));
   va_list args;
   va_start(args, maximum);
   for (uint32_t s = 0; s < seriesCount; s++) {
      h->seriesSums[s] = static_cast<int64_t *>(UtilSafeCalloc0(bucketCount, sizeof(int64_t)));
      h->seriesNames[s] = va_arg(args, const char *);
   }
   va_end(args);
   return h;
}

VNCHistogram *VNCHistogram_CreateEntropy(const char *name, uint32_t bucketCount, double minimum,
                                         double maximum)
{
   return VNCHistogram_Create(name, bucketCount, true, 1, minimum, maximum, "bits");
}

void VNCHistogram_SetBucketNames(VNCHistogram *histogram, const char *const *names)
{
   histogram->bucketNames = names;
}

void VNCHistogram_SetBucketNameASprintf(VNCHistogram *histogram, VNCHistogramBucketNameFn callback)
{
   histogram->bucketNameFn = callback;
   if (histogram->madeNames == nullptr) {
      histogram->madeNames =
          static_cast<char **>(UtilSafeCalloc0(histogram->bucketCount, sizeof(char *)));
   }
}

void VNCHistogram_IncrementBucket(VNCHistogram *histogram, int32_t bucket)
{
   histogram->counts[clampBucket(histogram, bucket)]++;
}

void VNCHistogram_IncrementBucketValue(VNCHistogram *histogram, int32_t bucket, int64_t value)
{
   uint32_t b = clampBucket(histogram, bucket);
   histogram->counts[b]++;
   if (histogram->seriesCount > 0) {
      histogram->seriesSums[0][b] += value;
   }
}

void VNCHistogram_IncrementBucketValues(VNCHistogram *histogram, int32_t bucket, ...)
{
   uint32_t b = clampBucket(histogram, bucket);
   histogram->counts[b]++;
   va_list args;
   va_start(args, bucket);
   for (uint32_t s = 0; s < histogram->seriesCount; s++) {
      histogram->seriesSums[s][b] += va_arg(args, int64_t);
   }
   va_end(args);
}

void VNCHistogram_IncrementBits(VNCHistogram *histogram, int32_t bucket, int64_t bits)
{
   if (histogram->seriesCount > 0) {
      histogram->seriesSums[0][clampBucket(histogram, bucket)] += bits;
   }
}

void VNCHistogram_Union(VNCHistogram *histogram, const VNCHistogram *other)
{
   VERIFY(histogram->bucketCount == other->bucketCount &&
          histogram->seriesCount == other->seriesCount);
   for (uint32_t b = 0; b < histogram->bucketCount; b++) {
      histogram->counts[b] += other->counts[b];
      for (uint32_t s = 0; s < histogram->seriesCount; s++) {
         histogram->seriesSums[s][b] += other->seriesSums[s][b];
      }
   }
}

void VNCHistogram_Print(VNCHistogram *histogram)
{
   VNCHistogram *h = histogram;
   uint64_t total = 0;
   uint32_t last = 0;
   for (uint32_t b = 0; b < h->bucketCount; b++) {
      total += h->counts[b];
      if (h->counts[b] != 0) {
         last = b;
      }
   }
   Warning("VNCHistogram %s:\n", h->name);
   if (total == 0) {
      Warning("   - empty\n");
      return;
   }
   double idealBytes = 0;
   double actualBytes = 0;
   for (uint32_t b = 0; b <= last; b++) {
      uint32_t count = h->counts[b];
      if (count == 0) {
         continue;
      }
      void *line = Log_BufBegin();
      const char *label = nullptr;
      if (h->bucketNameFn != nullptr) {
         if (h->madeNames[b] == nullptr) {
            h->madeNames[b] = h->bucketNameFn(b);
         }
         label = h->madeNames[b];
      } else if (h->bucketNames != nullptr) {
         label = h->bucketNames[b];
      }
      if (label != nullptr) {
         Log_BufAppend(line, "   %25s", label);
      } else {
         Log_BufAppend(line, "   %3.3f", h->minimum + b * h->bucketWidth);
      }
      if (h->entropy) {
         double p = double(count) / double(total);
         double idealBits = -std::log2(p);
         double actualBits = double(h->seriesSums[0][b]) / count;
         idealBytes += count * idealBits / 8;
         actualBytes += double(h->seriesSums[0][b]) / 8;
         Log_BufAppend(line, ": %4d entropy: %.2f/%.2f bits ->  %.1f/%.1f bytes totDelta: %.1f",
                       static_cast<int>(count), idealBits, actualBits, count * idealBits / 8,
                       double(h->seriesSums[0][b]) / 8, actualBytes - idealBytes);
      } else if (h->seriesCount > 0) {
         Log_BufAppend(line, ": count: %4d avg", static_cast<int>(count));
         for (uint32_t s = 0; s < h->seriesCount; s++) {
            Log_BufAppend(line, " %s: %.1f", h->seriesNames[s],
                          double(h->seriesSums[s][b]) / count);
         }
      } else {
         int stars = static_cast<int>(std::lround(kBarWidth * double(count) / double(total)));
         Log_BufAppend(line, ": count: %4d %.*s", static_cast<int>(count), stars, kStars);
      }
      Log_BufEndLevel(line, VLK_LOG_WARNING);
   }
   if (h->entropy) {
      Warning("%s: samples %d bits: %.1f/%.1f\n", h->name, static_cast<int>(total), idealBytes * 8,
              actualBytes * 8);
   }
}

void VNCHistogram_Destroy(VNCHistogram *histogram)
{
   if (histogram == nullptr) {
      return;
   }
   for (uint32_t s = 0; s < histogram->seriesCount; s++) {
      free(histogram->seriesSums[s]);
   }
   if (histogram->madeNames != nullptr) {
      for (uint32_t b = 0; b < histogram->bucketCount; b++) {
         free(histogram->madeNames[b]);
      }
      free(histogram->madeNames);
   }
   free(histogram->seriesSums);
   free(histogram->seriesNames);
   free(histogram->counts);
   free(histogram);
}

} // extern "C"
