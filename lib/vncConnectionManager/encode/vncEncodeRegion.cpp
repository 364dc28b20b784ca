// The region-encoder framework: the type choice, the per-frame wrapper with its timing log, the
// operation wrappers and the accessors.

#include "vncEncodeRegionInt.h"

#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "vlkAssert.h"
#include "vncEncodeBuf.h"
#include "vncError.h"
#include "vncProtocol.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

constexpr uint32_t kLogInfo = VLK_LOG_INFO;
constexpr uint32_t kTimingValuesPerLine = 60;
constexpr uint32_t kTimingCapMs = 999;
constexpr uint32_t kBusyScreenTag = 1000;
constexpr uint32_t kWatermarkGlyphSize = 257;

constexpr const char *kTypeNames[] = {
    "none",
    "startup",
    "static",
    "adaptive",
    "FlarnCodec",
    "h264 4:2:0",
    "h264 4:4:4",
    "hevc 4:2:0",
    "hevc 4:4:4",
    "NVIDIA NvEnc H264 4:2:0",
    "NVIDIA NvEnc H264 4:4:4",
    "NVIDIA NvEnc HEVC 4:2:0",
    "NVIDIA NvEnc HEVC 4:4:4",
    "NVIDIA NvEnc HEVC HDR 4:2:0",
    "NVIDIA NvEnc HEVC HDR 4:4:4",
    "NVIDIA NvEnc AV1 4:2:0",
    "NVIDIA NvEnc AV1 4:4:4",
    "NVIDIA NvEnc AV1 HDR 4:2:0",
    "NVIDIA NvEnc AV1 HDR 4:4:4",
    "Switch (Text)",
    "Switch (Video)",
    "Intel H264 SW 4:2:0",
    "Intel H264 SW 4:4:4",
    "Intel H264 HW 4:2:0",
    "Intel H264 HW 4:4:4",
    "Intel HEVC SW 4:2:0",
    "Intel HEVC SW 4:4:4",
    "Intel HEVC HW 4:2:0",
    "Intel HEVC HW 4:4:4",
    "Intel AV1 SW 4:2:0",
    "Intel AV1 SW 4:4:4",
    "Intel AV1 HW 4:2:0",
    "Intel AV1 HW 4:4:4",
};
static_assert(VLK_ARRAYSIZE(kTypeNames) == VNC_REGENC_MAX_TYPE + 1, "one name per type");

std::atomic<VNCRegionEncoderTraceFn> gTraceFn{nullptr};

double nowSec()
{
   return (double)Hostinfo_SystemTimerNS() * 1e-9;
}

bool clientHas(const VNCRegionEncoderConfig &config, uint32_t capBit)
{
   return config.clientCaps != nullptr && ((config.clientCaps->encodingCaps >> capBit) & 1) != 0;
}

// A "name=value" line logged once per process; each line has its own flag.
struct OnceLine {
   const char *name;
   int value;
};

void logOnce(std::atomic<bool> &flag, uint32_t id, const OnceLine &line)
{
   if (!flag.exchange(true)) {
      VNCRegionEncoderLog(kLogInfo, id, "%s=%d", line.name, line.value);
   }
}

template <size_t N>
void logOnceBlock(std::atomic<bool> (&flags)[N + 1], const char *title, const OnceLine (&lines)[N])
{
   if (!flags[0].exchange(true)) {
      VNCRegionEncoderLog(kLogInfo, 0, "%s", title);
   }
   for (size_t i = 0; i < N; i++) {
      logOnce(flags[i + 1], 0, lines[i]);
   }
}

// The once-per-process flags of the capability blocks, one per line.
std::atomic<bool> gNvencBlockFlags[19];
std::atomic<bool> gNvencHwFlags[3];
std::atomic<bool> gIntelBlockFlags[19];
std::atomic<bool> gIntelHwFlags[2];

