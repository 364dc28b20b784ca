// Replay inputs found on the file system: a fresh directory under /tmp filled with the input's
// entries (files, folders, links to files, dangling links, a metadata file), read through
// Metadata::FromPath on the directory or on one of its entries, or as an image list of entry
// paths. Checked against the harness's own reading: a directory scan lists exactly the entries
// whose whole name reads frame<N>[_screen<S>][_timestamp<T>].png with numbers in range (frame
// and screen at most 2^31-1, timestamp at most 2^63-1), ordered by frame number and within a frame
// by screen number (a name without a screen part first), each an "image"
// item with its number options, the directory resolved; a path dispatches by its ending; an
// image list is absent exactly when one of its paths does not exist, else holds the paths in
// order.

#include "fuzzInput.h"
#include "scratchDir.h"
#include "vncr/metadata.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path &Base()
{
   static const ScratchDir scratch;
   static const fs::path base = scratch.path();
   return base;
}

bool InRange(const std::string &digits, uint64_t limit)
{
   uint64_t v = 0;
   for (char c : digits) {
      const uint64_t d = uint64_t(c - '0');
      if (v > (limit - d) / 10) {
         return false;
      }
      v = v * 10 + d;
   }
   return true;
}

// Where a frame file goes: its frame number, then its screen number (-1 without one).
using Key = std::pair<uint64_t, int64_t>;

// Takes the text at *pos when it is there.
bool Literal(const std::string &s, size_t *pos, const char *text)
{
   const size_t n = strlen(text);
   if (s.compare(*pos, n, text) != 0) {
      return false;
   }
   *pos += n;
   return true;
}

// Takes a run of at least one digit at *pos.
bool Digits(const std::string &s, size_t *pos, std::string *digits)
{
   size_t end = *pos;
   while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
      end++;
   }
   if (end == *pos) {
      return false;
   }
   *digits = s.substr(*pos, end - *pos);
   *pos = end;
   return true;
}

// The item the scan must make of a name, or none: the name is
// "frame<digits>[_screen<digits>][_timestamp<digits>].png".
bool Expected(const std::string &name, Key *key, vncr::Metadata::Item *item)
{
   size_t pos = 0;
   std::string frame, screen, timestamp;
   if (!Literal(name, &pos, "frame") || !Digits(name, &pos, &frame) ||
       (Literal(name, &pos, "_screen") && !Digits(name, &pos, &screen)) ||
       (Literal(name, &pos, "_timestamp") && !Digits(name, &pos, &timestamp)) ||
       !Literal(name, &pos, ".png") || pos != name.size() || !InRange(frame, INT32_MAX) ||
       !InRange(screen, INT32_MAX) || !InRange(timestamp, INT64_MAX)) {
      return false;
   }
   *key = {std::stoull(frame), screen.empty() ? -1 : std::stoll(screen)};
   item->type = "image";
   item->value = name;
   item->options = {{"frame", frame}};
   if (!screen.empty()) {
      item->options.emplace_back("screen", screen);
   }
   if (!timestamp.empty()) {
      item->options.emplace_back("timestamp", timestamp);
   }
   return true;
}

bool SameItem(const vncr::Metadata::Item &a, const vncr::Metadata::Item &b)
{
   return a.type == b.type && a.value == b.value && a.options == b.options;
}

void CheckScan(const fs::path &dir, const std::vector<std::string> &names)
{
   const std::optional<vncr::Metadata> md = vncr::Metadata::FromPath(dir.string());
   std::vector<std::pair<Key, vncr::Metadata::Item>> expected;
   for (const std::string &name : names) {
      std::pair<Key, vncr::Metadata::Item> e;
      if (Expected(name, &e.first, &e.second)) {
         expected.push_back(e);
      }
   }
   if (expected.empty()) {
      FUZZ_CHECK(!md);
      return;
   }
   FUZZ_CHECK(md && md->sourceType == "unpackaged" && md->directory == fs::canonical(dir).string());
   FUZZ_CHECK(md->items.size() == expected.size());
   // By frame and screen number; names of the same numbers may come in any order.
   std::vector<bool> used(expected.size());
   Key last = {0, -1};
   for (const vncr::Metadata::Item &item : md->items) {
      Key key;
      vncr::Metadata::Item want;
      FUZZ_CHECK(Expected(item.value, &key, &want) && SameItem(item, want) && key >= last);
      last = key;
      bool found = false;
      for (size_t i = 0; i < expected.size() && !found; i++) {
         if (!used[i] && SameItem(expected[i].second, item)) {
            used[i] = found = true;
         }
      }
      FUZZ_CHECK(found);
   }
}

