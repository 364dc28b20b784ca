/*
 * VNCUpdateCache: the server's book of the updates the client keeps in its cache slots, so that
 * content that comes back (a window switched back, a scrolled page, a dialog reopened) goes out
 * as an order to replay cached blocks instead of pixels. Per slot it keeps a copy of the pixels
 * until the update is sent, then a 64-bit digest and a weak hash (from the text map) per 16 x 16
 * block; per screen block, the slot that holds its content. The budget counts the client's copy
 * (width x height x 4 bytes per slot), not what the server keeps. The orders are UpdateCache
 * rectangles: Begin (a slot is filled, with the set of slots freed since the last Begin), End (the
 * blocks of the update), Replay and BackCopy.
 *
 * Flags: bit 2 enables the cache (required), bit 7 one search class and back-copies of transient
 * updates; flags2 bit 0: End rectangles cover the update's bounds instead of the whole screen.
 * Wire slot numbers are slot index + base and stay below 384, the size of the freed-slot set; an
 * update covers at most 4096 blocks. All calls of one cache on one thread; no lock.
 */
#pragma once

#include "vlkBase.h"
#include "vncRect.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCBitmask VNCBitmask;
typedef struct VNCEncodeBuf VNCEncodeBuf;
typedef struct VNCTextMap VNCTextMap;
typedef struct VNCUpdateCache VNCUpdateCache;

#define VNC_UPDATE_CACHE_ENABLED 0x04
#define VNC_UPDATE_CACHE_SINGLE_CLASS 0x80
#define VNC_UPDATE_CACHE_END_BOUNDS 0x01 /* in flags2 */

/* One update being cached: the caller fills the pixels and the block mask (see FillUpdate). */
typedef struct VNCUpdateCacheUpdate {
   uint8_t *pixels;  /* width x height pixels: block j of mask at ((16 j) mod width, */
   uint32_t stride;  /* 16 ((16 j) / width)); stride = width x 4 */
   VNCBitmask *mask; /* the update's blocks, screen coordinates */
} VNCUpdateCacheUpdate;

/*
 * Null when freedBits is below 2 or above 384, budgetKiB below 4096, slotCount below 2, base
 * negative, flags lack bit 2, or min(slotCount, 400) + base exceeds 384.
 */
VLK_EXPORT VNCUpdateCache *VNCUpdateCache_Create(VNCTextMap *textMap, const Rect *screen,
                                                 uint8_t flags, uint8_t flags2, uint32_t freedBits,
                                                 uint32_t budgetKiB, uint32_t slotCount,
                                                 int32_t base);
/* Null is ignored. */
VLK_EXPORT void VNCUpdateCache_Destroy(VNCUpdateCache *cache);
/*
 * Replays the dirty blocks that a slot holds (same weak hash, same pixels): Replay orders into
 * buf; the found blocks leave dirty and second; in third they are replaced by those of them in
 * the slot's back-copy set. pixels is the screen's frame.
 */
VLK_EXPORT void VNCUpdateCache_SearchAndUpdate(VNCUpdateCache *cache, VNCEncodeBuf *buf,
                                               const uint8_t *pixels, int32_t stride,
                                               VNCBitmask *dirty, VNCBitmask *second,
                                               VNCBitmask *third);
/*
 * A slot for a new update of width x height pixels (width a multiple of 16) after its Begin
 * order; null, and the caller sends the update uncached, when it covers more than 4096 blocks or
 * the budget cannot be met.
 */
VLK_EXPORT VNCUpdateCacheUpdate *VNCUpdateCache_AllocateUpdate(VNCUpdateCache *cache,
                                                               VNCEncodeBuf *buf, uint32_t width,
                                                               uint32_t height, bool transient,
                                                               uint8_t cls);
/* Sets the update's mask to mask and packs its blocks from the frame into the pixel copy. */
VLK_EXPORT void VNCUpdateCache_FillUpdate(VNCUpdateCache *cache, VNCUpdateCacheUpdate *update,
                                          const uint8_t *pixels, int32_t stride,
                                          const VNCBitmask *mask);
/*
 * The End order of an update whose pixels were sent; its blocks now replay from it, and its pixel
 * copy is given up (update->pixels becomes null).
 */
VLK_EXPORT void VNCUpdateCache_SendUpdate(VNCUpdateCache *cache, VNCEncodeBuf *buf, bool backCopy,
                                          VNCUpdateCacheUpdate *update);
/* Frees the update's pixels and hashes; the bytes freed. */
VLK_EXPORT uint32_t VNCUpdateCache_ReleaseUpdate(VNCUpdateCache *cache,
                                                 VNCUpdateCacheUpdate *update);
/* Advances the frame number when the newest slot belongs to this frame; the frame number. */
VLK_EXPORT uint32_t VNCUpdateCache_EndFrame(VNCUpdateCache *cache);
/* The masked blocks are no longer held by any slot, and no slot replays its copy of them. */
VLK_EXPORT void VNCUpdateCache_InvalidateRegion(VNCUpdateCache *cache, const VNCBitmask *mask);
/*
 * The masked blocks of the screen changed: no slot holds what they show now, but the slots keep
 * their copies, which replay when the content comes back.
 */
VLK_EXPORT void VNCUpdateCache_ForgetRegion(VNCUpdateCache *cache, const VNCBitmask *mask);
/* The blocks whose content a slot holds. */
VLK_EXPORT const VNCBitmask *VNCUpdateCache_GetActiveBitmask(const VNCUpdateCache *cache);
/* Debug check of the block map against the slots and mask; stops the process on a mismatch. */
VLK_EXPORT void VNCUpdateCache_Validate(const VNCUpdateCache *cache, const VNCBitmask *mask);

VLK_EXTERN_C_END