void logNvencBlock(const VNCRegionEncoderConfig &c, const VNCRegionEncoderCaps &caps)
{
   const VNCDynamicConfig &d = c.dynamicConfig;
   const OnceLine lines[] = {
       {"regEncConfig->clientSupportsH264YUV444", c.clientSupportsH264YUV444},
       {"regEncConfig->clientSupportsHEVC", c.clientSupportsHEVC},
       {"regEncConfig->clientSupportsHEVCYUV444", c.clientSupportsHEVCYUV444},
       {"regEncConfig->clientSupportsHEVC10Bit444", c.clientSupportsHEVC10Bit444},
       {"regEncConfig->clientSupportsAV1", c.clientSupportsAV1},
       {"regEncConfig->dynamicConfig.allowH264", d.allowH264},
       {"regEncConfig->dynamicConfig.allowH264YUV444", d.allowH264YUV444},
       {"regEncConfig->dynamicConfig.allowHEVC", d.allowHEVC},
       {"regEncConfig->dynamicConfig.allowHEVCYUV444", d.allowHEVCYUV444},
       {"regEncConfig->dynamicConfig.allowAV1", d.allowAV1},
       {"regEncConfig->dynamicConfig.allowNvidiaH264", d.allowNvidiaH264},
       {"regEncConfig->dynamicConfig.allowNvidiaHEVC", d.allowNvidiaHEVC},
       {"regEncConfig->dynamicConfig.allowNvidiaAV1", d.allowNvidiaAV1},
       {"regEncConfig->dynamicConfig.nrHWEncoders", d.nrHWEncoders},
       {"regEncConfig->region.hdrEnabled", c.hdrEnabled},
       {"regEncCaps.nvidiaH264", caps.nvidiaH264},
       {"regEncCaps.nvidiaHEVC", caps.nvidiaHEVC},
       {"regEncCaps.nvidiaAV1", caps.nvidiaAV1},
   };
   logOnceBlock(gNvencBlockFlags, "-------------------- NVENC REGENC CAPS --------------------",
                lines);
}

void logIntelBlock(const VNCRegionEncoderConfig &c, const VNCRegionEncoderCaps &caps)
{
   const VNCDynamicConfig &d = c.dynamicConfig;
   const OnceLine lines[] = {
       {"regEncConfig->clientSupportsAV1", c.clientSupportsAV1},
       {"regEncConfig->clientSupportsAV1YUV444", c.clientSupportsAV1YUV444},
       {"regEncConfig->clientSupportsHEVC", c.clientSupportsHEVC},
       {"regEncConfig->clientSupportsHEVCYUV444", c.clientSupportsHEVCYUV444},
       {"regEncConfig->dynamicConfig.allowAV1", d.allowAV1},
       {"regEncConfig->dynamicConfig.allowH264", d.allowH264},
       {"regEncConfig->dynamicConfig.allowHEVC", d.allowHEVC},
       {"regEncConfig->dynamicConfig.allowAV1YUV444", d.allowAV1YUV444},
       {"regEncConfig->dynamicConfig.allowHEVCYUV444", d.allowHEVCYUV444},
       {"regEncConfig->dynamicConfig.allowIntelAV1", d.allowIntelAV1},
       {"regEncConfig->dynamicConfig.allowIntelH264", d.allowIntelH264},
       {"regEncConfig->dynamicConfig.allowIntelHEVC", d.allowIntelHEVC},
       {"regEncConfig->dynamicConfig.nrHWEncoders", d.nrHWEncoders},
       {"regEncConfig->numScreens", (int)c.numScreens},
       {"regEncConfig->region.hdrEnabled", c.hdrEnabled},
       {"regEncCaps.intelH264", caps.intelH264},
       {"regEncCaps.intelHEVC", caps.intelHEVC},
       {"regEncCaps.intelAV1", caps.intelAV1},
   };
   logOnceBlock(gIntelBlockFlags, "-------------------- INTEL REGENC CAPS --------------------",
                lines);
}

// The candidate encoder types of a configuration and its client.
struct Candidates {
   VNCRegionEncoderCaps caps = {};
   bool flarnAllowed = false;
   bool adaptiveAllowed = false;
   bool useSwitch = false;
   uint32_t flags() const
   {
      return VNC_REGENC_SELECT_FLAGS(useSwitch, flarnAllowed, adaptiveAllowed);
   }
};

