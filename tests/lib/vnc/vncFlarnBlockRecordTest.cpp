// The keyed block cache's plane records: every kind of plane reads back exactly, at any stride,
// with and without a row dictionary, within the bound on a record's length and the room the
// buffers keep behind it; text on a background takes a fraction of the raw bytes, and with a
// dictionary, once its rows were seen, 2 bytes a marked row while every id of the record is below
// 65,536 and 3 bytes else (a dictionary holding more rows than that), runs of consecutive ids as
// their first id and a nibble of length where that is shorter, its rows held once however
// many records refer to them, given back by release on every kind and freed with the last; rows
// seen for the first time (more than half of
// a plane's) stay out of the dictionary; a full dictionary leaves the record masked; a masked
// record's main value is the first pixel's or, when most pixels differ from it, the most common
// value (the smallest of equal counts); random planes of every kind, written and released in random
// order, read back exactly while held.

#include "vncFlarnBlockRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace flarncache;

namespace {

struct PlaneCase {
   std::string name;
   int32_t stride;
   uint32_t maxLength;       // the record is at most this long
   uint32_t maxRowsLength;   // with a row dictionary holding more than 65,536 rows (3-byte ids)
   uint32_t maxRows16Length; // with one holding few rows (2-byte ids)
   void (*fill)(std::vector<uint8_t> &plane, int32_t stride, std::mt19937 &rng);
};

void at(std::vector<uint8_t> &plane, int32_t stride, int x, int y, uint8_t v)
{
   plane[static_cast<size_t>(y) * stride + x] = v;
}

const PlaneCase kCases[] = {
    {"uniform", 16, 4, 4, 4,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &) {
        for (int y = 0; y < 16; y++) {
           memset(&p[static_cast<size_t>(y) * s], 255, 16);
        }
     }},
    {"one pixel off, last row, last column", 16, 4 + 2 + 1, 4 + 2 + 1, 4 + 2 + 1,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &) {
        for (int y = 0; y < 16; y++) {
           memset(&p[static_cast<size_t>(y) * s], 0, 16);
        }
        at(p, s, 15, 15, 1);
     }},
    {"text on white, wide stride", 64, 4 + 32 + 64, 4 + 3 * 16, 4 + 2 * 16,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &rng) {
        for (int y = 0; y < 16; y++) {
           memset(&p[static_cast<size_t>(y) * s], 255, 16);
        }
        for (int i = 0; i < 64; i++) {
           at(p, s, static_cast<int>(rng() % 16), static_cast<int>(rng() % 16),
              static_cast<uint8_t>(rng() % 200));
        }
     }},
    {"background not at the first pixel", 32, 4 + 32 + 160, 4 + 3 * 16, 4 + 2 * 16,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &rng) {
        for (int y = 0; y < 16; y++) {
           for (int x = 0; x < 16; x++) {
              at(p, s, x, y, rng() % 8 < 5 ? 40 : static_cast<uint8_t>(rng()));
           }
        }
        at(p, s, 0, 0, 41);
     }},
    {"every row marked, the values 0 and 255", 16, 4 + 32 + 128, 4 + 3 * 16, 4 + 2 * 16,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &) {
        for (int y = 0; y < 16; y++) {
           for (int x = 0; x < 16; x++) {
              at(p, s, x, y, (x + y) % 2 ? 0 : 255);
           }
        }
     }},
    {"noise (raw)", 48, kMaxPlaneRecordBytes, kMaxPlaneRecordBytes, kMaxPlaneRecordBytes,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &rng) {
        for (int y = 0; y < 16; y++) {
           for (int x = 0; x < 16; x++) {
              at(p, s, x, y, static_cast<uint8_t>(rng()));
           }
        }
     }},
    {"gradient (raw)", 16, kMaxPlaneRecordBytes, kMaxPlaneRecordBytes, kMaxPlaneRecordBytes,
     [](std::vector<uint8_t> &p, int32_t s, std::mt19937 &) {
        for (int y = 0; y < 16; y++) {
           for (int x = 0; x < 16; x++) {
              at(p, s, x, y, static_cast<uint8_t>(16 * y + x));
           }
        }
     }},
};

