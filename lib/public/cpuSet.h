/*
 * A fixed set of up to 1024 processors and its text forms: lists such as "0-3,5" (the syntax of
 * taskset -c), comma lists with or without ranges, and hexadecimal words.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

#define CPUSET_MAX_CPUS 1024
#define CPUSET_WORDS (CPUSET_MAX_CPUS / 64)

/* CPU n is bit n % 64 of words[n / 64]. */
typedef struct CpuSet {
   uint64_t words[CPUSET_WORDS];
} CpuSet;

/*
 * Parses "all" or "default" (CPUs 0 to numCPUs - 1, all 1024 when numCPUs is 0 or above 1024),
 * "none" (empty), or a list of decimal CPUs and increasing ranges "a-b" separated by spaces or
 * commas, each CPU below numCPUs and 1024. False on any error, with *set unchanged.
 */
VLK_EXPORT bool CpuSet_FromString(const char *text, uint32_t numCPUs, CpuSet *set);

/*
 * The set CPUs in ascending order joined by ","; with useRanges, runs of three or more as "a-b".
 * The empty set gives "". False when size is 0 or the text does not fit (a prefix is left).
 */
VLK_EXPORT bool CpuSet_ToString(const CpuSet *set, char *buf, size_t size, bool useRanges);

/*
 * The words from the highest non-zero one down: "0x%lx" then " %016lx" each; "" when empty.
 * False when it does not fit (the buffer holds a NUL-terminated prefix) or size is 0.
 */
VLK_EXPORT bool CpuSet_ToHex(const CpuSet *set, char *buf, size_t size);

/* The number of CPUs in the set. */
VLK_EXPORT uint32_t CpuSet_PopulationCount(const CpuSet *set);

VLK_EXTERN_C_END
