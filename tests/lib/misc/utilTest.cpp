// Allocation, memory, checksum, hex and throttle utilities.

#include "util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/uio.h>
#include <vector>
#include <zlib.h>

namespace {

TEST(UtilAlloc, ZeroSizedRequestsNeverPanic)
{
   free(UtilSafeMalloc0(0));
   free(UtilSafeCalloc0(0, 1000));
   free(UtilSafeCalloc0(1000, 0));
   free(UtilSafeRealloc0(nullptr, 0));
   EXPECT_EQ(UtilSafeStrdup0(nullptr), nullptr);
   EXPECT_EQ(UtilSafeStrndup0(nullptr, 4), nullptr);
}

TEST(UtilAlloc, StrndupStopsAtNulOrLength)
{
   struct Case {
      const char *buf;
      size_t len;
      const char *expected;
   } const cases[] = {
      {"abc", 2, "ab"}, {"abc", 10, "abc"}, {"abc", 0, ""}, {"a\0bc", 4, "a"},
   };
   for (const Case &c : cases) {
      char *copy = UtilSafeStrndup1(c.buf, c.len, -1, __FILE__, __LINE__);
      EXPECT_STREQ(copy, c.expected) << c.buf << " len " << c.len;
      free(copy);
   }
   // An unterminated buffer is never read past its length.
   std::vector<char> raw(5, 'x');
   char *copy = UtilSafeStrndup0(raw.data(), raw.size());
   EXPECT_STREQ(copy, "xxxxx");
   free(copy);
}

TEST(UtilAllocDeathTest, ExhaustionNamesThePlace)
{
   EXPECT_DEATH(UtilSafeMalloc0(SIZE_MAX / 2), "PANIC: Unrecoverable memory allocation failure\n");
   EXPECT_DEATH(UtilSafeMalloc1(SIZE_MAX / 2, -1, "lib/x/y.c", 12),
                "Unrecoverable memory allocation failure at lib/x/y\\.c:12\n");
   EXPECT_DEATH(UtilSafeCalloc1(SIZE_MAX / 4, 2, 777, "f.c", 3),
                "failure at f\\.c:3\\.  Bug number: 777\n");
   EXPECT_DEATH(Util_SafeRealloc(nullptr, SIZE_MAX / 2), "failure at tests/lib/misc/utilTest\\.cpp:");
}

TEST(UtilMem, MemcpyAllAlignments)
{
   alignas(16) unsigned char src[80];
   for (size_t i = 0; i < sizeof src; i++) {
      src[i] = static_cast<unsigned char>(i * 7 + 1);
   }
   for (size_t dOff : {0, 1, 4, 8}) {
      for (size_t sOff : {0, 2, 4, 8}) {
         for (size_t len : {0, 1, 3, 4, 8, 12, 16, 63, 64}) {
            alignas(16) unsigned char dst[80] = {};
            EXPECT_EQ(Util_Memcpy(dst + dOff, src + sOff, len), dst + dOff);
            EXPECT_EQ(memcmp(dst + dOff, src + sOff, len), 0) << dOff << " " << sOff << " " << len;
            EXPECT_EQ(dst[dOff + len], 0) << "wrote past the end";
         }
      }
   }
   EXPECT_EQ(Util_Memdup(src, 0), nullptr);
   void *dup = Util_Memdup(src, 5);
   EXPECT_EQ(memcmp(dup, src, 5), 0);
   Util_Memfree(dup);
}

TEST(UtilMem, ConstTimeDiffCounts)
{
   struct Case {
      const char *a;
      const char *b;
      bool differ;
      size_t count;
   } const cases[] = {
      {"abc", "abcd", true, 1}, {"abcd", "abc", true, 1}, {"", "", false, 0},
      {"abc", "abc", false, 0}, {"abc", "xbz", true, 2},  {"", "zzz", true, 1},
   };
   for (const Case &c : cases) {
      size_t count = 99;
      EXPECT_EQ(UtilConstTimeStrDiff(c.a, c.b, &count), c.differ) << c.a << " / " << c.b;
      EXPECT_EQ(count, c.count) << c.a << " / " << c.b;
      EXPECT_EQ(Util_ConstTimeStrDiff(c.a, c.b), c.differ);
   }
   size_t count = 0;
   EXPECT_TRUE(UtilConstTimeMemDiff("abcdef", "abXdeY", 6, &count));
   EXPECT_EQ(count, 2u);
   EXPECT_FALSE(Util_ConstTimeMemDiff("abcdef", "abXdeY", 2));
   EXPECT_FALSE(UtilConstTimeMemDiff("a", "b", 0, nullptr));
}

TEST(UtilChecksum, KnownValues)
{
   const uint8_t five[] = {1, 2, 3, 4, 5};
   EXPECT_EQ(Util_Checksum(five, 5), 0x04030201u ^ 0x05u);
   EXPECT_EQ(Util_Checksum(five, 0), 0u);
   EXPECT_EQ(Util_Checksum(five, -3), 0u);
   EXPECT_EQ(Util_HashString(""), 5381u);
   EXPECT_EQ(Util_HashString("a"), 177670u);
   // Bytes above 0x7F count as negative.
   EXPECT_EQ(Util_HashString("\xff"), 5381u * 33u - 1u);
   EXPECT_EQ(CRC_Compute(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xCBF43926u);
   EXPECT_EQ(CRC_Compute(five, 0), 0u);
}

TEST(UtilChecksum, CrcMatchesZlibAndVectorsMatchFlat)
{
   std::mt19937 rng(20261221);
   for (int round = 0; round < 200; round++) {
      std::vector<uint8_t> data(rng() % 300);
      for (uint8_t &b : data) {
         b = static_cast<uint8_t>(rng());
      }
      const int len = static_cast<int>(data.size());
      if (len > 0) {
         EXPECT_EQ(CRC_Compute(data.data(), len),
                   static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(len))));
      }
      // Any split into entries gives the checksum of the whole.
      std::vector<iovec> iov;
      size_t pos = 0;
      while (pos < data.size()) {
         size_t piece = 1 + rng() % 9;
         piece = std::min(piece, data.size() - pos);
         iov.push_back({data.data() + pos, piece});
         pos += piece;
      }
      EXPECT_EQ(Util_Checksumv(iov.data(), static_cast<int>(iov.size())), Util_Checksum(data.data(), len));
   }
   EXPECT_EQ(Util_Checksumv(nullptr, 0), 0u);
}

