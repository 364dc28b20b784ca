// Stamps events at a fixed frame rate: frame k at k x 1000 / framerate ms; other events get the
// stamp of the frame that follows them.
#pragma once

#include "vncr/event.h"

#include <memory>

namespace vncr {

class FixedFramerateSource : public Source {
 public:
   FixedFramerateSource(std::shared_ptr<Source> inner, int32_t framerate);
   std::shared_ptr<Event> Read() override;
   void Rewind() override;

 private:
   std::shared_ptr<Source> inner_;
   int32_t framerate_;
   int64_t frameCount_ = 0;
};

// Null for a null source; framerate must be positive.
std::shared_ptr<Source> CreateFixedFramerateSource(std::shared_ptr<Source> source, int framerate);

} // namespace vncr
