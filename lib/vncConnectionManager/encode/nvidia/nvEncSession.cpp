// Session set-up of the NVIDIA region encoder: initialization parameters, the preset's encode
// configuration with this encoder's profile, rate control, codec and colour settings, and the
// bit rates.

#include "nvEncRegionInt.h"

#include "config.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns the settings in the encoder record into a ready NVENC session. It opens a session, fetches
// the preset's configuration, lays the record's choices over it, initializes the encoder and
// creates the output buffer, in that order. The results stay in the record (init, preset, config,
// pending and bitstream) while the session handle goes back to the caller. A failure after the
// open sets a flag that skips the remaining steps and leads to one place that destroys the
// session. The bit-rate arithmetic stands apart, so it works on whichever rate-control record it
// is given.
constexpr const char *kName = "VNCEncodeRegionNvEncGetHandle";
// Compared with bits per second times 100: 65,536 x 100 - 1, so an average of exactly 65,536 is
// already computed and not floored.
constexpr uint64_t kBitsThreshold = 6553599;
constexpr uint32_t kFloorAverage = 65536;
// 65,536 x 1.2 rounded down, the same ratio the computed rates use.
constexpr uint32_t kFloorMaximum = 78643;
// The largest average whose maximum (x 1.2) still fits 32 bits.
constexpr uint64_t kLargestAverage = 0xffffffffull * 10 / 12;

// Keys of the session's tuning; -1 when unset.
struct SessionKeys {
   int32_t multiPass;
   int32_t rcMode;
   int32_t codingMode;
   int32_t tuning;
};

// Negative values become 0 and values above the highest become the highest, so callers test for -1
// (unset) before clamping.
int32_t clampKey(int32_t value, int32_t highest)
{
   return std::min(std::max(value, 0), highest);
}

