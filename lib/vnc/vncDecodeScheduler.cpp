// The decode scheduler: frames (whole updates) wait in a queue until their server time stamp,
// shifted by the clock offset and the audio latency, is due; audio buffers are passed on with a
// target latency held between bounds, corked after discontinuities and caught up (trimmed,
// dropped when quiet, decimated or resampled) when the device queue grows.

#include "vncDecodeScheduler.h"

#include "log.h"
#include "util.h"
#include "vncDecodeInt.h"
#include "windowedFilter.h"

#include <cmath>
#include <cstdlib>

#include <speex/speex_resampler.h>

namespace {

constexpr uint32_t kMaxFrames = 50;
// QueueFrame plays the oldest frame at this count before it adds one, so the array of 50 is never
// overrun.
constexpr uint32_t kFullQueue = 49;
// Room left behind each frame so that AppendToLastFrame can add bytes without reallocating.
constexpr uint32_t kSpareBytes = 1024;
constexpr uint32_t kTraceSize = 512;
constexpr uint32_t kPollPeriodUs = 10000;
constexpr uint32_t kWorkBytes = 30720;
// Seconds of video target change per second of real time: a step of 0.01 takes 0.1 s.
constexpr double kRampRate = 0.1;
constexpr uint32_t kMaxSetPoint = 40;

// One queued update. The scheduler owns bytes until the frame is played, discarded or destroyed
// with the queue.
struct Frame {
   uint8_t *bytes;
   uint32_t capacity;
   uint32_t length;
   uint32_t sequence;
   uint8_t updateId;
   // False for a frame without a usable stamp; NotifyPoll then compares against 0 instead of the
   // stamp.
   bool timed;
   double stamp; // server seconds
   double arrival;
};

} // namespace

struct VNCDecodeScheduler {
   VNCDecoder *dec;
   const VNCDecoderOptions *o;
   Frame frames[kMaxFrames];
   uint32_t count;
   uint32_t sequence;
   double created;
   // Smoothed seconds spent playing a frame, kept at 0.001 or more because setTarget and
   // NotifyPoll divide by it.
   double renderAverage;
   double lastRender;
   double pollAverage;
   double lastPoll;
   uint64_t pollCount;
   bool pollingEnabled;
   double lastQueueTime;
   double lastInteraction;
   bool lowLatency;
   bool waitingForFrameComplete;
   // While set, each poll plays one frame regardless of its stamp; playOldest clears it when the
   // queue is empty.
   bool draining;
   bool haveNewestStamp;
   double newestStamp;
   // How far video lags, in seconds. It is sent with each ack and also shortens what uncork
   // releases.
   double lateness;
   uint32_t acked;
   // Audio.
   bool scheduleAudio;
   bool audioActive;
   bool audioPaused;
   bool audioDisabled;
   bool bufferWithoutAudio;
   bool firstAudioPassed;
   uint32_t rate;
   uint32_t bits;
   uint32_t channels;
   uint32_t word;
   uint32_t codecWord;
   // 0 for a format without a data rate; AudioBuffer returns on that before anything divides by
   // it.
   double secondsPerByte;
   // Seconds of audio in the device: read from the owner at each refresh and advanced by an
   // estimate in submit.
   double deviceQueue;
   double deviceQueueSize;
   double queueAverage;
   double queueMax;
   double queueMin;
   // The delay, in seconds, that playback aims to keep behind the server. It is changed through
   // setTarget so that it stays within bounds.
   double audioTarget;
   double minTarget;
   double maxTarget;
   double currentMaxTarget;
   double videoTargetOffset;
   bool haveClockOffset;
   // Local time minus server time, including the shortest recent transit delay.
   double clockOffset;
   double lastAudioStamp;
   double lastAudioTime;
   double targetChangedAt;
   uint8_t *cork;
   uint32_t corkLength;
   uint32_t corkCapacity;
   // Local time at which the cork ends; 0 means there is nothing left to release.
   double corkDeadline;
   bool refillArmed;
   double refillAt;
   // Video target ramp.
   double rampStart;
   double rampEnd;
   double rampStartTime;
   double rampDuration;
   // The number of queued frames expected at the current targets; QueueFrame reports lateness only
   // beyond it.
   uint32_t setPoint;
   // Catch-up.
   uint32_t catchupState;
   bool autoCatchup;
   bool autoDisabled;
   double softDuration;
   // States are 0 for none, 1 to drop, 2 to drop only quiet buffers, 3 to decimate and 4 to
   // resample. Catch-up starts in this one and moves to the aggressive one if it takes too long.
   uint32_t softState;
   uint32_t aggressiveState;
   double quietVolume;
   uint32_t decimateInterval;
   // Carried from buffer to buffer, so removed frames stay evenly spaced across buffer edges.
   uint32_t decimateCount;
   double resampleRatio;
   int32_t resampleQuality;
   double lookbackWindow;
   WindowedFilter minFilter;
   bool minFilterStarted;
   double catchupTarget;
   // The target at which catch-up ends, fixed when it starts so that later changes of
   // catchupTarget don't move the goal.
   double catchupTrigger;
   double softSince;
   SpeexResamplerState *resampler;
   uint8_t work[kWorkBytes];
   // Trace and statistics.
   char trace[kTraceSize + 1];
   uint32_t traceLength;
   double lastStats;
   double lastStatLog;
   uint32_t statLogs;
};

