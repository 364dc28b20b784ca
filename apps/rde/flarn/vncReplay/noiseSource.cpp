// Noise frames.

#include "vncr/noiseSource.h"

#include "vncr/topology.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vncr {

namespace {

// right - left (or bottom - top) as a screen side: 0 when not positive, at most kMaxNoiseSide.
int32_t side(int32_t low, int32_t high)
{
   // Subtracts in 64 bits, since the distance between two int32_t values can exceed the int32_t
   // range.
   int64_t extent = int64_t{high} - low;
   return static_cast<int32_t>(std::clamp<int64_t>(extent, 0, kMaxNoiseSide));
}

} // namespace

// Fills all screens in one work item, because they share one run of the generator: each screen's
// numbers carry on where the previous screen's stopped.
void NoiseFrameEvent::DoWork(int)
{
   // The generator lives in a local while it runs: stores into the pixel bytes could alias it.
   Xoshiro128 g = generator;
   for (FrameDirtyScreen &d : dirtyScreens) {
      d.size = uint64_t(d.stride) * uint64_t(d.height);
      // Asks for at least one byte, so that null means a failed allocation and not an empty
      // screen.
      void *block = malloc(d.size > 0 ? d.size : 1);
      if (block == nullptr) {
         d.pixels.reset();
         d.size = 0;
         continue;
      }
      d.pixels = AdoptBlock(block);
      uint8_t *p = d.pixels.get();
      for (uint64_t i = 0, words = d.size / 4; i < words; i++, p += 4) {
         const uint32_t w = g.Next();
         // Splitting the word by shifts gives the same pixels on any byte order: 0x11223344 is
         // stored as 44 33 22 11.
         const uint8_t bytes[4] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                                   static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 24)};
         memcpy(p, bytes, sizeof bytes);
      }
   }
   generator = g;
}

NoiseSource::NoiseSource(std::vector<TopologyRect> topology, uint64_t seed, int32_t numFrames)
    : topology_(std::move(topology)),
      seed_(seed != 0 ? seed : static_cast<uint64_t>(time(nullptr))), numFrames_(numFrames)
{
   captureTypes = kCaptureSystemMemory;
   Rewind();
}

std::shared_ptr<Event> NoiseSource::Read()
{
   if (!topologySent_) {
      auto topology = std::make_shared<TopologyEvent>();
      topology->rects = topology_;
      topologySent_ = true;
      return topology;
   }
   // Tests for equality, so a count of -1 is not met by counting up from 0 and sets no end, while
   // 0 gives the topology event alone.
   if (frameIndex_ == numFrames_) {
      return nullptr;
   }
   auto frame = std::make_shared<NoiseFrameEvent>();
   frame->frameNumber = frameIndex_;
   // The frame gets a copy of the state, and Jump below moves the source's own state 2^64 steps
   // on. Frames therefore draw from separate stretches, and their work may run in any order with
   // the same result.
   frame->generator = generator_;
   frame->dirtyScreens.resize(topology_.size());
   for (size_t i = 0; i < topology_.size(); i++) {
      FrameDirtyScreen &d = frame->dirtyScreens[i];
      d.screen = static_cast<int32_t>(i);
      d.width = side(topology_[i].left, topology_[i].right);
      d.height = side(topology_[i].top, topology_[i].bottom);
      // Four bytes a pixel without padding, so DoWork's whole 4-byte words cover the block
      // exactly.
      d.stride = 4 * d.width;
   }
   frame->workCount = 1;
   generator_.Jump();
   frameIndex_++;
   return frame;
}

void NoiseSource::Rewind()
{
   frameIndex_ = 0;
   topologySent_ = false;
   generator_ = Xoshiro128::FromSeed(seed_);
}

std::shared_ptr<Source> CreateNoiseSource(const Metadata &metadata)
{
   if (metadata.items.empty()) {
      return nullptr;
   }
   std::vector<TopologyRect> rects;
   uint64_t seed = 0;
   long numFrames = -1;
   // A later item of the same type replaces an earlier one. Base 0 lets numbers be written as
   // "0x10" (16) or "010" (8); text without a number reads as 0.
   for (const Metadata::Item &item : metadata.items) {
      if (item.type == "topology") {
         rects = ParseTopologyString(item.value);
      } else if (item.type == "seed") {
         seed = strtoull(item.value.c_str(), nullptr, 0);
      } else if (item.type == "numframes") {
         numFrames = strtol(item.value.c_str(), nullptr, 0);
      }
   }
   return CreateNoiseSource(rects, seed, static_cast<int32_t>(numFrames));
}

std::shared_ptr<Source> CreateNoiseSource(const std::vector<TopologyRect> &rects, uint64_t seed,
                                          int numFrames)
{
   if (rects.empty()) {
      return nullptr;
   }
   return std::make_shared<NoiseSource>(rects, seed, numFrames);
}

} // namespace vncr
