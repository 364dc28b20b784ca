// FlarnBitReader: the variable-length codes of the Flarn codec, read through a VNCBitBuffer.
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

#include "vncBitBuffer.h"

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

   FlarnBitReader() { VNCBitBuffer_InitRead(&buf_, nullptr, 0); }
   FlarnBitReader(const uint8_t *data, uint32_t len) { VNCBitBuffer_InitRead(&buf_, data, len); }

   bool bad() const { return bad_; }
   void fail() { bad_ = true; }
   uint32_t bitsRead() const { return buf_.bitPos; }
   uint32_t bytesRead() const { return VNCBitBuffer_BytesRead(&buf_); }
   uint32_t size() const { return buf_.size; }
   // True when more bits were consumed than the buffer holds.
   bool overrun() const { return buf_.bitPos > 8 * static_cast<uint64_t>(buf_.size); }
   // Moves to the next byte boundary.
   void alignToByte() { skip((8 - (buf_.bitPos & 7)) & 7); }

   // The next bits left-aligned: at least the top 57 are valid (zeros past the end).
   uint64_t window() const
   {
      uint32_t byte = buf_.bitPos >> 3;
      if (byte < buf_.fastLimit) {
         uint64_t word;
         memcpy(&word, buf_.buffer + byte, sizeof word);
         return __builtin_bswap64(word) << (buf_.bitPos & 7);
      }
      return VNCBitBufferPeekBitsEOB(&buf_, kWindowBits) << (64 - kWindowBits);
   }

   uint64_t peek(uint32_t n) const { return n == 0 ? 0 : window() >> (64 - n); }
   void skip(uint32_t n) { buf_.bitPos += n; }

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
      if (k >= kWindowBits) {
         fail();
         return 0;
      }
      uint64_t bits = window();
      // The cap only bounds the zero count: the forced bit is the leading one of a code with
      // 28 zeros and lies inside the value of any shorter code.
      uint64_t counted = k == 0 ? bits | uint64_t{1} << (63 - kEg0MaxZeros) : bits;
      uint32_t zeros = counted == 0 ? 64 : static_cast<uint32_t>(__builtin_clzll(counted));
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

   int64_t se() { return seValue(eg(0)); }
   int64_t nz() { return nzValue(eg(0)); }

   uint64_t er(uint32_t k)
   {
      if (k > 64) {
         fail();
         return 0;
      }
      uint64_t q;
      uint64_t unary = peek(16);
      if (unary != 0) {
         q = 16 - bitLength(unary);
         skip(static_cast<uint32_t>(q) + 1);
      } else {
         skip(16);
         q = eg(0) + 16;
      }
      return shiftIn(q, k);
   }

   // TER(k, M); k must stay at most 40 so that the unary window fits.
   uint64_t ter(uint32_t k, uint64_t maximum)
   {
      uint64_t d = maximum >> k;
      uint32_t m = d < 16 ? static_cast<uint32_t>(d) : 16;
      uint32_t width = k + m + 1;
      if (width > kWindowBits) {
         fail();
         return 0;
      }
      uint64_t window = peek(width);
      uint32_t g = floorLog2(window);
      uint64_t value;
      if (g > k) {
         uint64_t q = k + m - g;
         uint64_t r = (window >> (g - k)) & VNCBitBufferLowMask(k);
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

private:
   // q * 2^k + the next k bits, modulo 2^64.
   uint64_t shiftIn(uint64_t q, uint32_t k)
   {
      uint64_t r = u(k);
      return (k >= 64 ? 0 : q << k) + r;
   }

   VNCBitBuffer buf_;
   bool bad_ = false;
};

} // namespace flarn
