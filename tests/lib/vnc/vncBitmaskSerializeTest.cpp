// The bitmask wire form of dense bit strings: golden bytes, the size bound on the worst
// patterns, round trips of random strings, and reads of data that end early.

#include "vncBitmaskSerialize.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

std::vector<uint8_t> serialize(const std::vector<uint32_t> &words, uint32_t n)
{
   std::vector<uint8_t> out(VNCBitmask_GetSerializedMaskSizeBound(n));
   uint32_t len = VNCBitmask_SerializeMask(words.data(), n, out.data(),
                                           static_cast<uint32_t>(out.size()));
   EXPECT_LE(len + 8, out.size()) << n;
   out.resize(len);
   return out;
}

std::vector<uint32_t> fromBits(const std::vector<bool> &bits)
{
   std::vector<uint32_t> words((bits.size() + 31) / 32 + 1, 0);
   for (size_t j = 0; j < bits.size(); j++) {
      if (bits[j]) {
         words[j / 32] |= 1u << (j % 32);
      }
   }
   return words;
}

TEST(VNCBitmaskSerializeTest, GoldenForms)
{
   // Bits 1,1,0,0,0,0,0,1: first value 1, runs 2, 5, 1 -> 1 010 00101 1.
   EXPECT_EQ(serialize(fromBits({1, 1, 0, 0, 0, 0, 0, 1}), 8),
             (std::vector<uint8_t>{0xA2, 0xC0}));
   // All zero: the bit 0 and the gamma code of n (13 -> 0001101).
   EXPECT_EQ(serialize(fromBits(std::vector<bool>(13, false)), 13),
             (std::vector<uint8_t>{0x0D}));
   // One block: first value, the one-bit code of the run of 1.
   EXPECT_EQ(serialize(fromBits({1}), 1), (std::vector<uint8_t>{0xC0}));
   // No blocks: the first value read from the first word, nothing else.
   EXPECT_EQ(serialize({1}, 0), (std::vector<uint8_t>{0x80}));
   EXPECT_EQ(VNCBitmask_GetSerializedMaskSizeBound(0), 9u);
   EXPECT_EQ(VNCBitmask_GetSerializedMaskSizeBound(1000), 196u);
}

TEST(VNCBitmaskSerializeTest, RoundTripsAndStaysWithinTheBound)
{
   std::mt19937 rng(21);
   for (int round = 0; round < 400; round++) {
      uint32_t n = rng() % 3000;
      std::vector<bool> bits(n);
      int pattern = round % 5;
      for (uint32_t j = 0; j < n; j++) {
         switch (pattern) {
         case 0: // runs of 2: the densest code, 1.5 bits per block
            bits[j] = (j / 2) % 2;
            break;
         case 1:
            bits[j] = j % 2;
            break;
         case 2:
            bits[j] = (j / 3) % 2;
            break;
         default:
            bits[j] = rng() % (pattern == 3 ? 2 : 17) == 0;
            break;
         }
      }
      std::vector<uint32_t> words = fromBits(bits);
      std::vector<uint8_t> form = serialize(words, n);
      std::vector<uint32_t> back(words.size(), 0xFFFFFFFFu);
      EXPECT_EQ(VNCBitmask_DeserializeMask(back.data(), n, form.data(),
                                           static_cast<uint32_t>(form.size())),
                form.size());
      for (uint32_t j = 0; j < n; j++) {
         ASSERT_EQ(((back[j / 32] >> (j % 32)) & 1) != 0, bits[j]) << round << " " << j;
      }
   }
}

TEST(VNCBitmaskSerializeTest, DataEndingEarlyStopsAtTheBlockCount)
{
   // "1" then the run 2 (010): the data end and zero bits follow; the next run is long and cut.
   std::vector<uint8_t> data = {0xA0};
   std::vector<uint32_t> words(4, 0xFFFFFFFFu);
   uint32_t consumed = VNCBitmask_DeserializeMask(words.data(), 100, data.data(), 1);
   EXPECT_GT(consumed, 1u);
   EXPECT_EQ(words[0], 3u);
   EXPECT_EQ(words[1], 0u);
   EXPECT_EQ(words[2], 0u);
   // Only ceil(n / 8) bytes are cleared: the rest of the last word stays.
   EXPECT_EQ(words[3], 0xFFFFFF00u);
   std::vector<uint32_t> none(1, 0xFFFFFFFFu);
   EXPECT_EQ(VNCBitmask_DeserializeMask(none.data(), 0, nullptr, 0), 1u);
   EXPECT_EQ(none[0], 0xFFFFFFFFu);
}

} // namespace
