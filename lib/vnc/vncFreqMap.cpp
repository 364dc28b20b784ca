// Frequency maps: per-block frame counts over a sliding window, with C and vector routines.

#include "vncFreqMap.h"

#include "hostinfo.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <smmintrin.h>

namespace {

constexpr double kTicksPerSecond = 64;

uint32_t blocksFor(uint32_t pixels)
{
   return static_cast<uint32_t>((uint64_t{pixels} + 15) >> 4);
}

size_t countBytes(const VNCFreqMap *m)
{
   return size_t{m->block_width} * m->block_height;
}

bool haveSse41()
{
   static const bool have = __builtin_cpu_supports("sse4.1");
   return have;
}

void setup(VNCFreqMap *m, uint32_t width, uint32_t height, uint8_t *counts, double clockStart)
{
   m->block_width = blocksFor(width);
   m->block_height = blocksFor(height);
   m->clock_start = clockStart;
   m->block_frames = counts;
   m->noteBitmask = haveSse41() ? VNCFrequencyMap_NoteBitmask_SSE41 : VNCFrequencyMap_NoteBitmask_C;
   m->decay = VNCFrequencyMap_Decay_SSE2;
   VNCFrequencyMap_Init(m);
}

// The window step shared by both decay forms: ticks taken in and the halvings to apply, or false
// when less than a tick has passed.
bool windowStep(VNCFreqMap *m, double now, uint32_t *shift)
{
   double x = now - m->clock_start;
   if (!(x >= 1 / kTicksPerSecond)) {
      return false;
   }
   double ticks = std::max(1.0, std::trunc(x * kTicksPerSecond));
   double n = m->tot_frames + ticks;
   *shift = 0;
   if (n > 128) {
      uint32_t halvings = 0;
      double reduced = n;
      while (reduced > 257) {
         reduced = std::floor(reduced / 2);
         halvings++;
      }
      *shift = std::min<uint32_t>(halvings + 1, 7);
      m->tot_frames = static_cast<uint8_t>(std::floor(n / std::ldexp(1.0, halvings + 1)) + 1);
   } else {
      m->tot_frames = static_cast<uint8_t>(n);
   }
   m->max_block_frames = static_cast<uint8_t>(m->max_block_frames >> *shift);
   m->clock_start += ticks / kTicksPerSecond;
   return true;
}

// A threshold of counts from a rate: tot_frames * fps / 64, truncated, limited to 0..255.
uint32_t countThreshold(const VNCFreqMap *m, double fps)
{
   double t = std::trunc(m->tot_frames * fps / kTicksPerSecond);
   return static_cast<uint32_t>(std::clamp(t, 0.0, 255.0));
}

template <typename Test>
void buildMask(const VNCFreqMap *m, VNCBitmask *mask, Test test, uint32_t groupRows = 0,
               uint32_t *groupCounts = nullptr, uint32_t *total = nullptr)
{
   VNCBitmask_Clear(mask);
   uint32_t count = 0;
   uint32_t groups = 0;
   for (uint32_t r = 0; r < m->block_height && r < mask->rows; r++) {
      const uint8_t *row = m->block_frames + size_t{r} * m->block_width;
      for (uint32_t c = 0; c < m->block_width && c < mask->cols; c++) {
         if (test(row[c])) {
            VNCBitmask_SetBlock(mask, c, r);
            count++;
         }
      }
      if (groupCounts != nullptr && groupRows != 0 &&
          ((r + 1) % groupRows == 0 || r + 1 == m->block_height)) {
         groupCounts[groups++] = count;
      }
   }
   if (total != nullptr) {
      *total = count;
   }
}

// An 8 x 8 font of the digits, one byte per row; bit 7 is the glyph's left column.
constexpr uint8_t kDigits[10][8] = {
    {0x3c, 0x66, 0x6e, 0x76, 0x66, 0x66, 0x3c, 0x00},
    {0x18, 0x38, 0x18, 0x18, 0x18, 0x18, 0x7e, 0x00},
    {0x3c, 0x66, 0x06, 0x1c, 0x30, 0x60, 0x7e, 0x00},
    {0x3c, 0x66, 0x06, 0x1c, 0x06, 0x66, 0x3c, 0x00},
    {0x0c, 0x1c, 0x3c, 0x6c, 0x7e, 0x0c, 0x0c, 0x00},
    {0x7e, 0x60, 0x7c, 0x06, 0x06, 0x66, 0x3c, 0x00},
    {0x1c, 0x30, 0x60, 0x7c, 0x66, 0x66, 0x3c, 0x00},
    {0x7e, 0x06, 0x0c, 0x18, 0x30, 0x30, 0x30, 0x00},
    {0x3c, 0x66, 0x66, 0x3c, 0x66, 0x66, 0x3c, 0x00},
    {0x3c, 0x66, 0x66, 0x3e, 0x06, 0x0c, 0x38, 0x00},
};

} // namespace

