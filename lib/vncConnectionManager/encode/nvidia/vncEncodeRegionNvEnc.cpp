// The NVIDIA encoder build of interface 12.0: its process-wide library state and its entry
// points.

#include "vncEncodeRegionTypes.h"

#include "nvEncLibrary.h"
#include "nvEncRegion.h"

using Library = NvEncLibrary<nvenc::Api12>;

// This specialization has to stand before the entry points that use it. The local static is built
// on the first call, under the language's guard against concurrent initialization.
template <> Library &Library::instance()
{
   static Library library;
   return library;
}

bool VNCEncodeRegionNvEnc_QueryCaps(uint32_t id, const VNCDynamicConfig *dynamicConfig,
                                    VNCNvEncHWCaps *caps)
{
   try {
      return Library::instance().queryCaps(static_cast<int32_t>(id), dynamicConfig, caps);
   } catch (...) {
      // Any exception ends here as a plain false, so none reaches the caller.
      return false;
   }
}

VNCRegionEncoder *VNCEncodeRegionNvEnc_Create(const VNCRegionEncoderConfig *config, uint32_t codec)
{
   try {
      return NvEncRegionCreate<nvenc::Api12>(config, codec);
   } catch (...) {
      return nullptr;
   }
}
