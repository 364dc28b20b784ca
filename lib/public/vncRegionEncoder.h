/*
 * The region-encoder framework: a region encoder turns the frames of one screen of a connection
 * into protocol rectangles. The display server fills one VNCRegionEncoderConfig per screen,
 * creates the screen's encoder with VNCRegionEncoder_Create (which picks the encoder type from the
 * client's capabilities and the dynamic configuration), drives it through the VNCRegionEncoder_*
 * wrappers only, and destroys it when the connection or the screen layout goes.
 *
 * Every encoder object starts with a VNCRegionEncoder head, whose creator calls
 * VNCRegionEncoderInit first and installs the type's operations; encode and destroy are never
 * null. Log lines carry the prefix "VNCENCODE <id> RegEnc: ".
 *
 * Create and Destroy run on the connection's encode thread; Encode of one encoder runs on one
 * thread at a time, different encoders of a connection at the same time.
 */
#pragma once

#include "vlkBase.h"
#include "vncRect.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCBitmask VNCBitmask;
typedef struct VNCEncodeBuf VNCEncodeBuf;
typedef struct VNCFlarnL2Cache VNCFlarnL2Cache;
typedef struct VNCThreadPool VNCThreadPool;

/* The quality record of the dynamic configuration; 255 in a byte means "not configured". */
typedef struct VNCEncoderQuality {
   uint8_t qualityLevel;   /* 1..5 */
   uint8_t jpegQualityMin; /* also the source of the Flarn codec's maximum QP */
   uint8_t jpegQualityMid;
   uint8_t jpegQualityMax; /* also the source of the Flarn codec's minimum QP */
   uint8_t flarnMinQp;
   uint8_t flarnMaxQp;
   uint8_t flarnVideoQpFloor;
   int8_t blitSearchPolicy; /* seconds, see VNCEncodeManager_TryBlitSearch */
   uint8_t videoQpMin;
   uint8_t videoQpMax;
   uint8_t h264QpLevels[4]; /* defaults 28, 24, 18, 8 */
} VNCEncoderQuality;

/* Settings of the NVIDIA hardware encoders (their clamps are the encoder's). */
typedef struct VNCNvEncSettings {
   uint32_t frameRate;        /* frames per second of the encode session */
   uint32_t initialBandwidth; /* bytes per second when the session opens */
   uint32_t vbvLengthMs;      /* 0: the preset's VBV buffer */
   int32_t qualityBoostQpStep; /* a negative QP change of the quality boost */
   uint8_t checkGpuCapacity;
   uint8_t allowOddSizes;
   uint8_t qpMax;        /* hardware QP maximum */
   uint8_t firstQpLevel; /* first per-macroblock QP of custom rate control */
   int8_t qpMin;
   uint8_t bandwidthSaving;
   uint8_t customRateControl;
   uint8_t useQualityPreset; /* the second preset instead of the first */
   int32_t mbQualityCost;
   int32_t bandwidthTargetPct;
   int32_t highFrameRateThreshold; /* frames per second */
   int32_t highFrameRateQpDelta;
   int32_t maxRefFrames; /* with a client that takes several references */
   int32_t idleMinQp;
   int32_t qualityBoostDelayMs;
   int32_t capacityCheckIntervalMs; /* 0: no periodic capacity check */
   uint8_t capsDumpLevel;           /* 9 and above: the capability dump */
} VNCNvEncSettings;
/* Settings of the software video encoders and the switching encoder. */
typedef struct VNCVideoEncoderSettings {
   uint32_t idrIntervalFrames;   /* 0: no periodic IDR; else clamped to 300..108000 */
   uint32_t interactiveWindowMs; /* boost frames pause this long after user input */
   uint8_t h264QpMax;            /* above 51 counts as 51; h264QpLevels[3] is the minimum */
   uint8_t ageLevels[4];         /* tenths of a second before a quality step; 1..50 */
   uint8_t fpsThreshold;         /* blocks changing faster count as video; 1..60 */
   uint8_t videoQpFloor;
   uint8_t dirtyQpFloor;
   uint8_t smallUpdateMBs; /* updates of at most this many macroblocks go out at the best level */
   uint8_t maxThreads;     /* encoder threads (slices) */
   uint8_t disableDeblocking;
   uint8_t disableDeblockingOnRefresh;
   uint8_t allowMP4;     /* the H264MP4Rect form when the client lacks H264Rect */
   uint8_t fullRange;    /* full-range BT.709 when the client supports it */
   uint8_t fullRange420; /* ... also for 4:2:0 */
   uint8_t blitDetect;
   uint8_t dumpBitstream; /* the debug dumps open nothing in this build */
   uint8_t dumpYUV;
   uint8_t dumpBGRA;
   uint8_t sessionStats; /* the per-session statistics line at destruction */
} VNCVideoEncoderSettings;

