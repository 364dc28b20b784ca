// Per-processor MSR values for a fixed list of registers.

#include "msrCache.h"

#include "util.h"
#include "vlkAssert.h"

#include <cstdlib>
#include <cstring>

// Owns both arrays. The value for a CPU and register sits at cpu * numMSRs + list index, so with 4
// registers, CPU 2 and index 1 use element 9.
struct MSRCache {
   uint32_t numCPUs;
   uint32_t numMSRs;
   uint32_t *msrList;
   uint64_t *values; // numCPUs rows of numMSRs values, in list order
};

namespace {

// The index of msrNum in the list, or -1.
int64_t indexOf(const MSRCache *cache, uint32_t msrNum)
{
   for (uint32_t i = 0; i < cache->numMSRs; i++) {
      if (cache->msrList[i] == msrNum) {
         return i;
      }
   }
   return -1;
}

// Widening before the multiplication keeps the product from wrapping at 32 bits.
size_t numValues(const MSRCache *cache)
{
   return static_cast<size_t>(cache->numCPUs) * cache->numMSRs;
}

} // namespace

// Copies the list, so the caller keeps its own, and starts with all values at 0. msrList may be
// null when numMSRs is 0. The extra element keeps either array from being a zero-size allocation.
MSRCache *MSRCache_Alloc(uint32_t numCPUs, uint32_t numMSRs, const uint32_t *msrList)
{
   auto *cache = static_cast<MSRCache *>(Util_SafeCalloc(1, sizeof(MSRCache)));
   cache->numCPUs = numCPUs;
   cache->numMSRs = numMSRs;
   cache->msrList = static_cast<uint32_t *>(Util_SafeCalloc(numMSRs + 1u, sizeof(uint32_t)));
   if (numMSRs > 0) {
      memcpy(cache->msrList, msrList, numMSRs * sizeof(uint32_t));
   }
   cache->values = static_cast<uint64_t *>(Util_SafeCalloc(numValues(cache) + 1, sizeof(uint64_t)));
   return cache;
}

void MSRCache_Free(MSRCache *cache)
{
   if (cache == nullptr) {
      return;
   }
   free(cache->msrList);
   free(cache->values);
   free(cache);
}

// Makes a deep copy: later changes to either cache do not reach the other, and each needs its own
// MSRCache_Free.
MSRCache *MSRCache_Clone(const MSRCache *cache)
{
   if (cache == nullptr) {
      return nullptr;
   }
   MSRCache *copy = MSRCache_Alloc(cache->numCPUs, cache->numMSRs, cache->msrList);
   memcpy(copy->values, cache->values, numValues(cache) * sizeof(uint64_t));
   return copy;
}

uint32_t MSRCache_NumCPUs(const MSRCache *cache)
{
   return cache->numCPUs;
}

uint32_t MSRCache_NumMSRs(const MSRCache *cache)
{
   return cache->numMSRs;
}

// The array still belongs to the cache and is valid until MSRCache_Free.
const uint32_t *MSRCache_MSRList(const MSRCache *cache)
{
   return cache->msrList;
}

// Returns 0 for a null cache, an unlisted register or a CPU out of range, so a stored 0 looks the
// same as a missing value.
uint64_t MSRCache_Get(const MSRCache *cache, uint32_t msrNum, uint32_t cpu)
{
   if (cache == nullptr || cache->numMSRs == 0 || cpu >= cache->numCPUs) {
      return 0;
   }
   const int64_t i = indexOf(cache, msrNum);
   return i < 0 ? 0 : cache->values[static_cast<size_t>(cpu) * cache->numMSRs + i];
}

// Stricter than MSRCache_Get: the cache must not be null, and an unlisted register or a CPU out of
// range is a caller error.
void MSRCache_Set(MSRCache *cache, uint32_t msrNum, uint32_t cpu, uint64_t value)
{
   const int64_t i = indexOf(cache, msrNum);
   if (i < 0 || cpu >= cache->numCPUs) {
      NOT_REACHED();
   }
   cache->values[static_cast<size_t>(cpu) * cache->numMSRs + i] = value;
}

void MSRCache_Populate(MSRCache *cache, uint32_t numCPUs, MSRQueryFunction query)
{
   const size_t bytes = sizeof(MSRQuery) + static_cast<size_t>(numCPUs) * sizeof(MSRQueryEntry);
   auto *record = static_cast<MSRQuery *>(Util_SafeCalloc(1, bytes));
   // Only CPUs known to both sides are stored. With 8 cached and 4 queried, rows 4 to 7 keep their
   // old values.
   const uint32_t stored = numCPUs < cache->numCPUs ? numCPUs : cache->numCPUs;
   for (uint32_t m = 0; m < cache->numMSRs; m++) {
      // The record is reused, so it is cleared to keep one register's results out of the next
      // query.
      memset(record, 0, bytes);
      record->msrNum = cache->msrList[m];
      record->numCPUs = numCPUs;
      // A query that fails or changes the CPU count gives 0 for this register on each stored CPU.
      const bool ok = query(record) && record->numCPUs == numCPUs;
      for (uint32_t cpu = 0; cpu < stored; cpu++) {
         cache->values[static_cast<size_t>(cpu) * cache->numMSRs + m] =
             ok ? record->entries[cpu].value : 0;
      }
   }
   free(record);
}