Candidates candidatesOf(const VNCRegionEncoderConfig &c)
{
   const VNCDynamicConfig &d = c.dynamicConfig;
   Candidates k;
   const bool lossless = d.alwaysLossless || d.buildToLossless;
   const bool hwScreen = d.nrHWEncoders == 0 || c.screenIndex < d.nrHWEncoders;
   if (!lossless) {
      const bool h264 = (clientHas(c, VNC_CAP_H264_RECT) || clientHas(c, VNC_CAP_H264_MP4_RECT)) &&
                        d.allowH264 && (c.numScreens == 1 || clientHas(c, VNC_CAP_H264_MULTIMON));
      const bool hevc = c.clientSupportsHEVC && d.allowHEVC;
      const bool av1 = c.clientSupportsAV1 && d.allowAV1;
      k.caps.nvidiaH264 = h264 && d.allowNvidiaH264 && hwScreen;
      k.caps.nvidiaHEVC = hevc && d.allowNvidiaHEVC && hwScreen;
      k.caps.nvidiaAV1 = av1 && d.allowNvidiaAV1 && hwScreen;
      k.caps.intelH264 = h264 && d.allowIntelH264;
      k.caps.intelHEVC = hevc && d.allowIntelHEVC;
      k.caps.intelAV1 = av1 && d.allowIntelAV1;
      k.caps.softwareH264 = h264 && d.allowSoftwareH264;
      k.caps.softwareHEVC = hevc && d.allowSoftwareHEVC;
   }
   k.flarnAllowed = (!lossless || d.allowFlarnDespiteLossless) && d.allowFlarnCodec;
   k.adaptiveAllowed = d.allowAdaptive;
   k.useSwitch = (k.flarnAllowed || k.adaptiveAllowed) && k.caps.softwareH264 && d.allowSwitch &&
                 c.clientSupportsSwitch;
   return k;
}

VNCRegionEncoder *tryNvenc(const VNCRegionEncoderConfig &c, const Candidates &k)
{
   const VNCRegionEncoderCaps &caps = k.caps;
   if (!caps.nvidiaH264 && !caps.nvidiaHEVC && !caps.nvidiaAV1) {
      return nullptr;
   }
   const VNCRegionEncoderCreators &creators = VNCRegionEncoderGetCreators();
   const VNCDynamicConfig dynamicConfig = c.dynamicConfig;
   VNCNvEncHWCaps hw = {};
   auto create = creators.nvenc;
   const bool queried =
       creators.nvencQueryCaps != nullptr && creators.nvencQueryCaps(c.id, &dynamicConfig, &hw);
   if (!queried && creators.nvencSdk81QueryCaps != nullptr &&
       creators.nvencSdk81QueryCaps(c.id, &dynamicConfig, &hw)) {
      VNCRegionEncoderLog(kLogInfo, c.id, "Fall back to NvEnc SDK 8.1.");
      create = creators.nvencSdk81;
   }
   logOnce(gNvencHwFlags[0], c.id, {"nvencHWCaps.h264SupportsYUV444", hw.h264YUV444});
   logOnce(gNvencHwFlags[1], c.id, {"nvencHWCaps.hevcSupportsYUV444", hw.hevcYUV444});
   logOnce(gNvencHwFlags[2], c.id, {"nvencHWCaps.av1SupportsYUV444", hw.av1YUV444});
   if (create == nullptr) {
      return nullptr;
   }
   const VNCDynamicConfig &d = c.dynamicConfig;
   const struct {
      bool when;
      uint32_t codec;
   } attempts[] = {
       {caps.nvidiaHEVC && d.allowHEVCYUV444 && c.clientSupportsHEVCYUV444 && hw.hevcYUV444 &&
            (!c.hdrEnabled || c.clientSupportsHEVC10Bit444),
        VNC_REGENC_CODEC_HEVC},
       {caps.nvidiaH264 && d.allowH264YUV444 && c.clientSupportsH264YUV444 && hw.h264YUV444 &&
            !c.hdrEnabled,
        VNC_REGENC_CODEC_H264},
       {(bool)caps.nvidiaAV1, VNC_REGENC_CODEC_AV1},
       {(bool)caps.nvidiaHEVC, VNC_REGENC_CODEC_HEVC},
       {caps.nvidiaH264 && !c.hdrEnabled, VNC_REGENC_CODEC_H264},
   };
   for (const auto &a : attempts) {
      if (a.when) {
         if (VNCRegionEncoder *e = create(&c, a.codec)) {
            return e;
         }
      }
   }
   return nullptr;
}

