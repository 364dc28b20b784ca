// Growable byte buffers, element arrays and arrays with reusable slots: the growth rule, overflow
// answers, and a randomized model test against std::string.

#include "dynbuf.h"
#include "dynarray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// Tests the byte buffer first, then the element array built on it, then the array that tracks
// which slots are in use. Fixed cases pin the growth steps, who owns the memory and what happens
// when a size overflows; a long run of random edits is compared with std::string. Ordinary calls
// answer false on failure and leave the buffer as it was, while the Safe forms stop the process,
// which the death tests check in a child process.
std::string contents(const DynBuf &b)
{
   return std::string(b.data == nullptr ? "" : b.data, b.size);
}

TEST(DynBufGrowth, DocumentedSteps)
{
   // Capacity doubles below 262144 bytes and grows by 262144 from there on, with 128 as the
   // smallest first step; a larger request is met exactly. So 262143 becomes 524286, 300000
   // becomes 562144, and 100 becomes 1000 when 1000 is asked for.
   struct Case {
      size_t allocated;
      size_t minSize;
      size_t expected;
   } const cases[] = {
       {0, 1, 128},
       {0, 1000, 1000},
       {100, 150, 200},
       {100, 1000, 1000},
       {200000, 200001, 400000},
       {262143, 262144, 524286},
       {262144, 262145, 524288},
       {300000, 300001, 562144},
   };
   for (const Case &c : cases) {
      DynBuf b;
      DynBuf_Init(&b);
      if (c.allocated != 0) {
         // The buffer takes over this block, which Enlarge may move and Destroy frees, so the test
         // must not free it.
         DynBuf_InitWithMemory(&b, c.allocated, malloc(c.allocated));
      }
      ASSERT_TRUE(DynBuf_Enlarge(&b, c.minSize));
      EXPECT_EQ(b.allocated, c.expected) << c.allocated << " -> " << c.minSize;
      EXPECT_EQ(b.size, 0u);
      DynBuf_Destroy(&b);
      EXPECT_EQ(b.data, nullptr);
      EXPECT_EQ(b.allocated, 0u);
   }
}

TEST(DynBufGrowth, OverflowAndExhaustionAnswerFalseUnchanged)
{
   DynBuf b;
   DynBuf_Init(&b);
   ASSERT_TRUE(DynBuf_Append(&b, "hello", 5));
   char *data = b.data;
   EXPECT_FALSE(DynBuf_Enlarge(&b, SIZE_MAX / 2));
   // 5 + (SIZE_MAX - 2) wraps to 2, which would seem to fit in the 128 bytes already held. The
   // overflow must be noticed before that comparison.
   EXPECT_FALSE(DynBuf_Insert(&b, 0, "x", SIZE_MAX - 2));
   EXPECT_EQ(b.data, data);
   EXPECT_EQ(contents(b), "hello");
   EXPECT_EQ(b.allocated, 128u);
   DynBuf_Destroy(&b);
}

TEST(DynBuf, AppendInsertAndEmptyCases)
{
   DynBuf b;
   DynBuf_Init(&b);
   // Appending nothing to an empty buffer succeeds without allocating.
   EXPECT_TRUE(DynBuf_Append(&b, "", 0));
   EXPECT_EQ(b.data, nullptr);
   DynBuf_Append(&b, "abcde", 5);
   DynBuf_Insert(&b, 0, "123", 3);
   EXPECT_EQ(contents(b), "123abcde");
   // The text is 8 bytes long, so inserting at 8 is an append; the insert at 4 then moves the
   // tail.
   DynBuf_Insert(&b, 8, "!", 1);
   DynBuf_Insert(&b, 4, "-", 1);
   EXPECT_EQ(contents(b), "123a-bcde!");
   DynBuf_Destroy(&b);
}

