// Our declarations of NVIDIA's encoder interface against Debian's copy of it (version 11.1, from
// libffmpeg-nvenc-dev): GUIDs, codes, enumeration values, capability names, structure version
// numbers and the offsets of every field the encoders use. Structures that changed in 12.0 are
// compared with their 8.1 form, which 11.1 shares.

#include "nvEncodeApi12.h"
#include "nvEncodeApi81.h"

#include <ffnvcodec/nvEncodeAPI.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Neither type has a comparison operator for the other, so the raw bytes are compared. The size
// test comes first and && stops there if it fails, so memcmp does not read past the shorter of the
// two.
bool same(const nvenc::Guid &ours, const GUID &theirs)
{
   return sizeof ours == sizeof theirs && memcmp(&ours, &theirs, sizeof ours) == 0;
}

// A GUID is how the interface names a codec, profile or preset, and nothing at compile time
// notices a mistyped digit in one. EXPECT is used instead of ASSERT, so one run lists each GUID
// that differs.
TEST(NvEncAbiTest, GuidsMatch)
{
   EXPECT_TRUE(same(nvenc::kCodecH264, NV_ENC_CODEC_H264_GUID));
   EXPECT_TRUE(same(nvenc::kCodecHEVC, NV_ENC_CODEC_HEVC_GUID));
   EXPECT_TRUE(same(nvenc::kProfileH264Baseline, NV_ENC_H264_PROFILE_BASELINE_GUID));
   EXPECT_TRUE(same(nvenc::kProfileH264High444, NV_ENC_H264_PROFILE_HIGH_444_GUID));
   EXPECT_TRUE(same(nvenc::kProfileHEVCMain, NV_ENC_HEVC_PROFILE_MAIN_GUID));
   EXPECT_TRUE(same(nvenc::kProfileHEVCMain10, NV_ENC_HEVC_PROFILE_MAIN10_GUID));
   EXPECT_TRUE(same(nvenc::kProfileHEVCFormatRangeExt, NV_ENC_HEVC_PROFILE_FREXT_GUID));
   EXPECT_TRUE(same(nvenc::kPresetP1, NV_ENC_PRESET_P1_GUID));
   EXPECT_TRUE(same(nvenc::kPresetP2, NV_ENC_PRESET_P2_GUID));
   // The legacy presets are deprecated in 11.1 and gone in 12.0.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
   EXPECT_TRUE(same(nvenc::kPresetLowLatencyHP, NV_ENC_PRESET_LOW_LATENCY_HP_GUID));
   // Still inside the region where deprecation warnings are off. The pop that follows turns them
   // on again, so a deprecated name used further down is reported as usual.
   EXPECT_TRUE(same(nvenc::kPresetLowLatencyDefault, NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID));
#pragma GCC diagnostic pop
}

