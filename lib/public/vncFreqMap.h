/*
 * VNCFreqMap: how many frames touched each 16 x 16 block within a sliding window of time, one
 * byte per block. The window is counted in ticks of 1/64 second (tot_frames); once full it stays
 * between 64 and 128 ticks, the counts ageing by halving. A block's rate is
 * count * 64 / tot_frames frames per second. The counting and decay routines are chosen at
 * creation from the processor's features; the C and vector forms give the same results. No lock.
 */
#pragma once

#include "vncBitmask.h"

VLK_EXTERN_C_BEGIN

struct VNCFreqMap;
typedef void (*VNCFreqMapNoteFn)(struct VNCFreqMap *map, const VNCBitmask *mask);
typedef void (*VNCFreqMapDecayFn)(struct VNCFreqMap *map, double now);

typedef struct VNCFreqMap {
   uint32_t block_width;  /* ceil(width / 16) */
   uint32_t block_height; /* ceil(height / 16) */
   double clock_start;    /* seconds up to which whole ticks are in the window */
   uint8_t tot_frames;    /* window length in ticks of 1/64 second */
   uint8_t max_block_frames;
   uint8_t dirty;
   uint8_t ownsStorage; /* the map was allocated by Create or InitWithPtr(null) */
   VNCFreqMapNoteFn noteBitmask;
   VNCFreqMapDecayFn decay;
   uint8_t *block_frames; /* block_width per row */
} VNCFreqMap;

/* Bytes of a map with its counts. */
VLK_EXPORT uint32_t VNCFreqMap_CalculateFreqMapSize(uint32_t width, uint32_t height);
/* A new map with zero counts. */
VLK_EXPORT VNCFreqMap *VNCFreqMap_Create(uint32_t width, uint32_t height, double clockStart);
/* A new map whose counts live in the caller's buffer (not freed by Destroy). */
VLK_EXPORT VNCFreqMap *VNCFreqMap_CreateWithMapBuffer(uint32_t width, uint32_t height,
                                                      uint8_t *counts, double clockStart);
/*
 * Lays a map out in the caller's block of size bytes, which must equal
 * VNCFreqMap_CalculateFreqMapSize (else the process stops); a null block is allocated.
 */
VLK_EXPORT VNCFreqMap *VNCFreqMap_InitWithPtr(void *block, uint32_t size, uint32_t width,
                                              uint32_t height, double clockStart);
/* Frees a map that was allocated; null is ignored. */
VLK_EXPORT void VNCFreqMap_Destroy(VNCFreqMap *map);
/* Copies counts, clock, counters and routines (same geometry). */
VLK_EXPORT void VNCFreqMap_Copy(VNCFreqMap *dst, const VNCFreqMap *src);
/* memcmp-style comparison of the counts. */
VLK_EXPORT int VNCFreqMap_CompareMap(const VNCFreqMap *a, const VNCFreqMap *b);
/* Counts one more frame for the blocks set in mask. */
VLK_EXPORT void VNCFreqMap_NoteDirty(VNCFreqMap *map, const VNCBitmask *mask);
/* Moves the window to now (seconds), ageing the counts. */
VLK_EXPORT void VNCFreqMap_NoteTime(VNCFreqMap *map, double now);
/* NoteTime with the system timer, then NoteDirty. */
VLK_EXPORT void VNCFreqMap_NoteTimeAndDirty(VNCFreqMap *map, const VNCBitmask *mask);
/* Counts 0, tot_frames 1, max_block_frames 0. */
VLK_EXPORT void VNCFreqMap_Reset(VNCFreqMap *map);
VLK_EXPORT double VNCFreqMap_GetClock(const VNCFreqMap *map);
VLK_EXPORT void VNCFreqMap_SetClock(VNCFreqMap *map, double seconds);
VLK_EXPORT uint8_t *VNCFreqMap_GetBlockFrames(VNCFreqMap *map);
VLK_EXPORT uint32_t VNCFreqMap_GetBlockWidth(const VNCFreqMap *map);
VLK_EXPORT uint32_t VNCFreqMap_GetBlockHeight(const VNCFreqMap *map);
VLK_EXPORT uint32_t VNCFreqMap_GetBlockFramesSize(const VNCFreqMap *map);
VLK_EXPORT uint8_t VNCFreqMap_GetMaxBlockFrames(const VNCFreqMap *map);
VLK_EXPORT void VNCFreqMap_SetMaxBlockFrames(VNCFreqMap *map, uint8_t value);
VLK_EXPORT void VNCFreqMap_SetTotFrames(VNCFreqMap *map, uint8_t value);
/* The highest rate: max_block_frames * 64 / tot_frames. */
VLK_EXPORT double VNCFreqMap_GetMaxFPS(const VNCFreqMap *map);
/* Clears mask and sets the blocks whose rate is above (at most) fps. */
VLK_EXPORT void VNCFreqMap_GetBitmaskAboveFPS(const VNCFreqMap *map, VNCBitmask *mask, double fps);
VLK_EXPORT void VNCFreqMap_GetBitmaskLessEqualFPS(const VNCFreqMap *map, VNCBitmask *mask,
                                                  double fps);
/* The same with fps = the highest rate * ratio. */
VLK_EXPORT void VNCFreqMap_GetBitmaskAboveRatio(const VNCFreqMap *map, VNCBitmask *mask,
                                                double ratio);
VLK_EXPORT void VNCFreqMap_GetBitmaskLessEqualRatio(const VNCFreqMap *map, VNCBitmask *mask,
                                                    double ratio);
/*
 * GetBitmaskAboveRatio that also counts the set blocks: after every groupRows block rows (and
 * after a last partial group) the running count is appended to groupCounts, which needs room for
 * ceil(block_height / groupRows) entries; *total receives the final count.
 */
VLK_EXPORT void VNCFreqMap_GetBitmaskAboveRatioWithSkiplist(const VNCFreqMap *map, VNCBitmask *mask,
                                                            uint32_t *total, uint32_t groupRows,
                                                            uint32_t *groupCounts, double ratio);
/*
 * Draws each block's count as two digits over a 32-bit image: pixels points at rect's top-left
 * pixel, stride bytes per row.
 */
VLK_EXPORT void VNCFreqMap_DebugOverlay(const VNCFreqMap *map, const Rect *rect, int32_t unused1,
                                        int32_t unused2, uint8_t *pixels, int32_t stride);

/* The routines: zeroing the counts (counters 1 and 0), counting and decay in C and vector form. */
VLK_EXPORT void VNCFrequencyMap_Init(VNCFreqMap *map);
VLK_EXPORT void VNCFrequencyMap_NoteBitmask_C(VNCFreqMap *map, const VNCBitmask *mask);
VLK_EXPORT void VNCFrequencyMap_NoteBitmask_SSE41(VNCFreqMap *map, const VNCBitmask *mask);
VLK_EXPORT void VNCFrequencyMap_Decay_C(VNCFreqMap *map, double now);
VLK_EXPORT void VNCFrequencyMap_Decay_SSE2(VNCFreqMap *map, double now);

VLK_EXTERN_C_END
