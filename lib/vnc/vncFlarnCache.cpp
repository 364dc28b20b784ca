// The block hash, entry counts, entry storage, block copies and the per-screen cache state.

#include "vncFlarnBlockHashAvx2.h"
#include "vncFlarnCacheInt.h"

#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstdlib>
#include <emmintrin.h>

using namespace flarncache;

namespace {

// Hashes 16x16 blocks of three planes to 64 bits, compares and copies their pixels, and manages
// the memory behind the block caches. Entry storage changes size only through storageResize, which
// creation also uses and which ends by rebuilding the table of keys, so that entries and table
// stay in step. A screen state records an entry for each screen block and, for each cache entry, a
// link to the one that follows it. Those links start from the shared cache's owner array when the
// state is created and go back into it when the state is destroyed.
constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kHashSeed = 18777541234445ull;

constexpr uint32_t kSmallCchEntries = 4100;
constexpr uint32_t kCchBaseBits = 10;
constexpr uint32_t kCchMaxDoublings = 10;
constexpr uint32_t kCchBucketWays = 8;

// r must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl64(uint64_t x, int r)
{
   return (x << r) | (x >> (64 - r));
}

// Copies through memcpy so that p needs no alignment; the bytes are taken in the processor's own
// order.
inline uint64_t load64(const uint8_t *p)
{
   uint64_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

// One step of a hash lane, wrapping modulo 2^64. xxMerge runs it from an accumulator of 0 to
// scramble a finished lane.
inline uint64_t xxRound(uint64_t acc, uint64_t input)
{
   acc += input * kP2;
   return rotl64(acc, 31) * kP1;
}

inline uint64_t xxMerge(uint64_t acc, uint64_t lane)
{
   acc ^= xxRound(0, lane);
   return acc * kP1 + kP4;
}

} // namespace

namespace flarncache {

namespace {

// The SAD of 48 rows of 16 bytes: rows of a at strideA, of b at strideB, a plane every
// planeA / planeB bytes.
uint32_t rowsSad(const uint8_t *a, ptrdiff_t strideA, ptrdiff_t planeA, const uint8_t *b,
                 ptrdiff_t strideB, ptrdiff_t planeB)
{
   __m128i acc = _mm_setzero_si128();
   for (int plane = 0; plane < 3; plane++) {
      const uint8_t *ra = a + plane * planeA;
      const uint8_t *rb = b + plane * planeB;
#pragma GCC unroll 16
      for (int y = 0; y < 16; y++, ra += strideA, rb += strideB) {
         const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ra));
         const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rb));
         acc = _mm_add_epi64(acc, _mm_sad_epu8(va, vb));
      }
   }
   // _mm_sad_epu8 leaves one sum in each 64-bit half. The 768 bytes of a block differ by at most
   // 768 * 255 = 195,840 in total, so the low 32 bits of each half lose nothing.
   return static_cast<uint32_t>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
}

} // namespace

// Packed blocks have rows 16 bytes apart and planes 256 apart, the layout packBlock writes.
uint32_t blockSad(const uint8_t *block, int32_t stride, int32_t planeDistance,
                  const uint8_t *packed)
{
   return rowsSad(block, stride, planeDistance, packed, 16, 256);
}

uint32_t blockPairSad(const uint8_t *a, const uint8_t *b, int32_t stride, int32_t planeDistance)
{
   return rowsSad(a, stride, planeDistance, b, stride, planeDistance);
}

void packBlock(const uint8_t *block, int32_t stride, int32_t planeDistance, uint8_t *packed)
{
   for (int plane = 0; plane < 3; plane++) {
      const uint8_t *row = block + plane * planeDistance;
#pragma GCC unroll 16
      for (int y = 0; y < 16; y++, row += stride, packed += 16) {
         memcpy(packed, row, 16);
      }
   }
}

void unpackBlock(const uint8_t *packed, uint8_t *block, int32_t stride, int32_t planeDistance)
{
   for (int plane = 0; plane < 3; plane++) {
      uint8_t *row = block + plane * planeDistance;
#pragma GCC unroll 16
      for (int y = 0; y < 16; y++, row += stride, packed += 16) {
         memcpy(row, packed, 16);
      }
   }
}

