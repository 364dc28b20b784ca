// A bool-per-block model of a VNCBitmask for the bitmask tests.
#pragma once

#include "vncBitmask.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

// Keeps one bool per block so that tests can work out expected results the simple way and compare
// them with a packed VNCBitmask. randomModel makes an input, loadModel puts it into a mask, and
// modelOf reads a mask back after the call under test. Mask releases its bitmask at the end of the
// scope, and geometries supplies sizes to run over.
struct BlockModel {
   int32_t cols = 0;
   int32_t rows = 0;
   std::vector<bool> bits;

   BlockModel() = default;
   BlockModel(int32_t c, int32_t r) : cols(c), rows(r), bits(static_cast<size_t>(c) * r) {}

   bool at(int32_t c, int32_t r) const { return bits[static_cast<size_t>(r) * cols + c]; }
   void set(int32_t c, int32_t r, bool v = true) { bits[static_cast<size_t>(r) * cols + c] = v; }
   int32_t count() const
   {
      int32_t n = 0;
      for (bool b : bits) {
         n += b;
      }
      return n;
   }
   bool operator==(const BlockModel &o) const
   {
      return cols == o.cols && rows == o.rows && bits == o.bits;
   }
};

// The model of a mask; fails the test when a spare bit past the last column is set.
inline BlockModel modelOf(const VNCBitmask *bm)
{
   BlockModel m(static_cast<int32_t>(bm->cols), static_cast<int32_t>(bm->rows));
   for (uint32_t r = 0; r < bm->rows; r++) {
      for (uint32_t c = 0; c < bm->rowBits; c++) {
         // The pitch counts 32-bit words, and the lowest bit comes first: column 37 is bit 5 of
         // the row's second word. Going up to rowBits instead of cols brings the spare bits into
         // view.
         bool v = (bm->words[r * bm->pitch + c / 32] >> (c % 32)) & 1;
         if (c < bm->cols) {
            m.set(static_cast<int32_t>(c), static_cast<int32_t>(r), v);
         } else {
            EXPECT_FALSE(v) << "spare bit " << c << " of row " << r;
         }
      }
   }
   return m;
}

// Clears the mask first, so that the result is exactly the model. The model must not have more
// columns or rows than the mask.
inline void loadModel(VNCBitmask *bm, const BlockModel &m)
{
   VNCBitmask_Clear(bm);
   for (int32_t r = 0; r < m.rows; r++) {
      for (int32_t c = 0; c < m.cols; c++) {
         if (m.at(c, r)) {
            VNCBitmask_SetBlock(bm, static_cast<uint32_t>(c), static_cast<uint32_t>(r));
         }
      }
   }
}

// Random blocks with a density from sparse to full, with runs.
inline BlockModel randomModel(std::mt19937 &rng, int32_t cols, int32_t rows)
{
   BlockModel m(cols, rows);
   // 4 fills every block, 0 marks about one in 16 and ignores the runs, and 1 to 3 join the runs
   // with a scatter of that many in 7.
   int density = static_cast<int>(rng() % 5);
   for (int32_t r = 0; r < rows; r++) {
      bool on = false;
      for (int32_t c = 0; c < cols; c++) {
         // Flips the run state at about every eighth column, so marked and unmarked stretches
         // average eight blocks.
         if (rng() % 8 == 0) {
            on = !on;
         }
         bool v = density == 4   ? true
                  : density == 0 ? rng() % 16 == 0
                                 : on || rng() % 7 < static_cast<unsigned>(density);
         m.set(c, r, v);
      }
   }
   return m;
}

// Owns a bitmask.
struct Mask {
   VNCBitmask *bm;
   Mask(uint32_t w, uint32_t h, uint32_t size) : bm(VNCBitmask_Create(w, h, size)) {}
   explicit Mask(VNCBitmask *b) : bm(b) {}
   // A copy would destroy the same bitmask twice.
   Mask(const Mask &) = delete;
   Mask &operator=(const Mask &) = delete;
   ~Mask() { VNCBitmask_Destroy(bm); }
   VNCBitmask *operator->() const { return bm; }
   // Lets a Mask be passed straight to the VNCBitmask functions.
   operator VNCBitmask *() const { return bm; }
};

// Width and height are in pixels and need not be multiples of the block size: 100 pixels at 16 per
// block take 7 columns, the last only 4 pixels wide.
struct Geometry {
   uint32_t width, height, blockSize;
};

// Odd widths and every block size.
inline const std::vector<Geometry> &geometries()
{
   static const std::vector<Geometry> g = {
       {100, 70, 16},  {1000, 200, 16}, {1919, 61, 16}, {1920, 1080, 16}, {100, 70, 8},
       {1000, 100, 8}, {1919, 40, 32},  {33, 33, 32},   {16, 16, 16},     {1, 1, 8},
   };
   return g;
}