VNCRegionEncoder *tryIntel(const VNCRegionEncoderConfig &c, const Candidates &k)
{
   const VNCRegionEncoderCaps &caps = k.caps;
   logIntelBlock(c, caps);
   if (!caps.intelH264 && !caps.intelHEVC && !caps.intelAV1) {
      return nullptr;
   }
   const VNCRegionEncoderCreators &creators = VNCRegionEncoderGetCreators();
   const VNCDynamicConfig dynamicConfig = c.dynamicConfig;
   VNCNvEncHWCaps hw = {};
   if (creators.intelQueryCaps != nullptr) {
      creators.intelQueryCaps(c.id, &dynamicConfig, &hw);
   }
   logOnce(gIntelHwFlags[0], c.id, {"intelHWCaps.hevcSupportsYUV444", hw.hevcYUV444});
   logOnce(gIntelHwFlags[1], c.id, {"intelHWCaps.av1SupportsYUV444", hw.av1YUV444});
   if (creators.intel == nullptr) {
      return nullptr;
   }
   const VNCDynamicConfig &d = c.dynamicConfig;
   const struct {
      bool when;
      uint32_t codec;
   } attempts[] = {
       {caps.intelAV1 && d.allowAV1YUV444 && c.clientSupportsAV1YUV444 && hw.av1YUV444,
        VNC_REGENC_CODEC_AV1},
       {caps.intelHEVC && d.allowHEVCYUV444 && c.clientSupportsHEVCYUV444 && hw.hevcYUV444,
        VNC_REGENC_CODEC_HEVC},
       {(bool)caps.intelAV1, VNC_REGENC_CODEC_AV1},
       {(bool)caps.intelHEVC, VNC_REGENC_CODEC_HEVC},
       {caps.intelH264 && !c.hdrEnabled, VNC_REGENC_CODEC_H264},
   };
   const bool hardwareScreen = c.screenIndex < d.nrHWEncoders;
   for (const auto &a : attempts) {
      if (!a.when) {
         continue;
      }
      if (hardwareScreen) {
         if (VNCRegionEncoder *e = creators.intel(&c, a.codec, 1)) {
            return e;
         }
      }
      if (VNCRegionEncoder *e = creators.intel(&c, a.codec, 0)) {
         return e;
      }
   }
   return nullptr;
}

void logPrimary(uint32_t id, const VNCRegionEncoderConfig &c)
{
   if (c.clientFlarnPrimary && c.flarnNoLongerPrimary) {
      VNCRegionEncoderLog(kLogInfo, id,
                          "Client supports flarnCodec as primary, but it's no longer primary\n");
   } else if (c.clientFlarnPrimary) {
      VNCRegionEncoderLog(kLogInfo, id, "Client supports flarnCodec as primary\n");
   }
}

// Steps 3 to 6 of the choice: the startup, NVIDIA and Intel encoders, which end it when they
// create one.
VNCRegionEncoder *tryPreferred(const VNCRegionEncoderConfig &c, const Candidates &k)
{
   const VNCRegionEncoderCreators &creators = VNCRegionEncoderGetCreators();
   if (creators.startup != nullptr) {
      if (VNCRegionEncoder *e = creators.startup(&c)) {
         return e;
      }
   }
   logNvencBlock(c, k.caps);
   if (VNCRegionEncoder *e = tryNvenc(c, k)) {
      return e;
   }
   return tryIntel(c, k);
}

