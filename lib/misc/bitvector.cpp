// Bit vectors: searches, extents and whole-set operations a 32-bit word at a time.

#include "bitvector.h"

#include "vlkAssert.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kMaxBits = 2147483647;
constexpr uint32_t kWordBits = 32;

uint32_t wordsFor(uint64_t numBits)
{
   return static_cast<uint32_t>((numBits + kWordBits - 1) / kWordBits);
}

// Word room is allocated in 64-bit units, 8 bytes even for an empty vector.
size_t blockBytes(uint64_t numBits)
{
   uint64_t roomBytes = (numBits + 63) / 64 * 8;
   if (roomBytes == 0) {
      roomBytes = 8;
   }
   return offsetof(BitVector, words) + static_cast<size_t>(roomBytes);
}

size_t usedBytes(const BitVector *bv)
{
   return blockBytes(bv->numBits);
}

// Mask of the in-range bits of word w.
uint32_t wordMask(const BitVector *bv, uint32_t w)
{
   uint64_t firstBit = static_cast<uint64_t>(w) * kWordBits;
   uint64_t inRange = bv->numBits - firstBit;
   return inRange >= kWordBits ? ~0u : (1u << inRange) - 1;
}

void clearDontCare(BitVector *bv)
{
   if (bv->numWords != 0) {
      bv->words[bv->numWords - 1] &= wordMask(bv, bv->numWords - 1);
   }
}

// Bits lo..hi-1 (0 <= lo < hi <= 32) of a word.
uint32_t rangeMask(uint32_t lo, uint32_t hi)
{
   uint32_t upper = hi >= kWordBits ? ~0u : (1u << hi) - 1;
   return upper & ~((1u << lo) - 1);
}

// Source words as operations combine them: don't-care bits masked.
uint32_t srcWord(const BitVector *src, uint32_t w)
{
   return src->words[w] & wordMask(src, w);
}

} // namespace

BitVector *BitVector_Alloc(uint64_t numBits)
{
   if (numBits > kMaxBits) {
      return nullptr;
   }
   auto *bv = static_cast<BitVector *>(calloc(1, blockBytes(numBits)));
   if (bv == nullptr) {
      return nullptr;
   }
   bv->numBits = numBits;
   bv->numWords = wordsFor(numBits);
   return bv;
}

BitVector *BitVector_SafeAlloc(uint64_t numBits)
{
   BitVector *bv = BitVector_Alloc(numBits);
   VERIFY(bv != nullptr);
   return bv;
}

BitVector *BitVector_Duplicate(const BitVector *bv)
{
   auto *copy = static_cast<BitVector *>(malloc(usedBytes(bv)));
   if (copy != nullptr) {
      memcpy(copy, bv, usedBytes(bv));
   }
   return copy;
}

BitVector *BitVector_SafeDuplicate(const BitVector *bv)
{
   BitVector *copy = BitVector_Duplicate(bv);
   VERIFY(copy != nullptr);
   return copy;
}

bool BitVector_Resize(BitVector **bvp, uint64_t numBits)
{
   if (numBits > kMaxBits) {
      return false;
   }
   BitVector *bv = *bvp;
   clearDontCare(bv);
   const uint32_t newWords = wordsFor(numBits);
   if (newWords == bv->numWords) {
      bv->numBits = numBits;
      return true;
   }
   auto *grown = static_cast<BitVector *>(realloc(bv, blockBytes(numBits)));
   if (grown == nullptr) {
      return false;
   }
   if (newWords > grown->numWords) {
      memset(&grown->words[grown->numWords], 0, (newWords - grown->numWords) * sizeof(uint32_t));
   }
   grown->numBits = numBits;
   grown->numWords = newWords;
   *bvp = grown;
   return true;
}

void BitVector_Free(BitVector *bv)
{
   free(bv);
}

uint64_t BitVector_MaxSize(void)
{
   return kMaxBits;
}

