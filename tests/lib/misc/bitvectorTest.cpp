// Bit vectors against std::vector<bool>, the documented extents, and binary heaps against
// std::priority_queue.

#include "bitvector.h"
#include "binheap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <vector>

namespace {

// Compares bit vectors with std::vector<bool>, and binary heaps with std::priority_queue and a
// simple reference heap, using fixed seeds so that a failure repeats. Bit i lives in word i / 32
// at position i % 32. The helpers access the words directly, so the library's searches and counts
// are not used to check themselves. Heap tests apply each operation to the array and to its model
// in step; a pop leaves the removed element in the array's last slot, and the caller shrinks the
// array afterwards.
bool getBit(const BitVector *bv, uint64_t i)
{
   return (bv->words[i / 32] >> (i % 32)) & 1;
}

// The index must be below numBits; nothing here checks it.
void setBit(BitVector *bv, uint64_t i, bool v)
{
   if (v) {
      bv->words[i / 32] |= 1u << (i % 32);
   } else {
      bv->words[i / 32] &= ~(1u << (i % 32));
   }
}

// The caller owns the result and releases it with BitVector_Free.
BitVector *fromModel(const std::vector<bool> &m)
{
   BitVector *bv = BitVector_SafeAlloc(m.size());
   for (size_t i = 0; i < m.size(); i++) {
      setBit(bv, i, m[i]);
   }
   return bv;
}

std::vector<bool> toModel(const BitVector *bv)
{
   std::vector<bool> m(bv->numBits);
   for (size_t i = 0; i < m.size(); i++) {
      m[i] = getBit(bv, i);
   }
   return m;
}

// Garbage in the don't-care bits must never show.
void dirtyTail(BitVector *bv)
{
   // A multiple of 32 has no spare bits, and skipping it also keeps a zero-bit vector from
   // indexing word -1. For 5 bits the mask is 0xFFFFFFE0: bits 5 to 31 become ones and bits 0 to 4
   // keep their values.
   if (bv->numBits % 32 != 0) {
      bv->words[bv->numWords - 1] |= ~((1u << (bv->numBits % 32)) - 1);
   }
}

TEST(BitVector, DocumentedExtentsOf40Bits)
{
   BitVector *bv = BitVector_Alloc(40);
   ASSERT_NE(bv, nullptr);
   EXPECT_EQ(bv->numWords, 2u);
   // Bits 30 to 39 straddle the border between the two words at 32.
   BitVector_SetExtentFast(bv, 30, 10);
   bool value = false;
   uint32_t len = 0;
   EXPECT_EQ(BitVector_GetExtent(bv, 30, &value, &len), 10u);
   EXPECT_TRUE(value);
   EXPECT_EQ(len, 10u);
   // Zeros run from bit 3 to bit 29, so the extent is 30 - 3 = 27 long.
   EXPECT_EQ(BitVector_GetExtent(bv, 3, &value, &len), 27u);
   EXPECT_FALSE(value);
   uint64_t start = 0, length = 0;
   EXPECT_TRUE(BitVector_NextExtent64(bv, 0, true, &start, &length));
   EXPECT_EQ(start, 30u);
   EXPECT_EQ(length, 10u);
   EXPECT_FALSE(BitVector_NextExtent64(bv, 0, false, &start, &length) && start != 0);
   uint64_t idx = 0;
   // The search looks strictly below its start, so bit 30, though set, is not found. A miss stores
   // numBits, here 40.
   EXPECT_FALSE(BitVector_PrevBit64(bv, 30, true, &idx));
   EXPECT_EQ(idx, 40u);
   // A start equal to numBits is allowed and reaches the last bit; 41 is out of range and misses.
   EXPECT_TRUE(BitVector_PrevBit64(bv, 40, true, &idx));
   EXPECT_EQ(idx, 39u);
   EXPECT_FALSE(BitVector_PrevBit64(bv, 41, true, &idx));
   EXPECT_EQ(idx, 40u);
   EXPECT_EQ(BitVector_NumBitsSet(bv), 10u);
   BitVector_Free(bv);
}

TEST(BitVector, ZeroBitsAndLimits)
{
   BitVector *bv = BitVector_Alloc(0);
   ASSERT_NE(bv, nullptr);
   uint64_t idx = 7;
   EXPECT_FALSE(BitVector_NextBit64(bv, 0, true, &idx));
   EXPECT_EQ(idx, 0u);
   uint64_t s = 1, len = 1;
   EXPECT_FALSE(BitVector_NextExtent64(bv, 0, false, &s, &len));
   EXPECT_EQ(len, 0u);
   // Resize takes the pointer's address so that it can replace the caller's vector.
   EXPECT_TRUE(BitVector_Resize(&bv, 70));
   EXPECT_TRUE(BitVector_IsZero(bv));
   BitVector_Free(bv);
   EXPECT_EQ(BitVector_MaxSize(), 2147483647u);
   EXPECT_EQ(BitVector_Alloc(BitVector_MaxSize() + 1), nullptr);
}

TEST(BitVector, ResizeClearsBitsComingIntoRange)
{
   BitVector *bv = BitVector_Alloc(40);
   BitVector_SetExtentFast(bv, 0, 40);
   EXPECT_TRUE(BitVector_IsOne(bv));
   // Both sizes need two words, so old ones may linger in bits 35 to 39 after shrinking. Growing
   // again must clear them.
   ASSERT_TRUE(BitVector_Resize(&bv, 35));
   EXPECT_TRUE(BitVector_IsOne(bv));
   ASSERT_TRUE(BitVector_Resize(&bv, 40));
   EXPECT_EQ(BitVector_NumBitsSet(bv), 35u);
   for (uint64_t i = 35; i < 40; i++) {
      EXPECT_FALSE(getBit(bv, i)) << i;
   }
   ASSERT_TRUE(BitVector_Resize(&bv, 200));
   EXPECT_EQ(BitVector_NumBitsSet(bv), 35u);
   ASSERT_TRUE(BitVector_Resize(&bv, 33));
   EXPECT_EQ(bv->numWords, 2u);
   EXPECT_EQ(BitVector_NumBitsSet(bv), 33u);
   BitVector_Free(bv);
}

TEST(BitVector, SetExtentReportsTheChange)
{
   BitVector *bv = BitVector_Alloc(100);
   setBit(bv, 2, true);
   setBit(bv, 3, true);
   // Bits 2 and 3 were already set, so 8 - 2 = 6 bits change.
   EXPECT_EQ(BitVector_SetExtent(bv, 0, 8, true), 6);
   EXPECT_EQ(BitVector_SetExtent(bv, 4, 0, false), 0);
   // Covers bits 6 to 95, of which 6 and 7 were set by the first call: 90 - 2 = 88.
   EXPECT_EQ(BitVector_SetExtent(bv, 6, 90, true), 88);
   // Bits 0 to 95 are set by now. Clearing 1 to 99 turns off 95 of them and leaves bit 0.
   EXPECT_EQ(BitVector_SetExtent(bv, 1, 99, false), -95);
   EXPECT_EQ(BitVector_NumBitsSet(bv), 1u);
   BitVector_Free(bv);
}

TEST(BitVector, CombiningDropsSourceDontCareBits)
{
   BitVector *src = BitVector_Alloc(32);
   BitVector *dst = BitVector_Alloc(96);
   BitVector_SetExtentFast(dst, 0, 96);
   BitVector_SetExtentFast(src, 0, 32);
   // Positions past the end of the source count as zeros, so bits 32 to 95 of the target are
   // cleared.
   BitVector_And(src, dst);
   EXPECT_EQ(BitVector_NumBitsSet(dst), 32u);
   for (uint64_t i = 32; i < 96; i++) {
      ASSERT_FALSE(getBit(dst, i)) << i;
   }
   BitVector_Free(src);

   BitVector *small = BitVector_Alloc(5);
   BitVector_SetExtentFast(small, 0, 5);
   // If the spare ones leaked through, the Or below would set 32 bits instead of 5.
   dirtyTail(small);
   BitVector *d2 = BitVector_Alloc(64);
   BitVector_Or(small, d2);
   EXPECT_EQ(BitVector_NumBitsSet(d2), 5u);
   setBit(d2, 1, false);
   // The result counts newly set bits: only bit 1 was missing.
   EXPECT_EQ(BitVector_Merge(small, d2), 1u);
   // Lands on bits 30 to 34, across a word border, and adds five bits to the five already there.
   BitVector_MergeAtOffset(small, d2, 30);
   EXPECT_EQ(BitVector_NumBitsSet(d2), 10u);
   EXPECT_TRUE(getBit(d2, 30) && getBit(d2, 34) && !getBit(d2, 35));
   // Only bits 62 and 63 fit in a 64-bit target. The other three are dropped, giving 10 + 2 = 12.
   BitVector_MergeAtOffset(small, d2, 62);
   EXPECT_EQ(BitVector_NumBitsSet(d2), 12u);
   BitVector_Free(small);
   BitVector_Free(d2);
   BitVector_Free(dst);
}

// The parameter is the vector's length in bits.
class BitVectorModel : public testing::TestWithParam<uint32_t> {};

TEST_P(BitVectorModel, SearchesCountsAndCombinationsMatchVectorBool)
{
   const uint32_t n = GetParam();
   std::mt19937 rng(n * 31 + 5);
   for (int round = 0; round < 30; round++) {
      // Runs of equal bits, so extents are interesting.
      std::vector<bool> m(n);
      bool cur = rng() % 2;
      for (uint32_t i = 0; i < n; i++) {
         // Flips the value about once in seven bits.
         if (rng() % 7 == 0) {
            cur = !cur;
         }
         m[i] = cur;
      }
      BitVector *bv = fromModel(m);
      dirtyTail(bv);
      size_t ones = 0;
      for (bool b : m) {
         ones += b;
      }
      ASSERT_EQ(BitVector_NumBitsSet(bv), ones);
      ASSERT_EQ(BitVector_IsZero(bv), ones == 0);
      ASSERT_EQ(BitVector_IsOne(bv), ones == n);
      for (int q = 0; q < 50; q++) {
         // Starts run from 0 to n + 1, so the end and one past it are tried too.
         uint64_t start = rng() % (n + 2);
         bool value = rng() % 2;
         // A miss is reported as n, so that is the starting answer.
         uint64_t expectNext = n;
         for (uint64_t i = start; i < n; i++) {
            if (m[i] == value) {
               expectNext = i;
               break;
            }
         }
         uint64_t got;
         ASSERT_EQ(BitVector_NextBit64(bv, start, value, &got), expectNext < n);
         ASSERT_EQ(got, expectNext) << start;
         uint64_t expectPrev = n;
         if (start <= n) {
            // The test happens before the decrement, so the first bit looked at is start - 1 and
            // the unsigned index never wraps inside the body.
            for (uint64_t i = start; i-- > 0;) {
               if (m[i] == value) {
                  expectPrev = i;
                  break;
               }
            }
         }
         ASSERT_EQ(BitVector_PrevBit64(bv, start, value, &got), expectPrev < n);
         ASSERT_EQ(got, expectPrev) << start;
         uint64_t extStart, extLen;
         bool found = BitVector_NextExtent64(bv, start, value, &extStart, &extLen);
         ASSERT_EQ(found, expectNext < n);
         if (found) {
            uint64_t e = expectNext;
            while (e < n && m[e] == value) {
               e++;
            }
            ASSERT_EQ(extStart, expectNext);
            ASSERT_EQ(extLen, e - expectNext);
         } else {
            ASSERT_EQ(extLen, 0u);
         }
      }
      // Extents and combinations.
      if (n > 0) {
         uint32_t first = rng() % n;
         // The count can be 0 and can reach the last bit, but never passes it.
         uint32_t count = rng() % (n - first + 1);
         bool value = rng() % 2;
         int64_t change = 0;
         for (uint32_t i = first; i < first + count; i++) {
            // Adds 1 for a bit turned on, -1 for one turned off and 0 otherwise. The old bit must
            // be read before the next statement overwrites it.
            change += static_cast<int64_t>(value) - static_cast<int64_t>(m[i]);
            m[i] = value;
         }
         ASSERT_EQ(BitVector_SetExtent(bv, first, count, value), change);
         ASSERT_EQ(toModel(bv), m);
      }
      // The length runs from 0 to n + 39, so the source may be shorter or longer than the target.
      std::vector<bool> other(rng() % (n + 40));
      for (size_t i = 0; i < other.size(); i++) {
         other[i] = rng() % 3 == 0;
      }
      BitVector *o = fromModel(other);
      dirtyTail(o);
      BitVector *dup = BitVector_SafeDuplicate(bv);
      BitVector_Or(o, dup);
      uint32_t shared = std::min(bv->numWords, o->numWords) * 32;
      for (uint32_t i = 0; i < n; i++) {
         // Beyond the end of the source, Or keeps the target's bits, whereas And below must clear
         // them.
         bool expect = m[i] || (i < shared && i < other.size() && other[i]);
         ASSERT_EQ(getBit(dup, i), expect) << i;
      }
      BitVector_Free(dup);
      dup = BitVector_Duplicate(bv);
      BitVector_And(o, dup);
      for (uint32_t i = 0; i < n; i++) {
         ASSERT_EQ(getBit(dup, i), m[i] && i < other.size() && other[i]) << i;
      }
      BitVector_Free(dup);
      uint64_t before = BitVector_NumBitsSet(bv);
      BitVector_Not(bv);
      // Flipping must not let the dirty tail into the count.
      ASSERT_EQ(BitVector_NumBitsSet(bv), n - before);
      BitVector_Free(o);
      BitVector_Free(bv);
   }
}

// The sizes sit on and around the 32-bit word border, with and without a partial last word.
INSTANTIATE_TEST_SUITE_P(Sizes, BitVectorModel,
                         testing::Values(1u, 31u, 32u, 33u, 64u, 100u, 1000u));

// Heaps: smaller numbers nearer the top.
bool minFirst(const void *a, const void *b)
{
   // True means that b belongs nearer the top than a. Equal values give false.
   return *static_cast<const int *>(b) < *static_cast<const int *>(a);
}

TEST(BinHeap, DocumentedPushAndPop)
{
   // The first three values already form a heap and the last is the new one. Push lifts 1 past 5
   // and then 2, giving {1, 2, 3, 5}.
   int heap[4] = {2, 5, 3, 1};
   BinHeap_Push(heap, 4, sizeof(int), minFirst);
   EXPECT_EQ(*static_cast<int *>(BinHeap_Peek(heap)), 1);
   // The count still includes the element being removed, which ends up in heap[3]; the heap is
   // then the first three slots.
   BinHeap_Pop(heap, 4, sizeof(int), minFirst);
   EXPECT_EQ(heap[3], 1);
   EXPECT_EQ(*static_cast<const int *>(BinHeap_PeekConst(heap)), 2);
   int one[1] = {9};
   BinHeap_Pop(one, 1, sizeof(int), minFirst);
   BinHeap_Push(one, 1, sizeof(int), minFirst);
   BinHeap_RekeyTop(one, 1, sizeof(int), minFirst);
   BinHeap_Heapify(one, 0, sizeof(int), minFirst);
   EXPECT_EQ(one[0], 9);
}

struct Item {
   uint32_t key;
   uint32_t payload[3];
};

bool itemMinFirst(const void *a, const void *b)
{
   return static_cast<const Item *>(b)->key < static_cast<const Item *>(a)->key;
}

TEST(BinHeap, RandomOperationsMatchPriorityQueue)
{
   std::mt19937 rng(77);
   std::vector<Item> heap;
   // std::greater puts the smallest key on top, matching itemMinFirst.
   std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> model;
   for (int step = 0; step < 20000; step++) {
      uint32_t op = rng() % 10;
      // An empty model forces a push, since the other branches need a top element.
      if (op < 5 || model.empty()) {
         Item it{static_cast<uint32_t>(rng() % 1000), {1, 2, 3}};
         heap.push_back(it);
         BinHeap_Push(heap.data(), heap.size(), sizeof(Item), itemMinFirst);
         model.push(it.key);
      } else if (op < 9) {
         BinHeap_Pop(heap.data(), heap.size(), sizeof(Item), itemMinFirst);
         ASSERT_EQ(heap.back().key, model.top()) << step;
         heap.pop_back();
         model.pop();
      } else {
         // Lower the top's priority in place, as the channel layer does.
         uint32_t old = model.top();
         model.pop();
         // The key grows by 0 to 499, so the element can only stay or sink.
         heap[0].key = old + rng() % 500;
         model.push(heap[0].key);
         BinHeap_RekeyTop(heap.data(), heap.size(), sizeof(Item), itemMinFirst);
      }
      if (!model.empty()) {
         ASSERT_EQ(heap[0].key, model.top()) << step;
      }
   }
   // Heapify an unordered array and drain it in order.
   std::vector<Item> arr(500);
   for (Item &it : arr) {
      it.key = rng() % 100;
   }
   BinHeap_Heapify(arr.data(), arr.size(), sizeof(Item), itemMinFirst);
   for (size_t i = 0; i < arr.size(); i++) {
      // Children of i sit at 2i + 1 and 2i + 2. The range checks must come first, as the last
      // parents may lack one or both.
      size_t l = 2 * i + 1, r = 2 * i + 2;
      ASSERT_FALSE(l < arr.size() && itemMinFirst(&arr[i], &arr[l]));
      ASSERT_FALSE(r < arr.size() && itemMinFirst(&arr[i], &arr[r]));
   }
   uint32_t last = 0;
   // Each pop parks the smallest remaining key at n - 1, so keys read in this order never
   // decrease.
   for (size_t n = arr.size(); n > 0; n--) {
      BinHeap_Pop(arr.data(), n, sizeof(Item), itemMinFirst);
      ASSERT_GE(arr[n - 1].key, last);
      last = arr[n - 1].key;
   }
}

// Elements larger than the heap's small temporary move through heap copies.
struct BigItem {
   uint32_t key;
   char fill[120];
};

bool bigMinFirst(const void *a, const void *b)
{
   return static_cast<const BigItem *>(b)->key < static_cast<const BigItem *>(a)->key;
}

// The heap walks as the header describes them, element by element from the top, for comparing
// whole arrays: an element of size bytes whose first 4 bytes are its key (lower first), the rest
// telling equal keys apart.
struct ReferenceHeap {
   size_t size;
   std::vector<unsigned char> bytes;

