// The create record of a connection's region encoders: the region encoders' dynamic
// configuration taken from the host's block (its unnamed choices keep the encoders' defaults),
// and the client's codec support as the capability messages negotiated it.

#include "vncEncodeAsync.h"
#include "vncEncodeInt.h"

#include "vncConnectionManagerInt.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

// Turns one connection's encoder state into the record from which a region encoder is created.
// VNCEncodeAsyncBuildConfig takes the screen's rectangle and HDR flag, has
// VNCEncodeAsyncRegionDynamicConfig translate the host's block, then switches hardware paths off
// where the connection cannot use them and decodes the client's capability words into separate
// flags. Both functions fill a zeroed local record and copy it out at the end, so fields not named
// here reach the caller as zero. The layout checks come first because the host block is read by
// fixed offsets.
static_assert(offsetof(VNCHostDynamicConfig, flarnMaxVersion) == 36, "layout");
static_assert(offsetof(VNCHostDynamicConfig, allowSwitch) == 44, "layout");
static_assert(offsetof(VNCHostDynamicConfig, allowSoftwareH264) == 51, "layout");
static_assert(offsetof(VNCHostDynamicConfig, buildToLossless) == 57, "layout");
static_assert(offsetof(VNCHostDynamicConfig, adaptiveSolidFill) == 64, "layout");
static_assert(offsetof(VNCHostDynamicConfig, quality) == 85, "layout");
// Together with the offsets above, the size pins the block's shape: inserting or resizing a field
// stops the build here instead of shifting the settings that follow it.
static_assert(sizeof(VNCHostDynamicConfig) == 296, "dynamic block size");

namespace {

constexpr uint8_t kUnset = 255;
constexpr uint32_t kDefaultFlarnVersion = 3;
constexpr uint8_t kDefaultVideoThreads = 4;

/* Client capability word bits (unified set 2) the region encoders follow. */
constexpr uint32_t kClientH264YUV444 = 1u << 21;
constexpr uint32_t kClientSwitch = 1u << 23;
constexpr uint32_t kClientHEVC = 1u << 24;
constexpr uint32_t kClientHEVCYUV444 = 1u << 28;
/* 64-bit capability set bits (unified set 3). */
constexpr uint64_t kCaps64MultiSlice = 1ull << 0;
// A mask of two bits, 5 and 15, unlike its single-bit neighbours. It is applied without reducing
// the result to a flag, so the record shows which of the two the client set.
constexpr uint64_t kCaps64FlarnVersions = 0x8020;
constexpr uint64_t kCaps64HEVC10Bit444 = 1ull << 10;
constexpr uint64_t kCaps64MultiRef = 1ull << 14;
constexpr uint64_t kCaps64FullRange = 1ull << 17;
constexpr uint64_t kCaps64FlarnPrimary = 1ull << 21;
constexpr uint64_t kCaps64AV1 = 1ull << 22;

// The host block uses 0 for "not chosen", while the encoders' record uses 255. Passing a plain 0
// through would read as a real setting, so 0 becomes 255 and any other value, such as 70, stays as
// it is.
uint8_t orUnset(uint8_t v)
{
   return v == 0 ? kUnset : v;
}

} // namespace

void VNCEncodeAsyncRegionDynamicConfig(const VNCHostDynamicConfig *host, VNCDynamicConfig *out)
{
   const VNCHostDynamicConfig &h = *host;
   VNCDynamicConfig d = {};
   // Zero means the host named no version, so 3 is used; a host value of 2 stays 2.
   d.flarnMaxVersion = h.flarnMaxVersion != 0 ? h.flarnMaxVersion : kDefaultFlarnVersion;
   d.allowFlarnCodec = h.allowFlarnCodec;
   d.allowAdaptive = h.allowAdaptive;
   d.adaptiveSplit = h.adaptiveSplit;
   d.adaptiveClassifyText = h.adaptiveClassifyText;
   d.allowH264 = h.allowH264;
   d.allowH264YUV444 = h.allowH264YUV444;
   d.allowHEVC = h.allowHEVC;
   d.allowHEVCYUV444 = h.allowHEVCYUV444;
   d.allowAV1 = h.allowAV1;
   d.allowAV1YUV444 = h.allowAV1YUV444;
   d.allowSwitch = h.allowSwitch;
   d.switchQuality[0] = orUnset(h.switchQuality[0]);
   d.switchQuality[1] = orUnset(h.switchQuality[1]);
   d.allowSoftwareH264 = h.allowSoftwareH264;
   d.allowSoftwareHEVC = h.allowSoftwareHEVC;
   d.allowNvidiaH264 = h.allowNvidiaH264;
   d.allowNvidiaHEVC = h.allowNvidiaHEVC;
   d.allowNvidiaAV1 = h.allowNvidiaAV1;
   d.allowIntelH264 = h.allowIntelH264;
   d.allowIntelHEVC = h.allowIntelHEVC;
   d.allowIntelAV1 = h.allowIntelAV1;
   d.nrHWEncoders = h.nrHWEncoders;
   d.adaptiveSolidFill = h.adaptiveSolidFill;
   d.adaptiveBlitDetect = h.adaptiveBlitDetect;
   d.useUpdateCache = h.useUpdateCache;
   d.alwaysLossless = h.alwaysLossless;
   d.buildToLossless = h.buildToLossless;
   VNCEncoderQuality &q = d.quality;
   // The level has no unset form: it is forced into 1 to 5, so a host that left it at 0 gets 1 and
   // a 9 becomes 5.
   q.qualityLevel = static_cast<uint8_t>(std::clamp<int>(h.encoderGlobalQualityLevel, 1, 5));
   // The override bytes are filled as one run starting at jpegQualityMin, in the order of the
   // host's array. This needs qualityLevel to be the single byte ahead of them and both sides to
   // list the overrides in the same order; the size check below catches a changed count but not a
   // changed order.
   uint8_t *overrides = &q.jpegQualityMin;
   static_assert(sizeof(VNCEncoderQuality) == 1 + sizeof h.quality, "quality record");
   for (size_t i = 0; i < sizeof h.quality; i++) {
      overrides[i] = orUnset(h.quality[i]);
   }
   d.watermark = h.watermark;
   d.blitTiming = h.blitTiming;
   d.frameTimingLog = h.frameTimingLog;
   d.flarnCacheLogFlag = h.flarnCacheLogFlags[0];
   // The second flag is signed in the record, so a host byte of 255 arrives as -1.
   d.flarnCacheLogFlag2 = static_cast<int8_t>(h.flarnCacheLogFlags[1]);
   d.encoderLogLevel = h.encoderLogLevel;
   d.allowFlarnDynamicSlices = h.allowFlarnDynamicSlices;
   d.allowFlarnMultislice = h.allowFlarnMultislice;
   d.allowFlarnSharedCache = h.allowFlarnSharedCache;
   d.flarnDeadZoneWidth = -1;
   d.allowFlarnDespiteLossless = h.allowFlarnDespiteLossless;
   d.flarnRequireBGR = h.flarnRequireBGR;
   d.flarnFullChroma = h.flarnFullChroma;
   d.flarnAllowICH = h.flarnAllowICH;
   d.flarnAllowSkipOne = h.flarnAllowSkipOne;
   // An unset frame limit gives the hardware encoder 30 frames per second rather than a rate of
   // zero.
   d.nvenc.frameRate = h.maxFPS != 0 ? h.maxFPS : 30;
   d.nvenc.initialBandwidth = h.maxBandwidth;
   VNCVideoEncoderSettings &v = d.video;
   v.h264QpMax = 40;
   const uint8_t ages[4] = {2, 5, 10, 20};
   memcpy(v.ageLevels, ages, sizeof ages);
   v.fpsThreshold = 10;
   v.videoQpFloor = 28;
   v.dirtyQpFloor = 20;
   v.maxThreads = h.videoMaxThreads != 0 ? h.videoMaxThreads : kDefaultVideoThreads;
   v.allowMP4 = h.videoAllowMP4;
   v.fullRange = h.videoFullRange;
   v.blitDetect = h.videoBlitDetect;
   *out = d;
}