uint64_t BitVector_NumBitsSet(const BitVector *bv)
{
   uint64_t n = 0;
   for (uint32_t w = 0; w < bv->numWords; w++) {
      n += static_cast<uint64_t>(__builtin_popcount(srcWord(bv, w)));
   }
   return n;
}

bool BitVector_IsZero(const BitVector *bv)
{
   for (uint32_t w = 0; w < bv->numWords; w++) {
      if (srcWord(bv, w) != 0) {
         return false;
      }
   }
   return true;
}

bool BitVector_IsOne(const BitVector *bv)
{
   for (uint32_t w = 0; w < bv->numWords; w++) {
      if (srcWord(bv, w) != wordMask(bv, w)) {
         return false;
      }
   }
   return true;
}

void BitVector_Not(BitVector *bv)
{
   for (uint32_t w = 0; w < bv->numWords; w++) {
      bv->words[w] = ~bv->words[w];
   }
}

bool BitVector_NextBit64(const BitVector *bv, uint64_t start, bool value, uint64_t *index)
{
   if (start < bv->numBits) {
      auto w = static_cast<uint32_t>(start / kWordBits);
      uint32_t bits = (value ? bv->words[w] : ~bv->words[w]) & ~((1u << (start % kWordBits)) - 1);
      for (;;) {
         bits &= wordMask(bv, w);
         if (bits != 0) {
            *index =
                static_cast<uint64_t>(w) * kWordBits + static_cast<uint64_t>(__builtin_ctz(bits));
            return true;
         }
         if (++w >= bv->numWords) {
            break;
         }
         bits = value ? bv->words[w] : ~bv->words[w];
      }
   }
   *index = bv->numBits;
   return false;
}

bool BitVector_PrevBit64(const BitVector *bv, uint64_t start, bool value, uint64_t *index)
{
   if (start != 0 && start <= bv->numBits) {
      uint64_t last = start - 1;
      auto w = static_cast<uint32_t>(last / kWordBits);
      uint32_t bits = (value ? bv->words[w] : ~bv->words[w]) & rangeMask(0, last % kWordBits + 1);
      for (;;) {
         if (bits != 0) {
            *index = static_cast<uint64_t>(w) * kWordBits + 31 -
                     static_cast<uint64_t>(__builtin_clz(bits));
            return true;
         }
         if (w-- == 0) {
            break;
         }
         bits = value ? bv->words[w] : ~bv->words[w];
      }
   }
   *index = bv->numBits;
   return false;
}

bool BitVector_NextExtent64(const BitVector *bv, uint64_t start, bool value, uint64_t *extStart,
                            uint64_t *length)
{
   uint64_t first;
   if (!BitVector_NextBit64(bv, start, value, &first)) {
      *extStart = first;
      *length = 0;
      return false;
   }
   uint64_t end;
   BitVector_NextBit64(bv, first, !value, &end);
   *extStart = first;
   *length = end - first;
   return true;
}

bool BitVector_NextBit(const BitVector *bv, uint32_t start, bool value, uint32_t *index)
{
   uint64_t i;
   bool found = BitVector_NextBit64(bv, start, value, &i);
   *index = static_cast<uint32_t>(i);
   return found;
}

bool BitVector_PrevBit(const BitVector *bv, uint32_t start, bool value, uint32_t *index)
{
   uint64_t i;
   bool found = BitVector_PrevBit64(bv, start, value, &i);
   *index = static_cast<uint32_t>(i);
   return found;
}

bool BitVector_NextExtent(const BitVector *bv, uint32_t start, bool value, uint32_t *extStart,
                          uint32_t *length)
{
   uint64_t s;
   uint64_t len;
   bool found = BitVector_NextExtent64(bv, start, value, &s, &len);
   *extStart = static_cast<uint32_t>(s);
   *length = static_cast<uint32_t>(len);
   return found;
}