void copyBlock(const uint8_t *from, uint8_t *to, int32_t stride, int32_t planeDistance)
{
   if (from == to) {
      return;
   }
   for (int plane = 0; plane < 3; plane++) {
      for (int y = 0; y < 16; y++) {
         ptrdiff_t offset = plane * static_cast<ptrdiff_t>(planeDistance) + y * stride;
         // memmove rather than memcpy, because a row's source and destination may overlap.
         memmove(to + offset, from + offset, 16);
      }
   }
}

// Rebuilds from the entries alone, so callers may move or drop entries first without touching the
// table. Keys are inserted in index order, so of two entries with one key the lower index is found
// first. With noTable the table stays null and the entries keep their keys.
void storageBuildTable(VNCFlarnCacheStorage *storage)
{
   free(storage->table);
   storage->table = nullptr;
   storage->tableSize = 0;
   storage->tableMask = 0;
   if (storage->noTable) {
      return;
   }
   uint32_t capacity = VNCFlarnCacheStorage_TableCapacity(storage->entryCount);
   // The kProbes cells past the capacity let a probe run that starts at the last home cell go on
   // without wrapping. For 5,000 entries the capacity is 16,384, the first doubling of 1,024 that
   // reaches 10,000.
   storage->tableSize = capacity + kProbes;
   storage->tableMask = capacity - 1;
   storage->table = static_cast<uint32_t *>(UtilSafeMalloc0(sizeof(uint32_t) * storage->tableSize));
   ProbeTable table = storageTable(storage);
   // Empty cells must hold kNone, since 0 is a valid entry index.
   table.clear();
   VNCFlarnCacheEntry *entries = storage->entries;
   auto keyOf = [entries](uint32_t i) { return entries[i].key; };
   for (uint32_t i = 0; i < storage->entryCount; i++) {
      // An entry whose probe run is already full could not be found by its key, so it loses the
      // key and is counted as a failure.
      if (entries[i].key != VNC_FLARN_CACHE_NO_KEY && !table.insert(entries[i].key, i, keyOf)) {
         entries[i].key = VNC_FLARN_CACHE_NO_KEY;
         storage->insertFailures++;
      }
   }
}

// Growing keeps the old entries, and shrinking cuts off those from newCount up. Both the entries
// and the table may move, so pointers taken from the storage before the call must be read again.
void storageResize(VNCFlarnCacheStorage *storage, uint32_t newCount)
{
   Log("VNCFlarnCache: vncFlarnCacheStorage: resize %d->%d entries", storage->entryCount, newCount);
   storage->entries = static_cast<VNCFlarnCacheEntry *>(
       UtilSafeRealloc0(storage->entries, sizeof(VNCFlarnCacheEntry) * std::max(newCount, 1u)));
   // New entries must be marked as having no key before the table is built, or they would be
   // inserted into it.
   for (uint32_t i = storage->entryCount; i < newCount; i++) {
      memset(&storage->entries[i], 0, sizeof storage->entries[i]);
      storage->entries[i].key = VNC_FLARN_CACHE_NO_KEY;
   }
   storage->entryCount = newCount;
   storageBuildTable(storage);
}

} // namespace flarncache

namespace {

// The pair hash starts from these same seeds; both paths have to give equal hashes for equal
// pixels, so a change here must reach both.
constexpr uint64_t kHashLaneSeeds[4] = {kHashSeed + kP1 + kP2, kHashSeed + kP2, kHashSeed,
                                        kHashSeed - kP1};

// The hash of a block from its four accumulators after every stripe.
uint64_t finishHash(uint64_t v1, uint64_t v2, uint64_t v3, uint64_t v4)
{
   // Follows the XXH64 finish but does not mix in the input length, so the result differs from a
   // library XXH64 of the same 768 bytes.
   uint64_t h = rotl64(v1, 1) + rotl64(v2, 7) + rotl64(v3, 12) + rotl64(v4, 18);
   h = xxMerge(h, v1);
   h = xxMerge(h, v2);
   h = xxMerge(h, v3);
   h = xxMerge(h, v4);
   h ^= h >> 33;
   h *= kP2;
   h ^= h >> 29;
   h *= kP3;
   h ^= h >> 32;
   return h;
}

} // namespace