namespace {

double now(const VNCDecodeScheduler *s)
{
   return VNCDecodeNow(s->dec);
}

void trace(VNCDecodeScheduler *s, char c)
{
   // Once the trace is full, further letters are dropped until statistics clears it.
   if (s->traceLength < kTraceSize) {
      s->trace[s->traceLength++] = c;
      s->trace[s->traceLength] = '\0';
   }
}

bool verbose(const VNCDecodeScheduler *s)
{
   return s->o->logVerbosity > 2;
}

double clampd(double v, double lo, double hi)
{
   return v < lo ? lo : (v > hi ? hi : v);
}

// Holds the audio target between the minimum and the effective maximum.
void setTarget(VNCDecodeScheduler *s, double value)
{
   // Slow rendering lowers the ceiling: an average of 0.1 s gives 0.025 / 0.1 = 0.25 s, while
   // 0.001 s gives 25, cut to 5, so the configured maximum rules.
   double effectiveMax = std::fmin(s->currentMaxTarget, clampd(0.025 / s->renderAverage, 0.2, 5));
   // The minimum wins if the ceiling falls below it, so the two bounds never cross.
   effectiveMax = std::fmax(effectiveMax, s->minTarget);
   if (value < s->minTarget) {
      value = s->minTarget;
      trace(s, '^');
   } else if (value > effectiveMax) {
      value = effectiveMax;
      trace(s, 'v');
   }
   // Only a real change restarts this time; AudioBuffer waits for 300 s without one before it
   // shrinks the target.
   if (value != s->audioTarget) {
      s->targetChangedAt = now(s);
   }
   s->audioTarget = value;
}

bool interactive(const VNCDecodeScheduler *s, double t)
{
   return !s->o->disableInteractive && t - s->lastInteraction < s->o->interactiveWindowMs / 1000.0;
}

double videoTarget(const VNCDecodeScheduler *s, double t)
{
   // Also covers the time before the first ramp, when all ramp fields are zero and the target is
   // 0.
   if (t >= s->rampStartTime + s->rampDuration || s->rampDuration <= 0) {
      return s->rampEnd;
   }
   return s->rampStart + (s->rampEnd - s->rampStart) * (t - s->rampStartTime) / s->rampDuration;
}

void startRamp(VNCDecodeScheduler *s, double from, double to, double t, double duration)
{
   s->rampStart = from;
   s->rampEnd = to;
   s->rampStartTime = t;
   s->rampDuration = duration < 0.00001 ? 0.00001 : duration;
}

double corkedSeconds(const VNCDecodeScheduler *s)
{
   return s->corkLength * s->secondsPerByte;
}

double audioLatency(const VNCDecodeScheduler *s)
{
   // Paused audio can't hold video back, so its queue counts as no delay.
   return s->audioPaused ? 0 : s->deviceQueue + corkedSeconds(s);
}

void setMode(VNCDecodeScheduler *s, bool lowLatency, const char *reason)
{
   if (lowLatency != s->lowLatency && verbose(s)) {
      VNCDecodeLog(s->dec, VLK_LOG_INFO, "The scheduler switched to %s mode, reason: %s",
                   lowLatency ? "low-latency" : "buffered", reason);
   }
   s->lowLatency = lowLatency;
}

void startPolling(VNCDecodeScheduler *s)
{
   // The owner may refuse. The flag then stays false and the next call tries again.
   if (!s->pollingEnabled) {
      s->pollingEnabled = s->dec->cb.startPolling(s->dec->userData, kPollPeriodUs);
      if (s->pollingEnabled) {
         trace(s, 'P');
      }
   }
}

void playOldest(VNCDecodeScheduler *s)
{
   // The frame leaves the queue before it is played, so code that runs during decoding sees a
   // consistent queue without it. The queue must not be empty.
   Frame frame = s->frames[0];
   s->count--;
   memmove(s->frames, s->frames + 1, sizeof(Frame) * s->count);
   trace(s, '*');
   // Set before playing, so that a completion reported during the decode isn't overwritten
   // afterwards.
   if (s->o->waitForFrameComplete) {
      s->waitingForFrameComplete = true;
   }
   const double start = now(s);
   const int32_t status = VNCDecodePlayDeferredUpdate(s->dec, frame.bytes, frame.length);
   free(frame.bytes);
   s->lastRender = now(s) - start;
   // One slow frame moves the average by a tenth: 10 ms followed by a 30 ms frame gives 12 ms.
   s->renderAverage = std::fmax(0.001, 0.9 * s->renderAverage + 0.1 * s->lastRender);
   if (s->count == 0) {
      trace(s, '0');
      s->draining = false;
   }
   VNCDecodeHandleError(s->dec, status);
}

// The time by which the oldest queued frame is behind the audio.
double behind(const VNCDecodeScheduler *s, double t)
{
   if (s->count == 0 || !s->frames[0].timed || !s->haveClockOffset) {
      return 0;
   }
   // The server time that should be on screen now. At t = 100 with offset 20, latency 0.1 and
   // target 0.2 it is 79.8, so a frame stamped 79.7 is 0.1 s behind.
   const double presentation = t - s->clockOffset - std::fmax(audioLatency(s), s->audioTarget);
   return std::fmax(0, presentation - s->frames[0].stamp);
}

void noteClock(VNCDecodeScheduler *s, double local, double server)
{
   const double offset = local - server;
   // Transit delay can only add to the offset, so a smaller sample is closer to the truth and is
   // taken at once. A larger one counts for 1%: 5.0 and a sample of 5.1 give 5.001.
   if (!s->haveClockOffset || offset < s->clockOffset) {
      s->clockOffset = offset;
      s->haveClockOffset = true;
   } else {
      s->clockOffset = 0.99 * s->clockOffset + 0.01 * offset;
   }
}

// ---- Audio ----

uint32_t frameBytes(const VNCDecodeScheduler *s)
{
   const uint32_t b = s->channels * (s->bits / 8);
   // Never 0, because wholeFrames divides by it.
   return b == 0 ? 1 : b;
}

uint32_t wholeFrames(const VNCDecodeScheduler *s, double bytes)
{
   if (bytes <= 0) {
      return 0;
   }
   const uint32_t fb = frameBytes(s);
   // Rounds down to whole sample frames, so a cut never splits one and shifts the channels: 10
   // bytes at 4 a frame give 8.
   return (uint32_t)(bytes / fb) * fb;
}

void refreshDeviceQueue(VNCDecodeScheduler *s)
{
   uint32_t queued = 0;
   uint32_t size = 0;
   s->dec->cb.audioQueueState(s->dec->userData, &queued, &size);
   // The owner reports sample frames; 480 at 48000 Hz become 0.01 s.
   const double perFrame = s->rate != 0 ? 1.0 / s->rate : 0;
   s->deviceQueue = queued * perFrame;
   s->deviceQueueSize = size * perFrame;
   s->queueAverage = 0.9 * s->queueAverage + 0.1 * s->deviceQueue;
   s->queueMax = std::fmax(s->queueMax, s->deviceQueue);
   // The first poll sets the minimum, which would otherwise stay at its initial zero.
   s->queueMin = s->pollCount <= 1 ? s->deviceQueue : std::fmin(s->queueMin, s->deviceQueue);
   if (s->o->lowLatencyAudio) {
      if (!s->minFilterStarted) {
         // All samples start at the current reading, so their zeroed values can't pass for a real
         // minimum.
         for (WindowedFilterSample &sample : s->minFilter.samples) {
            sample = {s->deviceQueue, now(s)};
         }
         s->minFilterStarted = true;
      }
      MinFilter_Update(&s->minFilter, s->deviceQueue, now(s));
   }
}

// Hands bytes to the owner, cut to what the device queue and the latency ceiling allow.
void submit(VNCDecodeScheduler *s, const uint8_t *pcm, uint32_t length)
{
   // Five percent or 30 ms above the target, whichever is less: 0.2 s allows 0.21 s.
   const double ceiling = std::fmin(1.05 * s->audioTarget, s->audioTarget + 0.03);
   double duration = length * s->secondsPerByte;
   uint32_t pass = length;
   // A buffer that doesn't fit in the device queue is dropped whole, not cut.
   if (s->deviceQueueSize > 0 && s->deviceQueue + duration > s->deviceQueueSize) {
      pass = 0;
   } else if (s->queueAverage > ceiling && s->queueAverage + duration > ceiling) {
      // The target is first raised to make room, and only what its upper bound refuses is cut.
      // With a bound of 0.4, an average of 0.39 and a 0.02 s buffer, the room is 0.01 s and half
      // the buffer passes.
      setTarget(s, s->queueAverage + duration);
      const double room = (s->audioTarget - s->queueAverage) / s->secondsPerByte;
      pass = std::min(length, wholeFrames(s, room));
   }
   duration = pass * s->secondsPerByte;
   // The owner is called even when nothing passes, and then gets a length of 0.
   s->dec->cb.audioData(s->dec->userData, pcm, pass, s->rate, s->bits, s->word, s->channels,
                        s->codecWord, 0, ceiling, s->queueAverage + duration);
   s->deviceQueue += duration;
   // One refill request is pending at a time, due when about half of the queued audio has played.
   // NotifyPoll sends it, so polling has to run.
   if (s->dec->cb.audioRefill != nullptr && !s->refillArmed) {
      s->refillArmed = true;
      s->refillAt = now(s) + s->deviceQueue / 2;
      startPolling(s);
   }
}

void corkFor(VNCDecodeScheduler *s, double seconds)
{
   // Replaces an earlier deadline, even a later one.
   s->corkDeadline = now(s) + seconds;
}

bool corked(const VNCDecodeScheduler *s)
{
   return now(s) < s->corkDeadline;
}

void uncork(VNCDecodeScheduler *s)
{
   s->corkDeadline = 0;
   if (s->corkLength == 0) {
      return;
   }
   // Only the newest audio is released, at least 20 ms: with a target of 0.2 and lateness of 0.05
   // the last 0.15 s pass and anything older is dropped.
   const double want = std::fmax(s->audioTarget - s->lateness, 0.02) / s->secondsPerByte;
   const uint32_t n = std::min(s->corkLength, wholeFrames(s, want));
   submit(s, s->cork + (s->corkLength - n), n);
   s->corkLength = 0;
}

// Keeps the newest bytes in the cork buffer (sized for the maximum target).
void addToCork(VNCDecodeScheduler *s, const uint8_t *pcm, uint32_t length)
{
   // Enough for the maximum target, and at least one frame: 0.4 s of 48 kHz 16-bit stereo is about
   // 76800 bytes.
   const uint32_t capacity =
       std::max(wholeFrames(s, s->maxTarget / s->secondsPerByte), frameBytes(s));
   if (capacity != s->corkCapacity) {
      s->cork = static_cast<uint8_t *>(UtilSafeRealloc0(s->cork, capacity));
      s->corkCapacity = capacity;
      s->corkLength = std::min(s->corkLength, capacity);
   }
   // A buffer as large as the cork replaces everything in it with its own tail.
   if (length >= capacity) {
      memcpy(s->cork, pcm + (length - capacity), capacity);
      s->corkLength = capacity;
      return;
   }
   // The oldest bytes make way: with room for 100, 80 held and 40 arriving, the newest 60 are
   // kept. The ranges may overlap, hence memmove.
   const uint32_t keep = std::min(s->corkLength, capacity - length);
   memmove(s->cork, s->cork + (s->corkLength - keep), keep);
   memcpy(s->cork + keep, pcm, length);
   s->corkLength = keep + length;
}

void setCatchup(VNCDecodeScheduler *s, uint32_t state)
{
   if (state != s->catchupState && verbose(s)) {
      VNCDecodeLog(s->dec, VLK_LOG_INFO,
                   "scheduler catchup state %d catchupTarget %.1fms target %.1fms\n", (int)state,
                   s->catchupTarget * 1000, s->audioTarget * 1000);
   }
   // The soft period is timed from leaving state 0; a change between active states doesn't restart
   // it.
   if (state != 0 && s->catchupState == 0) {
      s->softSince = now(s);
   }
   s->catchupState = state;
}

bool quiet(const VNCDecodeScheduler *s, const uint8_t *pcm, uint32_t length)
{
   // Samples of other widths can't be judged here and count as loud, so state 2 never drops them.
   if (s->bits != 16) {
      return false;
   }
   // The volume is a fraction of full scale: 0.02 gives a limit of 655.
   const int32_t limit = (int32_t)(s->quietVolume * 32767);
   for (uint32_t i = 0; i + 1 < length; i += 2) {
      int16_t v;
      memcpy(&v, pcm + i, 2);
      if (v > limit || v < -limit) {
         return false;
      }
   }
   return true;
}

// Applies the catch-up state to a buffer; answers the bytes to pass (from *pcm, maybe the work
// buffer).
uint32_t catchUp(VNCDecodeScheduler *s, const uint8_t **pcm, uint32_t length)
{
   const double filteredMin = s->minFilter.samples[0].value;
   // Audio that stayed queued through the whole window is surplus, apart from the minimum target.
   // Target 0.2, lowest queue 0.12 and minimum 0.025 give 0.105.
   s->catchupTarget = std::fmax(s->audioTarget - filteredMin + s->minTarget, s->minTarget);
   const double t = now(s);
   if (s->catchupState == 0) {
      // Starts only for a gain of at least a tenth: 0.105 is below 0.9 * 0.2 = 0.18, so catch-up
      // begins.
      if (!s->autoDisabled && filteredMin > 0 && s->catchupTarget <= 0.9 * s->audioTarget) {
         s->catchupTrigger = s->catchupTarget;
         setCatchup(s, s->softState);
      }
   } else if (s->audioTarget <= s->catchupTrigger || corked(s)) {
      setCatchup(s, 0);
   } else if (s->catchupState == s->softState && t - s->softSince > s->softDuration) {
      setCatchup(s, s->aggressiveState);
   }
   const uint32_t fb = frameBytes(s);
   uint32_t state = s->catchupState;
   // The resampler call below takes 16-bit samples, so other widths are decimated instead.
   if (state == 4 && s->bits != 16) {
      state = 3;
   }
   uint32_t out = length;
   switch (state) {
   case 1:
   case 2:
      if (state == 1 || quiet(s, *pcm, length)) {
         // Drops from the front, up to the whole surplus: at target 0.2 and trigger 0.105 a 20 ms
         // buffer disappears completely.
         const uint32_t drop = std::min(
             length, wholeFrames(s, (s->audioTarget - s->catchupTrigger) / s->secondsPerByte));
         *pcm += drop;
         out = length - drop;
      }
      break;
   case 3: {
      uint32_t kept = 0;
      for (uint32_t at = 0; at + fb <= length && kept + fb <= kWorkBytes; at += fb) {
         // Skips one sample frame in each interval; 96 removes about 1% of the audio.
         if (++s->decimateCount >= s->decimateInterval) {
            s->decimateCount = 0;
            continue;
         }
         memcpy(s->work + kept, *pcm + at, fb);
         kept += fb;
      }
      *pcm = s->work;
      out = kept;
      break;
   }
   case 4: {
      if (s->resampler == nullptr) {
         int error = 0;
         // Asks for a slightly lower output rate, 47520 for 48000 at ratio 0.99, so that the same
         // audio fills fewer frames. If creation fails, the buffer passes unchanged.
         s->resampler =
             speex_resampler_init(s->channels, s->rate, (spx_uint32_t)(s->rate * s->resampleRatio),
                                  s->resampleQuality, &error);
         if (s->resampler == nullptr) {
            break;
         }
      }
      // Set for each buffer so that a changed ratio reaches an existing resampler. The quality is
      // read only when one is created.
      speex_resampler_set_rate(s->resampler, s->rate, (spx_uint32_t)(s->rate * s->resampleRatio));
      spx_uint32_t inFrames = length / fb;
      // On input this is the room in the work buffer; after the call it holds the frames written.
      spx_uint32_t outFrames = kWorkBytes / fb;
      speex_resampler_process_interleaved_int(
          s->resampler, reinterpret_cast<const spx_int16_t *>(*pcm), &inFrames,
          reinterpret_cast<spx_int16_t *>(s->work), &outFrames);
      *pcm = s->work;
      out = outFrames * fb;
      break;
   }
   default:
      break;
   }
   // The target falls by the time removed, which is what brings it down to the trigger and ends
   // catch-up: dropping 10 ms at 0.2 gives 0.19.
   if (out < length) {
      setTarget(s, s->audioTarget - (length - out) * s->secondsPerByte);
   }
   return out;
}

void resetAudioFormat(VNCDecodeScheduler *s, uint32_t rate, uint32_t bits, uint32_t word,
                      uint32_t channels, uint32_t codecWord)
{
   s->rate = rate;
   s->bits = bits;
   s->word = word;
   s->channels = channels;
   s->codecWord = codecWord;
   // 48000 Hz, 16 bits and 2 channels give 192000 bytes a second.
   const double bytesPerSecond = (double)rate * bits / 8 * channels;
   s->secondsPerByte = bytesPerSecond > 0 ? 1 / bytesPerSecond : 0;
   // Bytes of the old format can't be joined to the new one, so the cork is emptied. The resampler
   // is bound to its channel count and goes too.
   s->corkLength = 0;
   if (s->resampler != nullptr) {
      speex_resampler_destroy(s->resampler);
      s->resampler = nullptr;
   }
   startPolling(s);
   setTarget(s, s->minTarget);
   corkFor(s, 0.5);
   // Comes after the rate is stored, because the queue is converted to seconds with it.
   refreshDeviceQueue(s);
   if (s->deviceQueueSize > 0 && s->deviceQueueSize < s->maxTarget) {
      VNCDecodeWarn(s->dec, "%s: clientside hw audio queue is smaller than expected\n",
                    "VNCDecodeScheduler_AudioBuffer");
      VNCDecodeWarn(s->dec, "%s: %.1f ms, should ideally be %.1f ms or more\n",
                    "VNCDecodeScheduler_AudioBuffer", s->deviceQueueSize * 1000,
                    1.5 * s->maxTarget * 1000);
   }
}

void statistics(VNCDecodeScheduler *s, double t)
{
   if (t - s->lastStats < 1) {
      return;
   }
   s->lastStats = t;
   // An old peak fades by 5% a second unless the queue reaches it again.
   s->queueMax *= 0.95;
   // noteClock takes lower offsets at once, so this slow rise lets an offset that has become too
   // low recover.
   s->clockOffset += 0.005;
   // While audio is silent, the target shrinks by 2% a second towards the minimum.
   if (s->audioActive && t - s->lastAudioTime > 1) {
      setTarget(s, s->audioTarget * 0.98);
      trace(s, 'V');
   }
   if (t - s->lastStatLog < 2) {
      return;
   }
   s->lastStatLog = t;
   if (verbose(s) || s->statLogs < s->o->maxStatLogs) {
      s->statLogs++;
      VNCDecodeLog(s->dec, VLK_LOG_INFO,
                   "audio target %.1fms queue %.1fms/%.1fms/%.1fms catchup %.1fms behind %.1fms\n",
                   s->audioTarget * 1000, s->deviceQueue * 1000, s->queueMin * 1000,
                   s->queueMax * 1000, s->catchupTarget * 1000, behind(s, t) * 1000);
      VNCDecodeLog(s->dec, VLK_LOG_INFO,
                   "video target %.1fms frames %d acked %d rend %.1fms drain %.1fms\n",
                   videoTarget(s, t) * 1000, (int)s->count, (int)s->acked, s->renderAverage * 1000,
                   s->draining ? 1.0 : 0.0);
      VNCDecodeLog(s->dec, VLK_LOG_INFO, "poll %.1fms sched: %s\n", s->pollAverage * 1000,
                   s->trace);
   }
   // The trace covers one log interval and is cleared even when nothing was logged.
   s->traceLength = 0;
   s->trace[0] = '\0';
}

} // namespace

