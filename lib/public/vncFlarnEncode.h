/*
 * The Flarn codec encoder: one VNCFlarnEncode context per slice (whole block rows) of a region.
 * Per frame the region encoder calls, for every slice, EncodeStart, EncodeDirty (the blocks that
 * changed), EncodeBoost (refinement of blocks that were sent lossy) and EncodeFinish; the calls of
 * one context run on one thread at a time, different slices may run on different threads. Each
 * of EncodeDirty and EncodeBoost appends one complete command stream (or nothing) to its output.
 *
 * The region owns its plane sets (three 8-bit planes each, planeDistance bytes apart, rows of
 * planeStride bytes, padded to whole 16x16 blocks) and the maps of VNCFlarnEncodeRegionState,
 * shared by its slices: each context writes only its own block rows of them. Sliced, it keeps
 * two sets: blits and motion predictions read the reference planes of other slices, which nobody
 * writes during a frame. Its only slice may code into one set in place (currentPlanes null).
 * Create, EncodeStart, EncodeFinish and Destroy run while no slice of the region is coding.
 *
 * The encoder keeps mirror copies of the decoder's per-slice state (command and small lists,
 * adaptive codes, quantiser state, motion vectors, palette, block caches), so a context lives as
 * long as the decoder's slice: it is re-created when the slices are rebuilt. Nothing here reports
 * an error: exhausted memory and internal contradictions stop the process.
 */
#pragma once

#include "vncBitmask.h"
#include "vncBlockMap.h"
#include "vncEncodeBuf.h"
#include "vncFlarnCache.h"
#include "vncPriorityMap.h"
#include "vncProbabilityMap.h"
#include "vncRegionEncoder.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCFlarnEncode VNCFlarnEncode;
typedef struct VNCFlarnEncodeShared VNCFlarnEncodeShared;

/* Negotiated capability bits the encoder reads. */
#define VNC_FLARN_CAP_SHARED_CACHE 0x1ull
#define VNC_FLARN_CAP_BYTE_DELTA 0x2ull
#define VNC_FLARN_CAP_MULTISLICE 0x4ull
#define VNC_FLARN_CAP_QUANT_DELTAS 0x8ull
#define VNC_FLARN_CAP_INTRA_MODE5 0x10ull
#define VNC_FLARN_CAP_BGR 0x800ull

#define VNC_FLARN_MAX_SLICES 4

/* The create record of one slice context. */
typedef struct VNCFlarnEncodeInit {
   const VNCRegionEncoderConfig *config; /* copied into the context */
   uint32_t sliceIndex;
   uint32_t sliceCount;
   int32_t left, top, right, bottom; /* the slice in the region's planes, pixels */
   int32_t minQp, maxQp;             /* 1..8 */
   int32_t protocolVersion;          /* 2 or 3 */
   uint64_t negotiatedFlags;         /* capability bits above */
   uint8_t *currentPlanes;           /* the region's two plane sets; currentPlanes null: the */
   uint8_t *referencePlanes;         /* slice codes into its one set in place */
   int32_t planeStride;
   int32_t planeDistance;
   uint32_t regionHeight; /* pixels */
   uint8_t singleCacheWhenOneSlice;
} VNCFlarnEncodeInit;

/*
 * The state shared by the slices of a region, for the region's whole size. The maps are 16-pixel
 * block maps; textFeatures starts with each block's own position (16 x column in bits 0-15,
 * 16 x row in bits 16-31), the others zeroed; the probability maps start at 0.25.
 */
typedef struct VNCFlarnEncodeRegionState {
   VNCWordMap *textSad;
   VNCByteMap *textMad;
   VNCUint64Map *textFeatures;
   VNCByteMap *qualityMap;
   VNCByteMap *priorityBytes;
   VNCBitmask *priorityMask;
   VNCBitmask *videoMask;
   VNCBitmask *boostMask;
   VNCProbabilityMap *changeProbability;
   VNCProbabilityMap *textProbability;
   uint64_t *blockHashes;        /* blockCols x blockRows, 0 = no hash */
   VNCFlarnEncodeShared *shared; /* palettes per slice index, learned estimators */
} VNCFlarnEncodeRegionState;

