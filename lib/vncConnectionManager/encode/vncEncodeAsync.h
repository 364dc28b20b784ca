/*
 * Asynchronous region encoding of one encoder: its set of region encoders (one per screen, made
 * through VNCRegionEncoder_Create from the encoder's configuration and the client's
 * capabilities), the update cache and the shared block cache sized for them, the capture type
 * they need, and the encoding of each mapped frame as one job per screen on the connection
 * manager's "vncConnectionMgr" pool. When the last job of a frame ends, its output becomes the
 * frame's one update and the frame is given back to the manager.
 *
 * Every operation expects the encoder's lock held, except the completion, which takes it on the
 * pool thread that finished last (or on the poll thread when a frame had no jobs).
 */
#pragma once

#include "vncConnectionManager.h"
#include "vncEncodeBuf.h"
#include "vncRegionEncoder.h"
#include "vncServerOS.h"

#include <stdint.h>

struct VNCEncoder;

struct VNCEncodeAsyncState;

constexpr uint32_t kVNCEncodeTimeHistory = 256;

/* One region encoder's job, reused every frame. */
struct VNCEncodeAsyncJob {
   struct VNCEncodeAsyncState *state;
   VNCRegionEncoder *regionEncoder;
   VNCRegionEncoderFrame frame;
   VNCEncodeBuf out;
   int32_t result;
   bool queued;
};

/* Per-screen history of milliseconds from the frame's capture to the end of its job. */
struct VNCEncodeTimeRing {
   int32_t ms[kVNCEncodeTimeHistory];
   uint32_t next;
   uint32_t start;
};

struct VNCEncodeAsyncState {
   struct VNCEncoder *encoder;
   bool frameHadImage;
   bool invalid;
   bool resizeRequested;
   bool destroyed;
   bool inMap;
   bool sharedCacheChanged;
   bool freshRegionEncoders;
   bool cmfHeadersSent;
   bool updateCacheInitPending;
   bool hwFailure; /* the NVIDIA encoders stay off at the next creation */
   bool captureValid;
   bool boostPending;
   int32_t count;
   uint32_t jobsQueued;
   uint32_t captureType;
   uint32_t captureValues[VNC_SERVEROS_MAX_SCREENS];
   double frameTimestamp;
   double latestCaptureTime;
   double lastUnmapTime;
   double boostTime;
   double lastSyncAnswer;
   VNCRegionEncoder *regionEncoders[VNC_SERVEROS_MAX_SCREENS];
   VNCBitmask *dirty[VNC_SERVEROS_MAX_SCREENS];
   /* A screen at the place and size of an earlier one (a cloned output): the earlier screen's
    * pictures cover it, so it is neither encoded nor given cache space. */
   bool clone[VNC_SERVEROS_MAX_SCREENS];
   VNCEncodeAsyncJob jobs[VNC_SERVEROS_MAX_SCREENS];
   int32_t threads[VNC_SERVEROS_MAX_SCREENS];
   uint32_t screenBytes[VNC_SERVEROS_MAX_SCREENS];
   VNCEncodeTimeRing encodeTimes[VNC_SERVEROS_MAX_SCREENS];
   VNCFlarnL2Cache *sharedCache;
   uint32_t sharedCacheFlags;
   /* What the region encoders were made with (the config records point at it). */
   VNCClientCapsRecord clientCaps;
   uint64_t createdSliceCaps;
   /* Negotiated update-cache settings (0 slots: none). */
   uint32_t cacheFlags;
   uint32_t cacheSlots;
   uint32_t cacheKB;
   /* Jobs of the frame in flight; the encoder's destruction waits for them. */
   void *inFlight;
};

/* The region encoders' dynamic configuration from the host's block. */
void VNCEncodeAsyncRegionDynamicConfig(const VNCHostDynamicConfig *host, VNCDynamicConfig *out);
/* The create record of screen i of the encoder (hardware-failure rule applied). */
void VNCEncodeAsyncBuildConfig(struct VNCEncoder *encoder, uint32_t screen,
                               VNCRegionEncoderConfig *config);

void VNCEncodeAsync_Init(struct VNCEncoder *encoder);
/* Waits for a frame in flight (call without the encoder's lock), then frees everything. */
void VNCEncodeAsync_WaitIdle(struct VNCEncoder *encoder);
void VNCEncodeAsync_Exit(struct VNCEncoder *encoder);
/* The region-encoder count, or the error handling's result when they cannot be made (0). */
int32_t VNCEncodeAsync_ValidateRegionEncoders(struct VNCEncoder *encoder);
void VNCEncodeAsync_InvalidateRegionEncoders(struct VNCEncoder *encoder);
void VNCEncodeAsync_ResizeResubscribeRegionEncoders(struct VNCEncoder *encoder);
bool VNCEncodeAsync_RegionEncodersInvalid(struct VNCEncoder *encoder);
bool VNCEncodeAsync_RegionEncodersWereDestroyed(struct VNCEncoder *encoder);
VNCRegionEncoder **VNCEncodeAsync_GetRegionEncoders(struct VNCEncoder *encoder);
int32_t VNCEncodeAsync_GetNumRegionEncoders(struct VNCEncoder *encoder);
uint32_t VNCEncodeAsync_GetRegionEncoderType(struct VNCEncoder *encoder);
/* Announcements due before a frame and every region encoder's preparation, into the main buffer. */
void VNCEncodeAsync_PrepareRegionEncoders(struct VNCEncoder *encoder);
/* 1 when the frame went to the pool (its completion sends and unmaps), 0 when nothing was due. */
int32_t VNCEncodeAsync_Encode(struct VNCEncoder *encoder);
void VNCEncodeAsync_SaveScreenshot(struct VNCEncoder *encoder);
/*
 * A capture-type request still pending after a topology change, answered at once: its type
 * (values into perScreenValues, 16, when given), or -1 when none is pending or the set was just
 * made again less than 0.25 s after the last such answer.
 */
int32_t VNCEncodeAsync_AnswerCaptureTypeNow(struct VNCEncoder *encoder, uint32_t *perScreenValues);
/* The milliseconds of screen's ring, oldest first, into out (room n); how many. The ring is
 * emptied (the statistics print takes them). */
uint32_t VNCEncodeAsync_TakeEncodeTimes(struct VNCEncoder *encoder, uint32_t screen, int32_t *out,
                                        uint32_t n);