// Compares plain numbers: status codes, capability indices, enumeration values and the GOP
// constant. These are passed to the driver or compared with what it returns, so a wrong one would
// compile and only show up as odd behaviour at run time.
TEST(NvEncAbiTest, ValuesMatch)
{
   // Both sides are widened to long long, which holds every int and every 32-bit unsigned value
   // exactly. NVENC_INFINITE_GOPLENGTH, 0xffffffff, becomes 4294967295 here; a constant of ours
   // declared as a signed -1 would stay -1 and the row would fail.
   struct Pair {
      const char *name;
      long long ours;
      long long theirs;
   };
   // One row per constant, in no required order. The name is used only in the failure message, so
   // a new constant needs just a new row.
   const Pair pairs[] = {
       {"success", nvenc::kSuccess, NV_ENC_SUCCESS},
       {"invalid ptr", nvenc::kErrInvalidPtr, NV_ENC_ERR_INVALID_PTR},
       {"invalid param", nvenc::kErrInvalidParam, NV_ENC_ERR_INVALID_PARAM},
       {"invalid call", nvenc::kErrInvalidCall, NV_ENC_ERR_INVALID_CALL},
       {"out of memory", nvenc::kErrOutOfMemory, NV_ENC_ERR_OUT_OF_MEMORY},
       {"unsupported param", nvenc::kErrUnsupportedParam, NV_ENC_ERR_UNSUPPORTED_PARAM},
       {"invalid version", nvenc::kErrInvalidVersion, NV_ENC_ERR_INVALID_VERSION},
       {"generic", nvenc::kErrGeneric, NV_ENC_ERR_GENERIC},
       {"width max", nvenc::kCapsWidthMax, NV_ENC_CAPS_WIDTH_MAX},
       {"height max", nvenc::kCapsHeightMax, NV_ENC_CAPS_HEIGHT_MAX},
       {"custom vbv", nvenc::kCapsCustomVBV, NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE},
       {"yuv444", nvenc::kCapsYUV444, NV_ENC_CAPS_SUPPORT_YUV444_ENCODE},
       {"10 bit", nvenc::kCapsTenBit, NV_ENC_CAPS_SUPPORT_10BIT_ENCODE},
       {"caps count", nvenc::kCapsCount, NV_ENC_CAPS_EXPOSED_COUNT},
       {"opengl device", nvenc::kDeviceTypeOpenGL, NV_ENC_DEVICE_TYPE_OPENGL},
       {"opengl texture", nvenc::kResourceTypeOpenGLTexture, NV_ENC_INPUT_RESOURCE_TYPE_OPENGL_TEX},
       {"abgr", nvenc::kBufferFormatABGR, NV_ENC_BUFFER_FORMAT_ABGR},
       {"input image", nvenc::kBufferUsageInputImage, NV_ENC_INPUT_IMAGE},
       {"frame", nvenc::kPicStructFrame, NV_ENC_PIC_STRUCT_FRAME},
       {"const qp", nvenc::kRcConstQP, NV_ENC_PARAMS_RC_CONSTQP},
       {"vbr", nvenc::kRcVBR, NV_ENC_PARAMS_RC_VBR},
       {"cbr", nvenc::kRcCBR, NV_ENC_PARAMS_RC_CBR},
       {"qp map off", nvenc::kQpMapDisabled, NV_ENC_QP_MAP_DISABLED},
       {"qp map delta", nvenc::kQpMapDelta, NV_ENC_QP_MAP_DELTA},
       {"high quality", nvenc::kTuningHighQuality, NV_ENC_TUNING_INFO_HIGH_QUALITY},
       {"low latency", nvenc::kTuningLowLatency, NV_ENC_TUNING_INFO_LOW_LATENCY},
       {"ultra low latency", nvenc::kTuningUltraLowLatency, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY},
       {"lossless", nvenc::kTuningLossless, NV_ENC_TUNING_INFO_LOSSLESS},
       {"multi pass off", nvenc::kMultiPassDisabled, NV_ENC_MULTI_PASS_DISABLED},
       {"multi pass full", nvenc::kMultiPassFull, NV_ENC_TWO_PASS_FULL_RESOLUTION},
       {"cavlc", nvenc::kEntropyCavlc, NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC},
       {"infinite gop", nvenc::kInfiniteGop, NVENC_INFINITE_GOPLENGTH},
   };
   // A failing row does not end the loop. The name is streamed because the two numbers alone would
   // not tell which row differs.
   for (const Pair &p : pairs) {
      EXPECT_EQ(p.ours, p.theirs) << p.name;
   }
}

