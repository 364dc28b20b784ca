// Block value maps of 8, 16 and 64 bits, one template for the three, and the byte map's vector
// operations.

#include "vncBlockMap.h"

#include "log.h"
#include "util.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <string>

namespace {

// Keeps one value for each 16x16 pixel block of a surface, stored row by row. A map is a header
// followed by its values in a single allocation, except for a slice, whose header points into the
// values of its source. Ops holds the work the three value types share, and a macro turns it into
// the C functions of each type. The masked operations walk the spans that the bitmask iterator
// yields, while the byte map adds 16-at-a-time arithmetic and comparisons that write their result
// into a bitmask.
constexpr uint32_t kLog2Block = 4;

// Rounds up, so a partly covered block still gets a value: 16 pixels give 31 >> 4 = 1 block, 17
// give 32 >> 4 = 2, and 0 gives 0.
uint32_t blocksFor(uint32_t pixels)
{
   // The sum is taken in 64 bits because adding 15 to a width near the 32-bit limit would wrap to
   // a tiny block count.
   return static_cast<uint32_t>((uint64_t{pixels} + 15) >> kLog2Block);
}

template <typename Map, typename T> struct Ops {
   // Widening cols first makes the product a size_t product rather than a 32-bit one that could
   // wrap.
   static size_t count(const Map *m) { return size_t{m->cols} * m->rows; }

   static Map *create(uint32_t width, uint32_t height)
   {
      uint32_t cols = blocksFor(width);
      uint32_t rows = blocksFor(height);
      // Header and values share one zeroed block, so a new map reads as 0 everywhere and a single
      // free releases both.
      auto *m =
          static_cast<Map *>(UtilSafeCalloc0(1, sizeof(Map) + sizeof(T) * size_t{cols} * rows));
      m->cols = cols;
      m->rows = rows;
      m->values = reinterpret_cast<T *>(m + 1);
      return m;
   }

   // The result owns its values even when src is a slice. A slice keeps the column count of its
   // source, so its rows are contiguous too and one memcpy covers them.
   static Map *copy(const Map *src)
   {
      Map *m = static_cast<Map *>(UtilSafeMalloc0(sizeof(Map) + sizeof(T) * count(src)));
      m->cols = src->cols;
      m->rows = src->rows;
      m->values = reinterpret_cast<T *>(m + 1);
      memcpy(m->values, src->values, sizeof(T) * count(src));
      return m;
   }

   // Makes a view, not a copy: writes through the slice change src, and src must outlive it. With
   // y = 32 and h = 20 the view starts at block row 2 and has 2 rows. The rows are not checked
   // against src->rows, so the caller has to keep the range inside it.
   static Map *slice(const Map *src, uint32_t y, uint32_t h)
   {
      // Just the header is allocated, which is why destroying a slice leaves the values of the
      // source alone.
      auto *m = static_cast<Map *>(UtilSafeMalloc0(sizeof(Map)));
      m->cols = src->cols;
      m->rows = blocksFor(h);
      m->values = src->values + size_t{y >> kLog2Block} * src->cols;
      return m;
   }

   // Hands f the start of each span as a flat index in the mask's own geometry, plus the span's
   // length in blocks. A map may have another column count, so a callback has to convert the index
   // before using it, and it treats the span as lying within one row.
   template <typename F> static void forMasked(const VNCBitmask *mask, F f)
   {
      int32_t cursor = -1;
      int32_t col;
      int32_t row;
      int32_t n;
      while (VNCBitmask_IterateBlockIndexSpan(mask, &cursor, &col, &row, &n)) {
         f(static_cast<size_t>(row) * mask->cols + static_cast<uint32_t>(col),
           static_cast<size_t>(n));
      }
   }

   static void copyMasked(Map *dst, const VNCBitmask *mask, const Map *src)
   {
      forMasked(mask, [&](size_t rowStart, size_t n) {
         // Splits the index into row and column by the mask's width and rebuilds it with the
         // map's. With a mask 10 wide and a map 12 wide, 23 is row 2, column 3, which becomes 2 *
         // 12 + 3 = 27. The same offset serves dst and src, so the two maps need equal column
         // counts.
         size_t at = rowStart / mask->cols * dst->cols + rowStart % mask->cols;
         memcpy(dst->values + at, src->values + at, sizeof(T) * n);
      });
   }

   static void setMasked(Map *m, const VNCBitmask *mask, T value)
   {
      forMasked(mask, [&](size_t rowStart, size_t n) {
         size_t at = rowStart / mask->cols * m->cols + rowStart % mask->cols;
         // Here n counts values, not bytes, so std::fill writes whole elements of T, which a
         // memset could not do for the wider maps.
         std::fill(m->values + at, m->values + at + n, value);
      });
   }

   static void print(const Map *m, const char *name, int width)
   {
      // The dump is gathered in one string so that it reaches the log as one message.
      std::string text = std::string("\n") + name + " - HEAD";
      char value[32];
      for (uint32_t r = 0; r < m->rows; r++) {
         text += "\n   ";
         for (uint32_t c = 0; c < m->cols; c++) {
            // Widening to unsigned long long lets one format serve the three value types. The
            // width is a minimum: a byte map printed with width 1 shows 0 to 9 in aligned columns,
            // while larger values push the rest of their row to the right.
            snprintf(value, sizeof(value), "%*llu", width,
                     static_cast<unsigned long long>(m->values[size_t{r} * m->cols + c]));
            text += value;
         }
      }
      text += std::string("\n") + name + " - TAIL\n";
      Warning("%s", text.c_str());
   }
};

using ByteOps = Ops<VNCByteMap, uint8_t>;
using WordOps = Ops<VNCWordMap, uint16_t>;
using Uint64Ops = Ops<VNCUint64Map, uint64_t>;

// Applies f to every byte of the map, 16 at a time where a row allows it.
template <typename Vec, typename Scalar> void forAllBytes(VNCByteMap *m, Vec vec, Scalar scalar)
{
   // Rows have no padding between them, so the map is processed as one flat run of bytes and row
   // ends play no part.
   size_t n = ByteOps::count(m);
   size_t i = 0;
   // With 35 values, two vector steps cover 32 and the scalar loop does the last 3. Both functions
   // must therefore give the same result for a given byte. The loads are unaligned because the
   // values of a slice can start at any row offset.
   for (; i + 16 <= n; i += 16) {
      auto *p = reinterpret_cast<__m128i *>(m->values + i);
      _mm_storeu_si128(p, vec(_mm_loadu_si128(p)));
   }
   for (; i < n; i++) {
      m->values[i] = scalar(m->values[i]);
   }
}

// Sets in mask the blocks of each row whose value passes test, 16 blocks at a time.
template <typename Vec, typename Scalar>
void buildMask(const VNCByteMap *m, VNCBitmask *mask, Vec vec, Scalar scalar)
{
   // The loops below only ever set blocks, so bits left from an earlier use would otherwise
   // survive.
   VNCBitmask_Clear(mask);
   // When the heights differ just the common rows are tested, and further rows of the mask stay
   // clear.
   for (uint32_t r = 0; r < m->rows && r < mask->rows; r++) {
      const uint8_t *row = m->values + size_t{r} * m->cols;
      uint32_t c = 0;
      for (; c + 16 <= m->cols; c += 16) {
         __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + c));
         // The movemask collects the top bit of each byte, so vec has to return 0xff or 0 per
         // block. Bit 0 stands for column c: if columns c and c + 3 pass, bits is 9.
         auto bits = static_cast<uint16_t>(_mm_movemask_epi8(vec(v)));
         if (bits != 0) {
            VNCBitmask_SetBlockSpan16(mask, c, r, bits);
         }
      }
      // The remainder is finished per row, since a 16-byte load here would run into the next row's
      // blocks.
      for (; c < m->cols; c++) {
         if (scalar(row[c])) {
            VNCBitmask_SetBlock(mask, c, r);
         }
      }
   }
}

} // namespace

