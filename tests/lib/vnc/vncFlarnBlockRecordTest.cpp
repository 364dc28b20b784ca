// The keyed block cache's plane records: every kind of plane reads back exactly, at any stride,
// with and without a row dictionary, within the bound on a record's length and the room the
// buffers keep behind it; text on a background takes a fraction of the raw bytes, and with a
// dictionary, once its rows were seen, 3 bytes a marked row, its rows held once however many
// records refer to them and freed with the last; rows seen for the first time (more than half of
// a plane's) stay out of the dictionary; a full dictionary leaves the record masked; a masked
// record's main value is the first pixel's or, when most pixels differ from it, the most common
// value (the smallest of equal counts); random planes of every kind, written and released in random
// order, read back exactly while held.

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
   uint32_t maxLength;     // the record is at most this long
   uint32_t maxRowsLength; // with a row dictionary
   void (*fill)(std::vector<uint8_t> &plane, int32_t stride, std::mt19937 &rng);
};

void at(std::vector<uint8_t> &plane, int32_t stride, int x, int y, uint8_t v)
{
   plane[static_cast<size_t>(y) * stride + x] = v;
}

const PlaneCase kCases[] = {
    {"uniform", 16, 4, 4,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &) {
        for (int y = 0; y < 16; y++) {
           memset(&p[static_cast<size_t>(y) * s], 255, 16);
        }
     }},
    {"one pixel off, last row, last column", 16, 4 + 2 + 1, 4 + 2 + 1,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &) {
        for (int y = 0; y < 16; y++) {
           memset(&p[static_cast<size_t>(y) * s], 0, 16);
        }
        at(p, s, 15, 15, 1);
     }},
    {"text on white, wide stride", 64, 4 + 32 + 64, 4 + 3 * 16,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &rng) {
        for (int y = 0; y < 16; y++) {
           memset(&p[static_cast<size_t>(y) * s], 255, 16);
        }
        for (int i = 0; i < 64; i++) {
           at(p, s, static_cast<int>(rng() % 16), static_cast<int>(rng() % 16),
              static_cast<uint8_t>(rng() % 200));
        }
     }},
    {"background not at the first pixel", 32, 4 + 32 + 160, 4 + 3 * 16,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &rng) {
        for (int y = 0; y < 16; y++) {
           for (int x = 0; x < 16; x++) {
              at(p, s, x, y, rng() % 8 < 5 ? 40 : static_cast<uint8_t>(rng()));
           }
        }
        at(p, s, 0, 0, 41);
     }},
    {"every row marked, the values 0 and 255", 16, 4 + 32 + 128, 4 + 3 * 16,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &) {
        for (int y = 0; y < 16; y++) {
           for (int x = 0; x < 16; x++) {
              at(p, s, x, y, (x + y) % 2 ? 0 : 255);
           }
        }
     }},
    {"noise (raw)", 48, kMaxPlaneRecordBytes, kMaxPlaneRecordBytes,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &rng) {
        for (int y = 0; y < 16; y++) {
           for (int x = 0; x < 16; x++) {
              at(p, s, x, y, static_cast<uint8_t>(rng()));
           }
        }
     }},
    {"gradient (raw)", 16, kMaxPlaneRecordBytes, kMaxPlaneRecordBytes,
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
      for (uint32_t seed = 0; seed < 100; seed++) {
         const bool withRows = seed % 2 == 1;
         RowDictionary dictionary;
         RowDictionary *rows = withRows ? &dictionary : nullptr;
         std::mt19937 rng(seed / 2);
         std::vector<uint8_t> plane(static_cast<size_t>(c.stride) * 16, 0xA5);
         c.fill(plane, c.stride, rng);
         // Two records back to back, as an entry of three planes keeps them, with the room
         // behind poisoned.
         std::vector<uint8_t> record(2 * kMaxPlaneRecordBytes + kPlaneRecordSlack, 0xCC);
         if (withRows) {
            // The rows seen once, so that the dictionary takes them.
            writePlaneRecord(plane.data(), c.stride, rows, record.data());
            releasePlaneRecord(record.data(), rows);
         }
         const uint32_t first = writePlaneRecord(plane.data(), c.stride, rows, record.data());
         ASSERT_LE(first, withRows ? c.maxRowsLength : c.maxLength) << c.name << " " << seed;
         const uint32_t second =
             writePlaneRecord(plane.data(), c.stride, rows, record.data() + first);
         ASSERT_EQ(first, second) << c.name;
         const uint32_t rowsHeld = dictionary.size();
         std::vector<uint8_t> out(256 + 16, 0x5A);
         ASSERT_EQ(readPlaneRecord(record.data(), rows, out.data()), first) << c.name;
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
         ASSERT_EQ(readPlaneRecord(record.data() + first, rows, again.data()), second) << c.name;
         ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 256), again) << c.name;
         // The second record shares the first's rows; releasing both frees them.
         ASSERT_EQ(releasePlaneRecord(record.data(), rows), first) << c.name;
         ASSERT_EQ(dictionary.size(), rowsHeld) << c.name;
         ASSERT_EQ(readPlaneRecord(record.data() + first, rows, again.data()), second) << c.name;
         ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 256), again) << c.name;
         ASSERT_EQ(releasePlaneRecord(record.data() + first, rows), second) << c.name;
         ASSERT_EQ(dictionary.size(), 0u) << c.name;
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
      const uint32_t length = writePlaneRecord(plane.data(), 16, nullptr, record.data());
      ASSERT_LT(length, 1u + 256) << c.name; // masked, not raw
      EXPECT_EQ(record[1], c.main) << c.name;
      std::vector<uint8_t> out(256);
      ASSERT_EQ(readPlaneRecord(record.data(), nullptr, out.data()), length) << c.name;
      EXPECT_EQ(out, plane) << c.name;
   }
}

