// What the tree's structured fuzz targets share: the input read as a stream of values (every
// read past the end gives zeros or nothing, so that any input is a whole program), and the check
// of an expectation, which names its line before it aborts (the fuzzer then keeps the input).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class FuzzInput {
 public:
   FuzzInput() = default;
   FuzzInput(const uint8_t *data, size_t size) { Reset(data, size); }
   void Reset(const uint8_t *data, size_t size)
   {
      data_ = data;
      size_ = size;
      at_ = 0;
   }
   bool More() const { return at_ < size_; }
   size_t Left() const { return size_ - at_; }
   uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
   // Big-endian; each read is its own statement, as the operands of | have no order.
   uint32_t U16()
   {
      const uint32_t high = Byte();
      return high << 8 | Byte();
   }
   uint32_t U32()
   {
      const uint32_t high = U16();
      return high << 16 | U16();
   }
   // The next n bytes, fewer at the end.
   std::string Text(size_t n)
   {
      n = std::min(n, Left());
      std::string text(reinterpret_cast<const char *>(data_) + at_, n);
      at_ += n;
      return text;
   }
   std::string Rest() { return Text(Left()); }
   // A pointer to the next *n bytes, *n cut to what is left.
   const uint8_t *Take(size_t *n)
   {
      *n = std::min(*n, Left());
      const uint8_t *p = data_ + at_;
      at_ += *n;
      return p;
   }
   // n bytes, zeros past the end.
   void Fill(unsigned char *to, size_t n)
   {
      for (size_t i = 0; i < n; i++) {
         to[i] = Byte();
      }
   }

 private:
   const uint8_t *data_ = nullptr;
   size_t size_ = 0;
   size_t at_ = 0;
};

inline void FuzzCheckAt(bool condition, int line)
{
   if (!condition) {
      fprintf(stderr, "expectation of line %d broken\n", line);
      abort();
   }
}
#define FUZZ_CHECK(condition) FuzzCheckAt((condition), __LINE__)
