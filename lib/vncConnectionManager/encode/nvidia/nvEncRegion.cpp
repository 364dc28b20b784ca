// The NVIDIA region encoder: creation, the encode operation with its input slots, the picture
// encode and destruction.

#include "nvEncRegionInt.h"

#include "hostinfo.h"
#include "nvEncPicture.h"
#include "vncEncodeManager.h"
#include "vncEncodeRegionUtil.h"
#include "vncEncodeVideoRect.h"
#include "vncError.h"
#include "vncProtocol.h"
#include "vncServerLinuxGL.h"

#include <algorithm>
#include <climits>
#include <new>

namespace {

constexpr const char *kEncodeName = "VNCEncodeRegionNvEnc_Encode";
constexpr const char *kPerformName = "VNCEncodeRegionNvEncPerformEncode";
constexpr const char *kDestroyName = "VNCEncodeRegionNvEncDestroyEncoder";
constexpr double kRcUpdateIntervalS = 1.0;
constexpr double kStartTrackingS = 5.0;
constexpr double kInteractiveWindowS = 5.0;

double nowS()
{
   return static_cast<double>(Hostinfo_SystemTimerNS()) * 1e-9;
}

// A side of the screen: 0 when not positive, the largest value on overflow.
int32_t extent(int32_t low, int32_t high)
{
   const int64_t d = static_cast<int64_t>(high) - low;
   return d <= 0 ? 0 : d > INT32_MAX ? INT32_MAX : static_cast<int32_t>(d);
}

bool clientHas(const VNCRegionEncoderConfig &c, uint32_t bit)
{
   return c.clientCaps != nullptr && ((c.clientCaps->encodingCaps >> bit) & 1) != 0;
}

int32_t clampInt(int32_t v, int32_t low, int32_t high)
{
   return std::min(std::max(v, low), high);
}

// Stream flags of a picture: the first one of a stream, then the others.
uint16_t streamFlags(uint32_t codec, bool first)
{
   static const uint16_t kFirst[] = {kVNCVideoFlagH264Reset, kVNCVideoFlagHEVCReset, 8};
   static const uint16_t kLater[] = {kVNCVideoFlagH264Data, kVNCVideoFlagHEVCData, 7};
   return first ? kFirst[codec] : kLater[codec];
}

// 4:4:4 as the configuration and client allow it, before the GPU's say.
bool wantsYUV444(const VNCRegionEncoderConfig &c, uint32_t codec, bool hdr)
{
   const VNCDynamicConfig &d = c.dynamicConfig;
   if (codec == VNC_REGENC_CODEC_HEVC) {
      return d.allowHEVCYUV444 && c.clientSupportsHEVCYUV444 &&
             (!hdr || c.clientSupportsHEVC10Bit444);
   }
   if (codec == VNC_REGENC_CODEC_AV1) {
      return d.allowAV1YUV444 && c.clientSupportsAV1YUV444;
   }
   return d.allowH264YUV444 && c.clientSupportsH264YUV444;
}

template <class Api> void releaseContext(NvEncRegion<Api> &e)
{
   VNCServerLinux_MakeGLCurrent(e.glContext, false);
}

template <class Api> void closeHandles(NvEncRegion<Api> &e)
{
   for (auto &slot : e.slots) {
      if (slot.registered != nullptr) {
         const nvenc::EncodeStatus status =
             e.functions.nvEncUnregisterResource(e.session, slot.registered);
         if (status != nvenc::kSuccess) {
            NvEncLog(kNvEncLogWarning, e.log.id, "%s: nvEncUnregisterResource failed with error %d",
                     "VNCEncodeRegionNvEncCloseHandles", status);
         }
      }
      slot = {};
   }
}

// The slot holding the request's texture, registered now when it is new; -1 on failure.
template <class Api> int registerTexture(NvEncRegion<Api> &e, const VNCRegionEncoderFrame &f)
{
   const nvenc::InputResourceOpenGLTex texture = {
       f.pixels != nullptr ? *reinterpret_cast<const uint32_t *>(f.pixels) : 0,
       static_cast<uint32_t>(f.stride)};
   for (int i = 0; i < 2; i++) {
      if (e.slots[i].registered != nullptr && e.slots[i].record == f.pixels &&
          e.slots[i].texture.texture == texture.texture &&
          e.slots[i].texture.target == texture.target) {
         return i;
      }
   }
   nvenc::InputResourceOpenGLTex resource = texture;
   nvenc::RegisterResource r{};
   r.version = Api::kRegisterResourceVer;
   r.resourceType = nvenc::kResourceTypeOpenGLTexture;
   r.width = (static_cast<uint32_t>(e.width) + 3) & ~3u;
   r.height = static_cast<uint32_t>(e.height);
   r.pitch = r.width;
   r.resourceToRegister = &resource;
   r.bufferFormat = nvenc::kBufferFormatABGR;
   r.bufferUsage = nvenc::kBufferUsageInputImage;
   const nvenc::EncodeStatus status = e.functions.nvEncRegisterResource(e.session, &r);
   if (status != nvenc::kSuccess || r.registeredResource == nullptr) {
      NvEncLog(kNvEncLogWarning, e.log.id, "%s: Failed to register resource 0x%x with encoder",
               "VNCEncodeRegionNvEncRegisterResource", texture.texture);
      return -1;
   }
   int slot = e.slots[0].registered == nullptr ? 0 : e.slots[1].registered == nullptr ? 1 : -1;
   if (slot < 0) {
      NvEncLog(kNvEncLogInfo, e.log.id, "%s: out of input resources, freeing old handles",
               "VNCEncodeRegionNvEncRegisterTexture");
      closeHandles(e);
      slot = 0;
   }
   e.slots[slot] = {f.pixels, texture, r.registeredResource};
   return slot;
}

// Step 9 of the custom rate control: the pending rate control reaches the encoder when it
// changed. False after the failure line.
template <class Api> bool updateRC(NvEncRegion<Api> &e)
{
   if (memcmp(&e.pending, &e.config.rcParams, sizeof e.pending) == 0) {
      return true;
   }
   e.config.rcParams = e.pending;
   nvenc::ReconfigureParams r{};
   r.version = Api::kReconfigureParamsVer;
   r.reInitEncodeParams = e.init;
   const nvenc::EncodeStatus status = e.functions.nvEncReconfigureEncoder(e.session, &r);
   if (status != nvenc::kSuccess) {
      NvEncLog(kNvEncLogWarning, e.log.id, "%s: encoder reconfigure failed (error %d / 0x%x)",
               "VNCEncodeRegionNvEncUpdateRC", status, static_cast<unsigned>(status));
      return false;
   }
   return true;
}

template <class Api> void unmap(NvEncRegion<Api> &e, void *mapped)
{
   const nvenc::EncodeStatus status = e.functions.nvEncUnmapInputResource(e.session, mapped);
   if (status != nvenc::kSuccess) {
      NvEncLog(kNvEncLogWarning, e.log.id, "%s: encoder input resource unmap failed (%d / 0x%x)",
               kPerformName, status, static_cast<unsigned>(status));
   }
}

template <class Api>
int32_t performEncode(NvEncRegion<Api> &e, VNCEncodeBuf *buf, int slot,
                      const VNCRegionEncoderFrame &f)
{
   const double start = nowS();
   NvEncRateControl &rc = *e.rc;
   const uint32_t id = e.log.id;
   rc.notePicture(f.freqMap, f.captureTime);

   if (e.customRC) {
      const bool first = rc.firstFrame();
      const NvEncRcFrame frame = {
          f.byteBudget, f.captureTime,
          VNCEncodeManager_InteractiveMode(f.captureTime, kInteractiveWindowS)};
      const NvEncRateControl::Decision decision = rc.decide(frame, e.pending);
      if (!first) {
         if (!updateRC(e)) {
            return VNC_ERR_HW_ENCODE_FAILED;
         }
         if (decision == NvEncRateControl::Decision::Skip) {
            return VNC_ERR_RETRY;
         }
      }
   }
   if (e.log.logLevel > 5) {
      NvEncLog(kNvEncLogInfo, id, "dirtyMBs: %5d midQualMBs: %5d refreshMBs: %5d", rc.dirtyMBs(),
               rc.midQualityMBs(), rc.refreshMBs());
      NvEncLog(kNvEncLogInfo, id, "Setting maxQP as: %u", rc.customMaxQp());
   }

   nvenc::MapInputResource map{};
   map.version = Api::kMapInputResourceVer;
   map.registeredResource = e.slots[slot].registered;
   nvenc::EncodeStatus status = e.functions.nvEncMapInputResource(e.session, &map);
   if (status != nvenc::kSuccess || map.mappedResource == nullptr) {
      NvEncLog(kNvEncLogWarning, id, "%s: Failed to map resource with encoder (%d / 0x%x)",
               kPerformName, status, static_cast<unsigned>(status));
      return VNC_ERR_HW_ENCODE_FAILED;
   }
   e.pic.inputBuffer = map.mappedResource;
   e.pic.bufferFmt = map.mappedBufferFmt;
   status = e.functions.nvEncEncodePicture(e.session, &e.pic);
   if (status != nvenc::kSuccess) {
      NvEncLog(kNvEncLogWarning, id, "%s: encoder picture encode failed (error %d / 0x%x)",
               kPerformName, status, static_cast<unsigned>(status));
      unmap(e, map.mappedResource);
      return VNC_ERR_HW_ENCODE_FAILED;
   }
   nvenc::LockBitstream lock{};
   lock.version = Api::kLockBitstreamVer;
   lock.doNotWait = 0;
   lock.outputBitstream = e.bitstream;
   status = e.functions.nvEncLockBitstream(e.session, &lock);
   if (status != nvenc::kSuccess) {
      NvEncLog(kNvEncLogWarning, id, "%s: encoder bitstream lock failed (%d / 0x%x)", kPerformName,
               status, static_cast<unsigned>(status));
      unmap(e, map.mappedResource);
      return VNC_ERR_HW_ENCODE_FAILED;
   }
   const NvEncLockedPicture picture = {lock.bitstreamBufferPtr, lock.bitstreamSizeInBytes,
                                       lock.frameAvgQP, lock.frameSatd};
   const uint8_t avgQp = NvEncPictureQp(picture);
   const bool first = rc.firstFrame();
   const NvEncPictureTarget target = {id,
                                      e.head.config.rect,
                                      e.yuv444 ? static_cast<int32_t>(0x4b4c5619)
                                               : static_cast<int32_t>(0x4b4c5614),
                                      streamFlags(e.codec, first),
                                      static_cast<uint16_t>(e.head.config.screenIndex),
                                      !e.takesH264Rect,
                                      e.mp4FrameIndex,
                                      NvEncMaxPictureBytes(e.width, e.height)};
   // The picture leaves the buffer again when the driver fails after it was appended.
   const uint32_t usedBefore = buf->used;
   const uint32_t rectsBefore = buf->rectCount;
   int32_t result = NvEncTakePicture(picture, target, buf);
   if (result == VNC_SUCCESS) {
      e.framesEncoded++;
   }
   status = e.functions.nvEncUnlockBitstream(e.session, e.bitstream);
   if (status != nvenc::kSuccess && result == VNC_SUCCESS) {
      NvEncLog(kNvEncLogWarning, id, "%s: encoder bitstream unlock failed (%d / 0x%x)",
               kPerformName, status, static_cast<unsigned>(status));
      result = VNC_ERR_HW_ENCODE_FAILED;
   }
   status = e.functions.nvEncUnmapInputResource(e.session, map.mappedResource);
   if (status != nvenc::kSuccess && result == VNC_SUCCESS) {
      NvEncLog(kNvEncLogWarning, id, "%s: encoder input resource unmap failed (%d / 0x%x)",
               kPerformName, status, static_cast<unsigned>(status));
      result = VNC_ERR_HW_ENCODE_FAILED;
   }
   if (result != VNC_SUCCESS) {
      buf->used = std::min(buf->used, usedBefore);
      buf->rectCount = std::min(buf->rectCount, rectsBefore);
      return result;
   }

   rc.pictureSent(avgQp);
   if (e.customRC && rc.idle() && e.log.logLevel > 4) {
      NvEncLog(kNvEncLogInfo, id, "Max quality achieved, going idle. Avg. QP: %2d", avgQp);
   }
   if (e.log.logLevel >= 2) {
      const uint32_t budget = f.byteBudget;
      const int used = budget != 0 ? static_cast<int>(uint64_t{picture.size} * 100 / budget) : 100;
      NvEncLog(kNvEncLogInfo, id,
               "Screen: %d Frame: %4d frameId: %d size: %7d budget: %7d Used: %4d%% dirtyMBs: %6d "
               "midQualMBs: %6d refreshMBs: %6d avgQP: %2u maxQP: %2u SATD: %8u EncodeTime: %3dms",
               static_cast<int>(e.head.config.screenIndex), static_cast<int>(e.framesEncoded),
               f.frameId, static_cast<int>(picture.size), static_cast<int>(budget), used,
               rc.dirtyMBs(), rc.midQualityMBs(), rc.refreshMBs(), avgQp, rc.customMaxQp(),
               picture.satd, static_cast<int>((nowS() - start) * 1000));
   }
   e.mp4FrameIndex++;
   e.framesWritten++;
   return VNC_SUCCESS;
}

// Opens the GL context and the session at the first frame. False after the failure lines.
template <class Api> bool openSession(NvEncRegion<Api> &e, const VNCRegionEncoderFrame &f)
{
   VNCServerLinux_LockGL();
   if (e.glContext == nullptr) {
      e.glContext = VNCServerLinux_NewGLCtx(f.glContext);
   }
   const bool current = e.glContext != nullptr && VNCServerLinux_MakeGLCurrent(e.glContext, true);
   VNCServerLinux_UnlockGL();
   if (!current) {
      NvEncLog(kNvEncLogWarning, e.log.id, "%s: Failed to create Nvidia encoder", kEncodeName);
      return false;
   }
   e.session = NvEncRegionGetHandle(e);
   if (e.session == nullptr) {
      NvEncLog(kNvEncLogWarning, e.log.id, "%s: Failed to create the NVIDIA NVENC HW encoder",
               "VNCEncodeRegionNvEncCreate");
      NvEncLog(kNvEncLogWarning, e.log.id, "%s: Failed to create Nvidia encoder", kEncodeName);
      releaseContext(e);
      return false;
   }
   e.pic = {};
   e.pic.version = Api::kPicParamsVer;
   e.pic.inputWidth = static_cast<uint32_t>(e.width);
   e.pic.inputHeight = static_cast<uint32_t>(e.height);
   e.pic.outputBitstream = e.bitstream;
   e.pic.pictureStruct = nvenc::kPicStructFrame;
   e.pic.encodePicFlags = 0;
   if (e.customRC) {
      e.pic.qpDeltaMap = e.rc->deltaMap();
      e.pic.qpDeltaMapSize = e.rc->deltaMapSize();
   }
   return true;
}

template <class Api>
int32_t encode(VNCRegionEncoder *head, const VNCRegionEncoderFrame *frame, VNCEncodeBuf *buf)
{
   if (head == nullptr || frame == nullptr) {
      return VNC_ERR_INTERNAL;
   }
   auto &e = *reinterpret_cast<NvEncRegion<Api> *>(head);
   const VNCRegionEncoderFrame &f = *frame;
   head->encodeState = 1;
   e.rc->addDirty(f.dirtyMask);
   if (f.captureTime - e.lastRcUpdate > kRcUpdateIntervalS ||
       f.captureTime - head->config.startTime < kStartTrackingS) {
      NvEncRegionComputeRC(e, f.bandwidth, e.pending);
      e.lastRcUpdate = f.captureTime;
   }
   if (e.session == nullptr && !openSession(e, f)) {
      return VNC_ERR_HW_ENCODE_FAILED;
   }
   if (!VNCServerLinux_MakeGLCurrent(e.glContext, true)) {
      releaseContext(e);
      return VNC_ERR_HW_ENCODE_FAILED;
   }
   const int slot = registerTexture(e, f);
   if (slot < 0) {
      NvEncLog(kNvEncLogWarning, e.log.id, "%s: Failed to register texture", kEncodeName);
      releaseContext(e);
      return VNC_ERR_HW_ENCODE_FAILED;
   }
   if (e.capacityIntervalMs > 0 &&
       f.captureTime - e.lastCapacityCheck > e.capacityIntervalMs / 1000.0) {
      e.lastCapacityCheck = f.captureTime;
      NvEncNvml &nvml = NvEncLibrary<Api>::instance().nvml();
      if (nvml.active() && head->config.dynamicConfig.nvenc.checkGpuCapacity &&
          !nvml.hasCapacity()) {
         NvEncLog(kNvEncLogWarning, e.log.id, "%s: Insufficient encode capacity", kEncodeName);
         releaseContext(e);
         return VNC_ERR_HW_ENCODE_FAILED;
      }
   }
   const int32_t result = performEncode(e, buf, slot, f);
   if (result == VNC_SUCCESS) {
      e.rc->clearDirty();
   } else if (result != VNC_ERR_RETRY) {
      NvEncLog(kNvEncLogWarning, e.log.id, "%s: VNCEncodeRegionNvEncPerformEncode failed",
               kEncodeName);
      releaseContext(e);
      return result;
   }
   releaseContext(e);
   head->encodeState = e.rc->idle() ? 0 : 2;
   head->stateTime = 0;
   return result;
}

template <class Api> void destroy(VNCRegionEncoder *head)
{
   if (head == nullptr) {
      return;
   }
   auto *e = reinterpret_cast<NvEncRegion<Api> *>(head);
   const uint32_t id = e->log.id;
   if (e->log.logLevel > 4) {
      NvEncLog(kNvEncLogInfo, id, "Final frame avg. QP: %d", e->rc->avgQp());
   }
   if (e->glContext != nullptr) {
      if (!VNCServerLinux_MakeGLCurrent(e->glContext, true)) {
         NvEncLog(kNvEncLogWarning, id,
                  "%s: Failed to make GL context current for resource destruction", kDestroyName);
      }
      closeHandles(*e);
   }
   if (e->bitstream != nullptr) {
      const nvenc::EncodeStatus status =
          e->functions.nvEncDestroyBitstreamBuffer(e->session, e->bitstream);
      if (status != nvenc::kSuccess) {
         NvEncLog(kNvEncLogWarning, id, "%s - Failed to destroy the bitstream buffer. Error: %d",
                  kDestroyName, status);
      }
      e->bitstream = nullptr;
   }
   if (e->session != nullptr) {
      const nvenc::EncodeStatus status = e->functions.nvEncDestroyEncoder(e->session);
      if (status != nvenc::kSuccess) {
         NvEncLog(kNvEncLogWarning, id, "%s - Failed to destroy the NVIDIA HW encoder. Error: %d",
                  kDestroyName, status);
      }
      e->session = nullptr;
   }
   if (e->glContext != nullptr) {
      VNCServerLinux_MakeGLCurrent(e->glContext, false);
      VNCServerLinux_LockGL();
      VNCServerLinux_DestroyGLCtx(&e->glContext);
      VNCServerLinux_UnlockGL();
   }
   VNCEncodeRegionCloseFile(&e->dumpBitstream);
   VNCEncodeRegionCloseFile(&e->dumpSource);
   if (!e->takesH264Rect) {
      VNCEncodeStopMP4DebugOutput();
   }
   delete e;
   NvEncLibrary<Api>::instance().unload();
}

} // namespace

