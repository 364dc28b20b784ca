// The replay back end over replay files made from the input: a fresh directory of frame PNG files
// (one or two screens a frame; sizes, pixels and frame numbers from the input, now and then a
// file that is no PNG) named by the directory or as an image list, read by the asynchronous or
// the memory reader, in lockstep or step by key (a space release after each capture), with or
// without a logout at the end, driven through its VNCServerOS table as the connection manager
// drives it (one capture round per frame, the poll loop pumped by this thread). Checked against
// the files: every frame before the first broken file is captured, in order, with its number, its
// screens laid out from their sizes and the very pixels their files hold; after the last one no
// capture finishes, and the logout follows exactly when it is asked for; a new first connection
// plays the replay again from its first frame.

#include "fuzzInput.h"
#include "replayConfig.h"
#include "replayNotes.h"
#include "vncReplay.h"

#include "imageUtil.h"
#include "scratchDir.h"
#include "vlkPoll.h"
#include "vncBitmask.h"
#include "vncServerOS.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace replayNotes;

// One screen file of a frame: what it holds (a PNG of these pixels, or other bytes).
struct Shot {
   bool png = true;
   uint32_t width = 0;
   uint32_t height = 0;
   std::vector<uint8_t> pixels; // 4 bytes a pixel, opaque
   std::string path;
};

// A frame: its screen files and the layout they make (a new screen to the right of the last
// one at its top, a screen of another size keeping its place).
struct Frame {
   uint32_t number = 0;
   std::vector<Shot> shots;
   std::vector<vncr::TopologyRect> layout;
};

bool WriteShot(Shot &f, FuzzInput &in)
{
   if (!f.png) {
      // Never a PNG signature: the file cannot decode.
      std::ofstream(f.path, std::ios::binary) << "x" << in.Text(in.Byte());
      return true;
   }
   f.pixels.resize(size_t(f.width) * f.height * 4);
   for (size_t i = 0; i < f.pixels.size(); i += 4) {
      in.Fill(&f.pixels[i], 3);
      f.pixels[i + 3] = 0xFF;
   }
   ImageUtilImage image{};
   image.width = f.width;
   image.height = f.height;
   image.depth = 24;
   image.bpp = 32;
   image.bytesPerLine = f.width * 4;
   image.data = f.pixels.data();
   ImageUtilPNGOptions options{};
   options.setCompressionLevel = 1;
   options.compressionLevel = 1;
   return ImageUtil_WritePNG(&image, f.path.c_str(), &options);
}

struct Manager {
   VNCServerOS os{};
   std::vector<VNCServerOSScreen> screens;
   size_t syncedAt = 0;