/* One slice's frame, filled by the region encoder before EncodeStart. */
typedef struct VNCFlarnEncodeFrameParams {
   const uint8_t *pixels; /* the region's first row of 32-bit pixels */
   int32_t pixelStride;   /* bytes */
   int32_t frameId;
   double now;            /* seconds */
   VNCBitmask *dirtyMask; /* the slice's dirty blocks */
   int32_t dirtyCount;
   int32_t byteBudget; /* bytes allowed for this slice this frame */
   uint8_t boostAllowed;
   uint8_t classifyAll;
   uint8_t anyDirty; /* some slice of the frame has dirty blocks */
   double lastDirtyTime;
   uint8_t loopFilter;
   uint8_t highChange;
   uint8_t videoMode;
} VNCFlarnEncodeFrameParams;

typedef struct VNCFlarnEncodeFrameResult {
   uint32_t boostPending; /* 0 or 1 */
   double boostTime;      /* seconds, when boostPending */
   uint32_t interCount;
   uint32_t intraCount;
   uint32_t skipOneCount;
} VNCFlarnEncodeFrameResult;

/*
 * The region state for a region of width x height pixels, with the shared tool state of up to
 * VNC_FLARN_MAX_SLICES slices; destroyed with VNCFlarnEncodeRegionState_Destroy (null ignored),
 * after every context of the region.
 */
VLK_EXPORT VNCFlarnEncodeRegionState *VNCFlarnEncodeRegionState_Create(uint32_t width,
                                                                       uint32_t height);
VLK_EXPORT void VNCFlarnEncodeRegionState_Destroy(VNCFlarnEncodeRegionState *state);

/*
 * A new slice context. screenCacheState null: no block cache. sharedCache: the connection's
 * second-level cache or null. now: seconds.
 */
VLK_EXPORT VNCFlarnEncode *VNCFlarnEncode_Create(VNCFlarnEncodeRegionState *regionState,
                                                 const VNCFlarnEncodeInit *init,
                                                 VNCFlarnCacheScreenState *screenCacheState,
                                                 VNCFlarnL2Cache *sharedCache, double now);
/* Binds the frame (params must stay valid until EncodeFinish); returns params->videoMode. */
VLK_EXPORT bool VNCFlarnEncode_EncodeStart(VNCFlarnEncode *ctx, VNCFlarnEncodeFrameParams *params);
/* Codes the slice's dirty blocks into output. */
VLK_EXPORT void VNCFlarnEncode_EncodeDirty(VNCFlarnEncode *ctx, VNCEncodeBuf *output);
/* Refines blocks that were sent lossy, as a second stream in output. */
VLK_EXPORT void VNCFlarnEncode_EncodeBoost(VNCFlarnEncode *ctx, VNCEncodeBuf *output);
/* The stream hash attached to the context (none ever is): null. */
VLK_EXPORT void *VNCFlarnEncode_ResetHash(VNCFlarnEncode *ctx);
/* Ends the frame: the planes swap roles and result tells whether a boost is due. */
VLK_EXPORT void VNCFlarnEncode_EncodeFinish(VNCFlarnEncode *ctx, VNCFlarnEncodeFrameResult *result);
/* Writes the current planes as "dumpDecoded-%04d.png" in the working directory. */
VLK_EXPORT void VNCFlarnEncode_SaveScreenshot(VNCFlarnEncode *ctx);
/* No command histogram is kept: null. */
VLK_EXPORT void *VNCFlarnEncode_GetCmdHistogramOverall(VNCFlarnEncode *ctx);
/* Synchronises the planes and frees the context; null is ignored. */
VLK_EXPORT void VNCFlarnEncode_Destroy(VNCFlarnEncode *ctx, double now);

VLK_EXTERN_C_END
