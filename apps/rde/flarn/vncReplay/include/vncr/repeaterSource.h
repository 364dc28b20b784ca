// Plays the inner stream count times (negative: without end; 0 or 1: once), each pass starting
// duration milliseconds after the last event of the pass before. Events that the inner source
// may hand out again (complete ones: a memory reader serves the same objects every pass) are
// returned as shallow copies with the new timestamp, so shifts never add up.
#pragma once

#include "vncr/event.h"

#include <memory>

namespace vncr {

class RepeaterSource : public Source {
 public:
   RepeaterSource(std::shared_ptr<Source> inner, int32_t count, int64_t duration);
   std::shared_ptr<Event> Read() override;
   void Rewind() override;

 private:
   std::shared_ptr<Source> inner_;
   int32_t count_;
   int64_t duration_;
   int64_t lastTimestamp_ = 0;
   int64_t offset_ = 0;
   int32_t passes_ = 0;
};

std::shared_ptr<Source> CreateRepeaterSource(std::shared_ptr<Source> source, int count,
                                             int64_t duration);

} // namespace vncr
