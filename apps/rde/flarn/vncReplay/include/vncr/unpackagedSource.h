// A replay of separate PNG files: "image" items (a path with the options frame, screen and
// timestamp) and "topology" items (a topology string with a timestamp option). Each run of
// consecutive images with one frame number becomes one frame event whose screens name their
// files (decoded in the event's work, FrameEventPngFile); each topology item a topology event.
//
// Images without a frame option follow the previous image's frame (0, 1, 2, ...); without a
// screen option an image of the previous image's frame takes the next screen, else screen 0.
#pragma once

#include "vncr/event.h"
#include "vncr/metadata.h"

#include <memory>
#include <string>
#include <vector>

namespace vncr {

struct UnpackagedItem {
   explicit UnpackagedItem(int32_t itemKind) : kind(itemKind) {}
   virtual ~UnpackagedItem() = default;
   int32_t kind; // kImage or kTopology
   static constexpr int32_t kImage = 1;
   static constexpr int32_t kTopology = 2;
};

struct UnpackagedImage : UnpackagedItem {
   UnpackagedImage() : UnpackagedItem(kImage) {}
   std::string path;
   int32_t frame = 0;
   int32_t screen = 0;
   int64_t timestamp = -1;
};

struct UnpackagedTopology : UnpackagedItem {
   UnpackagedTopology() : UnpackagedItem(kTopology) {}
   int32_t timestamp = -1;
   std::vector<TopologyRect> rects;
};

using UnpackagedItems = std::vector<std::unique_ptr<UnpackagedItem>>;

class UnpackagedSource : public Source {
 public:
   explicit UnpackagedSource(UnpackagedItems items);
   std::shared_ptr<Event> Read() override;
   void Rewind() override;

 private:
   UnpackagedItems items_;
   uint64_t cursor_ = 0;
};

// The items of an "unpackaged" metadata; null with a warning for an item type other than
// "image" and "topology", or a frame, screen or timestamp option out of its range (screens and
// frames 0 to 2^31 - 1); null for no items. Relative image paths are joined to the metadata's
// directory when it has one.
std::shared_ptr<Source> CreateUnpackagedSource(const Metadata &metadata);
// A source over items; null when there are none.
std::shared_ptr<Source> CreateUnpackagedSource(UnpackagedItems items);

} // namespace vncr
