/*
 * SoundLib: sound back ends (one per sound system) and the streams opened on them (one per
 * playback or capture), with one state machine for every back end and one event callback per
 * stream.
 *
 * A back end is chosen by a single-bit API identifier. Streams move created -> started <-> paused
 * -> stopped -> closed; starting a paused or stopped stream starts it again. Data, queue levels
 * and errors reach the stream's owner through its event callback, on the back end's delivery
 * context (the poll thread for the dummy, file and ALSA back ends, the PulseAudio main-loop
 * thread for PulseAudio), with the stream's callback lock held when one was given.
 *
 * The object model itself is not locked: a back end and its streams are used by one owner thread
 * at a time; the callback lock is the only synchronisation between the owner and the delivery
 * context. Log lines carry the prefix "SOUNDLIB: ".
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

struct MXUserRecLock;

/* API identifiers (single bits). */
#define SOUNDLIB_API_PHYSICAL 0x1u
#define SOUNDLIB_API_DUMMY 0x2u
#define SOUNDLIB_API_AUDIOQUEUE 0x4u
#define SOUNDLIB_API_AUDIOUNIT 0x8u
#define SOUNDLIB_API_ALSA 0x10u
#define SOUNDLIB_API_OSS 0x20u
#define SOUNDLIB_API_PULSE 0x40u
#define SOUNDLIB_API_WAVE 0x80u
#define SOUNDLIB_API_WASAPI 0x100u
#define SOUNDLIB_API_FILE 0x200u
#define SOUNDLIB_API_LOCAL 0x400u
#define SOUNDLIB_API_AUDIODEVTAP 0x800u
/* Reported by the replay audio source's back end; never chosen by SoundLib_CreateBackendMulti. */
#define SOUNDLIB_API_REPLAY 0x100000u
/* The identifiers SoundLib_CreateBackendMulti serves. */
#define SOUNDLIB_SUPPORTED_APIS 0x653u

/* Stream modes. */
#define SOUNDLIB_MODE_PLAY 1u
#define SOUNDLIB_MODE_RECORD 2u
#define SOUNDLIB_MODE_RECORD_MONITOR 4u /* record what an output device plays */

/* Stream states. */
#define SOUNDLIB_STATE_CLOSED 0u
#define SOUNDLIB_STATE_CREATED 1u
#define SOUNDLIB_STATE_STARTED 2u
#define SOUNDLIB_STATE_PAUSED 3u
#define SOUNDLIB_STATE_STOPPED 4u

/* Format and mode of a stream. */
typedef struct SoundStreamParams {
   uint32_t rate;          /* Hz */
   uint32_t sampleSize;    /* valid bits per sample */
   uint32_t containerSize; /* bits per sample in memory: a multiple of 8, >= sampleSize */
   uint32_t channels;
   uint32_t mode;   /* SOUNDLIB_MODE_* */
   uint32_t extra1; /* not 0; copied and read by no back end here */
   uint32_t extra2; /* copied and read by no back end here */
} SoundStreamParams;

/* Event kinds and their payloads. */
typedef enum SoundLibEventKind {
   SOUNDLIB_EVENT_DATA = 0,        /* SoundLibData */
   SOUNDLIB_EVENT_QUEUE_LEVEL = 1, /* uint32_t */
   SOUNDLIB_EVENT_ERROR = 2,       /* uint32_t, 1 */
   SOUNDLIB_EVENT_MUTE = 3,        /* uint8_t */
   SOUNDLIB_EVENT_VOLUME = 4,      /* SoundLibVolume */
} SoundLibEventKind;

/*
 * Data event payload. Record streams hand over captured bytes and the callee may lower length to
 * what it took; play streams offer free space and the callee fills it and sets the length written.
 */
typedef struct SoundLibData {
   uint8_t *data;
   size_t length;
} SoundLibData;

/* Volume event payload. */
typedef struct SoundLibVolume {
   uint32_t channel;
   int32_t volume;
} SoundLibVolume;

/*
 * A stream's event callback. For SOUNDLIB_EVENT_QUEUE_LEVEL the callee writes into the payload
 * how many bytes it still holds queued.
 */
typedef void (*SoundLibEventCb)(SoundLibEventKind kind, void *payload, size_t payloadSize,
                                void *userData);

typedef struct SoundLibBackend SoundLibBackend;
typedef struct SoundLibStream SoundLibStream;

/* Writes SOUNDLIB_SUPPORTED_APIS to *mask; false (with a warning) for a null mask. */
VLK_EXPORT bool SoundLib_GetSupportedAPIs(uint32_t *mask);

/* The API an echo canceller should record from: PulseAudio. */
VLK_EXPORT uint32_t SoundLib_GetApiForEchoCancellation(void);

