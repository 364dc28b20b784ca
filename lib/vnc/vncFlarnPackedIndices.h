// An array of `count` unsigned values below 2^bits, each kept in `bits` bits (1 <= bits <= 32):
// the single cache's LRU order and positions in the width of an entry index instead of 32 bits.
// A read or write touches the 8 bytes at the value's first byte (the array keeps slack behind
// its end); a write leaves every other value unchanged. Values start at 0, in pages that take
// memory once written (vncFlarnZeroPages.h).
#pragma once

#include "vncFlarnZeroPages.h"

#include <cstdint>
#include <cstring>

namespace flarncache {

class PackedIndices {
 public:
   void reset(uint32_t count, uint32_t bits)
   {
      bits_ = bits;
      mask_ = (uint64_t{1} << bits) - 1;
      bytes_.reset((uint64_t{count} * bits + 7) / 8 + kSlack);
   }

   uint32_t get(uint32_t i) const
   {
      const uint64_t bit = uint64_t{i} * bits_;
      uint64_t word;
      memcpy(&word, bytes_.data() + bit / 8, sizeof word);
      return static_cast<uint32_t>((word >> (bit % 8)) & mask_);
   }

   void set(uint32_t i, uint32_t value)
   {
      const uint64_t bit = uint64_t{i} * bits_;
      uint8_t *at = bytes_.data() + bit / 8;
      uint64_t word;
      memcpy(&word, at, sizeof word);
      word = (word & ~(mask_ << (bit % 8))) | (uint64_t{value} & mask_) << (bit % 8);
      memcpy(at, &word, sizeof word);
   }

   void prefetch(uint32_t i) const { __builtin_prefetch(bytes_.data() + uint64_t{i} * bits_ / 8); }

   uint64_t bytes() const { return bytes_.bytes(); }

 private:
   static constexpr uint32_t kSlack = 8;

   uint32_t bits_ = 1;
   uint64_t mask_ = 1;
   ZeroPages bytes_;
};

// PackedIndices that start as the identity (value i at i, count <= 2^bits): each value is kept
// XOR its position, so that the identity is the zero pages that take no memory until written.
class PackedIdentityIndices {
 public:
   void reset(uint32_t count, uint32_t bits) { packed_.reset(count, bits); }
   uint32_t get(uint32_t i) const { return packed_.get(i) ^ i; }
   void set(uint32_t i, uint32_t value) { packed_.set(i, value ^ i); }
   void prefetch(uint32_t i) const { packed_.prefetch(i); }
   uint64_t bytes() const { return packed_.bytes(); }

 private:
   PackedIndices packed_;
};

} // namespace flarncache