// Step 7: the switching encoder, then the Flarn, video, adaptive and static encoders in the order
// the client's Flarn primary request gives.
VNCRegionEncoder *tryRemaining(const VNCRegionEncoderConfig &c, const Candidates &k,
                               bool *fromSwitch)
{
   const VNCRegionEncoderCreators &creators = VNCRegionEncoderGetCreators();
   *fromSwitch = false;
   if (k.useSwitch && creators.switching != nullptr) {
      if (VNCRegionEncoder *e = creators.switching(&c, &k.caps)) {
         *fromSwitch = true;
         return e;
      }
   }
   auto flarn = [&]() -> VNCRegionEncoder * {
      return k.flarnAllowed && creators.flarn != nullptr ? creators.flarn(&c) : nullptr;
   };
   auto video = [&]() {
      return VNCRegionEncoder_CreateSoftwareVideoEncoder(&c, k.caps, k.flags());
   };
   VNCRegionEncoder *e;
   if (c.clientFlarnPrimary && !c.flarnNoLongerPrimary) {
      logPrimary(c.id, c);
      e = flarn();
      if (e == nullptr) {
         e = video();
      }
   } else {
      logPrimary(c.id, c);
      e = video();
      if (e == nullptr) {
         e = flarn();
      }
   }
   if (e == nullptr && k.adaptiveAllowed && creators.adaptive != nullptr) {
      e = creators.adaptive(&c);
   }
   if (e == nullptr && creators.staticEncoder != nullptr) {
      e = creators.staticEncoder(&c);
   }
   return e;
}

uint32_t cappedMs(double seconds)
{
   const double ms = seconds * 1000.0;
   return ms >= kTimingCapMs ? kTimingCapMs : (ms <= 0.0 ? 0 : (uint32_t)ms);
}

void endTimingLines(VNCRegionEncoder *e)
{
   if (e->frameGapLine != nullptr) {
      Log_BufEndLevel(e->frameGapLine, kLogInfo);
      e->frameGapLine = nullptr;
   }
   if (e->encodeTimeLine != nullptr) {
      Log_BufEndLevel(e->encodeTimeLine, kLogInfo);
      e->encodeTimeLine = nullptr;
   }
   e->rowsInLine = 0;
}

void *beginTimingLine(const VNCRegionEncoder *e, const char *what)
{
   void *line = Log_BufBegin();
   Log_BufAppend(line, "VNCENCODE %d RegEnc: ", (int)e->config.id);
   Log_BufAppend(line, "Screen %d %s (ms):", (int)e->config.screenIndex, what);
   return line;
}

void trace(const char *name, uint32_t tag)
{
   if (VNCRegionEncoderTraceFn fn = gTraceFn.load()) {
      fn(name, 5, 0x10000, "Screen Num", tag);
   }
}

int width(const Rect &r)
{
   return r.right - r.left;
}

int height(const Rect &r)
{
   return r.bottom - r.top;
}

} // namespace

namespace {

std::string formatV(const char *fmt, va_list args)
{
   char small[256];
   va_list copy;
   va_copy(copy, args);
   const int n = vsnprintf(small, sizeof small, fmt, copy);
   va_end(copy);
   std::string text;
   if (n >= 0 && (size_t)n < sizeof small) {
      text.assign(small, (size_t)n);
   } else if (n >= 0) {
      text.resize((size_t)n + 1);
      vsnprintf(&text[0], text.size(), fmt, args);
      text.resize((size_t)n);
   }
   return text;
}

} // namespace

void VNCRegionEncoderLog(uint32_t level, uint32_t id, const char *fmt, ...)
{
   if (!Log_IsEnabled(level)) {
      return;
   }
   va_list args;
   va_start(args, fmt);
   const std::string text = formatV(fmt, args);
   va_end(args);
   Log_Level(level, "VNCENCODE %d RegEnc: %s", (int)id, text.c_str());
}

