// The bitmask wire form of dense bit strings: golden bytes, the size bound on the worst
// patterns, round trips of random strings, and reads of data that end early.

#include "vncBitmaskSerialize.h"

#include "vncBitmask.h"

#include <gtest/gtest.h>

#include <memory>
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

struct MaskDeleter {
   void operator()(VNCBitmask *bm) const { VNCBitmask_Destroy(bm); }
};
using MaskPtr = std::unique_ptr<VNCBitmask, MaskDeleter>;

std::vector<uint8_t> serializeXYWH(const VNCBitmask *bm, int32_t x, int32_t y, int32_t w,
                                   int32_t h)
{
   std::vector<uint8_t> out(VNCBitmask_GetSerializedSizeBound(bm));
   out.resize(VNCBitmask_SerializeXYWH(bm, x, y, w, h, out.data(),
                                       static_cast<uint32_t>(out.size())));
   return out;
}

TEST(VNCBitmaskSerializeTest, RectangleForms)
{
   MaskPtr bm(VNCBitmask_Create(100, 64, 16)); // 7 x 4 blocks
   VNCBitmask_SetBlock(bm.get(), 2, 1);
   // A 1-block rectangle: first value, the code 1 of the run, padding.
   EXPECT_EQ(serializeXYWH(bm.get(), 32, 16, 16, 16), (std::vector<uint8_t>{0xC0}));
   EXPECT_EQ(serializeXYWH(bm.get(), 33, 17, 1, 1), (std::vector<uint8_t>{0xC0}));
   // An empty rectangle: only the first value.
   EXPECT_EQ(serializeXYWH(bm.get(), 32, 16, 0, 5), (std::vector<uint8_t>{0x80}));
   uint8_t one = 0x80;
   EXPECT_EQ(VNCBitmask_DeserializeXYWH(bm.get(), 0, 0, 0, 0, &one, 1), 1u);
   EXPECT_TRUE(VNCBitmask_TestBlock(bm.get(), 2, 1));
   // A run continuing from the end of one row of the rectangle into the next: blocks (4..5, 1)
   // and (1..2, 2) of the rectangle x 1..5, y 1..2 are one run of 4.
   MaskPtr runs(VNCBitmask_Create(100, 64, 16));
   VNCBitmask_SetBlockSpan(runs.get(), 4, 1, 2);
   VNCBitmask_SetBlockSpan(runs.get(), 1, 2, 2);
   std::vector<uint8_t> form = serializeXYWH(runs.get(), 16, 16, 80, 32);
   // first 0, run 3 (011), run 4 (00100), run 3 (011)
   EXPECT_EQ(form, (std::vector<uint8_t>{0x32, 0x30}));
   MaskPtr back(VNCBitmask_Create(100, 64, 16));
   VNCBitmask_Set(back.get());
   EXPECT_EQ(VNCBitmask_DeserializeXYWH(back.get(), 16, 16, 80, 32, form.data(), 2), 2u);
   for (uint32_t row = 0; row < 4; row++) {
      for (uint32_t col = 0; col < 7; col++) {
         bool inside = col >= 1 && col <= 5 && row >= 1 && row <= 2;
         bool expected = inside ? VNCBitmask_TestBlock(runs.get(), col, row) : true;
         EXPECT_EQ(VNCBitmask_TestBlock(back.get(), col, row), expected) << col << "," << row;
      }
   }
   // Runs beyond the rectangle's last block: -1, the decoded blocks stay set.
   // First 1, runs 2 and 2, then zero bits past the end: a long run cut at the fifth block.
   const uint8_t tooLong[] = {0xA4};
   MaskPtr small(VNCBitmask_Create(100, 64, 16));
   EXPECT_EQ(VNCBitmask_DeserializeXYWH(small.get(), 0, 0, 80, 16, tooLong, 1), 0xFFFFFFFFu);
   EXPECT_TRUE(VNCBitmask_TestBlock(small.get(), 1, 0));
   EXPECT_FALSE(VNCBitmask_TestBlock(small.get(), 2, 0));
}

TEST(VNCBitmaskSerializeTest, WholeMasksRoundTrip)
{
   std::mt19937 rng(4);
   for (int round = 0; round < 50; round++) {
      MaskPtr bm(VNCBitmask_Create(1 + rng() % 2000, 1 + rng() % 600, 16));
      for (uint32_t i = 0; i < bm->cols * bm->rows / 3; i++) {
         VNCBitmask_SetBlockSpan(bm.get(), rng() % bm->cols, rng() % bm->rows, 1);
      }
      std::vector<uint8_t> out(VNCBitmask_GetSerializedSizeBound(bm.get()));
      uint32_t len = VNCBitmask_Serialize(bm.get(), out.data(), static_cast<uint32_t>(out.size()));
      ASSERT_LE(len + 8, out.size());
      MaskPtr back(VNCBitmask_CreateSimilar(bm.get()));
      EXPECT_EQ(VNCBitmask_Deserialize(back.get(), out.data(), len), len);
      EXPECT_EQ(VNCBitmask_Compare(bm.get(), back.get()), 0) << round;
   }
}

} // namespace
