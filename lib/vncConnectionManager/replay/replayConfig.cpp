// Reading the replay configuration record.

#include "replayConfig.h"

#include "vncr/createSource.h"
#include "vncr/metadata.h"
#include "vncr/noiseSource.h"

#include "log.h"
#include "vncRect.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vncr {

namespace {

constexpr int32_t kDefaultReaderCount = 4;
// More threads or queued frames than these only exhaust the process.
constexpr int32_t kMaxWorkerThreads = 64;
constexpr int32_t kMaxReadaheadFrames = 256;
constexpr int32_t kMaxFramerate = 1000;
constexpr int32_t kDefaultPanStep = 5;
constexpr int64_t kRepeatDelayMs = 10;
constexpr TopologyRect kDefaultScreen = {0, 0, 1280, 720};

template <typename T> T field(const VNCServerOSConfig &record, size_t offset)
{
   static_assert(sizeof(VNCServerOSConfig) == 8 * VNC_SERVEROS_CONFIG_WORDS, "record size");
   T value;
   memcpy(&value, reinterpret_cast<const uint8_t *>(record.words) + offset, sizeof value);
   return value;
}

SoftwarePanSize panSize(int32_t kind, int32_t value)
{
   switch (kind) {
   case 0:
      return SoftwarePanOffsetSize{value};
   case 1:
      return SoftwarePanOutputSize{value};
   case 2:
      return SoftwarePanOutputPercent{static_cast<float>(value) / 100.0f};
   default:
      return SoftwarePanOffsetSize{16};
   }
}

PlaybackMode playbackMode(uint32_t flags, bool &fixedFramerate)
{
   fixedFramerate = false;
   if (flags & kReplayLockstep) {
      return PlaybackMode::Lockstep;
   }
   if (flags & kReplayTimestamps) {
      return PlaybackMode::Timed;
   }
   if (flags & kReplayStepByKey) {
      return PlaybackMode::StepByKey;
   }
   if (flags & kReplayFixedFramerate) {
      fixedFramerate = true;
      return PlaybackMode::Timed;
   }
   NOT_REACHED();
}

int32_t panMotion(uint32_t flags)
{
   const uint32_t motions[] = {kReplayPanRandom, kReplayPanX, kReplayPanY, kReplayPanXY};
   for (int32_t m = 0; m < 4; m++) {
      if (flags & motions[m]) {
         return m;
      }
   }
   return 0;
}

bool samePan(const std::optional<SoftwarePanOptions> &a, const std::optional<SoftwarePanOptions> &b)
{
   if (a.has_value() != b.has_value()) {
      return false;
   }
   if (!a) {
      return true;
   }
   auto sameSize = [](const SoftwarePanSize &x, const SoftwarePanSize &y) {
      if (x.index() != y.index()) {
         return false;
      }
      if (const auto *p = std::get_if<SoftwarePanOutputPercent>(&x)) {
         return p->value == std::get<SoftwarePanOutputPercent>(y).value;
      }
      if (const auto *o = std::get_if<SoftwarePanOffsetSize>(&x)) {
         return o->value == std::get<SoftwarePanOffsetSize>(y).value;
      }
      return std::get<SoftwarePanOutputSize>(x).value == std::get<SoftwarePanOutputSize>(y).value;
   };
   return a->updateMode == b->updateMode && a->motion == b->motion &&
          sameSize(a->sizeX, b->sizeX) && sameSize(a->sizeY, b->sizeY) && a->step == b->step &&
          a->seed == b->seed;
}

} // namespace

uint32_t ReplayFlags(const VNCServerOSConfig &record)
{
   return field<uint32_t>(record, kReplayFlagsOffset);
}

int32_t ReplayLogoutDelayMs(const VNCServerOSConfig &record)
{
   return field<int32_t>(record, kReplayLogoutDelayOffset);
}