/* The display server's run-time encoder settings, copied whole into every create record. */
typedef struct VNCDynamicConfig {
   uint32_t flarnMaxVersion; /* highest Flarn codec protocol version this side may use */
   uint8_t allowFlarnCodec;
   uint8_t allowAdaptive;
   uint8_t adaptiveSplit;
   uint8_t adaptiveClassifyText;
   uint8_t allowH264;
   uint8_t allowH264YUV444;
   uint8_t allowHEVC;
   uint8_t allowHEVCYUV444;
   uint8_t allowAV1;
   uint8_t allowAV1YUV444;
   uint8_t allowSwitch;
   uint8_t switchQuality[2]; /* defaults 24 and 18 */
   uint8_t allowSoftwareH264;
   uint8_t allowSoftwareHEVC;
   uint8_t allowNvidiaH264;
   uint8_t allowNvidiaHEVC;
   uint8_t allowNvidiaAV1;
   uint8_t allowIntelH264;
   uint8_t allowIntelHEVC;
   uint8_t allowIntelAV1;
   uint8_t nrHWEncoders; /* screens of a connection that may use a hardware encoder; 0: all */
   uint8_t adaptiveSolidFill;
   uint8_t adaptiveBlitDetect;
   uint8_t useUpdateCache;
   uint8_t alwaysLossless; /* with buildToLossless: no video encoder, the Flarn codec in BGR */
   uint8_t buildToLossless;
   VNCEncoderQuality quality;
   uint8_t watermark;
   uint8_t blitTiming;
   uint8_t frameTimingLog; /* the FrameGap and EncodeTime log lines */
   uint8_t flarnCacheLogFlag;
   uint8_t encoderLogLevel; /* above 2: each frame logs its byte budget */
   uint8_t allowFlarnDynamicSlices;
   uint8_t allowFlarnMultislice;
   uint8_t allowFlarnSharedCache;
   int8_t flarnCacheLogFlag2;
   uint64_t flarnDisabledCaps;
   int32_t flarnDeadZoneWidth; /* -1 when not configured */
   uint8_t allowFlarnDespiteLossless;
   uint8_t flarnRequireBGR;
   uint8_t flarnFullChroma;
   uint8_t flarnAllowICH;
   uint8_t flarnAllowSkipOne;
   VNCNvEncSettings nvenc;
   VNCVideoEncoderSettings video;
} VNCDynamicConfig;

/* The connection's static encoder settings. */
typedef struct VNCStaticEncoderSettings {
   uint8_t updateCacheDisabled;
} VNCStaticEncoderSettings;

/* What the client announced: a mask over the capability bits of the encodings (vncProtocol.h). */
typedef struct VNCClientCapsRecord {
   uint64_t encodingCaps;
} VNCClientCapsRecord;

/* The create record (logged as "regEncConfig"). */
typedef struct VNCRegionEncoderConfig {
   uint32_t id; /* the connection's encoder id */
   uint32_t screenIndex;
   uint32_t numScreens;
   Rect rect; /* the screen in the connection's virtual desktop */
   uint8_t hdrEnabled;
   VNCStaticEncoderSettings staticSettings;
   VNCDynamicConfig dynamicConfig;
   const VNCClientCapsRecord *clientCaps;
   uint8_t clientTightOptions;
   uint8_t clientSupportsH264YUV444;
   uint8_t clientSupportsHEVC;
   uint8_t clientSupportsHEVCYUV444;
   uint8_t clientSupportsHEVC10Bit444;
   uint8_t clientSupportsAV1;
   uint8_t clientSupportsAV1YUV444;
   uint8_t clientSupportsSwitch;
   uint8_t clientSupportsFullRange;
   uint8_t clientSupportsH264MultiSlice;
   uint8_t clientSupportsMultiRef; /* the client decodes pictures with several references */
   uint8_t excludeStartup; /* no startup encoder for this screen */
   uint8_t clientFlarnPrimary;   /* the client asks for the Flarn codec as its primary encoding */
   uint8_t flarnNoLongerPrimary; /* that request is overruled */
   uint64_t clientFlarnVersions; /* bit 5: version 2, bit 15: version 3 */
   uint64_t clientFlarnCaps;
   VNCThreadPool *sliceThreadPool; /* or null */
   double startTime;               /* the connection's start, seconds on the system timer */
} VNCRegionEncoderConfig;