extern "C" {

uint32_t VNCFreqMap_CalculateFreqMapSize(uint32_t width, uint32_t height)
{
   return static_cast<uint32_t>(sizeof(VNCFreqMap) + size_t{blocksFor(width)} * blocksFor(height));
}

VNCFreqMap *VNCFreqMap_Create(uint32_t width, uint32_t height, double clockStart)
{
   return VNCFreqMap_InitWithPtr(nullptr, VNCFreqMap_CalculateFreqMapSize(width, height), width,
                                 height, clockStart);
}

VNCFreqMap *VNCFreqMap_CreateWithMapBuffer(uint32_t width, uint32_t height, uint8_t *counts,
                                           double clockStart)
{
   auto *m = static_cast<VNCFreqMap *>(UtilSafeCalloc0(1, sizeof(VNCFreqMap)));
   setup(m, width, height, counts, clockStart);
   m->ownsStorage = 1;
   return m;
}

VNCFreqMap *VNCFreqMap_InitWithPtr(void *block, uint32_t size, uint32_t width, uint32_t height,
                                   double clockStart)
{
   VERIFY(size == VNCFreqMap_CalculateFreqMapSize(width, height));
   bool allocated = block == nullptr;
   if (allocated) {
      block = UtilSafeCalloc0(1, size);
   }
   auto *m = static_cast<VNCFreqMap *>(block);
   setup(m, width, height, reinterpret_cast<uint8_t *>(m + 1), clockStart);
   m->ownsStorage = allocated ? 1 : 0;
   return m;
}

void VNCFreqMap_Destroy(VNCFreqMap *map)
{
   if (map != nullptr && map->ownsStorage) {
      free(map);
   }
}

void VNCFreqMap_Copy(VNCFreqMap *dst, const VNCFreqMap *src)
{
   memcpy(dst->block_frames, src->block_frames, countBytes(src));
   dst->clock_start = src->clock_start;
   dst->tot_frames = src->tot_frames;
   dst->max_block_frames = src->max_block_frames;
   dst->noteBitmask = src->noteBitmask;
   dst->decay = src->decay;
}

int VNCFreqMap_CompareMap(const VNCFreqMap *a, const VNCFreqMap *b)
{
   return memcmp(a->block_frames, b->block_frames, countBytes(a));
}

void VNCFreqMap_NoteDirty(VNCFreqMap *map, const VNCBitmask *mask)
{
   map->noteBitmask(map, mask);
   map->dirty = 1;
}

void VNCFreqMap_NoteTime(VNCFreqMap *map, double now)
{
   map->dirty = 0;
   map->decay(map, now);
}

void VNCFreqMap_NoteTimeAndDirty(VNCFreqMap *map, const VNCBitmask *mask)
{
   VNCFreqMap_NoteTime(map, static_cast<double>(Hostinfo_SystemTimerNS()) * 1e-9);
   VNCFreqMap_NoteDirty(map, mask);
}

void VNCFreqMap_Reset(VNCFreqMap *map)
{
   VNCFrequencyMap_Init(map);
}

double VNCFreqMap_GetClock(const VNCFreqMap *map)
{
   return map->clock_start;
}

void VNCFreqMap_SetClock(VNCFreqMap *map, double seconds)
{
   map->clock_start = seconds;
}

uint8_t *VNCFreqMap_GetBlockFrames(VNCFreqMap *map)
{
   return map->block_frames;
}

uint32_t VNCFreqMap_GetBlockWidth(const VNCFreqMap *map)
{
   return map->block_width;
}

uint32_t VNCFreqMap_GetBlockHeight(const VNCFreqMap *map)
{
   return map->block_height;
}

uint32_t VNCFreqMap_GetBlockFramesSize(const VNCFreqMap *map)
{
   return static_cast<uint32_t>(countBytes(map));
}

uint8_t VNCFreqMap_GetMaxBlockFrames(const VNCFreqMap *map)
{
   return map->max_block_frames;
}

void VNCFreqMap_SetMaxBlockFrames(VNCFreqMap *map, uint8_t value)
{
   map->max_block_frames = value;
}

void VNCFreqMap_SetTotFrames(VNCFreqMap *map, uint8_t value)
{
   map->tot_frames = value;
}

double VNCFreqMap_GetMaxFPS(const VNCFreqMap *map)
{
   return map->tot_frames == 0 ? 0 : map->max_block_frames * kTicksPerSecond / map->tot_frames;
}

void VNCFreqMap_GetBitmaskAboveFPS(const VNCFreqMap *map, VNCBitmask *mask, double fps)
{
   uint32_t t = countThreshold(map, fps);
   buildMask(map, mask, [t](uint8_t c) { return c > t; });
}

void VNCFreqMap_GetBitmaskLessEqualFPS(const VNCFreqMap *map, VNCBitmask *mask, double fps)
{
   uint32_t t = countThreshold(map, fps);
   buildMask(map, mask, [t](uint8_t c) { return c <= t; });
}

void VNCFreqMap_GetBitmaskAboveRatio(const VNCFreqMap *map, VNCBitmask *mask, double ratio)
{
   VNCFreqMap_GetBitmaskAboveFPS(map, mask, VNCFreqMap_GetMaxFPS(map) * ratio);
}

void VNCFreqMap_GetBitmaskLessEqualRatio(const VNCFreqMap *map, VNCBitmask *mask, double ratio)
{
   VNCFreqMap_GetBitmaskLessEqualFPS(map, mask, VNCFreqMap_GetMaxFPS(map) * ratio);
}

void VNCFreqMap_GetBitmaskAboveRatioWithSkiplist(const VNCFreqMap *map, VNCBitmask *mask,
                                                 uint32_t *total, uint32_t groupRows,
                                                 uint32_t *groupCounts, double ratio)
{
   uint32_t t = countThreshold(map, VNCFreqMap_GetMaxFPS(map) * ratio);
   buildMask(
       map, mask, [t](uint8_t c) { return c > t; }, groupRows, groupCounts, total);
}

void VNCFreqMap_DebugOverlay(const VNCFreqMap *map, const Rect *rect, int32_t unused1,
                             int32_t unused2, uint8_t *pixels, int32_t stride)
{
   (void)unused1;
   (void)unused2;
   for (int32_t y = rect->top; y < rect->bottom; y++) {
      if ((y & 15) >= 8) {
         continue; // digits sit in the upper half of each block
      }
      uint8_t *row = pixels + static_cast<ptrdiff_t>(y - rect->top) * stride;
      for (int32_t x = rect->left; x < rect->right; x++) {
         uint32_t bc = static_cast<uint32_t>(x) >> 4;
         uint32_t br = static_cast<uint32_t>(y) >> 4;
         if (bc >= map->block_width || br >= map->block_height) {
            continue;
         }
         uint32_t count = map->block_frames[size_t{br} * map->block_width + bc];
         uint32_t digit = (x & 15) < 8 ? count / 10 % 10 : count % 10;
         uint32_t column = static_cast<uint32_t>(x & 7);
         if (column == 0 || ((kDigits[digit][y & 7] >> (8 - column)) & 1) == 0) {
            continue;
         }
         double r = map->max_block_frames == 0 ? 0 : double(count) / map->max_block_frames;
         uint32_t red;
         uint32_t green;
         if (r < 0.5) {
            red = static_cast<uint32_t>(r * 2 * 255);
            green = 255;
         } else {
            red = 255;
            green = static_cast<uint32_t>(std::max(0.0, 1 - (r - 0.5) * 2) * 255);
         }
         uint32_t colour = red << 16 | green << 8;
         memcpy(row + 4 * (x - rect->left), &colour, 4);
      }
   }
}

void VNCFrequencyMap_Init(VNCFreqMap *map)
{
   memset(map->block_frames, 0, countBytes(map));
   map->tot_frames = 1;
   map->max_block_frames = 0;
}

void VNCFrequencyMap_NoteBitmask_C(VNCFreqMap *map, const VNCBitmask *mask)
{
   uint8_t best = map->max_block_frames;
   for (uint32_t r = 0; r < map->block_height && r < mask->rows; r++) {
      const uint32_t *words = mask->words + size_t{r} * mask->pitch;
      uint8_t *row = map->block_frames + size_t{r} * map->block_width;
      for (uint32_t c = 0; c < map->block_width; c++) {
         if ((words[c >> 5] >> (c & 31)) & 1) {
            if (row[c] != 255) {
               row[c]++;
            }
            best = std::max(best, row[c]);
         }
      }
   }
   map->max_block_frames = best;
}

__attribute__((target("sse4.1"))) void VNCFrequencyMap_NoteBitmask_SSE41(VNCFreqMap *map,
                                                                         const VNCBitmask *mask)
{
   // Byte b of a group takes bit b of the 16 mask bits: broadcast the two mask bytes, pick the
   // bit of each lane and compare.
   const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
   const __m128i bitOf = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
   const __m128i one = _mm_set1_epi8(1);
   __m128i best = _mm_set1_epi8(static_cast<char>(map->max_block_frames));
   uint8_t bestTail = map->max_block_frames;
   for (uint32_t r = 0; r < map->block_height && r < mask->rows; r++) {
      const auto *halves =
          reinterpret_cast<const uint16_t *>(mask->words + size_t{r} * mask->pitch);
      uint8_t *row = map->block_frames + size_t{r} * map->block_width;
      uint32_t c = 0;
      for (; c + 16 <= map->block_width; c += 16) {
         uint16_t bits = halves[c >> 4];
         if (bits == 0) {
            continue;
         }
         __m128i sel = _mm_shuffle_epi8(_mm_cvtsi32_si128(bits), spread);
         sel = _mm_cmpeq_epi8(_mm_and_si128(sel, bitOf), bitOf);
         auto *p = reinterpret_cast<__m128i *>(row + c);
         __m128i counts = _mm_adds_epu8(_mm_loadu_si128(p), _mm_and_si128(sel, one));
         _mm_storeu_si128(p, counts);
         best = _mm_max_epu8(best, _mm_and_si128(counts, sel));
      }
      for (; c < map->block_width; c++) {
         if ((halves[c >> 4] >> (c & 15)) & 1) {
            if (row[c] != 255) {
               row[c]++;
            }
            bestTail = std::max(bestTail, row[c]);
         }
      }
   }
   uint8_t lanes[16];
   _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), best);
   for (uint8_t v : lanes) {
      bestTail = std::max(bestTail, v);
   }
   map->max_block_frames = bestTail;
}

void VNCFrequencyMap_Decay_C(VNCFreqMap *map, double now)
{
   uint32_t shift;
   if (!windowStep(map, now, &shift) || shift == 0) {
      return;
   }
   size_t n = countBytes(map);
   for (size_t i = 0; i < n; i++) {
      map->block_frames[i] = static_cast<uint8_t>(map->block_frames[i] >> shift);
   }
}

void VNCFrequencyMap_Decay_SSE2(VNCFreqMap *map, double now)
{
   uint32_t shift;
   if (!windowStep(map, now, &shift) || shift == 0) {
      return;
   }
   const __m128i keep = _mm_set1_epi8(static_cast<char>(0xff >> shift));
   const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
   size_t n = countBytes(map);
   size_t i = 0;
   for (; i + 16 <= n; i += 16) {
      auto *p = reinterpret_cast<__m128i *>(map->block_frames + i);
      _mm_storeu_si128(p, _mm_and_si128(_mm_srl_epi16(_mm_loadu_si128(p), count), keep));
   }
   for (; i < n; i++) {
      map->block_frames[i] = static_cast<uint8_t>(map->block_frames[i] >> shift);
   }
}

} // extern "C"
