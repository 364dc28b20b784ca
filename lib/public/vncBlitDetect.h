/*
 * VNCBlitDetect: finds, between two frames of a whole screen, one displacement (a scroll or a
 * moved window) under which many of the changed 16 x 16 blocks of the new frame are exact copies
 * of the old one, and returns the vector with the mask of the blocks it explains. Region encoders
 * turn the result into copy rectangles before they code the rest.
 *
 * The previous frame is either the caller's (VNCBlitDetect_SearchPrevious: a capture that still
 * holds it) or the detector's own copy (the back buffer, made by the first VNCBlitDetect_Search
 * and dropped by the next VNCBlitDetect_SearchPrevious). The detector keeps the union of the
 * blocks changed since the previous frame (callers add each frame's changed blocks with
 * VNCBlitDetect_SetDirty before searching). Pixels are 32 bits; comparisons and sums use the
 * low 24 bits. A search picks up to 64 distinctive seed blocks of the new frame over the changed
 * area, slides a 16 x 16 window over the old frame inside the changed area (O(1) window sums and
 * row-weighted sums, presence filters of the seeds' hashes and keys), proposes up to four vectors
 * and verifies the best ones block by block. The encode manager's blit-search budget decides
 * whether a search may run at all (VNCEncodeManager_TryBlitSearch).
 *
 * A detector belongs to one encoder and is used on that encoder's thread. Allocation failure
 * stops the process; nothing else fails: a refused or skipped search yields no result.
 */
#pragma once

#include "vlkBase.h"
#include "vncRect.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCBitmask VNCBitmask;
typedef struct VNCBlitDetect VNCBlitDetect;

/*
 * A found displacement: the content of a block at (x, y) of mask was at (x + dx, y + dy) of the
 * previous frame; matched counts the blocks of mask. Owned by the detector, valid until its next
 * search.
 */
typedef struct VNCBlitDetectResult {
   int32_t dx;
   int32_t dy;
   int32_t matched;
   VNCBitmask *mask; /* 16-pixel blocks over the screen */
} VNCBlitDetectResult;

/*
 * A detector for a width x height screen. searchPolicy (seconds) and videoFlag go to the encode
 * manager's budget at each search (the video encoders pass videoFlag 1); timing turns on the
 * time measurement and one statistics warning per search. The first call, and the first one
 * after the budget refused one, only primes (no search); a made back buffer holds no frame and
 * every block counts as changed until then.
 */
VLK_EXPORT VNCBlitDetect *VNCBlitDetect_Create(uint32_t width, uint32_t height,
                                               int32_t searchPolicy, uint8_t videoFlag,
                                               uint8_t timing);
/* Null is ignored. */
VLK_EXPORT void VNCBlitDetect_Destroy(VNCBlitDetect *detector);
/* Thresholds of a result (defaults 20 matched blocks) and of a search (30 changed blocks). */
VLK_EXPORT void VNCBlitDetect_SetMinBlitThresholds(VNCBlitDetect *detector,
                                                   uint32_t minMatchedBlocks,
                                                   uint32_t minDirtyBlocks);
/* Adds mask (16-pixel blocks over the screen) to the blocks changed since the back buffer. */
VLK_EXPORT void VNCBlitDetect_SetDirty(VNCBlitDetect *detector, const VNCBitmask *mask);
/*
 * Searches the new frame (the whole screen, stride bytes per row) against the back buffer:
 * *result gets the best verified displacement, or null. Unless keepBackBuffer, the changed blocks
 * of the frame then go into the back buffer (VNCBlitDetect_Reset). Returns the detector.
 */
VLK_EXPORT VNCBlitDetect *VNCBlitDetect_Search(VNCBlitDetect *detector, const uint8_t *pixels,
                                               int32_t stride, VNCBlitDetectResult **result,
                                               bool keepBackBuffer);
/*
 * The same search against previous (previousStride bytes per row), the frame of the caller's
 * last search or priming call: what the client was sent, unchanged for the whole call. Null
 * previous: no search. Either way the changed set is cleared; the detector's own back buffer is
 * freed. Returns the detector.
 */
VLK_EXPORT VNCBlitDetect *VNCBlitDetect_SearchPrevious(VNCBlitDetect *detector,
                                                       const uint8_t *pixels, int32_t stride,
                                                       const uint8_t *previous,
                                                       int32_t previousStride,
                                                       VNCBlitDetectResult **result);
/* Copies the changed blocks of the frame into the back buffer and clears the changed set. */
VLK_EXPORT void VNCBlitDetect_Reset(VNCBlitDetect *detector, const uint8_t *pixels, int32_t stride);
/*
 * Clears from solidMask the blocks of mask, then sets in it every block of mask that is one
 * colour (24 bits) in the frame. Blocks reaching below height are skipped, and a run of blocks
 * reaching past width loses its last block. Both masks cover the same width x height screen.
 */
VLK_EXPORT void VNCBlitDetect_FindSolidRegions(const VNCBitmask *mask, uint32_t width,
                                               uint32_t height, VNCBitmask *solidMask,
                                               const uint8_t *pixels, int32_t stride);
/*
 * Debug view: copies rect of the last searched frame (which the back buffer holds after the
 * search) into buffer (its pixel (0, 0) is rect's top left), tinting the blocks of the last
 * result red and the squares of the last seeds green. Without a back buffer (searches against
 * the caller's frames) buffer is left as it is.
 */
VLK_EXPORT void VNCBlitDetect_Overlay(const VNCBlitDetect *detector, const Rect *rect,
                                      uint8_t *buffer, int32_t bufferStride);

VLK_EXTERN_C_END
