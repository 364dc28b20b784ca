// CityHash64 and its word-array forms.

#include "cityHash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

TEST(CityHash, EmptyInputIsTheSeedConstant)
{
   // A zero length must return the constant without reading the data.
   EXPECT_EQ(CityHash64("", 0), 0x9ae16a3b2f90404fULL);
   // A null pointer is passed with a zero count, so the word form may not load a first word before
   // it checks n.
   EXPECT_EQ(CityHash_HashQuads(nullptr, 0), 0x9ae16a3b2f90404fULL);
   // The published test table's seeded value of the empty input (seed 1234567).
   EXPECT_EQ(CityHash64_WithSeed("", 0, 1234567), 0x75106db890237a4aULL);
}

TEST(CityHash, QuadsAndPageEqualTheByteHash)
{
   // The fixed seed makes the words the same on each run, so a failure can be repeated.
   std::mt19937_64 gen(99);
   std::vector<uint64_t> words(512);
   for (auto &w : words) {
      w = gen();
   }
   // Lengths 0 to 9 words and beyond cover every length path, 64-byte loop included.
   for (size_t n : {0, 1, 2, 3, 4, 5, 8, 9, 16, 17, 100, 512}) {
      // n counts 64-bit words while CityHash64 takes bytes: n = 9 compares nine words with 72
      // bytes.
      EXPECT_EQ(CityHash_HashQuads(words.data(), n), CityHash64(words.data(), n * 8)) << n;
   }
   // The page form takes no length; its page is 4096 bytes, which is the whole array of 512 words.
   EXPECT_EQ(CityHash_HashPage(words.data()), CityHash64(words.data(), 4096));
}

TEST(CityHash, AlignmentDoesNotMatter)
{
   std::vector<uint8_t> buf(300);
   std::mt19937 gen(5);
   for (auto &b : buf) {
      b = static_cast<uint8_t>(gen());
   }
   // The copy starts three bytes into its allocation, so an eight-byte load that is aligned in buf
   // is unaligned here.
   std::vector<uint8_t> shifted(buf.size() + 3);
   memcpy(shifted.data() + 3, buf.data(), buf.size());
   for (size_t len = 0; len <= 200; len++) {
      EXPECT_EQ(CityHash64(buf.data(), len), CityHash64(shifted.data() + 3, len)) << len;
   }
}

TEST(CityHash, EveryLengthAndSeedGivesADistinctHash)
{
   // Equal bytes leave the length as the only difference between inputs. The set drops duplicates,
   // so one collision among the 301 lengths from 0 to 300 makes it smaller.
   std::vector<uint8_t> buf(300, 0xA5);
   std::set<uint64_t> seen;
   for (size_t len = 0; len <= 300; len++) {
      seen.insert(CityHash64(buf.data(), len));
   }
   EXPECT_EQ(seen.size(), 301u);
   uint64_t plain = CityHash64(buf.data(), 50);
   EXPECT_NE(CityHash64_WithSeed(buf.data(), 50, 1), plain);
   EXPECT_NE(CityHash64_WithSeed(buf.data(), 50, 1), CityHash64_WithSeed(buf.data(), 50, 2));
}

} // namespace
