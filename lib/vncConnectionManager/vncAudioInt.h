/*
 * Inside desktop audio capture: what it calls out to, as one table. The defaults are the
 * connection manager's notifications and configuration, the replay back end's sound source, the
 * system timer and the main poll loop; tests install their own table (a fake clock and timers
 * they fire) with VNCAudio_SetHooks before VNCAudio_Init.
 */
#pragma once

#include "soundLib.h"
#include "vlkPoll.h"
#include "vncLock.h"

#include <cstddef>
#include <cstdint>

struct VNCAudioHooks {
   bool (*checkAudioReady)(void);
   void (*notifyRawAudio)(uint32_t instance, uint32_t rate, uint32_t sampleSize,
                          uint32_t containerSize, uint32_t channels, uint64_t timestampUs,
                          const uint8_t *data, size_t length);
   void (*notifySilence)(uint32_t instance);
   void (*notifyAudioMixer)(uint32_t instance, int32_t channelId, int32_t msgType, int32_t data,
                            int32_t fourth);
   // The connection manager's enableAudio, audioSilenceDetection and audioMissingFill.
   void (*switches)(bool *enable, bool *silenceDetection, bool *missingFill);
   SoundLibBackend *(*replayBackend)(void);
   uint64_t (*nowUs)(void);     // the system timer
   uint64_t (*uptimeSec)(void); // system up-time
   // fn(data) once after delayUs, under lock when not null.
   void (*addTimer)(PollerFunction fn, void *data, int64_t delayUs, VNCLock *lock);
   bool (*removeTimer)(PollerFunction fn, void *data);
};

// Installs hooks (copied); null restores the defaults.
void VNCAudio_SetHooks(const VNCAudioHooks *hooks);

// The capture data path, as the multiplexer and the filler timer call it (instance is the
// instance's record).
void VNCAudioCaptureDataCb(void *instance, uint32_t rate, uint32_t sampleSize,
                           uint32_t containerSize, uint32_t channels, uint64_t timestampUs,
                           const uint8_t *data, size_t length);
// The state of instance 0: 0 off, 1 retrying, 2 running.
uint32_t VNCAudio_State(void);
