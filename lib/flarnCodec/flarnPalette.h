// FlarnPalette: the adaptive 729-colour palette of the indexed-colour (ICH) tool, one per slice
// index of a region, shared in content by encoder and decoder. A cell is a point of a 9x9x9 grid
// (digit d of a plane value v is (v + 16) >> 5); each cell has a colour that stays inside it, a
// place in a global move-to-front order, and each of 16384 neighbourhood buckets lists up to 16
// likely cells. Every lookup and update reorders the tables; both sides apply the same ones.
//
// A bucket's slots are kept in three tables so that the part a lookup touches stays in the
// core's cache: slot 0 (the cell a run reads) in a compact table of its own, the count and
// slots 1..7 in one 16-byte record, slots 8..15 (rarely reached) in another.
//
// A palette lives on pages of its own, mapped zero, and takes memory as its buckets are used:
// slot 0 of every bucket is written at creation, the rest of a bucket (count 0 in its record
// means fresh) reads as its initial state until its first reordering fills it in. create() is
// the only way to make one; an allocation failure stops the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace flarn {

class FlarnPalette {
 public:
   static constexpr uint32_t kCells = 729;
   static constexpr uint32_t kBuckets = 16384;
   static constexpr uint32_t kBucketSlots = 16;
   static constexpr uint32_t kBucketReplaceSlot = 10;
   static constexpr uint32_t kMaxUpdates = 32;
   static constexpr int32_t kMaxDelta = 31;

   static std::unique_ptr<FlarnPalette> create();
   static void operator delete(void *p, size_t size);
   static void operator delete(void *p, size_t size, std::align_val_t);

   static uint32_t digit(uint8_t v) { return (v + 16u) >> 5; }
   static uint32_t cellOf(uint8_t p0, uint8_t p1, uint8_t p2)
   {
      return 81 * digit(p0) + 9 * digit(p1) + digit(p2);
   }
   // The bucket of a pixel from the cells above, above-left, above-right and left of it; the
   // part from the row above can be computed ahead of the row.
   static uint16_t aboveHash(uint32_t top, uint32_t topLeft, uint32_t topRight)
   {
      uint16_t h = static_cast<uint16_t>((31 * top) ^ (127 * topLeft) ^ (17 * topRight));
      return static_cast<uint16_t>(h + (h >> 6));
   }
   static uint32_t keyFrom(uint16_t above, uint32_t left)
   {
      return (above ^ left) & (kBuckets - 1);
   }
   static uint32_t bucketKey(uint32_t top, uint32_t topLeft, uint32_t topRight, uint32_t left)
   {
      return keyFrom(aboveHash(top, topLeft, topRight), left);
   }

   // The cells around a block (grid[row + 1][column + 1] for rows -1..15, columns -1..16) from
   // its reconstructed neighbours in three planes: the row above (with above-left and
   // above-right) when haveTop, the column to the left when haveLeft, the above-right cell only
   // when haveRight too; the rest of the border (row -1, columns -1 and 16) 0. The block's own
   // cells (rows and columns 0..15) are left for the caller to write before it reads them.
   static void neighbourGrid(const uint8_t *block, ptrdiff_t stride, ptrdiff_t planeDistance,
                             bool haveTop, bool haveLeft, bool haveRight, uint16_t grid[17][18]);

