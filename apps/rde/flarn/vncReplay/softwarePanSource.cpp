// Software panning. The window is clamped into the input screen, so no copy leaves the input
// pixels whatever the sizes and offsets.

#include "vncr/softwarePanSource.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace vncr {

namespace {

constexpr int64_t kMaxInt32 = 2147483647;

// The difference is taken in 64 bits, so extreme edges cannot overflow. A reversed pair gives 0,
// and -2147483648 to 2147483647 gives 2147483647.
int32_t extent(int32_t low, int32_t high)
{
   return static_cast<int32_t>(std::clamp<int64_t>(int64_t{high} - low, 0, kMaxInt32));
}

int32_t saturate(int64_t v)
{
   return static_cast<int32_t>(std::clamp<int64_t>(v, -kMaxInt32 - 1, kMaxInt32));
}

// Applies one of three rules to an input size. For 1920, an offset of 120 gives 1800 and an output
// size is used as it stands. The percent value is a plain factor: 0.5 gives 960.
int32_t outputSize(const SoftwarePanSize &rule, int32_t size)
{
   if (const auto *offset = std::get_if<SoftwarePanOffsetSize>(&rule)) {
      return saturate(int64_t{size} - offset->value);
   }
   if (const auto *output = std::get_if<SoftwarePanOutputSize>(&rule)) {
      return output->value;
   }
   float scaled = static_cast<float>(size) * std::get<SoftwarePanOutputPercent>(rule).value;
   // Out-of-range and NaN products give a full screen; in range they truncate toward zero.
   if (!(scaled > -2147483648.0f && scaled < 2147483648.0f)) {
      return size;
   }
   return static_cast<int32_t>(scaled);
}

// One bounce move on an axis; an axis without room keeps offset 0.
void bounce(int32_t &offset, int32_t &step, int32_t span)
{
   if (span <= 0) {
      offset = 0;
      return;
   }
   // The offset stays within 0 to span - 1, and the step turns at both ends. With span 10 and step
   // 4 it runs 0, 4, 8, 9, 5, 1, 0, 4.
   int64_t moved = int64_t{offset} + step;
   if (moved <= 0) {
      moved = 0;
      step = saturate(-int64_t{step});
   }
   if (moved >= int64_t{span} - 1) {
      moved = int64_t{span} - 1;
      step = saturate(-int64_t{step});
   }
   offset = static_cast<int32_t>(moved);
}

} // namespace

SoftwarePanSource::SoftwarePanSource(std::shared_ptr<Source> inner,
                                     const SoftwarePanOptions &options)
    : inner_(std::move(inner)), options_(options), stepX_(options.step), stepY_(options.step)
{
   captureTypes = inner_->captureTypes;
   generator_ = Xoshiro128::FromSeed(options_.seed);
}

std::shared_ptr<Event> SoftwarePanSource::Read()
{
   std::shared_ptr<Event> event = inner_->Read();
   if (!event) {
      return nullptr;
   }
   // The inner source may deliver only topology and frame events. Frame pixels are copied during
   // this call, so the work of a frame has to be done before it arrives here.
   switch (event->type) {
   case EventType::Topology:
      return panTopology(static_cast<const TopologyEvent &>(*event));
   case EventType::Frame:
      return panFrame(static_cast<const FrameEvent &>(*event));
   default:
      NOT_REACHED();
   }
}

std::shared_ptr<Event> SoftwarePanSource::panTopology(const TopologyEvent &in)
{
   auto out = std::make_shared<TopologyEvent>();
   out->timestamp = in.timestamp;
   out->rects = in.rects;
   // Resizing keeps the offsets of screens that were there before, so a repeated topology does not
   // restart the motion.
   panning_.resize(in.rects.size());
   int64_t left = 0;
   for (size_t i = 0; i < out->rects.size(); i++) {
      TopologyRect &r = out->rects[i];
      ScreenPanning &p = panning_[i];
      // Output screens are laid side by side from the origin, wherever the input had them. Two
      // screens of 1920 x 1080 with an output size of 1280 x 720 become (0, 0, 1280, 720) and
      // (1280, 0, 2560, 720), with spans of 640 and 360.
      int32_t w = extent(r.left, r.right);
      int32_t h = extent(r.top, r.bottom);
      int32_t wo = outputSize(options_.sizeX, w);
      int32_t ho = outputSize(options_.sizeY, h);
      p.spanX = saturate(int64_t{w} - wo);
      p.spanY = saturate(int64_t{h} - ho);
      // An output larger than the input makes the span negative and pulls the offset below 0;
      // panFrame() clamps it back to 0 and keeps the input's width.
      p.offsetX = std::min(p.offsetX, p.spanX);
      p.offsetY = std::min(p.offsetY, p.spanY);
      r.left = saturate(left);
      r.right = saturate(left + wo);
      r.top = 0;
      r.bottom = ho;
      left += wo;
   }
   return out;
}

