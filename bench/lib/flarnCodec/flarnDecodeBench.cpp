// Frames per second of the Flarn decoder at 1920x1080 on one thread and 3840x2160 in four slices
// on a pool of four, for text-like palette blocks, photo-like transform blocks, lossless
// residual blocks and a 5 % dirty UI frame; side by side with tjDecompress2 of a 1080p JPEG
// (quality 75) of photo-like content and zlib's inflate of a compressed 1080p frame. Goals:
// 1080p text and UI at 60 frames per second or more; photo no slower than tjDecompress2.
//
// Streams are written once against a fresh region; every iteration decodes them into a newly
// created region (creation is not timed), so that each frame meets the state it was written for.

#include "flarnDecode.h"

#include "flarnAdaptive.h"
#include "flarnBitWriter.h"
#include "flarnDct.h"
#include "flarnOpcodes.h"
#include "flarnStreamHeader.h"
#include "vncBitmask.h"
#include "vncFlarnCacheShared.h"
#include "vncThreadPool.h"
#include "vthread.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace flarn;

namespace {

enum class Content { Text, Photo, Lossless, Dirty };

// Command words are always sent as literals, so that a frame decodes the same from any list.
void command(FlarnBitWriter &w, uint32_t opcode, uint32_t flags = 0)
{
   w.eg(0, commandWord(opcode, flags) + CommandList::kEntries);
}

void setup(FlarnBitWriter &w)
{
   command(w, kSetQpMapping);
   const uint32_t orders[9] = {4, 3, 3, 2, 2, 2, 2, 2, 2};
   for (int m = 0; m < 8; m++) {
      for (int f = 0; f < 9; f++) {
         w.eg(orders[f], f == 0 ? 75 : f <= 2 ? 4 : 0);
      }
   }
   command(w, kSetQp);
   w.nz(1);
   command(w, kSetQuantMatrix);
   w.eg(2, 1);
   w.eg(2, 8);
   for (int i = 0; i < 4 * 64; i++) {
      w.eg(5, 16 + (i % 64) / 2);
   }
}

// One coefficient block with the given AC levels at scan positions (0 = none), and its DC delta.
void coefficientBlock(FlarnBitWriter &w, uint32_t &count, int32_t dc, const int32_t levels[64])
{
   w.se(dc);
   std::vector<std::pair<uint32_t, int32_t>> nonzero;
   for (uint32_t s = 1; s < 64; s++) {
      if (levels[s] != 0) {
         nonzero.emplace_back(s, levels[s]);
      }
   }
   uint32_t m = static_cast<uint32_t>(nonzero.size());
   w.ter(floorLog2(count | 1), 63, m);
   count = (m + 3 * count) / 4;
   if (m == 0) {
      return;
   }
   uint32_t z = nonzero.back().first - m;
   if (m < 63) {
      w.ter(floorLog2(std::min(m, 63 - m)), 63 - m, z);
   }
   uint32_t ww = 0;
   for (uint32_t i = m; i-- > 0;) {
      uint32_t mag = static_cast<uint32_t>(std::abs(nonzero[i].second));
      w.er(ww, mag - 1);
      ww = (ww + bitLength(mag)) / 2;
   }
   for (uint32_t i = m; i-- > 0;) {
      w.bit(nonzero[i].second < 0);
   }
   std::vector<uint32_t> runs;
   uint32_t prev = 0;
   for (const auto &n : nonzero) {
      runs.push_back(n.first - prev - 1);
      prev = n.first;
   }
   uint32_t mm = m, zz = z;
   while (zz > 0) {
      int32_t k = static_cast<int32_t>(floorLog2(mm)) - static_cast<int32_t>(floorLog2(zz + 1)) - 1;
      uint32_t j = mm - 1;
      while (j > 0 && runs[j] == 0) {
         j--;
      }
      w.ter(k > 0 ? k : 0, mm - 1, mm - j - 1);
      if (j == 0 || zz == 1) {
         break;
      }
      int32_t k2 = static_cast<int32_t>(bitLength(zz)) - static_cast<int32_t>(floorLog2(j + 1));
      w.ter(k2 > 0 ? k2 : 0, zz - 1, runs[j] - 1);
      zz -= runs[j];
      mm = j;
   }
}

// The command stream of one slice of blocks blocks for the content.
std::vector<uint8_t> sliceStream(Content content, uint32_t blocks, uint32_t seed, bool prime)
{
   std::mt19937 rng(seed);
   FlarnByteSink sink;
   FlarnBitWriter &w = sink.writer();
   if (content != Content::Dirty || prime) {
      setup(w);
   }
   uint32_t runState = 0, levelState = 0, dcCount[3] = {};
   auto cbps = std::make_unique<CbpList>();
   int32_t solid[3] = {};
   std::vector<bool> dirty(blocks);
   for (uint32_t b = 0; b < blocks; b++) {
      dirty[b] = rng() % 20 == 0;
   }
   for (uint32_t b = 0; b < blocks; b++) {
      switch (content) {
      case Content::Text: {
         // Two-colour text: long runs of the likely cell, short symbols for the strokes.
         command(w, kIchIntra);
         uint32_t remaining = kBlockPositions;
         while (remaining > 0) {
            uint32_t run = std::min(remaining, static_cast<uint32_t>(rng() % 24));
            writeRun(w, runState, remaining, run);
            if (remaining > 0) {
               w.eg(0, rng() % 3);
               remaining--;
            }
         }
         break;
      }
      case Content::Photo: {
         // 4:2:0 like a JPEG: four luma blocks and one per chroma plane, a few levels each.
         if (b == 0) {
            command(w, kToggleFlags, 1);
         }
         command(w, kDctIntra, (b == 0 ? 8 : 0) | 2);
         if (b == 0) {
            w.eg(0, 4 + 0); // mode 0, then kept
         }
         uint32_t order = cbps->order();
         w.eg(order, cbps->encode(0x3F));
         for (uint32_t sub = 0; sub < 6; sub++) {
            int32_t levels[64] = {};
            for (int i = 0; i < 6; i++) {
               levels[1 + rng() % 14] = static_cast<int32_t>(rng() % 7) - 3;
            }
            uint32_t plane = sub < 4 ? 0 : sub - 3;
            coefficientBlock(w, dcCount[plane], static_cast<int32_t>(rng() % 9) - 4, levels);
         }
         break;
      }
      case Content::Lossless: {
         command(w, kMmapIntra);
         w.eg(0, b == 0 ? 7 + 8 : 0);
         for (int p = 0; p < 3; p++) {
            int32_t levels[kBlockPositions] = {};
            for (auto &l : levels) {
               l = rng() % 3 == 0 ? 0 : static_cast<int32_t>(rng() % 9) - 4;
            }
            writeRunLevelBlock(w, runState, levelState, LevelUpdate::WPlusOne, levels);
         }
         break;
      }
      case Content::Dirty: {
         if (!dirty[b]) {
            uint32_t skip = 0;
            while (b + skip + 1 < blocks && !dirty[b + skip + 1] && skip < 15) {
               skip++;
            }
            command(w, kSkip);
            w.eg(0, skip + 16);
            b += skip;
            break;
         }
         command(w, kSolid, 2);
         for (int p = 0; p < 3; p++) {
            int32_t v = static_cast<int32_t>(rng() % 256);
            w.se(v - solid[p]);
            solid[p] = v;
         }
         break;
      }
      }
   }
   command(w, kEof);
   return sink.finish();
}

struct Stream {
   uint32_t width, height, slices;
   uint64_t caps;
   std::vector<uint8_t> init;
   std::vector<uint8_t> prime;
   std::vector<uint8_t> frame;
};

Stream makeStream(Content content, uint32_t width, uint32_t height, uint32_t slices)
{
   Stream s{width, height, slices, kCapBgrPlanes, {}, {}, {}};
   uint32_t rows = (height + 15) / 16, cols = (width + 15) / 16;
   SliceLayout layout;
   layout.count = slices;
   uint32_t each = rows / slices;
   for (uint32_t i = 0; i < slices; i++) {
      layout.rows[i] = i + 1 < slices ? each : rows - each * (slices - 1);
   }
   if (slices > 1) {
      s.caps |= kCapSharedCache | kCapMultislice;
   }
   StreamInit init;
   init.protocolVersion = 3;
   init.encoderVersion = 3;
   init.caps = s.caps;
   init.layout = layout;
   FlarnByteSink head;
   writeStreamInit(head.writer(), init, rows);
   s.init = head.finish();
   auto frame = [&](bool prime) {
      std::vector<std::vector<uint8_t>> parts;
      for (uint32_t i = 0; i < slices; i++) {
         parts.push_back(sliceStream(content, cols * layout.rows[i], 17 * i + prime, prime));
      }
      if (slices == 1) {
         return parts[0];
      }
      uint64_t mean = 0;
      uint32_t lengths[kMaxSlices] = {};
      for (uint32_t i = 0; i + 1 < slices; i++) {
         lengths[i] = static_cast<uint32_t>(parts[i].size());
      }
      FlarnByteSink header;
      writeFrameHeader(header.writer(), slices, mean, lengths);
      std::vector<uint8_t> out = header.finish();
      for (const auto &p : parts) {
         out.insert(out.end(), p.begin(), p.end());
      }
      return out;
   };
   if (content == Content::Dirty) {
      s.prime = frame(true);
   }
   s.frame = frame(false);
   return s;
}

VNCThreadPool *pool()
{
   static VNCThreadPool *p = [] {
      VThread_Init("flarnDecodeBench");
      VNCThreadPoolInitParams params = {"benchSlices", 0, 0, 0, 4};
      return VNCThreadPool_Init(&params);
   }();
   return p;
}

void decodeBench(benchmark::State &state, Content content, uint32_t width, uint32_t height,
                 uint32_t slices)
{
   Stream s = makeStream(content, width, height, slices);
   std::vector<uint8_t> framebuffer(static_cast<size_t>(width) * height * 4);
   VNCBitmask *changed = VNCBitmask_Create(width, height, 16);
   VNCThreadPool *workers = slices > 1 ? pool() : nullptr;
   for (auto _ : state) {
      state.PauseTiming();
      uint64_t budget = 1ull << 30;
      VNCFlarnL2Cache *shared = nullptr;
      FlarnDecodeRegion *region = FlarnDecodeRegion_CreateContext(
         width, height, 0, 3, 0, &budget, ~uint64_t{0}, s.init.data(),
         static_cast<uint32_t>(s.init.size()), workers, &shared);
      if (!s.prime.empty()) {
         FlarnDecodeRegion_Decode(region, framebuffer.data(), static_cast<int32_t>(width * 4),
                                  s.prime.data(), static_cast<uint32_t>(s.prime.size()), changed);
      }
      VNCBitmask_Clear(changed);
      state.ResumeTiming();
      VNCError status =
         FlarnDecodeRegion_Decode(region, framebuffer.data(), static_cast<int32_t>(width * 4),
                                  s.frame.data(), static_cast<uint32_t>(s.frame.size()), changed);
      state.PauseTiming();
      if (status != VNC_SUCCESS) {
         state.SkipWithError("frame refused");
      }
      FlarnDecodeRegion_DestroyContext(region, &budget);
      VNCFlarnL2Cache_Destroy(shared);
      state.ResumeTiming();
   }
   VNCBitmask_Destroy(changed);
   state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
   state.counters["bytes"] = static_cast<double>(s.frame.size());
}

// Smooth photo-like content with some noise.
std::vector<uint8_t> photo(uint32_t width, uint32_t height)
{
   std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
   std::mt19937 rng(3);
   for (uint32_t y = 0; y < height; y++) {
      for (uint32_t x = 0; x < width; x++) {
         for (int c = 0; c < 3; c++) {
            double v = 128 + 60 * std::sin(x * 0.013 * (c + 1) + y * 0.007) +
                       40 * std::cos(y * 0.021 + c) + static_cast<int>(rng() % 17) - 8;
            rgb[(static_cast<size_t>(y) * width + x) * 3 + c] =
               static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
         }
      }
   }
   return rgb;
}

void BM_TjDecompress2(benchmark::State &state)
{
   const uint32_t width = 1920, height = 1080;
   std::vector<uint8_t> rgb = photo(width, height);
   tjhandle compressor = tjInitCompress();
   unsigned char *jpeg = nullptr;
   unsigned long jpegSize = 0;
   tjCompress2(compressor, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &jpegSize, TJSAMP_420, 75,
               0);
   tjDestroy(compressor);
   tjhandle decompressor = tjInitDecompress();
   std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
   for (auto _ : state) {
      tjDecompress2(decompressor, jpeg, jpegSize, out.data(), width, 0, height, TJPF_BGRX, 0);
      benchmark::DoNotOptimize(out.data());
   }
   tjDestroy(decompressor);
   tjFree(jpeg);
   state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
   state.counters["bytes"] = static_cast<double>(jpegSize);
}

void BM_InflateLossless(benchmark::State &state)
{
   const uint32_t width = 1920, height = 1080;
   std::vector<uint8_t> rgb = photo(width, height);
   std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
   for (size_t i = 0; i < static_cast<size_t>(width) * height; i++) {
      std::copy(&rgb[3 * i], &rgb[3 * i] + 3, &frame[4 * i]);
   }
   uLongf packedSize = compressBound(frame.size());
   std::vector<uint8_t> packed(packedSize);
   compress2(packed.data(), &packedSize, frame.data(), frame.size(), 6);
   std::vector<uint8_t> out(frame.size());
   for (auto _ : state) {
      uLongf outSize = out.size();
      uncompress(out.data(), &outSize, packed.data(), packedSize);
      benchmark::DoNotOptimize(out.data());
   }
   state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
   state.counters["bytes"] = static_cast<double>(packedSize);
}

BENCHMARK_CAPTURE(decodeBench, Text1080p, Content::Text, 1920, 1080, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeBench, Photo1080p, Content::Photo, 1920, 1080, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeBench, Lossless1080p, Content::Lossless, 1920, 1080, 1)
   ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeBench, Dirty5Percent1080p, Content::Dirty, 1920, 1080, 1)
   ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeBench, Text2160p4Slices, Content::Text, 3840, 2160, 4)
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();
BENCHMARK_CAPTURE(decodeBench, Photo2160p4Slices, Content::Photo, 3840, 2160, 4)
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();
BENCHMARK(BM_TjDecompress2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateLossless)->Unit(benchmark::kMillisecond);

} // namespace