TEST(UtilHex, SeparatedAndPacked)
{
   const uint8_t data[] = {0x0A, 0xFF};
   struct Case {
      size_t dstSize;
      char sep;
      const char *expected;
      bool fits;
   } const cases[] = {
      {16, ' ', "0A FF", true}, {6, ' ', "0A FF", true}, {5, ' ', "0A", false},
      {4, ' ', "0A", false},    {2, ' ', "", false},      {5, 0, "0AFF", true},
      {4, 0, "0A", false},      {1, 0, "", false},        {9, ':', "0A:FF", true},
   };
   for (const Case &c : cases) {
      char dst[32];
      memset(dst, '#', sizeof dst);
      EXPECT_EQ(Util_Data2BufferEx(dst, c.dstSize, data, sizeof data, c.sep), c.fits) << c.dstSize;
      EXPECT_STREQ(dst, c.expected) << c.dstSize;
      EXPECT_LE(strlen(dst) + 1, c.dstSize) << "overran the destination";
   }
   char dst[8];
   EXPECT_TRUE(Util_Data2Buffer(dst, sizeof dst, data, 0));
   EXPECT_STREQ(dst, "");
   EXPECT_FALSE(Util_Data2Buffer(dst, 0, data, sizeof data));
}

TEST(UtilMisc, ThrottleSchedule)
{
   for (uint32_t n = 0; n < 100; n++) {
      EXPECT_TRUE(Util_Throttle(n));
   }
   for (uint32_t n : {100u, 200u, 9900u, 10000u, 20000u, 1000000u, 2000000u}) {
      EXPECT_TRUE(Util_Throttle(n)) << n;
   }
   for (uint32_t n : {101u, 150u, 10100u, 1010000u, 1000100u}) {
      EXPECT_FALSE(Util_Throttle(n)) << n;
   }
}

TEST(UtilMisc, FastRandIsMinimalStandard)
{
   // 16807 * seed mod (2^31 - 1), computed the slow way.
   uint32_t seed = 1;
   for (int i = 0; i < 10000; i++) {
      const uint32_t next = Util_FastRand(seed);
      EXPECT_EQ(next, static_cast<uint32_t>((16807ull * seed) % 2147483647ull)) << seed;
      seed = next;
   }
   EXPECT_EQ(seed, 1043618065u); // the generator's published check value after 10000 steps
}

TEST(UtilMiscDeathTest, ExitPaths)
{
   EXPECT_EXIT(Util_ExitThread(3), testing::ExitedWithCode(3), "");
   EXPECT_EXIT(Util_ExitProcessAbruptly(4), testing::ExitedWithCode(4), "");
}

} // namespace
