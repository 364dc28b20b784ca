// Fixed frame-rate timestamps.

#include "vncr/fixedFramerateSource.h"

namespace vncr {

// Restamps the inner source's events in place, from a count of the frames returned since the start
// or the last Rewind.
FixedFramerateSource::FixedFramerateSource(std::shared_ptr<Source> inner, int32_t framerate)
    : inner_(std::move(inner)), framerate_(framerate)
{
   captureTypes = inner_->captureTypes;
}

std::shared_ptr<Event> FixedFramerateSource::Read()
{
   std::shared_ptr<Event> event = inner_->Read();
   if (!event) {
      return nullptr;
   }
   // Multiplying before dividing keeps rounding from adding up: at 60 frames per second, frames 0
   // to 3 get 0, 16, 33 and 50.
   event->timestamp = frameCount_ * 1000 / framerate_;
   if (event->type == EventType::Frame) {
      frameCount_++;
   }
   return event;
}

void FixedFramerateSource::Rewind()
{
   inner_->Rewind();
   frameCount_ = 0;
}

std::shared_ptr<Source> CreateFixedFramerateSource(std::shared_ptr<Source> source, int framerate)
{
   if (!source) {
      return nullptr;
   }
   VERIFY(framerate > 0);
   return std::make_shared<FixedFramerateSource>(std::move(source), framerate);
}

} // namespace vncr