// Stamps out the C interface for one map type; OpsType has to be the Ops instance for the same Map
// and T. The accessors do no range checks. Pixel coordinates are shifted down to blocks, so x =
// 35, y = 20 in a map 10 columns wide is column 2, row 1, index 12. AtIndex takes that row-major
// index directly. Clearing a slice clears the rows it shares with its source.
#define VNC_BLOCK_MAP_DEFINE(Map, T, OpsType, Name, Width)                                         \
   Map *Map##_Create(uint32_t width, uint32_t height)                                              \
   {                                                                                               \
      return OpsType::create(width, height);                                                       \
   }                                                                                               \
   Map *Map##_CreateCopy(const Map *map)                                                           \
   {                                                                                               \
      return OpsType::copy(map);                                                                   \
   }                                                                                               \
   Map *Map##_CreateSlice(const Map *map, uint32_t y, uint32_t h)                                  \
   {                                                                                               \
      return OpsType::slice(map, y, h);                                                            \
   }                                                                                               \
   void Map##_Destroy(Map *map)                                                                    \
   {                                                                                               \
      free(map);                                                                                   \
   }                                                                                               \
   void Map##_Clear(Map *map)                                                                      \
   {                                                                                               \
      memset(map->values, 0, sizeof(T) * OpsType::count(map));                                     \
   }                                                                                               \
   void Map##_CopyMasked(Map *dst, const VNCBitmask *mask, const Map *src)                         \
   {                                                                                               \
      OpsType::copyMasked(dst, mask, src);                                                         \
   }                                                                                               \
   void Map##_SetMasked(Map *map, const VNCBitmask *mask, T value)                                 \
   {                                                                                               \
      OpsType::setMasked(map, mask, value);                                                        \
   }                                                                                               \
   T Map##_GetAtPixel(const Map *map, uint32_t x, uint32_t y)                                      \
   {                                                                                               \
      return map->values[size_t{y >> kLog2Block} * map->cols + (x >> kLog2Block)];                 \
   }                                                                                               \
   void Map##_SetAtPixel(Map *map, uint32_t x, uint32_t y, T value)                                \
   {                                                                                               \
      map->values[size_t{y >> kLog2Block} * map->cols + (x >> kLog2Block)] = value;                \
   }                                                                                               \
   T Map##_GetAtBlock(const Map *map, uint32_t col, uint32_t row)                                  \
   {                                                                                               \
      return map->values[size_t{row} * map->cols + col];                                           \
   }                                                                                               \
   void Map##_SetAtBlock(Map *map, uint32_t col, uint32_t row, T value)                            \
   {                                                                                               \
      map->values[size_t{row} * map->cols + col] = value;                                          \
   }                                                                                               \
   T Map##_GetAtIndex(const Map *map, uint32_t index)                                              \
   {                                                                                               \
      return map->values[index];                                                                   \
   }                                                                                               \
   void Map##_SetAtIndex(Map *map, uint32_t index, T value)                                        \
   {                                                                                               \
      map->values[index] = value;                                                                  \
   }                                                                                               \
   void Map##_Print(const Map *map)                                                                \
   {                                                                                               \
      OpsType::print(map, Name, Width);                                                            \
   }