void VNCRegionEncoderTypeLog(uint32_t level, const char *tag, uint32_t id, const char *fmt, ...)
{
   if (!Log_IsEnabled(level)) {
      return;
   }
   va_list args;
   va_start(args, fmt);
   const std::string text = formatV(fmt, args);
   va_end(args);
   Log_Level(level, "VNCENCODE %d RegEnc-%s: %s", (int)id, tag, text.c_str());
}

void VNCRegionEncoderInit(VNCRegionEncoder *encoder, const VNCRegionEncoderConfig *config,
                          uint32_t captureType, uint32_t pixelFormat)
{
   encoder->config = *config;
   encoder->captureType = captureType;
   encoder->pixelFormat = pixelFormat;
   encoder->numThreads = 1;
   encoder->encodeState = VNC_REGENC_STATE_REDO;
}

VNCRegionEncoder *VNCRegionEncoder_Create(const VNCRegionEncoderConfig *config)
{
   VNCRegionEncoderConfig c = *config;
   VNCRegionEncoderSetEncoderQualityLevels(nullptr, &c);
   const Candidates k = candidatesOf(c);

   VNCRegionEncoder *e = tryPreferred(c, k);
   bool announcePrimary = e != nullptr;
   if (e == nullptr) {
      bool fromSwitch = false;
      e = tryRemaining(c, k, &fromSwitch);
      announcePrimary = fromSwitch;
   }
   if (e == nullptr) {
      return nullptr;
   }
   if (announcePrimary) {
      logPrimary(e->config.id, c);
   }
   VNCRegionEncoderLog(kLogInfo, e->config.id,
                       "Created region encoder %s. id %d Screen %d/%d @ Resolution: %d x %d "
                       "Capture type: %d Pixel format: 0x%08x\n",
                       VNCRegionEncoder_GetName(e), (int)e->config.id, (int)e->config.screenIndex,
                       (int)e->config.numScreens, width(e->config.rect), height(e->config.rect),
                       (int)e->captureType, e->pixelFormat);
   return e;
}

void VNCRegionEncoder_Destroy(VNCRegionEncoder *encoder)
{
   if (encoder == nullptr) {
      return;
   }
   VNCRegionEncoderLog(kLogInfo, encoder->config.id,
                       "Destroyed region encoder %s. id %d Screen %d/%d @ Resolution: %d x %d. "
                       "regEnc Total Encoded: %lu kB\n",
                       VNCRegionEncoder_GetName(encoder), (int)encoder->config.id,
                       (int)encoder->config.screenIndex, (int)encoder->config.numScreens,
                       width(encoder->config.rect), height(encoder->config.rect),
                       (unsigned long)(encoder->totalBytes / 1024));
   endTimingLines(encoder);
   encoder->destroy(encoder);
}

VNCRegionEncoder *VNCRegionEncoder_CreateSoftwareVideoEncoder(const VNCRegionEncoderConfig *config,
                                                              VNCRegionEncoderCaps caps,
                                                              uint32_t flags)
{
   const VNCRegionEncoderCreators &creators = VNCRegionEncoderGetCreators();
   VNCRegionEncoder *e = nullptr;
   if (caps.softwareHEVC && creators.softwareHEVC != nullptr) {
      e = creators.softwareHEVC(config, caps, flags);
   }
   if (e == nullptr && caps.softwareH264 && creators.softwareH264 != nullptr) {
      e = creators.softwareH264(config);
   }
   return e;
}

VNCRegionEncoder *VNCRegionEncoder_CreateTextEncoder(const VNCRegionEncoderConfig *config,
                                                     VNCRegionEncoderCaps /*caps*/, uint32_t flags)
{
   const VNCRegionEncoderCreators &creators = VNCRegionEncoderGetCreators();
   VNCRegionEncoder *e = nullptr;
   if (VNC_REGENC_SELECT_FLARN(flags) && creators.flarn != nullptr) {
      e = creators.flarn(config);
   }
   if (e == nullptr && VNC_REGENC_SELECT_ADAPTIVE(flags) && creators.adaptive != nullptr) {
      e = creators.adaptive(config);
   }
   return e;
}