extern "C" uint64_t VNCFlarnCache_HashBlock(const uint8_t *block, int32_t stride,
                                            int32_t planeDistance)
{
   uint64_t v1 = kHashLaneSeeds[0];
   uint64_t v2 = kHashLaneSeeds[1];
   uint64_t v3 = kHashLaneSeeds[2];
   uint64_t v4 = kHashLaneSeeds[3];
   for (int plane = 0; plane < 3; plane++) {
      const uint8_t *row = block + plane * static_cast<ptrdiff_t>(planeDistance);
      // Each pass takes two rows, 32 bytes, with one half row to a lane. The bytes are read in
      // packed order, so the hash depends on the pixels and not on the stride or plane distance.
      for (int y = 0; y < 16; y += 2, row += 2 * static_cast<ptrdiff_t>(stride)) {
         v1 = xxRound(v1, load64(row));
         v2 = xxRound(v2, load64(row + 8));
         v3 = xxRound(v3, load64(row + stride));
         v4 = xxRound(v4, load64(row + stride + 8));
      }
   }
   return finishHash(v1, v2, v3, v4);
}

extern "C" void VNCFlarnCache_HashBlockPair(const uint8_t *first, const uint8_t *second,
                                            int32_t stride, int32_t planeDistance,
                                            uint64_t hashes[2])
{
   // The processor is asked once, on the first call; later calls reuse the answer.
   static const bool avx2 = __builtin_cpu_supports("avx2");
   if (!avx2) {
      hashes[0] = VNCFlarnCache_HashBlock(first, stride, planeDistance);
      hashes[1] = VNCFlarnCache_HashBlock(second, stride, planeDistance);
      return;
   }
   uint64_t a[4], b[4];
   hashLanesPairAvx2(first, second, stride, planeDistance, kHashLaneSeeds, kP1, kP2, a, b);
   hashes[0] = finishHash(a[0], a[1], a[2], a[3]);
   hashes[1] = finishHash(b[0], b[1], b[2], b[3]);
}

// A count of -1 means that the size in KiB decides: 1,024 KiB at 768 bytes a block gives 1,365
// entries. Other negative counts end as 0 through the clamp.
extern "C" uint32_t VNCFlarnCache_CalculateEntryCount(uint32_t version, int64_t kib, int64_t count)
{
   int64_t entries = count == -1 ? kib * 1024 / kBlockBytes : count;
   int64_t cap = version < 3 ? 262144 : VNC_FLARN_L2_MAX_ENTRIES;
   return static_cast<uint32_t>(std::clamp<int64_t>(entries, 0, cap));
}

// Gives a power of two, so that capacity - 1 works as a mask, and at least twice the entry count,
// so that the table is at most half full.
extern "C" uint32_t VNCFlarnCacheStorage_TableCapacity(uint32_t entryCount)
{
   uint64_t capacity = 1024;
   while (capacity < 2 * static_cast<uint64_t>(entryCount)) {
      capacity *= 2;
   }
   return static_cast<uint32_t>(capacity);
}

extern "C" VNCFlarnCacheStorage *VNCFlarnCacheStorage_Create(uint32_t entryCount, bool noTable)
{
   Log("VNCFlarnCache: vncFlarnCacheStorage: create with %d entries", entryCount);
   auto *storage =
       static_cast<VNCFlarnCacheStorage *>(UtilSafeCalloc0(1, sizeof(VNCFlarnCacheStorage)));
   storage->noTable = noTable;
   // The zeroed storage has no entries yet, so resizing from 0 does the whole set-up; noTable must
   // be set before it.
   storageResize(storage, entryCount);
   return storage;
}

extern "C" void VNCFlarnCacheStorage_Destroy(VNCFlarnCacheStorage *storage)
{
   if (storage == nullptr) {
      return;
   }
   Log("VNCFlarnCache: vncFlarnCacheStorage: destroy with %d entries", storage->entryCount);
   free(storage->entries);
   free(storage->table);
   free(storage);
}

namespace {

// Allocates at least one cell, so a count of 0 still gives a pointer; the caller releases it with
// free.
uint32_t *noEntryArray(uint32_t count)
{
   auto *cells = static_cast<uint32_t *>(UtilSafeMalloc0(sizeof(uint32_t) * std::max(count, 1u)));
   std::fill(cells, cells + count, kNone);
   return cells;
}

void setGeometry(VNCFlarnCacheScreenState *state, uint32_t width, uint32_t height,
                 int32_t planeStride, int32_t planeDistance)
{
   state->planeStride = planeStride;
   state->planeDistance = planeDistance;
   // Partial blocks at the right and bottom edges count as whole ones: 1920x1080 gives 120 columns
   // and 68 rows.
   state->blockCols = (width + 15) / 16;
   state->blockRows = (height + 15) / 16;
   free(state->blockEntry);
   // The new array starts with no entry for any block, even when the size is unchanged. The links
   // and the candidate table are left as they are.
   state->blockEntry = noEntryArray(state->blockCols * state->blockRows);
}

} // namespace