ReplaySettings ParseReplayConfig(const VNCServerOSConfig &record,
                                 const ReplayReaderOptions &applied)
{
   ReplaySettings s;
   const uint32_t flags = ReplayFlags(record);
   bool fixedFramerate = false;
   s.playbackMode = playbackMode(flags, fixedFramerate);
   ReplayReaderOptions &o = s.readerOptions;
   o.readerKind = (flags & kReplayMemoryReader) ? 2 : 1;
   const int32_t workers = field<int32_t>(record, kReplayWorkersOffset);
   const int32_t readahead = field<int32_t>(record, kReplayReadaheadOffset);
   o.workerThreads = workers >= 1 ? workers : kDefaultReaderCount;
   o.readaheadFrames = readahead >= 1 ? readahead : kDefaultReaderCount;
   if (o.workerThreads > kMaxWorkerThreads || o.readaheadFrames > kMaxReadaheadFrames) {
      Warning("Replay reader of %d threads and %d frames ahead limited to %d and %d\n",
              o.workerThreads, o.readaheadFrames, kMaxWorkerThreads, kMaxReadaheadFrames);
      o.workerThreads = std::min(o.workerThreads, kMaxWorkerThreads);
      o.readaheadFrames = std::min(o.readaheadFrames, kMaxReadaheadFrames);
   }
   if (flags & kReplayRepeat) {
      const int32_t count = field<int32_t>(record, kReplayRepeatCountOffset);
      o.repeatCount = count > 0 ? count : -1;
      o.repeatDelay = kRepeatDelayMs;
   }
   if (fixedFramerate) {
      const double rate = field<double>(record, kReplayFramerateOffset);
      if (std::isfinite(rate) && rate >= 1 && rate < kMaxFramerate + 1) {
         o.fixedFramerate = static_cast<int32_t>(rate);
      } else {
         Warning("Replay frame rate %g out of range (1 to %d); keeping %d\n", rate, kMaxFramerate,
                 applied.fixedFramerate);
         o.fixedFramerate = applied.fixedFramerate;
      }
   }
   if (flags & (kReplayPanEveryFrame | kReplayPanPerPass)) {
      SoftwarePanOptions pan;
      pan.updateMode = (flags & kReplayPanEveryFrame) ? 0 : 1;
      pan.motion = panMotion(flags);
      pan.sizeX = panSize(field<int32_t>(record, kReplayPanSizeXKindOffset),
                          field<int32_t>(record, kReplayPanSizeXOffset));
      pan.sizeY = panSize(field<int32_t>(record, kReplayPanSizeYKindOffset),
                          field<int32_t>(record, kReplayPanSizeYOffset));
      const int32_t step = field<int32_t>(record, kReplayPanStepOffset);
      pan.step = step != 0 ? step : kDefaultPanStep;
      pan.seed = 0;
      o.panOptions = pan;
   }
   s.wantsTone = field<uint8_t>(record, kReplayToneOffset) != 0;

   const int32_t pathCount = field<int32_t>(record, kReplayPathCountOffset);
   const auto *paths = field<const char *const *>(record, kReplayPathsOffset);
   for (int32_t i = 0; paths != nullptr && i < pathCount; i++) {
      if (paths[i] != nullptr) {
         s.sourcePaths.emplace_back(paths[i]);
      }
   }
   int32_t rectCount = field<int32_t>(record, kReplayRectCountOffset);
   if (rectCount < 0 || rectCount > VNC_SERVEROS_MAX_SCREENS) {
      Warning("Replay screen count %d out of range (0 to %d)\n", rectCount,
              VNC_SERVEROS_MAX_SCREENS);
      rectCount = rectCount < 0 ? 0 : VNC_SERVEROS_MAX_SCREENS;
   }
   for (int32_t i = 0; i < rectCount; i++) {
      s.topologyRects.push_back(
          field<TopologyRect>(record, kReplayRectsOffset + sizeof(TopologyRect) * size_t(i)));
   }
   if (s.topologyRects.empty()) {
      s.topologyRects.push_back(kDefaultScreen);
   }
   return s;
}

bool SameReplaySettings(const ReplaySettings &a, const ReplaySettings &b)
{
   if (a.sourcePaths != b.sourcePaths || a.topologyRects.size() != b.topologyRects.size()) {
      return false;
   }
   for (size_t i = 0; i < a.topologyRects.size(); i++) {
      const TopologyRect &x = a.topologyRects[i];
      const TopologyRect &y = b.topologyRects[i];
      const Rect rx = {x.left, x.top, x.right, x.bottom};
      const Rect ry = {y.left, y.top, y.right, y.bottom};
      if (!Rect_IsEqual(&rx, &ry)) {
         return false;
      }
   }
   const ReplayReaderOptions &p = a.readerOptions;
   const ReplayReaderOptions &q = b.readerOptions;
   return p.readerKind == q.readerKind && p.workerThreads == q.workerThreads &&
          p.readaheadFrames == q.readaheadFrames && p.fixedFramerate == q.fixedFramerate &&
          p.repeatCount == q.repeatCount && p.repeatDelay == q.repeatDelay &&
          samePan(p.panOptions, q.panOptions) && p.audioSource == q.audioSource;
}

std::shared_ptr<Source> CreateReplaySource(const ReplaySettings &settings)
{
   const std::vector<std::string> &paths = settings.sourcePaths;
   std::optional<Metadata> metadata;
   if (paths.size() == 1 && paths[0] == "noise") {
      return CreateNoiseSource(settings.topologyRects, 0, -1);
   }
   if (paths.size() == 1) {
      metadata = Metadata::FromPath(paths[0]);
   } else {
      metadata = Metadata::FromImageList(paths);
   }
   return metadata ? CreateSource(*metadata) : nullptr;
}

} // namespace vncr