   void Sync()
   {
      syncedAt = gNotes.size();
      screens = SyncedScreens(os);
   }
   // One round: request, wait (syncing announced layouts) for the end; false when none came.
   bool Capture(int limitMs)
   {
      const size_t from = gNotes.size();
      os.RequestCapture(VNC_SERVEROS_CAPTURE_MEMORY);
      return PumpUntil(
          [&] {
             if (NoteSince(syncedAt, VNC_SERVEROS_TOPOLOGY_CHANGED)) {
                Sync();
             }
             return NoteSince(from, VNC_SERVEROS_CAPTURE_FINISHED);
          },
          limitMs);
   }
   // Maps the screens of a finished round: the frame's layout, number and pixels.
   void Check(const Frame &f)
   {
      FUZZ_CHECK(screens.size() == f.shots.size());
      for (uint32_t i = 0; i < screens.size(); i++) {
         const VNCServerOSScreen &s = screens[i];
         const vncr::TopologyRect &r = f.layout[i];
         const Shot &shot = f.shots[i];
         FUZZ_CHECK(s.left == r.left && s.top == r.top && s.right == r.right &&
                    s.bottom == r.bottom);
         VNCBitmask *mask = VNCBitmask_Create(shot.width, shot.height, 16);
         VNCServerOSMappedScreen out{};
         os.MapScreen(VNC_SERVEROS_CAPTURE_MEMORY, i, mask, &out);
         VNCBitmask_Destroy(mask);
         FUZZ_CHECK(out.last == int32_t(f.number) && out.pixels != nullptr &&
                    out.strideOrTarget >= 4 * shot.width);
         const auto *bytes = static_cast<const uint8_t *>(out.pixels);
         for (uint32_t y = 0; y < shot.height; y++) {
            FUZZ_CHECK(memcmp(bytes + size_t(y) * out.strideOrTarget,
                              &shot.pixels[size_t(y) * shot.width * 4],
                              size_t(shot.width) * 4) == 0);
         }
      }
      for (uint32_t i = 0; i < screens.size(); i++) {
         os.UnmapScreen(VNC_SERVEROS_CAPTURE_MEMORY, i);
      }
      os.InjectKeyboardEvent(0, 0x39, false); // the next step (ignored in lockstep)
   }
   // Plays the frames of one connection.
   void Play(const std::vector<Frame> &frames, size_t playable, bool logout)
   {
      const size_t from = gNotes.size();
      os.PrimaryConnectionCreated(nullptr, 0);
      for (size_t i = 0; i < playable; i++) {
         FUZZ_CHECK(Capture(10000));
         Check(frames[i]);
      }
      // Past the last frame: nothing more to capture, and the logout when asked for.
      FUZZ_CHECK(!Capture(30));
      if (logout) {
         FUZZ_CHECK(PumpUntil([&] { return NoteSince(from, VNC_SERVEROS_USER_LOGOUT); }, 10000));
      } else {
         PumpUntil([] { return false; }, 5);
         FUZZ_CHECK(!NoteSince(from, VNC_SERVEROS_USER_LOGOUT));
      }
   }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   replayNotes::MainThreadReady();
   static const ScratchDir scratch;
   FuzzInput in(data, size);
   const std::string dir = scratch / "replay";
   std::string clear = "rm -rf '" + dir + "'";
   FUZZ_CHECK(system(clear.c_str()) == 0);
   FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0);

   const uint8_t how = in.Byte();
   const bool imageList = how & 1;
   const bool logout = how & 2;
   const bool memoryReader = how & 4;
   const uint32_t mode = how & 16 ? vncr::kReplayStepByKey : vncr::kReplayLockstep;
   // Two screens a frame only in a directory: an image list makes one frame of each file.
   const size_t screenCount = !imageList && how & 32 ? 2 : 1;
   std::vector<Frame> frames(in.Byte() % 5 + 1);
   uint32_t number = 0;
   size_t playable = frames.size();
   std::vector<vncr::TopologyRect> layout;
   for (size_t i = 0; i < frames.size(); i++) {
      Frame &f = frames[i];
      const uint8_t kind = in.Byte();
      // An image list numbers its files from 0 in its order; a directory by their names.
      number = imageList ? uint32_t(i) : number + kind % 3 + (i == 0 ? 0 : 1);
      f.number = number;
      f.shots.resize(screenCount);
      for (size_t s = 0; s < screenCount; s++) {
         Shot &shot = f.shots[s];
         const bool broken = in.Byte() % 8 == 0; // not for the very first file
         shot.png = (i == 0 && s == 0) || !broken;
         shot.width = in.Byte() % 24 + 1;
         shot.height = in.Byte() % 24 + 1;
         shot.path = dir + "/frame" + std::to_string(number) +
                     (screenCount > 1 ? "_screen" + std::to_string(s) : "") + ".png";
         FUZZ_CHECK(WriteShot(shot, in));
         if (!shot.png && playable == frames.size()) {
            playable = i;
         }
         if (s == layout.size()) {
            vncr::TopologyRect r{};
            if (s > 0) {
               r.left = layout.back().right;
               r.top = layout.back().top;
            }
            layout.push_back(r);
         }
         layout[s].right = layout[s].left + int32_t(shot.width);
         layout[s].bottom = layout[s].top + int32_t(shot.height);
      }
      f.layout = layout;
   }

   VNCServerOSConfig config{};
   auto set = [&config](size_t offset, auto value) {
      memcpy(reinterpret_cast<uint8_t *>(config.words) + offset, &value, sizeof value);
   };
   set(vncr::kReplayFlagsOffset, mode | (logout ? vncr::kReplayLogoutAtEnd : 0) |
                                     (memoryReader ? vncr::kReplayMemoryReader : 0));
   std::vector<const char *> paths;
   if (imageList) {
      for (const Frame &f : frames) {
         paths.push_back(f.shots[0].path.c_str());
      }
   } else {
      paths.push_back(dir.c_str());
   }
   const char *const *pathArray = paths.data();
   set(vncr::kReplayPathCountOffset, int32_t(paths.size()));
   set(vncr::kReplayPathsOffset, pathArray);
   set(vncr::kReplayLogoutDelayOffset, int32_t(0));
   set(vncr::kReplayWorkersOffset, int32_t(1));
   set(vncr::kReplayReadaheadOffset, int32_t(1 + how / 64));

   Poll_InitDefault();
   gNotes.clear();
   {
      Manager m;
      VNCServerOSStaticConfig staticConfig{};
      staticConfig.notifyCb = Note;
      VNCServerReplay_Init(&staticConfig, &config, &m.os);
      int32_t pipelined = 0;
      FUZZ_CHECK(m.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &pipelined));
      m.Play(frames, playable, logout);
      // The last connection's end rewinds the replay; the next one starts it again.
      m.os.LastConnectionDestroyed();
      if (how & 8) {
         m.Play(frames, playable, logout);
         m.os.LastConnectionDestroyed();
      }
      m.os.Exit();
   }
   PumpUntil([] { return false; }, 5);
   Poll_Exit();
   return 0;
}
