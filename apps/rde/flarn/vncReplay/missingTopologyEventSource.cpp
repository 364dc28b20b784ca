// Supplying missing topology events.

#include "vncr/missingTopologyEventSource.h"

#include <algorithm>
#include <stdexcept>

namespace vncr {

namespace {

// Adds in 64 bits and clamps, so a screen near the coordinate limit cannot overflow: 2147483000 +
// 1920 gives 2147483647.
int32_t saturatedSum(int32_t a, int32_t b)
{
   return static_cast<int32_t>(std::clamp<int64_t>(int64_t{a} + b, INT32_MIN, INT32_MAX));
}

} // namespace

// Tracks the layout that the events so far imply and, when a frame does not fit it, inserts a
// corrected topology event just before that frame. The frame waits in pending_ and leaves on the
// next Read. Screen sizes are taken from the frame as it passes through, so PNG frames, which get
// theirs in DoWork, must have been decoded earlier.
MissingTopologyEventSource::MissingTopologyEventSource(std::shared_ptr<Source> inner)
    : inner_(std::move(inner))
{
   captureTypes = inner_->captureTypes;
}

std::shared_ptr<Event> MissingTopologyEventSource::Read()
{
   if (!pending_.empty()) {
      std::shared_ptr<Event> held = std::move(pending_.front());
      pending_.pop_front();
      return held;
   }
   std::shared_ptr<Event> event = inner_->Read();
   if (!event) {
      return nullptr;
   }
   if (event->type == EventType::Topology) {
      topology_ = static_cast<const TopologyEvent &>(*event).rects;
      return event;
   }
   if (event->type != EventType::Frame) {
      return event;
   }
   const auto &frame = static_cast<const FrameEvent &>(*event);
   bool changed = false;
   for (const FrameDirtyScreen &d : frame.dirtyScreens) {
      const size_t n = topology_.size();
      // Index n may append a screen, but a higher one would leave a gap whose size nobody knows.
      if (d.screen < 0 || static_cast<size_t>(d.screen) > n) {
         throw std::logic_error("Unfixable topology");
      }
      if (static_cast<size_t>(d.screen) == n) {
         // A new screen goes to the right of the last one, tops aligned: 1920x1080 then 1280x1024
         // gives (0, 0, 1920, 1080) and (1920, 0, 3200, 1024).
         TopologyRect r;
         if (n > 0) {
            r.left = topology_.back().right;
            r.top = topology_.back().top;
         }
         r.right = saturatedSum(r.left, d.width);
         r.bottom = saturatedSum(r.top, d.height);
         topology_.push_back(r);
         changed = true;
         continue;
      }
      // A known screen of another size keeps its left top corner; its neighbours are not moved.
      TopologyRect &r = topology_[static_cast<size_t>(d.screen)];
      if (int64_t{r.bottom} - r.top != d.height || int64_t{r.right} - r.left != d.width) {
         r.right = saturatedSum(r.left, d.width);
         r.bottom = saturatedSum(r.top, d.height);
         changed = true;
      }
   }
   if (!changed) {
      return event;
   }
   auto topology = std::make_shared<TopologyEvent>();
   topology->rects = topology_;
   // The same timestamp as the frame keeps the stream in time order.
   topology->timestamp = frame.timestamp;
   pending_.push_back(std::move(event));
   return topology;
}

void MissingTopologyEventSource::Rewind()
{
   inner_->Rewind();
   pending_.clear();
   topology_.clear();
}

std::shared_ptr<Source> CreateMissingTopologyEventSource(std::shared_ptr<Source> source)
{
   if (!source) {
      return nullptr;
   }
   return std::make_shared<MissingTopologyEventSource>(std::move(source));
}

} // namespace vncr
