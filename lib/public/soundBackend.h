/*
 * The packet-queue playback layer, separate from SoundLib: SoundBackend_Create picks the first
 * of PulseAudio, ALSA and OSS that works. A stream plays packets of 8- or 16-bit interleaved
 * PCM queued by its owner, scaled by the per-channel volume on the way in; a full queue drops
 * the packet. Recording is not implemented: opening a recording stream fails.
 *
 * Configuration: "sound.enablePulseAudio" (bool, default true) and the environment variable
 * VELKOR_DISABLE_PULSE_AUDIO_SUPPORT (a value beginning with "1" skips PulseAudio),
 * "sound.alsaDevice" (default "default"), "sound.fileName" (the OSS device, default
 * "/dev/dsp"). The PulseAudio and ALSA back ends play through SoundLib on the poll loop or the
 * PulseAudio main loop; the OSS back end writes its device from the poll loop. A back end and its
 * streams are used by one owner thread at a time.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

#define SOUNDBACKEND_PLAYBACK 0u
#define SOUNDBACKEND_RECORDING 1u

typedef struct SoundBackend SoundBackend;
typedef struct SoundBackendStream SoundBackendStream;

typedef struct SoundBackendStreamParams {
   uint32_t direction; /* SOUNDBACKEND_PLAYBACK or SOUNDBACKEND_RECORDING */
   uint32_t rate;
   uint32_t sampleSize; /* 8 or 16 */
   uint32_t channels;
   uint32_t packetBytes;
   uint32_t packetCount; /* packets the queue holds */
} SoundBackendStreamParams;

typedef struct SoundBackendOps {
   /* Closes the back end (its streams must be closed). */
   void (*destroy)(SoundBackend *backend);
   /* A new stream, or null (logged). */
   SoundBackendStream *(*openStream)(SoundBackend *backend, const SoundBackendStreamParams *params);
   void (*closeStream)(SoundBackend *backend, SoundBackendStream *stream);
   /* Queues one packet (scaled by the volume) and starts playing; false when it was dropped. */
   bool (*queuePacket)(SoundBackend *backend, SoundBackendStream *stream, const void *packet,
                       uint32_t bytes);
   void (*pause)(SoundBackend *backend, SoundBackendStream *stream);
   void (*restart)(SoundBackend *backend, SoundBackendStream *stream);
   /* Per-channel volumes in 1/65536 dB, never amplifying; channels beyond count keep theirs. */
   void (*setVolume)(SoundBackend *backend, SoundBackendStream *stream, const int32_t *volumes,
                     uint32_t count);
} SoundBackendOps;

struct SoundBackend {
   const SoundBackendOps *ops;
   const char *name; /* "Pulse", "ALSA" or "OSS" */
};

/* The first back end that can be created: PulseAudio (unless disabled), ALSA, then OSS. */
VLK_EXPORT SoundBackend *SoundBackend_Create(void);

/* One back end each, or null (logged). */
VLK_EXPORT SoundBackend *PulseBackend_Create(void);
VLK_EXPORT SoundBackend *AlsaBackend_Create(void);
VLK_EXPORT SoundBackend *OSSBackend_Create(void);

VLK_EXTERN_C_END