extern "C" {

// The last argument is the minimum field width that Print uses for a value.
VNC_BLOCK_MAP_DEFINE(VNCByteMap, uint8_t, ByteOps, "ByteMap", 1)
VNC_BLOCK_MAP_DEFINE(VNCWordMap, uint16_t, WordOps, "WordMap", 4)
VNC_BLOCK_MAP_DEFINE(VNCUint64Map, uint64_t, Uint64Ops, "Uint64Map", 8)

void VNCByteMap_GetBitmaskGreaterThan(const VNCByteMap *map, uint8_t v, VNCBitmask *mask)
{
   // SSE2 compares bytes for greater-than only as signed numbers, which would take 200 for -56, so
   // the test goes through an unsigned subtraction instead.
   const __m128i vv = _mm_set1_epi8(static_cast<char>(v));
   const __m128i zero = _mm_setzero_si128();
   // x > v where the saturating difference x - v is not zero.
   buildMask(
       map, mask,
       [&](__m128i x) {
          // The comparison marks the blocks that fail, and the xor with all ones inverts it. With
          // v = 5, a 9 leaves 4 and ends as 0xff, while 5 and 3 both saturate to 0 and end as 0.
          return _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(x, vv), zero), _mm_set1_epi8(-1));
       },
       [v](uint8_t x) { return x > v; });
}

void VNCByteMap_GetBitmaskLessThan(const VNCByteMap *map, uint8_t v, VNCBitmask *mask)
{
   const __m128i vv = _mm_set1_epi8(static_cast<char>(v));
   const __m128i zero = _mm_setzero_si128();
   buildMask(
       map, mask,
       [&](__m128i x) {
          // The operands are swapped against the greater-than test: v - x stays above zero only
          // where x < v. With v = 5, a 3 leaves 2 and is selected, a 5 leaves 0 and is not; v = 0
          // selects nothing.
          return _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(vv, x), zero), _mm_set1_epi8(-1));
       },
       [v](uint8_t x) { return x < v; });
}

void VNCByteMap_ApplyMaskedFloor(VNCByteMap *map, const VNCBitmask *mask, uint8_t v)
{
   ByteOps::forMasked(mask, [&](size_t rowStart, size_t n) {
      // The span index is in mask columns and is converted to the map's columns, as in copyMasked.
      uint8_t *p = map->values + rowStart / mask->cols * map->cols + rowStart % mask->cols;
      for (size_t i = 0; i < n; i++) {
         p[i] = std::max(p[i], v);
      }
   });
}

