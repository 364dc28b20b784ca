// The Flarn codec's text map: measurement, text decision, feature matching and blit checks.

#include "vncFlarnTextMap.h"

#include "vncTextClassify.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Measures the dirty 16x16 blocks of one encoder slice, decides which hold text, proposes motion
// vectors and judges blits against the previous frame. Classification comes first: it stores the
// frame's row source, fills the texture planes and the feature work copy, then pairs old features
// with new ones. Coding then records SAD and MAD in the work copies and asks for blit checks,
// which hold this frame's features and pixels against the region maps. EndFrame ends the cycle by
// publishing the work values of the blocks in frameMask and emptying that mask.
constexpr uint16_t kUntrackedSad = 0x7FFF;
constexpr uint8_t kUntrackedMad = 255;
// 2^17 bits, or 16 KiB as bytes. The shift in bitOf must agree: 32 - 15 leaves 17 bits, so 0 to
// 131071, and a smaller shift would index past the set.
constexpr uint32_t kPresenceBits = 1u << 17;
constexpr uint32_t kGoldenRatio32 = 0x9E3779B1u;

// The key takes the top half, so sorting packed values as integers orders them by key, then y,
// then x; the merge of old and new features needs this. The 16-bit casts keep a negative
// coordinate out of the fields above it.
uint64_t packFeature(int32_t x, int32_t y, uint32_t key)
{
   return uint64_t{key} << 32 | uint64_t{static_cast<uint16_t>(y)} << 16 | static_cast<uint16_t>(x);
}

int32_t featureX(uint64_t f)
{
   return static_cast<int16_t>(f & 0xFFFF);
}

int32_t featureY(uint64_t f)
{
   return static_cast<int16_t>((f >> 16) & 0xFFFF);
}

uint32_t featureKey(uint64_t f)
{
   return static_cast<uint32_t>(f >> 32);
}

template <typename Fn> void forEachBlock(const VNCBitmask *mask, Fn fn)
{
   int32_t cursor = -1, col, row, n;
   while (VNCBitmask_IterateBlockIndexSpan(mask, &cursor, &col, &row, &n)) {
      for (int32_t i = 0; i < n; i++) {
         fn(static_cast<uint32_t>(col + i), static_cast<uint32_t>(row));
      }
   }
}

// A displacement, old position minus new: text that moved up from y 100 to y 80 gives y = 20.
// Added to a current position it gives the place to copy from.
struct Vector {
   int16_t x;
   int16_t y;
   bool operator==(const Vector &o) const { return x == o.x && y == o.y; }
};

} // namespace

// Owns its masks, slices and work copies; the three region pointers are borrowed and must stay
// valid while it is used. The work maps take this frame's values, while the slices and region maps
// show the previous frame's until EndFrame.
struct VNCFlarnTextMap {
   VNCBitmask *textMask = nullptr;
   // Blocks that EndFrame publishes: the dirty ones, the whole slice at the first frame, and those
   // added by UpdateBoostBlockSADMAD.
   VNCBitmask *frameMask = nullptr;
   bool firstFrame = true;
   VNCWordMap *sadSlice = nullptr;
   VNCWordMap *sadWork = nullptr;
   VNCByteMap *madSlice = nullptr;
   VNCByteMap *madWork = nullptr;
   VNCUint64Map *featureSlice = nullptr;
   VNCUint64Map *featureWork = nullptr;
   const VNCWordMap *regionSad = nullptr;
   const VNCByteMap *regionMad = nullptr;
   const VNCUint64Map *regionFeatures = nullptr;
   std::vector<uint8_t> rangeMap;
   std::vector<uint8_t> floorRangeMap;
   uint32_t width = 0;
   uint32_t height = 0;
   uint32_t blockCols = 0;
   uint32_t blockRows = 0;
   uint32_t mapStride = 0;
   uint32_t sliceTop = 0;
   uint32_t screenHeight = 0;
   std::vector<uint16_t> metricsMap;
   VNCFlarnTextMapRows frameRows{};

   ~VNCFlarnTextMap()
   {
      VNCBitmask_Destroy(textMask);
      VNCBitmask_Destroy(frameMask);
      VNCWordMap_Destroy(sadSlice);
      VNCWordMap_Destroy(sadWork);
      VNCByteMap_Destroy(madSlice);
      VNCByteMap_Destroy(madWork);
      VNCUint64Map_Destroy(featureSlice);
      VNCUint64Map_Destroy(featureWork);
   }

   uint32_t index(uint32_t c, uint32_t r) const { return r * blockCols + c; }
   uint32_t planeIndex(uint32_t c, uint32_t r) const
   {
      return VNCTextClassify_PlaneIndex(mapStride, c, r);
   }

