/*
 * Model-specific-register values per processor for a fixed list of MSRs, filled through a
 * caller-supplied query function. A cache is owned by one thread at a time.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct MSRCache MSRCache;

/* One processor's answer: its tag and the register's value. */
typedef struct MSRQueryEntry {
   uint64_t tag;
   uint64_t value;
} MSRQueryEntry;

/* The question for one MSR; the function fills numCPUs entries. */
typedef struct MSRQuery {
   uint32_t msrNum;
   uint32_t numCPUs;
   MSRQueryEntry entries[];
} MSRQuery;

/* Fills every entry and answers true, or false on failure; numCPUs stays as it is. */
typedef bool (*MSRQueryFunction)(MSRQuery *query);

/* A cache for numCPUs processors of the numMSRs registers of msrList (copied), all values 0. */
VLK_EXPORT MSRCache *MSRCache_Alloc(uint32_t numCPUs, uint32_t numMSRs, const uint32_t *msrList);
/* Null ignored. */
VLK_EXPORT void MSRCache_Free(MSRCache *cache);
/* A copy with all values; null for null. */
VLK_EXPORT MSRCache *MSRCache_Clone(const MSRCache *cache);
VLK_EXPORT uint32_t MSRCache_NumCPUs(const MSRCache *cache);
VLK_EXPORT uint32_t MSRCache_NumMSRs(const MSRCache *cache);
/* The list of MSR numbers, owned by the cache. */
VLK_EXPORT const uint32_t *MSRCache_MSRList(const MSRCache *cache);
/* The value; 0 for a null cache, an MSR not in the list or a processor out of range. */
VLK_EXPORT uint64_t MSRCache_Get(const MSRCache *cache, uint32_t msrNum, uint32_t cpu);
/* Stores the value; an MSR not in the list (or a processor out of range) is fatal. */
VLK_EXPORT void MSRCache_Set(MSRCache *cache, uint32_t msrNum, uint32_t cpu, uint64_t value);
/*
 * One query per MSR of the list, in order, for numCPUs processors: each answer is stored by
 * position; a failed query stores 0 for every processor.
 */
VLK_EXPORT void MSRCache_Populate(MSRCache *cache, uint32_t numCPUs, MSRQueryFunction query);

VLK_EXTERN_C_END
