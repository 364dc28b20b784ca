// FlarnBitWriter: writes the variable-length codes of FlarnBitReader (same names, same bits)
// through a VNCBitBuffer writer. FlarnByteSink collects a writer's finished bytes in a vector.
//
// Values a reader could not get back stop the process: an EG(0) value of 2^29 - 1 or more, an
// EG(k) longer than the 57-bit window, a TER value above its maximum.
#pragma once

#include "flarnBitReader.h"

#include "vlkAssert.h"

#include <cstdint>
#include <vector>

namespace flarn {

// The writes are inlined into every loop that writes codes: a call would put the state back in
// memory.
#define FLARN_WRITER_INLINE __attribute__((always_inline))

class FlarnBitWriter {
public:
   FlarnBitWriter(uint8_t *data, uint32_t size, VNCBitBufferFlushFn flushFn, void *flushData)
   {
      VNCBitBuffer_InitWrite(&buf_, data, size, flushFn, flushData);
   }
   FlarnBitWriter(const FlarnBitWriter &) = delete;
   FlarnBitWriter &operator=(const FlarnBitWriter &) = delete;
   // A writer reached through a reference or a member lives in memory, so every code loads and
   // stores its fields; a hot loop moves it into a local (its fields then stay in registers) and
   // back afterwards. Only the writer moved to last may be used.
   FlarnBitWriter(FlarnBitWriter &&) = default;
   FlarnBitWriter &operator=(FlarnBitWriter &&) = default;

   VNCBitBuffer *buffer() { return &buf_; }

   uint64_t bitsWritten() const { return VNCBitBuffer_BitsWritten(&buf_); }
   // Pads to the byte boundary with zero bits and hands everything to the callback. Works on a
   // copy, so that the writer's own address never reaches a call.
   void flush()
   {
      VNCBitBuffer b = buf_;
      VNCBitBuffer_WriteFlush(&b);
      buf_ = b;
   }
   void alignToByte()
   {
      uint32_t pad = static_cast<uint32_t>((8 - bitsWritten() % 8) % 8);
      u(0, pad);
   }

   // u(n) for n up to 64.
   FLARN_WRITER_INLINE void u(uint64_t v, uint32_t n)
   {
      if (n > FlarnBitReader::kWindowBits) {
         VNCBitBuffer_WriteBits(&buf_, v >> 32, n - 32);
         VNCBitBuffer_WriteBits(&buf_, v & 0xFFFFFFFFu, 32);
      } else {
         VNCBitBuffer_WriteBits(&buf_, v, n);
      }
   }

   void bit(bool b) { u(b ? 1 : 0, 1); }

   FLARN_WRITER_INLINE void eg(uint32_t k, uint64_t x)
   {
      VERIFY(k < 57 && x <= ~uint64_t{0} - (uint64_t{1} << k));
      uint64_t n = x + (uint64_t{1} << k);
      // n >= 2^k > 0. The window bound also keeps EG(0) within its 28 zeros (n < 2^29).
      uint32_t zeros = 63 - static_cast<uint32_t>(__builtin_clzll(n)) - k;
      VERIFY(2 * zeros + k + 1 <= FlarnBitReader::kWindowBits);
      // The leading zeros are the high bits of N in a field of 2z + k + 1 bits.
      VNCBitBuffer_WriteBits(&buf_, n, 2 * zeros + k + 1);
   }

   void se(int64_t v) { eg(0, seCode(v)); }
   void nz(int64_t v) { eg(0, nzCode(v)); }

   FLARN_WRITER_INLINE void er(uint32_t k, uint64_t x)
   {
      VERIFY(k <= 64);
      uint64_t q = k >= 64 ? 0 : x >> k;
      uint64_t r = x & VNCBitBufferLowMask(k);
      if (q < 16 && k <= FlarnBitReader::kWindowBits - 17) {
         VNCBitBuffer_WriteBits(&buf_, (uint64_t{1} << k) | r, static_cast<uint32_t>(q) + 1 + k);
         return;
      }
      if (q < 16) {
         u(1, static_cast<uint32_t>(q) + 1);
      } else {
         u(0, 16);
         eg(0, q - 16);
      }
      u(r, k);
   }

   FLARN_WRITER_INLINE void ter(uint32_t k, uint64_t maximum, uint64_t x)
   {
      VERIFY(x <= maximum && k <= 40);
      uint64_t d = maximum >> k;
      if (d > 16) {
         er(k, x);
         return;
      }
      uint64_t q = x >> k;
      uint64_t r = x & VNCBitBufferLowMask(k);
      if (q < d) {
         u(1, static_cast<uint32_t>(q) + 1);
      } else {
         u(0, static_cast<uint32_t>(d));
      }
      u(r, k);
   }

private:
   VNCBitBuffer buf_;
};

#undef FLARN_WRITER_INLINE

// A writer whose finished bytes land in bytes(); call finish() before reading them.
class FlarnByteSink {
public:
   static constexpr uint32_t kChunkBytes = 4096;

   FlarnByteSink() : chunk_(kChunkBytes), writer_(chunk_.data(), kChunkBytes, collect, this) {}

   FlarnBitWriter &writer() { return writer_; }
   const std::vector<uint8_t> &finish()
   {
      writer_.flush();
      return bytes_;
   }

private:
   static void collect(void *data, const uint8_t *bytes, uint32_t count)
   {
      auto *self = static_cast<FlarnByteSink *>(data);
      self->bytes_.insert(self->bytes_.end(), bytes, bytes + count);
   }

   std::vector<uint8_t> chunk_;
   std::vector<uint8_t> bytes_;
   FlarnBitWriter writer_;
};

} // namespace flarn
