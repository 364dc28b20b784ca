/*
 * Flarn block caches. Encoder and decoder hold identical caches of 16x16 blocks (768 bytes: three
 * 8-bit planes of 16 rows of 16 bytes) and feed them the same blocks in the same order, so that
 * entry indices agree without being negotiated. This header holds the block hash that keys the
 * caches, the entry storage, the per-screen state that outlives codec contexts, the operation
 * table through which codec contexts reach a cache, and the single (private) cache of one screen.
 * The shared second-level cache and its first-level front ends are in vncFlarnCacheShared.h; both
 * kinds of per-context cache offer the same VNCFlarnCacheOps.
 *
 * Blocks are passed as a pointer to the block's first pixel in plane 0 of a plane set whose
 * stride (bytes per plane row) and plane distance (bytes from plane to plane) the cache copies
 * from its screen state. Entry indices are signed: -1 is "none"; a first-level cache also hands
 * out pending indices (bit 31 set, below -1 as signed numbers) for blocks inserted this frame.
 *
 * Misuse by the encoder (an index it did not get from the cache, a boost of an unlinked block)
 * stops the process; indices read from a stream are checked with checkIndex first.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

#define VNC_FLARN_CACHE_BLOCK_BYTES 768
#define VNC_FLARN_CACHE_NO_KEY 0xFFFFFFFFull
#define VNC_FLARN_CACHE_NO_ENTRY 0xFFFFFFFFu
#define VNC_FLARN_CACHE_PROBES 32
#define VNC_FLARN_CACHE_CCH_CONTEXTS 16384
#define VNC_FLARN_CACHE_CCH_SLOTS 16

/* One cached block. info: bits 0-3 quality, bits 4-6 chroma mode, bit 7 referenced. */
typedef struct __attribute__((packed)) VNCFlarnCacheEntry {
   uint64_t key; /* block hash, VNC_FLARN_CACHE_NO_KEY when the entry has none */
   uint16_t sad; /* source-to-cached sum of absolute differences at insertion, saturated */
   uint8_t info;
   uint8_t mad; /* maximum absolute difference */
   uint8_t pixels[VNC_FLARN_CACHE_BLOCK_BYTES];
} VNCFlarnCacheEntry;

#define VNC_FLARN_CACHE_INFO_REFERENCED 0x80u

typedef struct VNCFlarnCacheStorage {
   uint32_t entryCount;
   VNCFlarnCacheEntry *entries;
   uint32_t
       *table; /* entry index per cell, VNC_FLARN_CACHE_NO_ENTRY when empty; null with noTable */
   uint32_t tableSize; /* capacity + 32 overflow cells for probe runs that pass the masked range */
   uint32_t tableMask; /* capacity - 1 */
   uint8_t noTable;
   uint64_t insertFailures; /* keys that found no cell within 32 probes */
} VNCFlarnCacheStorage;

/* Per-screen link state, kept by the owner of a screen across codec contexts. */
typedef struct VNCFlarnCacheScreenState {
   int32_t planeStride;
   int32_t planeDistance;
   uint32_t blockCols;
   uint32_t blockRows;
   uint32_t entryCount;
   uint32_t *blockEntry; /* per block: linked entry or VNC_FLARN_CACHE_NO_ENTRY */
   /* per entry: the entry inserted after it, packed in the width of an entry index (zero pages
    * that take memory as entries are linked; the caches' own) */
   struct VNCFlarnNextLinks *nextLinks;
   /* 8-way candidate buckets keyed by the left neighbour's entry, VNC_FLARN_CACHE_NO_ENTRY when
    * empty: made for the screen's first first-level cache (single caches keep their own), null
    * before */
   uint32_t *cchTable;
   uint32_t cchTableSize;
   uint32_t cchBits;
} VNCFlarnCacheScreenState;

typedef struct VNCFlarnCache VNCFlarnCache;
typedef struct VNCFlarnL2Cache VNCFlarnL2Cache;

/* What a lookup or a link query reports about an entry. */
typedef struct VNCFlarnCacheHit {
   int32_t index;
   uint8_t quality;
   uint16_t sad;
   uint8_t mad;
   uint8_t chroma;
} VNCFlarnCacheHit;

/*
 * The operations of a per-context cache, in slot order. column and row are block coordinates
 * within the cache's area (a first-level cache covers its slice).
 */
