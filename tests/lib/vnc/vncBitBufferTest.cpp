// The bit buffer against a plain bit-at-a-time model: reads at every position of short buffers
// stay inside and see zeros past the end, writes through a small wrapping buffer come back intact,
// and the flush and 64-bit accumulator boundaries behave as documented.

#include "vncBitBuffer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Bit i of a byte string, most significant first; 0 past the end.
uint64_t modelBits(const std::vector<uint8_t> &bytes, uint64_t pos, uint32_t n)
{
   uint64_t v = 0;
   for (uint32_t i = 0; i < n; i++) {
      uint64_t p = pos + i;
      // Bit 0 is the top bit of byte 0, so position 9 is byte 1 shifted right by 6.
      uint64_t bit = p / 8 < bytes.size() ? (bytes[p / 8] >> (7 - p % 8)) & 1 : 0;
      v = v << 1 | bit;
   }
   return v;
}

struct Collected {
   std::vector<uint8_t> bytes;
   int calls = 0;
};

// Receives finished bytes from the writer. It copies them, since the writer uses its buffer again,
// and counts the call even when no bytes come with it.
void collect(void *data, const uint8_t *bytes, uint32_t count)
{
   auto *c = static_cast<Collected *>(data);
   c->bytes.insert(c->bytes.end(), bytes, bytes + count);
   c->calls++;
}

TEST(VNCBitBufferTest, ReadsEveryPositionOfShortBuffersInsideTheBuffer)
{
   std::mt19937 rng(7);
   for (uint32_t len = 0; len <= 17; len++) {
      // An exact-size heap block lets the address sanitizer catch any read past the end.
      std::vector<uint8_t> bytes(len);
      for (auto &b : bytes) {
         b = static_cast<uint8_t>(rng());
      }
      // Runs up to 9 bits past the end, so that reads starting beyond the last byte are covered
      // too.
      for (uint32_t pos = 0; pos <= 8 * len + 9; pos++) {
         // 57 is 64 - 7, the widest field that fits one 64-bit word at any bit offset within a
         // byte.
         for (uint32_t n : {0u, 1u, 5u, 8u, 13u, 32u, 57u}) {
            VNCBitBuffer buf;
            VNCBitBuffer_InitRead(&buf, bytes.data(), len);
            buf.bitPos = pos;
            // Peeking must not move the position; the read that follows has to give the same bits.
            ASSERT_EQ(VNCBitBuffer_PeekBits(&buf, n), modelBits(bytes, pos, n))
               << "len " << len << " pos " << pos << " n " << n;
            EXPECT_EQ(VNCBitBuffer_ReadBits(&buf, n), modelBits(bytes, pos, n));
            EXPECT_EQ(VNCBitBuffer_BitsRead(&buf), pos + n);
            // A byte that was begun counts as read: from position 3, 13 bits end at 16, and (16 +
            // 7) / 8 gives 2.
            EXPECT_EQ(VNCBitBuffer_BytesRead(&buf), (pos + n + 7) / 8);
         }
      }
   }
}

TEST(VNCBitBufferTest, FastLimitOfReaderAndWriter)
{
   uint8_t bytes[32] = {};
   VNCBitBuffer buf;
   VNCBitBuffer_InitRead(&buf, bytes, 5);
   // The limit is the length less 8 bytes, and 0 for a shorter buffer: 5 gives 0, 20 gives 12 and
   // 32 gives 24.
   EXPECT_EQ(buf.fastLimit, 0u);
   EXPECT_EQ(buf.isWriter, 0);
   VNCBitBuffer_InitRead(&buf, bytes, 20);
   EXPECT_EQ(buf.fastLimit, 12u);
   Collected c;
   VNCBitBuffer_InitWrite(&buf, bytes, 32, collect, &c);
   EXPECT_EQ(buf.fastLimit, 24u);
   EXPECT_EQ(buf.isWriter, 1);
   VNCBitBuffer_SetHash(&buf, 0x1234567890ull);
   EXPECT_EQ(VNCBitBuffer_GetHash(&buf), 0x1234567890ull);
   EXPECT_EQ(buf.hashCopy, 0x1234567890ull);
}