   uint32_t key(size_t i) const
   {
      // Copied out byte by byte, because the elements live in a plain byte array.
      uint32_t k;
      memcpy(&k, &bytes[i * size], sizeof k);
      return k;
   }
   // True when element b must be nearer the top than element a.
   bool before(size_t a, size_t b) const { return key(b) < key(a); }
   void swap(size_t a, size_t b)
   {
      for (size_t k = 0; k < size; k++) {
         std::swap(bytes[a * size + k], bytes[b * size + k]);
      }
   }
   void siftDown(size_t i, size_t n)
   {
      // The last parent is (n - 2) / 2: with 5 elements that is 1, whose children are 3 and 4.
      // Testing n >= 2 first keeps n - 2 from wrapping.
      while (n >= 2 && i <= (n - 2) / 2) {
         size_t child = 2 * i + 1;
         // The right child wins only when strictly lower; on a tie the left one is used.
         if (child + 1 < n && before(child, child + 1)) {
            child++;
         }
         // Stops only when the parent is strictly lower, so an element sinks past equal keys. Such
         // ties matter because whole arrays are compared.
         if (before(child, i)) {
            break;
         }
         swap(i, child);
         i = child;
      }
   }
   void push(size_t n)
   {
      // A new element rises only past strictly higher keys and stays below an equal one.
      for (size_t i = n - 1; i > 0 && before((i - 1) / 2, i); i = (i - 1) / 2) {
         swap(i, (i - 1) / 2);
      }
   }
   void pop(size_t n)
   {
      swap(0, n - 1);
      siftDown(0, n - 1);
   }
};

bool keyMinFirst(const void *a, const void *b)
{
   uint32_t ka, kb;
   memcpy(&ka, a, sizeof ka);
   memcpy(&kb, b, sizeof kb);
   return kb < ka;
}

TEST(BinHeap, ArraysMatchTheElementWiseWalksForEverySize)
{
   for (size_t size : {4, 8, 12, 16, 24, 32, 40, 128}) {
      std::mt19937 rng(static_cast<uint32_t>(size));
      ReferenceHeap ref{size, {}};
      std::vector<unsigned char> heap;
      uint32_t serial = 0;
      auto element = [&] {
         std::vector<unsigned char> e(size);
         uint32_t key = rng() % 50; // many equal keys
         memcpy(e.data(), &key, sizeof key);
         for (size_t k = 4; k < size; k++) {
            // Bytes 4 to 7 hold the serial number, low byte first, and later groups repeat it:
            // serial 258 gives 2, 1, 0, 0. New elements with equal keys thus stay distinguishable,
            // except at size 4, which has room only for the key.
            e[k] = static_cast<unsigned char>(serial >> (8 * (k % 4)));
         }
         serial++;
         return e;
      };
      for (int step = 0; step < 3000; step++) {
         const size_t n = heap.size() / size;
         const uint32_t op = rng() % 10;
         if (op < 5 || n == 0) {
            std::vector<unsigned char> e = element();
            heap.insert(heap.end(), e.begin(), e.end());
            ref.bytes.insert(ref.bytes.end(), e.begin(), e.end());
            BinHeap_Push(heap.data(), n + 1, size, keyMinFirst);
            ref.push(n + 1);
         } else if (op < 8) {
            BinHeap_Pop(heap.data(), n, size, keyMinFirst);
            ref.pop(n);
            heap.resize(heap.size() - size);
            ref.bytes.resize(ref.bytes.size() - size);
         } else if (op == 8) {
            uint32_t key = ref.key(0) + rng() % 20;
            memcpy(heap.data(), &key, sizeof key);
            memcpy(ref.bytes.data(), &key, sizeof key);
            BinHeap_RekeyTop(heap.data(), n, size, keyMinFirst);
            ref.siftDown(0, n);
         } else {
            std::shuffle(heap.begin(), heap.end(), rng); // bytes too: keys change, still sizes
            // Both sides must heapify the same shuffled bytes, or the comparison would mean
            // nothing.
            ref.bytes = heap;
            BinHeap_Heapify(heap.data(), n, size, keyMinFirst);
            // Sifts from the last parent back to the root, so both subtrees are in order before
            // their parent is handled. With 5 elements it visits 1, then 0; with one element it
            // does nothing.
            for (size_t i = (n >= 2 ? (n - 2) / 2 + 1 : 0); i-- > 0;) {
               ref.siftDown(i, n);
            }
         }
         // Comparing all bytes also catches a different placement of equal keys, which a check of
         // the top alone would miss.
         ASSERT_EQ(heap, ref.bytes) << "size " << size << " step " << step;
      }
   }
}

TEST(BinHeap, LargeElementsKeepTheirBytes)
{
   std::mt19937 rng(5);
   std::vector<BigItem> heap;
   for (int i = 0; i < 300; i++) {
      BigItem it{};
      it.key = static_cast<uint32_t>(rng() % 1000);
      // The fill is derived from the key, and the remainder keeps it within 0 to 127, which fits a
      // char of either signedness.
      memset(it.fill, static_cast<int>(it.key % 128), sizeof it.fill);
      heap.push_back(it);
      BinHeap_Push(heap.data(), heap.size(), sizeof(BigItem), bigMinFirst);
   }
   uint32_t last = 0;
   while (!heap.empty()) {
      BinHeap_Pop(heap.data(), heap.size(), sizeof(BigItem), bigMinFirst);
      const BigItem &out = heap.back();
      ASSERT_GE(out.key, last);
      // The last byte must still match the key, showing that the far end of the element moved
      // along with it.
      ASSERT_EQ(out.fill[119], static_cast<char>(out.key % 128));
      last = out.key;
      // Must come after the last use of out, which refers to this element.
      heap.pop_back();
   }
}

TEST(BitVectorDeathTest, SafeAllocStops)
{
   // The death test runs the statement in a child process, which must stop with a message naming
   // the source file. The doubled backslash makes the dot literal in the pattern.
   EXPECT_DEATH(BitVector_SafeAlloc(BitVector_MaxSize() + 1), "VERIFY lib/misc/bitvector\\.cpp:");
}

} // namespace
