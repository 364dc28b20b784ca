/*
 * Histograms and fixed-point logarithms that report through the log.
 *
 * Hist is linear: numBuckets buckets of equal width over [minValue, maxValue], the last bucket also
 * taking every larger value; with merging, runs of sparse buckets print as one line. HistLog counts
 * the base-2 logarithms (8 fractional bits) of its values, so each bucket spans about a factor of
 * base. The logarithms need no floating point.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct HistBucket {
   uint64_t count;
   uint64_t sum;
   uint64_t min; /* UINT64_MAX while empty */
   uint64_t max;
} HistBucket;

typedef struct Hist Hist;

/* Prints one line for the buckets [first, end) whose totals are in record. */
typedef void (*HistPrintFn)(uint32_t argument, const Hist *hist, uint32_t first, uint32_t end,
                            const HistBucket *record);

struct Hist {
   char *name;
   HistBucket *buckets;
   uint64_t minValue;
   uint64_t range; /* maxValue + 1 - minValue */
   uint32_t numBuckets;
   uint64_t width; /* range / numBuckets */
   bool merge;
   uint32_t mergeThreshold;
   uint64_t total;
   HistPrintFn print;
};

typedef struct HistLog {
   Hist hist; /* over logarithms */
   uint32_t base;
} HistLog;

/*
 * A histogram over [minValue, maxValue] with numBuckets buckets (0 means 2). With merge, buckets
 * holding fewer than mergeThreshold values (10 when 0) print merged with their neighbours. Null when
 * the range holds fewer values than there are buckets.
 */
VLK_EXPORT Hist *Hist_Init(const char *name, uint64_t minValue, uint64_t maxValue,
                           uint32_t numBuckets, bool merge, uint32_t mergeThreshold);
/* Counts value; values below minValue are ignored. */
VLK_EXPORT void Hist_AddEntry(uint64_t value, Hist *hist);
/* Logs one line per non-empty bucket (or merged run), argument printed after the name. */
VLK_EXPORT void Hist_Log(Hist *hist, uint32_t argument);
/* Frees the histogram. Null is ignored. */
VLK_EXPORT void Hist_Cleanup(Hist *hist);

/* A histogram of logarithms from minValue to minValue * base^numBuckets. */
VLK_EXPORT HistLog *HistLog_Init(const char *name, uint64_t minValue, uint32_t base,
                                 uint32_t numBuckets, bool merge, uint32_t mergeThreshold);
/* Counts log2(value); values are expected to be positive. */
VLK_EXPORT void HistLog_AddEntry(uint64_t value, HistLog *hist);
VLK_EXPORT void HistLog_Log(HistLog *hist, uint32_t argument);
VLK_EXPORT void HistLog_Cleanup(HistLog *hist);

/*
 * log2(value) = *numerator / *denominator with a denominator of 65536; 0 gives -1 (the numerator
 * as two's complement).
 */
VLK_EXPORT void LogFixed_Base2(uint64_t value, uint32_t *numerator, uint32_t *denominator);
/* log10(value): the same numerator over 217705 (65536 * log2 10). */
VLK_EXPORT void LogFixed_Base10(uint64_t value, uint32_t *numerator, uint32_t *denominator);

VLK_EXTERN_C_END
