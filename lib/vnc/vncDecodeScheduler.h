// The decode scheduler: a short queue of whole framebuffer updates between the client decoder's
// scan and its rectangle decoding, played at the time that keeps video in step with the audio
// the owner plays; it also paces that audio (target latency, corking, catch-up). Driven by the
// owner's periodic VNCDecode_NotifyPoll. Internal to the decoder; every call runs under the
// owner's serialisation of the decoder.
#pragma once

#include "vncDecode.h"

struct VNCDecoder;
struct VNCDecodeScheduler;

// Null (with a warning) when the owner lacks audioQueueState, startPolling or stopPolling.
VNCDecodeScheduler *VNCDecodeScheduler_Create(VNCDecoder *dec, bool scheduleAudio);
// Frees the queued frames; stops polling when it was on. Null is ignored.
void VNCDecodeScheduler_Destroy(VNCDecodeScheduler *s);
// Queues a whole update (copied); timestamp in microseconds, 0 when the update had none.
void VNCDecodeScheduler_QueueFrame(VNCDecodeScheduler *s, const uint8_t *bytes, uint32_t length,
                                   uint64_t timestamp, uint8_t updateId, double now);
void VNCDecodeScheduler_NotifyPoll(VNCDecodeScheduler *s);
void VNCDecodeScheduler_CompleteFrame(VNCDecodeScheduler *s);
// Whether a message of length bytes fits the spare room of the last queued frame.
bool VNCDecodeScheduler_CanAppendToLastFrame(const VNCDecodeScheduler *s, uint32_t length);
bool VNCDecodeScheduler_AppendToLastFrame(VNCDecodeScheduler *s, const uint8_t *bytes,
                                          uint32_t length);
// True for no scheduler or an empty queue.
bool VNCDecodeScheduler_IsFlushed(const VNCDecodeScheduler *s);
// Plays every queued frame now.
void VNCDecodeScheduler_Flush(VNCDecodeScheduler *s);
// Plays the queued frames one per poll, without waiting for their time.
void VNCDecodeScheduler_Drain(VNCDecodeScheduler *s);
void VNCDecodeScheduler_NoteInteraction(VNCDecodeScheduler *s, bool interactive);
// Restarts the budget of periodic statistics lines (after a codec change).
void VNCDecodeScheduler_ResetStatLogs(VNCDecodeScheduler *s);
void VNCDecodeScheduler_AudioBuffer(VNCDecodeScheduler *s, const uint8_t *pcm, uint32_t length,
                                    uint32_t rate, uint32_t bits, uint32_t word, uint32_t channels,
                                    uint32_t codecWord, uint64_t timestamp);
void VNCDecodeScheduler_PauseAudio(VNCDecodeScheduler *s);
void VNCDecodeScheduler_DisableAudio(VNCDecodeScheduler *s);
void VNCDecodeScheduler_EnableAudio(VNCDecodeScheduler *s);
void VNCDecodeScheduler_SetBufferWithoutAudio(VNCDecodeScheduler *s, bool withoutAudio);
void VNCDecodeScheduler_Cork(VNCDecodeScheduler *s, double seconds);
void VNCDecodeScheduler_Query(const VNCDecodeScheduler *s, VNCDecodeSchedulerState *out);

// The catch-up settings, stored as given.
enum class VNCDecodeCatchupSetting {
   kAutoEnabled,
   kState,
   kQuietVolume,
   kDecimateInterval,
   kResampleQuality,
   kResampleRatio,
   kLookbackWindow,
   kSoftDuration,
   kSoftState,
   kAggressiveState,
};
void VNCDecodeScheduler_SetCatchup(VNCDecodeScheduler *s, VNCDecodeCatchupSetting which,
                                   double value);
