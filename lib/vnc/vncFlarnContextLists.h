// The single cache's context lists: a fixed number of lists of at most 16 entry indices each,
// every index kept in `bits` bits (the width of the largest index): its low 16 bits in a row of
// 16-bit cells and the bits above them packed behind, so that a list costs 1 + 32 + 2 x (bits -
// 16) bytes (35 for 17-bit indices) instead of 64 bytes of 32-bit cells. A list's count is the
// first byte of its row. A lookup compares the 16 low halves at once; reads and writes of the
// packed high bits touch the 8 bytes at their first byte (the rows keep slack behind the last
// one) and leave every other index and count unchanged. The rows lie in pages that take memory
// once written (vncFlarnZeroPages.h).
#pragma once

#include "vncFlarnZeroPages.h"

#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace flarncache {

class PackedContextLists {
 public:
   static constexpr uint32_t kSlots = 16;

   // Makes `lists` empty lists of indices of 1 <= bits <= 32 bits.
   void reset(uint32_t lists, uint32_t bits)
   {
      highBits_ = bits > 16 ? bits - 16 : 0;
      highMask_ = (uint64_t{1} << highBits_) - 1;
      maxValue_ = static_cast<uint32_t>((uint64_t{1} << bits) - 1);
      rowBytes_ = 1 + 2 * kSlots + 2 * highBits_;
      rows_.reset(size_t{lists} * rowBytes_ + kSlack);
   }

   uint32_t count(uint32_t list) const { return row(list)[0]; }

   uint32_t get(uint32_t list, uint32_t i) const
   {
      const uint8_t *r = row(list);
      uint16_t low;
      memcpy(&low, r + 1 + 2 * i, sizeof low);
      return low | (highBits_ == 0 ? 0 : high(r, i) << 16);
   }

   void set(uint32_t list, uint32_t i, uint32_t value)
   {
      uint8_t *r = row(list);
      const auto low = static_cast<uint16_t>(value);
      memcpy(r + 1 + 2 * i, &low, sizeof low);
      if (highBits_ != 0) {
         const uint32_t bit = i * highBits_;
         uint8_t *at = r + kHighOffset + bit / 8;
         uint64_t word;
         memcpy(&word, at, sizeof word);
         word = (word & ~(highMask_ << (bit % 8))) | (uint64_t{value >> 16} & highMask_)
                                                         << (bit % 8);
         memcpy(at, &word, sizeof word);
      }
   }

   // Appends value to a list that is not full.
   void push(uint32_t list, uint32_t value)
   {
      set(list, count(list), value);
      row(list)[0]++;
   }

   // The first position of value in the list, or its count when absent.
   uint32_t find(uint32_t list, uint32_t value) const
   {
      const uint8_t *r = row(list);
      const uint32_t n = r[0];
      if (n == 0 || value > maxValue_) {
         return n;
      }
      const __m128i key = _mm_set1_epi16(static_cast<int16_t>(value & 0xFFFF));
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + 1));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + 17));
      uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(
                          _mm_packs_epi16(_mm_cmpeq_epi16(a, key), _mm_cmpeq_epi16(b, key)))) &
                      ((1u << n) - 1);
      while (hits != 0) {
         const auto i = static_cast<uint32_t>(__builtin_ctz(hits));
         if (highBits_ == 0 || high(r, i) == value >> 16) {
            return i;
         }
         hits &= hits - 1;
      }
      return n;
   }

   void swap(uint32_t list, uint32_t a, uint32_t b)
   {
      const uint32_t va = get(list, a);
      set(list, a, get(list, b));
      set(list, b, va);
   }

   void prefetch(uint32_t list) const { __builtin_prefetch(row(list)); }

   uint64_t bytes() const { return rows_.bytes(); }

 private:
   static constexpr uint32_t kSlack = 8;
   static constexpr uint32_t kHighOffset = 1 + 2 * kSlots;

   const uint8_t *row(uint32_t list) const { return rows_.data() + size_t{list} * rowBytes_; }
   uint8_t *row(uint32_t list) { return rows_.data() + size_t{list} * rowBytes_; }

   uint32_t high(const uint8_t *r, uint32_t i) const
   {
      const uint32_t bit = i * highBits_;
      uint64_t word;
      memcpy(&word, r + kHighOffset + bit / 8, sizeof word);
      return static_cast<uint32_t>((word >> (bit % 8)) & highMask_);
   }

   uint32_t highBits_ = 0;
   uint64_t highMask_ = 0;
   uint32_t maxValue_ = 0;
   uint32_t rowBytes_ = 1;
   ZeroPages rows_;
};

} // namespace flarncache