// Text rows: 3 bytes a marked row, each distinct row held once with a reference per record.
TEST(VNCFlarnBlockRecordTest, TextKeepsRowIdsInTheDictionary)
{
   const struct {
      const char *name;
      std::vector<int> rows; // per marked row the pattern it repeats (rows alike share one)
      uint32_t distinct;
   } cases[] = {
       {"one row", {0}, 1},
       {"two rows alike", {3, 3}, 1},
       {"eight rows, three patterns", {1, 2, 1, 3, 2, 1, 3, 3}, 3},
       {"every row its own", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 16},
   };
   for (const auto &c : cases) {
      std::vector<uint8_t> plane(256, 250);
      for (size_t r = 0; r < c.rows.size(); r++) {
         for (int x = 0; x < 16; x++) {
            // Anti-aliased strokes: eight pixels of a pattern's own values.
            if ((x + c.rows[r]) % 2 == 0) {
               plane[16 * (r + 16 - c.rows.size()) + x] = static_cast<uint8_t>(17 * c.rows[r] + x);
            }
         }
      }
      RowDictionary rows;
      std::vector<uint8_t> a(kMaxPlaneRecordBytes + kPlaneRecordSlack);
      std::vector<uint8_t> b(kMaxPlaneRecordBytes + kPlaneRecordSlack);
      // Seen for the first time, the rows stay in the record unless they repeat within it.
      const bool repeats = 2 * c.distinct <= c.rows.size();
      const uint32_t first = writePlaneRecord(plane.data(), 16, &rows, a.data());
      EXPECT_EQ(first == 4 + 3 * c.rows.size(), repeats) << c.name;
      EXPECT_EQ(rows.size(), repeats ? c.distinct : 0u) << c.name;
      ASSERT_EQ(releasePlaneRecord(a.data(), &rows), first) << c.name;
      EXPECT_EQ(rows.size(), 0u) << c.name;
      const uint32_t length = writePlaneRecord(plane.data(), 16, &rows, a.data());
      EXPECT_EQ(length, 4 + 3 * c.rows.size()) << c.name;
      EXPECT_EQ(a[1], 250) << c.name;
      EXPECT_EQ(rows.size(), c.distinct) << c.name;
      ASSERT_EQ(writePlaneRecord(plane.data(), 16, &rows, b.data()), length) << c.name;
      EXPECT_EQ(rows.size(), c.distinct) << c.name;
      std::vector<uint8_t> out(256);
      ASSERT_EQ(readPlaneRecord(b.data(), &rows, out.data()), length) << c.name;
      EXPECT_EQ(out, plane) << c.name;
      releasePlaneRecord(a.data(), &rows);
      releasePlaneRecord(b.data(), &rows);
      EXPECT_EQ(rows.size(), 0u) << c.name;
   }
}