void CheckPath(const fs::path &path)
{
   const std::optional<vncr::Metadata> md = vncr::Metadata::FromPath(path.string());
   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      FUZZ_CHECK(!md);
      return;
   }
   if (S_ISDIR(st.st_mode)) {
      return; // a scan, checked on its own
   }
   const std::string name = path.filename().string();
   const size_t dot = name.rfind('.');
   const std::string ending = dot == std::string::npos ? "" : name.substr(dot);
   if (ending == ".txt") {
      FUZZ_CHECK(md.has_value()); // a file that could be opened; its text has a target of its own
   } else if (ending == ".png") {
      FUZZ_CHECK(md && md->sourceType == "unpackaged" && md->items.size() == 1 &&
                 md->items[0].type == "image" && md->items[0].value == path.string());
   } else {
      FUZZ_CHECK(md && md->sourceType == "packaged" && md->items.size() == 1 &&
                 md->items[0].type == "path" && md->items[0].value == path.string() &&
                 md->directory == path.parent_path().string());
   }
}

void CheckList(const std::vector<std::string> &paths)
{
   const std::optional<vncr::Metadata> md = vncr::Metadata::FromImageList(paths);
   const bool allThere = std::all_of(paths.begin(), paths.end(), [](const std::string &p) {
      struct stat st;
      return stat(p.c_str(), &st) == 0;
   });
   FUZZ_CHECK(md.has_value() == allThere);
   if (md) {
      FUZZ_CHECK(md->sourceType == "unpackaged" && md->items.size() == paths.size());
      for (size_t i = 0; i < paths.size(); i++) {
         FUZZ_CHECK(md->items[i].type == "image" && md->items[i].value == paths[i] &&
                    md->items[i].options.empty());
      }
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzInput in(data, size);
   const uint8_t mode = in.Byte();
   const fs::path dir = Base() / "d";
   std::error_code error;
   fs::remove_all(dir, error);
   FUZZ_CHECK(fs::create_directory(dir));

   std::vector<std::string> names;
   std::vector<std::string> paths;
   int metadataKind = -1; // of the entry called "metadata.txt"
   for (int entries = 0; in.More() && entries < 32; entries++) {
      const uint8_t kind = in.Byte();
      std::string name = in.Text(in.Byte() % 64);
      // Names in ASCII: the file layer takes paths in UTF-8 only.
      for (char &c : name) {
         c = c == '/' || c == '\0' || (c & 0x80) != 0 ? '_' : c;
      }
      if (kind % 8 == 7) {
         name = "metadata.txt";
      }
      if (name.empty() || name == "." || name == ".." ||
          std::find(names.begin(), names.end(), name) != names.end()) {
         continue;
      }
      const fs::path path = dir / name;
      switch (kind % 8) {
      case 0:
      case 1:
      case 2:
         std::ofstream(path) << "x";
         break;
      case 3:
         fs::create_directory(path, error);
         break;
      case 4:
         fs::create_symlink("/dev/null", path, error);
         break;
      case 5:
         fs::create_symlink(dir / "nowhere", path, error);
         break;
      case 6:
         paths.push_back(path.string()); // a path that is never made
         continue;
      default:
         std::ofstream(path) << "source noise\n";
         break;
      }
      if (name == "metadata.txt") {
         metadataKind = kind % 8;
      }
      names.push_back(name);
      paths.push_back(path.string());
   }

   switch (mode % 3) {
   case 0:
      if (metadataKind < 0 || metadataKind == 5) {
         CheckScan(dir, names);
      } else {
         // The directory's metadata file wins over its frame files.
         const std::optional<vncr::Metadata> md = vncr::Metadata::FromPath(dir.string());
         FUZZ_CHECK(metadataKind != 7 || (md && md->sourceType == "noise"));
      }
      break;
   case 1:
      for (const std::string &path : paths) {
         CheckPath(path);
      }
      break;
   default:
      CheckList(paths);
      break;
   }
   return 0;
}
