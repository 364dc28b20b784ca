// FlarnBitReader: the variable-length codes of the Flarn codec, read most significant bit first
// through a 64-bit window that is refilled eight bytes at a time.
//
//   u(n)      n plain bits
//   EG(k)     Exp-Golomb of order k: z zero bits, then N = x + 2^k in z + k + 1 bits
//   SE        EG(0) code c mapped to 0, +1, -1, +2, -2, ...
//   NZ        EG(0) code c mapped to +1, -1, +2, -2, ...
//   ER(k)     escaped Rice: q = x >> k in unary (q < 16) or 16 zeros and EG(0) of q - 16, then
//             the k low bits
//   TER(k,M)  truncated ER with maximum M: when M >> k <= 16 the unary part stops at M >> k
//             without its closing one bit; the value is clamped to M
//
// Reading never leaves the buffer (zero bits past the end). A code that cannot be valid (an EG(k)
// with k > 0 longer than the 57-bit window) marks the reader bad and reads as 0; the reader stays
// usable, and callers test bad() once per command. EG(0) caps its leading zeros at 28, so its
// values stay below 2^29 - 1. ER and TER values are computed in 64 bits; their callers cut them.
#pragma once

#include "vncBitBuffer.h" // VNCBitBufferLowMask

#include <cstdint>
#include <cstring>

namespace flarn {

// Bit length of v (0 for 0) and floor(log2 v) (0 for 0).
inline uint32_t bitLength(uint64_t v)
{
   return v == 0 ? 0 : 64 - static_cast<uint32_t>(__builtin_clzll(v));
}

inline uint32_t floorLog2(uint64_t v)
{
   return v == 0 ? 0 : bitLength(v) - 1;
}

// SE and NZ mappings of a code number, and their inverses.
inline int64_t seValue(uint64_t c)
{
   return (c & 1) ? static_cast<int64_t>((c + 1) / 2) : -static_cast<int64_t>(c / 2);
}

inline int64_t nzValue(uint64_t c)
{
   return (c & 1) ? -static_cast<int64_t>((c + 1) / 2) : static_cast<int64_t>(c / 2 + 1);
}

inline uint64_t seCode(int64_t v)
{
   return v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * static_cast<uint64_t>(-v);
}

inline uint64_t nzCode(int64_t v)
{
   return v > 0 ? 2 * (static_cast<uint64_t>(v) - 1) : 2 * static_cast<uint64_t>(-v) - 1;
}

class FlarnBitReader {
public:
   static constexpr uint32_t kWindowBits = 57;
   static constexpr uint32_t kEg0MaxZeros = 28;

   FlarnBitReader() = default;
   FlarnBitReader(const uint8_t *data, uint32_t len)
       : data_(data), size_(len), fastEnd_(len >= 8 ? len - 7 : 0)
   {
      refill();
   }

   bool bad() const { return bad_; }
   void fail() { bad_ = true; }
   uint32_t bitsRead() const { return static_cast<uint32_t>(position()); }
   uint32_t bytesRead() const { return static_cast<uint32_t>((position() + 7) / 8); }
   uint32_t size() const { return size_; }
   // True when more bits were consumed than the buffer holds.
   bool overrun() const { return position() > 8 * uint64_t{size_}; }
   // Moves to the next byte boundary.
   void alignToByte() { skip(static_cast<uint32_t>((8 - (position() & 7)) & 7)); }

   // The next bits left-aligned: at least the top 57 are valid (zeros past the end).
   uint64_t window()
   {
      if (count_ < kWindowBits) {
         refill();
      }
      return bits_;
   }

   // n <= 57.
   uint64_t peek(uint32_t n)
   {
      if (count_ < n) {
         refill();
      }
      return (bits_ >> 1) >> (63 - n);
   }

   void skip(uint32_t n)
   {
      if (n <= count_) {
         consume(n);
      } else {
         skipFar(n);
      }
   }

   // u(n) for n up to 64.
   uint64_t u(uint32_t n)
   {
      if (n > kWindowBits) {
         uint64_t high = u(n - 32);
         return (high << 32) | u(32);
      }
      uint64_t v = peek(n);
      skip(n);
      return v;
   }

   bool bit() { return u(1) != 0; }

   uint64_t eg(uint32_t k)
   {
      if (count_ < kShortBits) {
         refill();
      }
      uint32_t zeros = leadingZeros(k, bits_);
      uint32_t length = 2 * zeros + k + 1;
      if (__builtin_expect(length > count_ || length > kWindowBits || k >= kWindowBits, 0)) {
         return egLong(k);
      }
      uint64_t n = (bits_ | uint64_t{1} << (63 - zeros)) >> (64 - length);
      consume(length);
      return n - (uint64_t{1} << k);
   }

   int64_t se() { return seValue(eg(0)); }
   int64_t nz() { return nzValue(eg(0)); }

   uint64_t er(uint32_t k)
   {
      if (count_ < kShortBits) {
         refill();
      }
      uint64_t bits = bits_;
      if (__builtin_expect(bits >> 48 != 0, 1)) {
         uint32_t q = static_cast<uint32_t>(__builtin_clzll(bits));
         if (__builtin_expect(q + 1 + k <= count_, 1)) {
            // The k remainder bits follow the quotient's one bit in the same window.
            consume(q + 1 + k);
            return (uint64_t{q} << k) + (((bits << (q + 1)) >> 1) >> (63 - k));
         }
      }
      return erLong(k);
   }

