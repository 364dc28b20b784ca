// ICH_INTRA blocks against a plain model of their reconstruction: pixels one at a time in raster
// order, each through the bucket of its neighbours' cells (above, above-left, above-right, left;
// 0 outside the slice and for the above-right of a block's last column), a run pixel taking the
// bucket's first cell, a symbol its lookup. The layouts put the palette's changes where a decoder
// that reconstructs rows out of raster order must wait for them: symbols of index 1 (the only
// ones that change a bucket's first cell) at the row ends above runs that cross into the next
// row, at the row starts below unfinished rows, symbols of other indices at the same places,
// cells taken from the global list, whole-block runs and blocks of symbols only; on frames of one
// block row, one pixel row, and with partial blocks at the right and bottom edges. The decoder's
// reconstructed planes (padded to whole blocks) must hold the model's colours everywhere.

#include "flarnDecode.h"
#include "flarnDecodeRegionPlanes.h"
#include "flarnPalette.h"

#include "flarnSyntheticStreams.h"
#include "vncBitmask.h"
#include "vncFlarnCacheShared.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace flarnsynth;

namespace {

// A block's symbols: (position, index >= 1) in position order; the other positions are runs.
using Symbols = std::vector<std::pair<uint32_t, uint32_t>>;
using Layout = std::function<Symbols(uint32_t block, std::mt19937 &rng)>;

// Index 1 in 2 of 5, small indices, the far slots and the global list.
uint32_t randomIndex(std::mt19937 &rng)
{
   uint32_t kind = rng() % 10;
   return kind < 4 ? 1 : kind < 7 ? 2 + rng() % 6 : kind < 9 ? 8 + rng() % 9 : 17 + rng() % 300;
}

struct LayoutCase {
   const char *name;
   Layout layout;
};

const LayoutCase kLayouts[] = {
    // Index 1 in the last three columns, runs crossing every row end beneath them.
    {"indexOneAtRowEndsAboveCrossingRuns",
     [](uint32_t block, std::mt19937 &) {
        Symbols s;
        for (uint32_t y = 0; y < 16; y++) {
           s.emplace_back(16 * y + 15 - (y + block) % 3, 1);
        }
        return s;
     }},
    // Index 1 at the row start below an unfinished row, and near the end of the row above.
    {"indexOneAtRowStartsBelowUnfinishedRows",
     [](uint32_t block, std::mt19937 &) {
        Symbols s;
        for (uint32_t y = 0; y < 16; y++) {
           if (y % 2 == 0) {
              s.emplace_back(16 * y + 13, 1 + block % 2);
           } else {
              s.emplace_back(16 * y + (y / 2) % 3, 1);
           }
        }
        return s;
     }},
    // Symbols of index 2 and more where index 1 stands in the layouts above, and index 1 at the
    // first column after them.
    {"otherIndicesAtSegmentEnds",
     [](uint32_t block, std::mt19937 &rng) {
        Symbols s;
        for (uint32_t y = 0; y < 16; y++) {
           uint32_t p = 16 * y + 14 + (y + block) % 2;
           s.emplace_back(p, 2 + rng() % 20);
           if (y % 3 == 1) {
              s.emplace_back(p + 1, 1);
           }
        }
        return s;
     }},
    // Long runs, several rows each, between single symbols of any index.
    {"longRunsBetweenRareSymbols",
     [](uint32_t block, std::mt19937 &rng) {
        Symbols s;
        for (uint32_t p = rng() % 40; p < 256; p += 17 + rng() % 40) {
           s.emplace_back(p, block % 3 == 0 ? 1 : randomIndex(rng));
        }
        return s;
     }},
    // Each position a symbol with probability 1/4, 1/8 or 1/16 by block.
    {"randomSymbols",
     [](uint32_t block, std::mt19937 &rng) {
        Symbols s;
        for (uint32_t p = 0; p < 256; p++) {
           if (rng() % (4u << block % 3) == 0) {
              s.emplace_back(p, randomIndex(rng));
           }
        }
        return s;
     }},
    // A run over the whole block, a block of symbols only, and blocks ending in a symbol.
    {"wholeRunsAndAllSymbols",
     [](uint32_t block, std::mt19937 &rng) {
        Symbols s;
        if (block % 3 == 1) {
           for (uint32_t p = 0; p < 256; p++) {
              s.emplace_back(p, 1 + rng() % 3);
           }
        } else if (block % 3 == 2) {
           s.emplace_back(0, 1);
           s.emplace_back(255, 1);
        }
        return s;
     }},
};

struct SizeCase {
   const char *name;
   uint32_t width, height;
};

const SizeCase kSizes[] = {
    {"oneBlockRow", 80, 16}, {"onePixelRow", 50, 1},    {"partialRightAndBottom", 45, 37},
    {"whole", 64, 64},       {"oneBlockColumn", 9, 70},
};

// The frame's blocks through the palette model, in raster order.
class Model {
 public:
   Model(uint32_t cols, uint32_t rows)
       : cols_(cols), width_(16 * cols), cells_(size_t{width_} * 16 * rows),
         palette_(FlarnPalette::create())
   {
   }

