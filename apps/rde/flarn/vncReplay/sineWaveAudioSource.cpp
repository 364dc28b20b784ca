// The test tone.

#include "vncr/sineWaveAudioSource.h"

#include "util.h"

#include <cmath>
#include <cstring>

namespace vncr {

namespace {

constexpr int kPatternFrames = 400; // 3 1/3 periods of the tone, repeated to fill the block
constexpr double kRadiansPerSecond = 2513.2741228718346; // 2 pi 400
constexpr double kAmplitude = 0.5;

} // namespace

SineWaveAudioSource::SineWaveAudioSource()
{
   captureTypes = 0;
   auto *block = static_cast<int16_t *>(UtilSafeMalloc0(kBlockBytes));
   // The block is released with free, the default delete would not match its allocation. Every
   // event shares this one block.
   samples_ = std::shared_ptr<int16_t>(block, free);
   for (int i = 0; i < kPatternFrames; i++) {
      double v = sin(i / double(kSampleRate) * kRadiansPerSecond);
      // The peak is 16383, and the fraction is cut off toward zero. Both channels get the same
      // sample.
      auto sample = static_cast<int16_t>(static_cast<int32_t>(32767.0 * kAmplitude * v));
      block[2 * i] = sample;
      block[2 * i + 1] = sample;
   }
   const size_t patternBytes = kPatternFrames * kChannels * sizeof(int16_t);
   // kBlockBytes has to be a whole multiple of patternBytes, because the last memcpy writes a full
   // pattern too.
   for (size_t copied = patternBytes; copied < kBlockBytes; copied += patternBytes) {
      memcpy(reinterpret_cast<uint8_t *>(block) + copied, block, patternBytes);
   }
}

std::shared_ptr<Event> SineWaveAudioSource::Read()
{
   auto audio = std::make_shared<AudioEvent>();
   audio->sampleRate = kSampleRate;
   audio->channels = kChannels;
   audio->samples = samples_;
   audio->size = kBlockBytes;
   audio->timestamp = nextTimestamp_;
   // The first step is half a block: the timestamps run 0, kBlockMs / 2, then kBlockMs further
   // each time.
   nextTimestamp_ += nextTimestamp_ == 0 ? kBlockMs / 2 : kBlockMs;
   return audio;
}

void SineWaveAudioSource::Rewind()
{
   nextTimestamp_ = 0;
}

std::shared_ptr<Source> CreateSineWaveAudioSource()
{
   return std::make_shared<SineWaveAudioSource>();
}

} // namespace vncr