// A dictionary with no room for every row leaves the record masked and holds nothing of it.
TEST(VNCFlarnBlockRecordTest, FullDictionaryLeavesTheRecordMasked)
{
   for (uint32_t room : {0u, 1u, 4u, 5u}) {
      RowDictionary rows(room);
      std::vector<uint8_t> plane(256, 0);
      for (int y = 0; y < 5; y++) {
         for (int x = 0; x < 12; x++) {
            plane[16 * (3 * y) + x] = static_cast<uint8_t>(1 + y * 12 + x);
         }
      }
      std::vector<uint8_t> record(kMaxPlaneRecordBytes + kPlaneRecordSlack);
      writePlaneRecord(plane.data(), 16, &rows, record.data()); // the rows seen once
      const uint32_t length = writePlaneRecord(plane.data(), 16, &rows, record.data());
      EXPECT_EQ(length, room >= 5 ? 4u + 3 * 5 : 4u + 2 * 5 + 60) << room;
      EXPECT_EQ(rows.size(), room >= 5 ? 5u : 0u) << room;
      std::vector<uint8_t> out(256);
      ASSERT_EQ(readPlaneRecord(record.data(), &rows, out.data()), length) << room;
      EXPECT_EQ(out, plane) << room;
      ASSERT_EQ(releasePlaneRecord(record.data(), &rows), length) << room;
      EXPECT_EQ(rows.size(), 0u) << room;
   }
}

// A plane takes the rows form when at most half of its marked rows are new to the dictionary
// (held by another record or seen before); the new ones are added then.
TEST(VNCFlarnBlockRecordTest, RowsFormOnceMostRowsRepeat)
{
   const struct {
      uint32_t marked;
      uint32_t seen; // of the marked rows, seen before
      uint32_t held; // of those, held by another record
      bool rowsForm;
   } cases[] = {
       {1, 0, 0, false},  {1, 1, 0, true},  {1, 1, 1, true}, {8, 4, 0, true},  {8, 3, 0, false},
       {8, 4, 4, true},   {8, 3, 3, false}, {8, 4, 2, true}, {16, 8, 8, true}, {16, 7, 7, false},
       {16, 16, 0, true}, {7, 3, 1, false}, {7, 4, 0, true},
   };
   auto fill = [](std::vector<uint8_t> &plane, uint32_t first, uint32_t count, uint32_t salt) {
      std::fill(plane.begin(), plane.end(), 0);
      for (uint32_t r = 0; r < count; r++) {
         for (uint32_t x = 0; x < 16; x += 2) {
            plane[16 * r + x] = static_cast<uint8_t>(1 + first + r + 16 * x + salt);
         }
      }
   };
   for (const auto &c : cases) {
      const std::string name = std::to_string(c.marked) + " marked, " + std::to_string(c.seen) +
                               " seen, " + std::to_string(c.held) + " held";
      RowDictionary rows;
      std::vector<uint8_t> plane(256);
      std::vector<uint8_t> holder(kMaxPlaneRecordBytes + kPlaneRecordSlack);
      std::vector<uint8_t> scratch(kMaxPlaneRecordBytes + kPlaneRecordSlack);
      // Rows 0 .. held-1 held by a record, held .. seen-1 seen and released.
      uint32_t holderLength = 0;
      if (c.held > 0) {
         fill(plane, 0, c.held, 0);
         writePlaneRecord(plane.data(), 16, &rows, scratch.data());
         releasePlaneRecord(scratch.data(), &rows);
         holderLength = writePlaneRecord(plane.data(), 16, &rows, holder.data());
         ASSERT_EQ(holderLength, 4 + 3 * c.held) << name;
      }
      if (c.seen > c.held) {
         // Seen alone at first (a masked record holds nothing).
         std::vector<uint8_t> part(256, 0);
         fill(plane, 0, c.seen, 0);
         for (uint32_t r = c.held; r < c.seen; r++) {
            std::copy_n(&plane[16 * r], 16, &part[16 * r]);
         }
         // The rows before c.held are zero in part, so part marks only the seen rows; enough of
         // them are new that the record stays masked.
         const uint32_t l = writePlaneRecord(part.data(), 16, &rows, scratch.data());
         ASSERT_EQ(releasePlaneRecord(scratch.data(), &rows), l) << name;
      }
      ASSERT_EQ(rows.size(), c.held) << name;
      // Rows past c.seen are new: another salt keeps them apart from every row before.
      fill(plane, 0, c.marked, 0);
      for (uint32_t r = c.seen; r < c.marked; r++) {
         for (uint32_t x = 0; x < 16; x += 2) {
            plane[16 * r + x] = static_cast<uint8_t>(200 + r + x);
         }
      }
      std::vector<uint8_t> record(kMaxPlaneRecordBytes + kPlaneRecordSlack);
      const uint32_t length = writePlaneRecord(plane.data(), 16, &rows, record.data());
      EXPECT_EQ(length == 4 + 3 * c.marked, c.rowsForm) << name << ": length " << length;
      EXPECT_EQ(rows.size(), c.rowsForm ? c.marked : c.held) << name;
      std::vector<uint8_t> out(256);
      ASSERT_EQ(readPlaneRecord(record.data(), &rows, out.data()), length) << name;
      EXPECT_EQ(out, plane) << name;
      releasePlaneRecord(record.data(), &rows);
      if (c.held > 0) {
         releasePlaneRecord(holder.data(), &rows);
      }
      EXPECT_EQ(rows.size(), 0u) << name;
   }
}