/*
 * A back end for api: physical (0x1) and pulse (0x40) try PulseAudio and then ALSA, alsa (0x10)
 * ALSA, dummy (0x2) the dummy back end, file (0x200) the file back end named deviceName; each is
 * wrapped in the sound multiplexer of the instance (an instance slot that is powered off returns
 * it unwrapped). local (0x400) is physical without the multiplexer. Null for an unsupported api
 * (logged) or when no back end could be created.
 */
VLK_EXPORT SoundLibBackend *SoundLib_CreateBackendMulti(uint32_t instance, uint32_t api,
                                                        const char *deviceName);
/* SoundLib_CreateBackendMulti for instance 0. */
VLK_EXPORT SoundLibBackend *SoundLib_CreateBackend(uint32_t api, const char *deviceName);

/* The dummy back end (API 0x2): timed streams without files; name is not kept. */
VLK_EXPORT SoundLibBackend *SoundLib_CreateDummyBackend(const char *name);

/*
 * The file back end (API 0x200) with file-name prefix name ("AudioFile" when null): play streams
 * write "<prefix><NNN>.wav" (NNN counts play streams from 000), record streams read
 * "<prefix>.wav" when its header matches the stream's format exactly.
 */
VLK_EXPORT SoundLibBackend *SoundLib_CreateFileBackend(const char *name);

/* The ALSA back end (API 0x10) on device ("default" when null); null when ALSA can't load. */
VLK_EXPORT SoundLibBackend *SoundLib_CreateAlsaBackend(const char *device);

/*
 * The PulseAudio back end (API 0x40); playback goes to device (the default sink when null).
 * Null when libpulse can't load or no sound server answers.
 */
VLK_EXPORT SoundLibBackend *SoundLib_CreatePulseBackend(const char *device);

/*
 * Opens a stream with a buffer of bufferBytes on backend and stores it in *stream (state
 * created). callbackLock, when not null, is held around every event and back-end timer callback
 * of the stream. False, with a warning, for invalid params (a zero field, a container size that
 * is not a multiple of 8 or is below the sample size, a zero size) or when the back end refuses.
 */
VLK_EXPORT bool SoundLib_CreateSyncSoundStream(SoundLibBackend *backend,
                                               const SoundStreamParams *params,
                                               uint32_t bufferBytes, uint32_t extraSize,
                                               SoundLibEventCb callback, void *userData,
                                               struct MXUserRecLock *callbackLock,
                                               SoundLibStream **stream);
/* SoundLib_CreateSyncSoundStream without a callback lock. */
VLK_EXPORT bool SoundLib_CreateSoundStream(SoundLibBackend *backend,
                                           const SoundStreamParams *params, uint32_t bufferBytes,
                                           uint32_t extraSize, SoundLibEventCb callback,
                                           void *userData, SoundLibStream **stream);

/* Starts the stream (true at once when started); a failed start leaves it stopped. */
VLK_EXPORT bool SoundLib_StartStream(SoundLibStream *stream);
/* Stopped; queued playback plays out. Only a started stream's back end is told. */
VLK_EXPORT void SoundLib_StopStream(SoundLibStream *stream);
/* Stopped; queued audio is discarded. Only a started stream's back end is told. */
VLK_EXPORT void SoundLib_AbortStream(SoundLibStream *stream);
/* Paused. Only a started stream's back end is told. */
VLK_EXPORT void SoundLib_PauseStream(SoundLibStream *stream);
/* Aborts a started or paused stream, removes it from its back end and frees it. */
VLK_EXPORT void SoundLib_CloseStream(SoundLibStream *stream);
/* Aborts and closes every stream of the back end, then releases the back end. */
VLK_EXPORT void SoundLib_CloseBackend(SoundLibBackend *backend);

/*
 * The stream's queued bytes through its optional queue-status operation; false when the stream
 * has none (no stream of this library has one).
 */
VLK_EXPORT bool SoundLib_GetStreamAudioQueueStatus(SoundLibStream *stream, uint32_t *queuedBytes);

/* Entry points of other platforms' playback paths; they do nothing here. */
VLK_EXPORT void SoundLibPlaybackDataReady(void);
VLK_EXPORT void SoundLibGetAudioQueueStatus(void);

/*
 * The PulseAudio server that later PulseAudio back ends connect to (a libpulse server string,
 * copied), or null for libpulse's default (the PULSE_SERVER environment variable, then the
 * per-user server). The display's X11 back end sets it when it learns the desktop's sound server.
 */
VLK_EXPORT void SoundLib_SetPulseServer(const char *server);

VLK_EXTERN_C_END
