/*
 * The NVIDIA hardware region encoders (types 9 to 18): H.264, HEVC or AV1 pictures encoded by
 * NVENC from the GL textures of the display server's NVIDIA capture. Two builds exist, one for
 * the current encoder interface (12.0) and one for drivers of interface 8.1 (the "SDK81" entry
 * points, no AV1); each loads the driver libraries "libnvidia-encode.so.1" and
 * "libnvidia-ml.so.1" at run time, shared by a count of its own.
 */
#pragma once

#include "vlkBase.h"
#include "vncRegionEncoder.h"

VLK_EXTERN_C_BEGIN

/*
 * The GPU's capabilities, queried once per process on a GL context of its own and then reused:
 * true, with caps filled, when the table is valid; false when the driver, a GL context or an
 * encode session is missing (a later call tries again). The current build answers false at once,
 * leaving caps untouched, when "RemoteDisplay.nvencUseLegacySDK" is true. id labels log lines.
 */
VLK_EXPORT bool VNCEncodeRegionNvEnc_QueryCaps(uint32_t id, const VNCDynamicConfig *dynamicConfig,
                                               VNCNvEncHWCaps *caps);
VLK_EXPORT bool VNCEncodeRegionNvEnc_SDK81_QueryCaps(uint32_t id,
                                                     const VNCDynamicConfig *dynamicConfig,
                                                     VNCNvEncHWCaps *caps);

VLK_EXTERN_C_END
