// Inside the adaptive region encoder (type 3, "adaptive"): its record, which tests inspect.
//
// Per frame the encoder sends moved areas as CopyRect (blit detection), single-coloured blocks
// as fills, replays of the update cache, and the rest as JPEG or PNG tight rectangles at one of
// three quality levels chosen against the client's bandwidth; blocks sent below the best level
// are re-sent at it later (refinement) as the bandwidth allows.

#pragma once

#include "vncAgeMap.h"
#include "vncBitmask.h"
#include "vncBlitDetect.h"
#include "vncEncodeBuf.h"
#include "vncEncodeTightRect.h"
#include "vncHeatMap.h"
#include "vncRectQueue.h"
#include "vncRegionEncoder.h"
#include "vncTextMap.h"
#include "vncUpdateCache.h"

// Kinds of the region coder: the tight control bytes of JPEG and PNG data.
constexpr uint32_t kAdaptiveKindJpeg = 144;
constexpr uint32_t kAdaptiveKindLossless = 160;
constexpr int kAdaptiveLevels = 3;

struct VNCAdaptiveLevel {
   int32_t jpegQuality;
   int32_t pngLevel; // 0 fixed palette, 1 adaptive palette, 2 true colour
   float jpegShare;  // share of the area coded as JPEG
   float jpegRatio;  // JPEG bytes per source byte
   float pngRatio;   // lossless bytes per source byte
   float hotShare;   // share of the often-changing area coded as JPEG
};

struct VNCEncodeRegionAdaptive {
   VNCRegionEncoder head;
   VNCEncodeTightContext *tight;
   double frameTime;      // seconds, of the current frame
   VNCBitmask *dirtyMask; // blocks not sent yet
   float level;           // 0..2, used as its integer part
   uint32_t fillEncoding; // capability bit of the fills (7, 2, 3) or 0
   uint32_t mainEncoding; // capability bit of the JPEG rectangles (8, 3, 2)
   uint32_t pngVariant;   // 3 with TightPNGRect, else 0 (no lossless rectangles)
   VNCTextMap *textMap;
   VNCAgeMap *ageMap;
   VNCHeatMap *heatMap;
   VNCUpdateCache *updateCache; // or null
   VNCBitmask *scratchMask;
   VNCBitmask *refineMask; // blocks sent below the best level
   VNCAdaptiveLevel levels[kAdaptiveLevels];
   VNCEncodeBuf *output; // of the current call
   int32_t lastCoding;   // level of the last JPEG, 100 after lossless, 200 after a fill
   uint32_t frameCount;
   VNCBlitDetect *blitDetect; // or null
   uint64_t lastSequence;     // capture of the last frame coded, 0 when unknown
   uint8_t serverPushClient;
   uint8_t updateCacheActive;
   uint8_t classifyText;
   uint8_t solidFill;
   uint8_t splitTextImage;
   uint8_t pngRefine;
   uint8_t dirtyThisFrame;

   // Working state of a frame and masks reused across frames.
   uint32_t width;
   uint32_t height;
   const uint8_t *pixels; // the frame of the current call
   int32_t stride;
   bool activeRegionSent;
   VNCRectQueue *rectQueue;
   VNCBitmask *coldMask;
   VNCBitmask *jpegPart;
   VNCBitmask *losslessPart;
   VNCBitmask *work;
   VNCBitmask *solidMask;
};

// The estimated bytes of area pixels at level k.
uint32_t VNCEncodeRegionAdaptiveEstimate(const VNCEncodeRegionAdaptive *e, int k, uint32_t area);