   // TER(k, M); k must stay at most 40 so that the unary window fits.
   uint64_t ter(uint32_t k, uint64_t maximum)
   {
      uint64_t d = maximum >> k;
      uint32_t m = d < 16 ? static_cast<uint32_t>(d) : 16;
      uint32_t width = k + m + 1;
      if (count_ < kShortBits) {
         refill();
      }
      if (__builtin_expect(width <= count_ && width <= kWindowBits, 1)) {
         uint64_t bits = bits_ >> (64 - width);
         uint32_t g = floorLog2(bits);
         if (__builtin_expect(g > k, 1)) {
            uint64_t q = k + m - g;
            uint64_t r = (bits >> (g - k)) & VNCBitBufferLowMask(k);
            consume(static_cast<uint32_t>(q) + 1 + k);
            uint64_t value = (q << k) + r;
            return value < maximum ? value : maximum;
         }
      }
      return terLong(k, maximum);
   }

private:
   // Codes of at most this many bits take the short paths; a refill leaves at least 56 bits.
   static constexpr uint32_t kShortBits = 32;

   uint64_t position() const { return 8 * next_ - count_; }

   // EG's zero count (EG(0) caps it: the forced bit is the leading one of a code with 28 zeros
   // and lies inside the value of any shorter code).
   static uint32_t leadingZeros(uint32_t k, uint64_t bits)
   {
      uint64_t counted = k == 0 ? bits | uint64_t{1} << (63 - kEg0MaxZeros) : bits;
      return counted == 0 ? 64 : static_cast<uint32_t>(__builtin_clzll(counted));
   }

   // n <= count_.
   void consume(uint32_t n)
   {
      bits_ <<= n;
      count_ -= n;
   }

   // Tops the window up to at least 56 unread bits from the next bytes (zeros past the end).
   // bits_ holds the stream bits that follow its unread ones or zeros, so the load is ORed in.
   void refill()
   {
      uint64_t word;
      if (__builtin_expect(next_ < fastEnd_, 1)) {
         memcpy(&word, data_ + next_, sizeof word);
         word = __builtin_bswap64(word);
      } else {
         word = 0;
         for (uint32_t i = 0; i < 8; i++) {
            word = (word << 8) | (next_ + i < size_ ? data_[next_ + i] : 0);
         }
      }
      bits_ |= word >> count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
   }

   __attribute__((noinline)) void skipFar(uint64_t n)
   {
      uint64_t to = position() + n;
      next_ = to >> 3;
      bits_ = 0;
      count_ = 0;
      refill();
      consume(static_cast<uint32_t>(to & 7));
   }

   __attribute__((noinline)) uint64_t egLong(uint32_t k)
   {
      if (k >= kWindowBits) {
         fail();
         return 0;
      }
      uint64_t bits = window();
      uint32_t zeros = leadingZeros(k, bits);
      uint32_t length = 2 * zeros + k + 1;
      if (length > kWindowBits) {
         fail();
         skip(kWindowBits);
         return 0;
      }
      skip(length);
      uint64_t n = (bits | uint64_t{1} << (63 - zeros)) >> (64 - length);
      return n - (uint64_t{1} << k);
   }

   __attribute__((noinline)) uint64_t erLong(uint32_t k)
   {
      if (k > 64) {
         fail();
         return 0;
      }
      uint64_t unary = peek(16);
      if (unary != 0) {
         uint32_t q = 16 - bitLength(unary);
         skip(q + 1);
         return shiftIn(q, k);
      }
      skip(16);
      return shiftIn(eg(0) + 16, k);
   }

   __attribute__((noinline)) uint64_t terLong(uint32_t k, uint64_t maximum)
   {
      uint64_t d = maximum >> k;
      uint32_t m = d < 16 ? static_cast<uint32_t>(d) : 16;
      uint32_t width = k + m + 1;
      if (width > kWindowBits) {
         fail();
         return 0;
      }
      uint64_t bits = peek(width);
      uint32_t g = floorLog2(bits);
      uint64_t value;
      if (g > k) {
         uint64_t q = k + m - g;
         uint64_t r = (bits >> (g - k)) & VNCBitBufferLowMask(k);
         skip(static_cast<uint32_t>(q) + 1 + k);
         value = (q << k) + r;
      } else if (d > 16) {
         skip(16);
         uint64_t q = eg(0) + 16;
         value = shiftIn(q, k);
      } else {
         skip(static_cast<uint32_t>(d));
         value = shiftIn(d, k);
      }
      return value < maximum ? value : maximum;
   }

   // q * 2^k + the next k bits, modulo 2^64.
   uint64_t shiftIn(uint64_t q, uint32_t k)
   {
      uint64_t r = u(k);
      return (k >= 64 ? 0 : q << k) + r;
   }

   const uint8_t *data_ = nullptr;
   uint32_t size_ = 0;
   uint32_t fastEnd_ = 0; // an 8-byte load at a lower offset stays inside the buffer
   uint64_t next_ = 0;    // offset of the next byte to load
   uint64_t bits_ = 0;    // the next count_ unread bits at the top, left-aligned
   uint32_t count_ = 0;
   bool bad_ = false;
};

} // namespace flarn