// ---- Life cycle ----

VNCDecodeScheduler *VNCDecodeScheduler_Create(VNCDecoder *dec, bool scheduleAudio)
{
   const VNCDecoderCallbacks &cb = dec->cb;
   // These callbacks are called later without a null test, so no scheduler is created unless all
   // three exist.
   if (cb.audioQueueState == nullptr || cb.startPolling == nullptr || cb.stopPolling == nullptr) {
      VNCDecodeWarn(dec, "%s: don't have necessary decoder callbacks for scheduling\n",
                    "VNCDecodeScheduler_Create");
      return nullptr;
   }
   auto *s = static_cast<VNCDecodeScheduler *>(UtilSafeCalloc0(1, sizeof(VNCDecodeScheduler)));
   const VNCDecoderOptions &o = dec->options;
   s->dec = dec;
   s->o = &dec->options;
   s->created = VNCDecodeNow(dec);
   s->renderAverage = 0.001;
   s->pollAverage = 0.01;
   // Far in the past, so that a new scheduler doesn't count as interactive.
   s->lastInteraction = -1e9;
   s->lastQueueTime = s->created;
   s->lastStats = s->created;
   s->lastStatLog = s->created;
   s->scheduleAudio = scheduleAudio;
   s->bufferWithoutAudio = true;
   const double d = o.lowLatencyAudio ? 0.025 : 0.2;
   const double minMs = o.audioTargetMinMs / 1000.0;
   const double maxMs = o.audioTargetMaxMs / 1000.0;
   // The option can raise the default but not lower it, and stops at 0.4 s. In low-latency audio
   // 10 ms gives 0.025, 100 ms gives 0.1 and 900 ms gives 0.4.
   s->minTarget = o.audioTargetMinMs == 0 || minMs < d ? d : std::fmin(minMs, 0.4);
   // May end up below the minimum target; setTarget then lets the minimum win.
   s->maxTarget = o.audioTargetMaxMs == 0 ? 0.4 : std::fmax(d, std::fmin(maxMs, 0.4));
   s->currentMaxTarget = s->maxTarget;
   s->audioTarget = s->minTarget;
   VNCDecodeLog(dec, VLK_LOG_INFO,
                "VNC DECODER: Configured non-interactive audio target min: %.1f ms, max: %.1f ms\n",
                s->minTarget * 1000, s->maxTarget * 1000);
   if (o.videoTargetOffsetMs != 0) {
      s->videoTargetOffset = o.videoTargetOffsetMs / 1000.0;
      VNCDecodeLog(dec, VLK_LOG_INFO,
                   "VNC DECODER: Using non-interactive video target offset of %.1f ms\n",
                   s->videoTargetOffset * 1000);
   }
   // Values below 2 select the default, since an interval of 1 would remove every frame.
   s->decimateInterval = o.catchupDecimateInterval < 2       ? 96
                         : o.catchupDecimateInterval > 48000 ? 48000
                                                             : o.catchupDecimateInterval;
   s->quietVolume = o.catchupQuietVolume == 0 ? 0.02 : clampd(o.catchupQuietVolume, 0, 0.99);
   s->resampleRatio =
       o.catchupResampleRatio == 0 ? 0.99 : clampd(o.catchupResampleRatio, 0.1, 0.999);
   s->resampleQuality =
       o.catchupResampleQuality == 0 ? 4 : (int32_t)clampd(o.catchupResampleQuality, 0, 10);
   s->lookbackWindow = o.catchupLookbackWindow < 1      ? 60
                       : o.catchupLookbackWindow > 1000 ? 1000
                                                        : o.catchupLookbackWindow;
   // 0 selects the default of 30 s, while a negative value means no soft period to wait out.
   s->softDuration = o.catchupSoftDuration == 0  ? 30
                     : o.catchupSoftDuration < 0 ? 0
                                                 : o.catchupSoftDuration;
   s->softState = o.catchupSoftState != 0 ? o.catchupSoftState : 2;
   s->aggressiveState = o.catchupAggressiveState != 0 ? o.catchupAggressiveState : 3;
   // The minimum filter is fed only for low-latency audio, and catchUp depends on it.
   s->autoCatchup = o.lowLatencyAudio && !o.noAutoCatchup;
   s->minFilter.window = s->lookbackWindow;
   return s;
}

