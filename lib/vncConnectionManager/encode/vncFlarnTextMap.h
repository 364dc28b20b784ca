// VNCFlarnTextMap: the content analyser of one slice of the Flarn codec encoder. Once per frame it
// measures the slice's dirty blocks on the first plane (texture shares, range, text decision, one
// feature point per block), matches this frame's feature points against the previous frame's to
// propose up to a few motion vectors for the blit search, and keeps per block the SAD and MAD of
// its last coding so that a blit can be checked for plausibility.
//
// The region's SAD, MAD and feature maps are shared by the slices of a region: during a frame a
// slice writes only its own work copies, and VNCFlarnTextMap_EndFrame publishes them into its rows
// of the region maps. EndFrame runs (from VNCFlarnEncode_EncodeFinish) only while no slice of the
// region is coding, so a blit check of any slice reads the previous frame's values: the maps are
// double buffered per frame and the output does not depend on the order in which slices run.
//
// Feature values: x (s16, bits 0-15) and y (s16, bits 16-31) of the point in region pixels, the
// 32-bit key of its 2x2 patch above (VNCTextFeaturePoint.key); 0 is "no feature".
#pragma once

#include "vncBitmask.h"
#include "vncBlockMap.h"

#include <cstdint>

struct VNCFlarnTextMap;

VNCFlarnTextMap *VNCFlarnTextMap_Create(uint32_t width, uint32_t height, uint32_t sliceTop,
                                        uint32_t screenHeight, VNCWordMap *regionSad,
                                        VNCByteMap *regionMad, VNCUint64Map *regionFeatures);
void VNCFlarnTextMap_Destroy(VNCFlarnTextMap *map);
VNCBitmask *VNCFlarnTextMap_GetTextBitmask(VNCFlarnTextMap *map);
// The block's metrics word split into sharp and flat share, and its raw grey-level range.
void VNCFlarnTextMap_GetMetrics(const VNCFlarnTextMap *map, uint32_t column, uint32_t row,
                                uint32_t *sharpShare, uint32_t *flatShare, int32_t *range);
// The metrics word (flat share << 8 | sharp share) of a block.
uint16_t VNCFlarnTextMap_GetMetricsWord(const VNCFlarnTextMap *map, uint32_t column, uint32_t row);
// The current frame's first plane, a block row at a time: row(opaque, r) is the first pixel of
// the slice's block row r, whose pixel rows lie stride bytes apart. The classification asks for
// every row holding a dirty block (all rows at the first frame), in increasing order; the blit
// checks of the coding that follows ask for the row of the block they check.
struct VNCFlarnTextMapRows {
   const uint8_t *(*row)(void *opaque, uint32_t blockRow);
   void *opaque;
   int32_t stride;
};

// Classifies the frame's dirty blocks and writes up to maxCandidates candidate vectors (old
// position minus new); returns their count. rows serves the blit checks until EndFrame.
int32_t VNCFlarnTextMap_ClassifyRegionGetCandidateMV(
    VNCFlarnTextMap *map, const VNCFlarnTextMapRows *rows, const VNCBitmask *dirtyMask,
    uint32_t dirtyCount, bool trackFeatures, int16_t *candX, int16_t *candY, int32_t maxCandidates);
void VNCFlarnTextMap_UpdateDirtyBlockSADMAD(VNCFlarnTextMap *map, uint32_t blockIndex, uint16_t sad,
                                            uint8_t mad);
void VNCFlarnTextMap_UpdateBoostBlockSADMAD(VNCFlarnTextMap *map, uint32_t column, uint32_t row,
                                            uint16_t sad, uint8_t mad);
// Whether a blit of block (column, row) from (dx, dy) in the previous frame, leaving mad and sad,
// is plausible. The displaced block must lie inside the region.
bool VNCFlarnTextMap_CheckBlitFeature(const VNCFlarnTextMap *map, int32_t dx, int32_t dy,
                                      uint32_t column, uint32_t row, uint32_t mad, uint32_t sad);
void VNCFlarnTextMap_EndFrame(VNCFlarnTextMap *map);