// kCapsNames is indexed by capability number, so a name missing from its middle would shift all
// the later ones and label values wrongly in the capability dump. Each name is therefore looked up
// through NVIDIA's own enumerator.
TEST(NvEncAbiTest, CapabilityNamesMatch)
{
// Expands one enumerator into its value and its spelling, so the two cannot drift apart in this
// list. CAP(NV_ENC_CAPS_WIDTH_MAX) becomes the pair 16 and "NV_ENC_CAPS_WIDTH_MAX".
#define CAP(x)                                                                                     \
   {                                                                                               \
      x, #x                                                                                        \
   }
   // The position of an entry does not matter, since the loop below finds our name through the
   // value and not through the array index.
   const struct {
      int value;
      const char *name;
   } caps[] = {
       CAP(NV_ENC_CAPS_NUM_MAX_BFRAMES),
       CAP(NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES),
       CAP(NV_ENC_CAPS_SUPPORT_FIELD_ENCODING),
       CAP(NV_ENC_CAPS_SUPPORT_MONOCHROME),
       CAP(NV_ENC_CAPS_SUPPORT_FMO),
       CAP(NV_ENC_CAPS_SUPPORT_QPELMV),
       CAP(NV_ENC_CAPS_SUPPORT_BDIRECT_MODE),
       CAP(NV_ENC_CAPS_SUPPORT_CABAC),
       CAP(NV_ENC_CAPS_SUPPORT_ADAPTIVE_TRANSFORM),
       CAP(NV_ENC_CAPS_SUPPORT_STEREO_MVC),
       CAP(NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS),
       CAP(NV_ENC_CAPS_SUPPORT_HIERARCHICAL_PFRAMES),
       CAP(NV_ENC_CAPS_SUPPORT_HIERARCHICAL_BFRAMES),
       CAP(NV_ENC_CAPS_LEVEL_MAX),
       CAP(NV_ENC_CAPS_LEVEL_MIN),
       CAP(NV_ENC_CAPS_SEPARATE_COLOUR_PLANE),
       CAP(NV_ENC_CAPS_WIDTH_MAX),
       CAP(NV_ENC_CAPS_HEIGHT_MAX),
       CAP(NV_ENC_CAPS_SUPPORT_TEMPORAL_SVC),
       CAP(NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE),
       CAP(NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE),
       CAP(NV_ENC_CAPS_SUPPORT_DYN_FORCE_CONSTQP),
       CAP(NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE),
       CAP(NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK),
       CAP(NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING),
       CAP(NV_ENC_CAPS_SUPPORT_INTRA_REFRESH),
       CAP(NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE),
       CAP(NV_ENC_CAPS_SUPPORT_DYNAMIC_SLICE_MODE),
       CAP(NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION),
       CAP(NV_ENC_CAPS_PREPROC_SUPPORT),
       CAP(NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT),
       CAP(NV_ENC_CAPS_MB_NUM_MAX),
       CAP(NV_ENC_CAPS_MB_PER_SEC_MAX),
       CAP(NV_ENC_CAPS_SUPPORT_YUV444_ENCODE),
       CAP(NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE),
       CAP(NV_ENC_CAPS_SUPPORT_SAO),
       CAP(NV_ENC_CAPS_SUPPORT_MEONLY_MODE),
       CAP(NV_ENC_CAPS_SUPPORT_LOOKAHEAD),
       CAP(NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ),
       CAP(NV_ENC_CAPS_SUPPORT_10BIT_ENCODE),
       CAP(NV_ENC_CAPS_NUM_MAX_LTR_FRAMES),
       CAP(NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION),
       CAP(NV_ENC_CAPS_DYNAMIC_QUERY_ENCODER_CAPACITY),
       CAP(NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE),
       CAP(NV_ENC_CAPS_SUPPORT_EMPHASIS_LEVEL_MAP),
       CAP(NV_ENC_CAPS_WIDTH_MIN),
       CAP(NV_ENC_CAPS_HEIGHT_MIN),
       CAP(NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES),
       CAP(NV_ENC_CAPS_SUPPORT_ALPHA_LAYER_ENCODING),
       CAP(NV_ENC_CAPS_NUM_ENCODER_ENGINES),
       CAP(NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH),
   };
#undef CAP
   // The list has 51 entries, numbered 0 to 50, and must be as long as our count. ValuesMatch ties
   // that same count to NV_ENC_CAPS_EXPOSED_COUNT, so a header with more capabilities shows up
   // there, and the list and kCapsNames then have to grow together.
   ASSERT_EQ(sizeof caps / sizeof caps[0], static_cast<size_t>(nvenc::kCapsCount));
   for (const auto &c : caps) {
      // This one is fatal because the next line uses the value as an index, and going on would
      // read past the names. The cast keeps the comparison between two ints.
      ASSERT_LT(c.value, static_cast<int>(nvenc::kCapsCount));
      // Compares the characters, not the pointers. A null entry in kCapsNames counts as a mismatch
      // and does not crash the test.
      EXPECT_STREQ(nvenc::kCapsNames[c.value], c.name);
   }
}

// The structure part of a version word (everything but the interface's major and minor).
constexpr uint32_t structPart(uint32_t word)
{
   // A version word holds the major version in its low bits, the minor in bits 24 to 27, the
   // structure number in bits 16 to 23 and flags in the top four bits. The mask keeps the last two
   // groups. For example 0xf008000c (12.0) gives 0xf0080000 and 0xf1070008 (8.1) gives 0xf0070000,
   // so the words can be compared across interface versions.
   return word & 0xf0ff0000u;
}