void VNCDecodeScheduler_Destroy(VNCDecodeScheduler *s)
{
   if (s == nullptr) {
      return;
   }
   // Frames still waiting are released without being played.
   for (uint32_t i = 0; i < s->count; i++) {
      free(s->frames[i].bytes);
   }
   if (s->pollingEnabled) {
      const double t = now(s);
      s->dec->cb.stopPolling(s->dec->userData, t - s->lastQueueTime, t);
   }
   if (s->resampler != nullptr) {
      speex_resampler_destroy(s->resampler);
   }
   free(s->cork);
   free(s);
}

// ---- Frames ----

void VNCDecodeScheduler_QueueFrame(VNCDecodeScheduler *s, const uint8_t *bytes, uint32_t length,
                                   uint64_t timestamp, uint8_t updateId, double t)
{
   const VNCDecoderOptions &o = *s->o;
   // Taken before the full-queue case below can change the count.
   const bool wasEmpty = s->count == 0;
   // The order matters: disabling beats forcing, then waiting frames select buffered mode, and
   // only for an empty queue does the stamp decide. A zero stamp means low latency.
   if (o.disableInteractive) {
      setMode(s, false, "disabled low latency");
   } else if (o.forceLowLatency) {
      setMode(s, true, "forced low latency");
   } else if (!wasEmpty) {
      setMode(s, false, "queued frames");
   } else if (timestamp != 0) {
      const bool redirected = !s->bufferWithoutAudio && !s->audioActive;
      setMode(s, redirected, redirected ? "redirected input" : "first queued frame");
   } else {
      setMode(s, true, "zero timestamp");
   }
   const double stamp = timestamp / 1e6;
   bool timed = timestamp != 0;
   // A stamp that runs backwards can't be scheduled, so the frame keeps its place in the queue and
   // plays without waiting for a time.
   if (timed && s->haveNewestStamp && stamp < s->newestStamp) {
      timed = false;
   }
   // A first frame after an idle second that closely follows user input gets the full audio target
   // as its video target, which cancels the buffering delay.
   if (wasEmpty && t - s->lastInteraction < 1 && t - s->lastQueueTime > 1) {
      startRamp(s, s->audioTarget, s->audioTarget, t, 0.1);
   }
   if (s->count >= kFullQueue) {
      if (verbose(s)) {
         VNCDecodeLog(s->dec, VLK_LOG_INFO,
                      "%s: frame queue filling up (audio %.1f/%.1f)(setPoint %d) (frameQueueCount "
                      "%d)\n",
                      "VNCDecodeScheduler_QueueFrame", s->deviceQueue * 1000, s->audioTarget * 1000,
                      (int)s->setPoint, (int)s->count);
      }
      trace(s, 'F');
      playOldest(s);
   }
   Frame &f = s->frames[s->count++];
   f.capacity = length + kSpareBytes;
   f.bytes = static_cast<uint8_t *>(UtilSafeMalloc0(f.capacity));
   memcpy(f.bytes, bytes, length);
   f.length = length;
   f.sequence = s->sequence++;
   f.updateId = updateId;
   f.arrival = t;
   f.stamp = stamp;
   trace(s, 'q');
   if (timed) {
      // Only a stamp newer than all before it feeds the clock estimate.
      if (!s->haveNewestStamp || stamp > s->newestStamp) {
         s->newestStamp = stamp;
         s->haveNewestStamp = true;
         noteClock(s, t, stamp);
      }
      // Delay beyond the best transit seen. When the queue was empty the target grows to leave 0.1
      // s to spare: a delay of 0.15 asks for 0.25.
      const double delay = t - s->clockOffset - stamp;
      if (wasEmpty && s->audioTarget < delay + 0.1) {
         setTarget(s, delay + 0.1);
      }
      // Still true when the bounds kept the target from growing enough; the frame is then past its
      // time and plays untimed.
      if (delay > s->audioTarget) {
         if (verbose(s)) {
            VNCDecodeLog(s->dec, VLK_LOG_INFO, "frame arrived late target %.1f delta %.1f\n",
                         s->audioTarget * 1000, delay * 1000);
         }
         timed = false;
      }
   }
   f.timed = timed;
   s->lastQueueTime = t;
   // Frames beyond the set point plus 5 count as 1/60 s each: 20 queued with a set point of 3 give
   // 12 / 60 = 0.2 s. Fewer than 3 frames never count as late.
   s->lateness =
       s->count < 3 ? 0 : std::fmax(((double)s->count - s->setPoint - 5) / 60, behind(s, t));
   // The ack goes out when the frame is queued, not when it is shown, so the wait here doesn't
   // delay it.
   VNCDecodeSendAck(s->dec, updateId, s->lastRender, s->lateness);
   s->acked++;
   trace(s, s->lateness > 0.15 ? 'L' : (s->lateness > 0 ? 'l' : 'a'));
   if (!wasEmpty) {
      return;
   }
   if (o.discardFrames) {
      s->count--;
      free(f.bytes);
      return;
   }
   startPolling(s);
   // No poll would ever release the frame, so it is played at once.
   if (!s->pollingEnabled) {
      VNCDecodeWarn(s->dec, "%s: couldn't enable polling\n", "VNCDecodeScheduler_QueueFrame");
      playOldest(s);
      return;
   }
   // Once polls have been seen, the new frame is considered now instead of at the next tick.
   if (s->pollCount > 0) {
      VNCDecodeScheduler_NotifyPoll(s);
   }
}

