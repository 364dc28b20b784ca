// Synthetic Flarn command streams shaped like the codec's main content kinds, for the decoder's
// benchmark and its checksum test: two-colour text through the palette tool, 4:2:0 photo-like
// transform blocks, lossless residual blocks, and a 5 % dirty UI frame (solid blocks between
// skips) that follows a priming frame. Command words are always sent as literals, so that a frame
// decodes the same from any list state.
#pragma once

#include "flarnAdaptive.h"
#include "flarnBitWriter.h"
#include "flarnDct.h"
#include "flarnOpcodes.h"
#include "flarnStreamHeader.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace flarnsynth {

using namespace flarn;

// PhotoModes: Photo with each block inside the frame's top row and left column predicted by
// one of the intra modes 1 to 4 in turn. Mixed: Text and Photo blocks in a checkerboard, so that
// the loop filter of transform blocks moves the edges of palette blocks decoded before them.
enum class Content { Text, Photo, PhotoModes, Lossless, Dirty, Mixed };

inline void command(FlarnBitWriter &w, uint32_t opcode, uint32_t flags = 0)
{
   w.eg(0, commandWord(opcode, flags) + CommandList::kEntries);
}

inline void setup(FlarnBitWriter &w)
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
inline void coefficientBlock(FlarnBitWriter &w, uint32_t &count, int32_t dc,
                             const int32_t levels[64])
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
inline std::vector<uint8_t> sliceStream(Content content, uint32_t cols, uint32_t blocks,
                                        uint32_t seed, bool prime)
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
   bool firstDct = true;
   for (uint32_t b = 0; b < blocks; b++) {
      Content kind = content;
      if (content == Content::Mixed) {
         kind = (b % cols + b / cols) % 2 == 0 ? Content::Text : Content::Photo;
      }
      switch (kind) {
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
      case Content::Photo:
      case Content::PhotoModes: {
         // 4:2:0 like a JPEG: four luma blocks and one per chroma plane, a few levels each.
         if (firstDct) {
            command(w, kToggleFlags, 1);
         }
         bool modes = kind == Content::PhotoModes;
         command(w, kDctIntra, (firstDct || modes ? 8 : 0) | 2);
         if (modes) {
            bool inside = b % cols > 0 && b / cols > 0;
            w.eg(0, 4 + (inside ? 1 + b % 4 : 0)); // a literal mode
         } else if (firstDct) {
            w.eg(0, 4 + 0); // mode 0, then kept
         }
         firstDct = false;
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
      case Content::Mixed: // drawn as Text or Photo above
         break;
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

// caps: the plane kind (kCapBgrPlanes or 0 for YCoCg); multislice adds its own bits.
inline Stream makeStream(Content content, uint32_t width, uint32_t height, uint32_t slices,
                         uint64_t caps = kCapBgrPlanes)
{
   Stream s{width, height, slices, caps, {}, {}, {}};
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
         parts.push_back(
            sliceStream(content, cols, cols * layout.rows[i], 17 * i + prime, prime));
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

} // namespace flarnsynth
