// Differential fuzzing of the Flarn codec encoder against its decoder: the input picks a region
// size, slicing, capabilities, cache, QP range and configuration switches, then a sequence of
// frames (drawing operations, dirty masks, byte budgets, frame switches, time steps). Every
// frame goes through the encoder and the decoder; a stream the decoder refuses, or decoder planes
// that differ from the encoder's reference planes, abort. Lossless streams must also reproduce
// the source exactly.

#include "flarnFrames.h"
#include "flarnRoundTrip.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace flarntest;

namespace {

constexpr uint32_t kMaxFrames = 8;
// Sides run from 1 to 160, so sizes that are not multiples of the 16-pixel block occur too.
constexpr uint32_t kMaxSide = 160;

// Past the end, reads give 0, so a short input still yields a complete configuration. The order of
// the reads is the input format: moving one changes what existing inputs mean.
struct Input {
   const uint8_t *data;
   size_t size;
   size_t at = 0;
   uint32_t byte() { return at < size ? data[at++] : 0; }
   uint32_t word() { return byte() | byte() << 8; }
   bool more() const { return at < size; }
};

// Applies one operation and marks the same rectangle dirty, so that the encoder is told of the
// change.
void draw(Input &in, Frame &f, VNCBitmask *dirty)
{
   uint32_t op = in.byte() % 6;
   uint32_t x = in.byte() % f.width, y = in.byte() % f.height;
   // x and y lie inside the frame, so the remainders are at least 1 and the rectangle is neither
   // empty nor outside: with width 160 and x 150, w is 1 to 10.
   uint32_t w = 1 + in.byte() % (f.width - x), h = 1 + in.byte() % (f.height - y);
   uint32_t seed = in.byte();
   switch (op) {
   case 0:
      f.fill(x, y, w, h, static_cast<uint8_t>(seed), static_cast<uint8_t>(seed * 3),
             static_cast<uint8_t>(seed * 7));
      break;
   case 1:
      f.noise(x, y, w, h, seed);
      break;
   case 2:
      f.text(x, y, w, h, seed);
      break;
   case 3:
      f.gradient(x, y, w, h);
      break;
   case 4:
      // The shift stays below the rectangle's height: h = 8 with seed 15 scrolls by 7, not 16, and
      // h = 1 by 0.
      f.scrollUp(x, y, w, h, std::min(h - 1, 1 + seed % 16));
      break;
   default:
      f.set(x, y, static_cast<uint8_t>(seed), 0, static_cast<uint8_t>(~seed));
      // One pixel was set, so the dirty rectangle shrinks to it.
      w = h = 1;
      break;
   }
   VNCBitmask_SetXYWH(dirty, static_cast<int32_t>(x), static_cast<int32_t>(y),
                      static_cast<int32_t>(w), static_cast<int32_t>(h));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Input in{data, size};
   RoundTripConfig cfg;
   cfg.width = 1 + in.byte() % kMaxSide;
   cfg.height = 1 + in.byte() % kMaxSide;
   uint32_t flags = in.word();
   uint32_t blockRows = (cfg.height + 15) / 16;
   // No more slices than 16-pixel block rows: height 20 has 2 rows, so flag bits of 3 give 1 + 3 %
   // 2 = 2 slices.
   cfg.slices = 1 + (flags & 3) % std::min(4u, blockRows);
   cfg.protocolVersion = (flags & 4) ? 2 : 3;
   uint64_t caps = 0;
   if (cfg.protocolVersion == 3) {
      caps |= (flags & 8) ? flarn::kCapSharedCache : 0;
      caps |= (flags & 16) ? VNC_FLARN_CAP_BYTE_DELTA : 0;
      caps |= (flags & 32) ? flarn::kCapQuantMatrixDeltas : 0;
      caps |= (flags & 64) ? flarn::kCapIntraMode5 : 0;
      caps |= (flags & 128) ? flarn::kCapBgrPlanes : 0;
   } else {
      // Protocol version 2 runs with one slice and no capabilities, whatever the flags say.
      cfg.slices = 1;
   }
   cfg.caps = caps;
   // The size byte is consumed just when the flag is set; entries range from 16 to 2056.
   cfg.cacheEntries = (flags & 256) ? 16 + in.byte() * 8 : 0;
   cfg.singleCacheWhenOneSlice = flags & 512;
   cfg.minQp = 1 + static_cast<int32_t>(in.byte() % 8);
   // Keeps minQp <= maxQp <= 8. The divisor is 1 to 8, never 0: a minQp of 3 allows 3 to 8.
   cfg.maxQp = cfg.minQp + static_cast<int32_t>(in.byte() % (9 - cfg.minQp));
   bool bgrClient = cfg.caps & flarn::kCapBgrPlanes;
   // Both lossless modes need the BGR planes capability, and they exclude each other.
   cfg.alwaysLossless = bgrClient && (flags & 1024);
   cfg.buildToLossless = bgrClient && !cfg.alwaysLossless && (flags & 2048);
   cfg.requireBgr = flags & 4096;
   cfg.fullChroma = flags & 8192;
   cfg.allowIch = !(flags & 16384);
   cfg.allowSkipOne = !(flags & 32768);
   uint32_t more = in.byte();
   cfg.watermark = more & 1;
   cfg.deadZone = (more & 2) ? static_cast<int32_t>(more >> 2) : -1;
   cfg.videoQpFloor = static_cast<uint8_t>(in.byte() % 9);

   RoundTrip rt(cfg);
   // Any configuration built above has to be accepted, so a new restriction in RoundTrip needs a
   // matching limit here.
   if (!rt.valid()) {
      abort();
   }
   Frame f(cfg.width, cfg.height);
   VNCBitmask *dirty = VNCBitmask_Create(cfg.width, cfg.height, 16);
   // Lives across frames so that its clock keeps advancing; the switches and the budget are set
   // anew per frame.
   FrameOptions o;
   for (uint32_t n = 0; n < kMaxFrames && (n == 0 || in.more()); n++) {
      uint32_t ops = in.byte() % 4;
      // The first frame is drawn and marked in full, as there is no earlier picture to build on.
      // Later frames may have no operations and so an empty mask.
      if (n == 0) {
         f.noise(0, 0, cfg.width, cfg.height, in.byte());
         VNCBitmask_Set(dirty);
      }
      for (uint32_t i = 0; i < ops; i++) {
         draw(in, f, dirty);
      }
      uint32_t switches = in.byte();
      o.loopFilter = switches & 1;
      o.highChange = switches & 2;
      o.videoMode = switches & 4;
      o.classifyAll = switches & 8;
      o.boostAllowed = !(switches & 16);
      o.byteBudget = static_cast<int32_t>(in.word()) * ((switches & 32) ? 64 : 1);
      o.now += (switches & 64) ? 0.35 : 0.04;
      FrameStats s = rt.frame(f.pixels.data(), f.stride(), dirty, o);
      std::string where;
      // Planes are compared after a successful decode; if decoding failed, the message prints an
      // empty plane text.
      if (s.decode != VNC_SUCCESS || !rt.planesAgree(&where)) {
         fprintf(stderr, "frame %u: decode %d, planes: %s\n", n, s.decode, where.c_str());
         abort();
      }
      // With the watermark on, the exact comparison is skipped. The fourth byte of a pixel is not
      // compared.
      if (cfg.alwaysLossless && !cfg.watermark) {
         for (size_t k = 0; k < f.pixels.size(); k++) {
            if (k % 4 != 3 && rt.framebuffer()[k] != f.pixels[k]) {
               abort();
            }
         }
      }
      // The pixels carry over to the next frame, but the mask starts empty and collects just that
      // frame's changes.
      VNCBitmask_Clear(dirty);
   }
   VNCBitmask_Destroy(dirty);
   return 0;
}
