// The software H.264 region encoder: the shared library binding, creation with its parameter
// rules, the per-frame pass (dirty and refresh macroblocks, colour conversion, library encode,
// seam repair, rectangle) and destruction.

#include "vncEncodeRegionH264Int.h"

#include "hostinfo.h"
#include "log.h"
#include "vncBlitDetect.h"
#include "vncEncodeCodecLibrary.h"
#include "vncEncodeRegionInt.h"
#include "vncEncodeRegionTypes.h"
#include "vncEncodeRegionVideoInt.h"
#include "vncEncodeVideoRect.h"
#include "vncEncodeYUV.h"
#include "vncError.h"
#include "vncProtocol.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

constexpr int32_t kMaxMBs = 0x9000;
constexpr int32_t kMBsPerSlice = 4050;
constexpr uint32_t kIdrMin = 300;
constexpr uint32_t kIdrMax = 108000;
constexpr uint8_t kAgeCap = 50;
constexpr uint8_t kFpsCap = 60;
constexpr int32_t kStuckLimit = 400;
constexpr double kBoostDelaySec = 0.1;
constexpr uint32_t kStartQP = 24;
constexpr int kSeamQP = 28;

// Entry points, in the order they are looked up.
enum Entry {
   kOpen,
   kReconfig,
   kParameters,
   kHeaders,
   kEncode,
   kClose,
   kDelayedFrames,
   kMaxDelayedFrames,
   kIntraRefresh,
   kInvalidateReference,
   kPictureInit,
   kPictureAlloc,
   kPictureClean,
   kParamDefault,
   kParamParse,
   kParamDefaultPreset,
   kParamFastFirstPass,
   kParamApplyProfile,
   kNalEncode,
   kEntryCount,
};

constexpr VNCCodecLibraryEntry kEntries[] = {
    {VNC_X264_OPEN_SYMBOL, "x264_encoder_open"},
    {"x264_encoder_reconfig", "x264_encoder_reconfig"},
    {"x264_encoder_parameters", "x264_encoder_parameters"},
    {"x264_encoder_headers", "x264_encoder_headers"},
    {"x264_encoder_encode", "x264_encoder_encode"},
    {"x264_encoder_close", "x264_encoder_close"},
    {"x264_encoder_delayed_frames", "x264_encoder_delayed_frames"},
    {"x264_encoder_maximum_delayed_frames", "x264_encoder_maximum_delayed_frames"},
    {"x264_encoder_intra_refresh", "x264_encoder_intra_refresh"},
    {"x264_encoder_invalidate_reference", "x264_encoder_invalidate_reference"},
    {"x264_picture_init", "x264_picture_init"},
    {"x264_picture_alloc", "x264_picture_alloc"},
    {"x264_picture_clean", "x264_picture_clean"},
    {"x264_param_default", "x264_param_default"},
    {"x264_param_parse", "x264_param_parse"},
    {"x264_param_default_preset", "x264_param_default_preset"},
    {"x264_param_apply_fastfirstpass", "x264_param_apply_fastfirstpass"},
    {"x264_param_apply_profile", "x264_param_apply_profile"},
    {"x264_nal_encode", "x264_nal_encode"},
};
static_assert(VLK_ARRAYSIZE(kEntries) == kEntryCount, "one name per entry point");

constexpr VNCCodecLibraryMessages kMessages = {
    "Library \"%s\" is unavailable (%s), trying alternate.",
    "Library \"%s\" is unavailable (%s)",
    "Loaded x264 shared library \"%s\"",
    "Unloading x264 shared library \"%s\"\n",
    "DLSYM: Failed to resolve %s: %s",
};

VNCCodecLibrary &library()
{
   static VNCCodecLibrary lib(VNC_X264_EXT_FILE, kEntries, kEntryCount, kMessages);
   return lib;
}

template <typename T> void bind(T &slot, Entry e)
{
   slot = reinterpret_cast<T>(library().entry(e));
}

VNCH264Api boundApi()
{
   VNCH264Api a;
   bind(a.open, kOpen);
   bind(a.encode, kEncode);
   bind(a.close, kClose);
   bind(a.pictureInit, kPictureInit);
   bind(a.pictureAlloc, kPictureAlloc);
   bind(a.pictureClean, kPictureClean);
   bind(a.paramDefault, kParamDefault);
   return a;
}

