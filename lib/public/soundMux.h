/*
 * The sound multiplexer: a SoundLib back end that wraps another one so that several consumers
 * share the audio of one stream. Each stream opened through it opens a stream on the wrapped
 * back end, passes that stream's events on to its owner, and copies every data chunk, with its
 * format and a timestamp, to the consumers registered for the stream's mode in the back end's
 * slot (eight slots, 0 to 7, the audio instances).
 *
 * A started stream first sends its consumers a chunk of length 0 with the stream's format; a
 * stopped or aborted one sends a chunk of length 0 whose rate, sizes and channels are all 0.
 *
 * Each slot's consumer list is guarded by its exclusive lock "SoundMuxConsumerLock", held while
 * consumers run: a consumer must not register or deregister from inside its callback. A slot
 * number above 7 and powering on a slot that is on stop the process through VERIFY.
 */
#pragma once

#include "soundLib.h"

VLK_EXTERN_C_BEGIN

#define SOUNDMUX_SLOTS 8

/* A consumer's callback: the chunk's format, its capture time and its bytes (none when 0). */
typedef void (*SoundMuxConsumerCb)(void *userData, uint32_t rate, uint32_t sampleSize,
                                   uint32_t containerSize, uint32_t channels, uint64_t timestampUs,
                                   const uint8_t *data, size_t length);

typedef struct SoundMuxConsumer SoundMuxConsumer;

/* Powers the slot on: its lock (with lockRank) and an empty consumer list. */
VLK_EXPORT void SoundMux_PowerOnMulti(uint32_t slot, uint32_t lockRank);
VLK_EXPORT void SoundMux_PowerOn(uint32_t lockRank);

/* Frees every consumer of the slot (their handles become invalid), destroys its lock. */
VLK_EXPORT void SoundMux_PowerOffMulti(uint32_t slot);
VLK_EXPORT void SoundMux_PowerOff(void);

/*
 * Appends a consumer of mode (SOUNDLIB_MODE_*) to the slot; the handle, or null (with a warning)
 * when the slot is powered off.
 */
VLK_EXPORT SoundMuxConsumer *SoundMux_RegisterConsumerMulti(uint32_t slot, void *userData,
                                                            SoundMuxConsumerCb callback,
                                                            uint32_t mode);
VLK_EXPORT SoundMuxConsumer *SoundMux_RegisterConsumer(void *userData, SoundMuxConsumerCb callback,
                                                       uint32_t mode);

/* Unlinks and frees a consumer of the slot; null does nothing. */
VLK_EXPORT void SoundMux_DeregisterConsumerMulti(uint32_t slot, SoundMuxConsumer *consumer);
VLK_EXPORT void SoundMux_DeregisterConsumer(SoundMuxConsumer *consumer);

/* Calls every consumer of mode in the slot, in registration order; nothing when it is off. */
VLK_EXPORT void SoundMux_DataMulti(uint32_t slot, uint32_t rate, uint32_t sampleSize,
                                   uint32_t containerSize, uint32_t channels, uint64_t timestampUs,
                                   const uint8_t *data, size_t length, uint32_t mode);
VLK_EXPORT void SoundMux_Data(uint32_t rate, uint32_t sampleSize, uint32_t containerSize,
                              uint32_t channels, uint64_t timestampUs, const uint8_t *data,
                              size_t length, uint32_t mode);

/*
 * A multiplexer back end of the slot around backend, which it then owns (closing it closes
 * backend); backend itself when the slot is powered off.
 */
VLK_EXPORT SoundLibBackend *SoundMux_CreateBackendMulti(uint32_t slot, SoundLibBackend *backend);
VLK_EXPORT SoundLibBackend *SoundMux_CreateBackend(SoundLibBackend *backend);

VLK_EXTERN_C_END
