// Config_GetLong latency on 1 and 8 threads against a plain std::map lookup under a mutex, and
// loading a 10k-line dictionary file against a line count with std::getline.

#include "config.h"
#include "dictionary.h"
#include "dictionaryFile.h"
#include "preference.h"
#include "preferenceInt.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Written once by setUpStore and read again in its exit handler, so nothing may change it in
// between.
std::string gRoot;

void setUpStore()
{
   static std::once_flag once;
   // Every benchmark thread calls setUpStore. With 8 threads one does the work and the other seven
   // block here until it has finished, so no thread reaches Config_GetLong before Preference_Init
   // has returned.
   std::call_once(once, [] {
      // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to
      // a literal.
      char tmpl[] = "/tmp/vlkConfigBenchXXXXXX";
      gRoot = mkdtemp(tmpl);
      std::string etc = gRoot + "/etc/velkor";
      std::string cmd = "mkdir -p '" + etc + "'";
      if (system(cmd.c_str()) != 0) {
         abort();
      }
      std::ofstream out(etc + "/config");
      for (int i = 0; i < 200; i++) {
         out << "bench.key" << i << " = \"" << i << "\"\n";
      }
      // Flushes the lines to disk before the preference calls, which run while the stream is still
      // in scope.
      out.close();
      PreferenceSetRoot(gRoot.c_str());
      Preference_Init();
      // gRoot was constructed before this handler is registered, so it is destroyed only after the
      // handler has run.
      atexit([] {
         Preference_Exit();
         std::string rm = "rm -rf '" + gRoot + "'";
         if (system(rm.c_str()) != 0) {
            // Leftover temporary files are harmless.
         }
      });
   });
}

void BM_ConfigGetLong(benchmark::State &state)
{
   setUpStore();
   int64_t sum = 0;
   for (auto _ : state) {
      // The format yields "bench.key150", one of the 200 names written by setUpStore, so an
      // existing key is looked up.
      sum += Config_GetLong(0, "bench.key%d", 150);
   }
   benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ConfigGetLong)->Threads(1)->Threads(8)->UseRealTime();

std::map<std::string, int> gPeerMap;
std::mutex gPeerLock;

void BM_PeerLockedMapLookup(benchmark::State &state)
{
   // One thread fills the map. The library holds all threads at the start of the timed loop, so no
   // lookup runs before the map is full.
   if (state.thread_index() == 0) {
      std::lock_guard<std::mutex> g(gPeerLock);
      for (int i = 0; i < 200; i++) {
         gPeerMap["bench.key" + std::to_string(i)] = i;
      }
   }
   int64_t sum = 0;
   char key[64];
   for (auto _ : state) {
      // Formatting is timed here too, as Config_GetLong is also given a format, but it stays
      // outside the lock.
      snprintf(key, sizeof key, "bench.key%d", 150);
      std::lock_guard<std::mutex> g(gPeerLock);
      sum += gPeerMap[key];
   }
   benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PeerLockedMapLookup)->Threads(1)->Threads(8)->UseRealTime();

std::string tenKLines()
{
   static std::string path;
   if (path.empty()) {
      char tmpl[] = "/tmp/vlkDictBenchXXXXXX";
      int fd = mkstemp(tmpl);
      close(fd);
      path = tmpl;
      // Local to this block, so its destructor flushes the file before the path is returned.
      std::ofstream out(path);
      out << ".encoding = \"UTF-8\"\n";
      for (int i = 0; i < 10000; i++) {
         // For i = 20 this writes a comment line, then section3.key20 = "value number 20", as 20 %
         // 17 is 3.
         out << (i % 10 == 0 ? "# comment\n" : "") << "section" << i % 17 << ".key" << i
             << " = \"value number " << i << "\"\n";
      }
   }
   return path;
}

void BM_DictionaryLoad10kLines(benchmark::State &state)
{
   std::string path = tenKLines();
   for (auto _ : state) {
      Dictionary *d = Dictionary_Create();
      // A new dictionary each round, so no load finds entries left by the previous one; creating
      // and freeing it are part of the time.
      MsgList *msgs = nullptr;
      if (!Dictionary_LoadEx(d, path.c_str(), &msgs)) {
         state.SkipWithError("load failed");
      }
      MsgList_Free(msgs);
      Dictionary_Free(d);
   }
}
BENCHMARK(BM_DictionaryLoad10kLines)->Unit(benchmark::kMillisecond);

void BM_PeerGetlineSplit10kLines(benchmark::State &state)
{
   std::string path = tenKLines();
   for (auto _ : state) {
      std::ifstream in(path);
      std::map<std::string, std::string> m;
      std::string line;
      while (std::getline(in, line)) {
         size_t eq = line.find('=');
         // Skips the comment lines, which hold no equals sign. Blanks and quotes stay in the
         // stored strings.
         if (eq != std::string::npos) {
            m[line.substr(0, eq)] = line.substr(eq + 1);
         }
      }
      benchmark::DoNotOptimize(m.size());
   }
}
BENCHMARK(BM_PeerGetlineSplit10kLines)->Unit(benchmark::kMillisecond);

} // namespace
