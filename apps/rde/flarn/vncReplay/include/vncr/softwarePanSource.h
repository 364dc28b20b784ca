// A moving window cut out of each screen: the topology becomes the output screens side by side
// from x 0, all at the top, and each frame screen keeps its input stride with the window's
// pixels at the start of every row. The window moves before every frame (updateMode 0), when a
// frame number does not grow (1: once per pass), or never (other values); randomly or by
// bouncing left-right, up-down or diagonally by step pixels. Needs a topology event before the
// frames (MissingTopologyEventSource); other event kinds stop the process.
#pragma once

#include "vncr/event.h"
#include "vncr/xoshiro128.h"

#include <memory>
#include <variant>
#include <vector>

namespace vncr {

struct SoftwarePanOffsetSize {
   int32_t value = 0; // output size = screen size - value
};
struct SoftwarePanOutputSize {
   int32_t value = 0; // output size = value
};
struct SoftwarePanOutputPercent {
   float value = 0; // output size = screen size x value, truncated
};
using SoftwarePanSize =
    std::variant<SoftwarePanOffsetSize, SoftwarePanOutputSize, SoftwarePanOutputPercent>;

struct SoftwarePanOptions {
   int32_t updateMode = 0;
   int32_t motion = 0; // 0 random, 1 left-right, 2 up-down, 3 diagonal
   SoftwarePanSize sizeX;
   SoftwarePanSize sizeY;
   int32_t step = 0;
   uint64_t seed = 0; // 0 given to the factory: the current time in seconds
};

class SoftwarePanSource : public Source {
 public:
   struct ScreenPanning {
      int32_t spanX = 16; // how far the window can move: screen size - output size
      int32_t spanY = 16;
      int32_t offsetX = 0; // the window's top-left corner within the screen
      int32_t offsetY = 0;
   };

   SoftwarePanSource(std::shared_ptr<Source> inner, const SoftwarePanOptions &options);
   std::shared_ptr<Event> Read() override;
   void Rewind() override;
   // Moves the windows of all screens once.
   void UpdatePanning();

 private:
   std::shared_ptr<Event> panTopology(const TopologyEvent &in);
   std::shared_ptr<Event> panFrame(const FrameEvent &in);

   std::shared_ptr<Source> inner_;
   SoftwarePanOptions options_;
   Xoshiro128 generator_;
   int32_t lastFrameNumber_ = -1;
   int32_t stepX_;
   int32_t stepY_;
   std::vector<ScreenPanning> panning_;
};

std::shared_ptr<Source> CreateSoftwarePanSource(std::shared_ptr<Source> source,
                                                SoftwarePanOptions options);

} // namespace vncr