std::shared_ptr<Event> SoftwarePanSource::panFrame(const FrameEvent &in)
{
   if (options_.updateMode == 0) {
      UpdatePanning();
   } else if (options_.updateMode == 1) {
      if (in.frameNumber <= lastFrameNumber_) {
         UpdatePanning();
      }
      lastFrameNumber_ = in.frameNumber;
   }
   auto out = std::make_shared<FrameEvent>();
   out->timestamp = in.timestamp;
   out->frameNumber = in.frameNumber;
   for (const FrameDirtyScreen &d : in.dirtyScreens) {
      if (d.screen < 0 || static_cast<size_t>(d.screen) >= panning_.size()) {
         out->dirtyScreens.push_back(d); // no topology for it: passed on whole
         continue;
      }
      const ScreenPanning &p = panning_[static_cast<size_t>(d.screen)];
      FrameDirtyScreen o;
      o.screen = d.screen;
      o.width = std::clamp(saturate(int64_t{d.width} - p.spanX), 0, std::max(d.width, 0));
      o.height = std::clamp(saturate(int64_t{d.height} - p.spanY), 0, std::max(d.height, 0));
      o.stride = d.stride;
      o.size = uint64_t(std::max(o.stride, 0)) * uint64_t(o.height);
      int32_t offsetX = std::clamp(p.offsetX, 0, std::max(d.width - o.width, 0));
      int32_t offsetY = std::clamp(p.offsetY, 0, std::max(d.height - o.height, 0));
      // The output keeps the input's stride, so one memcpy moves the whole window. With stride
      // 7680, a window of 1280 x 720 and offset (100, 50), from is 384400 and copy is 5529200.
      uint64_t from = 4 * uint64_t(offsetX) + uint64_t(offsetY) * uint64_t(std::max(d.stride, 0));
      // The copy is shorter by the left offset, so it ends with the last input row of the window.
      // The bytes left over lie to the right of the window's last row.
      uint64_t copy = o.size > 4 * uint64_t(offsetX) ? o.size - 4 * uint64_t(offsetX) : 0;
      bool inside = d.pixels && d.stride >= 4 * d.width && from + copy <= d.size;
      void *block = inside ? malloc(d.size > 0 ? d.size : 1) : nullptr;
      if (block != nullptr) {
         memcpy(block, d.pixels.get() + from, copy);
         o.pixels = AdoptBlock(block);
      } else {
         // Without a copy the screen is still listed with its width and height, but with size 0.
         o.size = 0;
      }
      out->dirtyScreens.push_back(std::move(o));
   }
   return out;
}

void SoftwarePanSource::UpdatePanning()
{
   for (ScreenPanning &p : panning_) {
      switch (options_.motion) {
      case 0: {
         // Both numbers are drawn even when an axis has no room, so the sequence does not depend
         // on the spans. A span of 640 gives offsets 0 to 639.
         uint32_t x = generator_.Next();
         uint32_t y = generator_.Next();
         p.offsetX = p.spanX > 0 ? static_cast<int32_t>(x % uint32_t(p.spanX)) : 0;
         p.offsetY = p.spanY > 0 ? static_cast<int32_t>(y % uint32_t(p.spanY)) : 0;
         break;
      }
      case 1:
         bounce(p.offsetX, stepX_, p.spanX);
         break;
      case 2:
         bounce(p.offsetY, stepY_, p.spanY);
         break;
      case 3:
         bounce(p.offsetX, stepX_, p.spanX);
         bounce(p.offsetY, stepY_, p.spanY);
         break;
      default:
         NOT_REACHED();
      }
   }
}

// Restores the seed, steps and offsets, so that a second pass pans exactly like the first.
void SoftwarePanSource::Rewind()
{
   inner_->Rewind();
   generator_ = Xoshiro128::FromSeed(options_.seed);
   lastFrameNumber_ = -1;
   stepX_ = stepY_ = options_.step;
   panning_.clear();
}

std::shared_ptr<Source> CreateSoftwarePanSource(std::shared_ptr<Source> source,
                                                SoftwarePanOptions options)
{
   VERIFY(source != nullptr);
   // Seed 0 asks for one from the clock. It is settled here, before the options are stored, so
   // that Rewind() returns to the same seed.
   if (options.seed == 0) {
      options.seed = static_cast<uint64_t>(time(nullptr));
   }
   return std::make_shared<SoftwarePanSource>(std::move(source), options);
}

} // namespace vncr