// Raises masked blocks to v and narrows the mask to those that really changed. With v = 10, masked
// values 4, 10 and 12 become 10, 10 and 12, and only the first block stays in the mask.
void VNCByteMap_RefineAndApplyMaskedFloor(VNCByteMap *map, VNCBitmask *mask, uint8_t v)
{
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   int32_t n;
   while (VNCBitmask_IterateBlockIndexSpan(mask, &cursor, &col, &row, &n)) {
      uint8_t *p = map->values + static_cast<size_t>(row) * map->cols + static_cast<uint32_t>(col);
      for (int32_t i = 0; i < n; i++) {
         if (p[i] < v) {
            p[i] = v;
         } else {
            // The mask is edited during its own iteration, but only inside the span already
            // returned, whose start and length are held in locals.
            VNCBitmask_ClearBlock(mask, static_cast<uint32_t>(col + i), static_cast<uint32_t>(row));
         }
      }
   }
}

uint8_t VNCByteMap_FindMaskedMinimum(const VNCByteMap *map, const VNCBitmask *mask)
{
   // This is also the result for an empty mask, so a caller can't tell that case from masked
   // blocks that are all 255.
   uint8_t best = 255;
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   int32_t n;
   // Nothing is lower than 0, so the search ends there, and testing best first saves a further
   // iterator call.
   while (best != 0 && VNCBitmask_IterateBlockIndexSpan(mask, &cursor, &col, &row, &n)) {
      const uint8_t *p =
          map->values + static_cast<size_t>(row) * map->cols + static_cast<uint32_t>(col);
      for (int32_t i = 0; i < n && best != 0; i++) {
         best = std::min(best, p[i]);
      }
   }
   return best;
}

void VNCByteMap_SubtractWithSaturation(VNCByteMap *map, uint8_t v)
{
   const __m128i vv = _mm_set1_epi8(static_cast<char>(v));
   forAllBytes(
       map, [&](__m128i x) { return _mm_subs_epu8(x, vv); },
       [v](uint8_t x) { return static_cast<uint8_t>(x > v ? x - v : 0); });
}

void VNCByteMap_AddWithSaturation(VNCByteMap *map, uint8_t v)
{
   const __m128i vv = _mm_set1_epi8(static_cast<char>(v));
   forAllBytes(
       map, [&](__m128i x) { return _mm_adds_epu8(x, vv); },
       [v](uint8_t x) { return static_cast<uint8_t>(std::min(255, x + v)); });
}

void VNCByteMap_LogicalShiftRight(VNCByteMap *map, uint32_t s)
{
   // A byte has no bits left after 8 shifts. Leaving early also keeps s out of the int shift
   // below, which is undefined from 32 on.
   if (s >= 8) {
      VNCByteMap_Clear(map);
      return;
   }
   // 16-bit shifts, with the bits that crossed from the neighbouring byte masked off.
   const __m128i keep = _mm_set1_epi8(static_cast<char>(0xff >> s));
   // With s = 3, the lane 0x8140 shifts to 0x1028, and keep = 0x1f in both bytes leaves 0x1008,
   // which is 0x81 >> 3 and 0x40 >> 3.
   const __m128i count = _mm_cvtsi32_si128(static_cast<int>(s));
   forAllBytes(
       map, [&](__m128i x) { return _mm_and_si128(_mm_srl_epi16(x, count), keep); },
       [s](uint8_t x) { return static_cast<uint8_t>(x >> s); });
}

void VNCByteMap_ShiftLeft(VNCByteMap *map, uint32_t s)
{
   if (s >= 8) {
      VNCByteMap_Clear(map);
      return;
   }
   // Clears the low bits that arrive from the byte below: s = 3 gives 0xf8. Bits shifted out at
   // the top are dropped rather than saturated, so 0x90 shifted by 1 becomes 0x20.
   const __m128i keep = _mm_set1_epi8(static_cast<char>((0xff << s) & 0xff));
   const __m128i count = _mm_cvtsi32_si128(static_cast<int>(s));
   forAllBytes(
       map, [&](__m128i x) { return _mm_and_si128(_mm_sll_epi16(x, count), keep); },
       [s](uint8_t x) { return static_cast<uint8_t>(x << s); });
}

uint8_t *VNCByteMap_GetSpanPointer(VNCByteMap *map, uint32_t row)
{
   // Points into the map's own storage, so it is valid only while that storage lives; for a slice
   // that is the source's.
   return map->values + size_t{row} * map->cols;
}

void VNCUint64Map_GetSpan(const VNCUint64Map *map, uint32_t index, uint32_t n, uint64_t *buffer)
{
   // Both index and n count values in row-major order, not bytes, and a span may run on from one
   // row into the next. The buffer must not overlap the map's values.
   memcpy(buffer, map->values + index, sizeof(uint64_t) * n);
}

void VNCUint64Map_SetSpan(VNCUint64Map *map, uint32_t index, uint32_t n, const uint64_t *buffer)
{
   memcpy(map->values + index, buffer, sizeof(uint64_t) * n);
}

} // extern "C"
