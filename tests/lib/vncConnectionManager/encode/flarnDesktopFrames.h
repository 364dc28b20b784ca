// The desktop session of flarnDesktopCapture.py (xterms paging, scrolling, toggled and moved
// under openbox in a private Xvfb, grabbed with ffmpeg x11grab) as frames in memory: captured
// into a private temporary directory, read and removed again. Empty when a tool is missing or
// the capture fails.
#pragma once

#include "peerCommand.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace flarntest {

struct DesktopCapture {
   std::vector<std::vector<uint8_t>> frames; // width x height 32-bit pixels (blue, green, red, 0)
   std::vector<std::string> labels;          // what each frame shows: "scroll", "move", ...
};

inline bool desktopToolsPresent()
{
   for (const char *tool : {"Xvfb", "openbox", "xterm", "xdotool", "ffmpeg", "less"}) {
      if (peerOutputTrimmed(std::string("command -v ") + tool).empty()) {
         return false;
      }
   }
   return true;
}

inline DesktopCapture captureDesktop(uint32_t width, uint32_t height)
{
   DesktopCapture out;
   char dir[] = "/tmp/flarnDesktopXXXXXX";
   if (mkdtemp(dir) == nullptr) {
      return out;
   }
   const std::string script = std::string(VLK_SOURCE_DIR) +
                              "/tests/lib/vncConnectionManager/encode/flarnDesktopCapture.py";
   const std::string cmd = "timeout 120 /usr/bin/python3 " + shellQuote(script) + " " +
                           shellQuote(dir) + " " + std::to_string(width) + " " +
                           std::to_string(height) + " >/dev/null 2>&1 && echo ok";
   if (peerOutputTrimmed(cmd) == "ok") {
      std::ifstream manifest(std::string(dir) + "/manifest");
      int index;
      std::string label;
      while (manifest >> index >> label) {
         char name[32];
         snprintf(name, sizeof name, "/frame%03d.raw", index);
         std::ifstream raw(dir + std::string(name), std::ios::binary);
         std::vector<uint8_t> px(size_t{width} * height * 4);
         raw.read(reinterpret_cast<char *>(px.data()), static_cast<std::streamsize>(px.size()));
         if (raw.gcount() != static_cast<std::streamsize>(px.size())) {
            out = DesktopCapture{};
            break;
         }
         out.frames.push_back(std::move(px));
         out.labels.push_back(label);
      }
   }
   std::filesystem::remove_all(dir);
   return out;
}

} // namespace flarntest
