// The pixel-coding tools of the Flarn codec encoder: MMAP (median-predicted residuals), ICH
// (indexed colour), DCT (transform coding) and the boost tools (DELTA and MMAP_BOOST, DCT_BOOST).
// Each has a gather step that prices a block for the mode decision and fills its record, and an
// emit step that writes the command from the record and reconstructs the block in the current
// planes through the codec's shared reconstruction functions.
#pragma once

#include "vncFlarnEncodeInt.h"

#include <cstdint>

namespace flarnenc {

struct MmapRecord {
   int16_t residual[3][256];
   uint8_t reconstruction[3][256];
   uint32_t planeMask = 0;
   int32_t dx = 0;
   int32_t dy = 0;
   int32_t qp = 0;
   int32_t sum = 0;
};

struct IchUpdate {
   int32_t delta[3];
   uint32_t cell;
};

struct IchRecord {
   uint8_t reconstruction[3][256];
   uint16_t cells[256];
   uint16_t contexts[256]; // intra: each pixel's context list
   uint16_t changed[257];  // inter: changed pixel positions, ended by 256
   uint32_t changedCount = 0;
   IchUpdate updates[32];
   uint32_t updateCount = 0;
   uint32_t symbolCount = 0;
   int32_t dx = 0;
   int32_t dy = 0;
};

struct DctRecord {
   int32_t sad = 0;
   int32_t mode = 0;
   int32_t qpOffset = 0;
   int32_t dx = 0;
   int32_t dy = 0;
};

// The records of one block, filled by the gathers and read by the emitters.
struct ToolRecords {
   MmapRecord mmapIntra;
   MmapRecord mmapInter;
   IchRecord ichIntra;
   IchRecord ichInter;
   DctRecord dctIntra;
   DctRecord dctInter;
};

} // namespace flarnenc

// Set-up and shut-down of the tools' per-context state (learned tables are seeded from and merged
// back into the region's shared state).
void VNCFlarnEncodeInitTools(VNCFlarnEncode *ctx);
void VNCFlarnEncodeShutdownTools(VNCFlarnEncode *ctx);

// MMAP (vncFlarnEncodeMmap.cpp).
bool VNCFlarnEncodeGatherMMAPIntra(VNCFlarnEncode *ctx, flarnenc::MmapRecord *record,
                                   flarnenc::Candidate *candidate);
bool VNCFlarnEncodeEmitMMAPIntra(VNCFlarnEncode *ctx, const flarnenc::MmapRecord *record);
void VNCFlarnEncodeGatherMMAPInter(VNCFlarnEncode *ctx, int32_t dx, int32_t dy,
                                   flarnenc::MmapRecord *record, flarnenc::Candidate *candidate);
bool VNCFlarnEncodeEmitMMAPInter(VNCFlarnEncode *ctx, const flarnenc::MmapRecord *record);
// The residuals of the block buffer against a reference block at shifts of the given QP.
int32_t VNCFlarnEncodeMMAPComputeResiduals(const VNCFlarnEncode *ctx, const uint8_t *reference,
                                           int32_t qp, flarnenc::MmapRecord *record);

// ICH (vncFlarnEncodeIch.cpp).
bool VNCFlarnEncodeGatherICHIntra(VNCFlarnEncode *ctx, flarnenc::IchRecord *record,
                                  flarnenc::Candidate *candidate);
void VNCFlarnEncodeEmitICHIntra(VNCFlarnEncode *ctx, const flarnenc::IchRecord *record);
bool VNCFlarnEncodeGatherICHInter(VNCFlarnEncode *ctx, int32_t mvX, int32_t mvY, int32_t sad,
                                  flarnenc::IchRecord *record, flarnenc::Candidate *candidate);
void VNCFlarnEncodeEmitICHInter(VNCFlarnEncode *ctx, const flarnenc::IchRecord *record);
// Lossless forms of the two gathers, for the same emitters: every pixel keeps its exact colour
// (colour updates set each touched cell to the block's colour in it; ICH_INTER codes every pixel
// that differs from the reference). False, no candidate, when two colours of the block share a
// cell, more than 32 cells need an update, or too many pixels changed.
bool VNCFlarnEncodeGatherICHIntraExact(VNCFlarnEncode *ctx, flarnenc::IchRecord *record,
                                       flarnenc::Candidate *candidate);
bool VNCFlarnEncodeGatherICHInterExact(VNCFlarnEncode *ctx, int32_t mvX, int32_t mvY,
                                       flarnenc::IchRecord *record, flarnenc::Candidate *candidate);

// DCT (vncFlarnEncodeDct.cpp). chromaMode is the block's boost type (1, 2, 3).
void VNCFlarnEncodeGatherDCTIntra(VNCFlarnEncode *ctx, flarnenc::DctRecord *record,
                                  flarnenc::Candidate *candidate);
bool VNCFlarnEncodeEmitDCTIntra(VNCFlarnEncode *ctx, const flarnenc::DctRecord *record,
                                int32_t chromaMode, bool *cacheable);
void VNCFlarnEncodeGatherDCTInter(VNCFlarnEncode *ctx, int32_t mvX, int32_t mvY, int32_t sad,
                                  flarnenc::DctRecord *record, flarnenc::Candidate *candidate);
bool VNCFlarnEncodeEmitDCTInter(VNCFlarnEncode *ctx, const flarnenc::DctRecord *record,
                                int32_t chromaMode, bool *cacheable);
void VNCFlarnEncodeEncodeDCTBoost(VNCFlarnEncode *ctx, int32_t chromaMode);

// Boost tools (vncFlarnEncodeDelta.cpp) and the boost pass (vncFlarnEncodeBoost.cpp).
void VNCFlarnEncodeEncodeDeltaBoost(VNCFlarnEncode *ctx, int32_t sad, int32_t mad);