int32_t VNCRegionEncoder_Encode(VNCRegionEncoder *encoder, const VNCRegionEncoderFrame *frame,
                                VNCEncodeBuf *buf)
{
   if (encoder == nullptr) {
      return VNC_ERR_INTERNAL;
   }
   uint32_t tag = encoder->config.screenIndex;
   if (encoder->encodeState == VNC_REGENC_STATE_REFINE) {
      tag |= kBusyScreenTag;
   }
   trace("VNCEncode.RegEncEncodeBegin", tag);
   const double start = nowSec();
   const int32_t status = encoder->encode(encoder, frame, buf);
   const double end = nowSec();
   trace("VNCEncode.RegEncEncodeEnd", tag);

   const uint32_t frameBytes = buf->used;
   encoder->totalBytes += frameBytes;
   if (frameBytes == 0 || frame->byteBudget == 0) {
      return status;
   }
   const VNCDynamicConfig &d = encoder->config.dynamicConfig;
   if (d.frameTimingLog && d.encoderLogLevel != 0) {
      const double now = nowSec();
      const uint32_t gap = cappedMs(now - encoder->lastFrameTime);
      const uint32_t encodeMs = cappedMs(end - start);
      encoder->lastFrameTime = now;
      if (encoder->rowsInLine == 0) {
         encoder->rowsPerLine = kTimingValuesPerLine;
         endTimingLines(encoder);
         encoder->frameGapLine = beginTimingLine(encoder, "FrameGap  ");
         encoder->encodeTimeLine = beginTimingLine(encoder, "EncodeTime");
      }
      Log_BufAppend(encoder->frameGapLine, " %3u", gap);
      Log_BufAppend(encoder->encodeTimeLine, " %3u", encodeMs);
      if (++encoder->rowsInLine == encoder->rowsPerLine) {
         endTimingLines(encoder);
      }
   }
   if (d.encoderLogLevel > 2) {
      VNCRegionEncoderLog(kLogInfo, encoder->config.id,
                          "VNC message bytes - Budget: %6u frameSize: %6u (%3u%%)",
                          frame->byteBudget, frameBytes, frameBytes * 100u / frame->byteBudget);
   }
   return status;
}

int32_t VNCRegionEncoder_InitUpdateCache(VNCRegionEncoder *encoder, uint32_t flags,
                                         uint32_t slotCount, uint32_t slotShare,
                                         uint32_t privateKiB, uint32_t slotOffset,
                                         VNCFlarnL2Cache *sharedCache)
{
   if (encoder->initUpdateCache == nullptr) {
      return 0;
   }
   return encoder->initUpdateCache(encoder, flags, slotCount, slotShare, privateKiB, slotOffset,
                                   sharedCache);
}

int32_t VNCRegionEncoder_PrepareEncode(VNCRegionEncoder *encoder, VNCEncodeBuf *buf)
{
   return encoder->prepareEncode != nullptr ? encoder->prepareEncode(encoder, buf) : 0;
}

int32_t VNCRegionEncoder_SaveScreenshot(VNCRegionEncoder *encoder)
{
   return encoder->saveScreenshot != nullptr ? encoder->saveScreenshot(encoder) : 0;
}

int32_t VNCRegionEncoder_Resize(VNCRegionEncoder *encoder, const Rect *newRect)
{
   return encoder->resize != nullptr ? encoder->resize(encoder, newRect) : 0;
}

void VNCRegionEncoder_SendCMFHeaders(VNCRegionEncoder *encoder, VNCEncodeBuf *buf)
{
   encoder->sendCMFHeaders(encoder, buf);
}

uint32_t VNCRegionEncoder_GetType(const VNCRegionEncoder *encoder)
{
   return encoder->type;
}

const char *VNCRegionEncoder_GetName(const VNCRegionEncoder *encoder)
{
   return VNCRegionEncoder_GetTypeName(encoder->type);
}

