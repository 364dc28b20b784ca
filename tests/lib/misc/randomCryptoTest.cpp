// Random bytes from the kernel.

#include "random.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// Fills two large buffers and checks that they differ and that their bytes look evenly spread.
TEST(RandomCrypto, FillsTheWholeBuffer)
{
   std::vector<uint8_t> a(100000, 0);
   std::vector<uint8_t> b(100000, 0);
   ASSERT_TRUE(Random_Crypto(a.size(), a.data()));
   ASSERT_TRUE(Random_Crypto(b.size(), b.data()));
   EXPECT_NE(a, b);
   std::set<uint8_t> values(a.begin(), a.end());
   // Each value is expected about 390 times, so a missing one points to a broken fill.
   EXPECT_EQ(values.size(), 256u);
   size_t zeros = 0;
   for (uint8_t v : a) {
      zeros += v == 0;
   }
   EXPECT_LT(zeros, 1000u); // about 390 expected
   EXPECT_TRUE(Random_Crypto(0, nullptr));
   Random_CryptoFail();
}

} // namespace