typedef struct VNCFlarnCacheOps {
   /* 32-bit digest of the block links; 0x8BED2645 for an empty grid. */
   uint32_t (*stateHash)(VNCFlarnCache *cache);
   /* Finds the first entry keyed hash; a hit when its stored SAD matches the block's. */
   bool (*lookup)(VNCFlarnCache *cache, uint64_t hash, const uint8_t *block, VNCFlarnCacheHit *hit);
   /* Starts loading the table cells a lookup of hash reads first; a hint that changes nothing. */
   void (*prefetch)(VNCFlarnCache *cache, uint64_t hash);
   /*
    * Starts loading the entry a lookup of hash compares first, through the table cell that a
    * prefetch of hash one step earlier brought in; a hint that changes nothing.
    */
   void (*prefetchEntry)(VNCFlarnCache *cache, uint64_t hash);
   /* The entry inserted or replayed after index (-1 for -1). */
   int32_t (*nextOf)(VNCFlarnCache *cache, int32_t index);
   /* The candidate position of index for the block, 0xFFFFFFFF when it has none. */
   uint32_t (*cchPosition)(VNCFlarnCache *cache, uint32_t column, uint32_t row, int32_t index,
                           bool *isShort);
   /* The entry at a candidate position (-1 when none). */
   int32_t (*cchEntry)(VNCFlarnCache *cache, uint32_t column, uint32_t row, uint32_t position);
   /* Null in a single cache. */
   void (*replayNote)(VNCFlarnCache *cache, uint32_t column, uint32_t row, int32_t index);
   bool (*insert)(VNCFlarnCache *cache, uint32_t column, uint32_t row, uint64_t hash,
                  const uint8_t *block, uint8_t chroma, uint16_t sad, uint8_t mad, uint8_t quality);
   void (*boostUpdate)(VNCFlarnCache *cache, uint32_t column, uint32_t row, const uint8_t *block,
                       uint8_t chroma, uint16_t sad, uint8_t mad, uint8_t quality);
   bool (*linkedEntry)(VNCFlarnCache *cache, uint32_t column, uint32_t row, VNCFlarnCacheHit *hit);
   /* Back-copy insertion: a linked block refreshes its entry, an unlinked one is inserted. */
   void (*insertOrRefresh)(VNCFlarnCache *cache, uint32_t column, uint32_t row,
                           const uint8_t *block);
   /*
    * Copies the entry into the block at dest and links the block; false for a bad index. dest
    * null: the block already holds the entry's pixels, only the links change.
    */
   bool (*replay)(VNCFlarnCache *cache, int32_t index, uint32_t column, uint32_t row,
                  uint8_t *dest);
   void (*insertWithoutKey)(VNCFlarnCache *cache, uint32_t column, uint32_t row,
                            const uint8_t *block);
   bool (*link)(VNCFlarnCache *cache, int32_t index, uint32_t column, uint32_t row);
   void (*unlink)(VNCFlarnCache *cache, uint32_t column, uint32_t row);
   /*
    * The cursor the check words carry: the clock hand of a single cache; for a first-level
    * cache the shared cache's cursor plus the count of blocks pending in this frame.
    */
   uint32_t (*cursor)(VNCFlarnCache *cache);
   void (*printStats)(VNCFlarnCache *cache);
   uint32_t (*entryCount)(VNCFlarnCache *cache);
   uint32_t (*indexBits)(VNCFlarnCache *cache);
   uint32_t (*pendingBits)(VNCFlarnCache *cache);
   bool (*isPending)(VNCFlarnCache *cache, int32_t index);
   /* The index that a value read from a stream names, or -1 when the cache refuses it. */
   int32_t (*checkIndex)(VNCFlarnCache *cache, bool pending, uint32_t value);
   bool (*neighbourProtected)(VNCFlarnCache *cache, uint32_t column, uint32_t row);
   bool (*isL1)(VNCFlarnCache *cache);
   void (*destroy)(VNCFlarnCache *cache);
   /*
    * Starts loading the pixels kept apart from the entry a lookup of hash compares first,
    * through the entry that a prefetchEntry of hash one step earlier brought in; a hint that
    * changes nothing. Null where an entry holds its pixels.
    */
   void (*prefetchPixels)(VNCFlarnCache *cache, uint64_t hash);
   /*
    * Starts loading the shared rows that the pixels kept apart for hash refer to, through the
    * pixels a prefetchPixels of hash one step earlier brought in; a hint that changes nothing.
    * Null where kept pixels refer to no shared rows.
    */
   void (*prefetchRows)(VNCFlarnCache *cache, uint64_t hash);
   /*
    * The stored fields of the first entry keyed hash, as a lookup's hit would give them, without
    * measuring a block against the entry's pixels or marking the entry used; changes nothing.
    * Null in a first-level cache.
    */
   bool (*peek)(VNCFlarnCache *cache, uint64_t hash, VNCFlarnCacheHit *hit);
} VNCFlarnCacheOps;

/* Every per-context cache starts with its operation table. */
struct VNCFlarnCache {
   const VNCFlarnCacheOps *ops;
};

/*
 * The block hash: XXH64 with seed 0x1113FCACCF0D over the block as 24 stripes of 32 bytes (per
 * plane, rows 0-1, 2-3, ..., 14-15), without the length term before the final avalanche.
 */