void VNCDecodeScheduler_NotifyPoll(VNCDecodeScheduler *s)
{
   const double t = now(s);
   // The first poll has no predecessor to measure a gap from.
   if (s->pollCount > 0) {
      const double gap = t - s->lastPoll;
      if (gap > 0.15 && s->o->logVerbosity != 0) {
         VNCDecodeLog(s->dec, VLK_LOG_INFO, "%s: discontinuity %.1fms\n",
                      "VNCDecodeScheduler_NotifyPoll", gap * 1000);
      }
      s->pollAverage = 0.95 * s->pollAverage + 0.05 * gap;
   }
   s->lastPoll = t;
   s->pollCount++;
   if (s->audioActive) {
      refreshDeviceQueue(s);
      // The deadline passed before enough audio was collected, so whatever is there is released.
      if (s->corkDeadline != 0 && !corked(s)) {
         uncork(s);
      }
      if (s->refillArmed && t >= s->refillAt) {
         // Cleared before the call, because audio delivered from inside the callback may arm the
         // next refill in submit.
         s->refillArmed = false;
         s->dec->cb.audioRefill(s->dec->userData);
      }
   }
   statistics(s, t);
   if (s->count == 0) {
      // Polling ends after a second without frames, unless a refill still depends on it.
      if (s->pollingEnabled && t - s->lastQueueTime > 1 && !s->refillArmed) {
         s->dec->cb.stopPolling(s->dec->userData, t - s->lastQueueTime, t);
         s->pollingEnabled = false;
         trace(s, 'p');
      }
      return;
   }
   const double latency = audioLatency(s);
   double presentation = t - s->clockOffset - std::fmax(latency, s->audioTarget);
   if (s->audioActive) {
      // The audio being heard is the last stamp minus the latency; the video clock isn't allowed
      // to fall behind it.
      presentation = std::fmax(presentation, s->lastAudioStamp - latency);
   }
   // A negative server time means that the clock estimate can't be used for waiting, so everything
   // queued is played now.
   if (presentation < 0 && s->haveClockOffset) {
      VNCDecodeScheduler_Flush(s);
      return;
   }
   // The target moves by 0.5% of the gap at each poll: target 0.2 and latency 0.3 give 0.2005.
   setTarget(s, s->audioTarget + 0.005 * (latency - s->audioTarget));
   // A new step starts only after the last one ended. The video target rises towards the audio
   // target when quick response matters and otherwise falls to 0, by at most 0.01 at a time.
   if (t >= s->rampStartTime + s->rampDuration) {
      const double current = videoTarget(s, t);
      double end;
      if (s->lowLatency || interactive(s, t) || t - s->lastQueueTime > 0.33) {
         end = std::fmin(s->audioTarget, current + 0.01);
      } else {
         end = std::fmax(current - 0.01, 0);
      }
      startRamp(s, current, end, t, std::fabs(end - current) / kRampRate);
   }
   const double video = videoTarget(s, t);
   // The queue depth that fills the gap between the targets, rounded: (0.2 - 0.05) at 10 ms a
   // frame gives 15.5, so 15.
   const double points = (s->audioTarget - video + 0.5 * s->renderAverage) / s->renderAverage;
   s->setPoint = points < 0 ? 0 : (points > kMaxSetPoint ? kMaxSetPoint : (uint32_t)points);
   const Frame &oldest = s->frames[0];
   // At most one frame is played per poll from here on. Waiting for completion comes first and
   // holds back even a drain.
   if (s->waitingForFrameComplete) {
      trace(s, 's');
   } else if (s->draining) {
      trace(s, 'd');
      playOldest(s);
   } else if (s->lowLatency) {
      trace(s, 'i');
      // A larger video target releases frames earlier; at the audio target the buffering delay is
      // cancelled. Half a poll and one render are added because the frame takes that long to
      // appear. With presentation 79.8, video 0.05, poll 0.01 and render 0.01, frames stamped
      // before 79.865 play.
      playOldest(s);
   } else if (video + presentation + s->videoTargetOffset + 0.5 * s->pollAverage +
                  s->renderAverage >
              (oldest.timed ? oldest.stamp : 0)) {
      trace(s, 't');
      playOldest(s);
   } else {
      trace(s, '.');
   }
}

