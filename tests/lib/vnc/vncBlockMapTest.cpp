// Block value maps against a value-per-block model under random masks, the byte map's vector
// operations against scalar formulas over every value, slices, and the time maps built on them.

#include "vncBlockMap.h"
#include "bitmaskModel.h"
#include "vncAgeMap.h"
#include "vncPriorityMap.h"

#include <algorithm>
#include <vector>

namespace {

template <typename Map, typename T> struct Api;

#define API(Map, T)                                                                                \
   template <> struct Api<Map, T> {                                                                \
      static Map *create(uint32_t w, uint32_t h) { return Map##_Create(w, h); }                    \
      static Map *copy(const Map *m) { return Map##_CreateCopy(m); }                               \
      static Map *slice(const Map *m, uint32_t y, uint32_t h)                                      \
      {                                                                                            \
         return Map##_CreateSlice(m, y, h);                                                        \
      }                                                                                            \
      static void destroy(Map *m) { Map##_Destroy(m); }                                            \
      static void clear(Map *m) { Map##_Clear(m); }                                                \
      static void copyMasked(Map *d, const VNCBitmask *k, const Map *s)                            \
      {                                                                                            \
         Map##_CopyMasked(d, k, s);                                                                \
      }                                                                                            \
      static void setMasked(Map *m, const VNCBitmask *k, T v) { Map##_SetMasked(m, k, v); }        \
      static T atPixel(const Map *m, uint32_t x, uint32_t y) { return Map##_GetAtPixel(m, x, y); } \
      static void setPixel(Map *m, uint32_t x, uint32_t y, T v) { Map##_SetAtPixel(m, x, y, v); }  \
      static T atBlock(const Map *m, uint32_t c, uint32_t r) { return Map##_GetAtBlock(m, c, r); } \
      static void setBlock(Map *m, uint32_t c, uint32_t r, T v) { Map##_SetAtBlock(m, c, r, v); }  \
      static T atIndex(const Map *m, uint32_t i) { return Map##_GetAtIndex(m, i); }                \
      static void setIndex(Map *m, uint32_t i, T v) { Map##_SetAtIndex(m, i, v); }                 \
   };
API(VNCByteMap, uint8_t)
API(VNCWordMap, uint16_t)
API(VNCUint64Map, uint64_t)

template <typename P> class VncBlockMapTest : public ::testing::Test {
};
using MapTypes = ::testing::Types<std::pair<VNCByteMap, uint8_t>, std::pair<VNCWordMap, uint16_t>,
                                  std::pair<VNCUint64Map, uint64_t>>;
TYPED_TEST_SUITE(VncBlockMapTest, MapTypes);

TYPED_TEST(VncBlockMapTest, MaskedOperationsMatchTheModel)
{
   using Map = typename TypeParam::first_type;
   using T = typename TypeParam::second_type;
   using A = Api<Map, T>;
   std::mt19937 rng(5);
   for (const Geometry &g :
        {Geometry{1920, 1080, 16}, Geometry{100, 70, 16}, Geometry{1919, 33, 16}}) {
      Map *m = A::create(g.width, g.height);
      Mask mask(g.width, g.height, 16);
      ASSERT_EQ((g.width + 15) / 16, m->cols);
      ASSERT_EQ((g.height + 15) / 16, m->rows);
      std::vector<T> model(size_t(m->cols) * m->rows, 0);
      for (int iter = 0; iter < 10; iter++) {
         BlockModel bm = randomModel(rng, int32_t(m->cols), int32_t(m->rows));
         loadModel(mask, bm);
         T v = T(rng());
         A::setMasked(m, mask, v);
         for (size_t i = 0; i < model.size(); i++) {
            if (bm.bits[i]) {
               model[i] = v;
            }
         }
         for (size_t i = 0; i < model.size(); i++) {
            ASSERT_EQ(model[i], A::atIndex(m, uint32_t(i)));
         }
      }
      // Copies of masked blocks only.
      Map *other = A::create(g.width, g.height);
      BlockModel bm = randomModel(rng, int32_t(m->cols), int32_t(m->rows));
      loadModel(mask, bm);
      A::copyMasked(other, mask, m);
      for (size_t i = 0; i < model.size(); i++) {
         ASSERT_EQ(bm.bits[i] ? model[i] : T(0), A::atIndex(other, uint32_t(i)));
      }
      Map *dup = A::copy(m);
      EXPECT_EQ(model.back(), A::atPixel(dup, g.width - 1, g.height - 1));
      A::setPixel(dup, 17, 33, T(7));
      EXPECT_EQ(T(7), A::atBlock(dup, 1, 2));
      A::setBlock(dup, 0, 0, T(9));
      EXPECT_EQ(T(9), A::atIndex(dup, 0));
      A::setIndex(dup, dup->cols, T(3));
      EXPECT_EQ(T(3), A::atBlock(dup, 0, 1));
      // A slice addresses its rows from its own origin and shares the values.
      uint32_t sliceH = std::min(40u, g.height - 32);
      Map *slice = A::slice(dup, 32, sliceH);
      EXPECT_EQ((sliceH + 15) / 16, slice->rows);
      EXPECT_EQ(T(7), A::atBlock(slice, 1, 0));
      A::clear(slice);
      EXPECT_EQ(T(0), A::atBlock(dup, 1, 2));
      EXPECT_EQ(T(3), A::atBlock(dup, 0, 1)); // above the slice
      A::destroy(slice);
      A::destroy(dup);
      A::destroy(other);
      A::destroy(m);
   }
}

TEST(VncByteMapTest, VectorOperationsOverEveryValue)
{
   // 300 values, so that the vector loops and their tails both run.
   VNCByteMap *m = VNCByteMap_Create(20 * 16, 15 * 16);
   Mask mask(20 * 16, 15 * 16, 16);
   const size_t n = size_t(m->cols) * m->rows;
   auto fill = [&] {
      for (size_t i = 0; i < n; i++) {
         m->values[i] = uint8_t(i * 7 + 3);
      }
   };
   for (uint32_t v : {0u, 1u, 7u, 128u, 200u, 254u, 255u}) {
      fill();
      VNCByteMap_SubtractWithSaturation(m, uint8_t(v));
      for (size_t i = 0; i < n; i++) {
         uint8_t x = uint8_t(i * 7 + 3);
         ASSERT_EQ(x > v ? x - v : 0, m->values[i]);
      }
      fill();
      VNCByteMap_AddWithSaturation(m, uint8_t(v));
      for (size_t i = 0; i < n; i++) {
         ASSERT_EQ(std::min(255u, uint8_t(i * 7 + 3) + v), m->values[i]);
      }
      fill();
      VNCByteMap_GetBitmaskGreaterThan(m, uint8_t(v), mask);
      BlockModel got = modelOf(mask);
      for (size_t i = 0; i < n; i++) {
         ASSERT_EQ(uint8_t(i * 7 + 3) > v, got.bits[i]) << v << " at " << i;
      }
      VNCByteMap_GetBitmaskLessThan(m, uint8_t(v), mask);
      got = modelOf(mask);
      for (size_t i = 0; i < n; i++) {
         ASSERT_EQ(uint8_t(i * 7 + 3) < v, got.bits[i]) << v << " at " << i;
      }
   }
   for (uint32_t s = 0; s <= 9; s++) {
      fill();
      VNCByteMap_LogicalShiftRight(m, s);
      for (size_t i = 0; i < n; i++) {
         ASSERT_EQ(s >= 8 ? 0 : uint8_t(i * 7 + 3) >> s, m->values[i]);
      }
      fill();
      VNCByteMap_ShiftLeft(m, s);
      for (size_t i = 0; i < n; i++) {
         ASSERT_EQ(s >= 8 ? 0 : uint8_t(uint8_t(i * 7 + 3) << s), m->values[i]);
      }
   }
   EXPECT_EQ(m->values + 2 * m->cols, VNCByteMap_GetSpanPointer(m, 2));
   VNCByteMap_Destroy(m);
}

TEST(VncByteMapTest, FloorsAndMinimum)
{
   VNCByteMap *m = VNCByteMap_Create(48, 16);
   Mask mask(48, 16, 16);
   m->values[0] = 0;
   m->values[1] = 3;
   m->values[2] = 1;
   VNCBitmask_SetBlockSpan(mask, 0, 0, 3);
   EXPECT_EQ(0, VNCByteMap_FindMaskedMinimum(m, mask));
   VNCByteMap_RefineAndApplyMaskedFloor(m, mask, 2);
   EXPECT_EQ(2, m->values[0]);
   EXPECT_EQ(3, m->values[1]);
   EXPECT_EQ(2, m->values[2]);
   EXPECT_TRUE(VNCBitmask_TestBlock(mask, 0, 0));
   EXPECT_FALSE(VNCBitmask_TestBlock(mask, 1, 0));
   EXPECT_TRUE(VNCBitmask_TestBlock(mask, 2, 0));
   VNCBitmask_Set(mask);
   VNCByteMap_ApplyMaskedFloor(m, mask, 3);
   EXPECT_EQ(3, m->values[0]);
   EXPECT_EQ(3, VNCByteMap_FindMaskedMinimum(m, mask));
   VNCBitmask_Clear(mask);
   EXPECT_EQ(255, VNCByteMap_FindMaskedMinimum(m, mask));
   VNCByteMap_Destroy(m);

   VNCUint64Map *u = VNCUint64Map_Create(64, 32);
   uint64_t in[3] = {1, uint64_t(1) << 40, 3};
   VNCUint64Map_SetSpan(u, 2, 3, in);
   uint64_t out[3];
   VNCUint64Map_GetSpan(u, 2, 3, out);
   EXPECT_EQ(in[1], out[1]);
   EXPECT_EQ(in[2], VNCUint64Map_GetAtBlock(u, 0, 1));
   VNCUint64Map_Destroy(u);
}

TEST(VncAgeMapTest, RebasingAndAges)
{
   VNCAgeMap *a = VNCAgeMap_Create(64, 32);
   Mask mask(64, 32, 16);
   VNCAgeMap_SetTime(a, 10.0);
   EXPECT_EQ(0, a->base);
   VNCAgeMap_TouchBlock(a, 0, 0); // touched at 10.0 s
   VNCAgeMap_SetTime(a, 21.0);
   VNCAgeMap_TouchBlock(a, 1, 0); // touched at 21.0 s
   VNCAgeMap_SetTime(a, 30.0);    // 300 tenths: base 250, bytes lowered by 250
   EXPECT_EQ(250, a->base);
   EXPECT_EQ(0, VNCByteMap_GetAtBlock(a->bytes, 0, 0));
   EXPECT_EQ(0, VNCByteMap_GetAtBlock(a->bytes, 1, 0)); // 210 - 250, saturated
   // Touched 9 s ago reads 50 (the cap), and so does every untouched block.
   EXPECT_EQ(50, VNCAgeMap_GetBlockAge(a, 1, 0));
   EXPECT_EQ(50, VNCAgeMap_GetBlockAge(a, 3, 1));
   VNCBitmask_SetBlock(mask, 2, 1);
   VNCAgeMap_TouchBitmask(a, mask);
   VNCAgeMap_SetTime(a, 31.5);
   EXPECT_EQ(15, VNCAgeMap_GetBlockAge(a, 2, 1));
   // Touched 1.5 s ago: older than 1 s, not older than 2 s.
   VNCAgeMap_GetBitmaskOlder(a, mask, 1.0);
   BlockModel older = modelOf(mask);
   EXPECT_TRUE(older.at(2, 1));
   EXPECT_TRUE(older.at(0, 0));
   VNCAgeMap_GetBitmaskOlder(a, mask, 2.0);
   older = modelOf(mask);
   EXPECT_FALSE(older.at(2, 1));
   EXPECT_TRUE(older.at(0, 0));
   // A jump of more than 25.4 s clears every byte.
   VNCAgeMap_SetTime(a, 100.0);
   EXPECT_EQ(950, a->base);
   EXPECT_EQ(0, VNCByteMap_GetAtBlock(a->bytes, 2, 1));
   VNCAgeMap_PrintAgeMap(a);
   VNCAgeMap_Destroy(a);
   VNCAgeMap_Destroy(nullptr);
}

TEST(VncAgeMapDeathTest, NegativeAgeStops)
{
   VNCAgeMap *a = VNCAgeMap_Create(16, 16);
   Mask mask(16, 16, 16);
   EXPECT_DEATH(VNCAgeMap_GetBitmaskOlder(a, mask, -30.0), "NOT_REACHED lib/vnc/vncAgeMap");
   VNCAgeMap_Destroy(a);
}

const double kDelays[9] = {1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2};

TEST(VncPriorityMapTest, UnitsScheduleAndExpiry)
{
   VNCPriorityMap *p = VNCPriorityMap_Create(64, 32, kDelays, 9, 0, nullptr, 100.0, nullptr);
   EXPECT_EQ(13u, p->unitShift);
   EXPECT_EQ(1000000u, p->maxDelay);
   double when = -1;
   EXPECT_FALSE(VNCPriorityMap_FindNextExpirationTime(p, &when));
   EXPECT_EQ(-1, when);

   VNCPriorityMap_SetBlockDelayIndex(p, 1, 0, 8); // 0.2 s
   Mask mask(64, 32, 16);
   VNCBitmask_SetBlock(mask, 3, 1);
   VNCPriorityMap_SetMaskedDelayIndex(p, mask, 0); // 1.0 s
   ASSERT_TRUE(VNCPriorityMap_FindNextExpirationTime(p, &when));
   EXPECT_NEAR(100.2, when, 0.009); // a unit is 8.192 ms
   VNCPriorityMap_GetExpiredBitmask(p, mask, 0.0);
   EXPECT_TRUE(VNCBitmask_IsEmpty(mask));
   VNCPriorityMap_SetTime(p, 100.25);
   VNCPriorityMap_GetExpiredBitmask(p, mask, 0.0);
   BlockModel due = modelOf(mask);
   EXPECT_TRUE(due.at(1, 0));
   EXPECT_FALSE(due.at(3, 1));
   VNCPriorityMap_GetExpiredBitmask(p, mask, 0.1); // not yet 0.1 s past
   EXPECT_TRUE(VNCBitmask_IsEmpty(mask));
   VNCPriorityMap_SetTime(p, 50.0); // time does not run backwards
   EXPECT_EQ(100250000u, p->current);

   // A pause of 10 s lowers every byte by 255: all scheduled blocks are due.
   uint64_t base = p->base;
   VNCPriorityMap_SetTime(p, 110.25);
   EXPECT_EQ(0, VNCByteMap_GetAtBlock(p->expiry, 3, 1));
   uint64_t step = (110250000 + 1000000 - base - (uint64_t(128) << 13)) >> 13;
   EXPECT_EQ(base + (step << 13), p->base);
   VNCPriorityMap_GetExpiredBitmask(p, mask, 0.0);
   EXPECT_EQ(2u, VNCBitmask_PopCount(mask));

   VNCBitmask_Clear(mask);
   VNCBitmask_SetBlock(mask, 1, 0);
   VNCPriorityMap_InvalidateMask(p, mask);
   VNCPriorityMap_GetExpiredBitmask(p, mask, 0.0);
   EXPECT_EQ(1u, VNCBitmask_PopCount(mask));
   VNCPriorityMap_PrintPriorityMap(p);
   VNCPriorityMap_Destroy(p, 110.25);
   VNCPriorityMap_Destroy(nullptr, 0);
}

TEST(VncPriorityMapTest, BandsShareTheParentsTimeBase)
{
   VNCBitmask *parentMask = VNCBitmask_Create(64, 64, 16);
   VNCByteMap *parentBytes = VNCByteMap_Create(64, 64);
   VNCPriorityMap *top = VNCPriorityMap_Create(64, 32, kDelays, 9, 0, parentMask, 5.0, parentBytes);
   VNCPriorityMap *bottom =
       VNCPriorityMap_Create(64, 32, kDelays, 9, 32, parentMask, 5.0, parentBytes);
   VNCPriorityMap_SetBlockDelayIndex(bottom, 2, 0, 0);
   EXPECT_TRUE(VNCBitmask_TestBlock(parentMask, 2, 2));
   uint8_t before = VNCByteMap_GetAtBlock(parentBytes, 2, 2);
   // Released at a later reference time, the bytes are re-expressed relative to it.
   VNCPriorityMap_Destroy(bottom, 5.0 + 0.5);
   EXPECT_EQ(before - (500000 >> 13), VNCByteMap_GetAtBlock(parentBytes, 2, 2));
   VNCPriorityMap_Destroy(top, 5.0);
   VNCByteMap_Destroy(parentBytes);
   VNCBitmask_Destroy(parentMask);
}

} // namespace