// Random planes of every kind at random strides, written into one dictionary and released in
// random order: each record is within the bound, touches nothing past its slack, and reads back
// exactly while held, whatever was released around it; all released, no row is left.
TEST(VNCFlarnBlockRecordTest, RandomPlanesReadBackWhileOthersComeAndGo)
{
   std::mt19937 rng(104);
   RowDictionary rows;
   struct Held {
      std::vector<uint8_t> plane; // 256 contiguous bytes
      std::vector<uint8_t> record;
   };
   std::vector<Held> held;
   auto check = [&](const Held &h) {
      std::vector<uint8_t> out(256);
      ASSERT_EQ(readPlaneRecord(h.record.data(), &rows, out.data()),
                h.record.size() - kPlaneRecordSlack);
      ASSERT_EQ(out, h.plane);
   };
   for (int step = 0; step < 6000; step++) {
      if (!held.empty() && (held.size() >= 400 || rng() % 3 == 0)) {
         const size_t at = rng() % held.size();
         check(held[at]);
         ASSERT_EQ(releasePlaneRecord(held[at].record.data(), &rows),
                   held[at].record.size() - kPlaneRecordSlack);
         held[at] = std::move(held.back());
         held.pop_back();
         continue;
      }
      const int32_t stride = 16 + 16 * static_cast<int32_t>(rng() % 4);
      std::vector<uint8_t> plane(static_cast<size_t>(stride) * 16);
      const uint32_t kind = rng() % 5;
      // A few glyph rows reused across planes, so that records share dictionary rows.
      const uint8_t background = kind == 4 ? static_cast<uint8_t>(rng()) : 255;
      for (int y = 0; y < 16; y++) {
         const uint32_t pattern = rng() % 6;
         for (int x = 0; x < 16; x++) {
            uint8_t v = background;
            switch (kind) {
            case 0: // noise
               v = static_cast<uint8_t>(rng());
               break;
            case 1: // sparse pixels of any value
               v = rng() % 8 == 0 ? static_cast<uint8_t>(rng()) : background;
               break;
            case 2: // glyph rows from a small set
            case 4:
               v = pattern < 3 && (x * (pattern + 3)) % 7 < 3
                       ? static_cast<uint8_t>(40 * pattern + x)
                       : background;
               break;
            default: // few values everywhere
               v = static_cast<uint8_t>(rng() % 3 * 100);
               break;
            }
            plane[static_cast<size_t>(y) * stride + x] = v;
         }
      }
      Held h;
      for (int y = 0; y < 16; y++) {
         h.plane.insert(h.plane.end(), plane.begin() + static_cast<ptrdiff_t>(y) * stride,
                        plane.begin() + static_cast<ptrdiff_t>(y) * stride + 16);
      }
      std::vector<uint8_t> out(kMaxPlaneRecordBytes + 2 * kPlaneRecordSlack, 0xCC);
      const uint32_t length = writePlaneRecord(plane.data(), stride, &rows, out.data());
      ASSERT_GE(length, 4u);
      ASSERT_LE(length, kMaxPlaneRecordBytes);
      for (size_t i = length + kPlaneRecordSlack; i < out.size(); i++) {
         ASSERT_EQ(out[i], 0xCC) << "written past the slack, kind " << kind;
      }
      h.record.assign(out.begin(), out.begin() + length);
      h.record.resize(length + kPlaneRecordSlack, 0x77); // a reader may look this far
      check(h);
      held.push_back(std::move(h));
   }
   for (const Held &h : held) {
      check(h);
      releasePlaneRecord(h.record.data(), &rows);
   }
   EXPECT_EQ(rows.size(), 0u);
}

} // namespace