   // Measures block (c, r) of the recorded frame; returns its new feature.
   uint64_t measure(uint32_t c, uint32_t r)
   {
      const int32_t frameStride = frameRows.stride;
      const uint8_t *p = frameRows.row(frameRows.opaque, r) + 16 * c;
      // The rows of the block four on, once per 64-byte line: 16 rows are more streams than the
      // processor follows.
      const uint8_t *ahead = p + 64;
      // The column test keeps the fetch inside the row. Blocks lie 16 bytes apart, so the address
      // test holds for one block in four: of line offsets 0, 16, 32 and 48, the first passes.
      if (c + 4 < blockCols && (reinterpret_cast<uintptr_t>(ahead) & 63) < 16) {
         for (int32_t y = 0; y < 16; y++) {
            __builtin_prefetch(ahead + static_cast<ptrdiff_t>(y) * frameStride);
         }
      }
      uint32_t at = planeIndex(c, r);
      VNCTextFeaturePoint point;
      rangeMap[size_t{r} * mapStride + c] = static_cast<uint8_t>(VNCTextClassify_MeasureBlock(
          p, frameStride, &floorRangeMap[at], &metricsMap[at], mapStride, &point));
      // Positions are region pixels: with sliceTop 64, block (3, 2) and point (5, 7), x is 48 + 5
      // = 53 and y is 64 + 32 + 7 = 103.
      return packFeature(static_cast<int32_t>(16 * c + point.x),
                         static_cast<int32_t>(sliceTop + 16 * r + point.y), point.key);
   }

   void markText(const VNCBitmask *mask)
   {
      // This sets bits and clears none, so the classification first drops the old decisions. It is
      // a second pass so that the planes already hold this frame's values for the whole mask.
      forEachBlock(mask, [this](uint32_t c, uint32_t r) {
         uint32_t at = planeIndex(c, r);
         if (VNCTextClassify_IsText(&floorRangeMap[at], &metricsMap[at], mapStride)) {
            VNCBitmask_SetBlock(textMask, c, r);
         }
      });
   }

   // The key of the current frame's patch at region pixel (x, y) of this slice's rows.
   uint32_t currentKey(int32_t x, int32_t y) const
   {
      // y counts from the region's top, the row source from the slice's. The patch's second row is
      // read one stride further on, which stays in this block row while y % 16 is at most 14;
      // CheckBlitFeature filters for that.
      const uint32_t inSlice = static_cast<uint32_t>(y) - sliceTop;
      const int32_t frameStride = frameRows.stride;
      const uint8_t *p = frameRows.row(frameRows.opaque, inSlice / 16) +
                         static_cast<ptrdiff_t>(inSlice % 16) * frameStride + x;
      uint32_t top = p[0] | uint32_t{p[1]} << 8;
      uint32_t bottom = p[frameStride] | uint32_t{p[frameStride + 1]} << 8;
      // Top pixels 0x10, 0x20 over bottom pixels 0x30, 0x40 give 0x20104030. The layout must match
      // the keys that measure stores, or equal patches would compare as different.
      return top << 16 | bottom;
   }
};

VNCFlarnTextMap *VNCFlarnTextMap_Create(uint32_t width, uint32_t height, uint32_t sliceTop,
                                        uint32_t screenHeight, VNCWordMap *regionSad,
                                        VNCByteMap *regionMad, VNCUint64Map *regionFeatures)
{
   auto map = std::make_unique<VNCFlarnTextMap>();
   map->width = width;
   map->height = height;
   map->blockCols = (width + 15) / 16;
   map->blockRows = (height + 15) / 16;
   map->mapStride = map->blockCols + 1;
   map->sliceTop = sliceTop;
   map->screenHeight = screenHeight;
   map->textMask = VNCBitmask_Create(width, height, 16);
   map->frameMask = VNCBitmask_CreateSimilar(map->textMask);
   map->sadSlice = VNCWordMap_CreateSlice(regionSad, sliceTop, height);
   map->sadWork = VNCWordMap_CreateCopy(map->sadSlice);
   map->madSlice = VNCByteMap_CreateSlice(regionMad, sliceTop, height);
   map->madWork = VNCByteMap_CreateCopy(map->madSlice);
   map->featureSlice = VNCUint64Map_CreateSlice(regionFeatures, sliceTop, height);
   map->featureWork = VNCUint64Map_CreateCopy(map->featureSlice);
   for (uint32_t r = 0; r < map->blockRows; r++) {
      for (uint32_t c = 0; c < map->blockCols; c++) {
         // Placeholders with key 0 at each block's corner. The first classification replaces them
         // all, because it sets the whole frameMask.
         VNCUint64Map_SetAtBlock(
             map->featureWork, c, r,
             packFeature(static_cast<int32_t>(16 * c), static_cast<int32_t>(sliceTop + 16 * r), 0));
      }
   }
   map->regionSad = regionSad;
   map->regionMad = regionMad;
   map->regionFeatures = regionFeatures;
   map->rangeMap.assign(size_t{map->blockRows} * map->mapStride, 0);
   uint32_t entries = VNCTextClassify_PlaneEntries(map->blockCols, map->blockRows);
   map->floorRangeMap.assign(entries, VNC_TEXT_FLOOR_RANGE_START);
   map->metricsMap.assign(entries, 0);
   return map.release();
}