   void block(uint32_t bx, uint32_t by, const Symbols &symbols)
   {
      uint32_t grid[17][18] = {};
      auto at = [&](uint32_t x, uint32_t y) -> uint16_t & {
         return cells_[size_t{y} * width_ + x];
      };
      if (by > 0) {
         for (int32_t c = bx > 0 ? -1 : 0; c < (bx + 1 < cols_ ? 17 : 16); c++) {
            grid[0][c + 1] = at(16 * bx + c, 16 * by - 1);
         }
      }
      if (bx > 0) {
         for (uint32_t r = 0; r < 16; r++) {
            grid[r + 1][0] = at(16 * bx - 1, 16 * by + r);
         }
      }
      size_t next = 0;
      for (uint32_t p = 0; p < 256; p++) {
         uint32_t y = p / 16, x = p % 16;
         uint32_t key =
             FlarnPalette::bucketKey(grid[y][x + 1], grid[y][x], grid[y][x + 2], grid[y + 1][x]);
         uint32_t cell = palette_->firstCell(key);
         if (next < symbols.size() && symbols[next].first == p) {
            ASSERT_TRUE(palette_->lookupSymbol(key, symbols[next++].second, &cell));
         }
         grid[y + 1][x + 1] = cell;
         at(16 * bx + x, 16 * by + y) = static_cast<uint16_t>(cell);
      }
   }

   const uint8_t *colour(uint32_t x, uint32_t y) const
   {
      return palette_->colour(cells_[size_t{y} * width_ + x]);
   }

 private:
   uint32_t cols_;
   uint32_t width_;
   std::vector<uint16_t> cells_;
   std::unique_ptr<FlarnPalette> palette_;
};

// The frame's stream (every block ICH_INTRA with the layout's symbols) and the model's cells.
std::vector<uint8_t> writeFrame(const Layout &layout, uint32_t cols, uint32_t rows, Model &model)
{
   std::mt19937 rng(cols * 131 + rows);
   FlarnByteSink sink;
   FlarnBitWriter &w = sink.writer();
   setup(w);
   uint32_t runState = 0;
   for (uint32_t b = 0; b < cols * rows; b++) {
      Symbols symbols = layout(b, rng);
      model.block(b % cols, b / cols, symbols);
      command(w, kIchIntra);
      uint32_t remaining = kBlockPositions, p = 0;
      for (const auto &[position, index] : symbols) {
         writeRun(w, runState, remaining, position - p);
         w.eg(0, index - 1);
         remaining--;
         p = position + 1;
      }
      if (remaining > 0) {
         writeRun(w, runState, remaining, remaining);
      }
   }
   command(w, kEof);
   return sink.finish();
}

TEST(FlarnIchIntraTest, BlocksMatchTheRasterOrderModel)
{
   for (const LayoutCase &l : kLayouts) {
      for (const SizeCase &size : kSizes) {
         SCOPED_TRACE(std::string(l.name) + " " + size.name);
         uint32_t cols = (size.width + 15) / 16, rows = (size.height + 15) / 16;
         StreamInit init;
         init.protocolVersion = 3;
         init.encoderVersion = 3;
         init.caps = kCapBgrPlanes;
         init.layout.count = 1;
         init.layout.rows[0] = rows;
         FlarnByteSink head;
         writeStreamInit(head.writer(), init, rows);
         std::vector<uint8_t> initBytes = head.finish();
         Model model(cols, rows);
         std::vector<uint8_t> frame = writeFrame(l.layout, cols, rows, model);
         if (HasFatalFailure()) {
            return;
         }

         uint64_t budget = 1ull << 30;
         VNCFlarnL2Cache *shared = nullptr;
         FlarnDecodeRegion *region = FlarnDecodeRegion_CreateContext(
             size.width, size.height, 0, 3, 0, &budget, ~uint64_t{0}, initBytes.data(),
             static_cast<uint32_t>(initBytes.size()), nullptr, &shared);
         ASSERT_NE(region, nullptr);
         std::vector<uint8_t> framebuffer(size_t{size.width} * size.height * 4);
         VNCBitmask *changed = VNCBitmask_Create(size.width, size.height, 16);
         EXPECT_EQ(FlarnDecodeRegion_Decode(region, framebuffer.data(),
                                            static_cast<int32_t>(size.width * 4), frame.data(),
                                            static_cast<uint32_t>(frame.size()), changed),
                   VNC_SUCCESS);
         uint32_t stride = 0, planeSize = 0;
         const uint8_t *planes = FlarnDecodeRegionReferencePlanes(region, &stride, &planeSize);
         uint32_t wrong = 0;
         for (uint32_t y = 0; y < 16 * rows; y++) {
            for (uint32_t x = 0; x < 16 * cols; x++) {
               const uint8_t *want = model.colour(x, y);
               for (uint32_t p = 0; p < 3; p++) {
                  uint8_t have = planes[size_t{p} * planeSize + size_t{y} * stride + x];
                  if (have != want[p] && wrong++ == 0) {
                     ADD_FAILURE() << "plane " << p << " at " << x << "," << y << ": " << int{have}
                                   << " instead of " << int{want[p]};
                  }
               }
            }
         }
         EXPECT_EQ(wrong, 0u);
         VNCBitmask_Destroy(changed);
         FlarnDecodeRegion_DestroyContext(region, &budget);
         VNCFlarnL2Cache_Destroy(shared);
      }
   }
}

} // namespace
