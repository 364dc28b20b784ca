// Inside the region-encoder framework: the creators of the encoder types and the framework's log
// prefix.
//
// The type choice reaches every creator through one table. The default table holds the creators
// that the archive carries; an entry left null creates nothing (a query answers false), so the
// choice moves on. A type's own file fills its entry when it is built; tests install a table of
// recording fakes.

#pragma once

#include "vncRegionEncoder.h"

#include "hostinfo.h"

#include <algorithm>
#include <cstdarg>

struct VNCRegionEncoderCreators {
   VNCRegionEncoder *(*startup)(const VNCRegionEncoderConfig *config);
   VNCRegionEncoder *(*staticEncoder)(const VNCRegionEncoderConfig *config);
   VNCRegionEncoder *(*adaptive)(const VNCRegionEncoderConfig *config);
   VNCRegionEncoder *(*flarn)(const VNCRegionEncoderConfig *config);
   VNCRegionEncoder *(*softwareH264)(const VNCRegionEncoderConfig *config);
   VNCRegionEncoder *(*softwareHEVC)(const VNCRegionEncoderConfig *config,
                                     VNCRegionEncoderCaps caps, uint32_t selectionFlags);
   VNCRegionEncoder *(*switching)(const VNCRegionEncoderConfig *config,
                                  const VNCRegionEncoderCaps *caps);
   bool (*nvencQueryCaps)(uint32_t id, const VNCDynamicConfig *dynamicConfig, VNCNvEncHWCaps *caps);
   bool (*nvencSdk81QueryCaps)(uint32_t id, const VNCDynamicConfig *dynamicConfig,
                               VNCNvEncHWCaps *caps);
   VNCRegionEncoder *(*nvenc)(const VNCRegionEncoderConfig *config, uint32_t codec);
   VNCRegionEncoder *(*nvencSdk81)(const VNCRegionEncoderConfig *config, uint32_t codec);
   void (*intelQueryCaps)(uint32_t id, const VNCDynamicConfig *dynamicConfig, VNCNvEncHWCaps *caps);
   VNCRegionEncoder *(*intel)(const VNCRegionEncoderConfig *config, uint32_t codec,
                              uint32_t hardware);
};

// The table the framework calls; the default one unless replaced.
const VNCRegionEncoderCreators &VNCRegionEncoderGetCreators();
// Replaces the table (null restores the default); not while encoders are being created.
void VNCRegionEncoderSetCreators(const VNCRegionEncoderCreators *creators);

// One log line at a level, prefixed "VNCENCODE <id> RegEnc: ".
void VNCRegionEncoderLog(uint32_t level, uint32_t id, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the prefix of an encoder type, "VNCENCODE <id> RegEnc-<tag>: ".
void VNCRegionEncoderTypeLog(uint32_t level, const char *tag, uint32_t id, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Helpers of the encoder types.

// hi - lo when positive (at most INT32_MAX), else 0: a side of the screen rectangle.
inline uint32_t VNCRegionEncoderExtent(int32_t lo, int32_t hi)
{
   const int64_t d = (int64_t)hi - lo;
   return d <= 0 ? 0 : (uint32_t)std::min<int64_t>(d, INT32_MAX);
}

// Whether the client announced the encoding of a capability bit.
inline bool VNCRegionEncoderClientHas(const VNCRegionEncoderConfig &config, uint32_t capBit)
{
   return config.clientCaps != nullptr && ((config.clientCaps->encodingCaps >> capBit) & 1) != 0;
}

// Seconds on the system timer, the clock of frame times.
inline double VNCRegionEncoderNow()
{
   return (double)Hostinfo_SystemTimerNS() * 1e-9;
}
