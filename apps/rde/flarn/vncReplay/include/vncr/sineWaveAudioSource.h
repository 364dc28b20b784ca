// An endless 400 Hz test tone at half of full scale: audio events of 50 ms (48000 samples per
// second, 2 interleaved channels, signed 16-bit, 9600 bytes) that all share one sample block,
// stamped 0, 25, 75, 125, ... milliseconds.
#pragma once

#include "vncr/event.h"

#include <memory>

namespace vncr {

class SineWaveAudioSource : public Source {
 public:
   static constexpr uint64_t kSampleRate = 48000;
   static constexpr uint64_t kChannels = 2;
   static constexpr int64_t kBlockMs = 50;
   static constexpr uint64_t kBlockBytes = 9600;

   SineWaveAudioSource();
   std::shared_ptr<Event> Read() override; // never null
   void Rewind() override;

 private:
   std::shared_ptr<int16_t> samples_;
   int64_t nextTimestamp_ = 0;
};

std::shared_ptr<Source> CreateSineWaveAudioSource();

} // namespace vncr