TEST(VNCBitBufferTest, RandomFieldsThroughAWrappingBufferReadBack)
{
   std::mt19937_64 rng(11);
   std::vector<std::pair<uint64_t, uint32_t>> fields;
   // The fields come to roughly 17 kilobytes, so these 16 bytes fill and empty over and over,
   // which the call count below confirms.
   uint8_t small[16];
   Collected c;
   VNCBitBuffer w;
   VNCBitBuffer_InitWrite(&w, small, sizeof small, collect, &c);
   uint64_t bits = 0;
   for (int i = 0; i < 5000; i++) {
      uint32_t n = static_cast<uint32_t>(rng() % 58);
      // The value is cut to n bits, because a higher bit could not come back from the read. A
      // width of 0 is written as well and must change nothing.
      uint64_t v = n == 0 ? 0 : rng() & ((n == 64 ? 0 : (uint64_t{1} << n)) - 1);
      fields.emplace_back(v, n);
      VNCBitBuffer_WriteBits(&w, v, n);
      bits += n;
      ASSERT_EQ(VNCBitBuffer_BitsWritten(&w), bits);
   }
   VNCBitBuffer_WriteFlush(&w);
   // The flush rounds up to whole bytes, so at most 7 padding bits follow the last field.
   ASSERT_EQ(c.bytes.size(), (bits + 7) / 8);
   EXPECT_EQ(VNCBitBuffer_BytesWritten(&w), c.bytes.size());
   EXPECT_GT(c.calls, 100);
   VNCBitBuffer r;
   VNCBitBuffer_InitRead(&r, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
   for (const auto &[v, n] : fields) {
      ASSERT_EQ(VNCBitBuffer_ReadBits(&r, n), v);
   }
   // The padding is zero.
   EXPECT_EQ(VNCBitBuffer_ReadBits(&r, static_cast<uint32_t>(8 * c.bytes.size() - bits)), 0u);
}

TEST(VNCBitBufferTest, FlushWithoutPendingBitsHandsOnlyCompletedBytes)
{
   uint8_t out[64];
   Collected c;
   VNCBitBuffer w;
   VNCBitBuffer_InitWrite(&w, out, sizeof out, collect, &c);
   VNCBitBuffer_WriteFlush(&w);
   // A flush calls the sink even when it has nothing to hand over.
   EXPECT_EQ(c.calls, 1);
   EXPECT_TRUE(c.bytes.empty());
   VNCBitBuffer_WriteBits(&w, 0xAB, 8);
   VNCBitBuffer_WriteBits(&w, 0x5, 3);
   VNCBitBuffer_WriteFlush(&w);
   // The three bits 101 are moved to the top of their byte and filled with zeros: 1010 0000 is
   // 0xA0.
   EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0xAB, 0xA0}));
   VNCBitBuffer_WriteFlush(&w);
   // The repeated flush makes its call but does not send the two bytes again.
   EXPECT_EQ(c.calls, 3);
   EXPECT_EQ(c.bytes.size(), 2u);
   EXPECT_EQ(VNCBitBuffer_BytesWritten(&w), 2u);
}

TEST(VNCBitBufferTest, SixtyFourBitsCompleteAWordThenOneMore)
{
   uint8_t out[64] = {};
   Collected c;
   VNCBitBuffer w;
   VNCBitBuffer_InitWrite(&w, out, sizeof out, collect, &c);
   VNCBitBuffer_WriteBits(&w, 0x123456789ABCDull, 57);
   // 57 bits make seven whole bytes, and one bit is left waiting.
   EXPECT_EQ(w.accumulatedBits, 1u);
   EXPECT_EQ(w.bytePos, 7u);
   VNCBitBuffer_WriteBits(&w, 0x55, 7);
   // Exactly 64 bits: all eight bytes complete, nothing pending.
   EXPECT_EQ(w.accumulatedBits, 0u);
   EXPECT_EQ(w.bytePos, 8u);
   // The first field sits above the second, so it moves up by the 7 bits of 0x55.
   uint64_t expected = (0x123456789ABCDull << 7) | 0x55;
   for (int i = 0; i < 8; i++) {
      EXPECT_EQ(out[i], static_cast<uint8_t>(expected >> (56 - 8 * i))) << i;
   }
   VNCBitBuffer_WriteBits(&w, 1, 1);
   // The 65th bit waits in the accumulator, and no byte is complete until the flush.
   EXPECT_EQ(w.bytePos, 8u);
   EXPECT_EQ(w.accumulatedBits, 1u);
   EXPECT_EQ(VNCBitBuffer_BitsWritten(&w), 65u);
   VNCBitBuffer_WriteFlush(&w);
   ASSERT_EQ(c.bytes.size(), 9u);
   // The lone 1 becomes the top bit of the ninth byte.
   EXPECT_EQ(c.bytes[8], 0x80);
}

} // namespace
