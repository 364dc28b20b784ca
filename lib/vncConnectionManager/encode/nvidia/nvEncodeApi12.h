// The version words of NVIDIA's video encoder interface 12.0 and what that build may use: AV1,
// tuning, multi-pass and the presets P1 and P2 fetched with nvEncGetEncodePresetConfigEx.

#pragma once

#include "nvEncodeApiTypes.h"

namespace nvenc {

struct Api12 {
   static constexpr uint32_t kMajor = 12;
   static constexpr uint32_t kMinor = 0;
   static constexpr uint32_t kApi = apiVersion(kMajor, kMinor);
   static constexpr uint32_t kFunctionListVer = structVersion(kApi, 2);
   static constexpr uint32_t kOpenSessionVer = structVersion(kApi, 1);
   static constexpr uint32_t kCapsParamVer = structVersion(kApi, 1);
   static constexpr uint32_t kRcParamsVer = structVersion(kApi, 1);
   static constexpr uint32_t kConfigVer = structVersion(kApi, 8, true);
   static constexpr uint32_t kPresetConfigVer = structVersion(kApi, 4, true);
   static constexpr uint32_t kInitializeParamsVer = structVersion(kApi, 5, true);
   static constexpr uint32_t kReconfigureParamsVer = structVersion(kApi, 1, true);
   static constexpr uint32_t kCreateBitstreamBufferVer = structVersion(kApi, 1);
   static constexpr uint32_t kRegisterResourceVer = structVersion(kApi, 4);
   static constexpr uint32_t kMapInputResourceVer = structVersion(kApi, 4);
   static constexpr uint32_t kPicParamsVer = structVersion(kApi, 6, true);
   static constexpr uint32_t kLockBitstreamVer = structVersion(kApi, 2);

   static constexpr bool kLegacy = false;
   // The two presets: the default one and the one of the quality switch, with their names.
   static constexpr Guid kPresetDefault = kPresetP1;
   static constexpr Guid kPresetQuality = kPresetP2;
   static constexpr const char *kPresetDefaultName = "NV_ENC_PRESET_P1_GUID";
   static constexpr const char *kPresetQualityName = "NV_ENC_PRESET_P2_GUID";
};

} // namespace nvenc
