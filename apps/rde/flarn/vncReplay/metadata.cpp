// Replay metadata from paths, metadata files, directory scans and image lists.

#include "metadataText.h"

#include "file.h"
#include "log.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>

namespace vncr {

namespace {

// Turns a path of any supported kind into a Metadata value that names a source type and lists its
// items. FromPath picks the route: a directory is read through its metadata.txt or else scanned
// for frame files, a ".txt" file is parsed, a ".png" becomes a one-image list, and any other file
// is a packaged replay. Failures give nullopt after a warning. The two limits bound the numbers
// accepted from frame file names.
constexpr uint64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
constexpr uint64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Lets unique_ptr release the char blocks from the File_ functions with free instead of delete.
struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};
using OwnedText = std::unique_ptr<char, FreeDeleter>;

std::string textOrEmpty(const OwnedText &t)
{
   return t ? std::string(t.get()) : std::string();
}

// The path's directory part: the text before its last "/" without trailing "/".
std::string directoryPart(const std::string &path)
{
   char *dir = nullptr;
   File_GetPathName(path.c_str(), &dir, nullptr);
   return textOrEmpty(OwnedText(dir));
}

// Sort keys beside the finished item; the numbers are kept apart because the item's options hold
// only digit text, in which "10" would sort before "9".
struct FrameFile {
   uint64_t frame;
   int64_t screen; // -1 without a screen part
   Metadata::Item item;
};

struct WalkCloser {
   void operator()(FileDirWalk *w) const { File_WalkDirectoryEnd(w); }
};

// Builds an image list from the file names alone, without opening the images. Names that do not
// match the frame pattern are passed over silently; finding no usable name at all is a failure.
std::optional<Metadata> scanDirectory(const std::string &directory)
{
   OwnedText full(File_FullPath(directory.c_str()));
   if (!full) {
      Warning("Failed to resolve directory %s\n", directory.c_str());
      return std::nullopt;
   }
   std::unique_ptr<FileDirWalk, WalkCloser> walk(File_WalkDirectoryStart(directory.c_str()));
   if (!walk) {
      Warning("Failed to open directory %s for walking.\n", directory.c_str());
      return std::nullopt;
   }
   std::vector<FrameFile> frames;
   char *entry = nullptr;
   while (File_WalkDirectoryNext(walk.get(), &entry)) {
      // Takes ownership of the entry at once, so that each continue below frees it.
      OwnedText name(entry);
      FrameFileName parts;
      if (!MatchFrameFileName(name.get(), parts)) {
         continue;
      }
      uint64_t frame = 0;
      uint64_t screen = 0;
      uint64_t ignored = 0;
      // A number past its limit drops just this file: frame2147483648.png is one above the frame
      // limit and is skipped, while frame2147483647.png stays. The timestamp is only checked here,
      // as it plays no part in the sorting.
      if (!ParseBoundedDecimal(parts.frame, kMaxInt32, frame) ||
          (!parts.screen.empty() && !ParseBoundedDecimal(parts.screen, kMaxInt32, screen)) ||
          (!parts.timestamp.empty() && !ParseBoundedDecimal(parts.timestamp, kMaxInt64, ignored))) {
         Warning("Frame file %s in %s skipped: a number in its name is out of range\n", name.get(),
                 directory.c_str());
         continue;
      }
      // Screen -1 sorts a file without a screen part ahead of screen 0 of the same frame.
      FrameFile f{frame, parts.screen.empty() ? -1 : int64_t(screen), {}};
      f.item.type = "image";
      f.item.value = name.get();
      f.item.options.emplace_back("frame", parts.frame);
      if (!parts.screen.empty()) {
         f.item.options.emplace_back("screen", parts.screen);
      }
      if (!parts.timestamp.empty()) {
         f.item.options.emplace_back("timestamp", parts.timestamp);
      }
      frames.push_back(std::move(f));
   }
   if (frames.empty()) {
      Warning("Found no images in %s\n", directory.c_str());
      return std::nullopt;
   }
   // The screens of one frame by number: the system's listing order is arbitrary, and a frame's
   // screen 1 before its screen 0 would make a layout the replay cannot build.
   std::stable_sort(frames.begin(), frames.end(), [](const FrameFile &a, const FrameFile &b) {
      return a.frame != b.frame ? a.frame < b.frame : a.screen < b.screen;
   });
   Metadata md;
   md.sourceType = "unpackaged";
   // The items hold bare file names, so the resolved directory is needed to find the images later.
   md.directory = full.get();
   for (FrameFile &f : frames) {
      md.items.push_back(std::move(f.item));
   }
   return md;
}

} // namespace

// The first option of that name wins; an absent option gives the empty text.
std::string Metadata::Item::FindOption(const char *name) const
{
   for (const auto &option : options) {
      if (option.first == name) {
         return option.second;
      }
   }
   return std::string();
}

std::optional<Metadata> Metadata::FromPath(const std::string &path)
{
   if (File_IsDirectory(path.c_str())) {
      return FromDirectory(path);
   }
   if (!File_Exists(path.c_str())) {
      Warning("%s does not exist.\n", path.c_str());
      return std::nullopt;
   }
   // The comparison is case-sensitive, so "a.PNG" takes the packaged route below.
   size_t dot = path.rfind('.');
   std::string ending = dot == std::string::npos ? std::string() : path.substr(dot);
   if (ending == ".txt") {
      return FromMetadataFile(path);
   }
   if (ending == ".png") {
      return FromImageList({path});
   }
   Metadata md;
   md.sourceType = "packaged";
   Item item;
   item.type = "path";
   item.value = path;
   md.items.push_back(std::move(item));
   md.directory = directoryPart(path);
   return md;
}

// An existing metadata.txt decides alone: if it cannot be opened the result is nullopt, with no
// fallback to the scan.
std::optional<Metadata> Metadata::FromDirectory(const std::string &directory)
{
   OwnedText joined(File_PathJoin(directory.c_str(), "metadata.txt"));
   if (joined && File_Exists(joined.get())) {
      return FromMetadataFile(joined.get());
   }
   return scanDirectory(directory);
}

std::optional<Metadata> Metadata::FromMetadataFile(const std::string &path)
{
   std::ifstream in(path);
   if (!in) {
      Warning("Failed to open %s\n", path.c_str());
      return std::nullopt;
   }
   return ParseMetadataStream(in, directoryPart(path));
}

// Keeps the order and the paths as given and leaves the directory unset. One missing file fails
// the whole list.
std::optional<Metadata> Metadata::FromImageList(const std::vector<std::string> &paths)
{
   Metadata md;
   md.sourceType = "unpackaged";
   for (const std::string &path : paths) {
      if (!File_Exists(path.c_str())) {
         Warning("%s does not exist.\n", path.c_str());
         return std::nullopt;
      }
      Item item;
      item.type = "image";
      item.value = path;
      md.items.push_back(std::move(item));
   }
   return md;
}

} // namespace vncr
