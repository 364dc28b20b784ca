// The version words of NVIDIA's video encoder interface 8.1 and what that build may use: H.264
// and HEVC only, no tuning and no multi-pass, and the legacy low-latency presets fetched with
// nvEncGetEncodePresetConfig.

#pragma once

#include "nvEncodeApiTypes.h"

namespace nvenc {

// Describes interface 8.1 to the encoder templates as compile-time constants. The interface word
// goes into each structure's version word, and the driver compares those words with the layouts it
// knows. The remaining constants steer the shared code: which preset call it makes, which fields
// it leaves alone and which presets it names.
struct Api81 {
   static constexpr uint32_t kMajor = 8;
   static constexpr uint32_t kMinor = 1;
   // 8 | 1 << 24 = 0x1000008.
   static constexpr uint32_t kApi = apiVersion(kMajor, kMinor);
   static constexpr uint32_t kFunctionListVer = structVersion(kApi, 2);
   static constexpr uint32_t kOpenSessionVer = structVersion(kApi, 1);
   static constexpr uint32_t kCapsParamVer = structVersion(kApi, 1);
   static constexpr uint32_t kRcParamsVer = structVersion(kApi, 1);
   // Extended, so bit 31 is set: 0xf1070008.
   static constexpr uint32_t kConfigVer = structVersion(kApi, 7, true);
   static constexpr uint32_t kPresetConfigVer = structVersion(kApi, 4, true);
   static constexpr uint32_t kInitializeParamsVer = structVersion(kApi, 5, true);
   static constexpr uint32_t kReconfigureParamsVer = structVersion(kApi, 1, true);
   static constexpr uint32_t kCreateBitstreamBufferVer = structVersion(kApi, 1);
   static constexpr uint32_t kRegisterResourceVer = structVersion(kApi, 3);
   static constexpr uint32_t kMapInputResourceVer = structVersion(kApi, 4);
   static constexpr uint32_t kPicParamsVer = structVersion(kApi, 4, true);
   static constexpr uint32_t kLockBitstreamVer = structVersion(kApi, 1);

   // Makes the session code use the older preset call and leave tuningInfo and multiPass
   // untouched.
   static constexpr bool kLegacy = true;
   // Each GUID and its name below are logged or used separately, so change them as a pair.
   static constexpr Guid kPresetDefault = kPresetLowLatencyHP;
   static constexpr Guid kPresetQuality = kPresetLowLatencyDefault;
   static constexpr const char *kPresetDefaultName = "NV_ENC_PRESET_LOW_LATENCY_HP_GUID";
   static constexpr const char *kPresetQualityName = "NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID";
};

// Checks seven words against literal values at compile time; the others, such as kPicParamsVer,
// are not covered.
static_assert(Api81::kFunctionListVer == 0x71020008u && Api81::kApi == 0x1000008u &&
                  Api81::kRegisterResourceVer == 0x71030008u &&
                  Api81::kPresetConfigVer == 0xf1040008u && Api81::kConfigVer == 0xf1070008u &&
                  Api81::kInitializeParamsVer == 0xf1050008u &&
                  Api81::kReconfigureParamsVer == 0xf1010008u,
              "interface 8.1 version words");

} // namespace nvenc
