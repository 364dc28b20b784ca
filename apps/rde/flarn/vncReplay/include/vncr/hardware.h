// Frames as GPU textures: a hardware context makes uploaders, which read a chain and attach a
// texture to every screen of each frame. Implemented by the display server's GL back end.
#pragma once

#include "vncr/event.h"

#include <cstdint>
#include <memory>

namespace vncr {

class HardwareUploader;

// The options of a hardware context factory (none are read by the GL implementation).
struct HardwareContextOptions {
   uint32_t reserved = 0;
};

class HardwareContext {
 public:
   virtual ~HardwareContext() = default;
   // An uploader over source (the replay chain).
   virtual std::shared_ptr<HardwareUploader>
   CreateHardwareUploader(std::shared_ptr<Source> source) = 0;
};

// One screen's texture; released to its context's pool when the last holder lets go.
class HardwareContextTexture {
 public:
   virtual ~HardwareContextTexture() = default;
   // The device (for GL: the display server's GL context) the texture lives on.
   virtual void *GetDevicePointer() = 0;
   // The address of the texture handle (for GL: the 32-bit texture name).
   virtual void *GetTexturePointer() = 0;
};

class HardwareUploader : public Source {
 public:
   // A new frame equal to frame, with a texture for every screen that has none.
   virtual std::shared_ptr<FrameEvent> Upload(const FrameEvent &frame) = 0;
};

} // namespace vncr