TEST(DynBuf, DetachStringTerminatesInPlaceOrGrowsByOne)
{
   DynBuf b;
   DynBuf_Init(&b);
   DynBuf_Append(&b, "abc", 3);
   char *before = b.data;
   char *s = DynBuf_DetachString(&b);
   // Three bytes in a 128-byte block leave room for the NUL, so the same block is handed over. The
   // buffer is left empty and the caller frees the string.
   EXPECT_EQ(s, before);
   EXPECT_STREQ(s, "abc");
   EXPECT_EQ(b.data, nullptr);
   EXPECT_EQ(b.allocated, 0u);
   free(s);

   DynBuf_Init(&b);
   // An empty buffer still yields an allocated empty string, not null.
   s = DynBuf_DetachString(&b);
   EXPECT_STREQ(s, "");
   free(s);

   DynBuf_InitWithString(&b, strdup("abc"));
   EXPECT_EQ(b.size, 3u);
   EXPECT_EQ(b.allocated, 4u);
   // size < allocated: the string's own NUL slot is reused.
   before = b.data;
   s = DynBuf_DetachString(&b);
   EXPECT_EQ(s, before);
   free(s);

   // Attach takes 3 as both size and capacity, so the buffer looks full and must grow by one for
   // the NUL. The address may change here and is not compared.
   DynBuf_Attach(&b, 3, strdup("xyz"));
   EXPECT_EQ(b.size, 3u);
   EXPECT_EQ(b.allocated, 3u);
   s = DynBuf_DetachString(&b);
   EXPECT_STREQ(s, "xyz");
   free(s);
   DynBuf_InitWithString(&b, nullptr);
   EXPECT_EQ(b.data, nullptr);
}

TEST(DynBuf, TrimAndCopy)
{
   DynBuf b;
   DynBuf_Init(&b);
   EXPECT_TRUE(DynBuf_Trim(&b));
   EXPECT_EQ(b.allocated, 0u);
   DynBuf_Append(&b, "abcdef", 6);
   DynBuf copy;
   ASSERT_TRUE(DynBuf_Copy(&b, &copy));
   EXPECT_NE(copy.data, b.data);
   // The copy keeps the spare capacity as well as the contents.
   EXPECT_EQ(copy.allocated, b.allocated);
   EXPECT_EQ(contents(copy), "abcdef");
   EXPECT_TRUE(DynBuf_Trim(&b));
   EXPECT_EQ(b.allocated, 6u);
   EXPECT_EQ(contents(b), "abcdef");
   // With no contents left, Trim releases the block altogether.
   b.size = 0;
   EXPECT_TRUE(DynBuf_Trim(&b));
   EXPECT_EQ(b.data, nullptr);
   EXPECT_EQ(b.allocated, 0u);
   DynBuf_Destroy(&copy);
   DynBuf_Destroy(&b);
}

TEST(DynBuf, RandomEditsMatchString)
{
   std::mt19937 rng(2024);
   DynBuf b;
   DynBuf_Init(&b);
   std::string model;
   for (int step = 0; step < 5000; step++) {
      std::string chunk(rng() % 40, static_cast<char>('a' + rng() % 26));
      if (rng() % 3 == 0) {
         // The position may equal the size, so inserts at the very end are covered too.
         size_t at = model.empty() ? 0 : rng() % (model.size() + 1);
         ASSERT_TRUE(DynBuf_Insert(&b, at, chunk.data(), chunk.size()));
         model.insert(at, chunk);
      } else {
         DynBuf_SafeAppend(&b, chunk.data(), chunk.size());
         model += chunk;
      }
      ASSERT_LE(b.size, b.allocated);
      ASSERT_EQ(contents(b), model);
      // Trimming every 1000 steps makes the next edit start from a buffer with no spare room.
      if (step % 1000 == 999) {
         ASSERT_TRUE(DynBuf_Trim(&b));
         ASSERT_EQ(b.allocated, model.size());
      }
   }
   DynBuf_Destroy(&b);
}

TEST(DynBufDeathTest, SafeFormsNameTheCaller)
{
   DynBuf b;
   DynBuf_Init(&b);
   EXPECT_DEATH(DynBuf_SafeInternalEnlarge(&b, SIZE_MAX / 2, "lib/x/caller.c", 77),
                "PANIC: Unrecoverable memory allocation failure at lib/x/caller\\.c:77\n");
   DynBuf_Append(&b, "a", 1);
   // 1 + SIZE_MAX wraps to 0. The panic text must name this file, the caller, and not the header.
   EXPECT_DEATH(DynBuf_SafeAppend(&b, "x", SIZE_MAX),
                "failure at tests/lib/misc/dynbufTest\\.cpp:");
   EXPECT_DEATH(DynBuf_SafeInsert(&b, 0, "x", SIZE_MAX),
                "failure at tests/lib/misc/dynbufTest\\.cpp:");
   DynBuf_Destroy(&b);
}

TEST(DynBufDeathTest, DetachStringStopsWhenTheTerminatorCannotBeHad)
{
   // A full buffer too large to grow by one byte.
   DynBuf b{nullptr, SIZE_MAX / 2, SIZE_MAX / 2};
   EXPECT_DEATH(DynBuf_DetachString(&b), "PANIC: MEM_ALLOC lib/public/dynbuf\\.h:");
}

