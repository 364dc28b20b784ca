// The replay part of the server back-end configuration record (VNCServerOSConfig, 50 words):
// replay paths, a frame rate, a logout delay, the replay flags, up to 16 screen rectangles,
// reader threads and read-ahead, a repeat count, the test tone and the pan settings, turned into
// a playback mode and the settings of a reader chain. Values out of range are corrected with a
// warning (rectangle count to 0..16, frame rate to 1..1000 or the applied one, worker and
// read-ahead counts below 1 to 4, above 64 and 256 to those).
#pragma once

#include "replayReader.h"

#include "vncServerOS.h"

#include <memory>
#include <string>
#include <vector>

namespace vncr {

// Replay flags.
constexpr uint32_t kReplayFixedFramerate = 0x1;
constexpr uint32_t kReplayLockstep = 0x2;
constexpr uint32_t kReplayTimestamps = 0x4;
constexpr uint32_t kReplayRepeat = 0x8;
constexpr uint32_t kReplayLogoutAtEnd = 0x10;
constexpr uint32_t kReplayStepByKey = 0x20;
constexpr uint32_t kReplayMemoryReader = 0x40;
constexpr uint32_t kReplayPanEveryFrame = 0x80;
constexpr uint32_t kReplayPanPerPass = 0x100;
constexpr uint32_t kReplayPanRandom = 0x200;
constexpr uint32_t kReplayPanX = 0x400;
constexpr uint32_t kReplayPanY = 0x800;
constexpr uint32_t kReplayPanXY = 0x1000;

// Byte offsets of the replay fields in the record.
constexpr size_t kReplayPathCountOffset = 48;
constexpr size_t kReplayPathsOffset = 56;
constexpr size_t kReplayFramerateOffset = 64;
constexpr size_t kReplayLogoutDelayOffset = 72;
constexpr size_t kReplayFlagsOffset = 76;
constexpr size_t kReplayRectsOffset = 80;
constexpr size_t kReplayRectCountOffset = 336;
constexpr size_t kReplayWorkersOffset = 340;
constexpr size_t kReplayReadaheadOffset = 344;
constexpr size_t kReplayRepeatCountOffset = 348;
constexpr size_t kReplayToneOffset = 353;
constexpr size_t kReplayPanStepOffset = 368;
constexpr size_t kReplayPanSizeXKindOffset = 372;
constexpr size_t kReplayPanSizeXOffset = 376;
constexpr size_t kReplayPanSizeYKindOffset = 380;
constexpr size_t kReplayPanSizeYOffset = 384;

enum class PlaybackMode : int32_t { Timed = 0, Lockstep = 1, StepByKey = 2 };

// What a record asks for. The audio source is not set here (it is kept across records).
struct ReplaySettings {
   PlaybackMode playbackMode = PlaybackMode::Timed;
   ReplayReaderOptions readerOptions;
   bool wantsTone = false;
   std::vector<std::string> sourcePaths;
   std::vector<TopologyRect> topologyRects;
};

// The settings of record; applied supplies the frame rate kept for an invalid one. A record
// without a playback mode stops the process.
ReplaySettings ParseReplayConfig(const VNCServerOSConfig &record,
                                 const ReplayReaderOptions &applied);

// The flags and the logout delay of a record.
uint32_t ReplayFlags(const VNCServerOSConfig &record);
int32_t ReplayLogoutDelayMs(const VNCServerOSConfig &record);

// Whether two settings build the same reader (paths, rectangles, reader options; the audio
// source by identity).
bool SameReplaySettings(const ReplaySettings &a, const ReplaySettings &b);

// The source the paths name: "noise" alone is endless noise over the rectangles, another single
// path its metadata, any other number of paths an image list. Null when there is none.
std::shared_ptr<Source> CreateReplaySource(const ReplaySettings &settings);

} // namespace vncr