void VNCEncodeAsyncBuildConfig(VNCEncoder *encoder, uint32_t screen, VNCRegionEncoderConfig *config)
{
   VNCEncodeAsyncState *s = encoder->async;
   // The index is used unchecked, so the caller must pass one below screenCount.
   const VNCServerOSScreen &r = encoder->screens[screen];
   VNCRegionEncoderConfig c = {};
   c.id = static_cast<uint32_t>(encoder->cnx);
   c.screenIndex = screen;
   c.numScreens = encoder->screenCount;
   c.rect = {r.left, r.top, r.right, r.bottom};
   c.hdrEnabled = r.hdr;
   VNCEncodeAsyncRegionDynamicConfig(&encoder->dyn, &c.dynamicConfig);
   // This must follow the dynamic configuration, which would otherwise put the host's Nvidia
   // choices back. Either a recorded hardware failure or capture type 1 without a valid capture
   // clears all three Nvidia codecs; the Intel and software choices stay as the host set them.
   if (s->hwFailure || (encoder->captureType == 1 && !s->captureValid)) {
      c.dynamicConfig.allowNvidiaH264 = 0;
      c.dynamicConfig.allowNvidiaHEVC = 0;
      c.dynamicConfig.allowNvidiaAV1 = 0;
   }
   // The record borrows this pointer, so the async state has to outlive each use of the record.
   c.clientCaps = &s->clientCaps;
   // A client that gave a TightQuality level takes the tight options: the adaptive encoder may
   // then answer in TightPNG or tight rectangles, not only in JPEG ones.
   c.clientTightOptions = encoder->qualityGiven;
   const uint32_t w = encoder->clientCaps;
   const uint64_t w64 = encoder->clientCaps64;
   c.clientSupportsH264YUV444 = (w & kClientH264YUV444) != 0;
   c.clientSupportsHEVC = (w & kClientHEVC) != 0;
   c.clientSupportsHEVCYUV444 = (w & kClientHEVCYUV444) != 0;
   c.clientSupportsHEVC10Bit444 = (w64 & kCaps64HEVC10Bit444) != 0;
   c.clientSupportsAV1 = (w64 & kCaps64AV1) != 0;
   c.clientSupportsSwitch = (w & kClientSwitch) != 0;
   c.clientSupportsFullRange = (w64 & kCaps64FullRange) != 0;
   c.clientSupportsH264MultiSlice = (w64 & kCaps64MultiSlice) != 0;
   c.clientSupportsMultiRef = (w64 & kCaps64MultiRef) != 0;
   /* This server has no start-up phase: the screen source serves the desktop from the start. */
   c.excludeStartup = 1;
   c.clientFlarnPrimary = (w64 & kCaps64FlarnPrimary) != 0;
   c.flarnNoLongerPrimary = encoder->codecFallback;
   // Kept as the masked bits in their original positions: a word of 0x8021 yields 0x8020, not 1.
   c.clientFlarnVersions = w64 & kCaps64FlarnVersions;
   c.clientFlarnCaps = encoder->unifiedSet7;
   c.sliceThreadPool = VNCConnectionManagerGetSliceThreadPool();
   c.startTime = encoder->created;
   *config = c;
}