// The last eight bytes are printed without the usual dash after the second: H.264 gives
// {6bc82762-4e63-4ca4-aa851e50f321f6bf}.
void logGuid(uint32_t id, const char *what, const nvenc::Guid &g)
{
   NvEncLog(kNvEncLogInfo, id, "Using %s GUID {%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x}.",
            what, g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
            g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

void setQp(nvenc::Qp &qp, uint32_t value)
{
   qp.interP = qp.interB = qp.intra = value;
}

} // namespace

// Example: 1,000,000 bytes/s at 80 % gives 640,000,000 hundredths, an average of 6,400,000 and a
// maximum of 7,680,000. At 10,000 bytes/s the product is 6,400,000, below the threshold, and the
// floor pair is returned. The percentage is cast to unsigned, so it must not be negative.
NvEncBitRates NvEncComputeBitRates(double bandwidth, int32_t targetPct)
{
   // Bits per second times 100, in 64 bits; a bandwidth beyond any link is cut first.
   const double bytes = std::isnan(bandwidth) || bandwidth < 0 ? 0 : std::min(bandwidth, 1e15);
   // The cut at 1e15 keeps this product within 64 bits for percentages up to about 2,300; NaN was
   // replaced earlier because converting it to an integer is undefined.
   const uint64_t bits = static_cast<uint64_t>(bytes) * static_cast<uint64_t>(targetPct) * 8;
   if (bits <= kBitsThreshold) {
      return {kFloorAverage, kFloorMaximum};
   }
   const uint64_t average = std::min(bits / 100, kLargestAverage);
   return {static_cast<uint32_t>(average), static_cast<uint32_t>(average * 12 / 10)};
}

// Writes the two bit rates and perhaps the VBV size and leaves the other fields of rc alone, so rc
// must already hold its version, QP limits and mode.
template <class Api>
void NvEncRegionComputeRC(NvEncRegion<Api> &e, double bandwidth, nvenc::RcParams &rc)
{
   const NvEncBitRates rates = NvEncComputeBitRates(bandwidth, e.bandwidthTargetPct);
   rc.averageBitRate = rates.average;
   rc.maxBitRate = rates.maximum;
   NvEncLibrary<Api> &lib = NvEncLibrary<Api>::instance();
   // H.264 support is required whatever the codec; an HEVC or AV1 session needs its own codec's
   // support as well.
   const bool customVbv = lib.codecCaps(0).supportsCustomVBV &&
                          (!e.hevc || lib.codecCaps(1).supportsCustomVBV) &&
                          (!e.av1 || lib.codecCaps(2).supportsCustomVBV);
   // Bits the average rate delivers in the VBV time: 6,400,000 bit/s over 100 ms gives 640,000.
   // Without a length or GPU support the size already in rc stays, which at set-up is the
   // preset's.
   if (e.vbvLengthMs != 0 && customVbv) {
      rc.vbvBufferSize = static_cast<uint32_t>(std::min<uint64_t>(
          static_cast<uint64_t>(e.vbvLengthMs) * rates.average / 1000, UINT32_MAX));
   }
}

template <class Api> nvenc::Handle NvEncRegionGetHandle(NvEncRegion<Api> &e)
{
   const VNCRegionEncoderConfig &c = e.head.config;
   const VNCDynamicConfig &d = c.dynamicConfig;
   const uint32_t id = e.log.id;
   const bool verbose = e.log.logLevel != 0;
   NvEncLibrary<Api> &lib = NvEncLibrary<Api>::instance();

   // A client without multi-reference support gets one reference frame; otherwise the setting is
   // held to 0 to 16, and 0 is passed on as it is.
   const uint32_t maxRef =
       c.clientSupportsMultiRef ? static_cast<uint32_t>(clampKey(d.nvenc.maxRefFrames, 16)) : 1;
   const SessionKeys keys = {Config_GetLong(-1, "RemoteDisplay.nvencMultiPass"),
                             Config_GetLong(-1, "RemoteDisplay.nvencRCMode"),
                             Config_GetLong(-1, "RemoteDisplay.nvencH264CodingMode"),
                             Config_GetLong(-1, "RemoteDisplay.nvencTuning")};
   const bool quality = d.nvenc.useQualityPreset != 0;
   const nvenc::Guid presetGuid = quality ? Api::kPresetQuality : Api::kPresetDefault;
   const char *presetName = quality ? Api::kPresetQualityName : Api::kPresetDefaultName;

   // Nothing exists to destroy if the open fails, hence the direct return; later failures must go
   // through the failed flag or the session would leak.
   nvenc::Handle session = lib.getHandleInt(e.log, e.functions);
   if (session == nullptr) {
      return nullptr;
   }
   if (verbose) {
      NvEncLog(kNvEncLogInfo, id,
               "Using:\n- encoder handle %p from device handle %p.\n- encode size %ux%u.\n- frame "
               "rate %u/%u.\n- RC mode %d.\n- multi-pass mode %d.\n- entropy coding mode %d.\n- "
               "tuning mode %d.",
               session, static_cast<void *>(nullptr), static_cast<unsigned>(e.width),
               static_cast<unsigned>(e.height), d.nvenc.frameRate, 1u, keys.rcMode, keys.multiPass,
               keys.codingMode, keys.tuning);
   }
   const nvenc::Guid &codec = NvEncCodecGuid(e.codec);
   lib.dumpCaps(e.log, session, e.functions);

   nvenc::InitializeParams &init = e.init;
   // Clears what an earlier session set-up left, so fields not assigned below, the reserved ones
   // included, reach the driver as zero.
   init = {};
   init.version = Api::kInitializeParamsVer;
   init.encodeGUID = codec;
   init.presetGUID = presetGuid;
   // The maximum size equals the encode size, which leaves no room to reconfigure this session to
   // a larger picture.
   init.encodeWidth = init.darWidth = init.maxEncodeWidth = static_cast<uint32_t>(e.width);
   init.encodeHeight = init.darHeight = init.maxEncodeHeight = static_cast<uint32_t>(e.height);
   init.frameRateNum = d.nvenc.frameRate;
   init.frameRateDen = 1;
   init.enableEncodeAsync = 0;
   init.enablePTD = 1;
   // Points into the same record, so the record must not be copied or moved while init is in use.
   // The configuration itself is filled in further down, before the initialize call reads it.
   init.encodeConfig = &e.config;
   uint32_t tuning = nvenc::kTuningLowLatency;
   if constexpr (!Api::kLegacy) {
      // The interface's named tunings start at 1, so key 0 is taken as high quality; 3 stays 3, 9
      // becomes 4, and an unset key keeps low latency.
      if (keys.tuning >= 0) {
         tuning = keys.tuning == 0 ? nvenc::kTuningHighQuality
                                   : static_cast<uint32_t>(std::min(keys.tuning, 4));
         if (verbose) {
            NvEncLog(kNvEncLogInfo, id, "Set NV_ENC_INITIALIZE_PARAMS::tuningInfo to %d.",
                     static_cast<int>(tuning));
         }
      }
      init.tuningInfo = tuning;
   }

   nvenc::EncodeStatus status = nvenc::kSuccess;
   bool failed = false;
   e.preset = {};
   e.preset.version = Api::kPresetConfigVer;
   // The nested configuration carries a version word of its own, which the driver checks in
   // addition to the outer one.
   e.preset.presetCfg.version = Api::kConfigVer;
   if constexpr (Api::kLegacy) {
      status = e.functions.nvEncGetEncodePresetConfig(session, codec, presetGuid, &e.preset);
   } else {
      // The tuning passed here is the one stored in init, so the preset's values match the session
      // they are used for.
      status =
          e.functions.nvEncGetEncodePresetConfigEx(session, codec, presetGuid, tuning, &e.preset);
   }
   if (status != nvenc::kSuccess) {
      NvEncLog(kNvEncLogWarning, id, "%s: encoder preset fetch failed (error %d / 0x%x)", kName,
               status, static_cast<unsigned>(status));
      failed = true;
   }

   if (!failed) {
      nvenc::Config &cfg = e.config;
      // Starts from the preset, so every setting not overwritten below keeps the preset's value.
      // An AV1 session also keeps the preset's profile, as neither branch below handles it.
      cfg = e.preset.presetCfg;
      cfg.version = Api::kConfigVer;
      if (e.codec == VNC_REGENC_CODEC_H264) {
         cfg.profileGUID = e.yuv444 ? nvenc::kProfileH264High444 : nvenc::kProfileH264Baseline;
         if (keys.codingMode >= 0) {
            cfg.encodeCodecConfig.h264Config.entropyCodingMode =
                static_cast<uint32_t>(clampKey(keys.codingMode, 2));
            if (verbose) {
               NvEncLog(kNvEncLogInfo, id, "Set NV_ENC_CONFIG_H264::entropyCodingMode to %d.",
                        clampKey(keys.codingMode, 2));
            }
         }
      } else if (e.hevc) {
         // 4:4:4 is tested before HDR, so a session with both gets the range extensions profile,
         // not Main 10.
         cfg.profileGUID = e.yuv444 ? nvenc::kProfileHEVCFormatRangeExt
                           : e.hdr  ? nvenc::kProfileHEVCMain10
                                    : nvenc::kProfileHEVCMain;
      }

      nvenc::RcParams &rc = cfg.rcParams;
      rc.version = Api::kRcParamsVer;
      // The QP limits below take effect through these two flags.
      rc.enableMinQP = 1;
      rc.enableMaxQP = 1;
      setQp(rc.minQP, e.qpMin);
      setQp(rc.maxQP, e.qpMax);
      rc.qpMapMode = e.customRC ? nvenc::kQpMapDelta : nvenc::kQpMapDisabled;
      rc.rateControlMode = nvenc::kRcVBR;
      if (keys.rcMode >= 0) {
         rc.rateControlMode = static_cast<uint32_t>(clampKey(keys.rcMode, 2));
         if (verbose) {
            NvEncLog(kNvEncLogInfo, id, "Set NV_ENC_INITIALIZE_PARAMS::rateControlMode to %d.",
                     clampKey(keys.rcMode, 2));
         }
      }
      if constexpr (!Api::kLegacy) {
         // The 8.1 interface has reserved space in place of this field, hence the compile-time
         // test around it.
         if (keys.multiPass >= 0) {
            rc.multiPass = static_cast<uint32_t>(clampKey(keys.multiPass, 2));
            if (verbose) {
               NvEncLog(kNvEncLogInfo, id, "Set NV_ENC_RC_PARAMS::multiPass to %d.",
                        clampKey(keys.multiPass, 2));
            }
         }
      }
      NvEncRegionComputeRC(e, static_cast<double>(d.nvenc.initialBandwidth), rc);
      // Copied after the bit rates are in, so the first picture asks for the same rate control the
      // session is initialized with.
      e.pending = rc;

      const uint32_t idrPeriod = e.idrInterval == 0 ? nvenc::kInfiniteGop : e.idrInterval;
      if (e.idrInterval != 0 && verbose) {
         NvEncLog(kNvEncLogInfo, id, "IDR interval: %u.\n", e.idrInterval);
      }
      const uint32_t chroma = e.yuv444 ? 3 : 1;
      // The client flag is named for H.264 but the count is applied to HEVC too; the AV1 branch
      // does not use it.
      const uint32_t slices = c.clientSupportsH264MultiSlice ? 4 : 1;
      // HDR wins over full range. Primaries, transfer and matrix come out as 9/14/9 for HDR, 1/1/1
      // for full range and 6/6/6 otherwise; the matrix reuses the primaries value.
      const uint32_t primaries = e.hdr ? 9 : e.fullRange ? 1 : 6;
      const uint32_t transfer = e.hdr ? 14 : e.fullRange ? 1 : 6;
      // Shared by H.264 and HEVC, whose records hold the same VUI structure; AV1 has colour fields
      // of its own. The present flags matter: without them the range and colour values are not
      // written to the stream.
      auto setVui = [&](nvenc::VuiParameters &vui) {
         vui.videoSignalTypePresentFlag = 1;
         vui.videoFormat = nvenc::kVideoFormatUnspecified;
         vui.videoFullRangeFlag = e.fullRange ? 1 : 0;
         vui.colourDescriptionPresentFlag = 1;
         vui.colourPrimaries = primaries;
         vui.transferCharacteristics = transfer;
         vui.colourMatrix = primaries;
         vui.bitstreamRestrictionFlag = 1;
      };
      // The codec settings are a union, so just the member of the session's codec may be written;
      // writing another would overwrite it.
      if (e.codec == VNC_REGENC_CODEC_H264) {
         nvenc::ConfigH264 &h = cfg.encodeCodecConfig.h264Config;
         h.idrPeriod = idrPeriod;
         h.maxNumRefFrames = maxRef;
         h.sliceMode = nvenc::kSliceModeCount;
         h.sliceModeData = slices;
         if (d.video.disableDeblocking) {
            h.disableDeblockingFilterIDC = 1;
            NvEncLog(kNvEncLogInfo, id, "Disabling deblocking filter.");
         }
         setVui(h.h264VUIParameters);
         h.chromaFormatIDC = chroma;
      } else if (e.hevc) {
         nvenc::ConfigHEVC &h = cfg.encodeCodecConfig.hevcConfig;
         h.idrPeriod = idrPeriod;
         h.maxNumRefFramesInDPB = maxRef;
         h.sliceMode = nvenc::kSliceModeCount;
         h.sliceModeData = slices;
         setVui(h.hevcVUIParameters);
         h.chromaFormatIDC = chroma;
         // Bits above eight: 2 means 10-bit samples.
         h.pixelBitDepthMinus8 = e.hdr ? 2 : 0;
      } else {
         nvenc::ConfigAV1 &a = cfg.encodeCodecConfig.av1Config;
         a.idrPeriod = idrPeriod;
         a.maxNumRefFramesInDPB = maxRef;
         a.chromaFormatIDC = chroma;
         a.pixelBitDepthMinus8 = e.hdr ? 2 : 0;
         a.colorRange = e.fullRange ? 1 : 0;
         a.colorPrimaries = primaries;
         a.transferCharacteristics = transfer;
         a.matrixCoefficients = primaries;
      }
      if (verbose) {
         NvEncLog(kNvEncLogInfo, id, "MultiRefClientSupport: %d maxRefFrames: %d",
                  c.clientSupportsMultiRef, static_cast<int>(maxRef));
         logGuid(id, "encode", codec);
         logGuid(id, "preset", presetGuid);
      }

      // The configuration must be complete here; later edits to e.config do not reach the running
      // session by themselves.
      status = e.functions.nvEncInitializeEncoder(session, &init);
      if (status != nvenc::kSuccess) {
         NvEncLog(kNvEncLogWarning, id, "%s: encoder initialization failed (error %d / 0x%x)",
                  kName, status, static_cast<unsigned>(status));
         failed = true;
      }
   }
   if (!failed) {
      nvenc::CreateBitstreamBuffer buffer{};
      buffer.version = Api::kCreateBitstreamBufferVer;
      status = e.functions.nvEncCreateBitstreamBuffer(session, &buffer);
      // A success status with a null buffer counts as a failure too; the log line then shows error
      // 0.
      if (status != nvenc::kSuccess || buffer.bitstreamBuffer == nullptr) {
         NvEncLog(kNvEncLogWarning, id, "%s: Failed to allocate output buffers (%d / 0x%x)", kName,
                  status, static_cast<unsigned>(status));
         failed = true;
      } else {
         e.bitstream = buffer.bitstreamBuffer;
      }
   }
   // The buffer is the last thing created, so a failed set-up has none to release. A failing
   // destroy is just logged and the caller gets null either way.
   if (failed) {
      status = e.functions.nvEncDestroyEncoder(session);
      if (status != nvenc::kSuccess) {
         NvEncLog(kNvEncLogWarning, id, "%s - Failed to destroy the NVIDIA HW encoder. Error: %d",
                  kName, status);
      }
      return nullptr;
   }
   NvEncLog(kNvEncLogInfo, id,
            "%s: using region encoder %s %d-bit color space%s. Encoder preset profile %s. Using "
            "SDK %d.%d.",
            kName, VNCRegionEncoder_GetTypeName(e.head.type), e.hdr ? 10 : 8, "", presetName,
            static_cast<int>(Api::kMajor), static_cast<int>(Api::kMinor));
   return session;
}

// The template bodies are in this source file and the header declares these instances extern, so
// an interface build missing here would fail to link.
template nvenc::Handle NvEncRegionGetHandle(NvEncRegion<nvenc::Api12> &);
template nvenc::Handle NvEncRegionGetHandle(NvEncRegion<nvenc::Api81> &);
template void NvEncRegionComputeRC(NvEncRegion<nvenc::Api12> &, double, nvenc::RcParams &);
template void NvEncRegionComputeRC(NvEncRegion<nvenc::Api81> &, double, nvenc::RcParams &);
