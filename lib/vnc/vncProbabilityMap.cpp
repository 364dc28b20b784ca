// Probability maps: saturating decay and raise of per-block change estimates, 16 blocks at a time.

#include "vncProbabilityMap.h"

#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>

namespace {

struct Model {
   uint32_t model;
   int shift;
   uint8_t decay;
   uint8_t raise;
};

constexpr Model kModels[] = {{4, 2, 19, 68}, {8, 3, 5, 32}, {16, 4, 2, 16}, {32, 5, 1, 8}};

const Model &modelOf(uint32_t model)
{
   for (const Model &m : kModels) {
      if (m.model == model) {
         return m;
      }
   }
   NOT_REACHED();
}

uint8_t clampByte(double v)
{
   return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

// p - (p >> shift) - decay on 16 bytes, saturating.
__m128i decay16(__m128i p, const Model &m)
{
   const __m128i keep = _mm_set1_epi8(static_cast<char>(0xff >> m.shift));
   __m128i shifted = _mm_and_si128(_mm_srl_epi16(p, _mm_cvtsi32_si128(m.shift)), keep);
   return _mm_subs_epu8(_mm_subs_epu8(p, shifted), _mm_set1_epi8(static_cast<char>(m.decay)));
}

// 16 byte lanes, 0xff where bit k of bits is set.
__m128i laneMask(uint16_t bits)
{
   alignas(16) uint8_t lanes[16];
   for (int k = 0; k < 16; k++) {
      lanes[k] = (bits >> k) & 1 ? 0xff : 0;
   }
   return _mm_load_si128(reinterpret_cast<const __m128i *>(lanes));
}

// Adds the model's step to the bytes of the blocks set in hits.
void raise(VNCProbabilityMap *map, const VNCBitmask *hits, const Model &m)
{
   const __m128i step = _mm_set1_epi8(static_cast<char>(m.raise));
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   uint16_t bits;
   while (VNCBitmask_IterateBlockIndexSpan16(hits, &cursor, &col, &row, &bits)) {
      auto *p = reinterpret_cast<__m128i *>(map->bytes + size_t(row) * map->pitch + col);
      __m128i v = _mm_loadu_si128(p);
      _mm_storeu_si128(p, _mm_adds_epu8(v, _mm_and_si128(step, laneMask(bits))));
   }
}

} // namespace

extern "C" {

VNCProbabilityMap *VNCProbabilityMap_Create(uint32_t width, uint32_t height, uint32_t model,
                                            double start)
{
   uint32_t cols = static_cast<uint32_t>((uint64_t{width} + 15) >> 4);
   uint32_t rows = static_cast<uint32_t>((uint64_t{height} + 15) >> 4);
   uint32_t pitch = (cols + 31) / 32 * 32;
   auto *map = static_cast<VNCProbabilityMap *>(
       UtilSafeCalloc0(1, sizeof(VNCProbabilityMap) + size_t{pitch} * rows));
   map->cols = cols;
   map->pitch = pitch;
   map->rows = rows;
   map->totalBytes = pitch * rows;
   map->model = model;
   map->bytes = reinterpret_cast<uint8_t *>(map + 1);
   uint8_t value = clampByte(start * 255);
   for (uint32_t r = 0; r < rows; r++) {
      memset(map->bytes + size_t{r} * pitch, value, cols);
   }
   return map;
}

VNCProbabilityMap *VNCProbabilityMap_CreateSlice(const VNCProbabilityMap *map, uint32_t y,
                                                 uint32_t h)
{
   auto *slice = static_cast<VNCProbabilityMap *>(UtilSafeMalloc0(sizeof(VNCProbabilityMap)));
   *slice = *map;
   slice->rows = static_cast<uint32_t>((uint64_t{h} + 15) >> 4);
   slice->totalBytes = slice->pitch * slice->rows;
   slice->bytes = map->bytes + size_t{y >> 4} * map->pitch;
   return slice;
}

void VNCProbabilityMap_Destroy(VNCProbabilityMap *map)
{
   free(map);
}

void VNCProbabilityMap_UpdateAll(VNCProbabilityMap *map, const VNCBitmask *hits)
{
   const Model &m = modelOf(map->model);
   // Rows are whole vectors (the pitch is a multiple of 32); spare bytes stay 0 under decay.
   for (uint32_t i = 0; i < map->totalBytes; i += 16) {
      auto *p = reinterpret_cast<__m128i *>(map->bytes + i);
      _mm_storeu_si128(p, decay16(_mm_loadu_si128(p), m));
   }
   raise(map, hits, m);
}

void VNCProbabilityMap_UpdateMasked(VNCProbabilityMap *map, const VNCBitmask *hits,
                                    const VNCBitmask *decayMask)
{
   const Model &m = modelOf(map->model);
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   uint16_t bits;
   while (VNCBitmask_IterateBlockIndexSpan16(decayMask, &cursor, &col, &row, &bits)) {
      auto *p = reinterpret_cast<__m128i *>(map->bytes + size_t(row) * map->pitch + col);
      __m128i v = _mm_loadu_si128(p);
      __m128i sel = laneMask(bits);
      _mm_storeu_si128(p,
                       _mm_or_si128(_mm_and_si128(sel, decay16(v, m)), _mm_andnot_si128(sel, v)));
   }
   raise(map, hits, m);
}

void VNCProbabilityMap_GetBitmaskGreater(const VNCProbabilityMap *map, VNCBitmask *mask,
                                         double threshold)
{
   const __m128i t = _mm_set1_epi8(static_cast<char>(clampByte(threshold * 255)));
   const __m128i zero = _mm_setzero_si128();
   for (uint32_t r = 0; r < map->rows && r < mask->rows; r++) {
      auto *halves = reinterpret_cast<uint16_t *>(mask->words + size_t{r} * mask->pitch);
      for (uint32_t g = 0; g < 2 * mask->pitch; g++) {
         __m128i v = _mm_loadu_si128(
             reinterpret_cast<const __m128i *>(map->bytes + size_t{r} * map->pitch + 16 * g));
         // Bytes above t have a non-zero saturating difference.
         int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(v, t), zero));
         halves[g] = static_cast<uint16_t>(~equal);
      }
   }
}

void VNCProbabilityMap_GetBitmaskLessEqual(const VNCProbabilityMap *map, VNCBitmask *mask,
                                           double threshold)
{
   VNCProbabilityMap_GetBitmaskGreater(map, mask, threshold);
   VNCBitmask_Invert(mask);
}

} // extern "C"
