// Two streams interleaved by timestamp (the smaller first, the first input's on a tie), ending
// when the first, the second, either or both inputs have ended.
#pragma once

#include "vncr/event.h"

#include <memory>

namespace vncr {

enum class MergeSourceEndsWhen : int32_t {
   FirstEnds = 0,
   SecondEnds = 1,
   EitherEnds = 2,
   BothEnd = 3
};

class MergeSource : public Source {
 public:
   MergeSource(std::shared_ptr<Source> first, std::shared_ptr<Source> second,
               MergeSourceEndsWhen endsWhen);
   std::shared_ptr<Event> Read() override;
   void Rewind() override;

 private:
   std::shared_ptr<Source> first_;
   std::shared_ptr<Source> second_;
   MergeSourceEndsWhen endsWhen_;
   std::shared_ptr<Event> pendingFirst_;
   std::shared_ptr<Event> pendingSecond_;
};

// Null when either source is null.
std::shared_ptr<Source> CreateMergeSource(std::shared_ptr<Source> first,
                                          std::shared_ptr<Source> second,
                                          MergeSourceEndsWhen endsWhen);

} // namespace vncr