// Checks the packing formula first and then the number given to each structure. The driver uses
// the version word to tell which form of a structure it was handed, so a wrong number can get a
// call refused even when the layout is right.
TEST(NvEncAbiTest, StructureVersionsMatch)
{
   // Our formula is fed the header's own major and minor, so the whole words must agree and no
   // mask is needed. The 3 is just a sample structure number: for 11.1 both sides give 0x7103000b.
   EXPECT_EQ(
       nvenc::structVersion(nvenc::apiVersion(NVENCAPI_MAJOR_VERSION, NVENCAPI_MINOR_VERSION), 3),
       NVENCAPI_STRUCT_VERSION(3));
   // The interface version alone has the major in the low bits and the minor from bit 24 up, so
   // 11.1 is 0x0100000b. The cast makes both sides unsigned.
   EXPECT_EQ(nvenc::apiVersion(NVENCAPI_MAJOR_VERSION, NVENCAPI_MINOR_VERSION),
             static_cast<uint32_t>(NVENCAPI_VERSION));
   // Unchanged from 11.1 to 12.0.
   EXPECT_EQ(structPart(nvenc::Api12::kFunctionListVer),
             structPart(NV_ENCODE_API_FUNCTION_LIST_VER));
   // The mask is needed here because our word is built for 12.0 and the header's for 11.1:
   // 0x7001000c and 0x7101000b differ as they stand, but both reduce to 0x70010000.
   EXPECT_EQ(structPart(nvenc::Api12::kOpenSessionVer),
             structPart(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER));
   EXPECT_EQ(structPart(nvenc::Api12::kCapsParamVer), structPart(NV_ENC_CAPS_PARAM_VER));
   EXPECT_EQ(structPart(nvenc::Api12::kRcParamsVer), structPart(NV_ENC_RC_PARAMS_VER));
   EXPECT_EQ(structPart(nvenc::Api12::kPresetConfigVer), structPart(NV_ENC_PRESET_CONFIG_VER));
   EXPECT_EQ(structPart(nvenc::Api12::kInitializeParamsVer),
             structPart(NV_ENC_INITIALIZE_PARAMS_VER));
   EXPECT_EQ(structPart(nvenc::Api12::kReconfigureParamsVer),
             structPart(NV_ENC_RECONFIGURE_PARAMS_VER));
   EXPECT_EQ(structPart(nvenc::Api12::kCreateBitstreamBufferVer),
             structPart(NV_ENC_CREATE_BITSTREAM_BUFFER_VER));
   EXPECT_EQ(structPart(nvenc::Api12::kMapInputResourceVer),
             structPart(NV_ENC_MAP_INPUT_RESOURCE_VER));
   // Changed in 12.0; 11.1 still has the 8.1 numbers.
   EXPECT_EQ(structPart(nvenc::Api81::kConfigVer), structPart(NV_ENC_CONFIG_VER));
   // These rows use the Api81 numbers on purpose. Taking them from Api12 would compare two
   // different forms of the same structure.
   EXPECT_EQ(structPart(nvenc::Api81::kPicParamsVer), structPart(NV_ENC_PIC_PARAMS_VER));
   EXPECT_EQ(structPart(nvenc::Api81::kLockBitstreamVer), structPart(NV_ENC_LOCK_BITSTREAM_VER));
   EXPECT_EQ(structPart(nvenc::Api81::kRegisterResourceVer),
             structPart(NV_ENC_REGISTER_RESOURCE_VER));
   // Proves that the split above is real: the 12.0 configuration has structure number 8, while the
   // header's has 7. If the installed header moves to the 12.0 form, this line fails and shows
   // that the 8.1 comparisons no longer have the right partner.
   EXPECT_NE(structPart(nvenc::Api12::kConfigVer), structPart(NV_ENC_CONFIG_VER));
}

// The same field name is used on both sides, so a field that is missing or spelled differently in
// one of them is a compile error. The message joins the type and field into text such as
// nvenc::RcParams.minQP. Bit fields cannot go through offsetof and are left to BitFieldsMatch.
#define SAME_OFFSET(ours, theirs, field)                                                           \
   EXPECT_EQ(offsetof(ours, field), offsetof(theirs, field)) << #ours "." #field
// Offsets alone would miss a wrong amount of reserved space at the end. The driver works with its
// own idea of the size, so a shorter structure of ours could be read or written past its end.
#define SAME_SIZE(ours, theirs) EXPECT_EQ(sizeof(ours), sizeof(theirs)) << #ours

