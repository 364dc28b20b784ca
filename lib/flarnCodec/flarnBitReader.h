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
//
// The rare paths take the reader by value and return it, so no call sees a reader's address: a
// hot loop that reads through a local copy (and stores it back afterwards) keeps the window in
// registers instead of loading and storing it on every code.
#pragma once

#include "flarnEgTable.h"
#include "vncBitBuffer.h" // VNCBitBufferLowMask

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace flarn {

// Bit length of v (0 for 0) and floor(log2 v) (0 for 0). Decoded values are random to the branch
// predictor, so the zero case is a select on a count taken of v | 1, not a branch.
inline uint32_t floorLog2(uint64_t v)
{
   return 63 - static_cast<uint32_t>(__builtin_clzll(v | 1));
}

inline uint32_t bitLength(uint64_t v)
{
   uint32_t n = floorLog2(v) + 1;
   return v == 0 ? 0 : n;
}

// SE and NZ mappings of a code number, and their inverses. The sign is applied as a mask (the
// code's low bit is random to the branch predictor): (h ^ m) - m is h for m = 0 and -h for m = -1.
inline int64_t seValue(uint64_t c)
{
   int64_t h = static_cast<int64_t>((c + 1) >> 1);
   int64_t m = static_cast<int64_t>(c & 1) - 1;
   return (h ^ m) - m;
}

inline int64_t nzValue(uint64_t c)
{
   int64_t h = static_cast<int64_t>((c >> 1) + 1);
   int64_t m = -static_cast<int64_t>(c & 1);
   return (h ^ m) - m;
}

// 2|v| less one for positive values (and one more for NZ), again without a branch on the sign.
inline uint64_t absValue(int64_t v)
{
   uint64_t s = static_cast<uint64_t>(v >> 63);
   return (static_cast<uint64_t>(v) ^ s) - s;
}

inline uint64_t seCode(int64_t v)
{
   return 2 * absValue(v) - static_cast<uint64_t>(v > 0);
}

inline uint64_t nzCode(int64_t v)
{
   return 2 * absValue(v) - 1 - static_cast<uint64_t>(v > 0);
}

// Without a target flag the zero counts of the codes compile to bsr and a xor, a long step of
// every code's serial chain. A hot block reader can therefore also be built with lzcnt
// (FLARN_LZCNT_BUILD on a function that inlines the reader; the coefficient reader is), its
// callers running that build where processorHasLzcnt().
#if defined(__x86_64__) || defined(__i386__)
#define FLARN_LZCNT_BUILD __attribute__((target("lzcnt")))

// CPUID 0x80000001, ECX bit 5 (LZCNT, also named ABM).
inline bool processorHasLzcnt()
{
   static const bool lzcnt = [] {
      unsigned int a = 0, b = 0, c = 0, d = 0;
      return __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & (1u << 5)) != 0;
   }();
   return lzcnt;
}
#else
#define FLARN_LZCNT_BUILD
inline bool processorHasLzcnt()
{
   return false;
}
#endif