void VNCDecodeScheduler_CompleteFrame(VNCDecodeScheduler *s)
{
   s->waitingForFrameComplete = false;
}

bool VNCDecodeScheduler_CanAppendToLastFrame(const VNCDecodeScheduler *s, uint32_t length)
{
   if (s == nullptr || s->count == 0) {
      return false;
   }
   const Frame &last = s->frames[s->count - 1];
   // Uses the spare bytes only; nothing is reallocated, so a larger message is refused.
   return last.capacity - last.length >= length;
}

bool VNCDecodeScheduler_AppendToLastFrame(VNCDecodeScheduler *s, const uint8_t *bytes,
                                          uint32_t length)
{
   if (!VNCDecodeScheduler_CanAppendToLastFrame(s, length)) {
      return false;
   }
   Frame &last = s->frames[s->count - 1];
   // The bytes become part of the newest update and are decoded with it. On false nothing was
   // stored.
   memcpy(last.bytes + last.length, bytes, length);
   last.length += length;
   return true;
}

bool VNCDecodeScheduler_IsFlushed(const VNCDecodeScheduler *s)
{
   return s == nullptr || s->count == 0;
}

void VNCDecodeScheduler_Flush(VNCDecodeScheduler *s)
{
   if (s->count == 0) {
      return;
   }
   VNCDecodeScheduler_NoteInteraction(s, false);
   // Stops if a frame puts the decoder into an error state; the rest stay queued until they are
   // destroyed. The wait for frame completion isn't observed here.
   while (s->count > 0 && VNCDecodeHealthy(s->dec)) {
      trace(s, 'f');
      playOldest(s);
   }
}

