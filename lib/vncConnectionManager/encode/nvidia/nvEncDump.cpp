// The capability names and the preset-configuration dump of the NVIDIA encoders.

#include "nvEncLibrary.h"

namespace nvenc {

const char *const kCapsNames[kCapsCount] = {
    "NV_ENC_CAPS_NUM_MAX_BFRAMES",
    "NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES",
    "NV_ENC_CAPS_SUPPORT_FIELD_ENCODING",
    "NV_ENC_CAPS_SUPPORT_MONOCHROME",
    "NV_ENC_CAPS_SUPPORT_FMO",
    "NV_ENC_CAPS_SUPPORT_QPELMV",
    "NV_ENC_CAPS_SUPPORT_BDIRECT_MODE",
    "NV_ENC_CAPS_SUPPORT_CABAC",
    "NV_ENC_CAPS_SUPPORT_ADAPTIVE_TRANSFORM",
    "NV_ENC_CAPS_SUPPORT_STEREO_MVC",
    "NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS",
    "NV_ENC_CAPS_SUPPORT_HIERARCHICAL_PFRAMES",
    "NV_ENC_CAPS_SUPPORT_HIERARCHICAL_BFRAMES",
    "NV_ENC_CAPS_LEVEL_MAX",
    "NV_ENC_CAPS_LEVEL_MIN",
    "NV_ENC_CAPS_SEPARATE_COLOUR_PLANE",
    "NV_ENC_CAPS_WIDTH_MAX",
    "NV_ENC_CAPS_HEIGHT_MAX",
    "NV_ENC_CAPS_SUPPORT_TEMPORAL_SVC",
    "NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE",
    "NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE",
    "NV_ENC_CAPS_SUPPORT_DYN_FORCE_CONSTQP",
    "NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE",
    "NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK",
    "NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING",
    "NV_ENC_CAPS_SUPPORT_INTRA_REFRESH",
    "NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE",
    "NV_ENC_CAPS_SUPPORT_DYNAMIC_SLICE_MODE",
    "NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION",
    "NV_ENC_CAPS_PREPROC_SUPPORT",
    "NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT",
    "NV_ENC_CAPS_MB_NUM_MAX",
    "NV_ENC_CAPS_MB_PER_SEC_MAX",
    "NV_ENC_CAPS_SUPPORT_YUV444_ENCODE",
    "NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE",
    "NV_ENC_CAPS_SUPPORT_SAO",
    "NV_ENC_CAPS_SUPPORT_MEONLY_MODE",
    "NV_ENC_CAPS_SUPPORT_LOOKAHEAD",
    "NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ",
    "NV_ENC_CAPS_SUPPORT_10BIT_ENCODE",
    "NV_ENC_CAPS_NUM_MAX_LTR_FRAMES",
    "NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION",
    "NV_ENC_CAPS_DYNAMIC_QUERY_ENCODER_CAPACITY",
    "NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE",
    "NV_ENC_CAPS_SUPPORT_EMPHASIS_LEVEL_MAP",
    "NV_ENC_CAPS_WIDTH_MIN",
    "NV_ENC_CAPS_HEIGHT_MIN",
    "NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES",
    "NV_ENC_CAPS_SUPPORT_ALPHA_LAYER_ENCODING",
    "NV_ENC_CAPS_NUM_ENCODER_ENGINES",
    "NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH",
};

} // namespace nvenc

