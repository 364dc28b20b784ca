// The codec's bit writer and reader on a realistic mix of codes (goal: above 1 Gbit/s; the "bits"
// counter is per second), the block hash against XXH64 of the same 768 bytes, a cache
// lookup plus insert per block, and the commit of one 1080p frame of pending blocks (8160).
// The mix comes three ways: code kinds drawn at random, in a fixed rotation, and in the order the
// decoder's syntax issues them (command words, coefficient blocks and run-level blocks through
// the codec's own block readers and writers).

#include "flarnAdaptive.h"
#include "flarnBitReader.h"
#include "flarnBitWriter.h"
#include "flarnDct.h"
#include "vncFlarnCache.h"
#include "vncFlarnCacheShared.h"

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <array>
#include <random>
#include <utility>
#include <vector>

using namespace flarn;

namespace {

// A command stream's shape: command words, small signed values, run codes and raw words, the
// kind of each code drawn at random (the bench's own switch then mispredicts about four times in
// five) or in a fixed rotation, as a decoder's syntax orders them.
struct Mix {
   // Runs parallel to kinds: values[i] is written with the code that kinds[i] selects.
   std::vector<uint64_t> values;
   std::vector<uint8_t> kinds;
   explicit Mix(bool rotation)
   {
      // The fixed seed gives the same mix in every run, so results can be compared.
      std::mt19937 rng(1);
      std::geometric_distribution<int> small(0.3);
      for (int i = 0; i < 1 << 16; i++) {
         kinds.push_back(static_cast<uint8_t>(rotation ? i % 5 : rng() % 5));
         // Kind 4 is written as 8 raw bits, so its value is kept to 0..255. The others are
         // geometric draws, mostly 0 to 4 with a mean of about 2.3.
         values.push_back(kinds.back() == 4 ? rng() & 0xFF : static_cast<uint64_t>(small(rng)));
      }
   }
};

const Mix &mix(bool rotation)
{
   // Both mixes are built on the first call and then kept, so callers fetch their reference before
   // the timed loop.
   static Mix random(false), rotated(true);
   return rotation ? rotated : random;
}

void writeMix(FlarnBitWriter &out, const Mix &m)
{
   // The writer's state moves into a local and back at the end. Without the move back, the
   // caller's flush would miss what was written here, and out must not be used in between.
   FlarnBitWriter w = std::move(out);
   uint32_t runState = 0, remaining = 256;
   for (size_t i = 0; i < m.values.size(); i++) {
      switch (m.kinds[i]) {
      case 0:
         w.eg(0, m.values[i]);
         break;
      case 1:
         // Subtracting 2 gives both signs: 0, 1, 2, 3 become -2, -1, 0, 1.
         w.se(static_cast<int64_t>(m.values[i]) - 2);
         break;
      case 2:
         w.er(2, m.values[i]);
         break;
      case 3:
         // A used-up run budget starts again at 256. BM_BitReader refills at the same point, which
         // it must, as readRun is given the same remaining count to decode with.
         if (remaining == 0) {
            remaining = 256;
         }
         // A run may not exceed what is left: with 3 positions remaining, a value of 5 is written
         // as 3.
         writeRun(w, runState, remaining,
                  static_cast<uint32_t>(std::min<uint64_t>(m.values[i], remaining)));
         break;
      default:
         w.u(m.values[i], 8);
         break;
      }
   }
   out = std::move(w);
}

std::vector<uint8_t> mixBytes(const Mix &m)
{
   FlarnByteSink sink;
   writeMix(sink.writer(), m);
   return sink.finish();
}

// Blocks as the decoder meets them: each a command word, then a coefficient block (a few
// non-zero levels, mostly low frequencies) or, one in four, a run-level block of 256 positions.
struct Blocks {
   static constexpr uint32_t kCount = 4096;
   std::vector<uint64_t> words;
   // Coefficient blocks and run-level blocks are stored apart, each without gaps in block order.
   // Of the 4096 blocks, 3072 land here and 1024 in runLevels.
   std::vector<std::array<int16_t, 64>> coefficients;
   std::vector<std::array<int32_t, kBlockPositions>> runLevels;
   uint16_t table[64];
   Blocks()
   {
      std::mt19937 rng(3);
      std::geometric_distribution<int> small(0.4), sparse(0.25), gap(0.15);
      auto level = [&] {
         // The magnitude is at least 1, so a level is never zero; a random bit picks the sign.
         int32_t v = small(rng) + 1;
         return (rng() & 1) ? -v : v;
      };
      for (auto &t : table) {
         t = 1;
      }
      for (uint32_t b = 0; b < kCount; b++) {
         words.push_back(static_cast<uint64_t>(small(rng)));
         if (b % 4 == 3) {
            std::array<int32_t, kBlockPositions> levels{};
            // Steps average about 6.7 positions, which leaves some 38 of the 256 levels non-zero.
            for (uint32_t p = static_cast<uint32_t>(gap(rng)); p < kBlockPositions;
                 p += 1 + static_cast<uint32_t>(gap(rng))) {
               levels[p] = level();
            }
            runLevels.push_back(levels);
            continue;
         }
         std::array<int16_t, 64> levels{};
         // The first coefficient is spread around 16, while the others are spread around zero.
         levels[0] = static_cast<int16_t>(16 + level());
         // s counts in scan order and kZigzag turns it into an array index. Starting at 1 spares
         // the first coefficient, and stopping before 24 with steps of about 4 leaves some six
         // non-zero levels at the low frequencies.
         for (uint32_t s = 1 + static_cast<uint32_t>(sparse(rng)); s < 64 && s < 24;
              s += 1 + static_cast<uint32_t>(sparse(rng))) {
            levels[kZigzag[s]] = static_cast<int16_t>(level());
         }
         coefficients.push_back(levels);
      }
   }
};

const Blocks &blocks()
{
   static Blocks b;
   return b;
}

void writeBlocks(FlarnBitWriter &out, const Blocks &b)
{
   // The record and both states carry over from block to block. A reader must start them from the
   // same values and take the blocks in the same order.
   DcRecord record;
   uint32_t runState = 0, levelState = 0;
   int16_t coef[64];
   uint32_t acCount;
   size_t c = 0, r = 0;
   for (uint32_t i = 0; i < Blocks::kCount; i++) {
      out.eg(0, b.words[i]);
      // Blocks 3, 7, 11 and so on are run-level blocks, the same choice the constructor made.
      // Block 7 takes runLevels[1] and block 8 takes coefficients[6], as c and r advance
      // separately.
      if (i % 4 == 3) {
         writeRunLevelBlock(out, runState, levelState, LevelUpdate::WPlusOne,
                            b.runLevels[r++].data());
      } else {
         writeCoefficientBlock(out, record, b.table, b.coefficients[c++].data(), coef, &acCount);
      }
   }
}

std::vector<uint8_t> blockBytes()
{
   FlarnByteSink sink;
   writeBlocks(sink.writer(), blocks());
   return sink.finish();
}

// Argument 0: random kinds, 1: the rotation, 2: the decoder's syntax.
void BM_BitWriter(benchmark::State &state)
{
   bool syntax = state.range(0) == 2;
   const Mix &m = mix(state.range(0) != 0);
   std::vector<uint8_t> out(1 << 20);
   for (auto _ : state) {
      // The callback drops whatever it is handed, so the time covers the coding and not the
      // storing of output. A new writer each round starts from an empty state.
      FlarnBitWriter w(
          out.data(), static_cast<uint32_t>(out.size()), [](void *, const uint8_t *, uint32_t) {},
          nullptr);
      if (syntax) {
         writeBlocks(w, blocks());
      } else {
         writeMix(w, m);
      }
      // Pushes out the bits still held in the writer, so each round finishes its whole stream.
      w.flush();
      benchmark::DoNotOptimize(out.data());
   }
   // The loop keeps no length, so the same input is encoded once more, untimed, to learn its size.
   size_t bytes = syntax ? blockBytes().size() : mixBytes(m).size();
   state.counters["bits"] =
       benchmark::Counter(static_cast<double>(bytes) * 8 * static_cast<double>(state.iterations()),
                          benchmark::Counter::kIsRate);
}

void BM_BitReaderSyntax(benchmark::State &state)
{
   const Blocks &b = blocks();
   const std::vector<uint8_t> bytes = blockBytes();
   for (auto _ : state) {
      // Each round decodes the same bytes from the first bit, with all adaptive state below reset
      // to match writeBlocks.
      FlarnBitReader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
      DcRecord record;
      uint32_t runState = 0, levelState = 0, acCount = 0;
      int16_t coef[64];
      uint64_t sum = 0;
      for (uint32_t i = 0; i < Blocks::kCount; i++) {
         sum += r.eg(0);
         if (i % 4 == 3) {
            // Adding position and level to sum uses every decoded value, so the decoding can't be
            // optimized away.
            readRunLevelBlock(r, runState, levelState, LevelUpdate::WPlusOne,
                              [&sum](uint32_t p, uint64_t w) { sum += p + w; });
         } else {
            // acCount counts only when the reader returns true.
            sum += readCoefficientBlock(r, record, b.table, coef, &acCount) ? acCount : 0;
            sum += static_cast<uint16_t>(coef[1]);
         }
      }
      // Checked once per round, after all blocks: either the reader flagged an error or it took
      // more bits than the stream holds.
      if (r.bad() || r.bitsRead() > 8 * bytes.size()) {
         state.SkipWithError("the syntax stream did not read back");
         break;
      }
      benchmark::DoNotOptimize(sum);
   }
   state.counters["bits"] = benchmark::Counter(static_cast<double>(bytes.size()) * 8 *
                                                   static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

void BM_BitReader(benchmark::State &state)
{
   const Mix &m = mix(state.range(0) != 0);
   const std::vector<uint8_t> bytes = mixBytes(m);
   for (auto _ : state) {
      FlarnBitReader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
      // These start values and the order of the cases mirror writeMix; a difference in either
      // would put the reader out of step with the stream.
      uint32_t runState = 0, remaining = 256;
      uint64_t sum = 0;
      for (size_t i = 0; i < m.values.size(); i++) {
         switch (m.kinds[i]) {
         case 0:
            sum += r.eg(0);
            break;
         case 1:
            sum += static_cast<uint64_t>(r.se());
            break;
         case 2:
            sum += r.er(2);
            break;
         case 3:
            if (remaining == 0) {
               remaining = 256;
            }
            sum += readRun(r, runState, remaining);
            break;
         default:
            sum += r.u(8);
            break;
         }
      }
      benchmark::DoNotOptimize(sum);
   }
   state.counters["bits"] = benchmark::Counter(static_cast<double>(bytes.size()) * 8 *
                                                   static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

std::vector<uint8_t> randomBlocks(size_t count)
{
   // A block is 768 bytes: three planes of 16 x 16.
   std::vector<uint8_t> b(count * 768);
   std::mt19937 rng(2);
   for (auto &v : b) {
      v = static_cast<uint8_t>(rng());
   }
   return b;
}

void BM_HashBlock(benchmark::State &state)
{
   std::vector<uint8_t> blocks = randomBlocks(64);
   size_t i = 0;
   for (auto _ : state) {
      // The blocks are packed here, with rows 16 bytes apart and planes 256 apart, so the hash
      // covers the same 768 contiguous bytes that XXH64 gets. The index cycles through 64 blocks,
      // so successive rounds hash different content.
      benchmark::DoNotOptimize(VNCFlarnCache_HashBlock(&blocks[(i++ % 64) * 768], 16, 256));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 768);
}

void BM_HashBlock_XXH64(benchmark::State &state)
{
   std::vector<uint8_t> blocks = randomBlocks(64);
   size_t i = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(XXH64(&blocks[(i++ % 64) * 768], 768, 0x1113FCACCF0Dull));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 768);
}

// A 1920 x 1088 plane set of random content; block (i mod 120, i / 120).
struct Frame {
   static constexpr int32_t kStride = 1920;
   static constexpr int32_t kRows = 1088;
   // 3 * 1920 * 1088 / 768 is exactly 8160 blocks, so the buffer holds three full planes one after
   // another.
   std::vector<uint8_t> planes = randomBlocks(3 * kStride * kRows / 768);
   // Points at the block's first plane; the other two lie kStride * kRows bytes further on each.
   // Block 121 is column 1 of row 1, at 16 * 1920 + 16 = 30736.
   uint8_t *block(uint32_t i) { return planes.data() + (i / 120) * 16 * kStride + (i % 120) * 16; }
};

void BM_SingleCacheLookupInsert(benchmark::State &state)
{
   Frame frame;
   VNCFlarnCacheScreenState *screen = VNCFlarnCacheScreenState_Create(
       nullptr, 87381, 1920, 1088, Frame::kStride, Frame::kStride * Frame::kRows);
   VNCFlarnCache *cache = VNCFlarnSingleCache_Create(false, 0, 0, screen, nullptr);
   uint32_t i = 0;
   for (auto _ : state) {
      // Walks the frame's 120 x 68 blocks in order and then starts over.
      uint32_t b = i++ % 8160;
      uint8_t *block = frame.block(b);
      // Hashed anew on each visit, because the block was changed at the end of the previous one.
      uint64_t hash = VNCFlarnCache_HashBlock(block, Frame::kStride, Frame::kStride * Frame::kRows);
      VNCFlarnCacheHit hit;
      if (!cache->ops->lookup(cache, hash, block, &hit)) {
         cache->ops->insert(cache, b % 120, b / 120, hash, block, 0, 0, 0, 0);
      }
      // Change the block so that the next round misses again.
      block[b % 16]++;
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
   // The cache was created with the screen state, so it goes first.
   cache->ops->destroy(cache);
   VNCFlarnCacheScreenState_Destroy(screen, nullptr, 0);
}

void BM_L2Commit8160(benchmark::State &state)
{
   Frame frame;
   // 768 bytes for each of 87381 blocks comes to 67108608, just under 64 MiB.
   VNCFlarnL2Cache *l2 = VNCFlarnL2Cache_Create(768ull * 87381, 0, false);
   VNCFlarnCacheScreenState *screen = VNCFlarnCacheScreenState_Create(
       l2, 87381, 1920, 1088, Frame::kStride, Frame::kStride * Frame::kRows);
   VNCFlarnCache *l1 = VNCFlarnL1Cache_Create(l2, 0, 68, 0, 1, screen);
   for (auto _ : state) {
      // The inserts only prepare the pending blocks, so the clock is stopped for them and runs for
      // the commit alone.
      state.PauseTiming();
      for (uint32_t b = 0; b < 8160; b++) {
         uint8_t *block = frame.block(b);
         // The hash is made up from the index instead of computed. Multiplying by an odd constant
         // keeps all 8160 values distinct, and every round uses the same ones.
         l1->ops->insert(l1, b % 120, b / 120, b * 0x9E3779B97F4A7C15ull, block, 0, 0, 0, 0);
      }
      state.ResumeTiming();
      VNCFlarnL2Cache_Commit(l2);
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 8160);
   // Taken down in reverse order of creation: the L1 cache refers to the screen state and the L2
   // cache, and the screen state to the L2 cache.
   l1->ops->destroy(l1);
   VNCFlarnCacheScreenState_Destroy(screen, l2, 0);
   VNCFlarnL2Cache_Destroy(l2);
}

BENCHMARK(BM_BitWriter)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_BitReader)->Arg(0)->Arg(1);
BENCHMARK(BM_BitReaderSyntax);
BENCHMARK(BM_HashBlock);
BENCHMARK(BM_HashBlock_XXH64);
BENCHMARK(BM_SingleCacheLookupInsert);
BENCHMARK(BM_L2Commit8160)->Unit(benchmark::kMicrosecond);

} // namespace