const char *VNCRegionEncoder_GetTypeName(uint32_t type)
{
   if (type > VNC_REGENC_MAX_TYPE) {
      Panic("%s: VNC region encoder type is out of range -- input type:%d, max type:%d\n",
            "VNCRegionEncoder_GetTypeName", (int)type, VNC_REGENC_MAX_TYPE);
   }
   return kTypeNames[type];
}

uint32_t VNCRegionEncoder_GetNumThreads(const VNCRegionEncoder *encoder)
{
   return encoder->numThreads;
}

uint32_t VNCRegionEncoder_GetScreenNum(const VNCRegionEncoder *encoder)
{
   return encoder->config.screenIndex;
}

const Rect *VNCRegionEncoder_GetRect(const VNCRegionEncoder *encoder)
{
   return &encoder->config.rect;
}

void VNCRegionEncoder_GetFrameCaptureType(const VNCRegionEncoder *encoder, uint32_t *captureType,
                                          uint32_t *pixelFormat)
{
   *captureType = encoder->captureType;
   *pixelFormat = encoder->pixelFormat;
}

void VNCRegionEncoder_GetEncodeState(const VNCRegionEncoder *encoder, uint32_t *state, double *time)
{
   *state = encoder->encodeState;
   *time = encoder->stateTime;
}

bool VNCRegionEncoder_AllowMultipleInflightFrames(const VNCRegionEncoder *encoder)
{
   return encoder->allowMultipleInflightFrames != 0;
}

bool VNCRegionEncoder_NeedsDeflateCMFHeaders(const VNCRegionEncoder *encoder)
{
   return encoder->needsDeflateCMFHeaders != 0;
}

bool VNCRegionEncoder_UsesUpdateCache(const VNCRegionEncoder *encoder)
{
   const VNCRegionEncoderConfig &c = encoder->config;
   return encoder->initUpdateCache != nullptr && c.dynamicConfig.useUpdateCache &&
          !c.staticSettings.updateCacheDisabled && clientHas(c, VNC_CAP_UPDATE_CACHE);
}

bool VNCRegionEncoder_UsesSharedCache(const VNCRegionEncoder *encoder)
{
   return VNCRegionEncoder_UsesUpdateCache(encoder) && encoder->usesSharedCache != 0;
}

bool VNCRegionEncoder_IsHDRSupported(uint32_t id, const VNCDynamicConfig *dynamicConfig)
{
   const VNCRegionEncoderCreators &creators = VNCRegionEncoderGetCreators();
   VNCNvEncHWCaps hw = {};
   const VNCDynamicConfig copy = *dynamicConfig;
   if (creators.nvencQueryCaps == nullptr || !creators.nvencQueryCaps(id, &copy, &hw)) {
      return false;
   }
   return hw.hevcTenBit != 0;
}

void VNCRegionEncoderGetVBBRect(const VNCRegionEncoder *encoder, Rect *rect)
{
   const Point offset = {encoder->config.rect.left, encoder->config.rect.top};
   Rect_Translate(rect, rect, &offset);
}

void VNCRegionEncoderGetFbPtr(const VNCRegionEncoderFrame *frame, const Point *point,
                              uint8_t **pointer, int32_t *stride)
{
   *stride = frame->stride;
   *pointer = frame->pixels + (ptrdiff_t)frame->stride * point->y + (ptrdiff_t)4 * point->x;
}

void VNCRegionEncoder_DrawWatermarkYUV(uint8_t *plane, int32_t stride, const char *glyph,
                                       uint32_t glyphSize)
{
   VERIFY(glyphSize == kWatermarkGlyphSize);
   for (int row = 0; row < 16; row++) {
      uint8_t *out = plane + (ptrdiff_t)row * stride;
      for (int col = 0; col < 16; col++) {
         out[col] = glyph[16 * row + col] == '*' ? 215 : 32;
      }
   }
}

void VNCRegionEncoder_SetTraceEvent(VNCRegionEncoderTraceFn traceFn)
{
   gTraceFn.store(traceFn);
}
