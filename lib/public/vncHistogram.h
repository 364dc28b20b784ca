/*
 * VNCHistogram: counts over equal-width buckets of a numeric range, optionally with per-bucket
 * sums of further values (series) or an entropy report, printed to the log as a bar chart.
 * Bucket indexes below 0 count in the first bucket and beyond the last in the last. No lock.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Makes the label of a bucket: a string from malloc that the histogram frees. */
typedef char *(*VNCHistogramBucketNameFn)(uint32_t bucket);

typedef struct VNCHistogram {
   const char *name; /* not owned */
   double minimum;
   double maximum;
   double bucketWidth; /* (maximum - minimum) / bucketCount */
   uint32_t *counts;
   uint32_t bucketCount;
   uint8_t entropy;
   const char *const *bucketNames; /* caller's labels, or null */
   VNCHistogramBucketNameFn bucketNameFn;
   char **madeNames; /* labels made by bucketNameFn, owned */
   uint32_t seriesCount;
   int64_t **seriesSums;     /* seriesCount arrays of bucketCount sums */
   const char **seriesNames; /* not owned */
} VNCHistogram;

/*
 * A new histogram; seriesCount series names (const char *) follow. An entropy histogram with more
 * than one series stops the process.
 */
VLK_EXPORT VNCHistogram *VNCHistogram_Create(const char *name, uint32_t bucketCount, bool entropy,
                                             uint32_t seriesCount, double minimum, double maximum,
                                             ...);
/* An entropy histogram with one series, "bits". */
VLK_EXPORT VNCHistogram *VNCHistogram_CreateEntropy(const char *name, uint32_t bucketCount,
                                                    double minimum, double maximum);
/* Labels of the buckets, supplied by the caller and kept by address. */
VLK_EXPORT void VNCHistogram_SetBucketNames(VNCHistogram *histogram, const char *const *names);
/* Labels made on demand by callback(bucket), owned and freed by the histogram. */
VLK_EXPORT void VNCHistogram_SetBucketNameASprintf(VNCHistogram *histogram,
                                                   VNCHistogramBucketNameFn callback);
/* count + 1 (and series 0 += value, or series k += the k-th int64_t value). */
VLK_EXPORT void VNCHistogram_IncrementBucket(VNCHistogram *histogram, int32_t bucket);
VLK_EXPORT void VNCHistogram_IncrementBucketValue(VNCHistogram *histogram, int32_t bucket,
                                                  int64_t value);
VLK_EXPORT void VNCHistogram_IncrementBucketValues(VNCHistogram *histogram, int32_t bucket, ...);
/* Series 0 += bits, the count unchanged. */
VLK_EXPORT void VNCHistogram_IncrementBits(VNCHistogram *histogram, int32_t bucket, int64_t bits);
/* Adds other's counts and sums bucket by bucket (same shape). */
VLK_EXPORT void VNCHistogram_Union(VNCHistogram *histogram, const VNCHistogram *other);
/* Writes the histogram to the log. */
VLK_EXPORT void VNCHistogram_Print(VNCHistogram *histogram);
/* Frees the histogram; null is ignored. */
VLK_EXPORT void VNCHistogram_Destroy(VNCHistogram *histogram);

VLK_EXTERN_C_END
