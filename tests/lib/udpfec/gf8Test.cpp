// GF(2^8) arithmetic: golden values, field laws, and the vector and plain region paths against a
// bytewise reference for every multiplier.
#include "gf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Reference product: shift-and-add with reduction by 0x11D.
uint8_t refMul(uint8_t a, uint8_t b)
{
   unsigned r = 0, x = a;
   for (int i = 0; i < 8; i++) {
      if (b & (1u << i)) {
         r ^= x;
      }
      x <<= 1;
      if (x & 0x100) {
         x ^= 0x11D;
      }
   }
   return static_cast<uint8_t>(r);
}

class GF8Test : public ::testing::Test {
 protected:
   void SetUp() override { GF8_Init(); }
};

TEST_F(GF8Test, GoldenValues)
{
   struct {
      uint8_t a, b, product;
   } const cases[] = {
       {0x80, 2, 0x1D},
       {0, 0xff, 0},
       {1, 0xab, 0xab},
       {2, 2, 4},
       {0x53, 0xca, refMul(0x53, 0xca)},
       {0xff, 0xff, refMul(0xff, 0xff)},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(GF8_Mul(c.a, c.b), c.product) << int(c.a) << "*" << int(c.b);
   }
   EXPECT_EQ(GF8_Inv(0), 0);
}

TEST_F(GF8Test, FieldLawsHoldForEveryPair)
{
   for (unsigned a = 0; a < 256; a++) {
      if (a != 0) {
         ASSERT_EQ(GF8_Mul(a, GF8_Inv(a)), 1) << a;
      }
      for (unsigned b = 0; b < 256; b++) {
         ASSERT_EQ(GF8_Mul(a, b), refMul(a, b)) << a << "*" << b;
         ASSERT_EQ(GF8_Mul(a, b), GF8_Mul(b, a));
         if (b != 0) {
            ASSERT_EQ(GF8_Mul(GF8_Div(a, b), b), a) << a << "/" << b;
         }
      }
   }
}

// Every multiplier, both modes, lengths with and without a tail past the 16- and 32-byte units and
// the 128-byte steps, on each path the processor offers and through the dispatcher, against the
// bytewise reference.
TEST_F(GF8Test, RegionPathsMatchReferenceForEveryMultiplier)
{
   std::mt19937 rng(7);
   const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 48, 64, 127, 128, 129, 176, 1168, 1171};
   using MulFn = void (*)(void *, const void *, size_t, uint8_t, bool);
   const MulFn paths[] = {GF8MulRegionNoSSE, GF8_MulRegion, GF8MulRegionSSE, GF8MulRegionAVX2};
   const size_t pathCount = GF8_HaveAVX2() ? 4 : GF8_HaveSSSE3() ? 3 : 2;
   for (size_t length : lengths) {
      std::vector<uint8_t> src(length), dst0(length);
      for (auto &b : src) {
         b = static_cast<uint8_t>(rng());
      }
      for (auto &b : dst0) {
         b = static_cast<uint8_t>(rng());
      }
      for (unsigned m = 0; m < 256; m++) {
         for (bool add : {false, true}) {
            std::vector<uint8_t> want(dst0);
            for (size_t i = 0; i < length; i++) {
               const uint8_t p = refMul(static_cast<uint8_t>(m), src[i]);
               want[i] = add ? want[i] ^ p : p;
            }
            for (size_t p = 0; p < pathCount; p++) {
               std::vector<uint8_t> got(dst0);
               paths[p](got.data(), src.data(), length, static_cast<uint8_t>(m), add);
               ASSERT_EQ(got, want)
                   << "path " << p << " m " << m << " add " << add << " length " << length;
            }
         }
      }
   }
}

TEST_F(GF8Test, InPlaceMultiplyAndXorRegions)
{
   std::vector<uint8_t> a(1168), b(1168);
   for (size_t i = 0; i < a.size(); i++) {
      a[i] = static_cast<uint8_t>(i * 31 + 1);
      b[i] = static_cast<uint8_t>(i * 7 + 5);
   }
   std::vector<uint8_t> want(a);
   for (auto &x : want) {
      x = refMul(x, 0x3f);
   }
   std::vector<uint8_t> got(a);
   GF8_MulRegion(got.data(), got.data(), got.size(), 0x3f, false);
   EXPECT_EQ(got, want);

   using XorFn = void (*)(void *, const void *, size_t);
   std::vector<XorFn> xors = {GF8XorRegionNoSSE, GF8_XorRegion};
   if (GF8_HaveSSSE3()) {
      xors.push_back(GF8XorRegionSSE);
   }
   if (GF8_HaveAVX2()) {
      xors.push_back(GF8XorRegionAVX2);
   }
   for (size_t p = 0; p < xors.size(); p++) {
      for (size_t n : {size_t{1163}, size_t{1151}, size_t{161}, size_t{47}}) { // tails past units
         std::vector<uint8_t> x(a);
         xors[p](x.data(), b.data(), n);
         for (size_t i = 0; i < x.size(); i++) {
            ASSERT_EQ(x[i], i < n ? a[i] ^ b[i] : a[i]) << "path " << p << " length " << n;
         }
      }
   }
}

TEST_F(GF8Test, SelfTestAgrees)
{
   EXPECT_TRUE(GF8_RunTests());
}

} // namespace
