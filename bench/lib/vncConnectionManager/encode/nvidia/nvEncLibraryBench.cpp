// The NVIDIA library layer on the driver stand-ins and a private Xvfb: a cold capability query
// (load, GL context, session, 15 capabilities, 12 preset fetches, unload) beside creating and
// destroying a bare GL context, and a load taken while another is held beside the two uncontended
// mutex round trips it costs at least. The "vsPeer" counter is ours / peer (goals: 2 or less).
//
// The stand-ins are found through LD_LIBRARY_PATH; the program sets it and starts itself again
// when it is missing.

#include "nvEncLibrary.h"
#include "preference.h"
#include "preferenceInt.h"
#include "utilEnv.h"
#include "vncEncodeManager.h"
#include "vncServerLinuxGL.h"
#include "xvfbServer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

using Library = NvEncLibrary<nvenc::Api12>;

template <typename Op> double nsPerOp(Op op, int iterations)
{
   const auto start = std::chrono::steady_clock::now();
   for (int i = 0; i < iterations; i++) {
      op();
   }
   const std::chrono::duration<double, std::nano> elapsed =
       std::chrono::steady_clock::now() - start;
   return elapsed.count() / iterations;
}

template <typename Ours, typename Peer>
void withRatio(benchmark::State &state, int peerIterations, Ours ours, Peer peer)
{
   for (auto _ : state) {
      ours();
   }
   state.counters["vsPeer"] = nsPerOp(ours, peerIterations) / nsPerOp(peer, peerIterations);
}

// The display, the preference store naming it and the encode-manager lock, for the whole run.
struct Environment {
   Environment()
   {
      char tmpl[] = "/tmp/vlkNvBenchXXXXXX";
      root = mkdtemp(tmpl);
      Util_OverrideHomeDir((root + "/home").c_str());
      PreferenceSetRoot(root.c_str());
      Preference_Init();
      Preference_SetFromString(("mks.x.displayStringOverride=" + xvfb.display()).c_str(), true);
      VNCEncodeManager_PowerOn();
   }
   ~Environment()
   {
      VNCEncodeManager_PowerOff();
      Preference_Exit();
      PreferenceSetRoot(nullptr);
      if (system(("rm -rf '" + root + "'").c_str()) != 0) {
         fprintf(stderr, "could not remove %s\n", root.c_str());
      }
   }
   XvfbServer xvfb;
   std::string root;
};
Environment *gEnv;

void BM_ColdQueryVsBareGLContext(benchmark::State &state)
{
   const NvEncLogContext log = {0, 0, 0};
   if (gEnv->xvfb.display().empty() || !Library::instance().queryOnce(log) ||
       Library::instance().codecCaps(0).maxWidth == 0) {
      state.SkipWithError("no display or no driver stand-in");
      return;
   }
   withRatio(
       state, 20, [&log] { Library::instance().queryOnce(log); },
       [] {
          VNCServerLinux_LockGL();
          VNCServerLinuxGLCtx *context = VNCServerLinux_NewGLCtx(nullptr);
          VNCServerLinux_UnlockGL();
          VNCServerLinux_MakeGLCurrent(context, true);
          VNCServerLinux_MakeGLCurrent(context, false);
          VNCServerLinux_LockGL();
          VNCServerLinux_DestroyGLCtx(&context);
          VNCServerLinux_UnlockGL();
       });
}
BENCHMARK(BM_ColdQueryVsBareGLContext)->Unit(benchmark::kMillisecond);

std::mutex gMutex;

void BM_HeldLoadVsMutex(benchmark::State &state)
{
   if (!Library::instance().load()) {
      state.SkipWithError("no driver stand-in");
      return;
   }
   withRatio(
       state, 200000,
       [] {
          Library::instance().load();
          Library::instance().unload();
       },
       [] {
          gMutex.lock();
          gMutex.unlock();
          gMutex.lock();
          gMutex.unlock();
       });
   Library::instance().unload();
}
BENCHMARK(BM_HeldLoadVsMutex);

} // namespace

int main(int argc, char **argv)
{
   const char *path = getenv("LD_LIBRARY_PATH");
   if (path == nullptr || strstr(path, VLK_NVIDIA_FAKES) == nullptr) {
      setenv("LD_LIBRARY_PATH", VLK_NVIDIA_FAKES, 1);
      execv("/proc/self/exe", argv);
      return 1;
   }
   benchmark::Initialize(&argc, argv);
   gEnv = new Environment();
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   delete gEnv;
   return 0;
}