uint32_t BitVector_GetExtent(const BitVector *bv, uint32_t index, bool *value, uint32_t *length)
{
   if (index >= bv->numBits) {
      *value = false;
      *length = 0;
      return 0;
   }
   *value = (bv->words[index / kWordBits] >> (index % kWordBits)) & 1;
   uint64_t end;
   BitVector_NextBit64(bv, index, !*value, &end);
   *length = static_cast<uint32_t>(end - index);
   return *length;
}

int64_t BitVector_SetExtent(BitVector *bv, uint32_t first, uint32_t count, bool value)
{
   VERIFY(static_cast<uint64_t>(first) + count <= bv->numBits);
   int64_t change = 0;
   uint64_t end = static_cast<uint64_t>(first) + count;
   // From the highest word down.
   while (end > first) {
      auto w = static_cast<uint32_t>((end - 1) / kWordBits);
      uint64_t wordStart = static_cast<uint64_t>(w) * kWordBits;
      uint64_t lo = first > wordStart ? first - wordStart : 0;
      uint64_t hi = end - wordStart;
      uint32_t mask = rangeMask(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
      int before = __builtin_popcount(bv->words[w] & mask);
      if (value) {
         bv->words[w] |= mask;
         change += __builtin_popcount(mask) - before;
      } else {
         bv->words[w] &= ~mask;
         change -= before;
      }
      end = wordStart + lo;
   }
   return change;
}

void BitVector_SetExtentFast(BitVector *bv, uint32_t first, uint32_t count)
{
   VERIFY(static_cast<uint64_t>(first) + count <= bv->numBits);
   uint64_t pos = first;
   const uint64_t end = static_cast<uint64_t>(first) + count;
   while (pos < end && pos % kWordBits != 0) {
      bv->words[pos / kWordBits] |= 1u << (pos % kWordBits);
      pos++;
   }
   const uint64_t wholeWords = (end - pos) / kWordBits;
   if (wholeWords != 0) {
      memset(&bv->words[pos / kWordBits], 0xff, wholeWords * sizeof(uint32_t));
      pos += wholeWords * kWordBits;
   }
   while (pos < end) {
      bv->words[pos / kWordBits] |= 1u << (pos % kWordBits);
      pos++;
   }
}

void BitVector_Or(const BitVector *src, BitVector *dst)
{
   uint32_t n = src->numWords < dst->numWords ? src->numWords : dst->numWords;
   for (uint32_t w = 0; w < n; w++) {
      dst->words[w] |= srcWord(src, w);
   }
}

void BitVector_And(const BitVector *src, BitVector *dst)
{
   uint32_t n = src->numWords < dst->numWords ? src->numWords : dst->numWords;
   for (uint32_t w = 0; w < n; w++) {
      dst->words[w] &= srcWord(src, w);
   }
   for (uint32_t w = n; w < dst->numWords; w++) {
      dst->words[w] = 0;
   }
}

uint64_t BitVector_Merge(const BitVector *src, BitVector *dst)
{
   clearDontCare(dst);
   uint32_t n = src->numWords < dst->numWords ? src->numWords : dst->numWords;
   uint64_t added = 0;
   for (uint32_t w = 0; w < n; w++) {
      uint32_t s = srcWord(src, w);
      added += static_cast<uint64_t>(__builtin_popcount(s & ~dst->words[w]));
      dst->words[w] |= s;
   }
   return added;
}

void BitVector_MergeAtOffset(const BitVector *src, BitVector *dst, uint64_t offset)
{
   clearDontCare(dst);
   const uint64_t firstWord = offset / kWordBits;
   const auto shift = static_cast<uint32_t>(offset % kWordBits);
   for (uint32_t w = 0; w < src->numWords; w++) {
      uint64_t k = firstWord + w;
      if (k >= dst->numWords) {
         break;
      }
      uint32_t s = srcWord(src, w);
      dst->words[k] |= s << shift;
      if (shift != 0 && k + 1 < dst->numWords) {
         dst->words[k + 1] |= s >> (kWordBits - shift);
      }
   }
}