void VNCDecodeScheduler_Drain(VNCDecodeScheduler *s)
{
   // An empty queue doesn't set the flag, because it would then stay on for the next frame.
   if (s->count > 0) {
      VNCDecodeScheduler_NoteInteraction(s, false);
      s->draining = true;
   }
}

void VNCDecodeScheduler_NoteInteraction(VNCDecodeScheduler *s, bool isInteractive)
{
   if (isInteractive) {
      s->lastInteraction = std::fmax(s->lastInteraction, now(s));
   }
}

void VNCDecodeScheduler_ResetStatLogs(VNCDecodeScheduler *s)
{
   s->statLogs = 0;
}

// ---- Audio ----

void VNCDecodeScheduler_AudioBuffer(VNCDecodeScheduler *s, const uint8_t *pcm, uint32_t length,
                                    uint32_t rate, uint32_t bits, uint32_t word, uint32_t channels,
                                    uint32_t codecWord, uint64_t timestamp)
{
   if (length == 0 || s->audioDisabled) {
      return;
   }
   const double t = now(s);
   // In the first second after creation the owner gets one silent buffer of the same length and
   // format, and later buffers are dropped.
   if (t - s->created < 1) {
      if (s->firstAudioPassed) {
         return;
      }
      s->firstAudioPassed = true;
      auto *silence = static_cast<uint8_t *>(UtilSafeCalloc0(1, length));
      s->dec->cb.audioData(s->dec->userData, silence, length, rate, bits, word, channels, codecWord,
                           0, 0, 0);
      free(silence);
      return;
   }
   // Without audio scheduling the data passes straight through with its own timestamp; submit
   // passes 0 instead.
   if (!s->scheduleAudio) {
      s->audioPaused = false;
      s->dec->cb.audioData(s->dec->userData, pcm, length, rate, bits, word, channels, codecWord,
                           timestamp, 0, 0);
      return;
   }
   // A change in any part of the format starts over, as does the first scheduled buffer.
   if (!s->audioActive || rate != s->rate || bits != s->bits || word != s->word ||
       channels != s->channels || codecWord != s->codecWord) {
      s->audioActive = true;
      resetAudioFormat(s, rate, bits, word, channels, codecWord);
   }
   if (s->secondsPerByte == 0) {
      return;
   }
   s->audioPaused = false;
   if (timestamp != 0) {
      const double stamp = timestamp / 1e6;
      noteClock(s, t, stamp);
      s->lastAudioStamp = stamp;
   }
   const double gap = t - s->lastAudioTime;
   if (s->lastAudioTime != 0 && gap < 1) {
      // With no video waiting, each buffer raises the target by 50 ms until setTarget holds it.
      if (s->count == 0 && !corked(s)) {
         setTarget(s, s->audioTarget + 0.05);
      }
   } else if (s->lastAudioTime != 0) {
      // After a gap of a second or more the audio is collected again before it plays. If video has
      // been idle for over 2 s too, the old target is halved.
      if (t - s->lastQueueTime > 2) {
         setTarget(s, s->audioTarget / 2);
      }
      s->queueMax = s->deviceQueue;
      s->queueMin = s->deviceQueue;
      corkFor(s, 0.5);
   }
   s->lastAudioTime = t;
   uint32_t pass = length;
   if (s->autoCatchup) {
      pass = catchUp(s, &pcm, length);
   } else if (t - s->targetChangedAt > 300) {
      const double spread = 1.5 * (s->queueMax - s->queueMin);
      if (spread < s->audioTarget) {
         setTarget(s, spread);
      }
   }
   statistics(s, t);
   if (corked(s)) {
      addToCork(s, pcm, pass);
      // Release starts below the full target: at 0.2 s this is 0.15, or 0.17 for low-latency audio
      // with a smaller minimum.
      double threshold = 0.75 * s->audioTarget;
      if (s->o->lowLatencyAudio) {
         threshold = std::fmax(s->audioTarget - 0.03, s->minTarget);
      }
      if (corkedSeconds(s) >= threshold && corkedSeconds(s) <= s->maxTarget) {
         uncork(s);
      }
      return;
   }
   submit(s, pcm, pass);
}

void VNCDecodeScheduler_PauseAudio(VNCDecodeScheduler *s)
{
   // Lasts until the next accepted buffer; until then audio latency counts as 0.
   s->audioPaused = true;
}

void VNCDecodeScheduler_DisableAudio(VNCDecodeScheduler *s)
{
   // AudioBuffer returns early from now on, so the pause flag also stays set until audio is
   // enabled and a buffer arrives.
   s->audioDisabled = true;
   s->audioPaused = true;
}

void VNCDecodeScheduler_EnableAudio(VNCDecodeScheduler *s)
{
   s->audioDisabled = false;
}

void VNCDecodeScheduler_SetBufferWithoutAudio(VNCDecodeScheduler *s, bool withoutAudio)
{
   if (withoutAudio != s->bufferWithoutAudio) {
      s->bufferWithoutAudio = withoutAudio;
      // Frames queued under the old setting are played out, one per poll.
      VNCDecodeScheduler_Drain(s);
   }
}

void VNCDecodeScheduler_Cork(VNCDecodeScheduler *s, double seconds)
{
   corkFor(s, seconds);
}

void VNCDecodeScheduler_SetCatchup(VNCDecodeScheduler *s, VNCDecodeCatchupSetting which,
                                   double value)
{
   switch (which) {
   case VNCDecodeCatchupSetting::kAutoEnabled:
      // Stops new catch-ups from starting; one that is already running goes on to its end.
      s->autoDisabled = value == 0;
      break;
   case VNCDecodeCatchupSetting::kState:
      // Takes effect only in catchUp, which runs only if automatic catch-up was enabled at
      // creation.
      setCatchup(s, (uint32_t)value);
      break;
   case VNCDecodeCatchupSetting::kQuietVolume:
      s->quietVolume = value;
      break;
   case VNCDecodeCatchupSetting::kDecimateInterval:
      s->decimateInterval = (uint32_t)value;
      break;
   case VNCDecodeCatchupSetting::kResampleQuality:
      s->resampleQuality = (int32_t)value;
      break;
   case VNCDecodeCatchupSetting::kResampleRatio:
      s->resampleRatio = value;
      break;
   case VNCDecodeCatchupSetting::kLookbackWindow:
      s->lookbackWindow = value;
      s->minFilter.window = value;
      // The next refresh fills the filter again with the current queue, so no minimum from the old
      // window survives.
      s->minFilterStarted = false;
      break;
   case VNCDecodeCatchupSetting::kSoftDuration:
      s->softDuration = value;
      break;
   case VNCDecodeCatchupSetting::kSoftState:
      // 0 is ignored, because as a soft state it would mean no catch-up at all.
      if (value != 0) {
         s->softState = (uint32_t)value;
      }
      break;
   case VNCDecodeCatchupSetting::kAggressiveState:
      if (value != 0) {
         s->aggressiveState = (uint32_t)value;
      }
      break;
   }
}