namespace {

using nvenc::Config;

// One dumped field: a value, or a QP triple when qp is set; currentOnly fields are left out of
// the 8.1 dump.
struct Field {
   const char *name;
   int64_t (*value)(const Config &c);
   const nvenc::Qp &(*qp)(const Config &c);
   bool currentOnly;
};

#define VALUE(name, expr)                                                                          \
   {                                                                                               \
      name, [](const Config &c) -> int64_t { return (expr); }, nullptr, false                      \
   }
#define CURRENT(name, expr)                                                                        \
   {                                                                                               \
      name, [](const Config &c) -> int64_t { return (expr); }, nullptr, true                       \
   }
#define QP(name, member)                                                                           \
   {                                                                                               \
      name, nullptr, [](const Config &c) -> const nvenc::Qp & { return member; }, false            \
   }

const Field kCommonFields[] = {
    VALUE("gopLength", c.gopLength),
    VALUE("frameIntervalP", c.frameIntervalP),
    VALUE("mvPrecision", c.mvPrecision),
    VALUE("rcParams.rateControlMode", c.rcParams.rateControlMode),
    VALUE("rcParams.averageBitRate", c.rcParams.averageBitRate),
    VALUE("rcParams.maxBitRate", c.rcParams.maxBitRate),
    VALUE("rcParams.vbvBufferSize", c.rcParams.vbvBufferSize),
    VALUE("rcParams.enableInitialRCQP", c.rcParams.enableInitialRCQP),
    VALUE("rcParams.enableMinQP", c.rcParams.enableMinQP),
    VALUE("rcParams.enableMaxQP", c.rcParams.enableMaxQP),
    VALUE("rcParams.enableAQ", c.rcParams.enableAQ),
    VALUE("rcParams.enableLookahead", c.rcParams.enableLookahead),
    VALUE("rcParams.enableTemporalAQ", c.rcParams.enableTemporalAQ),
    CURRENT("rcParams.zeroReorderDelay", c.rcParams.zeroReorderDelay),
    VALUE("rcParams.enableNonRefP", c.rcParams.enableNonRefP),
    VALUE("rcParams.strictGOPTarget", c.rcParams.strictGOPTarget),
    VALUE("rcParams.aqStrength", c.rcParams.aqStrength),
    QP("rcParams.minQP", c.rcParams.minQP),
    QP("rcParams.maxQP", c.rcParams.maxQP),
    QP("rcParams.initialRCQP", c.rcParams.initialRCQP),
    CURRENT("rcParams.lowDelayKeyFrameScale", c.rcParams.lowDelayKeyFrameScale),
    CURRENT("rcParams.multiPass", c.rcParams.multiPass),
};

#define AV1(f) VALUE("encodeCodecConfig.av1Config." #f, c.encodeCodecConfig.av1Config.f)
const Field kAV1Fields[] = {
    AV1(level),
    AV1(tier),
    AV1(minPartSize),
    AV1(maxPartSize),
    AV1(outputAnnexBFormat),
    AV1(enableFrameIdNumbers),
    AV1(idrPeriod),
    AV1(intraRefreshPeriod),
    AV1(maxNumRefFramesInDPB),
    AV1(colorPrimaries),
    AV1(transferCharacteristics),
    AV1(matrixCoefficients),
    AV1(colorRange),
    AV1(chromaSamplePosition),
};

#define HEVC(f) VALUE("encodeCodecConfig.hevcConfig." #f, c.encodeCodecConfig.hevcConfig.f)
const Field kHEVCFields[] = {
    HEVC(level),
    HEVC(tier),
    HEVC(minCUSize),
    HEVC(maxCUSize),
    HEVC(useConstrainedIntraPred),
    HEVC(disableDeblockAcrossSliceBoundary),
    HEVC(enableLTR),
    HEVC(enableIntraRefresh),
    CURRENT("encodeCodecConfig.hevcConfig.enableConstrainedEncoding",
            c.encodeCodecConfig.hevcConfig.enableConstrainedEncoding),
    HEVC(idrPeriod),
    HEVC(intraRefreshPeriod),
    HEVC(intraRefreshCnt),
    HEVC(maxNumRefFramesInDPB),
    HEVC(sliceMode),
    HEVC(sliceModeData),
};

#define H264(f) VALUE("encodeCodecConfig.h264Config." #f, c.encodeCodecConfig.h264Config.f)
const Field kH264Fields[] = {
    H264(enableConstrainedEncoding),
    H264(useConstrainedIntraPred),
    CURRENT("encodeCodecConfig.h264Config.singleSliceIntraRefresh",
            c.encodeCodecConfig.h264Config.singleSliceIntraRefresh),
    H264(enableLTR),
    H264(idrPeriod),
    H264(maxNumRefFrames),
    H264(entropyCodingMode),
    H264(intraRefreshPeriod),
    H264(intraRefreshCnt),
    H264(sliceMode),
    H264(sliceModeData),
};

#undef H264
#undef HEVC
#undef AV1
#undef QP
#undef CURRENT
#undef VALUE

template <size_t N>
void logFields(uint32_t id, const Config &config, bool legacy, const Field (&fields)[N])
{
   for (const Field &f : fields) {
      if (legacy && f.currentOnly) {
         continue;
      }
      if (f.qp != nullptr) {
         const nvenc::Qp &qp = f.qp(config);
         NvEncLog(kNvEncLogInfo, id, "   config.%s = QP { interP %u, interB %u, intra %u }", f.name,
                  qp.interP, qp.interB, qp.intra);
      } else {
         NvEncLog(kNvEncLogInfo, id, "   config.%s = %d", f.name,
                  static_cast<int>(f.value(config)));
      }
   }
}

} // namespace

void NvEncLogPresetConfig(uint32_t id, const nvenc::Guid &codec, const nvenc::Config &config,
                          bool legacy)
{
   logFields(id, config, legacy, kCommonFields);
   if (codec == nvenc::kCodecAV1) {
      if (!legacy) {
         logFields(id, config, legacy, kAV1Fields);
      }
   } else if (codec == nvenc::kCodecHEVC) {
      logFields(id, config, legacy, kHEVCFields);
   } else {
      logFields(id, config, legacy, kH264Fields);
   }
}