TEST(DynArray, CountCapacityAndElements)
{
   DynArray a;
   ASSERT_TRUE(DynArray_Init(&a, 10, sizeof(uint32_t)));
   EXPECT_EQ(DynArray_GetCount(&a), 10u);
   // Ten 4-byte elements need 40 bytes, but the smallest step of 128 gives room for 32.
   EXPECT_EQ(DynArray_AllocCount(&a), 32u);
   for (uint32_t i = 0; i < 10; i++) {
      *static_cast<uint32_t *>(DynArray_ElementAt(&a, i)) = 100 - i;
   }
   // Access is checked against the count of 10, not the capacity of 32.
   EXPECT_EQ(DynArray_ElementAt(&a, 10), nullptr);
   DynArray_QSort(&a, [](const void *x, const void *y) {
      uint32_t l = *static_cast<const uint32_t *>(x), r = *static_cast<const uint32_t *>(y);
      // Comparing avoids subtraction, which would wrap for unsigned values.
      return l < r ? -1 : l > r;
   });
   EXPECT_EQ(*static_cast<uint32_t *>(DynArray_ElementAt(&a, 0)), 91u);
   EXPECT_EQ(*static_cast<uint32_t *>(DynArray_ElementAt(&a, 9)), 100u);
   char *mem = a.buf.data;
   // Setting the count to 0 keeps the memory for reuse.
   ASSERT_TRUE(DynArray_SetCount(&a, 0));
   EXPECT_EQ(a.buf.data, mem);
   EXPECT_EQ(DynArray_ElementAt(&a, 0), nullptr);
   // 33 elements need 132 bytes, so the 128 double to 256, room for 64.
   ASSERT_TRUE(DynArray_SetCount(&a, 33));
   EXPECT_EQ(DynArray_AllocCount(&a), 64u);
   DynArray_Destroy(&a);
}

TEST(DynArray, CountTimesWidthOverflowIsRefused)
{
   DynArray a;
   ASSERT_TRUE(DynArray_Init(&a, 0, SIZE_MAX / 4));
   // Five times SIZE_MAX / 4 exceeds SIZE_MAX, and the refusal must leave the count at 0.
   EXPECT_FALSE(DynArray_SetCount(&a, 5));
   EXPECT_EQ(DynArray_GetCount(&a), 0u);
   EXPECT_EQ(a.buf.data, nullptr);
   DynArray_Destroy(&a);
   DynArray b;
   // This product is exactly one more than SIZE_MAX and wraps to 0, so an unchecked multiplication
   // would look like an empty array.
   EXPECT_FALSE(DynArray_Init(&b, 0x10000, (SIZE_MAX >> 16) + 1));
   DynArray_Destroy(&b);
}

TEST(DimArray, FreeSlotsAreFoundAndReused)
{
   DimArray a;
   ASSERT_TRUE(DimArray_Init(&a, 4, sizeof(uint64_t)));
   EXPECT_EQ(a.valid->numBits, 4u);
   for (uint32_t i = 0; i < 4; i++) {
      DimArray_SetValid(&a, i, true);
   }
   uint32_t idx = 99;
   // With all four slots in use the array grows by one. The returned slot is not marked as used;
   // the caller does that with SetValid.
   ASSERT_TRUE(DimArray_GetAvailableEntry(&a, 0, &idx));
   EXPECT_EQ(idx, 4u);
   EXPECT_EQ(DynArray_GetCount(&a.array), 5u);
   EXPECT_EQ(a.valid->numBits, DynArray_AllocCount(&a.array));
   DimArray_SetValid(&a, 4, true);
   DimArray_SetValid(&a, 2, false);
   ASSERT_TRUE(DimArray_GetAvailableEntry(&a, 0, &idx));
   EXPECT_EQ(idx, 2u);
   EXPECT_EQ(DynArray_GetCount(&a.array), 5u);
   // The search starts at slot 3; 3 and 4 are in use, so slot 5 is added.
   ASSERT_TRUE(DimArray_GetAvailableEntry(&a, 3, &idx));
   EXPECT_EQ(idx, 5u);
   // Slot 5 is still free, but a search starts no lower than the index given.
   ASSERT_TRUE(DimArray_GetAvailableEntry(&a, 6, &idx));
   EXPECT_EQ(idx, 6u);
   EXPECT_EQ(DynArray_GetCount(&a.array), 7u);
   ASSERT_TRUE(DimArray_Trim(&a));
   EXPECT_EQ(DynArray_AllocCount(&a.array), 7u);
   EXPECT_EQ(a.valid->numBits, 7u);
   DimArray_Destroy(&a);
   EXPECT_EQ(a.valid, nullptr);
   EXPECT_EQ(a.array.buf.data, nullptr);
}

} // namespace
