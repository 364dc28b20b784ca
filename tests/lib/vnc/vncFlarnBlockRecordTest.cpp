// The keyed block cache's plane records: every kind of plane reads back exactly, at any stride,
// within the bound on a record's length and the room the buffers keep behind it; text on a
// background takes a fraction of the raw bytes; a masked record's main value is the first pixel's
// or, when most pixels differ from it, the most common value (the smallest of equal counts).

#include "vncFlarnBlockRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace flarncache;

namespace {

struct PlaneCase {
   std::string name;
   int32_t stride;
   uint32_t maxLength; // the record is at most this long
   void (*fill)(std::vector<uint8_t> &plane, int32_t stride, std::mt19937 &rng);
};

void at(std::vector<uint8_t> &plane, int32_t stride, int x, int y, uint8_t v)
{
   plane[static_cast<size_t>(y) * stride + x] = v;
}

const PlaneCase kCases[] = {
    {"uniform", 16, 4,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &) {
        for (int y = 0; y < 16; y++) {
           memset(&p[static_cast<size_t>(y) * s], 255, 16);
        }
     }},
    {"one pixel off, last row, last column", 16, 4 + 2 + 1,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &) {
        for (int y = 0; y < 16; y++) {
           memset(&p[static_cast<size_t>(y) * s], 0, 16);
        }
        at(p, s, 15, 15, 1);
     }},
    {"text on white, wide stride", 64, 4 + 32 + 64,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &rng) {
        for (int y = 0; y < 16; y++) {
           memset(&p[static_cast<size_t>(y) * s], 255, 16);
        }
        for (int i = 0; i < 64; i++) {
           at(p, s, static_cast<int>(rng() % 16), static_cast<int>(rng() % 16),
              static_cast<uint8_t>(rng() % 200));
        }
     }},
    {"background not at the first pixel", 32, 4 + 32 + 160,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &rng) {
        for (int y = 0; y < 16; y++) {
           for (int x = 0; x < 16; x++) {
              at(p, s, x, y, rng() % 8 < 5 ? 40 : static_cast<uint8_t>(rng()));
           }
        }
        at(p, s, 0, 0, 41);
     }},
    {"every row marked, the values 0 and 255", 16, 4 + 32 + 128,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &) {
        for (int y = 0; y < 16; y++) {
           for (int x = 0; x < 16; x++) {
              at(p, s, x, y, (x + y) % 2 ? 0 : 255);
           }
        }
     }},
    {"noise (raw)", 48, kMaxPlaneRecordBytes,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &rng) {
        for (int y = 0; y < 16; y++) {
           for (int x = 0; x < 16; x++) {
              at(p, s, x, y, static_cast<uint8_t>(rng()));
           }
        }
     }},
    {"gradient (raw)", 16, kMaxPlaneRecordBytes,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &) {
        for (int y = 0; y < 16; y++) {
           for (int x = 0; x < 16; x++) {
              at(p, s, x, y, static_cast<uint8_t>(16 * y + x));
           }
        }
     }},
};

TEST(VNCFlarnBlockRecordTest, PlanesReadBackExactly)
{
   for (const PlaneCase &c : kCases) {
      for (uint32_t seed = 0; seed < 50; seed++) {
         std::mt19937 rng(seed);
         std::vector<uint8_t> plane(static_cast<size_t>(c.stride) * 16, 0xA5);
         c.fill(plane, c.stride, rng);
         // Two records back to back, as an entry of three planes keeps them, with the room
         // behind poisoned.
         std::vector<uint8_t> record(2 * kMaxPlaneRecordBytes + kPlaneRecordSlack, 0xCC);
         const uint32_t first = writePlaneRecord(plane.data(), c.stride, record.data());
         ASSERT_LE(first, c.maxLength) << c.name << " " << seed;
         const uint32_t second = writePlaneRecord(plane.data(), c.stride, record.data() + first);
         ASSERT_EQ(first, second) << c.name;
         std::vector<uint8_t> out(256 + 16, 0x5A);
         ASSERT_EQ(readPlaneRecord(record.data(), out.data()), first) << c.name;
         for (int y = 0; y < 16; y++) {
            ASSERT_EQ(memcmp(&out[16 * static_cast<size_t>(y)],
                             &plane[static_cast<size_t>(y) * c.stride], 16),
                      0)
                << c.name << " seed " << seed << " row " << y;
         }
         // Nothing is written past the plane.
         for (size_t i = 256; i < out.size(); i++) {
            ASSERT_EQ(out[i], 0x5A) << c.name;
         }
         std::vector<uint8_t> again(256);
         ASSERT_EQ(readPlaneRecord(record.data() + first, again.data()), second) << c.name;
         ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 256), again) << c.name;
      }
   }
}

// The main value (byte 1 of a masked record) of planes whose first pixel is not the most common.
TEST(VNCFlarnBlockRecordTest, MainValueIsTheMostCommon)
{
   const struct {
      const char *name;
      std::vector<std::pair<uint8_t, uint32_t>> values; // value, pixels (in raster order)
      uint8_t main;
   } cases[] = {
       {"first pixel alone", {{9, 1}, {200, 255}}, 200},
       {"a tie: the smaller value", {{250, 1}, {7, 100}, {3, 100}, {255, 55}}, 3},
       {"a tie with the value 255", {{1, 1}, {255, 120}, {254, 120}, {0, 15}}, 254},
       {"a tie with the value 0", {{1, 1}, {0, 127}, {200, 127}, {9, 1}}, 0},
       {"runs of one value in every column", {{5, 1}, {60, 64}, {61, 63}, {60, 64}, {62, 64}}, 60},
   };
   for (const auto &c : cases) {
      std::vector<uint8_t> plane;
      for (const auto &[value, count] : c.values) {
         plane.insert(plane.end(), count, value);
      }
      ASSERT_EQ(plane.size(), 256u) << c.name;
      std::vector<uint8_t> record(kMaxPlaneRecordBytes + kPlaneRecordSlack);
      const uint32_t length = writePlaneRecord(plane.data(), 16, record.data());
      ASSERT_LT(length, 1u + 256) << c.name; // masked, not raw
      EXPECT_EQ(record[1], c.main) << c.name;
      std::vector<uint8_t> out(256);
      ASSERT_EQ(readPlaneRecord(record.data(), out.data()), length) << c.name;
      EXPECT_EQ(out, plane) << c.name;
   }
}

} // namespace