std::string prefix(uint32_t id)
{
   return "VNCENCODE " + std::to_string(id) + " RegEnc-SW-H264: ";
}

void h264Log(bool warning, uint32_t id, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void h264Log(bool warning, uint32_t id, const char *fmt, ...)
{
   char text[1024];
   va_list args;
   va_start(args, fmt);
   vsnprintf(text, sizeof text, fmt, args);
   va_end(args);
   if (warning) {
      Warning("%s%s", prefix(id).c_str(), text);
   } else {
      Log("%s%s", prefix(id).c_str(), text);
   }
}

uint8_t clampLevel(int v, int lo, int hi)
{
   return (uint8_t)(v < lo ? lo : std::min(v, hi));
}

// Debug marks of the luma plane, one per chroma form.
const char kWatermark444[257] = "****************"
                                "*..............*"
                                "*.*..*.*..*.*..*"
                                "*.*..*.*..*.*..*"
                                "*.****.****.****"
                                "*....*....*....*"
                                "*....*....*....*"
                                "*..............*"
                                "*..............*"
                                "*..............*"
                                "*..............*"
                                "*..............*"
                                "*..............*"
                                "*..............*"
                                "*..............*"
                                "****************";
const char kWatermark420[257] = "****************"
                                "*..............*"
                                "*.*..*.***.***.*"
                                "*.*..*...*.*.*.*"
                                "*.****.***.*.*.*"
                                "*....*.*...*.*.*"
                                "*....*.***.***.*"
                                "*..............*"
                                "*..............*"
                                "*..............*"
                                "*..............*"
                                "*..............*"
                                "*..............*"
                                "*..............*"
                                "*..............*"
                                "****************";

void logFromLibrary(void *context, int level, const char *fmt, va_list args)
{
   auto *e = static_cast<VNCEncodeRegionH264 *>(context);
   static const char *const kLevels[] = {"error", "warning", "info", "debug"};
   char text[257];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
   vsnprintf(text, sizeof text, fmt, args);
#pragma GCC diagnostic pop
   const char *word = level >= 0 && level <= 3 ? kLevels[level] : "unknown";
   h264Log(level == 0 || level == 1, e != nullptr ? e->head.config.id : 0, "vlk-x264 [%s]: %s",
           word, text);
}

void updatePlanes(void *context, uint8_t *p0, uint8_t *p1, uint8_t *p2, int s0, int s1, int s2)
{
   auto *e = static_cast<VNCEncodeRegionH264 *>(context);
   e->plane[0] = p0;
   e->plane[1] = p1;
   e->plane[2] = p2;
   e->stride[0] = (uint32_t)s0;
   e->stride[1] = (uint32_t)s1;
   e->stride[2] = (uint32_t)s2;
}

void destroyEncoder(VNCRegionEncoder *head);

int32_t encodeFrame(VNCRegionEncoder *head, const VNCRegionEncoderFrame *frame, VNCEncodeBuf *buf);

// Library parameters after its defaults.
void setParameters(VNCEncodeRegionH264 *e, VNCX264Param &xp, bool slicedThreads, int keyint,
                   bool deblock)
{
   x264_param_t &p = xp.param;
   p.i_width = (int)e->evenWidth;
   p.i_height = (int)e->evenHeight;
   p.i_csp = e->yuv444 ? X264_CSP_I444 : X264_CSP_NV12;
   p.i_threads = e->slices;
   p.b_sliced_threads = slicedThreads ? 1 : 0;
   p.i_slice_count = slicedThreads ? e->slices : 0;
   p.i_sync_lookahead = 0;
   p.rc.i_lookahead = 0;
   p.rc.b_mb_tree = 0;
   p.vui.i_vidformat = 5;
   p.vui.b_fullrange = e->fullRange ? 1 : 0;
   const int matrix = e->fullRange ? 1 : 6;
   p.vui.i_colorprim = matrix;
   p.vui.i_transfer = matrix;
   p.vui.i_colmatrix = matrix;
   p.i_frame_reference = 1;
   p.i_keyint_max = keyint;
   p.i_scenecut_threshold = 0;
   p.i_bframe = 0;
   p.i_bframe_adaptive = 0;
   p.b_cabac = 0;
   p.b_deblocking_filter = deblock ? 1 : 0;
   p.analyse.intra = X264_ANALYSE_I4x4;
   p.analyse.inter = 0;
   p.analyse.b_transform_8x8 = 0;
   p.analyse.i_weighted_pred = 0;
   p.analyse.i_me_method = X264_ME_HEX;
   p.analyse.i_me_range = 32;
   p.analyse.i_subpel_refine = 0;
   p.analyse.b_mixed_references = 0;
   p.analyse.i_trellis = 0;
   p.analyse.b_psnr = 0;
   p.analyse.b_ssim = 0;
   p.analyse.b_mb_info = 1;
   p.b_full_recon = 0;
   p.rc.i_rc_method = X264_RC_CQP;
   p.rc.i_qp_constant = 30;
   p.rc.i_qp_min = e->qpMin;
   p.rc.i_qp_max = e->qpMax;
   p.rc.i_qp_step = 51;
   p.rc.i_aq_mode = 0;
   p.i_fps_num = 30;
   p.i_fps_den = 1;
   p.b_vfr_input = 0;
   p.pf_log = logFromLibrary;
   p.p_log_private = e;
   p.i_log_level = X264_LOG_ERROR;

   VNCX264Extension &x = xp.ext;
   x.getQP = VNCEncodeH264RCgetQP;
   x.context = e;
   x.blitHint = &e->blitHint;
   x.updatePlanes = updatePlanes;
   x.mbQP = e->mbQP.data();
   x.mbKind = e->mbKind.data();
   x.mbStride = e->mbCols;
}

// Slice count of creation step 6.
int chooseSlices(const VNCRegionEncoderConfig &c, int32_t mbs, bool *sliced)
{
   const int maxThreads = c.dynamicConfig.video.maxThreads;
   *sliced = c.clientSupportsH264MultiSlice && maxThreads > 1;
   int slices = 1;
   if (*sliced) {
      slices = std::min(maxThreads, kH264MaxSlices);
      slices = std::min(slices, (int)Hostinfo_NumCPUs());
      slices = std::min(slices, (int)(mbs / kMBsPerSlice));
      slices = std::max(slices, 1);
   }
   if (c.dynamicConfig.encoderLogLevel > 1) {
      h264Log(false, c.id, "ClientH264MultiSlice: %d MaxThreads: %d HostCPUs: %d Threads: %d",
              c.clientSupportsH264MultiSlice, maxThreads, (int)Hostinfo_NumCPUs(), slices);
   }
   return slices;
}

void makeLevels(VNCEncodeRegionH264 *e, const VNCRegionEncoderConfig &c)
{
   const VNCVideoEncoderSettings &v = c.dynamicConfig.video;
   const uint8_t *cfg = c.dynamicConfig.quality.h264QpLevels;
   e->qpLevel[3] = clampLevel(cfg[3], e->qpMin, e->qpMax);
   for (int i = 2; i >= 0; i--) {
      e->qpLevel[i] = clampLevel(cfg[i], e->qpLevel[i + 1], e->qpMax);
   }
   h264Log(false, c.id,
           "H264 qpmax: %d qpmin: %d qplevel[0]: %d qplevel[1]: %d qplevel[2]: %d qplevel[3]: %d",
           e->qpMax, e->qpMin, e->qpLevel[0], e->qpLevel[1], e->qpLevel[2], e->qpLevel[3]);

   bool clamped = false;
   for (int i = 0; i < 4; i++) {
      uint8_t a = std::min(v.ageLevels[i], kAgeCap);
      a = i == 0 ? std::max<uint8_t>(a, 1) : std::max(a, e->ageLevel[i - 1]);
      e->ageLevel[i] = a;
      clamped = clamped || a != v.ageLevels[i];
   }
   h264Log(false, c.id,
           "H264 AgeLevels: ageLevel1=%2d ageLevel2=%2d ageLevel3=%2d ageLevel4=%2d (in 1/10th "
           "second ticks)",
           e->ageLevel[0], e->ageLevel[1], e->ageLevel[2], e->ageLevel[3]);
   if (clamped) {
      h264Log(true, c.id, "%s - H264 quality boost age levels: %d:%d:%d:%d clamped to %d:%d:%d:%d",
              "VNCEncodeRegionH264_Create", v.ageLevels[0], v.ageLevels[1], v.ageLevels[2],
              v.ageLevels[3], e->ageLevel[0], e->ageLevel[1], e->ageLevel[2], e->ageLevel[3]);
   }

   e->dirtyQpFloor = clampLevel(v.dirtyQpFloor, e->qpMin, e->qpMax);
   e->videoQpFloor = clampLevel(v.videoQpFloor, e->dirtyQpFloor, e->qpMax);
   e->smallUpdateMBs = v.smallUpdateMBs;
   e->fpsThreshold = std::max<uint8_t>(std::min(v.fpsThreshold, kFpsCap), 1);
   e->interactiveWindow = (double)(v.interactiveWindowMs / 1000);
}

VNCEncodeRegionH264 *create(const VNCRegionEncoderConfig *config)
{
   const VNCRegionEncoderConfig &c = *config;
   const VNCVideoEncoderSettings &v = c.dynamicConfig.video;
   const int32_t width = (int32_t)VNCRegionEncoderExtent(c.rect.left, c.rect.right);
   const int32_t height = (int32_t)VNCRegionEncoderExtent(c.rect.top, c.rect.bottom);
   const bool mp4 = VNCRegionEncoderClientHas(c, VNC_CAP_H264_MP4_RECT) && v.allowMP4;
   if (!mp4 && !VNCRegionEncoderClientHas(c, VNC_CAP_H264_RECT)) {
      return nullptr;
   }
   if (width == 0 || height == 0) {
      h264Log(true, 0, "CreateH264: empty size, fail");
      return nullptr;
   }
   const int64_t cols = ((int64_t)width + 15) / 16;
   const int64_t rows = ((int64_t)height + 15) / 16;
   if (cols * rows > kMaxMBs) {
      h264Log(true, 0,
              "CreateH264: Requested Frame size (%dx%d pixels) (%dx%d MBs) too big (%d MBs). "
              "Maximum frame size: %d MBs",
              width, height, (int)cols, (int)rows, (int)(cols * rows), kMaxMBs);
      return nullptr;
   }

   auto *e = new VNCEncodeRegionH264();
   VNCRegionEncoderInit(&e->head, config, 0, 0);
   e->head.encode = encodeFrame;
   e->head.destroy = destroyEncoder;
   e->yuv444 = c.dynamicConfig.allowH264YUV444 && c.clientSupportsH264YUV444;
   e->fullRange = v.fullRange && c.clientSupportsFullRange && (e->yuv444 || v.fullRange420);
   h264Log(false, c.id,
           e->fullRange ? "Using full range YUV and BT.709 matrix."
                        : "Using limited range YUV and BT.601 matrix.");
   e->head.type = e->yuv444 ? VNC_REGENC_H264_444 : VNC_REGENC_H264_420;
   e->resetPending = true;
   e->clientTakesH264Rect = VNCRegionEncoderClientHas(c, VNC_CAP_H264_RECT) ? 1 : 0;
   e->screenNum = c.screenIndex;
   e->evenWidth = ((uint32_t)width + 1) & ~1u;
   e->evenHeight = ((uint32_t)height + 1) & ~1u;
   e->mbCols = (int32_t)cols;
   e->mbRows = (int32_t)rows;
   e->mbCount = (int32_t)(cols * rows);

   if (!library().acquire(prefix(c.id))) {
      destroyEncoder(&e->head);
      return nullptr;
   }
   e->libraryHeld = true;
   e->api = boundApi();
   const VNCH264Api &api = e->api;

   VNCX264Param xp = {};
   api.paramDefault(&xp);
   if (c.dynamicConfig.encoderLogLevel > 8) {
      h264Log(false, c.id, "Retrieved default SW H264 parameters");
   }
   bool sliced = false;
   e->slices = chooseSlices(c, e->mbCount, &sliced);
   e->head.numThreads = (uint32_t)e->slices;
   e->head.allowMultipleInflightFrames = 1;

   int keyint = X264_KEYINT_MAX_INFINITE;
   if (v.idrIntervalFrames != 0) {
      keyint = (int)std::min(std::max(v.idrIntervalFrames, kIdrMin), kIdrMax);
      if (c.dynamicConfig.encoderLogLevel != 0) {
         h264Log(false, c.id, "IDR interval: %d.\n", keyint);
      }
   }

   e->qpMin = (int8_t)c.dynamicConfig.quality.h264QpLevels[3] < 0
                  ? 0
                  : c.dynamicConfig.quality.h264QpLevels[3];
   e->qpMax = std::min<uint8_t>(v.h264QpMax, 51);
   if (e->qpMin > e->qpMax) {
      h264Log(true, c.id,
              "%s: qpmin: %d cannot be bigger than qpmax: %d. Setting qpmin and qpmax "
              "to: %d",
              "VNCEncodeRegionH264_Create", e->qpMin, e->qpMax, e->qpMax);
      e->qpMin = e->qpMax;
   }
   e->lock = VNCLock_Create("vncEncodeRegionH264", 0);

   if (v.disableDeblocking) {
      h264Log(false, c.id, "Disabling deblocking filter.");
   }
   xp.ext.keepDeblockingOff =
       v.disableDeblocking && v.disableDeblockingOnRefresh && keyint == X264_KEYINT_MAX_INFINITE;
   makeLevels(e, c);

   const double now = VNCRegionEncoderNow();
   e->ageMap = VNCAgeMap_Create((uint32_t)width, (uint32_t)height);
   e->freqMap = VNCFreqMap_Create((uint32_t)width, (uint32_t)height, now);
   e->dirty = VNCBitmask_Create((uint32_t)width, (uint32_t)height, 16);
   for (VNCBitmask **m : {&e->frequent, &e->refresh, &e->scratch, &e->notCoded}) {
      *m = VNCBitmask_CreateSimilar(e->dirty);
   }
   for (int i = 0; i < 4; i++) {
      e->older[i] = VNCBitmask_CreateSimilar(e->dirty);
      e->above[i] = VNCBitmask_CreateSimilar(e->dirty);
   }
   e->mbQP.assign((size_t)e->mbCount, 0);
   e->mbKind.assign((size_t)e->mbCount, 0);
   e->prevQP.assign((size_t)e->mbCount, 0);
   if (v.blitDetect) {
      e->blitDetect = VNCBlitDetect_Create((uint32_t)width, (uint32_t)height,
                                           c.dynamicConfig.quality.blitSearchPolicy, 1,
                                           c.dynamicConfig.blitTiming);
   } else {
      h264Log(false, c.id, "Disabling blitDetection.");
   }

   setParameters(e, xp, sliced, keyint, !v.disableDeblocking);
   e->x264 = api.open(&xp);
   if (e->x264 == nullptr) {
      h264Log(true, c.id, "%s: x264_encoder_open failed", "VNCEncodeRegionH264_Create");
      destroyEncoder(&e->head);
      return nullptr;
   }
   api.pictureInit(&e->picIn);
   if (api.pictureAlloc(&e->picIn, xp.param.i_csp, (int)e->evenWidth, (int)e->evenHeight) < 0) {
      h264Log(true, c.id, "%s: x264_picture_alloc failed", "VNCEncodeRegionH264_Create");
      destroyEncoder(&e->head);
      return nullptr;
   }
   e->picAllocated = true;
   for (int i = 0; i < 3; i++) {
      e->plane[i] = e->picIn.img.plane[i];
      e->stride[i] = (uint32_t)e->picIn.img.i_stride[i];
   }
   e->mbInfo.assign((size_t)e->mbCount, 0);
   e->picIn.prop.mb_info = e->mbInfo.data();
   if (!e->clientTakesH264Rect) {
      VNCEncodeStartMP4DebugOutput(c.id);
      e->mp4Started = true;
   }
   VNCBitmask_Set(e->dirty);
   e->createdAt = now;
   return e;
}

void destroyEncoder(VNCRegionEncoder *head)
{
   auto *e = reinterpret_cast<VNCEncodeRegionH264 *>(head);
   const VNCRegionEncoderConfig &c = head->config;
   if (c.dynamicConfig.video.sessionStats && e->frames > 0) {
      auto pct = [](uint32_t part, uint32_t whole) {
         return whole > 0 ? (int)((uint64_t)part * 100 / whole) : 100;
      };
      h264Log(true, c.id,
              "Session Stats - Screen: %d SessionDuration: %5.0f seconds | Frames - TotalFrames: "
              "%3d DirtyFrames: %3d (%3d%%) BoostFrames: %3d (%3d%%) | KBytes - TotalBytes: %5d "
              "DirtyBytes: %5d (%3d%%) BoostBytes: %5d (%3d%%)",
              e->screenNum, VNCRegionEncoderNow() - e->createdAt, e->frames, e->dirtyFrames,
              pct(e->dirtyFrames, e->frames), e->boostFrames, pct(e->boostFrames, e->frames),
              e->bytes / 1000, e->dirtyBytes / 1000, pct(e->dirtyBytes, e->bytes),
              e->boostBytes / 1000, pct(e->boostBytes, e->bytes));
   }
   VNCBlitDetect_Destroy(e->blitDetect);
   VNCAgeMap_Destroy(e->ageMap);
   VNCFreqMap_Destroy(e->freqMap);
   for (VNCBitmask *m : {e->dirty, e->frequent, e->refresh, e->scratch, e->notCoded}) {
      VNCBitmask_Destroy(m);
   }
   for (int i = 0; i < 4; i++) {
      VNCBitmask_Destroy(e->older[i]);
      VNCBitmask_Destroy(e->above[i]);
   }
   if (e->mp4Started) {
      VNCEncodeStopMP4DebugOutput();
   }
   if (e->libraryHeld) {
      if (e->picAllocated) {
         e->picIn.prop.mb_info = nullptr;
         e->api.pictureClean(&e->picIn);
      }
      if (e->x264 != nullptr) {
         e->api.close(e->x264);
      }
      library().release(prefix(c.id));
   }
   VNCLock_Destroy(e->lock);
   delete e;
}

// Step 5: whether this frame is encoded at all.
bool frameNeeded(VNCEncodeRegionH264 *e)
{
   if (e->dirtyMBs > 0) {
      e->stuck = 0;
      return true;
   }
   if (!e->qualityPending || e->refreshMBs == 0) {
      return false;
   }
   if (++e->stuck > kStuckLimit) {
      h264Log(true, e->head.config.id, "%s: frames %d - encoder stuck in quality improvement?",
              "VNCEncodeRegionH264IsFrameNeeded", e->stuck);
      e->qualityPending = false;
      return false;
   }
   return true;
}

void convertDirty(VNCEncodeRegionH264 *e, const VNCRegionEncoderFrame *frame)
{
   const VNCYUVPlanes planes = {
       {e->plane[0], e->plane[1], e->plane[2]},
       {(int32_t)e->stride[0], (int32_t)e->stride[1], (int32_t)e->stride[2]},
       VNCRegionEncoderExtent(e->head.config.rect.left, e->head.config.rect.right),
       VNCRegionEncoderExtent(e->head.config.rect.top, e->head.config.rect.bottom),
       e->evenWidth,
       e->evenHeight};
   const VNCYUVLayout layout = e->yuv444 ? VNCYUVLayout::I444 : VNCYUVLayout::NV12;
   int32_t cursor = -1;
   Rect r;
   while (VNCBitmask_IterateSpans(e->dirty, &cursor, &r)) {
      VNCEncodeYUVConvertSpan(layout, e->fullRange, planes, frame->pixels, frame->stride,
                              (uint32_t)r.left, (uint32_t)r.top, (uint32_t)(r.right - r.left),
                              (uint32_t)(r.bottom - r.top));
   }
}

// Step 9: the per-MB inputs of the library.
void prepareMBs(VNCEncodeRegionH264 *e, const VNCRegionEncoderFrame *frame)
{
   for (int i = 0; i < kH264MaxSlices; i++) {
      e->sliceChanged[i] = e->sliceRefresh[i] = e->sliceCoded[i] = e->sliceBytes[i] = 0;
   }
   e->maxHandedQP = 0;
   std::fill(e->mbQP.begin(), e->mbQP.end(), 0);
   std::fill(e->mbKind.begin(), e->mbKind.end(), 0);
   std::fill(e->mbInfo.begin(), e->mbInfo.end(), 0);
   for (int32_t row = 0; row < e->mbRows; row++) {
      for (int32_t col = 0; col < e->mbCols; col++) {
         const size_t i = (size_t)row * e->mbCols + col;
         const bool dirty = VNCBitmask_TestBlock(e->dirty, (uint32_t)col, (uint32_t)row);
         if (dirty) {
            e->mbKind[i] = VNCBitmask_TestBlock(e->frequent, (uint32_t)col, (uint32_t)row)
                               ? kVNCX264MbChangingOften
                               : kVNCX264MbChanged;
         } else if (VNCBitmask_TestBlock(e->refresh, (uint32_t)col, (uint32_t)row)) {
            e->mbKind[i] = kVNCX264MbRefresh;
         } else {
            e->mbInfo[i] = X264_MBINFO_CONSTANT;
            e->mbQP[i] = e->prevQP[i];
            e->mbKind[i] = kVNCX264MbUnchanged;
         }
      }
   }
   e->budget = (int32_t)std::min<uint32_t>(frame->byteBudget, INT_MAX);
   e->currentQP = e->qpMin > kStartQP ? e->qpMin : std::min<uint32_t>(e->qpMax, kStartQP);
   e->targetMBs = e->dirtyMBs + (int32_t)e->refreshMBs;
}

// Step 11: raise unchanged neighbours of coarse new MBs so that they refresh together.
void repairSeams(VNCEncodeRegionH264 *e)
{
   const uint8_t seam = (uint8_t)std::min<int>(e->qpLevel[3] + 2, e->qpMax);
   for (int32_t row = 0; row < e->mbRows; row++) {
      for (int32_t col = 0; col < e->mbCols; col++) {
         if (e->prevQP[(size_t)row * e->mbCols + col] <= kSeamQP ||
             !VNCBitmask_TestBlock(e->dirty, (uint32_t)col, (uint32_t)row)) {
            continue;
         }
         const int32_t near[4][2] = {
             {col, row - 1}, {col - 1, row}, {col, row + 1}, {col + 1, row}};
         for (const auto &n : near) {
            if (n[0] < 0 || n[1] < 0 || n[0] >= e->mbCols || n[1] >= e->mbRows) {
               continue;
            }
            uint8_t &qp = e->prevQP[(size_t)n[1] * e->mbCols + n[0]];
            if (qp == e->qpLevel[3]) {
               qp = seam;
               VNCAgeMap_TouchBlock(e->ageMap, (uint32_t)n[0], (uint32_t)n[1]);
            }
         }
      }
   }
}

// False when the MP4 form could not take the picture.
bool writeFrame(VNCEncodeRegionH264 *e, VNCEncodeBuf *buf, const x264_nal_t *nals, int count)
{
   uint32_t length = 0;
   for (int i = 0; i < count; i++) {
      length += (uint32_t)nals[i].i_payload;
   }
   const VNCRegionEncoderConfig &c = e->head.config;
   const uint16_t flags = e->resetPending ? kVNCVideoFlagH264Reset : kVNCVideoFlagH264Data;
   if (e->clientTakesH264Rect) {
      VNCEncodeVideoRect(buf, c.rect,
                         e->yuv444 ? VNC_ENCODING_H264_YUV444_RECT : VNC_ENCODING_H264_RECT, flags,
                         (uint16_t)e->screenNum, nals[0].p_payload, length);
   } else if (!VNCEncodeMP4Rect(c.rect, buf, flags, (uint16_t)e->screenNum, nals[0].p_payload,
                                length, (uint32_t)count, e->frames)) {
      return false;
   }
   e->resetPending = false;
   e->frames++;
   e->bytes += length;
   if (e->dirtyMBs > 0) {
      e->dirtyFrames++;
      e->dirtyBytes += length;
   } else {
      e->boostFrames++;
      e->boostBytes += length;
   }
   return true;
}

void finishFrame(VNCEncodeRegionH264 *e, double now)
{
   if (e->qualityPending) {
      e->head.encodeState = VNC_REGENC_STATE_REFINE;
      e->head.stateTime = now + kBoostDelaySec;
   } else {
      e->head.encodeState = VNC_REGENC_STATE_IDLE;
   }
   VNCBitmask_Clear(e->dirty);
}

int32_t encodeFrame(VNCRegionEncoder *head, const VNCRegionEncoderFrame *frame, VNCEncodeBuf *buf)
{
   auto *e = reinterpret_cast<VNCEncodeRegionH264 *>(head);
   const double started = VNCRegionEncoderNow();
   const double now = frame->captureTime;
   e->frameStart = now;
   if (frame->dirtyMask != nullptr) {
      VNCBitmask_Union(e->dirty, frame->dirtyMask);
   }
   e->dirtyMBs = (int32_t)VNCBitmask_PopCount(e->dirty);

   VNCFreqMap_NoteTime(e->freqMap, now);
   if (e->dirtyMBs > 0) {
      VNCFreqMap_NoteDirty(e->freqMap, e->dirty);
   }
   VNCFreqMap_GetBitmaskAboveFPS(e->freqMap, e->frequent, e->fpsThreshold);
   e->maxRate = VNCFreqMap_GetMaxFPS(e->freqMap);

   VNCAgeMap_SetTime(e->ageMap, now);
   VNCAgeMap_TouchBitmask(e->ageMap, e->dirty);
   VNCEncodeRegionH264_CalculateRefreshTable(e, now);
   if (!frameNeeded(e)) {
      finishFrame(e, now);
      return VNC_SUCCESS;
   }

   e->blitHint.moved = nullptr;
   if (e->blitDetect != nullptr && e->dirtyMBs > 0) {
      VNCBlitDetect_SetDirty(e->blitDetect, e->dirty);
      VNCBlitDetectResult *blit = nullptr;
      VNCBlitDetect_Search(e->blitDetect, frame->pixels, frame->stride, &blit, false);
      if (blit != nullptr) {
         e->blitHint = VNCX264BlitHint{blit->mask->words, blit->dx, blit->dy};
      }
   }
   convertDirty(e, frame);
   if (head->config.dynamicConfig.watermark) {
      VNCRegionEncoder_DrawWatermarkYUV(e->plane[0], (int32_t)e->stride[0],
                                        e->yuv444 ? kWatermark444 : kWatermark420, 257);
   }
   prepareMBs(e, frame);

   x264_nal_t *nals = nullptr;
   int nalCount = 0;
   e->picIn.i_pts = (int64_t)e->frames;
   const int rc = e->api.encode(e->x264, &nals, &nalCount, &e->picIn, &e->picOut);
   if (rc < 0) {
      h264Log(true, head->config.id, "x264_encoder_encode failed: %d", rc);
      finishFrame(e, now);
      return VNC_ERR_INTERNAL;
   }
   e->prevQP = e->mbQP;
   e->frameMaxQP = e->prevQP.empty() ? 0 : *std::max_element(e->prevQP.begin(), e->prevQP.end());
   repairSeams(e);
   uint32_t size = 0;
   if (nalCount > 0 && nals != nullptr) {
      const uint32_t before = buf->used;
      if (!writeFrame(e, buf, nals, nalCount)) {
         finishFrame(e, now);
         return VNC_ERR_INTERNAL;
      }
      size = buf->used - before;
   }
   e->qualityPending = e->frameMaxQP > e->qpLevel[3];
   if (head->config.dynamicConfig.encoderLogLevel > 2) {
      char id[32] = "";
      if (frame->frameId >= 0) {
         snprintf(id, sizeof id, "FrameId: %5d", frame->frameId);
      }
      h264Log(false, head->config.id,
              "Screen: %d Count: %4d %s size: %6d budget: %6d Used: %3d%% dirtyMBs: %6d "
              "refreshMBs: %6d maxQP: %2u EncodeTime: %3dms dirtyFPS: %f",
              e->screenNum, e->frames, id, size, e->budget,
              e->budget > 0 ? (int)((int64_t)size * 100 / e->budget) : 100, e->dirtyMBs,
              e->refreshMBs, e->frameMaxQP, (int)((VNCRegionEncoderNow() - started) * 1000),
              e->maxRate);
   }
   if (e->dirtyMBs > 0) {
      e->lastDirtyTime = now;
   }
   finishFrame(e, now);
   return VNC_SUCCESS;
}

} // namespace

VNCRegionEncoder *VNCEncodeRegionH264_Create(const VNCRegionEncoderConfig *config)
{
   try {
      VNCEncodeRegionH264 *e = config != nullptr ? create(config) : nullptr;
      return e != nullptr ? &e->head : nullptr;
   } catch (...) {
      return nullptr;
   }
}

void VNCEncodeRegionH264SetLibraryFile(const char *file)
{
   library().setFile(file != nullptr ? file : VNC_X264_EXT_FILE);
}
