// Repeating a stream with continuing timestamps.

#include "vncr/repeaterSource.h"

#include <limits>

namespace vncr {

namespace {

// The event with a new timestamp: a shallow copy of a complete event (its buffers shared), the
// event itself while its work is still to be done (a producer's fresh event).
std::shared_ptr<Event> restamped(std::shared_ptr<Event> event, int64_t timestamp)
{
   std::shared_ptr<Event> out;
   if (event->IsComplete()) {
      switch (event->type) {
      case EventType::Topology:
         out = std::make_shared<TopologyEvent>(static_cast<const TopologyEvent &>(*event));
         break;
      case EventType::Audio:
         out = std::make_shared<AudioEvent>(static_cast<const AudioEvent &>(*event));
         break;
      case EventType::Frame:
         if (auto *frame = dynamic_cast<const FrameEvent *>(event.get())) {
            out = std::make_shared<FrameEvent>(*frame);
         }
         break;
      }
   }
   if (!out) {
      out = std::move(event);
   }
   out->timestamp = timestamp;
   return out;
}

} // namespace

RepeaterSource::RepeaterSource(std::shared_ptr<Source> inner, int32_t count, int64_t duration)
    : inner_(std::move(inner)), count_(count), duration_(duration)
{
   captureTypes = inner_->captureTypes;
}

std::shared_ptr<Event> RepeaterSource::Read()
{
   std::shared_ptr<Event> event = inner_->Read();
   if (!event) {
      if (passes_ < std::numeric_limits<int32_t>::max()) {
         passes_++;
      }
      if (passes_ >= count_ && count_ >= 0) {
         return nullptr;
      }
      offset_ = lastTimestamp_ + duration_;
      inner_->Rewind();
      event = inner_->Read();
      if (!event) {
         return nullptr;
      }
   }
   lastTimestamp_ = event->timestamp + offset_;
   return restamped(std::move(event), lastTimestamp_);
}

void RepeaterSource::Rewind()
{
   inner_->Rewind();
   passes_ = 0;
}

std::shared_ptr<Source> CreateRepeaterSource(std::shared_ptr<Source> source, int count,
                                             int64_t duration)
{
   VERIFY(source != nullptr);
   return std::make_shared<RepeaterSource>(std::move(source), count, duration);
}

} // namespace vncr
