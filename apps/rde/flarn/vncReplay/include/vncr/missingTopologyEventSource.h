// Makes every frame follow a topology that fits it: a frame naming the next new screen gets a
// rectangle placed right of the last one, a frame whose screen size differs from its rectangle
// resizes it (position kept), and either change sends a new topology event before the frame.
// Sits behind a reader: the sizes compared are those of worked frames. A frame naming a screen
// beyond the next new one (or a negative one) throws std::logic_error("Unfixable topology").
#pragma once

#include "vncr/event.h"

#include <deque>
#include <memory>
#include <vector>

namespace vncr {

class MissingTopologyEventSource : public Source {
 public:
   explicit MissingTopologyEventSource(std::shared_ptr<Source> inner);
   std::shared_ptr<Event> Read() override;
   void Rewind() override;

 private:
   std::shared_ptr<Source> inner_;
   std::vector<TopologyRect> topology_;
   std::deque<std::shared_ptr<Event>> pending_;
};

// Null for a null source.
std::shared_ptr<Source> CreateMissingTopologyEventSource(std::shared_ptr<Source> source);

} // namespace vncr