void VNCDecodeScheduler_Query(const VNCDecodeScheduler *s, VNCDecodeSchedulerState *out)
{
   // One time serves both the interactive test and the video ramp. The device queue values are
   // those of the last refresh, not read anew.
   const double t = now(s);
   *out = VNCDecodeSchedulerState{};
   out->audioPaused = s->audioPaused;
   out->audioActive = s->audioActive;
   out->pollingEnabled = s->pollingEnabled;
   out->interactive = interactive(s, t);
   out->lowLatencyMode = s->lowLatency;
   out->deviceQueue = s->deviceQueue;
   out->queueAverage = s->queueAverage;
   out->deviceQueueSize = s->deviceQueueSize;
   out->queueMax = s->queueMax;
   out->queueMin = s->queueMin;
   out->corkedAudio = corkedSeconds(s);
   out->audioTarget = s->audioTarget;
   out->currentMaxTarget = s->currentMaxTarget;
   out->minTarget = s->minTarget;
   out->maxTarget = s->maxTarget;
   out->videoTargetOffset = s->videoTargetOffset;
   out->lateness = s->lateness;
   out->clockOffset = s->clockOffset;
   out->queuedFrames = s->count;
   for (uint32_t i = 0; i < s->count; i++) {
      out->timedFrames += s->frames[i].timed;
   }
   out->renderAverage = s->renderAverage;
   out->videoTarget = videoTarget(s, t);
   out->catchupState = s->catchupState;
   out->catchupTarget = s->catchupTarget;
   out->catchupTrigger = s->catchupTrigger;
   out->filteredMinQueue = s->minFilter.samples[0].value;
   out->decimateInterval = s->decimateInterval;
   out->quietVolume = s->quietVolume;
   out->resampleQuality = s->resampleQuality;
   out->resampleRatio = s->resampleRatio;
   out->lookbackWindow = s->lookbackWindow;
   out->softDuration = s->softDuration;
   out->softState = s->softState;
   out->aggressiveState = s->aggressiveState;
   out->autoCatchupDisabled = s->autoDisabled;
}

// ---- The decoder's scheduler operations ----

void VNCDecode_NotifyPoll(VNCDecoder *decoder)
{
   // Without a scheduler this operation does nothing, like the others below.
   if (decoder->scheduler != nullptr) {
      VNCDecodeScheduler_NotifyPoll(decoder->scheduler);
   }
}

void VNCDecode_DisableSchedulerAudio(VNCDecoder *decoder)
{
   if (decoder->scheduler != nullptr) {
      VNCDecodeScheduler_DisableAudio(decoder->scheduler);
   }
}

void VNCDecode_EnableSchedulerAudio(VNCDecoder *decoder)
{
   if (decoder->scheduler != nullptr) {
      VNCDecodeScheduler_EnableAudio(decoder->scheduler);
   }
}

void VNCDecode_SchedulerCork(VNCDecoder *decoder, double seconds)
{
   if (decoder->scheduler != nullptr) {
      VNCDecodeScheduler_Cork(decoder->scheduler, seconds);
   }
}

namespace {

// Shared path of the catch-up setters: each value travels as a double and SetCatchup converts it
// back to the field's type.
void setCatchupSetting(VNCDecoder *dec, VNCDecodeCatchupSetting which, double value)
{
   if (dec->scheduler != nullptr) {
      VNCDecodeScheduler_SetCatchup(dec->scheduler, which, value);
   }
}

} // namespace

void VNCDecode_SchedulerSetCatchupAutoEnabled(VNCDecoder *decoder, bool enabled)
{
   setCatchupSetting(decoder, VNCDecodeCatchupSetting::kAutoEnabled, enabled ? 1 : 0);
}

void VNCDecode_SchedulerSetCatchupState(VNCDecoder *decoder, uint32_t state)
{
   setCatchupSetting(decoder, VNCDecodeCatchupSetting::kState, state);
}

void VNCDecode_SchedulerSetCatchupQuietVolume(VNCDecoder *decoder, double volume)
{
   setCatchupSetting(decoder, VNCDecodeCatchupSetting::kQuietVolume, volume);
}

void VNCDecode_SchedulerSetCatchupDecimateInterval(VNCDecoder *decoder, uint32_t interval)
{
   setCatchupSetting(decoder, VNCDecodeCatchupSetting::kDecimateInterval, interval);
}

void VNCDecode_SchedulerSetCatchupResampleQuality(VNCDecoder *decoder, int32_t quality)
{
   setCatchupSetting(decoder, VNCDecodeCatchupSetting::kResampleQuality, quality);
}

void VNCDecode_SchedulerSetCatchupResampleRatio(VNCDecoder *decoder, double ratio)
{
   setCatchupSetting(decoder, VNCDecodeCatchupSetting::kResampleRatio, ratio);
}

void VNCDecode_SchedulerSetCatchupLookbackWindow(VNCDecoder *decoder, double seconds)
{
   setCatchupSetting(decoder, VNCDecodeCatchupSetting::kLookbackWindow, seconds);
}

void VNCDecode_SchedulerSetCatchupSoftDuration(VNCDecoder *decoder, double seconds)
{
   setCatchupSetting(decoder, VNCDecodeCatchupSetting::kSoftDuration, seconds);
}

void VNCDecode_SchedulerSetCatchupSoftState(VNCDecoder *decoder, uint32_t state)
{
   setCatchupSetting(decoder, VNCDecodeCatchupSetting::kSoftState, state);
}

void VNCDecode_SchedulerSetCatchupAggressiveState(VNCDecoder *decoder, uint32_t state)
{
   setCatchupSetting(decoder, VNCDecodeCatchupSetting::kAggressiveState, state);
}

bool VNCDecode_QuerySchedulerState(const VNCDecoder *decoder, VNCDecodeSchedulerState *state)
{
   // The caller's structure is left untouched when there is no scheduler.
   if (decoder->scheduler == nullptr) {
      return false;
   }
   VNCDecodeScheduler_Query(decoder->scheduler, state);
   return true;
}
