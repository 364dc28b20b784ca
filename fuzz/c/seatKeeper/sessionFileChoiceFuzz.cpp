// The choice of the user's session file over up to three data directories made from the input:
// each holds an xsessions folder (or none) of entries whose names and key files come from the
// input (usable, hidden, with a TryExec that is or is not installed, without Exec, no key file,
// a folder, or any text), with a configured session name and a distribution of the input.
// Checked against the rule read by the harness (folders in search order, each file's usability
// by GLib's own reading of its keys): the usable configured file of the first folder that has
// one; else, on Ubuntu, the first folder's usable ubuntu.desktop; else the first usable
// gnome.desktop; else the usable file of the smallest path; else nothing.

#include "fuzzInput.h"
#include "sessionFile.h"

#include "scratchDir.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const kNames[] = {"ubuntu", "gnome", "mate", "a", "zz", "plasma"};

// A usable file as GLib reads it: keys that load, not Hidden, TryExec (when there) in the search
// path, an Exec key.
bool Usable(const fs::path &path)
{
   GKeyFile *keys = g_key_file_new();
   bool usable = g_key_file_load_from_file(keys, path.c_str(), G_KEY_FILE_NONE, nullptr) &&
                 !g_key_file_get_boolean(keys, "Desktop Entry", "Hidden", nullptr) &&
                 g_key_file_has_key(keys, "Desktop Entry", "Exec", nullptr);
   if (usable) {
      if (gchar *tryExec = g_key_file_get_string(keys, "Desktop Entry", "TryExec", nullptr)) {
         gchar *found = g_find_program_in_path(tryExec);
         usable = found != nullptr;
         g_free(found);
         g_free(tryExec);
      }
   }
   if (usable) {
      gchar *exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
      usable = exec != nullptr;
      g_free(exec);
   }
   g_key_file_free(keys);
   return usable;
}

std::string KeyFile(FuzzInput &in)
{
   switch (in.Byte() % 8) {
   case 0:
   case 1:
      return "[Desktop Entry]\nName=x\nExec=run-x\n";
   case 2:
      return "[Desktop Entry]\nHidden=true\nExec=run-x\n";
   case 3:
      return "[Desktop Entry]\nTryExec=sh\nExec=run-x\n";
   case 4:
      return "[Desktop Entry]\nTryExec=vlk-no-such-program-here\nExec=run-x\n";
   case 5:
      return "[Desktop Entry]\nName=x\n";
   case 6:
      return "this is no key file\n";
   default:
      return in.Text(in.Byte());
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const ScratchDir scratch;
   FuzzInput in(data, size);
   const fs::path root = fs::path(scratch.path()) / "dirs";
   std::error_code error;
   fs::remove_all(root, error);

   const uint8_t head = in.Byte();
   const std::string distribution = head & 1 ? "ubuntu" : "debian";
   const std::string configured = head & 2 ? kNames[(head >> 2) % 6] : in.Text(in.Byte() % 16);
   std::vector<std::string> dirs;
   for (int n = in.Byte() % 3 + 1; n > 0; n--) {
      const fs::path dir = root / std::to_string(dirs.size());
      // A data directory given with a trailing slash now and then, as the system's may be.
      dirs.push_back(dir.string() + (in.Byte() % 4 == 0 ? "/" : ""));
      if (in.Byte() % 8 == 0) {
         fs::create_directories(dir, error); // no xsessions folder
         continue;
      }
      fs::create_directories(dir / "xsessions", error);
      for (int files = in.Byte() % 6; files > 0; files--) {
         const uint8_t pick = in.Byte();
         std::string name =
             pick < 0xc0 ? std::string(kNames[pick % 6]) + ".desktop" : in.Text(in.Byte() % 24);
         std::replace(name.begin(), name.end(), '/', '_');
         std::replace(name.begin(), name.end(), '\0', '_');
         if (name.empty() || name == "." || name == "..") {
            continue;
         }
         const fs::path path = dir / "xsessions" / name;
         if (in.Byte() % 16 == 0) {
            fs::create_directory(path, error);
         } else {
            std::ofstream(path) << KeyFile(in);
         }
      }
   }

   std::string chosenConfigured;
   std::string ubuntu;
   std::string gnome;
   std::vector<std::string> others;
   for (const std::string &dir : dirs) {
      const std::string folder = dir + (dir.back() == '/' ? "" : "/") + "xsessions";
      for (const auto &entry : fs::directory_iterator(folder, error)) {
         const std::string file = entry.path().filename().string();
         const std::string suffix = ".desktop";
         if (file.size() <= suffix.size() ||
             file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
         }
         const std::string base = file.substr(0, file.size() - suffix.size());
         const std::string path = folder + "/" + file;
         if (!Usable(path)) {
            continue;
         }
         if (!configured.empty() && base == configured) {
            if (chosenConfigured.empty()) {
               chosenConfigured = path;
            }
         } else if (base == "ubuntu") {
            if (distribution == "ubuntu" && ubuntu.empty()) {
               ubuntu = path;
            }
         } else if (base == "gnome") {
            if (gnome.empty()) {
               gnome = path;
            }
         } else {
            others.push_back(path);
         }
      }
      if (!chosenConfigured.empty()) {
         break;
      }
   }
   std::sort(others.begin(), others.end());
   const std::string expected = !chosenConfigured.empty() ? chosenConfigured
                                : !ubuntu.empty()         ? ubuntu
                                : !gnome.empty()          ? gnome
                                : !others.empty()         ? others.front()
                                                          : std::string();
   FUZZ_CHECK(chooseSessionFile(configured, distribution, dirs) == expected);
   return 0;
}
