// The encode buffer's growth rule and the byte layouts of the simple rectangles.

#include "vncEncodeBuf.h"

#include "vncBitmask.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Buf {
   VNCEncodeBuf b = {};
   Buf(uint32_t capacity, uint32_t limit)
   {
      b.data = static_cast<uint8_t *>(malloc(capacity));
      b.capacity = capacity;
      b.limit = limit;
   }
   ~Buf() { free(b.data); }
   std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(b.data, b.data + b.used); }
};

std::vector<uint8_t> header(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint32_t encoding)
{
   return {static_cast<uint8_t>(x >> 8),        static_cast<uint8_t>(x),
           static_cast<uint8_t>(y >> 8),        static_cast<uint8_t>(y),
           static_cast<uint8_t>(w >> 8),        static_cast<uint8_t>(w),
           static_cast<uint8_t>(h >> 8),        static_cast<uint8_t>(h),
           static_cast<uint8_t>(encoding >> 24), static_cast<uint8_t>(encoding >> 16),
           static_cast<uint8_t>(encoding >> 8), static_cast<uint8_t>(encoding)};
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

TEST(VNCEncodeBufTest, GrowthRule)
{
   const struct {
      uint32_t capacity, limit, used, n, expected;
   } cases[] = {
      {100, 150, 100, 20, 150}, // doubling capped at the limit
      {10, 15, 10, 100, 110},   // doubling falls short: exactly the need, beyond the limit
      {100, 1000, 60, 40, 100}, // fits: no reallocation
      {100, 1000, 100, 1, 200},
      {0, 4096, 0, 12, 12},
   };
   for (const auto &c : cases) {
      Buf buf(c.capacity, c.limit);
      buf.b.used = c.used;
      VNCEncodeBufExpand(&buf.b, c.n);
      EXPECT_EQ(buf.b.capacity, c.expected) << c.capacity << "+" << c.n;
      EXPECT_EQ(buf.b.used, c.used + c.n);
      EXPECT_EQ(buf.b.rectCount, 1u);
   }
}

TEST(VNCEncodeBufDeathTest, GrowthBeyondTheLimitStops)
{
   Buf buf(100, 150);
   buf.b.used = 100;
   EXPECT_DEATH(VNCEncodeBufExpand(&buf.b, 80),
                "VNCEncodeBufExpand: out of space in encode buffer, want: 180 limit: 150");
}

// The cases that do not fit stop the process in Expand (GrowthBeyondTheLimitStops).
TEST(VNCEncodeBufTest, CanExpandAnswersWhatExpandWouldDo)
{
   struct Case {
      uint32_t capacity, limit, used, n;
      bool fits;
   };
   const Case cases[] = {
       {100, 150, 100, 0, true},   {100, 150, 100, 50, true}, {100, 150, 100, 80, false},
       {100, 150, 40, 300, true},  // doubling cannot reach it: exactly what it needs
       {100, 100, 40, 120, false}, {0, 0, 0, 10, true},       {16, 1u << 20, 16, 4000, true},
       {100, 150, 100, UINT32_MAX - 50, false},
   };
   for (const Case &c : cases) {
      Buf buf(c.capacity, c.limit);
      buf.b.used = c.used;
      EXPECT_EQ(VNCEncodeBufCanExpand(&buf.b, c.n), c.fits)
          << c.capacity << " " << c.limit << " " << c.used << "+" << c.n;
      if (c.fits) {
         VNCEncodeBufExpand(&buf.b, c.n);
         EXPECT_EQ(buf.b.used, c.used + c.n);
      }
   }
}

TEST(VNCEncodeBufTest, SimpleRectangleLayouts)
{
   Buf buf(16, 1 << 20);
   const Rect r = {100, 50, 200, 80};
   VNCEncodeCopyRect(&r, 10, -5, &buf.b);
   EXPECT_EQ(buf.bytes(), cat(header(100, 50, 100, 30, 1), {0, 90, 0, 55}));

   Buf fill(0, 1 << 20);
   VNCEncodeROPFillRect(&r, 0x00AABBCC, &fill.b);
   EXPECT_EQ(fill.bytes(),
             cat(header(100, 50, 100, 30, 0x4b4c5600), {0x00, 0xAA, 0xBB, 0xCC, 0, 0, 0, 3}));

   Buf active(0, 1 << 20);
   VNCEncodeActiveRegionRect(&active.b, &r, 0x0102);
   EXPECT_EQ(active.bytes(), cat(header(100, 50, 100, 30, 0x4b4c5686), {1, 2}));

   Buf stamp(0, 1 << 20);
   VNCEncodeFrameTimestampRect(&stamp.b, 1.5);
   EXPECT_EQ(stamp.bytes(),
             cat(header(0, 0, 0, 0, 0x4b4c567c), {0x60, 0xE3, 0x16, 0, 0, 0, 0, 0}));

   // An empty rectangle still writes its header and counts.
   Buf empty(0, 1 << 20);
   const Rect e = {7, 7, 7, 9};
   VNCEncodeCopyRect(&e, 0, 0, &empty.b);
   EXPECT_EQ(empty.b.rectCount, 1u);
   EXPECT_EQ(empty.bytes(), cat(header(7, 7, 0, 2, 1), {0, 7, 0, 7}));

   // Coordinates are cut to 16 bits.
   Buf wide(0, 1 << 20);
   const Rect big = {0x12345, 0, 0x12346, 1};
   VNCEncodeCopyRect(&big, 0, 0, &wide.b);
   EXPECT_EQ(wide.b.data[0], 0x23);
   EXPECT_EQ(wide.b.data[1], 0x45);
}

TEST(VNCEncodeBufTest, RawRectCopiesRowsFromTheSource)
{
   // A 6 x 4 frame of 4-byte pixels whose bytes number their offset.
   std::vector<uint8_t> frame(6 * 4 * 4);
   for (size_t i = 0; i < frame.size(); i++) {
      frame[i] = static_cast<uint8_t>(i);
   }
   const Rect source = {2, 1, 4, 3};
   const Rect onScreen = {10, 20, 12, 22};
   Buf buf(0, 1 << 20);
   VNCEncodeRawRect(&source, &onScreen, &buf.b, frame.data(), 24);
   std::vector<uint8_t> expected = header(10, 20, 2, 2, 0);
   for (int y = 1; y < 3; y++) {
      expected.insert(expected.end(), frame.begin() + 24 * y + 8, frame.begin() + 24 * y + 16);
   }
   EXPECT_EQ(buf.bytes(), expected);
   Buf flat(0, 1 << 20);
   const Rect noRows = {2, 1, 4, 1};
   VNCEncodeRawRect(&noRows, &noRows, &flat.b, frame.data(), 24);
   EXPECT_EQ(flat.b.used, 12u);
}

TEST(VNCEncodeBufTest, UpdateCacheRectangles)
{
   const Rect r = {16, 32, 48, 64};
   VNCUpdateCacheInitRecord init;
   memcpy(init.opaque, "\xDE\xAD\xBE\xEF", 4);
   init.flags = 0x01020304;
   init.slotCount = 0x0506;
   init.sizeKiB = 0x0708090A;
   Buf buf(0, 1 << 20);
   VNCEncodeUpdateCacheInitRect(&buf.b, &r, &init);
   EXPECT_EQ(buf.b.used, 31u);
   EXPECT_EQ(buf.bytes(), cat(header(16, 32, 32, 32, 0x4b4c567f),
                              {0, 0, 0, 0, 14, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                               10}));

   // Begin, Replay and BackCopy carry the dense mask form and give the unused room back.
   const uint32_t mask[] = {0x83};
   const struct {
      void (*write)(VNCEncodeBuf *, const Rect *, uint16_t, const uint32_t *, uint32_t);
      uint8_t op;
   } ops[] = {{VNCEncodeUpdateCacheBeginRect, 1},
              {VNCEncodeUpdateCacheReplayRect, 3},
              {VNCEncodeUpdateCacheBackCopyRect, 6}};
   for (const auto &op : ops) {
      Buf m(0, 1 << 20);
      op.write(&m.b, &r, 0x0203, mask, 8);
      EXPECT_EQ(m.bytes(),
                cat(header(16, 32, 32, 32, 0x4b4c567f), {op.op, 2, 3, 0, 2, 0xA2, 0xC0}));
      EXPECT_EQ(m.b.rectCount, 1u);
      EXPECT_EQ(m.b.capacity, 17u + 10u);
   }
}

TEST(VNCEncodeBufTest, UpdateCacheEndRectMovesTheHeaderNotTheMask)
{
   VNCBitmask *bm = VNCBitmask_Create(128, 64, 16);
   VNCBitmask_SetBlock(bm, 3, 2);
   VNCBitmask_SetBlock(bm, 9, 2); // outside the rectangle: not sent
   const Rect r = {32, 32, 64, 48};
   Buf buf(0, 1 << 20);
   VNCEncodeUpdateCacheEndRect(&buf.b, &r, 100, 0, 7, bm);
   // Blocks (2, 2) and (3, 2): first 0, runs 1 and 1 -> 0 1 1, padding.
   EXPECT_EQ(buf.bytes(), cat(header(132, 32, 32, 16, 0x4b4c567f), {2, 0, 7, 0, 1, 0x60}));
   EXPECT_EQ(buf.b.rectCount, 1u);
   VNCBitmask_Destroy(bm);
}

} // namespace
