// The description of a replay input: which source to build and an ordered list of items with
// options, read from a path (a directory of PNG frame files or with a "metadata.txt", a metadata
// file, a PNG file, or a packaged container) or from a list of PNG paths.
//
// Metadata file: one item per line, "#" starts a comment, blank lines are skipped. The first
// line "source TYPE" names the source type; without one the file is an implicit image list
// (every line a PNG path, "topologyChange TOPOLOGY" lines give topology items). An item line is
// "TYPE VALUE"; every name=value pair of word characters in VALUE becomes an option and is taken
// out of it. Frame files of a directory are named "frame<N>[_screen<S>][_timestamp<T>].png".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vncr {

struct Metadata {
   struct Item {
      // The value of the first option called name; empty when there is none.
      std::string FindOption(const char *name) const;

      std::string type;  // "image", "topology", "path", "seed", "numframes", ...
      std::string value; // the item's text without its options, trimmed
      std::vector<std::pair<std::string, std::string>> options; // in reading order
   };

   // Dispatches on the path: a directory, a missing path (warning), ".txt" a metadata file,
   // ".png" a one-image list, anything else a packaged container (not opened here). Absent,
   // with one warning, when the input cannot be used.
   static std::optional<Metadata> FromPath(const std::string &path);
   // The directory's "metadata.txt" when it exists, else a scan of its frame files sorted by
   // frame number, the screens of one frame by screen number after a file without one (absent
   // with a warning when there are none or the walk cannot start).
   static std::optional<Metadata> FromDirectory(const std::string &directory);
   // Parses a metadata file; absent with a warning when it cannot be opened.
   static std::optional<Metadata> FromMetadataFile(const std::string &path);
   // An "unpackaged" list of the paths; absent with a warning at the first missing one.
   static std::optional<Metadata> FromImageList(const std::vector<std::string> &paths);

   std::string sourceType; // "packaged", "unpackaged", "noise" or a metadata file's word
   std::vector<Item> items;
   std::string directory; // against which relative image paths are resolved; may be empty
};

} // namespace vncr
