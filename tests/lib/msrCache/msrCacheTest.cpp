// The MSR cache: values by processor and register, clones and population.

#include "msrCache.h"

#include <gtest/gtest.h>

namespace {

bool gFail;

bool fakeQuery(MSRQuery *q)
{
   if (gFail && q->msrNum == 0x20) {
      return false;
   }
   for (uint32_t i = 0; i < q->numCPUs; i++) {
      q->entries[i].tag = i;
      q->entries[i].value = (uint64_t{q->msrNum} << 32) | i;
   }
   return true;
}

TEST(MSRCacheTest, GetSetCloneAndPopulate)
{
   const uint32_t list[] = {0x10, 0x20, 0x30};
   MSRCache *cache = MSRCache_Alloc(2, 3, list);
   EXPECT_EQ(2u, MSRCache_NumCPUs(cache));
   EXPECT_EQ(3u, MSRCache_NumMSRs(cache));
   EXPECT_EQ(0x20u, MSRCache_MSRList(cache)[1]);
   EXPECT_EQ(0u, MSRCache_Get(cache, 0x10, 1));
   MSRCache_Set(cache, 0x30, 1, 77);
   EXPECT_EQ(77u, MSRCache_Get(cache, 0x30, 1));
   EXPECT_EQ(0u, MSRCache_Get(cache, 0x30, 0));
   EXPECT_EQ(0u, MSRCache_Get(cache, 0x99, 1)) << "not in the list";
   EXPECT_EQ(0u, MSRCache_Get(cache, 0x30, 5)) << "no such processor";
   EXPECT_EQ(0u, MSRCache_Get(nullptr, 0x30, 0));

   MSRCache *clone = MSRCache_Clone(cache);
   EXPECT_EQ(77u, MSRCache_Get(clone, 0x30, 1));
   EXPECT_EQ(nullptr, MSRCache_Clone(nullptr));

   gFail = true;
   MSRCache_Populate(cache, 2, fakeQuery);
   EXPECT_EQ((uint64_t{0x10} << 32) | 1, MSRCache_Get(cache, 0x10, 1));
   EXPECT_EQ(0u, MSRCache_Get(cache, 0x20, 1)) << "a failed query stores zeros";
   EXPECT_EQ((uint64_t{0x30} << 32) | 0, MSRCache_Get(cache, 0x30, 0));
   MSRCache_Free(clone);
   MSRCache_Free(cache);
   MSRCache_Free(nullptr);

   MSRCache *empty = MSRCache_Alloc(1, 0, nullptr);
   EXPECT_EQ(0u, MSRCache_Get(empty, 0x10, 0));
   MSRCache_Free(empty);
}

TEST(MSRCacheDeathTest, SetOfUnlistedMSR)
{
   const uint32_t list[] = {0x10};
   MSRCache *cache = MSRCache_Alloc(1, 1, list);
   EXPECT_DEATH(MSRCache_Set(cache, 0x11, 0, 1), "NOT_REACHED lib/msrCache/msrCache");
   MSRCache_Free(cache);
}

} // namespace
