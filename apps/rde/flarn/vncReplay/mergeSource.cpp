// Merging two streams by timestamp.

#include "vncr/mergeSource.h"

namespace vncr {

// Holds at most one event back from each input and hands out the one with the smaller timestamp,
// so both inputs must already be in time order. CreateMergeSource turns away null inputs, which
// the constructor would dereference. Rewind has to drop the held events along with rewinding the
// inputs, or events from before the rewind would come out first.
MergeSource::MergeSource(std::shared_ptr<Source> first, std::shared_ptr<Source> second,
                         MergeSourceEndsWhen endsWhen)
    : first_(std::move(first)), second_(std::move(second)), endsWhen_(endsWhen)
{
   // Reads the members because the parameters have been moved from.
   captureTypes = first_->captureTypes | second_->captureTypes;
}

std::shared_ptr<Event> MergeSource::Read()
{
   if (!pendingFirst_) {
      pendingFirst_ = first_->Read();
   }
   if (!pendingSecond_) {
      pendingSecond_ = second_->Read();
   }
   const bool haveFirst = pendingFirst_ != nullptr;
   const bool haveSecond = pendingSecond_ != nullptr;
   // The end rule is checked before choosing, so an event still held from the other input is not
   // delivered.
   switch (endsWhen_) {
   case MergeSourceEndsWhen::FirstEnds:
      if (!haveFirst) {
         return nullptr;
      }
      break;
   case MergeSourceEndsWhen::SecondEnds:
      if (!haveSecond) {
         return nullptr;
      }
      break;
   case MergeSourceEndsWhen::EitherEnds:
      if (!haveFirst || !haveSecond) {
         return nullptr;
      }
      break;
   case MergeSourceEndsWhen::BothEnd:
      if (!haveFirst && !haveSecond) {
         return nullptr;
      }
      break;
   }
   // On equal timestamps the first input wins: 10, 30 merged with 10, 20 gives first 10, second
   // 10, second 20, first 30 under BothEnd.
   bool takeFirst =
       haveFirst && (!haveSecond || pendingFirst_->timestamp <= pendingSecond_->timestamp);
   // The move empties the chosen slot, which makes the next Read refill that one only.
   return std::move(takeFirst ? pendingFirst_ : pendingSecond_);
}

void MergeSource::Rewind()
{
   first_->Rewind();
   second_->Rewind();
   pendingFirst_.reset();
   pendingSecond_.reset();
}

std::shared_ptr<Source> CreateMergeSource(std::shared_ptr<Source> first,
                                          std::shared_ptr<Source> second,
                                          MergeSourceEndsWhen endsWhen)
{
   if (!first || !second) {
      return nullptr;
   }
   return std::make_shared<MergeSource>(std::move(first), std::move(second), endsWhen);
}

} // namespace vncr
