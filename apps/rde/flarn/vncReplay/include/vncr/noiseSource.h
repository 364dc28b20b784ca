// Frames of pseudo-random pixels over a fixed screen layout, reproducible from a seed: first a
// topology event, then numFrames frames (negative: no end). Each frame draws from its own copy
// of the generator, which the source then jumps 2^64 steps; the frame's one work item fills its
// screens in screen order (screen 0 takes the first outputs, each next screen continues), one
// little-endian output word per pixel. Screens are at most kMaxNoiseSide pixels per side.
#pragma once

#include "vncr/event.h"
#include "vncr/metadata.h"
#include "vncr/xoshiro128.h"

#include <memory>
#include <vector>

namespace vncr {

constexpr int32_t kMaxNoiseSide = 16384;

class NoiseFrameEvent : public FrameEvent {
 public:
   // Fills every screen (index is 0): screens share the generator, so they are drawn in order.
   // A screen whose block cannot be allocated carries no pixels.
   void DoWork(int index) override;

   Xoshiro128 generator;
};

class NoiseSource : public Source {
 public:
   // seed 0 is replaced by the current time in seconds.
   NoiseSource(std::vector<TopologyRect> topology, uint64_t seed, int32_t numFrames);
   std::shared_ptr<Event> Read() override;
   void Rewind() override;

   uint64_t Seed() const { return seed_; }

 private:
   std::vector<TopologyRect> topology_;
   uint64_t seed_;
   Xoshiro128 generator_;
   int32_t numFrames_;
   int32_t frameIndex_ = 0;
   bool topologySent_ = false;
};

// From "noise" metadata: the last "topology", "seed" (strtoull, base 0) and "numframes"
// (strtol, base 0) items; null without items or without a rectangle.
std::shared_ptr<Source> CreateNoiseSource(const Metadata &metadata);
// Null for no rectangles.
std::shared_ptr<Source> CreateNoiseSource(const std::vector<TopologyRect> &rects, uint64_t seed,
                                          int numFrames);

} // namespace vncr