template <class Api>
VNCRegionEncoder *NvEncRegionCreate(const VNCRegionEncoderConfig *config, uint32_t codec)
{
   const VNCRegionEncoderConfig &c = *config;
   const VNCDynamicConfig &d = c.dynamicConfig;
   const uint32_t id = c.id;
   if (codec >= kNvEncCodecCount) {
      return nullptr;
   }
   const int32_t width = extent(c.rect.left, c.rect.right);
   const int32_t height = extent(c.rect.top, c.rect.bottom);
   NvEncLibrary<Api> &lib = NvEncLibrary<Api>::instance();
   if (!lib.load()) {
      return nullptr;
   }
   if (lib.nvml().active() && d.nvenc.checkGpuCapacity && !lib.nvml().hasCapacity()) {
      NvEncLog(kNvEncLogWarning, 0,
               "Insufficient encoder capacity remaining on the GPU, falling back to software "
               "encoder.");
      lib.unload();
      return nullptr;
   }
   lib.nvml().memoryInfo();
   if ((!d.nvenc.allowOddSizes && (width % 2 != 0 || height % 2 != 0)) || width == 0 ||
       height == 0) {
      NvEncLog(kNvEncLogWarning, 0, "Unsupported resolution %dx%d.", width, height);
      lib.unload();
      return nullptr;
   }
   const VNCNvEncCodecCaps caps = lib.codecCaps(codec);
   if (static_cast<uint32_t>(width) > caps.maxWidth ||
       static_cast<uint32_t>(height) > caps.maxHeight) {
      NvEncLog(kNvEncLogWarning, 0, "Frame size (%dx%d pixels) > %s max (%dx%d pixels)", width,
               height, NvEncCodecLabel(codec), static_cast<int>(caps.maxWidth),
               static_cast<int>(caps.maxHeight));
      lib.unload();
      return nullptr;
   }
   const bool mp4 = clientHas(c, VNC_CAP_H264_MP4_RECT) && d.video.allowMP4;
   if (!clientHas(c, VNC_CAP_H264_RECT) && !mp4) {
      NvEncLog(kNvEncLogWarning, 0, "H.264 decoding cap unsupported by the client.");
      lib.unload();
      return nullptr;
   }

   auto *e = new (std::nothrow) NvEncRegion<Api>();
   if (e == nullptr) {
      lib.unload();
      return nullptr;
   }
   e->codec = codec;
   e->hevc = codec == VNC_REGENC_CODEC_HEVC;
   e->av1 = codec == VNC_REGENC_CODEC_AV1;
   e->hdr = c.hdrEnabled && codec != VNC_REGENC_CODEC_H264 && caps.supports10Bit;
   const bool wish = wantsYUV444(c, codec, c.hdrEnabled);
   e->log = {id, d.encoderLogLevel, d.nvenc.capsDumpLevel};
   if (d.encoderLogLevel > 8) {
      NvEncLog(kNvEncLogInfo, id, "Attempting to create NvEnc RegEnc with %s:%s:%s",
               NvEncCodecLabel(codec), wish ? "444" : "420", e->hdr ? "HDR" : "");
   }
   VNCRegionEncoderInit(&e->head, config, 1, e->hdr ? 1 : 0);
   e->yuv444 = wish && caps.supportsYUV444;
   static const uint32_t kFirstType[] = {VNC_REGENC_NVENC_H264_420, VNC_REGENC_NVENC_HEVC_420,
                                         VNC_REGENC_NVENC_AV1_420};
   e->head.type = kFirstType[codec] + (e->hdr ? 2 : 0) + (e->yuv444 ? 1 : 0);
   e->head.allowMultipleInflightFrames = 1;
   e->head.needsDeflateCMFHeaders = 0;
   e->head.encode = encode<Api>;
   e->head.destroy = destroy<Api>;
   e->takesH264Rect = clientHas(c, VNC_CAP_H264_RECT);
   e->mp4FrameIndex = 0;
   e->width = width;
   e->height = height;

   e->customRC = d.nvenc.customRateControl != 0;
   if (d.encoderLogLevel > 8) {
      NvEncLog(kNvEncLogInfo, id, "%s custom RC for hardware encoder",
               e->customRC ? "Using" : "NOT using");
   }
   e->bandwidthTargetPct = clampInt(d.nvenc.bandwidthTargetPct, 25, 100);
   if (d.nvenc.bandwidthTargetPct < 100) {
      NvEncLog(kNvEncLogInfo, id, "Bandwidth Target is: %d%%", e->bandwidthTargetPct);
   }

   // QPs on the H.264 scale first; AV1's scale is five times wider.
   const int32_t scale = e->av1 ? 5 : 1;
   const int32_t qpMax = e->av1 ? std::min<int32_t>(d.nvenc.qpMax, 51) : d.nvenc.qpMax;
   const int32_t qpMin =
       clampInt(std::min<int32_t>(d.nvenc.qpMin, e->av1 ? 51 : INT32_MAX), 0, qpMax);
   int32_t qpStep = d.nvenc.qualityBoostQpStep;
   if (qpStep > 0) {
      NvEncLog(kNvEncLogWarning, id, "Quality boost QP step %d raises the QP, using 0.", qpStep);
      qpStep = 0;
   }
   const int32_t idleMinQp = clampInt(d.nvenc.idleMinQp, qpMin, std::max(qpMin, qpMax));
   if (e->av1) {
      NvEncLog(kNvEncLogInfo, id, "qpmax=%u, qpmin=%u will be scaled for AV1.",
               static_cast<unsigned>(d.nvenc.qpMax),
               static_cast<unsigned>(std::max<int8_t>(d.nvenc.qpMin, 0)));
   }
   e->qpMax = static_cast<uint8_t>(qpMax * scale);
   e->qpMin = static_cast<uint8_t>(qpMin * scale);
   NvEncLog(kNvEncLogInfo, id, "qpmax:%u qpmin:%u", e->qpMax, e->qpMin);
   const int32_t mbCost =
       d.nvenc.mbQualityCost >= 1 && d.nvenc.mbQualityCost <= 999 ? d.nvenc.mbQualityCost : 20;
   const int32_t boostDelayMs = clampInt(d.nvenc.qualityBoostDelayMs, 10, 5000);
   if (d.encoderLogLevel > 8) {
      NvEncLog(kNvEncLogInfo, id, "Quality boost delay: %d ms", boostDelayMs);
      NvEncLog(kNvEncLogInfo, id, "MB quality cost: %d", mbCost);
   }
   e->vbvLengthMs = static_cast<int32_t>(std::min<uint32_t>(d.nvenc.vbvLengthMs, INT32_MAX));
   e->idrInterval =
       d.video.idrIntervalFrames == 0
           ? 0
           : std::min<uint32_t>(std::max<uint32_t>(d.video.idrIntervalFrames, 300), 108000);
   e->capacityIntervalMs = clampInt(d.nvenc.capacityCheckIntervalMs, 0, 60000);

   const double now = nowS();
   const NvEncRcSettings settings = {id,
                                     d.encoderLogLevel,
                                     e->hevc,
                                     e->av1,
                                     e->qpMin,
                                     e->qpMax,
                                     d.nvenc.firstQpLevel,
                                     qpStep * scale,
                                     mbCost,
                                     boostDelayMs,
                                     clampInt(d.nvenc.highFrameRateThreshold, 0, 60),
                                     clampInt(d.nvenc.highFrameRateQpDelta, 0, 51) * scale,
                                     d.nvenc.bandwidthSaving != 0,
                                     static_cast<uint8_t>(idleMinQp * scale)};
   e->rc = std::make_unique<NvEncRateControl>(settings, width, height, now);

   e->fullRange =
       d.video.fullRange && c.clientSupportsFullRange && (e->yuv444 || d.video.fullRange420);
   NvEncLog(kNvEncLogInfo, id, "Using %s range YUV and BT.%d matrix.",
            e->fullRange ? "full" : "limited",
            e->hdr         ? 2020
            : e->fullRange ? 709
                           : 601);
   if (d.video.dumpBitstream) {
      NvEncLog(kNvEncLogWarning, id, "Dumping NvEnc bitstream.");
      char name[256];
      snprintf(name, sizeof name, "/tmp/Session-%d-%d-%dx%d_%s.%s", static_cast<int>(id),
               static_cast<int>(c.screenIndex), width, height, e->yuv444 ? "I444" : "I420",
               e->av1    ? "av1"
               : e->hevc ? "h265"
                         : "h264");
      VNCEncodeRegionOpenFile(&e->dumpBitstream, name);
   }
   if (d.video.dumpBGRA) {
      NvEncLog(kNvEncLogWarning, id, "Dumping BGRA uncompressed surface contents.");
      char name[256];
      snprintf(name, sizeof name, "/tmp/Session-%d-%d-%dx%d_source.bgra", static_cast<int>(id),
               static_cast<int>(c.screenIndex), width, height);
      VNCEncodeRegionOpenFile(&e->dumpSource, name);
   }
   if (!e->takesH264Rect) {
      VNCEncodeStartMP4DebugOutput(id);
   }
   return &e->head;
}

template VNCRegionEncoder *NvEncRegionCreate<nvenc::Api12>(const VNCRegionEncoderConfig *,
                                                           uint32_t);
template VNCRegionEncoder *NvEncRegionCreate<nvenc::Api81>(const VNCRegionEncoderConfig *,
                                                           uint32_t);