// The fast paths are inlined into every loop that reads codes: a call would put the state back
// in memory.
#define FLARN_READER_INLINE __attribute__((always_inline))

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
   FLARN_READER_INLINE uint64_t window()
   {
      if (count_ < kWindowBits) {
         refill();
      }
      return bits_;
   }

   // n <= 57.
   FLARN_READER_INLINE uint64_t peek(uint32_t n)
   {
      if (count_ < n) {
         refill();
      }
      return (bits_ >> 1) >> (63 - n);
   }

   FLARN_READER_INLINE void skip(uint32_t n)
   {
      if (n <= count_) {
         consume(n);
      } else {
         *this = skipFar(*this, n);
      }
   }

   // u(n) for n up to 64.
   FLARN_READER_INLINE uint64_t u(uint32_t n)
   {
      if (n > kWindowBits) {
         uint64_t high = take(n - 32);
         return (high << 32) | take(32);
      }
      return take(n);
   }

   FLARN_READER_INLINE bool bit() { return u(1) != 0; }

   FLARN_READER_INLINE uint64_t eg(uint32_t k)
   {
      if (count_ < kShortBits) {
         refill();
      }
      if (k < kEgTableOrders) {
         // Short codes of the low orders (most codes) in one lookup; count_ >= kShortBits.
         uint32_t e = kEgTable.entry[k][bits_ >> (64 - kEgTableBits)];
         if (__builtin_expect(e != 0, 1)) {
            consume(e & 15);
            return e >> 4;
         }
      }
      uint32_t zeros = leadingZeros(k, bits_);
      uint32_t length = 2 * zeros + k + 1;
      if (__builtin_expect(length > count_ || length > kWindowBits || k >= kWindowBits, 0)) {
         uint64_t v;
         *this = egLong(*this, k, &v);
         return v;
      }
      uint64_t n = (bits_ | uint64_t{1} << (63 - zeros)) >> (64 - length);
      consume(length);
      return n - (uint64_t{1} << k);
   }

   FLARN_READER_INLINE int64_t se() { return seValue(eg(0)); }
   FLARN_READER_INLINE int64_t nz() { return nzValue(eg(0)); }

   FLARN_READER_INLINE uint64_t er(uint32_t k)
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
      uint64_t v;
      *this = erLong(*this, k, &v);
      return v;
   }

   // TER(k, M); k must stay at most 40 so that the unary window fits.
   FLARN_READER_INLINE uint64_t ter(uint32_t k, uint64_t maximum)
   {
      uint64_t d = maximum >> k;
      uint32_t m = d < 16 ? static_cast<uint32_t>(d) : 16;
      uint32_t width = k + m + 1;
      if (count_ < kShortBits) {
         refill();
      }
      if (__builtin_expect(width <= count_ && width <= kWindowBits, 1)) {
         // The unary part ends in a one bit (g > k), or it is cut at d <= 16 zeros and the
         // remainder follows them directly; only 16 zeros of an escape take the long path.
         uint64_t bits = bits_ >> (64 - width);
         uint32_t g = floorLog2(bits);
         bool one = g > k;
         if (__builtin_expect(one || d <= 16, 1)) {
            uint32_t q = one ? k + m - g : m;
            uint64_t r = (bits >> (one ? g - k : 1)) & VNCBitBufferLowMask(k);
            consume(q + k + (one ? 1 : 0));
            uint64_t value = (uint64_t{q} << k) + r;
            return value < maximum ? value : maximum;
         }
      }
      uint64_t v;
      *this = terLong(*this, k, maximum, &v);
      return v;
   }

private:
   // Codes of at most this many bits take the short paths; a refill leaves at least 56 bits.
   static constexpr uint32_t kShortBits = 32;

   uint64_t position() const { return 8 * next_ - count_; }

   // n <= 57.
   FLARN_READER_INLINE uint64_t take(uint32_t n)
   {
      uint64_t v = peek(n);
      skip(n);
      return v;
   }

   // EG's zero count (EG(0) caps it: the forced bit is the leading one of a code with 28 zeros
   // and lies inside the value of any shorter code).
   static uint32_t leadingZeros(uint32_t k, uint64_t bits)
   {
      uint64_t counted = k == 0 ? bits | uint64_t{1} << (63 - kEg0MaxZeros) : bits;
      return counted == 0 ? 64 : static_cast<uint32_t>(__builtin_clzll(counted));
   }

   // n <= count_.
   FLARN_READER_INLINE void consume(uint32_t n)
   {
      bits_ <<= n;
      count_ -= n;
   }

   // Tops the window up to at least 56 unread bits from the next bytes (zeros past the end).
   // bits_ holds the stream bits that follow its unread ones or zeros, so the load is ORed in.
   FLARN_READER_INLINE void refill()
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

   __attribute__((noinline)) static FlarnBitReader skipFar(FlarnBitReader r, uint64_t n)
   {
      uint64_t to = r.position() + n;
      r.next_ = to >> 3;
      r.bits_ = 0;
      r.count_ = 0;
      r.refill();
      r.consume(static_cast<uint32_t>(to & 7));
      return r;
   }

   __attribute__((noinline)) static FlarnBitReader egLong(FlarnBitReader r, uint32_t k,
                                                          uint64_t *value)
   {
      *value = r.egSlow(k);
      return r;
   }

   __attribute__((noinline)) static FlarnBitReader erLong(FlarnBitReader r, uint32_t k,
                                                          uint64_t *value)
   {
      *value = r.erSlow(k);
      return r;
   }

   __attribute__((noinline)) static FlarnBitReader terLong(FlarnBitReader r, uint32_t k,
                                                           uint64_t maximum, uint64_t *value)
   {
      *value = r.terSlow(k, maximum);
      return r;
   }

   uint64_t egSlow(uint32_t k)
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

   uint64_t erSlow(uint32_t k)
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

   uint64_t terSlow(uint32_t k, uint64_t maximum)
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

#undef FLARN_READER_INLINE

} // namespace flarn