/* The display server's frame record for one frame of a screen. */
typedef struct VNCRegionEncoderFrame {
   uint8_t *pixels; /* 32-bit pixels of the screen; capture type 1: the GL texture name */
   int32_t stride;  /* bytes per row; capture type 1: the GL texture target */
   int32_t frameId; /* negative when none */
   VNCBitmask *dirtyMask;
   uint8_t classifyAll; /* classify every block again, not only the dirty ones */
   double bandwidth;    /* bytes per second */
   double captureTime;  /* seconds on the system timer */
   uint32_t byteBudget; /* bytes allowed for this frame; 0: no budget */
   struct VNCServerLinuxGLCtx *glContext; /* capture type 1: the context sharing the texture */
   const struct VNCFreqMap *freqMap;      /* the display server's change rates, or null */
   /* Capture type 0 with previous frames on: sequence counts the captures that changed the
      screen (else 0; equal numbers are equal pictures), previous is the picture numbered
      sequence - 1 (whole, stride bytes per row, unchanged during the call) or null. */
   const uint8_t *previous;
   uint64_t sequence;
} VNCRegionEncoderFrame;

/* Encoder types; VNCRegionEncoder_GetTypeName names them. */
typedef enum VNCRegionEncoderType {
   VNC_REGENC_NONE = 0,
   VNC_REGENC_STARTUP = 1,
   VNC_REGENC_STATIC = 2,
   VNC_REGENC_ADAPTIVE = 3,
   VNC_REGENC_FLARN = 4,
   VNC_REGENC_H264_420 = 5,
   VNC_REGENC_H264_444 = 6,
   VNC_REGENC_HEVC_420 = 7,
   VNC_REGENC_HEVC_444 = 8,
   VNC_REGENC_NVENC_H264_420 = 9,
   VNC_REGENC_NVENC_H264_444 = 10,
   VNC_REGENC_NVENC_HEVC_420 = 11,
   VNC_REGENC_NVENC_HEVC_444 = 12,
   VNC_REGENC_NVENC_HEVC_HDR_420 = 13,
   VNC_REGENC_NVENC_HEVC_HDR_444 = 14,
   VNC_REGENC_NVENC_AV1_420 = 15,
   VNC_REGENC_NVENC_AV1_444 = 16,
   VNC_REGENC_NVENC_AV1_HDR_420 = 17,
   VNC_REGENC_NVENC_AV1_HDR_444 = 18,
   VNC_REGENC_SWITCH_TEXT = 19,
   VNC_REGENC_SWITCH_VIDEO = 20,
   VNC_REGENC_INTEL_FIRST = 21, /* 21..32: Intel H.264, HEVC, AV1 (SW/HW, 4:2:0/4:4:4) */
   VNC_REGENC_MAX_TYPE = 32,
} VNCRegionEncoderType;

/* What encodeState asks of the display server after a frame. */
#define VNC_REGENC_STATE_IDLE 0   /* nothing pending */
#define VNC_REGENC_STATE_REDO 1   /* encode again at once */
#define VNC_REGENC_STATE_REFINE 2 /* a refinement pass at stateTime */

/* The encoder types the choice may use. */
typedef struct VNCRegionEncoderCaps {
   uint8_t nvidiaAV1;
   uint8_t nvidiaHEVC;
   uint8_t nvidiaH264;
   uint8_t intelAV1;
   uint8_t intelHEVC;
   uint8_t intelH264;
   uint8_t softwareHEVC;
   uint8_t softwareH264;
} VNCRegionEncoderCaps;

/* Selection flags, packed in one integer beside the caps. */
#define VNC_REGENC_SELECT_SWITCH(flags) ((uint8_t)((flags)&0xff))
#define VNC_REGENC_SELECT_FLARN(flags) ((uint8_t)(((flags) >> 8) & 0xff))
#define VNC_REGENC_SELECT_ADAPTIVE(flags) ((uint8_t)(((flags) >> 16) & 0xff))
#define VNC_REGENC_SELECT_FLAGS(useSwitch, flarnAllowed, adaptiveAllowed)                          \
   ((uint32_t)(uint8_t)(useSwitch) | (uint32_t)(uint8_t)(flarnAllowed) << 8 |                      \
    (uint32_t)(uint8_t)(adaptiveAllowed) << 16)

