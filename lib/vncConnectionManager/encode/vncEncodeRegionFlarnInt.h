// Inside the Flarn region encoder (type 4, "FlarnCodec"): its record, which tests inspect.
//
// The encoder owns the screen-wide state of the codec (its plane sets, the region state, the
// block-cache screen state), cuts the screen into up to four slices of whole block rows with one
// codec context each, runs the slices of a frame on the display server's slice pool, and frames
// the result as FlarnCodecRect rectangles (kinds 0, 1, 3 and 4; the display server writes the
// others, see vncEncodeRegionTypes.h).

#pragma once

#include "vncBitmask.h"
#include "vncEncodeBuf.h"
#include "vncFlarnCache.h"
#include "vncFlarnEncode.h"
#include "vncRegionEncoder.h"
#include "vncThreadPool.h"

#include "userlock.h"

// The capabilities the agent offers: shared cache, delta, multislice, the two syntax options,
// dynamic slices, resize and the blue-green-red colour space.
constexpr uint64_t kFlarnOfferedCaps = 0xa3f;
constexpr uint64_t kFlarnCapDynamicSlices = 0x20;
constexpr uint64_t kFlarnCapResize = 0x200;
constexpr uint32_t kFlarnRectHeadBytes = 20;

struct VNCEncodeRegionFlarn;

// One slice's share of a multislice frame: its context and its private output.
struct VNCEncodeRegionFlarnWork {
   VNCFlarnEncode *ctx;
   VNCEncodeBuf buf;
};

struct VNCEncodeRegionFlarn {
   VNCRegionEncoder head;
   uint32_t width;
   uint32_t height;
   uint32_t blockCols;
   uint32_t blockRows;
   uint32_t planeStride;   // width rounded up to 16, then to 64
   uint32_t planeSize;     // planeStride x blockRows x 16
   uint8_t *planesA;       // three planes each, 3 x planeSize bytes
   uint8_t *planesB;       // null until the region is first coded in more than one slice
   uint64_t sliceSizeMean; // running mean of the frame-data header
   VNCBitmask *dirtyAccum; // dirty since the last encode
   double lastDirtyTime;
   double dirtyBlocksMean;
   double nonSkipShare;
   uint8_t highChange;
   uint8_t videoMode;
   uint32_t boostFrames;
   uint32_t dirtyFrames;
   uint32_t outputFrames;
   uint32_t encodeCalls;
   uint32_t bytesSent;
   uint32_t sliceTop[VNC_FLARN_MAX_SLICES]; // pixels
   uint32_t sliceHeight[VNC_FLARN_MAX_SLICES];
   VNCFlarnEncode *sliceCtx[VNC_FLARN_MAX_SLICES];
   VNCFlarnEncodeFrameResult sliceResult[VNC_FLARN_MAX_SLICES];
   uint32_t sliceCount;
   uint32_t maxSlices;
   double codedBlocksMean;
   uint32_t lastLowLoadFrame;
   uint32_t lastHighLoadFrame;
   double lastSliceChange;       // seconds
   VNCFlarnL2Cache *sharedCache; // borrowed from the display server, or null
   uint8_t streamStarted;
   uint8_t resized;
   int32_t protocolVersion; // 2 or 3
   uint64_t flarnCaps;      // negotiated
   int32_t minQp;
   int32_t maxQp;
   uint32_t cacheEntryCount;
   uint8_t singleCacheWhenOneSlice;
   uint8_t loopFilter;
   VNCEncodeBuf *output; // of the current call
   uint32_t rectStart;
   VNCThreadPool *slicePool; // the display server's, with multislice
   MXUserSemaphore *sliceSema;
   VNCFlarnEncodeRegionState *regionState;
   VNCFlarnCacheScreenState *screenState; // or null
   uint8_t buffersReady;                  // initUpdateCache has run
   VNCEncodeRegionFlarnWork work[VNC_FLARN_MAX_SLICES];
};

// The QP (1..8) whose JPEG quality is nearest to quality; ties go to the higher QP.
int32_t VNCEncodeRegionFlarnNearestQp(int32_t quality);
// The slice count a screen may use with multislice: one per 1920 x 1080 pixels, at most four
// and at most one per block row.
uint32_t VNCEncodeRegionFlarnMaxSlices(uint32_t width, uint32_t height);
// Top (pixels) of slice i of n over height pixels; slice n - 1 ends at height.
uint32_t VNCEncodeRegionFlarnSliceTop(uint32_t height, uint32_t i, uint32_t n);
