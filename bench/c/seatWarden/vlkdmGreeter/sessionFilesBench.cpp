// The session chooser's reading of 1024 allowed session files (the -xorg rule, the whitelist,
// TryExec and Name) beside bare g_key_file_load_from_file on the same files. Goal: 1.2x.

#include "greeterSessions.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Writes a scratch folder of small desktop entries and times two readers over the same list of
// paths. Both benchmarks reach the folder through files(), so they share one set of files. One
// pass of either loop covers the whole list, which makes their times per iteration directly
// comparable.
struct Files {
   std::string dir;
   std::vector<std::string> paths;
   Files()
   {
      // mkdtemp overwrites the trailing X characters in place, so this must be a writable array.
      char tmpl[] = "/tmp/w71SessionFilesBenchXXXXXX";
      dir = mkdtemp(tmpl);
      for (size_t i = 0; i < kMaxSessionFiles; i++) {
         paths.push_back(dir + "/gnome-" + std::to_string(i) + ".desktop");
         // The temporary stream closes at the end of the statement, so each file is complete
         // before the next begins. Index 0 gives gnome-0.desktop with the name GNOME 0.
         std::ofstream(paths.back()) << "[Desktop Entry]\nName=GNOME " << i
                                     << "\nComment=A desktop\nExec=gnome-session\n"
                                        "TryExec=sh\nType=Application\n";
      }
   }
   ~Files()
   {
      if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
         // A leftover scratch folder is harmless.
      }
   }
};

Files &files()
{
   // Built on the first call and destroyed at normal exit, which removes the folder.
   static Files f;
   return f;
}

void BM_GreeterLoadSessionFiles(benchmark::State &state)
{
   const std::vector<std::string> whitelist = {"gnome"};
   for (auto _ : state) {
      std::vector<SessionEntry> entries;
      // A shorter result would mean less work was timed, so the full count is required.
      if (!greeterLoadSessionFile(files().paths, whitelist, &entries) ||
          entries.size() != kMaxSessionFiles) {
         state.SkipWithError("the files were not all offered");
         break;
      }
      benchmark::DoNotOptimize(entries.data());
   }
}
BENCHMARK(BM_GreeterLoadSessionFiles)->Unit(benchmark::kMillisecond);

void BM_BareKeyFileLoads(benchmark::State &state)
{
   for (auto _ : state) {
      for (const std::string &path : files().paths) {
         GKeyFile *keys = g_key_file_new();
         g_key_file_load_from_file(
             keys, path.c_str(),
             static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
             nullptr);
         g_key_file_free(keys);
      }
   }
}
BENCHMARK(BM_BareKeyFileLoads)->Unit(benchmark::kMillisecond);

} // namespace