VLK_EXPORT uint64_t VNCFlarnCache_HashBlock(const uint8_t *block, int32_t stride,
                                            int32_t planeDistance);
/* The hashes of two blocks of the same geometry at once (hashes[0] of first), as the single hash. */
VLK_EXPORT void VNCFlarnCache_HashBlockPair(const uint8_t *first, const uint8_t *second,
                                            int32_t stride, int32_t planeDistance,
                                            uint64_t hashes[2]);
/*
 * Entries for a cache: count, or kib x 1024 / 768 when count is -1; at most 262144 below
 * protocol version 3 and 134217728 from it on.
 */
VLK_EXPORT uint32_t VNCFlarnCache_CalculateEntryCount(uint32_t version, int64_t kib, int64_t count);

VLK_EXPORT VNCFlarnCacheStorage *VNCFlarnCacheStorage_Create(uint32_t entryCount, bool noTable);
VLK_EXPORT void VNCFlarnCacheStorage_Destroy(VNCFlarnCacheStorage *storage);
/* Table capacity for a storage: the smallest power of two >= 2 x entries and >= 1024. */
VLK_EXPORT uint32_t VNCFlarnCacheStorage_TableCapacity(uint32_t entryCount);

/* A screen state of width x height pixels; sharedCache may be null. */
VLK_EXPORT VNCFlarnCacheScreenState *
VNCFlarnCacheScreenState_Create(VNCFlarnL2Cache *sharedCache, uint32_t entryCount, uint32_t width,
                                uint32_t height, int32_t planeStride, int32_t planeDistance);
/* New geometry; every block loses its link. */
VLK_EXPORT void VNCFlarnCacheScreenState_Resize(VNCFlarnCacheScreenState *state, uint32_t width,
                                                uint32_t height, int32_t planeStride,
                                                int32_t planeDistance);
/* With a shared cache the screen's follow-on list is first written back into it. */
VLK_EXPORT void VNCFlarnCacheScreenState_Destroy(VNCFlarnCacheScreenState *state,
                                                 VNCFlarnL2Cache *sharedCache,
                                                 uint32_t screenIndex);

/*
 * The private cache of one screen, over its own storage or, with a shared cache, borrowing the
 * shared cache's storage while registered as its only user. Null when the state has no entries.
 * noTable is 1 in the decoder, which never looks blocks up by hash.
 */
VLK_EXPORT VNCFlarnCache *VNCFlarnSingleCache_Create(bool noTable, uint8_t logFlag1,
                                                     uint8_t logFlag2,
                                                     VNCFlarnCacheScreenState *screenState,
                                                     VNCFlarnL2Cache *sharedCache);
/*
 * The encoder's private cache of one screen over its own keyed storage: it gives the answers of
 * VNCFlarnSingleCache_Create(false, ...) without a shared cache, but an exact entry (stored SAD
 * 0 under a key) keeps a check hash of its pixels instead of the pixels, and a lossy one keeps
 * them as a lossless record (a plane mostly of one value as that value and masks of the others),
 * of plane 0 and two values when planes 1 and 2 are each of one value. Lookups of exact entries
 * compare the check hash where the other form compares pixels; linkedEntry reports no entry for a
 * block linked to an exact entry; a replay of an exact entry into a block (dest not null) stops the
 * process, as the block to write is the source the caller already holds.
 */
VLK_EXPORT VNCFlarnCache *VNCFlarnSingleCache_CreateKeyed(uint8_t logFlag1, uint8_t logFlag2,
                                                          VNCFlarnCacheScreenState *screenState);
/*
 * The bytes a single cache holds beside its screen state (its storage unless borrowed): heap and
 * the zero pages of its per-entry tables, which take memory only where written.
 */
VLK_EXPORT uint64_t VNCFlarnSingleCache_GetHeapBytes(const VNCFlarnCache *cache);
/*
 * Bounds the pixel slots a keyed cache holds (at least 768 bytes; unbounded at creation). When a
 * lossy entry needs a slot beyond the budget, a clock over the entries holding pixels takes them
 * from one not used (looked up, linked, replayed, stored) since the clock last passed it. Such an
 * entry keeps its index, links, order and key, so the client's cache is modelled as before, but
 * leaves the lookup table until a block is stored into it again; linkedEntry meanwhile reports it
 * at quality 15, so that the caller codes the block again and refreshes the entry (boostUpdate)
 * as the client's back copy does, instead of inserting a new one. Every answer is that of an
 * unbounded cache while the budget holds every slot.
 */
VLK_EXPORT void VNCFlarnSingleCache_SetPixelBudget(VNCFlarnCache *cache, uint64_t bytes);
/* The entries whose pixels the budget took. */
VLK_EXPORT uint64_t VNCFlarnSingleCache_GetPixelDrops(const VNCFlarnCache *cache);

VLK_EXTERN_C_END
