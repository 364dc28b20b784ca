// Desktop pictures of the demo viewer: PNG files of the decoded framebuffer, its comparison with a
// reference grab of the X display (RGBA bytes, as `xwd -root | convert xwd:- rgba:-` writes them)
// and the map of the 16-pixel blocks that differ.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

struct Area {
   uint32_t x, y, width, height;
};

// A desktop: 32-bit pixels 0x00RRGGBB (blue in the lowest byte), width * 4 bytes a row, and the
// screens it shows (none: the whole desktop is one screen).
struct Picture {
   const uint8_t *pixels;
   uint32_t width;
   uint32_t height;
   std::vector<Area> screens;
};

struct Comparison {
   bool sizeMatches = false;
   uint64_t differingPixels = 0;
   double psnr = 0;     // dB over the three colour channels of the screens; infinity when identical
   uint32_t blocks = 0; // 16-pixel blocks of the desktop
   uint32_t differingBlocks = 0;
   std::vector<uint8_t> blockDiffers; // one byte per block, row by row
};

// Compares the picture's screens with rgba (width * height * 4 bytes, red first, alpha ignored;
// pixels outside every screen do not count); a reference of another size compares as sizeMatches
// false and nothing else.
Comparison Compare(const Picture &picture, const std::vector<uint8_t> &rgba);

// Writes the picture as a new RGB PNG at path (an existing file is replaced); false on failure.
bool WritePng(const Picture &picture, const std::string &path);

// The block map of a comparison as a PNG of the desktop's size: the reference dimmed, each
// differing block tinted red with a bright outline.
bool WriteDiffMap(const Picture &picture, const std::vector<uint8_t> &rgba, const Comparison &c,
                  const std::string &path);

// One line for people: "exact", "PSNR 43.2 dB, 3 of 8160 blocks differ" or "size differs".
std::string Describe(const Comparison &c);

} // namespace demo
