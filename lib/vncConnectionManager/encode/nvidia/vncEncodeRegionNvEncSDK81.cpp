// The NVIDIA encoder build of interface 8.1: its own process-wide library state (count, handles,
// NVML, capability table) and its entry points.

#include "vncEncodeRegionTypes.h"

#include "nvEncLibrary.h"
#include "nvEncRegion.h"

using Library = NvEncLibrary<nvenc::Api81>;

template <> Library &Library::instance()
{
   static Library library;
   return library;
}

bool VNCEncodeRegionNvEnc_SDK81_QueryCaps(uint32_t id, const VNCDynamicConfig *dynamicConfig,
                                          VNCNvEncHWCaps *caps)
{
   try {
      return Library::instance().queryCaps(static_cast<int32_t>(id), dynamicConfig, caps);
   } catch (...) {
      return false;
   }
}

VNCRegionEncoder *VNCEncodeRegionNvEnc_SDK81_Create(const VNCRegionEncoderConfig *config,
                                                    uint32_t codec)
{
   try {
      return NvEncRegionCreate<nvenc::Api81>(config, codec);
   } catch (...) {
      return nullptr;
   }
}
