// Replays of PNG files named by metadata.

#include "vncr/unpackagedSource.h"

#include "metadataText.h"
#include "vncr/pngFrameEvent.h"
#include "vncr/topology.h"

#include "file.h"
#include "log.h"

#include <limits>

namespace vncr {

namespace {

constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// The leading digits of an option ("12ab" is 12, "ab" is 0) when they fit under limit.
bool optionNumber(const std::string &text, int64_t limit, int64_t &value)
{
   size_t digits = 0;
   while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      digits++;
   }
   if (digits == 0) {
      value = 0;
      return true;
   }
   uint64_t v = 0;
   if (!ParseBoundedDecimal(std::string_view(text).substr(0, digits), uint64_t(limit), v)) {
      return false;
   }
   value = static_cast<int64_t>(v);
   return true;
}

// The option's number, or fallback when it is absent; false (warning) when out of range.
bool numberOption(const Metadata::Item &item, const char *name, int64_t limit, int64_t fallback,
                  int64_t &value)
{
   // An option given with an empty value is treated like an absent one.
   std::string text = item.FindOption(name);
   if (text.empty()) {
      value = fallback;
   } else if (!optionNumber(text, limit, value)) {
      Warning("Option %s=%s of metadata item %s is out of range\n", name, text.c_str(),
              item.value.c_str());
      return false;
   }
   // This catches the fallback too: after frame 2147483647, an image without a frame option would
   // get 2147483648.
   if (value > limit) {
      Warning("Metadata item %s: its %s number would exceed %lld\n", item.value.c_str(), name,
              static_cast<long long>(limit));
      return false;
   }
   return true;
}

// Relative names are resolved against the metadata's directory; full paths, and names without such
// a directory, stay as they are.
std::string imagePath(const Metadata &metadata, const std::string &value)
{
   if (File_IsFullPath(value.c_str()) || metadata.directory.empty()) {
      return value;
   }
   char *joined = File_PathJoin(metadata.directory.c_str(), value.c_str());
   VERIFY_MEM_ALLOC(joined != nullptr);
   std::string path(joined);
   free(joined);
   return path;
}

} // namespace

UnpackagedSource::UnpackagedSource(UnpackagedItems items) : items_(std::move(items))
{
   captureTypes = kCaptureSystemMemory;
}

// Returns one topology, or one frame gathered from a run of image items. The frame only receives
// file names here; the decoding is left to its work items.
std::shared_ptr<Event> UnpackagedSource::Read()
{
   if (cursor_ >= items_.size()) {
      return nullptr;
   }
   const UnpackagedItem &first = *items_[cursor_];
   if (first.kind == UnpackagedItem::kTopology) {
      const auto &t = static_cast<const UnpackagedTopology &>(first);
      auto topology = std::make_shared<TopologyEvent>();
      topology->timestamp = t.timestamp;
      topology->rects = t.rects;
      cursor_++;
      return topology;
   }
   const auto &image = static_cast<const UnpackagedImage &>(first);
   auto frame = std::make_shared<FrameEventPngFile>();
   frame->frameNumber = image.frame;
   frame->timestamp = image.timestamp;
   // Only neighbouring images with the same frame number are joined. Items for frame 0 screen 0,
   // frame 0 screen 1 and frame 1 give a frame with two dirty screens, then one with a single
   // screen. A topology in between splits the run. The frame's timestamp is that of the first
   // image.
   while (cursor_ < items_.size() && items_[cursor_]->kind == UnpackagedItem::kImage) {
      const auto &next = static_cast<const UnpackagedImage &>(*items_[cursor_]);
      if (next.frame != image.frame) {
         break;
      }
      FrameDirtyScreen d;
      d.screen = next.screen;
      frame->dirtyScreens.push_back(std::move(d));
      // workCount doubles as the index of the dirty screen just added, so it may be raised only
      // after the name is set. Each screen thus becomes one work item.
      frame->SetDirtyScreenFilename(frame->workCount, next.path);
      frame->workCount++;
      cursor_++;
   }
   return frame;
}

void UnpackagedSource::Rewind()
{
   cursor_ = 0;
}

// Builds the item list and fills in missing numbers from the item before. One bad option or
// unknown type rejects the whole replay, so no partial list is ever returned.
std::shared_ptr<Source> CreateUnpackagedSource(const Metadata &metadata)
{
   UnpackagedItems items;
   // Starting at -1 makes the first image without options frame 0, screen 0.
   int64_t previousFrame = -1;
   int64_t previousScreen = -1;
   for (const Metadata::Item &item : metadata.items) {
      if (item.type == "image") {
         auto image = std::make_unique<UnpackagedImage>();
         int64_t frame = 0;
         int64_t screen = 0;
         int64_t timestamp = 0;
         if (!numberOption(item, "frame", kMaxInt32, previousFrame + 1, frame)) {
            return nullptr;
         }
         // A repeated frame number continues with the next screen, a new one starts at 0. Two
         // images with frame=3 get screens 0 and 1, and a third without options becomes frame 4,
         // screen 0.
         int64_t nextScreen = frame == previousFrame ? previousScreen + 1 : 0;
         if (!numberOption(item, "screen", kMaxInt32, nextScreen, screen) ||
             !numberOption(item, "timestamp", std::numeric_limits<int64_t>::max(), -1, timestamp)) {
            return nullptr;
         }
         image->path = imagePath(metadata, item.value);
         image->frame = static_cast<int32_t>(frame);
         image->screen = static_cast<int32_t>(screen);
         image->timestamp = timestamp;
         previousFrame = frame;
         previousScreen = screen;
         items.push_back(std::move(image));
      } else if (item.type == "topology") {
         auto topology = std::make_unique<UnpackagedTopology>();
         int64_t timestamp = 0;
         // The limit is 32 bits here, unlike for images, so that the cast below loses nothing. An
         // absent timestamp becomes -1 for both kinds.
         if (!numberOption(item, "timestamp", kMaxInt32, -1, timestamp)) {
            return nullptr;
         }
         topology->timestamp = static_cast<int32_t>(timestamp);
         topology->rects = ParseTopologyString(item.value);
         items.push_back(std::move(topology));
      } else {
         Warning("Unexpected item in metadata with type %s", item.type.c_str());
         return nullptr;
      }
   }
   // Metadata without items also ends in null, through the check in the other overload.
   return CreateUnpackagedSource(std::move(items));
}

std::shared_ptr<Source> CreateUnpackagedSource(UnpackagedItems items)
{
   if (items.empty()) {
      return nullptr;
   }
   return std::make_shared<UnpackagedSource>(std::move(items));
}

} // namespace vncr
