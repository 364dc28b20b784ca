// Inside the software H.264 region encoder: its record and the rate-control pieces that run
// beside the library (refresh table, QP answers).

#pragma once

#include "vncAgeMap.h"
#include "vncBitmask.h"
#include "vncBlitDetect.h"
#include "vncFreqMap.h"
#include "vncLock.h"
#include "vncRegionEncoder.h"
#include "vncX264Ext.h"

#include <cstdint>
#include <vector>

constexpr int kH264MaxSlices = 4;

// The library's entry points that the encoder calls, bound at creation.
struct VNCH264Api {
   x264_t *(*open)(VNCX264Param *);
   int (*encode)(x264_t *, x264_nal_t **, int *, x264_picture_t *, x264_picture_t *);
   void (*close)(x264_t *);
   void (*pictureInit)(x264_picture_t *);
   int (*pictureAlloc)(x264_picture_t *, int, int, int);
   void (*pictureClean)(x264_picture_t *);
   void (*paramDefault)(VNCX264Param *);
};

struct VNCEncodeRegionH264 {
   VNCRegionEncoder head;

   // Input planes, replaced by the library's plane callback.
   uint32_t stride[3];
   uint8_t *plane[3];

   VNCBitmask *dirty; // changed since the last encoded frame
   VNCH264Api api;
   x264_t *x264;
   x264_picture_t picIn;
   x264_picture_t picOut;
   bool picAllocated;
   std::vector<uint8_t> mbInfo; // 1: unchanged, the library may skip it

   bool yuv444;
   bool fullRange;
   uint8_t fpsThreshold;
   uint8_t videoQpFloor;
   uint8_t dirtyQpFloor;
   uint8_t smallUpdateMBs;
   double interactiveWindow; // seconds

   bool qualityPending;
   bool resetPending;
   uint32_t screenNum;
   int32_t stuck; // boost frames in a row

   int32_t mbCols;
   int32_t mbRows;
   uint32_t evenWidth;
   uint32_t evenHeight;

   VNCX264BlitHint blitHint;  // of the frame being encoded
   VNCBlitDetect *blitDetect; // null without blit detection
   int32_t mbCount;
   uint8_t frameMaxQP; // of the last encoded frame
   int32_t dirtyMBs;

   // Rate control of the frame in progress.
   int32_t sliceChanged[kH264MaxSlices];
   uint32_t refreshMBs;
   int32_t sliceRefresh[kH264MaxSlices];
   int32_t targetMBs;
   int32_t sliceCoded[kH264MaxSlices];

   double createdAt;
   double frameStart;
   double lastDirtyTime;

   uint32_t frames;
   uint32_t boostFrames;
   uint32_t dirtyFrames;
   uint32_t bytes;
   uint32_t boostBytes;
   uint32_t dirtyBytes;

   int32_t budget;
   uint32_t currentQP;
   uint32_t maxHandedQP;
   int32_t sliceBytes[kH264MaxSlices];

   uint8_t qpMin;
   uint8_t qpMax;
   uint32_t clientTakesH264Rect;

   uint8_t qpLevel[4]; // level 0 the coarsest
   uint8_t ageLevel[4];

   VNCAgeMap *ageMap;
   double maxRate;
   VNCFreqMap *freqMap;

   VNCBitmask *frequent;
   VNCBitmask *refresh;
   VNCBitmask *scratch;
   VNCBitmask *notCoded;
   VNCBitmask *older[4];
   VNCBitmask *above[4];

   std::vector<uint8_t> mbQP; // written by the library
   std::vector<uint8_t> mbKind;
   std::vector<uint8_t> prevQP;

   VNCLock *lock;
   int32_t slices;
   bool libraryHeld;
   bool mp4Started;
};

// The refresh mask and count of a frame whose dirty MBs are in encoder->dirty (now in seconds).
void VNCEncodeRegionH264_CalculateRefreshTable(VNCEncodeRegionH264 *encoder, double now);

// The library's per-MB QP question (VNCX264GetQPFn).
int VNCEncodeH264RCgetQP(void *encoder, int sliceCount, int sliceIndex, int bitsSoFar, int mbIndex,
                         void *unused, int kind, const VNCX264SliceCounts *counts);