/* A hardware encoder's capabilities (the NVIDIA query fills it; the Intel one has the same form).
 */
typedef struct VNCNvEncHWCaps {
   uint8_t h264TenBit;
   uint8_t h264YUV444;
   uint8_t hevcTenBit;
   uint8_t hevcYUV444;
   uint8_t av1TenBit;
   uint8_t av1YUV444;
} VNCNvEncHWCaps;

/* Codecs of the hardware creators. */
#define VNC_REGENC_CODEC_H264 0
#define VNC_REGENC_CODEC_HEVC 1
#define VNC_REGENC_CODEC_AV1 2

typedef struct VNCRegionEncoder VNCRegionEncoder;

/* The common head of every encoder object. */
struct VNCRegionEncoder {
   VNCRegionEncoderConfig config;
   uint32_t type;
   uint32_t numThreads;
   uint8_t allowMultipleInflightFrames;
   uint8_t needsDeflateCMFHeaders;
   uint8_t usesSharedCache;
   uint32_t encodeState;
   double stateTime; /* seconds on the system timer */
   uint32_t captureType;
   uint32_t pixelFormat;
   uint64_t totalBytes;
   /* Timing log state. */
   double lastFrameTime;
   void *frameGapLine;
   uint32_t rowsPerLine;
   uint32_t rowsInLine;
   void *encodeTimeLine;
   /* Operations; null where the type lacks one, but never encode and destroy. */
   int32_t (*initUpdateCache)(VNCRegionEncoder *encoder, uint32_t flags, uint32_t slotCount,
                              uint32_t slotShare, uint32_t privateKiB, uint32_t slotOffset,
                              VNCFlarnL2Cache *sharedCache);
   int32_t (*prepareEncode)(VNCRegionEncoder *encoder, VNCEncodeBuf *buf);
   int32_t (*encode)(VNCRegionEncoder *encoder, const VNCRegionEncoderFrame *frame,
                     VNCEncodeBuf *buf);
   void (*destroy)(VNCRegionEncoder *encoder); /* frees the object */
   void (*sendCMFHeaders)(VNCRegionEncoder *encoder, VNCEncodeBuf *buf);
   int32_t (*saveScreenshot)(VNCRegionEncoder *encoder);
   int32_t (*resize)(VNCRegionEncoder *encoder, const Rect *newRect);
};

/* ---- Creation and destruction ---- */

/*
 * The encoder of the first type that the configuration and the client allow and whose creator
 * accepts; null when not even the static encoder does. Works on a copy of config with the quality
 * levels applied, which the chosen creator receives.
 */
VLK_EXPORT VNCRegionEncoder *VNCRegionEncoder_Create(const VNCRegionEncoderConfig *config);
/* Called by every creator first: the whole config, the capture type and pixel format, one thread
 * and encodeState REDO; the rest stays as the creator's zeroed allocation left it. */
VLK_EXPORT void VNCRegionEncoderInit(VNCRegionEncoder *encoder,
                                     const VNCRegionEncoderConfig *config, uint32_t captureType,
                                     uint32_t pixelFormat);
/* Logs the encoder's total, ends open timing lines and frees it; null does nothing. */
VLK_EXPORT void VNCRegionEncoder_Destroy(VNCRegionEncoder *encoder);
/* Software HEVC when caps allow it, else software H.264 when they allow that; null otherwise. */
VLK_EXPORT VNCRegionEncoder *
VNCRegionEncoder_CreateSoftwareVideoEncoder(const VNCRegionEncoderConfig *config,
                                            VNCRegionEncoderCaps caps, uint32_t flags);
/* The Flarn encoder when flags allow it, else the adaptive one when they allow that; null
 * otherwise. The switching encoder makes its text child with it. */
VLK_EXPORT VNCRegionEncoder *
VNCRegionEncoder_CreateTextEncoder(const VNCRegionEncoderConfig *config, VNCRegionEncoderCaps caps,
                                   uint32_t flags);

/* ---- Operation wrappers ---- */

/* Encodes one frame into buf (a VNCEncodeBuf); VNC_ERR_INTERNAL for a null encoder. */
VLK_EXPORT int32_t VNCRegionEncoder_Encode(VNCRegionEncoder *encoder,
                                           const VNCRegionEncoderFrame *frame, VNCEncodeBuf *buf);