// Goes through the structures one at a time, size first and then the named fields. A field that
// the encoders start to use should get a line here, or a line in BitFieldsMatch if it is a bit
// field.
TEST(NvEncAbiTest, LayoutsMatch)
{
   SAME_SIZE(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST);
   // The driver fills this table with function pointers by position. If a slot were off by one, a
   // call through it would reach a different driver function with the wrong arguments, so each
   // entry in use is checked by itself.
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncGetEncodeCaps);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncGetEncodePresetCount);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncGetEncodePresetConfig);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncInitializeEncoder);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncCreateBitstreamBuffer);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncDestroyBitstreamBuffer);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncEncodePicture);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncLockBitstream);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncUnlockBitstream);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncMapInputResource);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncUnmapInputResource);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncDestroyEncoder);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncOpenEncodeSessionEx);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncRegisterResource);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncUnregisterResource);
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncReconfigureEncoder);
   // The variant that also takes a tuning. The 12.0 build fetches its presets through this slot
   // and the 8.1 build through nvEncGetEncodePresetConfig, so both positions matter.
   SAME_OFFSET(nvenc::FunctionList, NV_ENCODE_API_FUNCTION_LIST, nvEncGetEncodePresetConfigEx);

   SAME_SIZE(nvenc::CapsParam, NV_ENC_CAPS_PARAM);
   SAME_OFFSET(nvenc::CapsParam, NV_ENC_CAPS_PARAM, capsToQuery);
   SAME_SIZE(nvenc::OpenEncodeSessionExParams, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS);
   SAME_OFFSET(nvenc::OpenEncodeSessionExParams, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS, deviceType);
   SAME_OFFSET(nvenc::OpenEncodeSessionExParams, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS, device);
   // This is the interface version without a structure number, and it is separate from the version
   // word at the start of the structure. The two are packed differently, for example 0x0000000c
   // and 0x7001000c for 12.0.
   SAME_OFFSET(nvenc::OpenEncodeSessionExParams, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS, apiVersion);
   SAME_SIZE(nvenc::CreateBitstreamBuffer, NV_ENC_CREATE_BITSTREAM_BUFFER);
   SAME_OFFSET(nvenc::CreateBitstreamBuffer, NV_ENC_CREATE_BITSTREAM_BUFFER, bitstreamBuffer);
   SAME_SIZE(nvenc::MapInputResource, NV_ENC_MAP_INPUT_RESOURCE);
   // The registered handle goes in; the mapped handle and its format come back from the driver.
   // The mapped handle is what is then given as inputBuffer in PicParams, so a wrong offset here
   // would feed a stray pointer to the encoder.
   SAME_OFFSET(nvenc::MapInputResource, NV_ENC_MAP_INPUT_RESOURCE, registeredResource);
   SAME_OFFSET(nvenc::MapInputResource, NV_ENC_MAP_INPUT_RESOURCE, mappedResource);
   SAME_OFFSET(nvenc::MapInputResource, NV_ENC_MAP_INPUT_RESOURCE, mappedBufferFmt);
   // One of the structures whose number changed in 12.0, as StructureVersionsMatch shows, so the
   // declaration compared here has to be the 8.1 form.
   SAME_SIZE(nvenc::RegisterResource, NV_ENC_REGISTER_RESOURCE);
   SAME_OFFSET(nvenc::RegisterResource, NV_ENC_REGISTER_RESOURCE, resourceType);
   SAME_OFFSET(nvenc::RegisterResource, NV_ENC_REGISTER_RESOURCE, width);
   SAME_OFFSET(nvenc::RegisterResource, NV_ENC_REGISTER_RESOURCE, height);
   SAME_OFFSET(nvenc::RegisterResource, NV_ENC_REGISTER_RESOURCE, pitch);
   SAME_OFFSET(nvenc::RegisterResource, NV_ENC_REGISTER_RESOURCE, resourceToRegister);
   SAME_OFFSET(nvenc::RegisterResource, NV_ENC_REGISTER_RESOURCE, registeredResource);
   SAME_OFFSET(nvenc::RegisterResource, NV_ENC_REGISTER_RESOURCE, bufferFormat);
   SAME_OFFSET(nvenc::RegisterResource, NV_ENC_REGISTER_RESOURCE, bufferUsage);
   // For an OpenGL texture, resourceToRegister points at this small structure. The driver reads it
   // through an untyped pointer, so the compiler cannot catch a difference.
   SAME_SIZE(nvenc::InputResourceOpenGLTex, NV_ENC_INPUT_RESOURCE_OPENGL_TEX);
   SAME_OFFSET(nvenc::InputResourceOpenGLTex, NV_ENC_INPUT_RESOURCE_OPENGL_TEX, target);
   // The fields after outputBitstream are written by the driver when the lock succeeds. The size
   // and the pointer together describe the encoded data, which may be read only until the matching
   // unlock.
   SAME_SIZE(nvenc::LockBitstream, NV_ENC_LOCK_BITSTREAM);
   SAME_OFFSET(nvenc::LockBitstream, NV_ENC_LOCK_BITSTREAM, outputBitstream);
   SAME_OFFSET(nvenc::LockBitstream, NV_ENC_LOCK_BITSTREAM, bitstreamSizeInBytes);
   SAME_OFFSET(nvenc::LockBitstream, NV_ENC_LOCK_BITSTREAM, bitstreamBufferPtr);
   SAME_OFFSET(nvenc::LockBitstream, NV_ENC_LOCK_BITSTREAM, frameAvgQP);
   SAME_OFFSET(nvenc::LockBitstream, NV_ENC_LOCK_BITSTREAM, frameSatd);

   // This structure is stored by value inside Config, so an error in its size would also move
   // encodeCodecConfig, which comes after it.
   SAME_SIZE(nvenc::RcParams, NV_ENC_RC_PARAMS);
   SAME_OFFSET(nvenc::RcParams, NV_ENC_RC_PARAMS, rateControlMode);
   SAME_OFFSET(nvenc::RcParams, NV_ENC_RC_PARAMS, averageBitRate);
   SAME_OFFSET(nvenc::RcParams, NV_ENC_RC_PARAMS, maxBitRate);
   SAME_OFFSET(nvenc::RcParams, NV_ENC_RC_PARAMS, vbvBufferSize);
   // Each of these three is itself a group of QPs for P, B and intra pictures. The flags that
   // switch them on are bit fields, checked in BitFieldsMatch.
   SAME_OFFSET(nvenc::RcParams, NV_ENC_RC_PARAMS, minQP);
   SAME_OFFSET(nvenc::RcParams, NV_ENC_RC_PARAMS, maxQP);
   SAME_OFFSET(nvenc::RcParams, NV_ENC_RC_PARAMS, initialRCQP);
   SAME_OFFSET(nvenc::RcParams, NV_ENC_RC_PARAMS, lowDelayKeyFrameScale);
   SAME_OFFSET(nvenc::RcParams, NV_ENC_RC_PARAMS, qpMapMode);
   SAME_OFFSET(nvenc::RcParams, NV_ENC_RC_PARAMS, multiPass);

   // Stored by value inside the codec configurations. NVIDIA's header makes the HEVC VUI type an
   // alias of this H.264 one, which is why no second block for HEVC follows.
   SAME_SIZE(nvenc::VuiParameters, NV_ENC_CONFIG_H264_VUI_PARAMETERS);
   SAME_OFFSET(nvenc::VuiParameters, NV_ENC_CONFIG_H264_VUI_PARAMETERS, videoSignalTypePresentFlag);
   SAME_OFFSET(nvenc::VuiParameters, NV_ENC_CONFIG_H264_VUI_PARAMETERS, videoFormat);
   SAME_OFFSET(nvenc::VuiParameters, NV_ENC_CONFIG_H264_VUI_PARAMETERS, videoFullRangeFlag);
   SAME_OFFSET(nvenc::VuiParameters, NV_ENC_CONFIG_H264_VUI_PARAMETERS,
               colourDescriptionPresentFlag);
   SAME_OFFSET(nvenc::VuiParameters, NV_ENC_CONFIG_H264_VUI_PARAMETERS, colourPrimaries);
   SAME_OFFSET(nvenc::VuiParameters, NV_ENC_CONFIG_H264_VUI_PARAMETERS, transferCharacteristics);
   SAME_OFFSET(nvenc::VuiParameters, NV_ENC_CONFIG_H264_VUI_PARAMETERS, colourMatrix);
   SAME_OFFSET(nvenc::VuiParameters, NV_ENC_CONFIG_H264_VUI_PARAMETERS, bitstreamRestrictionFlag);

   // The header's structure begins with a run of one-bit flags, so the first field that offsetof
   // can reach is level. Its offset also shows that the flags before it take up the same space.
   SAME_SIZE(nvenc::ConfigH264, NV_ENC_CONFIG_H264);
   SAME_OFFSET(nvenc::ConfigH264, NV_ENC_CONFIG_H264, level);
   SAME_OFFSET(nvenc::ConfigH264, NV_ENC_CONFIG_H264, idrPeriod);
   SAME_OFFSET(nvenc::ConfigH264, NV_ENC_CONFIG_H264, disableDeblockingFilterIDC);
   SAME_OFFSET(nvenc::ConfigH264, NV_ENC_CONFIG_H264, entropyCodingMode);
   SAME_OFFSET(nvenc::ConfigH264, NV_ENC_CONFIG_H264, intraRefreshPeriod);
   SAME_OFFSET(nvenc::ConfigH264, NV_ENC_CONFIG_H264, intraRefreshCnt);
   SAME_OFFSET(nvenc::ConfigH264, NV_ENC_CONFIG_H264, maxNumRefFrames);
   SAME_OFFSET(nvenc::ConfigH264, NV_ENC_CONFIG_H264, sliceMode);
   SAME_OFFSET(nvenc::ConfigH264, NV_ENC_CONFIG_H264, sliceModeData);
   SAME_OFFSET(nvenc::ConfigH264, NV_ENC_CONFIG_H264, h264VUIParameters);
   // For H.264 this is a whole word. For HEVC the field of the same name is a bit field, so it is
   // missing from the next block and appears in BitFieldsMatch.
   SAME_OFFSET(nvenc::ConfigH264, NV_ENC_CONFIG_H264, chromaFormatIDC);

   SAME_SIZE(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC);
   SAME_OFFSET(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, tier);
   SAME_OFFSET(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, minCUSize);
   SAME_OFFSET(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, maxCUSize);
   SAME_OFFSET(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, idrPeriod);
   SAME_OFFSET(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, intraRefreshPeriod);
   SAME_OFFSET(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, intraRefreshCnt);
   SAME_OFFSET(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, maxNumRefFramesInDPB);
   SAME_OFFSET(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, sliceMode);
   SAME_OFFSET(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, sliceModeData);
   SAME_OFFSET(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, hevcVUIParameters);

   // A union whose members all start at offset 0, so its size is the only thing left to compare.
   // That size in turn decides the size of Config.
   SAME_SIZE(nvenc::CodecConfig, NV_ENC_CODEC_CONFIG);
   SAME_SIZE(nvenc::Config, NV_ENC_CONFIG);
   SAME_OFFSET(nvenc::Config, NV_ENC_CONFIG, profileGUID);
   SAME_OFFSET(nvenc::Config, NV_ENC_CONFIG, gopLength);
   SAME_OFFSET(nvenc::Config, NV_ENC_CONFIG, frameIntervalP);
   SAME_OFFSET(nvenc::Config, NV_ENC_CONFIG, mvPrecision);
   SAME_OFFSET(nvenc::Config, NV_ENC_CONFIG, rcParams);
   SAME_OFFSET(nvenc::Config, NV_ENC_CONFIG, encodeCodecConfig);
   // Holds a complete Config by value, and that inner Config carries a version word of its own.
   // Both words have to be set before a preset is fetched.
   SAME_SIZE(nvenc::PresetConfig, NV_ENC_PRESET_CONFIG);
   SAME_OFFSET(nvenc::PresetConfig, NV_ENC_PRESET_CONFIG, presetCfg);

   SAME_SIZE(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, encodeGUID);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, presetGUID);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, encodeWidth);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, encodeHeight);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, darWidth);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, darHeight);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, frameRateNum);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, frameRateDen);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, enableEncodeAsync);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, enablePTD);
   // A pointer to a Config here, not a copy as in PresetConfig, so the size of Config does not
   // affect the fields that follow.
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, encodeConfig);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, maxEncodeWidth);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, maxEncodeHeight);
   SAME_OFFSET(nvenc::InitializeParams, NV_ENC_INITIALIZE_PARAMS, tuningInfo);
   // InitializeParams is embedded by value, and the resetEncoder and forceIDR flags come after it.
   // Any error in the size of InitializeParams would move those flags too.
   SAME_SIZE(nvenc::ReconfigureParams, NV_ENC_RECONFIGURE_PARAMS);
   SAME_OFFSET(nvenc::ReconfigureParams, NV_ENC_RECONFIGURE_PARAMS, reInitEncodeParams);

   SAME_SIZE(nvenc::PicParams, NV_ENC_PIC_PARAMS);
   SAME_OFFSET(nvenc::PicParams, NV_ENC_PIC_PARAMS, inputWidth);
   SAME_OFFSET(nvenc::PicParams, NV_ENC_PIC_PARAMS, inputHeight);
   SAME_OFFSET(nvenc::PicParams, NV_ENC_PIC_PARAMS, encodePicFlags);
   SAME_OFFSET(nvenc::PicParams, NV_ENC_PIC_PARAMS, inputBuffer);
   SAME_OFFSET(nvenc::PicParams, NV_ENC_PIC_PARAMS, outputBitstream);
   SAME_OFFSET(nvenc::PicParams, NV_ENC_PIC_PARAMS, bufferFmt);
   SAME_OFFSET(nvenc::PicParams, NV_ENC_PIC_PARAMS, pictureStruct);
   SAME_OFFSET(nvenc::PicParams, NV_ENC_PIC_PARAMS, codecPicParams);
   // This field lies behind the codecPicParams union, so its offset also confirms the size of that
   // union, which has no line of its own.
   SAME_OFFSET(nvenc::PicParams, NV_ENC_PIC_PARAMS, qpDeltaMap);
   SAME_OFFSET(nvenc::PicParams, NV_ENC_PIC_PARAMS, qpDeltaMapSize);
}

