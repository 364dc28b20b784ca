/*
 * The shared second-level Flarn block cache of a connection (VNCFlarnL2Cache) and its
 * first-level front ends (one VNCFlarnL1Cache per slice of a screen).
 *
 * During a frame the slices insert blocks only into their first-level caches: the blocks stay
 * pending (index 0x80000000 | n for the n-th insertion of the frame) and every slice sees the same
 * second-level entries while the slices run in parallel. Once per frame, when no slice is coding,
 * VNCFlarnL2Cache_Commit copies the pending blocks into second-level entries chosen by a clock
 * over unreferenced entries, so that encoder and decoder assign the same entries. A single cache
 * (vncFlarnCache.h) may borrow the storage instead, but never next to first-level caches.
 *
 * Sizes come in bytes of 768-byte entries. Callers validate sizes from a peer first: a size
 * below one entry stops the process.
 */
#pragma once

#include "vncFlarnCache.h"

VLK_EXTERN_C_BEGIN

#define VNC_FLARN_L2_MAX_L1 64
#define VNC_FLARN_L2_MAX_ENTRIES 134217728u

typedef struct VNCFlarnL2CacheStats {
   uint64_t lookups;
   uint64_t hits;
   uint64_t inserts;
   uint64_t insertFailures;
   uint64_t replays;
   uint64_t boosts;
   uint64_t committed;
   uint64_t dropped;
   uint64_t evictions;
} VNCFlarnL2CacheStats;

/* The entries of a cache of that many bytes: bytes / 768, 134217728 above 0x17FFFFFFFF bytes.
 * Below 768 bytes the process stops. */
VLK_EXPORT uint32_t VNCFlarnL2Cache_EntryCountForBytes(uint64_t bytes);
/* A cache of VNCFlarnL2Cache_EntryCountForBytes(bytes) entries; caps is not used. */
VLK_EXPORT VNCFlarnL2Cache *VNCFlarnL2Cache_Create(uint64_t bytes, uint64_t caps, bool noTable);
/*
 * Changes the entry count; false when it stays the same. Shrinking moves referenced entries
 * from above the new count into free slots below it. No first-level cache may be registered.
 */
VLK_EXPORT bool VNCFlarnL2Cache_Resize(VNCFlarnL2Cache *cache, uint64_t bytes);
VLK_EXPORT uint64_t VNCFlarnL2Cache_GetCacheSize(const VNCFlarnL2Cache *cache);
VLK_EXPORT uint32_t VNCFlarnL2Cache_GetEntryCount(const VNCFlarnL2Cache *cache);
VLK_EXPORT void VNCFlarnL2Cache_SetLogFlags(VNCFlarnL2Cache *cache, uint8_t flag1, uint8_t flag2);
/* Places the pending blocks of every registered first-level cache; once per frame. */
VLK_EXPORT void VNCFlarnL2Cache_Commit(VNCFlarnL2Cache *cache);
VLK_EXPORT void VNCFlarnL2Cache_PrintStats(const VNCFlarnL2Cache *cache);
VLK_EXPORT void VNCFlarnL2Cache_GetStats(const VNCFlarnL2Cache *cache, VNCFlarnL2CacheStats *out);
/* Null is ignored. No per-context cache may still be registered. */
VLK_EXPORT void VNCFlarnL2Cache_Destroy(VNCFlarnL2Cache *cache);
/*
 * Lends the storage to a single cache (the only user while registered); clearCursor is
 * (cursor + entries / 2) mod entries.
 */
VLK_EXPORT void VNCFlarnL2Cache_RegisterSingleCache(VNCFlarnL2Cache *cache, VNCFlarnCache *single,
                                                    VNCFlarnCacheStorage **storage,
                                                    uint32_t *clearCursor);
VLK_EXPORT void VNCFlarnL2Cache_UnregisterSingleCache(VNCFlarnL2Cache *cache,
                                                      const VNCFlarnL2CacheStats *stats,
                                                      VNCFlarnCache *single);

/* How many first-level caches are registered, and whether a single cache is. */
VLK_EXPORT void VNCFlarnL2Cache_GetUsers(VNCFlarnL2Cache *cache, uint32_t *l1Count,
                                         bool *singleRegistered);

/*
 * The front end of the slice of blockRows block rows from firstBlockRow of a screen; registered
 * in the shared cache until its destroy operation runs.
 */
VLK_EXPORT VNCFlarnCache *VNCFlarnL1Cache_Create(VNCFlarnL2Cache *sharedCache,
                                                 uint32_t firstBlockRow, uint32_t blockRows,
                                                 uint32_t sliceIndex, uint32_t sliceCount,
                                                 VNCFlarnCacheScreenState *screenState);
VLK_EXPORT void VNCFlarnL1Cache_PrintStats(const VNCFlarnCache *cache);

VLK_EXTERN_C_END