void VNCFlarnTextMap_Destroy(VNCFlarnTextMap *map)
{
   delete map;
}

VNCBitmask *VNCFlarnTextMap_GetTextBitmask(VNCFlarnTextMap *map)
{
   // The map keeps ownership, and the next classification changes the mask in place.
   return map->textMask;
}

void VNCFlarnTextMap_GetMetrics(const VNCFlarnTextMap *map, uint32_t column, uint32_t row,
                                uint32_t *sharpShare, uint32_t *flatShare, int32_t *range)
{
   uint16_t word = VNCFlarnTextMap_GetMetricsWord(map, column, row);
   *sharpShare = word & 0xFF;
   *flatShare = word >> 8;
   *range = map->rangeMap[size_t{row} * map->mapStride + column];
}

uint16_t VNCFlarnTextMap_GetMetricsWord(const VNCFlarnTextMap *map, uint32_t column, uint32_t row)
{
   return map->metricsMap[map->planeIndex(column, row)];
}

int32_t VNCFlarnTextMap_ClassifyRegionGetCandidateMV(
    VNCFlarnTextMap *map, const VNCFlarnTextMapRows *rows, const VNCBitmask *dirtyMask,
    uint32_t dirtyCount, bool trackFeatures, int16_t *candX, int16_t *candY, int32_t maxCandidates)
{
   uint32_t n;
   if (map->firstFrame) {
      map->firstFrame = false;
      VNCBitmask_Set(map->frameMask);
      n = map->blockCols * map->blockRows;
   } else {
      // dirtyCount must be the number of set blocks in dirtyMask, since a zero ends the tracked
      // path before anything is measured.
      VNCBitmask_Copy(map->frameMask, dirtyMask);
      n = dirtyCount;
   }
   VNCBitmask_Subtract(map->textMask, dirtyMask);
   if (!trackFeatures) {
      // Without tracking, the work maps get "no feature" and the highest markers. CheckBlitFeature
      // then refuses blits of these blocks in this frame, as their own feature is 0.
      VNCUint64Map_SetMasked(map->featureWork, map->frameMask, 0);
      VNCByteMap_SetMasked(map->madWork, map->frameMask, kUntrackedMad);
      VNCWordMap_SetMasked(map->sadWork, map->frameMask, kUntrackedSad);
      map->frameRows = *rows;
      forEachBlock(map->frameMask, [map](uint32_t c, uint32_t r) { map->measure(c, r); });
      map->markText(map->frameMask);
      return 0;
   }
   if (n == 0) {
      return 0;
   }
   std::vector<uint64_t> olds, news;
   olds.reserve(n);
   news.reserve(n);
   map->frameRows = *rows;
   forEachBlock(map->frameMask, [&](uint32_t c, uint32_t r) {
      // The slice still holds the previous frame's feature here, because measure's result goes to
      // the work copy and is published by EndFrame.
      olds.push_back(VNCUint64Map_GetAtBlock(map->featureSlice, c, r));
      uint64_t f = map->measure(c, r);
      news.push_back(f);
      VNCUint64Map_SetAtBlock(map->featureWork, c, r, f);
   });
   // True just at a first frame with clean blocks: everything was measured, but matching is then
   // limited to the dirty blocks.
   if (dirtyCount < n) {
      olds.clear();
      news.clear();
      forEachBlock(dirtyMask, [&](uint32_t c, uint32_t r) {
         olds.push_back(VNCUint64Map_GetAtBlock(map->featureSlice, c, r));
         news.push_back(VNCUint64Map_GetAtBlock(map->featureWork, c, r));
      });
   }

   // Features whose key occurs once in each frame, found with a presence set of key hashes.
   std::vector<uint8_t> presence(kPresenceBits / 8, 0);
   auto bitOf = [](uint64_t f) { return (featureKey(f) * kGoldenRatio32) >> 15; };
   auto test = [&](uint32_t b) { return (presence[b >> 3] >> (b & 7)) & 1; };
   auto flip = [&](uint32_t b, bool on) {
      presence[b >> 3] = static_cast<uint8_t>(on ? presence[b >> 3] | (1u << (b & 7))
                                                 : presence[b >> 3] & ~(1u << (b & 7)));
   };
   auto keepIf = [](std::vector<uint64_t> &list, auto pred) {
      // The predicate is held by reference and refers to presence, so marks made for one feature
      // are seen for the next even if remove_if copies its functor.
      list.erase(std::remove_if(list.begin(), list.end(), [&](uint64_t f) { return !pred(f); }),
                 list.end());
   };
   // Three passes leave at most one old and one new feature per shared hash; of repeats the first
   // is kept. With distinct hashes, olds A, A, B and news B, C, B run so: olds become A, B; news
   // become B, which clears B's bit; the last pass drops A, whose bit is still set, and keeps B.
   keepIf(olds, [&](uint64_t f) {
      uint32_t b = bitOf(f);
      bool keep = !test(b);
      flip(b, true);
      return keep;
   });
   keepIf(news, [&](uint64_t f) {
      uint32_t b = bitOf(f);
      bool keep = test(b);
      flip(b, false);
      return keep;
   });
   keepIf(olds, [&](uint64_t f) {
      uint32_t b = bitOf(f);
      bool keep = !test(b);
      flip(b, true);
      return keep;
   });
   std::sort(olds.begin(), olds.end());
   std::sort(news.begin(), news.end());
   std::vector<Vector> vectors;
   // Two different keys may share a hash, so the merge compares full keys. Equal keys at an
   // unchanged position give no vector, which keeps still content from voting.
   for (size_t i = 0, j = 0; i < olds.size() && j < news.size();) {
      uint32_t ko = featureKey(olds[i]), kn = featureKey(news[j]);
      if (ko == kn) {
         if ((olds[i] & 0xFFFFFFFFu) != (news[j] & 0xFFFFFFFFu)) {
            vectors.push_back(Vector{static_cast<int16_t>(featureX(olds[i]) - featureX(news[j])),
                                     static_cast<int16_t>(featureY(olds[i]) - featureY(news[j]))});
         }
         i++;
         j++;
      } else if (ko < kn) {
         i++;
      } else {
         j++;
      }
   }
   int32_t written = 0;
   uint32_t total = static_cast<uint32_t>(vectors.size());
   if (total >= 2) {
      std::sort(vectors.begin(), vectors.end(), [](const Vector &a, const Vector &b) {
         return a.y != b.y ? a.y < b.y : a.x < b.x;
      });
      struct Counted {
         Vector v;
         uint32_t count;
      };
      std::vector<Counted> runs;
      for (size_t i = 0; i < vectors.size();) {
         size_t k = i;
         while (k < vectors.size() && vectors[k] == vectors[i]) {
            k++;
         }
         // A vector seen once is dropped, and a run counts one less than its length: five equal
         // vectors score 4.
         if (k - i >= 2) {
            runs.push_back(Counted{vectors[i], static_cast<uint32_t>(k - i - 1)});
         }
         i = k;
      }
      std::sort(runs.begin(), runs.end(), [](const Counted &a, const Counted &b) {
         if (a.count != b.count) {
            return a.count > b.count;
         }
         // Ties are broken by larger y, then larger x, so the candidate order is fully determined
         // by the input.
         return a.v.y != b.v.y ? a.v.y > b.v.y : a.v.x > b.v.x;
      });
      for (const Counted &c : runs) {
         if (written >= maxCandidates) {
            break;
         }
         // Keeps vectors that beat a sixteenth of all votes and half the best count. With 40
         // vectors and counts 9, 5 and 4 the limits are 2 and 4, so 9 and 5 pass and 4 does not.
         if (c.count > total / 16 && c.count > runs[0].count / 2) {
            candX[written] = c.v.x;
            candY[written] = c.v.y;
            written++;
         }
      }
   }
   map->markText(dirtyMask);
   return written;
}

