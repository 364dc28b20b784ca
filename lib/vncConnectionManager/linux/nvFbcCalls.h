/*
 * The calls of NVIDIA's frame-buffer capture library ("libnvidia-fbc.so.1", loaded at run time)
 * that the X11 back end makes, with the parameter blocks as this back end fills and reads them.
 * Only what the back end uses is named; every other byte of a block is zero. Each block begins
 * with its version word, whose low 16 bits are the block's size in bytes.
 *
 * Calls answer 0 on success; 16 means that the capture session was lost and must be created
 * again. The library's last error text is available per handle.
 */
#pragma once

#include <cstdint>

namespace nvfbc {

using Result = int32_t;
using Handle = uint64_t;

constexpr Result kSuccess = 0;
constexpr Result kMustRecreate = 16;
constexpr Handle kNoHandle = ~static_cast<Handle>(0);

constexpr uint32_t kFunctionListVersion = 0x106;
constexpr uint32_t kCreateHandleVersion = 0x06020028;
constexpr uint32_t kGetStatusVersion = 0x06010308;
constexpr uint32_t kCreateCaptureSessionVersion = 0x0605003C;
constexpr uint32_t kToGLSetUpVersion = 0x06020038;
constexpr uint32_t kGrabFrameVersion = 0x06020020;
constexpr uint32_t kDestroyVersion = 0x06010004;

constexpr uint32_t kCaptureToGL = 3;
constexpr uint32_t kTrackOutput = 1;
constexpr uint32_t kGrabNoWait = 0x1;
constexpr uint32_t kGrabForceRefresh = 0x2;
constexpr uint32_t kGrabNoWaitIfNewFrameReady = 0x4;
constexpr uint32_t kDiffMapCell16 = 16;
constexpr uint32_t kMaxOutputs = 16;
constexpr uint32_t kMaxTextures = 3;

constexpr uint32_t blockSize(uint32_t version)
{
   return version & 0xffffu;
}

struct CreateHandleParams {
   uint32_t version;
   uint32_t externallyManagedContext; /* 1: the caller owns the GL context */
   void *glxContext;
   void *glxFBConfig;
   uint8_t reserved[16];
};

struct Output {
   uint32_t id;
   char name[20];
   uint32_t trackedWidth;
   uint32_t trackedHeight;
   uint32_t x;
   uint32_t y;
};

struct GetStatusParams {
   uint32_t version;
   uint32_t canCreateNow; /* output: a capture session can be created now */
   uint32_t outputCount;  /* output */
   uint32_t reserved0;
   Output outputs[kMaxOutputs]; /* output */
   uint8_t reserved[120];
};

struct CreateCaptureSessionParams {
   uint32_t version;
   uint32_t captureType;  /* kCaptureToGL */
   uint32_t trackingType; /* kTrackOutput */
   uint32_t outputId;
   uint32_t cropX, cropY, cropWidth, cropHeight; /* zero: no crop box */
   uint32_t frameWidth;
   uint32_t frameHeight;
   uint32_t withCursor; /* 1 */
   uint32_t samplingPeriodMs;
   uint8_t reserved[12];
};

struct ToGLSetUpParams {
   uint32_t version;
   uint32_t withTextures; /* 1 */
   uint32_t withDiffMap;  /* 1 */
   uint32_t reserved0;
   void **diffMap;                  /* where the library stores the difference map's address */
   uint32_t diffMapCellSize;        /* kDiffMapCell16 */
   uint32_t textures[kMaxTextures]; /* output: GL texture names */
   uint32_t textureTarget;          /* output */
   uint32_t diffMapWidth;           /* output, in cells */
   uint32_t diffMapHeight;          /* output, in cells */
   uint8_t reserved[4];
};

struct FrameGrabInfo {
   uint32_t width;
   uint32_t height;
   uint32_t isNewFrame;
   uint32_t reserved[5];
};

struct GrabFrameParams {
   uint32_t version;
   uint32_t flags;
   uint32_t textureIndex; /* output */
   uint32_t timeoutMs;
   FrameGrabInfo *info; /* output, filled by the library */
   uint8_t reserved[8];
};

struct DestroyParams {
   uint32_t version;
};

struct FunctionList {
   uint32_t version; /* kFunctionListVersion */
   uint32_t reserved0;
   const char *(*GetLastErrorStr)(Handle handle);
   Result (*CreateHandle)(Handle *handle, CreateHandleParams *params);
   Result (*DestroyHandle)(Handle handle, DestroyParams *params);
   Result (*GetStatus)(Handle handle, GetStatusParams *params);
   Result (*CreateCaptureSession)(Handle handle, CreateCaptureSessionParams *params);
   Result (*DestroyCaptureSession)(Handle handle, DestroyParams *params);
   Result (*ToGLSetUp)(Handle handle, ToGLSetUpParams *params);
   Result (*ToGLGrabFrame)(Handle handle, GrabFrameParams *params);
};

/* The library's one exported entry: fills the function list. */
using CreateInstanceFn = Result (*)(FunctionList *list);

static_assert(sizeof(CreateHandleParams) == blockSize(kCreateHandleVersion), "block size");
static_assert(sizeof(GetStatusParams) == blockSize(kGetStatusVersion), "block size");
static_assert(sizeof(CreateCaptureSessionParams) == blockSize(kCreateCaptureSessionVersion),
              "block size");
static_assert(sizeof(ToGLSetUpParams) == blockSize(kToGLSetUpVersion), "block size");
static_assert(sizeof(GrabFrameParams) == blockSize(kGrabFrameVersion), "block size");
static_assert(sizeof(DestroyParams) == blockSize(kDestroyVersion), "block size");

} // namespace nvfbc