   const uint8_t *colour(uint32_t cell) const { return colours_[cell]; }
   // The colour as plane 0 | plane 1 << 8 | plane 2 << 16.
   uint32_t packedColour(uint32_t cell) const
   {
      uint32_t v;
      memcpy(&v, colours_[cell], sizeof v);
      return v;
   }
   // Where a cell stands in the global list.
   uint32_t listPosition(uint32_t cell) const { return positions_[cell]; }
   uint32_t firstCell(uint32_t bucket) const { return first_[bucket]; }
   // firstCell of every bucket; stays valid, and follows every reordering.
   const uint16_t *firstCells() const { return first_; }
   uint32_t bucketCount(uint32_t key) const
   {
      return near_[key][0] != 0 ? near_[key][0] : freshCount(key);
   }
   // The cell in slot k (below the bucket's count) of a bucket.
   uint32_t bucketSlot(uint32_t key, uint32_t k) const
   {
      if (k != 0 && near_[key][0] == 0) {
         return freshSlot(key, k);
      }
      return k == 0 ? first_[key] : k < kNearSlots ? near_[key][k] : far_[key][k - kNearSlots];
   }
   // The first slot k in 1..count-1 of the bucket holding the cell; 0 when there is none.
   uint32_t slotOf(uint32_t key, uint32_t cell) const
   {
      uint32_t count = near_[key][0];
      if (count == 0) {
         return freshSlotOf(key, cell);
      }
#if defined(__SSE2__)
      // The slots compared at once; lane 0 of the near record is the count, never a match. The
      // far record is read only when the bucket reaches it.
      static_assert(kNearSlots == 8 && kBucketSlots == 16, "two vectors of eight slots");
      const __m128i want = _mm_set1_epi16(static_cast<int16_t>(cell));
      const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i *>(near_[key]));
      const __m128i hi = count > kNearSlots
                             ? _mm_load_si128(reinterpret_cast<const __m128i *>(far_[key]))
                             : _mm_setzero_si128();
      uint32_t hits = static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(lo, want), _mm_cmpeq_epi16(hi, want))));
      hits &= ((1u << count) - 1) & ~1u;
      return hits != 0 ? static_cast<uint32_t>(__builtin_ctz(hits)) : 0;
#else
      for (uint32_t k = 1; k < count; k++) {
         if (bucketSlot(key, k) == cell) {
            return k;
         }
      }
      return 0;
#endif
   }
   // Starts loading a bucket's slots.
   void prefetchBucket(uint32_t key) const
   {
      __builtin_prefetch(near_[key]);
      __builtin_prefetch(far_[key]);
   }
   uint32_t listEntry(uint32_t position) const
   {
      return list_[position];
   }

   // The cell of symbol index i >= 1 in the bucket, with its reordering; false when i lies
   // beyond the bucket and the global list.
   bool lookupSymbol(uint32_t key, uint64_t i, uint32_t *cell)
   {
      // Indices 1..7 of a bucket holding them are the common case, kept inline; a fresh
      // bucket (count 0) is filled in on the far path.
      uint16_t *near = near_[key];
      if (i < near[0] && i < kNearSlots) {
         uint32_t k = static_cast<uint32_t>(i);
         uint16_t *partner = k >= 2 ? &near[k / 2] : &first_[key];
         uint16_t found = near[k];
         near[k] = *partner;
         *partner = found;
         *cell = found;
         return true;
      }
      return lookupSymbolFar(key, i, cell);
   }
   // The cell at a global list position (at most 728), moving it halfway to the front.
   uint32_t takeListEntry(uint32_t position);
   // Moves a cell's colour by -delta per plane (mod 256); false, nothing changed, when the colour
   // would leave its cell.
   bool shiftColour(uint32_t cell, const int32_t delta[3]);

 private:
   static constexpr uint32_t kNearSlots = 8;

   FlarnPalette();
   static void *operator new(size_t size);
   static void *operator new(size_t size, std::align_val_t);

   // A fresh bucket's count and slots (k >= 1), and its first slot 1..count-1 holding the cell.
   static uint32_t freshCount(uint32_t key);
   static uint32_t freshSlot(uint32_t key, uint32_t k);
   static uint32_t freshSlotOf(uint32_t key, uint32_t cell);
   // Writes a fresh bucket's initial state into its records; returns its count.
   uint32_t fillBucket(uint32_t key);

   uint16_t &slot(uint32_t key, uint32_t k)
   {
      return k == 0 ? first_[key] : k < kNearSlots ? near_[key][k] : far_[key][k - kNearSlots];
   }
   bool lookupSymbolFar(uint32_t key, uint64_t i, uint32_t *cell);
   void addToBucket(uint32_t key, uint32_t cell);

   alignas(64) uint16_t near_[kBuckets][kNearSlots];               // [0] the count, [k] slot k
   alignas(64) uint16_t first_[kBuckets];                          // slot 0
   alignas(64) uint16_t far_[kBuckets][kBucketSlots - kNearSlots]; // slot 8 + k
   uint8_t colours_[kCells][4];                                    // the fourth byte stays 0
   uint16_t list_[kCells];
   uint16_t positions_[kCells]; // the inverse of list_
};

} // namespace flarn
