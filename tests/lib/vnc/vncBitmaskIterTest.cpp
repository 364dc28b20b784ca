// Block bitmask iterators: the exact visiting orders, cursors and ends against a bool-per-block
// model, the destructive rectangle iterators, bounds and fingerprints.

#include "bitmaskModel.h"

#include <algorithm>
#include <climits>
#include <tuple>

namespace {

// Checks the block bitmask iterators against a bool-per-block model. A parameterized test fills a
// random BlockModel, loads it into the mask, derives the expected spans, blocks or rectangles from
// the model, and then drives an iterator from cursor -1 until it returns false. Cursors are linear
// block indexes counted with rowBits per row, so both sides must use the same index formula. The
// destructive iterators clear what they return, so those tests keep their own copies of the model
// to compare with. The tests at the end pin small, hand-worked layouts with literal results.
struct Span {
   int32_t col, row, n;
   bool operator==(const Span &o) const { return col == o.col && row == o.row && n == o.n; }
};

std::ostream &operator<<(std::ostream &os, const Span &r)
{
   return os << "(" << r.col << "," << r.row << " n=" << r.n << ")";
}

// Runs of the model in linear order, cut at linear index end (rowBits per row).
std::vector<Span> modelRuns(const BlockModel &m, uint32_t rowBits, int64_t end = INT64_MAX)
{
   std::vector<Span> runs;
   for (int32_t r = 0; r < m.rows; r++) {
      // The loop header has no increment because both paths advance c: by one over a clear or
      // cut-off block, by n past a run. Runs never join across rows, even when one ends in the
      // last column and the next starts in column 0.
      for (int32_t c = 0; c < m.cols;) {
         if (!m.at(c, r) || static_cast<int64_t>(r) * rowBits + c >= end) {
            c++;
            continue;
         }
         int32_t n = 0;
         // The bound is tested per block, so a run that crosses end is shortened, not dropped:
         // columns 28 to 40 of row 0 with end 35 give n = 7.
         while (c + n < m.cols && m.at(c + n, r) &&
                static_cast<int64_t>(r) * rowBits + c + n < end) {
            n++;
         }
         runs.push_back({c, r, n});
         c += n;
      }
   }
   return runs;
}

class VncBitmaskIterTest : public ::testing::TestWithParam<Geometry> {
 protected:
   // The seed depends only on the geometry, so a failing case repeats with the same masks on the
   // next run.
   std::mt19937 rng{static_cast<uint32_t>(GetParam().width * 7 + GetParam().height)};
   // One mask serves all iterations of a test, so loadModel has to replace the whole contents,
   // including what a destructive iterator left behind.
   Mask a{GetParam().width, GetParam().height, GetParam().blockSize};
   int32_t cols() const { return static_cast<int32_t>(a->cols); }
   int32_t rows() const { return static_cast<int32_t>(a->rows); }
   int32_t size() const { return static_cast<int32_t>(GetParam().blockSize); }
   // This is the cursor value of a block. It multiplies by rowBits, not cols, because a row of the
   // mask may hold more bits than it has blocks.
   int32_t index(int32_t c, int32_t r) const { return r * static_cast<int32_t>(a->rowBits) + c; }
};

TEST_P(VncBitmaskIterTest, RunsInLinearOrder)
{
   for (int iter = 0; iter < 30; iter++) {
      BlockModel m = randomModel(rng, cols(), rows());
      loadModel(a, m);
      std::vector<Span> got;
      int32_t cursor = -1;
      Span r;
      while (VNCBitmask_IterateBlockIndexSpan(a, &cursor, &r.col, &r.row, &r.n)) {
         got.push_back(r);
         ASSERT_EQ(index(r.col + r.n - 1, r.row), cursor);
         // This caps the loop: an iterator that stops advancing fails here instead of running
         // forever.
         ASSERT_LE(got.size(), m.bits.size());
      }
      // The end state is sticky: the cursor stays at INT32_MAX, and a further call returns false
      // without starting over.
      EXPECT_EQ(INT32_MAX, cursor);
      EXPECT_FALSE(VNCBitmask_IterateBlockIndexSpan(a, &cursor, &r.col, &r.row, &r.n));
      EXPECT_EQ(INT32_MAX, cursor);
      std::vector<Span> expected = modelRuns(m, a->rowBits);
      ASSERT_EQ(expected, got);

      // Spans are the runs in pixels, clipped to the area.
      cursor = -1;
      Rect rect;
      size_t k = 0;
      while (VNCBitmask_IterateSpans(a, &cursor, &rect)) {
         ASSERT_LT(k, expected.size());
         const Span &e = expected[k++];
         EXPECT_EQ(e.col * size(), rect.left);
         EXPECT_EQ(e.row * size(), rect.top);
         // The last column or row may be a partial block. With width 1000 and 16-pixel blocks, a
         // run ending in column 62 would reach 63 * 16 = 1008 and is clipped to 1000.
         EXPECT_EQ(std::min<int64_t>((e.col + e.n) * size(), GetParam().width), rect.right);
         EXPECT_EQ(std::min<int64_t>((e.row + 1) * size(), GetParam().height), rect.bottom);
      }
      EXPECT_EQ(expected.size(), k);

      // Bounded spans split long runs into pieces of at most the limit.
      int32_t maxWidth = static_cast<int32_t>(rng() % 100);
      // The limit is in whole blocks, rounded down but at least one, so a width below the block
      // size still makes progress. With 16-pixel blocks, 70 gives 4 and 10 gives 1.
      int32_t limit = std::max(maxWidth / size(), 1);
      std::vector<Span> pieces;
      for (const Span &e : expected) {
         // A run of 10 blocks with limit 4 becomes pieces of 4, 4 and 2.
         for (int32_t c = e.col; c < e.col + e.n; c += limit) {
            pieces.push_back({c, e.row, std::min(limit, e.col + e.n - c)});
         }
      }
      cursor = -1;
      k = 0;
      while (VNCBitmask_IterateSpansBounded(a, maxWidth, &cursor, &rect)) {
         ASSERT_LT(k, pieces.size());
         const Span &p = pieces[k++];
         EXPECT_EQ(p.col * size(), rect.left);
         EXPECT_EQ(std::min<int64_t>((p.col + p.n) * size(), GetParam().width), rect.right);
         // The cursor rests on the last block of the piece, not of the run, which lets the next
         // call resume inside the same run.
         EXPECT_EQ(index(p.col + p.n - 1, p.row), cursor);
      }
      EXPECT_EQ(pieces.size(), k);
   }
}

TEST_P(VncBitmaskIterTest, TrailingRunsStopAtTheBound)
{
   for (int iter = 0; iter < 30; iter++) {
      BlockModel m = randomModel(rng, cols(), rows());
      loadModel(a, m);
      // The bound is exclusive, so endCol may equal cols(), which places it just after the last
      // block of endRow.
      int32_t endCol = static_cast<int32_t>(rng() % (cols() + 1));
      int32_t endRow = static_cast<int32_t>(rng() % rows());
      int32_t end = VNCBitmask_GetIterBound(a, endCol, endRow);
      ASSERT_EQ(index(endCol, endRow), end);
      int32_t startCol = static_cast<int32_t>(rng() % cols());
      int32_t startRow = static_cast<int32_t>(rng() % (endRow + 1));
      // One before the start block, so that block itself can still be returned. In the row of the
      // bound the start may lie beyond it: columns 10 and 5 give a cursor past end, no spans are
      // expected, and the final cursor check still applies.
      int32_t cursor = index(startCol, startRow) - 1;

      std::vector<Span> expected;
      for (const Span &r : modelRuns(m, a->rowBits, end)) {
         int32_t first = index(r.col, r.row);
         int32_t last = first + r.n - 1;
         if (last <= cursor) {
            continue;
         }
         if (first <= cursor) {
            // A cursor inside a run leaves only its tail. For blocks 5 to 9 and cursor 6, skip is
            // 2 and the expected span is 7 to 9.
            int32_t skip = cursor + 1 - first;
            expected.push_back({r.col + skip, r.row, r.n - skip});
         } else {
            expected.push_back(r);
         }
      }
      std::vector<Span> got;
      Span r;
      while (VNCBitmask_TrailingIterateBlockIndexSpan(a, &cursor, end, &r.col, &r.row, &r.n)) {
         got.push_back(r);
         ASSERT_LT(cursor, end);
         ASSERT_LE(got.size(), m.bits.size());
      }
      EXPECT_EQ(expected, got) << "end " << endCol << "," << endRow;
      // Unlike the unbounded iterator, this one never ends on INT32_MAX; it stops at the bound or
      // one block before it.
      EXPECT_TRUE(cursor == end || cursor == end - 1) << cursor;
   }
}

TEST_P(VncBitmaskIterTest, BlocksOneByOneAndByStrides)
{
   for (int iter = 0; iter < 20; iter++) {
      BlockModel m = randomModel(rng, cols(), rows());
      loadModel(a, m);
      std::vector<std::pair<int32_t, int32_t>> blocks;
      for (int32_t r = 0; r < rows(); r++) {
         for (int32_t c = 0; c < cols(); c++) {
            if (m.at(c, r)) {
               blocks.emplace_back(c, r);
            }
         }
      }
      int32_t cursor = -1;
      int32_t x;
      int32_t y;
      size_t k = 0;
      while (VNCBitmask_FindNextSetBlock(a, &cursor, &x, &y)) {
         ASSERT_LT(k, blocks.size());
         EXPECT_EQ(blocks[k].first * size(), x);
         EXPECT_EQ(blocks[k].second * size(), y);
         EXPECT_EQ(index(blocks[k].first, blocks[k].second), cursor);
         k++;
      }
      EXPECT_EQ(blocks.size(), k);
      // At the end the cursor is back at -1, which is also the start value, so the return value
      // has to stop the loop.
      EXPECT_EQ(-1, cursor);

      uint32_t step = 1 + rng() % 5;
      cursor = -1;
      k = 0;
      while (VNCBitmask_FindNextNthSetBlock(a, step, &cursor, &x, &y)) {
         // Each hit is the step-th set block after the previous one, so k counts set blocks
         // passed, and the hit is blocks[k - 1].
         k += step;
         ASSERT_LE(k, blocks.size());
         EXPECT_EQ(blocks[k - 1].first * size(), x);
         EXPECT_EQ(blocks[k - 1].second * size(), y);
      }
      // A remainder smaller than step is not reported: 11 blocks with step 3 give hits at the 3rd,
      // 6th and 9th, and k ends at 9.
      EXPECT_EQ(blocks.size() / step * step, k);
      EXPECT_EQ(-1, cursor);

      // Groups of 16: the non-zero half words in order.
      const auto *halves = reinterpret_cast<const uint16_t *>(a->words);
      std::vector<std::pair<int32_t, uint16_t>> groups;
      // Half word g stands for linear indexes 16g to 16g + 15, which relies on little-endian
      // storage of the words.
      for (uint32_t g = 0; g < 2 * a->wordCount; g++) {
         if (halves[g] != 0) {
            groups.emplace_back(static_cast<int32_t>(g), halves[g]);
         }
      }
      cursor = -1;
      k = 0;
      int32_t col;
      int32_t row;
      uint16_t bits;
      while (VNCBitmask_IterateBlockIndexSpan16(a, &cursor, &col, &row, &bits)) {
         ASSERT_LT(k, groups.size());
         // With 128 bits per row, group 9 starts at index 144, which is column 16 of row 1.
         int32_t first = groups[k].first * 16;
         EXPECT_EQ(first % static_cast<int32_t>(a->rowBits), col);
         EXPECT_EQ(first / static_cast<int32_t>(a->rowBits), row);
         EXPECT_EQ(groups[k].second, bits);
         EXPECT_EQ(first + 15, cursor);
         k++;
      }
      EXPECT_EQ(groups.size(), k);
      // Here only the stability of the end is checked: another call returns false and leaves the
      // cursor where it was.
      int32_t before = cursor;
      EXPECT_FALSE(VNCBitmask_IterateBlockIndexSpan16(a, &cursor, &col, &row, &bits));
      EXPECT_EQ(before, cursor);
   }
}

TEST_P(VncBitmaskIterTest, DestructiveBoundedTilesTheMask)
{
   for (int iter = 0; iter < 20; iter++) {
      BlockModel m = randomModel(rng, cols(), rows());
      loadModel(a, m);
      int32_t maxSize = iter % 4 == 0 ? INT32_MAX : static_cast<int32_t>(rng() % 300);
      // The limit per side is one block less than fits into maxSize, and at least one. With
      // 16-pixel blocks, 48 gives 2, while 32 and 0 both give 1.
      int32_t limit = std::max(1, maxSize / size() - 1);
      BlockModel remaining = m;
      BlockModel covered(cols(), rows());
      int32_t cursor = -1;
      Rect rect;
      int count = 0;
      while (VNCBitmask_DestructiveIterateBounded(a, &cursor, maxSize, &rect)) {
         // Each rectangle must clear at least one block, so there can't be more rectangles than
         // set blocks.
         ASSERT_LE(++count, m.count());
         // The checks below need the state before this rectangle was taken out, while the loop
         // over its blocks already updates remaining.
         BlockModel before = remaining;
         int32_t l = rect.left / size();
         int32_t t = rect.top / size();
         // Rounding up counts a clipped edge block as a whole one: 8 pixels of a 16-pixel block
         // give (8 + 15) / 16 = 1.
         int32_t w = (rect.right - rect.left + size() - 1) / size();
         int32_t h = (rect.bottom - rect.top + size() - 1) / size();
         EXPECT_EQ(index(l, t), cursor);
         // The rectangle starts at the first remaining block in linear order.
         for (int32_t i = 0; i < t * cols() + l; i++) {
            ASSERT_FALSE(before.bits[i]);
         }
         EXPECT_LE(w, limit);
         EXPECT_LE(h, limit);
         for (int32_t r = t; r < t + h; r++) {
            for (int32_t c = l; c < l + w; c++) {
               ASSERT_TRUE(before.at(c, r));
               remaining.set(c, r, false);
               covered.set(c, r);
            }
         }
         // It is as wide as its first row allows and as high as the rows below allow.
         EXPECT_TRUE(w == limit || l + w == cols() || !before.at(l + w, t));
         bool rowBelowFull = t + h < rows();
         for (int32_t c = l; c < l + w && rowBelowFull; c++) {
            rowBelowFull = before.at(c, t + h);
         }
         EXPECT_TRUE(h == limit || !rowBelowFull);
         // Comparing after every call shows that exactly the returned blocks were cleared, not
         // just that the mask ends up empty.
         EXPECT_EQ(modelOf(a), remaining);
      }
      EXPECT_EQ(m, covered);
      EXPECT_EQ(-1, cursor);
   }
}

TEST_P(VncBitmaskIterTest, DestructiveDirectionTilesTheMask)
{
   // For these flags only the tiling is checked: every set block is returned exactly once and the
   // mask ends empty. The order is pinned in DestructiveDirectionOrder.
   const uint32_t flagSets[] = {2 | 8, 2 | 4, 1 | 8, 1 | 4, 2, 1, 0};
   for (uint32_t flags : flagSets) {
      BlockModel m = randomModel(rng, cols(), rows());
      loadModel(a, m);
      BlockModel covered(cols(), rows());
      int32_t cursor = -1;
      Rect rect;
      int count = 0;
      while (VNCBitmask_DestructiveIterateDirection(a, flags, &cursor, &rect)) {
         ASSERT_LE(++count, m.count());
         // Comparing the block's first pixel with the exclusive edge also includes a last block
         // that is clipped.
         for (int32_t r = rect.top / size(); r * size() < rect.bottom; r++) {
            for (int32_t c = rect.left / size(); c * size() < rect.right; c++) {
               ASSERT_TRUE(m.at(c, r));
               ASSERT_FALSE(covered.at(c, r));
               covered.set(c, r);
            }
         }
      }
      EXPECT_EQ(m, covered) << flags;
      EXPECT_TRUE(VNCBitmask_IsEmpty(a));
   }
}

TEST_P(VncBitmaskIterTest, BoundsAndFingerprint)
{
   for (int iter = 0; iter < 30; iter++) {
      BlockModel m = randomModel(rng, cols(), rows());
      // Random masks would rarely be empty or nearly so; iterations 0, 10 and 20 use a single
      // block, and 5, 15 and 25 an empty mask.
      if (iter % 5 == 0) {
         m = BlockModel(cols(), rows());
         if (iter % 10 == 0) {
            m.set(static_cast<int32_t>(rng() % cols()), static_cast<int32_t>(rng() % rows()));
         }
      }
      loadModel(a, m);
      Rect bounds;
      bool found = VNCBitmask_GetBounds(a, &bounds);
      int32_t l = INT32_MAX, t = INT32_MAX, r = -1, b = -1;
      uint64_t print = 0;
      // The fingerprint is a grid of 8 by 8 cells. Rounding the cell size up keeps every cell
      // index at 7 or below, so the bit number cellRow * 8 + c fits into 64 bits.
      uint32_t cellW = (GetParam().width + 7) / 8;
      uint32_t cellH = (GetParam().height + 7) / 8;
      for (int32_t row = 0; row < rows(); row++) {
         for (int32_t c = 0; c < cols(); c++) {
            if (m.at(c, row)) {
               l = std::min(l, c);
               t = std::min(t, row);
               r = std::max(r, c + 1);
               b = std::max(b, row + 1);
            }
         }
      }
      // Each run marks the cells from its first to its last block's pixel column.
      for (const Span &run : modelRuns(m, a->rowBits)) {
         uint32_t cellRow = uint32_t(run.row * size()) / cellH;
         // When blocks are wider than cells, a run also fills the cells between its blocks' first
         // pixels. At width 64 with 16-pixel blocks, cells are 8 wide: columns 0 and 1 together
         // mark cells 0, 1 and 2, but column 1 alone marks only cell 2.
         for (uint32_t c = uint32_t(run.col * size()) / cellW;
              c <= uint32_t((run.col + run.n - 1) * size()) / cellW; c++) {
            print |= uint64_t{1} << (cellRow * 8 + c);
         }
      }
      EXPECT_EQ(m.count() > 0, found);
      if (found) {
         EXPECT_EQ(l * size(), bounds.left);
         EXPECT_EQ(t * size(), bounds.top);
         EXPECT_EQ(std::min<int64_t>(r * size(), GetParam().width), bounds.right);
         EXPECT_EQ(std::min<int64_t>(b * size(), GetParam().height), bounds.bottom);
      } else {
         // The OR is zero only if all four edges are, so an empty mask must yield a zeroed
         // rectangle.
         EXPECT_EQ(0, bounds.left | bounds.top | bounds.right | bounds.bottom);
      }
      EXPECT_EQ(print, VNCBitmask_GetFingerprint(a));
   }
}

INSTANTIATE_TEST_SUITE_P(Geometries, VncBitmaskIterTest, ::testing::ValuesIn(geometries()),
                         [](const ::testing::TestParamInfo<Geometry> &p) {
                            // Test names must be unique, so two geometries must not share width,
                            // height and block size.
                            return std::to_string(p.param.width) + "x" +
                                   std::to_string(p.param.height) + "b" +
                                   std::to_string(p.param.blockSize);
                         });

TEST(VncBitmaskIterDocTest, RunsAcrossWordsAndRows)
{
   Mask m(1920, 64, 16);
   VNCBitmask_SetBlockSpan(m, 28, 0, 13);  // columns 28 to 40, across a word boundary
   VNCBitmask_SetBlockSpan(m, 110, 1, 10); // to the last column of row 1
   VNCBitmask_SetBlockSpan(m, 0, 2, 3);    // from column 0 of row 2
   // The mask is 120 by 4 blocks. The run ending in column 119 and the one starting in column 0 of
   // the next row must stay separate.
   struct Expect {
      int32_t col, row, n;
   } expected[] = {{28, 0, 13}, {110, 1, 10}, {0, 2, 3}};
   int32_t cursor = -1;
   for (const Expect &e : expected) {
      int32_t col, row, n;
      ASSERT_TRUE(VNCBitmask_IterateBlockIndexSpan(m, &cursor, &col, &row, &n));
      EXPECT_EQ(e.col, col);
      EXPECT_EQ(e.row, row);
      EXPECT_EQ(e.n, n);
   }
   int32_t col, row, n;
   EXPECT_FALSE(VNCBitmask_IterateBlockIndexSpan(m, &cursor, &col, &row, &n));
   EXPECT_EQ(INT32_MAX, cursor);

   // Trailing: an end inside the first run cuts it; a cursor at the end gives false at once.
   cursor = -1;
   int32_t end = VNCBitmask_GetIterBound(m, 35, 0);
   ASSERT_TRUE(VNCBitmask_TrailingIterateBlockIndexSpan(m, &cursor, end, &col, &row, &n));
   EXPECT_EQ(28, col);
   EXPECT_EQ(7, n);
   EXPECT_EQ(end - 1, cursor);
   EXPECT_FALSE(VNCBitmask_TrailingIterateBlockIndexSpan(m, &cursor, end, &col, &row, &n));
   cursor = end;
   EXPECT_FALSE(VNCBitmask_TrailingIterateBlockIndexSpan(m, &cursor, end, &col, &row, &n));
   EXPECT_EQ(end, cursor);
}

TEST(VncBitmaskIterDocTest, DestructiveBoundedSizes)
{
   // The mask is 4 by 4 blocks. Sizes 32 and 0 allow one block per side and give 16 rectangles, 48
   // allows two and gives 4, and no limit gives a single one.
   struct Case {
      int32_t maxSize;
      int rects;
   } cases[] = {{32, 16}, {INT32_MAX, 1}, {48, 4}, {0, 16}};
   for (const Case &c : cases) {
      Mask m(64, 64, 16);
      VNCBitmask_Set(m);
      int32_t cursor = -1;
      Rect rect;
      int n = 0;
      while (VNCBitmask_DestructiveIterateBounded(m, &cursor, c.maxSize, &rect)) {
         n++;
      }
      EXPECT_EQ(c.rects, n) << c.maxSize;
   }
   // A 300-pixel limit gives at most 17 blocks (272 pixels) per side.
   Mask big(1920, 1080, 16);
   VNCBitmask_Set(big);
   int32_t cursor = -1;
   Rect rect;
   ASSERT_TRUE(VNCBitmask_DestructiveIterateBounded(big, &cursor, 300, &rect));
   EXPECT_EQ(272, rect.right - rect.left);
   EXPECT_EQ(272, rect.bottom - rect.top);
}

TEST(VncBitmaskIterDocTest, DestructiveDirectionOrder)
{
   // The set blocks are columns 2 to 4 in both rows plus column 0 in row 1. With 2 | 8 the stacked
   // runs come out as two rectangles; the other combinations join them into one 32 pixels high,
   // and 1 | 8 returns the lone block first.
   struct Case {
      uint32_t flags;
      std::vector<Rect> rects;
   } cases[] = {
       {2 | 8, {{32, 0, 80, 16}, {0, 16, 16, 32}, {32, 16, 80, 32}}},
       {2, {{32, 0, 80, 32}, {0, 16, 16, 32}}},
       {2 | 4, {{32, 0, 80, 32}, {0, 16, 16, 32}}},
       {1 | 8, {{0, 16, 16, 32}, {32, 0, 80, 32}}},
       {1 | 4, {{32, 0, 80, 32}, {0, 16, 16, 32}}},
   };
   for (const Case &c : cases) {
      Mask m(96, 32, 16);
      VNCBitmask_SetBlockSpan(m, 2, 0, 3);
      VNCBitmask_SetBlockSpan(m, 2, 1, 3);
      VNCBitmask_SetBlock(m, 0, 1);
      int32_t cursor = -1;
      Rect rect;
      size_t k = 0;
      while (VNCBitmask_DestructiveIterateDirectionR(m, c.flags, &cursor, &rect)) {
         ASSERT_LT(k, c.rects.size()) << c.flags;
         EXPECT_TRUE(Rect_IsEqual(&c.rects[k], &rect))
             << c.flags << ": " << rect.left << "," << rect.top << "," << rect.right << ","
             << rect.bottom;
         k++;
      }
      EXPECT_EQ(c.rects.size(), k);
      EXPECT_EQ(-1, cursor);
   }
}

TEST(VncBitmaskIterDocTest, BoundsOfThePartialCorner)
{
   Mask m(1000, 1000, 16);
   Rect r;
   EXPECT_FALSE(VNCBitmask_GetBoundsR(m, &r));
   EXPECT_EQ(0, r.right);
   // 1000 pixels make 63 blocks per side, so block 62 starts at 992 and only 8 of its pixels lie
   // inside the area.
   VNCBitmask_SetBlock(m, 62, 62);
   ASSERT_TRUE(VNCBitmask_GetBounds(m, &r));
   EXPECT_EQ(992, r.left);
   EXPECT_EQ(992, r.top);
   EXPECT_EQ(1000, r.right);
   EXPECT_EQ(1000, r.bottom);
   // The right and bottom edges are exclusive: 992 stops just short of block 62, and 993 takes in
   // its first pixel. The result then covers the block up to 1000 and is not cut to the given
   // rectangle.
   Rect within = {0, 0, 992, 992};
   Rect out;
   EXPECT_FALSE(VNCBitmask_GetBoundsWithinRect(m, &within, &out));
   within.right = 993;
   within.bottom = 993;
   EXPECT_TRUE(VNCBitmask_GetBoundsWithinRect(m, &within, &out));
   EXPECT_EQ(1000, out.right);
}

} // namespace
