// The replay part of the configuration record with valid paths: whatever the counts, rates, pan
// values and flags, the settings stay in their ranges and the reader chain they build (over a
// small noise source) reads complete events. A record without a playback mode is given one: its
// stop is the record's contract.

#include "replayConfig.h"
#include "replayReader.h"

#include "vncr/noiseSource.h"
#include "vncr/sineWaveAudioSource.h"

#include <cstdlib>
#include <cstring>

using namespace vncr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   VNCServerOSConfig record{};
   memcpy(record.words, data, std::min(size, sizeof record.words));
   static const char *const kPaths[] = {"noise", "/nonexistent/replay/a.png"};
   const int32_t count = size > 0 ? data[0] % 3 : 0;
   const char *const *paths = kPaths;
   memcpy(reinterpret_cast<uint8_t *>(record.words) + kReplayPathCountOffset, &count, 4);
   memcpy(reinterpret_cast<uint8_t *>(record.words) + kReplayPathsOffset, &paths, sizeof paths);
   uint32_t flags = ReplayFlags(record);
   if (!(flags &
         (kReplayLockstep | kReplayTimestamps | kReplayStepByKey | kReplayFixedFramerate))) {
      flags |= kReplayTimestamps;
      memcpy(reinterpret_cast<uint8_t *>(record.words) + kReplayFlagsOffset, &flags, 4);
   }
   ReplaySettings s = ParseReplayConfig(record, ReplayReaderOptions{});
   const ReplayReaderOptions &o = s.readerOptions;
   if (s.topologyRects.empty() || s.topologyRects.size() > 16 || o.workerThreads < 1 ||
       o.workerThreads > 64 || o.readaheadFrames < 1 || o.readaheadFrames > 256 ||
       o.fixedFramerate < 0 || o.fixedFramerate > 1000 || s.sourcePaths.size() != size_t(count)) {
      abort();
   }
   ReplayReaderOptions chain = o;
   if (s.wantsTone) {
      chain.audioSource = CreateSineWaveAudioSource();
   }
   auto reader =
       CreateReplayReader(chain, CreateNoiseSource({{0, 0, 24, 8}, {24, 0, 40, 20}}, 1, 3));
   for (int i = 0; i < 24; i++) {
      std::shared_ptr<Event> e = reader->Read();
      if (!e) {
         break;
      }
      if (!e->IsComplete()) {
         abort();
      }
   }
   return 0;
}