// A bit field set alone lands in the same bits of both declarations.
template <typename Ours, typename Theirs, typename SetOurs, typename SetTheirs>
void expectSameBits(const char *name, SetOurs setOurs, SetTheirs setTheirs)
{
   // The memcmp below uses one size for both objects, so unequal sizes are stopped at compile
   // time.
   static_assert(sizeof(Ours) == sizeof(Theirs), "sizes");
   // Static storage keeps these large structures off the stack. Every SAME_BITS passes lambdas of
   // new types and so gets its own instance of this template with its own pair of objects.
   static Ours ours;
   static Theirs theirs;
   // Clears padding and unnamed bits as well as the fields. Otherwise leftover bytes that belong
   // to no field could make the memcmp fail.
   memset(&ours, 0, sizeof ours);
   memset(&theirs, 0, sizeof theirs);
   setOurs(ours);
   setTheirs(theirs);
   // Only one field was set on each side, so any differing byte means that this field sits at
   // another position or has another width.
   EXPECT_EQ(memcmp(&ours, &theirs, sizeof ours), 0) << name;
}

// A bit field has no address and cannot be passed by pointer, so the assignment itself is wrapped
// in a lambda for each type. The value has to fit the field, or it would be cut off before the
// comparison.
#define SAME_BITS(ours, theirs, field, value)                                                      \
   expectSameBits<ours, theirs>(                                                                   \
       #ours "." #field, [](ours &o) { o.field = value; }, [](theirs &t) { t.field = value; })

// Covers the fields that SAME_OFFSET cannot. A flag declared one place too early would still
// compile and silently switch on its neighbour, for example look-ahead in place of adaptive
// quantisation.
TEST(NvEncAbiTest, BitFieldsMatch)
{
   SAME_BITS(nvenc::RcParams, NV_ENC_RC_PARAMS, enableMinQP, 1);
   SAME_BITS(nvenc::RcParams, NV_ENC_RC_PARAMS, enableMaxQP, 1);
   SAME_BITS(nvenc::RcParams, NV_ENC_RC_PARAMS, enableInitialRCQP, 1);
   SAME_BITS(nvenc::RcParams, NV_ENC_RC_PARAMS, enableAQ, 1);
   SAME_BITS(nvenc::RcParams, NV_ENC_RC_PARAMS, enableLookahead, 1);
   SAME_BITS(nvenc::RcParams, NV_ENC_RC_PARAMS, enableTemporalAQ, 1);
   SAME_BITS(nvenc::RcParams, NV_ENC_RC_PARAMS, zeroReorderDelay, 1);
   SAME_BITS(nvenc::RcParams, NV_ENC_RC_PARAMS, enableNonRefP, 1);
   SAME_BITS(nvenc::RcParams, NV_ENC_RC_PARAMS, strictGOPTarget, 1);
   // This field is wider than one bit. 9 is 1001 in binary and sets both the first and the last of
   // four bits, so a field starting elsewhere or too narrow gives different bytes.
   SAME_BITS(nvenc::RcParams, NV_ENC_RC_PARAMS, aqStrength, 9);
   SAME_BITS(nvenc::ConfigH264, NV_ENC_CONFIG_H264, enableConstrainedEncoding, 1);
   SAME_BITS(nvenc::ConfigH264, NV_ENC_CONFIG_H264, enableLTR, 1);
   SAME_BITS(nvenc::ConfigH264, NV_ENC_CONFIG_H264, useConstrainedIntraPred, 1);
   SAME_BITS(nvenc::ConfigH264, NV_ENC_CONFIG_H264, singleSliceIntraRefresh, 1);
   SAME_BITS(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, useConstrainedIntraPred, 1);
   SAME_BITS(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, disableDeblockAcrossSliceBoundary, 1);
   SAME_BITS(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, enableLTR, 1);
   SAME_BITS(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, enableIntraRefresh, 1);
   // 3 sets both bits of a two-bit field, and it is also the value that stands for 4:4:4 chroma.
   SAME_BITS(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, chromaFormatIDC, 3);
   // The field holds the depth less 8, so 2 means 10 bits per sample.
   SAME_BITS(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, pixelBitDepthMinus8, 2);
   SAME_BITS(nvenc::ConfigHEVC, NV_ENC_CONFIG_HEVC, enableConstrainedEncoding, 1);
   SAME_BITS(nvenc::LockBitstream, NV_ENC_LOCK_BITSTREAM, doNotWait, 1);
   // These flags come after the embedded InitializeParams, so they match only if that whole
   // structure has the same size in both declarations.
   SAME_BITS(nvenc::ReconfigureParams, NV_ENC_RECONFIGURE_PARAMS, resetEncoder, 1);
   SAME_BITS(nvenc::ReconfigureParams, NV_ENC_RECONFIGURE_PARAMS, forceIDR, 1);
}

} // namespace