void VNCFlarnTextMap_UpdateDirtyBlockSADMAD(VNCFlarnTextMap *map, uint32_t blockIndex, uint16_t sad,
                                            uint8_t mad)
{
   VNCWordMap_SetAtIndex(map->sadWork, blockIndex, sad);
   VNCByteMap_SetAtIndex(map->madWork, blockIndex, mad);
}

void VNCFlarnTextMap_UpdateBoostBlockSADMAD(VNCFlarnTextMap *map, uint32_t column, uint32_t row,
                                            uint16_t sad, uint8_t mad)
{
   // A boosted block need not be dirty, so it must enter frameMask here or EndFrame would skip its
   // new SAD and MAD.
   VNCBitmask_SetBlock(map->frameMask, column, row);
   VNCWordMap_SetAtBlock(map->sadWork, column, row, sad);
   VNCByteMap_SetAtBlock(map->madWork, column, row, mad);
}

bool VNCFlarnTextMap_CheckBlitFeature(const VNCFlarnTextMap *map, int32_t dx, int32_t dy,
                                      uint32_t column, uint32_t row, uint32_t mad, uint32_t sad)
{
   int32_t x0 = static_cast<int32_t>(16 * column);
   // Region block rows are found as sliceTop / 16 + row, which relies on sliceTop being a multiple
   // of 16.
   int32_t y0 = static_cast<int32_t>(16 * (map->sliceTop / 16 + row));
   // The displaced block touches one or two columns: from column 2, dx 5 covers pixels 37 to 52
   // and so columns 2 and 3, while dx 16 covers column 3 alone.
   uint32_t c0 = static_cast<uint32_t>(dx + x0) >> 4, c1 = static_cast<uint32_t>(dx + x0 + 15) >> 4;
   uint32_t r0 = static_cast<uint32_t>(dy + y0) >> 4, r1 = static_cast<uint32_t>(dy + y0 + 15) >> 4;
   uint64_t own = VNCUint64Map_GetAtBlock(map->featureWork, column, row);
   uint32_t sadSum = 0, madMax = 0;
   for (uint32_t r = r0; r <= r1; r++) {
      for (uint32_t c = c0; c <= c1; c++) {
         sadSum += VNCWordMap_GetAtBlock(map->regionSad, c, r);
         madMax = std::max<uint32_t>(madMax, VNCByteMap_GetAtBlock(map->regionMad, c, r));
      }
   }
   // The blit may leave no more SAD than the touched blocks left together, and no more MAD than
   // the worst of them.
   if (sadSum < sad || madMax < mad || own == 0) {
      return false;
   }
   bool direct = false;
   for (uint32_t r = r0; r <= r1; r++) {
      for (uint32_t c = c0; c <= c1; c++) {
         uint64_t f = VNCUint64Map_GetAtBlock(map->regionFeatures, c, r);
         if (f == 0) {
            continue;
         }
         int32_t u = featureY(f) - dy, v = featureX(f) - dx;
         // Offsets stop at 14 because the 2x2 patch needs one more pixel right and down; at 15 it
         // would leave the block.
         if (u - y0 < 0 || u - y0 > 14 || v - x0 < 0 || v - x0 > 14) {
            continue;
         }
         // Each old feature that lands inside the block must be found there in the current pixels;
         // one mismatch refuses the blit.
         if (map->currentKey(v, u) != featureKey(f)) {
            return false;
         }
         if (v == featureX(own) && u == featureY(own)) {
            direct = true;
         }
      }
   }
   if (direct) {
      return true;
   }
   int32_t x = dx + featureX(own), y = dy + featureY(own);
   // At offset 15 the patch straddled old block edges, for example x = 47, so there is no single
   // old block to compare with.
   if ((x & 15) == 15 || (y & 15) == 15) {
      return true;
   }
   uint64_t previous = VNCUint64Map_GetAtBlock(map->regionFeatures, static_cast<uint32_t>(x) >> 4,
                                               static_cast<uint32_t>(y) >> 4);
   if (previous == 0) {
      return true;
   }
   // The block's own feature had no direct partner. The old block it would come from must then
   // have had a feature at least as strong.
   return VNCTextClassify_KeyStrength(featureKey(previous)) >=
          VNCTextClassify_KeyStrength(featureKey(own));
}

void VNCFlarnTextMap_EndFrame(VNCFlarnTextMap *map)
{
   // Drops the borrowed row source, so no blit check may run until the next classification sets it
   // again.
   map->frameRows = VNCFlarnTextMapRows{};
   VNCWordMap_CopyMasked(map->sadSlice, map->frameMask, map->sadWork);
   VNCByteMap_CopyMasked(map->madSlice, map->frameMask, map->madWork);
   VNCUint64Map_CopyMasked(map->featureSlice, map->frameMask, map->featureWork);
   // Emptied after the copies, which need it. Blocks outside it keep the values of their last
   // coding.
   VNCBitmask_Clear(map->frameMask);
}
