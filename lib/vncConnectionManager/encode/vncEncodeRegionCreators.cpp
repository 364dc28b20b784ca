// The creators table of the type choice: the encoder types built into this archive; the others
// stay empty, so the choice passes over them.

#include "vncEncodeRegionInt.h"
#include "vncEncodeRegionTypes.h"

#include <atomic>

namespace {

// Fits the HEVC creator to the signature of the table: that creator takes the configuration alone,
// so the capabilities and the last argument are dropped here.
VNCRegionEncoder *createSoftwareHEVC(const VNCRegionEncoderConfig *config, VNCRegionEncoderCaps,
                                     uint32_t)
{
   return VNCEncodeRegionHEVC_Create(config);
}

VNCRegionEncoderCreators makeDefault()
{
   // Value-initialised, so a slot without an assignment below stays null.
   VNCRegionEncoderCreators c = {};
   c.startup = VNCEncodeRegionStartup_Create;
   c.staticEncoder = VNCEncodeRegionStatic_Create;
   c.adaptive = VNCEncodeRegionAdaptive_Create;
   c.flarn = VNCEncodeRegionFlarn_Create;
   c.switching = VNCEncodeRegionSwitch_Create;
   c.nvencQueryCaps = VNCEncodeRegionNvEnc_QueryCaps;
   c.nvencSdk81QueryCaps = VNCEncodeRegionNvEnc_SDK81_QueryCaps;
   c.nvenc = VNCEncodeRegionNvEnc_Create;
   c.nvencSdk81 = VNCEncodeRegionNvEnc_SDK81_Create;
   c.intelQueryCaps = VNCEncodeRegionIntel_QueryCaps;
   c.intel = VNCEncodeRegionIntel_Create;
   c.softwareH264 = VNCEncodeRegionH264_Create;
   c.softwareHEVC = createSoftwareHEVC;
   return c;
}

const VNCRegionEncoderCreators kDefaultCreators = makeDefault();

std::atomic<const VNCRegionEncoderCreators *> gCreators{&kDefaultCreators};

} // namespace

const VNCRegionEncoderCreators &VNCRegionEncoderGetCreators()
{
   return *gCreators.load();
}

// Only the pointer is stored, not a copy, so a caller's table has to stay alive for as long as
// VNCRegionEncoderGetCreators can hand it out. Null puts the default table back.
void VNCRegionEncoderSetCreators(const VNCRegionEncoderCreators *creators)
{
   gCreators.store(creators != nullptr ? creators : &kDefaultCreators);
}
