// Replay frames as GL textures on the display server's off-screen GLX contexts. The hardware
// context owns a private context and a pool of texture names (three made up front, more when all
// are in use, reused first in first out); its uploaders read a chain and attach a texture to
// every screen of each frame, sized stride / 4 x height, filters GL_NEAREST. One mutex per GL
// context (the pool's) is held around making it current, uploading and deleting names, so the
// reader thread and a recapture never have it current on two threads at once.
#pragma once

#include "vncr/hardware.h"

#include <memory>

namespace vncr {

// Null when no GL context can be made (the display is the one the X11 back end uses).
std::shared_ptr<HardwareContext>
CreateHardwareContextVncServerLinuxGL(const HardwareContextOptions &options);

// Names the pool of a context has free, and names it has made so far; for tests.
struct TexturePoolCounts {
   size_t freeNames;
   size_t madeNames;
};
TexturePoolCounts GetTexturePoolCounts(const HardwareContext &context);

} // namespace vncr
