// Adaptive codes of the Flarn codec shared by the residual, delta and palette tools, in reading
// and writing form. Their states live in the slice context and persist across blocks and frames;
// encoder and decoder apply the same updates in the same order.
//
// Run code (state s, R positions still open): run = min(R, EG(s / 4)); then
// s = (a + 3s) / 4 with a = 4 (floor(log2 run) + 1), or 0 for a run of 0; R -= run.
// Level code (state t): w = ER(t / 4), the level is NZ-mapped w; then t = (3t + 4b) / 4 with
// b = bit length of (w + 1), or of w for the delta tool.
// Run-level block of 256 positions: runs and levels alternate, first a run; a run that covers
// every open position ends the block; positions that no level reaches hold 0.
#pragma once

#include "flarnBitReader.h"
#include "flarnBitWriter.h"

#include <cstdint>
#include <utility>

namespace flarn {

constexpr uint32_t kBlockPositions = 256;

// How a level code moves its state.
enum class LevelUpdate { WPlusOne, W };

inline void updateRunState(uint32_t &state, uint64_t run)
{
   state = (4 * bitLength(run) + 3 * state) / 4;
}

inline void updateLevelState(uint32_t &state, uint64_t w, LevelUpdate update)
{
   uint32_t b = update == LevelUpdate::WPlusOne ? bitLength(w + 1) : bitLength(w);
   state = static_cast<uint32_t>((3 * static_cast<uint64_t>(state) + 4 * b) / 4);
}

__attribute__((always_inline)) inline uint32_t readRun(FlarnBitReader &in, uint32_t &state,
                                                       uint32_t &remaining)
{
   uint64_t c = in.eg(state / 4);
   uint32_t run = c < remaining ? static_cast<uint32_t>(c) : remaining;
   updateRunState(state, run);
   remaining -= run;
   return run;
}

__attribute__((always_inline)) inline void writeRun(FlarnBitWriter &out, uint32_t &state,
                                                    uint32_t &remaining, uint32_t run)
{
   VERIFY(run <= remaining);
   out.eg(state / 4, run);
   updateRunState(state, run);
   remaining -= run;
}

// The raw code word w of a level; its value is nzValue(w).
__attribute__((always_inline)) inline uint64_t readLevelCode(FlarnBitReader &in, uint32_t &state,
                                                             LevelUpdate update)
{
   uint64_t w = in.er(state / 4);
   updateLevelState(state, w, update);
   return w;
}

__attribute__((always_inline)) inline void writeLevel(FlarnBitWriter &out, uint32_t &state,
                                                      int64_t level, LevelUpdate update)
{
   VERIFY(level != 0);
   uint64_t w = nzCode(level);
   out.er(state / 4, w);
   updateLevelState(state, w, update);
}

// Reads one run-level block and calls onLevel(position, w) for each level in position order.
// Reads through local copies of the reader and the states (they then stay in registers).
template <typename OnLevel>
void readRunLevelBlock(FlarnBitReader &home, uint32_t &homeRunState, uint32_t &homeLevelState,
                       LevelUpdate update, OnLevel onLevel)
{
   FlarnBitReader in = home;
   uint32_t runState = homeRunState, levelState = homeLevelState;
   uint32_t remaining = kBlockPositions;
   uint32_t p = readRun(in, runState, remaining);
   while (p < kBlockPositions) {
      onLevel(p, readLevelCode(in, levelState, update));
      remaining -= 1;
      uint32_t run = remaining > 0 ? readRun(in, runState, remaining) : 0;
      if (p == kBlockPositions - 1) {
         break;
      }
      p += 1 + run;
   }
   home = in;
   homeRunState = runState;
   homeLevelState = levelState;
}

// Writes the 256 levels (0 for none) as one run-level block, through a local writer.
inline void writeRunLevelBlock(FlarnBitWriter &home, uint32_t &runState, uint32_t &levelState,
                               LevelUpdate update, const int32_t levels[kBlockPositions])
{
   FlarnBitWriter out = std::move(home);
   uint32_t remaining = kBlockPositions;
   uint32_t p = 0;
   while (p < kBlockPositions && levels[p] == 0) {
      p++;
   }
   writeRun(out, runState, remaining, p);
   while (p < kBlockPositions) {
      writeLevel(out, levelState, levels[p], update);
      remaining -= 1;
      uint32_t next = p + 1;
      while (next < kBlockPositions && levels[next] == 0) {
         next++;
      }
      if (remaining > 0) {
         writeRun(out, runState, remaining, next - p - 1);
      }
      p = next;
   }
   home = std::move(out);
}

} // namespace flarn
