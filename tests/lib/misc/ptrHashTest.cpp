// Intrusive pointer table and the pointer helpers.

#include "ptrHash.h"
#include "ptrUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <vector>

namespace {

// Tests a hash table that links entries embedded in the caller's records, keyed by pointer value,
// and then the byte-wise pointer helpers. The caller owns the records and must keep them alive
// while they are linked; the table supplies only its header and buckets. The link is the first
// member, so the address of an entry is also that of its record.
struct Record {
   PtrHashEntry link;
   int payload;
};

TEST(PtrHash, LinksRecordsByKeyWithoutAllocating)
{
   PtrHashTable *ht = PtrHash_Alloc(16);
   // A 24-byte header and 16 bucket pointers of 8 bytes make 152 bytes.
   EXPECT_EQ(PtrHash_AllocSize(ht), 24u + 8u * 16u);
   int anchors[3];
   Record a{{nullptr, &anchors[0]}, 1};
   Record a2{{nullptr, &anchors[0]}, 2};
   Record b{{nullptr, &anchors[1]}, 3};
   EXPECT_TRUE(PtrHash_Insert(ht, &a.link));
   // A second record with the same key is refused and the first stays linked, as the lookup below
   // shows.
   EXPECT_FALSE(PtrHash_Insert(ht, &a2.link));
   EXPECT_TRUE(PtrHash_Insert(ht, &b.link));
   EXPECT_EQ(PtrHash_GetNumElements(ht), 2u);
   EXPECT_EQ(PtrHash_Lookup(ht, &anchors[0]), &a.link);
   EXPECT_EQ(PtrHash_Lookup(ht, &anchors[2]), nullptr);
   EXPECT_EQ(PtrHash_LookupAndDelete(ht, &anchors[0]), &a.link);
   EXPECT_FALSE(PtrHash_Delete(ht, &anchors[0]));
   EXPECT_TRUE(PtrHash_Delete(ht, &anchors[1]));
   EXPECT_EQ(PtrHash_GetNumElements(ht), 0u);
   PtrHash_Free(ht);
}

TEST(PtrHash, ForEachMayUnlinkAndFreeTheVisitedRecord)
{
   // With 50 records in 4 buckets at least one chain holds 13 or more, so the walk must survive
   // losing entries in mid-chain.
   PtrHashTable *ht = PtrHash_Alloc(4);
   std::mt19937 rng(3);
   std::set<const void *> keys;
   while (keys.size() < 50) {
      auto *r = static_cast<Record *>(malloc(sizeof(Record)));
      r->link.key = reinterpret_cast<const void *>(static_cast<uintptr_t>(rng()) * 8);
      if (PtrHash_Insert(ht, &r->link)) {
         keys.insert(r->link.key);
      } else {
         // A refused duplicate was never linked, so it is still ours to free.
         free(r);
      }
   }
   auto unlinkAndFree = [](PtrHashEntry *e, void *data) {
      auto *table = static_cast<PtrHashTable *>(data);
      EXPECT_EQ(PtrHash_LookupAndDelete(table, e->key), e);
      // Frees the whole record, which works only because the link is its first member.
      free(e);
      return 0;
   };
   EXPECT_EQ(PtrHash_ForEach(ht, unlinkAndFree, ht), 0);
   EXPECT_EQ(PtrHash_GetNumElements(ht), 0u);
   PtrHash_Free(ht);
}

TEST(PtrHashDeathTest, BucketCountMustBeAPowerOfTwoAboveOne)
{
   // 48 is no power of two; 1 is one, but is refused as well.
   EXPECT_DEATH(PtrHash_Alloc(48), "PANIC: PtrHash_Alloc only takes powers of 2 \n");
   EXPECT_DEATH(PtrHash_Alloc(1), "PtrHash_Alloc only takes powers of 2");
}

TEST(PtrUtil, ArithmeticAndCopies)
{
   uint32_t arr[6] = {0, 1, 2, 3, 4, 5};
   EXPECT_EQ(PtrUtil_PtrPlusOffset(arr, 3, sizeof arr[0]), &arr[3]);
   EXPECT_EQ(PtrUtil_PtrPlusOffsetConst(arr, 5, sizeof arr[0]), &arr[5]);
   void *p = arr;
   // The step is in bytes: 8 moves p by two elements, and the moved pointer is returned.
   EXPECT_EQ(PtrUtil_PtrPlusPlus(&p, 8), &arr[2]);
   EXPECT_EQ(PtrUtil_PtrMinusMinus(&p, 4), &arr[1]);
   const void *cp = &arr[4];
   EXPECT_EQ(PtrUtil_PtrMinusMinusConst(&cp, 4), &arr[3]);
   EXPECT_EQ(PtrUtil_PtrPlusPlusConst(&cp, 4), &arr[4]);
   // The distance is in elements: 16 bytes divided by 4.
   EXPECT_EQ(PtrUtil_PtrMinusPtr(&arr[5], &arr[1], sizeof arr[0]), 4u);
   PtrUtil_Swap(&arr[0], &arr[4], 2 * sizeof arr[0]);
   EXPECT_EQ(std::vector<uint32_t>(arr, arr + 6), (std::vector<uint32_t>{4, 5, 2, 3, 0, 1}));
   PtrUtil_CopyOnto(&arr[0], &arr[2], sizeof arr[0]);
   EXPECT_EQ(arr[0], 2u);
   auto *copy = static_cast<uint32_t *>(PtrUtil_CreateCopy(arr, sizeof arr));
   EXPECT_EQ(memcmp(copy, arr, sizeof arr), 0);
   free(copy);
}

} // namespace
