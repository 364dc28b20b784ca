// The creators table of the type choice. No encoder type beyond the framework is built into this
// archive yet, so every entry of the default table is empty and the choice creates nothing.

#include "vncEncodeRegionInt.h"

#include <atomic>

namespace {

constexpr VNCRegionEncoderCreators kDefaultCreators = {};

std::atomic<const VNCRegionEncoderCreators *> gCreators{&kDefaultCreators};

} // namespace

const VNCRegionEncoderCreators &VNCRegionEncoderGetCreators()
{
   return *gCreators.load();
}

void VNCRegionEncoderSetCreators(const VNCRegionEncoderCreators *creators)
{
   gCreators.store(creators != nullptr ? creators : &kDefaultCreators);
}