/* The operation's result, 0 when the type has none. */
VLK_EXPORT int32_t VNCRegionEncoder_InitUpdateCache(VNCRegionEncoder *encoder, uint32_t flags,
                                                    uint32_t slotCount, uint32_t slotShare,
                                                    uint32_t privateKiB, uint32_t slotOffset,
                                                    VNCFlarnL2Cache *sharedCache);
VLK_EXPORT int32_t VNCRegionEncoder_PrepareEncode(VNCRegionEncoder *encoder, VNCEncodeBuf *buf);
VLK_EXPORT int32_t VNCRegionEncoder_SaveScreenshot(VNCRegionEncoder *encoder);
VLK_EXPORT int32_t VNCRegionEncoder_Resize(VNCRegionEncoder *encoder, const Rect *newRect);
/* Only for an encoder whose VNCRegionEncoder_NeedsDeflateCMFHeaders is true. */
VLK_EXPORT void VNCRegionEncoder_SendCMFHeaders(VNCRegionEncoder *encoder, VNCEncodeBuf *buf);

/* ---- Accessors ---- */

VLK_EXPORT uint32_t VNCRegionEncoder_GetType(const VNCRegionEncoder *encoder);
VLK_EXPORT const char *VNCRegionEncoder_GetName(const VNCRegionEncoder *encoder);
/* The name of a type; a type above 32 stops the process. */
VLK_EXPORT const char *VNCRegionEncoder_GetTypeName(uint32_t type);
VLK_EXPORT uint32_t VNCRegionEncoder_GetNumThreads(const VNCRegionEncoder *encoder);
VLK_EXPORT uint32_t VNCRegionEncoder_GetScreenNum(const VNCRegionEncoder *encoder);
VLK_EXPORT const Rect *VNCRegionEncoder_GetRect(const VNCRegionEncoder *encoder);
VLK_EXPORT void VNCRegionEncoder_GetFrameCaptureType(const VNCRegionEncoder *encoder,
                                                     uint32_t *captureType, uint32_t *pixelFormat);
VLK_EXPORT void VNCRegionEncoder_GetEncodeState(const VNCRegionEncoder *encoder, uint32_t *state,
                                                double *time);
VLK_EXPORT bool VNCRegionEncoder_AllowMultipleInflightFrames(const VNCRegionEncoder *encoder);
VLK_EXPORT bool VNCRegionEncoder_NeedsDeflateCMFHeaders(const VNCRegionEncoder *encoder);
/* The type has initUpdateCache, the configuration asks for the cache, the connection has not
 * turned it off and the client has the UpdateCache capability. */
VLK_EXPORT bool VNCRegionEncoder_UsesUpdateCache(const VNCRegionEncoder *encoder);
VLK_EXPORT bool VNCRegionEncoder_UsesSharedCache(const VNCRegionEncoder *encoder);
/* The NVIDIA capability query's HEVC 10-bit flag; false when the query fails. */
VLK_EXPORT bool VNCRegionEncoder_IsHDRSupported(uint32_t id, const VNCDynamicConfig *dynamicConfig);
/* Moves rect from screen to virtual-desktop coordinates. */
VLK_EXPORT void VNCRegionEncoderGetVBBRect(const VNCRegionEncoder *encoder, Rect *rect);
/* The frame's pixel at point and its stride. */
VLK_EXPORT void VNCRegionEncoderGetFbPtr(const VNCRegionEncoderFrame *frame, const Point *point,
                                         uint8_t **pointer, int32_t *stride);
/* Stamps a 16 x 16 glyph (257 bytes: 256 cells, '*' set, and a terminator) into an 8-bit plane:
 * 215 for a set cell, 32 otherwise. */
VLK_EXPORT void VNCRegionEncoder_DrawWatermarkYUV(uint8_t *plane, int32_t stride, const char *glyph,
                                                  uint32_t glyphSize);
/* Applies the quality-level defaults and limits to config's quality record; the encoder (or
 * null) only gives the id of the log prefix. An invalid level stops the process. */
VLK_EXPORT void VNCRegionEncoderSetEncoderQualityLevels(const VNCRegionEncoder *encoder,
                                                        VNCRegionEncoderConfig *config);

/*
 * The server back end's trace-event operation, called around every encode with level 5, category
 * mask 0x10000, the key "Screen Num" and the screen tag; none by default.
 */
typedef void (*VNCRegionEncoderTraceFn)(const char *name, int32_t level, uint32_t categoryMask,
                                        const char *argName, int64_t value);
VLK_EXPORT void VNCRegionEncoder_SetTraceEvent(VNCRegionEncoderTraceFn traceFn);

VLK_EXTERN_C_END