// A row no plane of these tests holds (its last bytes are 0xEE).
std::vector<uint8_t> fillerRow(uint32_t n)
{
   std::vector<uint8_t> row(16, 0xEE);
   memcpy(row.data(), &n, sizeof n);
   return row;
}

// Holds filler rows 0 .. count-1 (ids 0 .. count-1 in a new dictionary).
void holdFillers(RowDictionary &rows, uint32_t count)
{
   for (uint32_t n = 0; n < count; n++) {
      ASSERT_EQ(rows.acquire(fillerRow(n).data()), n);
   }
}

constexpr uint32_t kSmallIds = 65536; // ids below fit 2 bytes

// The length of a dictionary record of these ids (in row order) at this id width: an id a row,
// or the first id of each run of consecutive ids and a nibble of its length when shorter.
uint32_t rowsLength(const std::vector<uint32_t> &ids, uint32_t width)
{
   uint32_t runs = 0;
   for (size_t r = 0; r < ids.size(); r++) {
      runs += r == 0 || ids[r] != ids[r - 1] + 1;
   }
   const auto plain = static_cast<uint32_t>(4 + width * ids.size());
   return std::min(plain, 4 + (runs + 1) / 2 + width * runs);
}

TEST(VNCFlarnBlockRecordTest, PlanesReadBackExactly)
{
   // Without a dictionary, with a fresh one (new ids are small) and with one that holds 65,536
   // rows, so that a record's rows take ids of 3 bytes.
   RowDictionary large;
   holdFillers(large, kSmallIds);
   for (const PlaneCase &c : kCases) {
      for (uint32_t seed = 0; seed < 150; seed++) {
         const bool withRows = seed % 3 != 0;
         const bool wide = seed % 3 == 2;
         RowDictionary small;
         RowDictionary &dictionary = wide ? large : small;
         const uint32_t base = wide ? kSmallIds : 0; // rows held before
         RowDictionary *rows = withRows ? &dictionary : nullptr;
         std::mt19937 rng(seed / 3);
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
         ASSERT_LE(first, !withRows ? c.maxLength
                          : wide    ? c.maxRowsLength
                                    : c.maxRows16Length)
             << c.name << " " << seed;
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
         ASSERT_EQ(dictionary.size(), base) << c.name;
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

// Text rows: 2 bytes a marked row in a dictionary of few rows, 3 in one holding 65,536 others,
// each distinct row held once with a reference per record.
TEST(VNCFlarnBlockRecordTest, TextKeepsRowIdsInTheDictionary)
{
   for (const uint32_t idBytes : {2u, 3u}) {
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
      RowDictionary rows;
      const uint32_t base = idBytes == 3 ? kSmallIds : 0;
      holdFillers(rows, base);
      for (const auto &c : cases) {
         std::vector<uint8_t> plane(256, 250);
         for (size_t r = 0; r < c.rows.size(); r++) {
            for (int x = 0; x < 16; x++) {
               // Anti-aliased strokes: eight pixels of a pattern's own values.
               if ((x + c.rows[r]) % 2 == 0) {
                  plane[16 * (r + 16 - c.rows.size()) + x] =
                      static_cast<uint8_t>(17 * c.rows[r] + x);
               }
            }
         }
         // New rows take the next ids in the order they first appear.
         std::vector<uint32_t> ids;
         std::vector<int> order;
         for (const int pattern : c.rows) {
            const auto at = std::find(order.begin(), order.end(), pattern);
            ids.push_back(base + static_cast<uint32_t>(at - order.begin()));
            if (at == order.end()) {
               order.push_back(pattern);
            }
         }
         const uint32_t expected = rowsLength(ids, idBytes);
         std::vector<uint8_t> a(kMaxPlaneRecordBytes + kPlaneRecordSlack);
         std::vector<uint8_t> b(kMaxPlaneRecordBytes + kPlaneRecordSlack);
         // Seen for the first time, the rows stay in the record unless they repeat within it.
         const bool repeats = 2 * c.distinct <= c.rows.size();
         const uint32_t first = writePlaneRecord(plane.data(), 16, &rows, a.data());
         EXPECT_EQ(first == expected, repeats) << c.name << idBytes;
         EXPECT_EQ(rows.size(), base + (repeats ? c.distinct : 0u)) << c.name;
         ASSERT_EQ(releasePlaneRecord(a.data(), &rows), first) << c.name;
         EXPECT_EQ(rows.size(), base) << c.name;
         const uint32_t length = writePlaneRecord(plane.data(), 16, &rows, a.data());
         EXPECT_EQ(length, expected) << c.name << idBytes;
         EXPECT_EQ(a[1], 250) << c.name;
         EXPECT_EQ(rows.size(), base + c.distinct) << c.name;
         ASSERT_EQ(writePlaneRecord(plane.data(), 16, &rows, b.data()), length) << c.name;
         EXPECT_EQ(rows.size(), base + c.distinct) << c.name;
         std::vector<uint8_t> out(256);
         ASSERT_EQ(readPlaneRecord(b.data(), &rows, out.data()), length) << c.name;
         EXPECT_EQ(out, plane) << c.name;
         ASSERT_EQ(prefetchPlaneRecord(b.data(), &rows), length) << c.name;
         releasePlaneRecord(a.data(), &rows);
         releasePlaneRecord(b.data(), &rows);
         EXPECT_EQ(rows.size(), base) << c.name;
      }
   }
}

// The width of a record's ids: 2 bytes while every id is below 65,536, 3 once any is not, even
// one among small ones; consecutive ids go as runs (a first id and a nibble of length) when that
// is shorter; prefetch and release take the record's length on every kind, and release gives
// back one reference per id. The rows take the lowest free ids: a dictionary of 70,001 filler
// rows frees the ids a case names, which the plane's rows then take in order.
TEST(VNCFlarnBlockRecordTest, IdWidthFollowsTheLargestId)
{
   const struct {
      const char *name;
      std::vector<uint32_t> ids; // freed, one per marked row (the top row takes the lowest)
      uint32_t length;
   } cases[] = {
       {"the smallest id", {0}, 4 + 2},
       {"the largest 2-byte id", {65535}, 4 + 2},
       {"the smallest 3-byte id", {65536}, 4 + 3},
       {"small ids", {3, 9, 40000, 65535}, 4 + 4 * 2},
       {"small ids and one large", {0, 7, 65536}, 4 + 3 * 3},
       {"one large among small: two runs", {1, 70000, 2, 3, 4, 5}, 4 + 1 + 2 * 3},
       {"every row large: one run",
        {65536, 65537, 65538, 65539, 65540, 65541, 65542, 65543},
        4 + 1 + 3},
       {"a run and an id apart", {10, 11, 12, 20}, 4 + 1 + 2 * 2},
       {"three runs of two", {10, 11, 20, 21, 30, 31}, 4 + 2 + 3 * 2},
       {"a run across the 2-byte bound", {65534, 65535, 65536}, 4 + 1 + 3},
       {"sixteen rows, one run",
        {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115},
        4 + 1 + 2},
       {"sixteen rows, runs of one to five",
        {0, 2, 3, 5, 6, 7, 9, 10, 11, 12, 14, 15, 16, 17, 18, 20},
        4 + 3 + 6 * 2},
   };
   constexpr uint32_t kFillers = 70001;
   for (const auto &c : cases) {
      RowDictionary rows;
      holdFillers(rows, kFillers);
      std::vector<uint32_t> sorted = c.ids;
      std::sort(sorted.begin(), sorted.end());
      // Freed from the largest down, so that the lowest-first order is not the order freed.
      for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
         rows.release(*it);
      }
      std::vector<uint8_t> plane(256, 250);
      for (size_t r = 0; r < c.ids.size(); r++) {
         for (int x = 0; x < 16; x += 2) {
            plane[16 * r + x] = static_cast<uint8_t>(1 + 16 * r + x);
         }
      }
      std::vector<uint8_t> record(kMaxPlaneRecordBytes + kPlaneRecordSlack, 0xCC);
      // Seen once (new rows leave the record masked), then written with ids.
      const uint32_t masked = writePlaneRecord(plane.data(), 16, &rows, record.data());
      ASSERT_EQ(masked, 4 + 2 * c.ids.size() + 8 * c.ids.size()) << c.name;
      ASSERT_EQ(rows.size(), kFillers - c.ids.size()) << c.name;
      const uint32_t length = writePlaneRecord(plane.data(), 16, &rows, record.data());
      ASSERT_EQ(length, c.length) << c.name;
      ASSERT_EQ(rows.size(), kFillers) << c.name;
      // Each row took the id the case expects (the sorted free ids, top row first).
      for (size_t r = 0; r < c.ids.size(); r++) {
         ASSERT_EQ(memcmp(rows.row(sorted[r]), &plane[16 * r], 16), 0) << c.name << " row " << r;
         ASSERT_EQ(rows.references(sorted[r]), 1u) << c.name;
      }
      std::vector<uint8_t> out(256);
      ASSERT_EQ(readPlaneRecord(record.data(), &rows, out.data()), length) << c.name;
      EXPECT_EQ(out, plane) << c.name;
      ASSERT_EQ(prefetchPlaneRecord(record.data(), &rows), length) << c.name;
      // A second record of the plane shares the rows; releasing it leaves the first whole.
      std::vector<uint8_t> second(kMaxPlaneRecordBytes + kPlaneRecordSlack);
      ASSERT_EQ(writePlaneRecord(plane.data(), 16, &rows, second.data()), length) << c.name;
      for (const uint32_t id : c.ids) {
         ASSERT_EQ(rows.references(id), 2u) << c.name;
      }
      ASSERT_EQ(releasePlaneRecord(second.data(), &rows), length) << c.name;
      for (const uint32_t id : c.ids) {
         ASSERT_EQ(rows.references(id), 1u) << c.name;
      }
      ASSERT_EQ(readPlaneRecord(record.data(), &rows, out.data()), length) << c.name;
      EXPECT_EQ(out, plane) << c.name;
      ASSERT_EQ(releasePlaneRecord(record.data(), &rows), length) << c.name;
      EXPECT_EQ(rows.size(), kFillers - c.ids.size()) << c.name;
      // The fillers are untouched.
      EXPECT_EQ(rows.references(kFillers - 2), 1u) << c.name;
      EXPECT_EQ(memcmp(rows.row(kFillers - 2), fillerRow(kFillers - 2).data(), 16), 0) << c.name;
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
      EXPECT_EQ(length, room >= 5 ? 4u + 1 + 2 : 4u + 2 * 5 + 60) << room;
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
         ASSERT_EQ(holderLength, c.held == 1 ? 4u + 2 : 4u + 1 + 2) << name; // ids 0 .. held-1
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
      // The rows form holds ids 0 .. marked-1 (one run), the masked one eight pixels a row.
      EXPECT_EQ(length, c.rowsForm ? (c.marked == 1 ? 4u + 2 : 4u + 1 + 2) : 4 + 10 * c.marked)
          << name;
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
   // A fresh dictionary (2-byte ids), and one holding 65,536 fillers with 64 of them freed, so
   // that records mix small ids with large ones.
   for (const bool wide : {false, true}) {
      std::mt19937 rng(104);
      RowDictionary rows;
      uint32_t base = 0;
      if (wide) {
         holdFillers(rows, kSmallIds);
         for (uint32_t i = 0; i < 64; i++) {
            rows.release(i * 1021);
         }
         base = kSmallIds - 64;
      }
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
         ASSERT_EQ(prefetchPlaneRecord(h.record.data(), &rows),
                   h.record.size() - kPlaneRecordSlack);
         releasePlaneRecord(h.record.data(), &rows);
      }
      EXPECT_EQ(rows.size(), base);
   }
}

} // namespace