extern "C" VNCFlarnCacheScreenState *
VNCFlarnCacheScreenState_Create(VNCFlarnL2Cache *sharedCache, uint32_t entryCount, uint32_t width,
                                uint32_t height, int32_t planeStride, int32_t planeDistance)
{
   auto *state = static_cast<VNCFlarnCacheScreenState *>(
       UtilSafeCalloc0(1, sizeof(VNCFlarnCacheScreenState)));
   state->entryCount = entryCount;
   setGeometry(state, width, height, planeStride, planeDistance);
   state->nextLinks = new VNCFlarnNextLinks;
   // A link runs from 0 to entryCount inclusive, so its width comes from entryCount itself: 4,096
   // entries need 13 bits.
   state->nextLinks->links.reset(std::max(entryCount, 1u), indexBitsFor(entryCount));
   if (sharedCache != nullptr) {
      uint32_t n = std::min<uint32_t>(entryCount, static_cast<uint32_t>(sharedCache->owner.size()));
      for (uint32_t e = 0; e < n; e++) {
         // Entries without a successor are skipped, as an unwritten link already reads as none.
         if (sharedCache->owner[e] != kNone) {
            setNextEntry(state, e, sharedCache->owner[e]);
         }
      }
   }
   uint32_t buckets = 1u << kCchBaseBits;
   state->cchBits = kCchBaseBits;
   // 4,100 is the first count whose quarter, 1,025, exceeds the 1,024 base buckets. With 100,000
   // entries the buckets double five times to 32,768, the first size not below 25,000, and cchBits
   // becomes 15.
   if (entryCount >= kSmallCchEntries) {
      for (uint32_t i = 0; i < kCchMaxDoublings && buckets < entryCount / 4; i++) {
         buckets *= 2;
         state->cchBits++;
      }
   }
   // The extra cells keep a run of eight that starts at the last bucket index inside the array.
   state->cchTableSize = buckets + kCchBucketWays;
   return state;
}

// Allocating on first use spares a screen that never asks for the table its memory; Destroy then
// frees a null pointer.
uint32_t *flarncache::screenStateCchTable(VNCFlarnCacheScreenState *state)
{
   if (state->cchTable == nullptr) {
      state->cchTable = noEntryArray(state->cchTableSize);
   }
   return state->cchTable;
}

extern "C" void VNCFlarnCacheScreenState_Resize(VNCFlarnCacheScreenState *state, uint32_t width,
                                                uint32_t height, int32_t planeStride,
                                                int32_t planeDistance)
{
   Log("VNCFlarnCache: %s: %dx%d", "VNCFlarnCacheScreenState_Resize", width, height);
   setGeometry(state, width, height, planeStride, planeDistance);
}

extern "C" void VNCFlarnCacheScreenState_Destroy(VNCFlarnCacheScreenState *state,
                                                 VNCFlarnL2Cache *sharedCache, uint32_t screenIndex)
{
   if (state == nullptr) {
      return;
   }
   if (sharedCache != nullptr) {
      std::vector<uint32_t> &owner = sharedCache->owner;
      uint32_t n = std::min<uint32_t>(state->entryCount, static_cast<uint32_t>(owner.size()));
      // Indices from n up are ignored, which also covers blocks holding kNone, and an entry
      // without a successor leaves the owner cell alone.
      auto take = [&](uint32_t e) {
         const uint32_t next = e < n ? nextEntryOf(state, e) : kNone;
         if (next != kNone) {
            owner[e] = next;
         }
      };
      // Screen 0 replaces the owner cells outright, including with none. Another screen overrides
      // them only for entries its blocks show now, and otherwise just fills cells that are still
      // empty.
      if (screenIndex == 0) {
         for (uint32_t e = 0; e < n; e++) {
            owner[e] = nextEntryOf(state, e);
         }
      } else {
         for (uint32_t b = 0; b < state->blockCols * state->blockRows; b++) {
            take(state->blockEntry[b]);
         }
         for (uint32_t e = 0; e < n; e++) {
            if (owner[e] == kNone) {
               take(e);
            }
         }
      }
   }
   free(state->blockEntry);
   delete state->nextLinks;
   free(state->cchTable);
   free(state);
}
