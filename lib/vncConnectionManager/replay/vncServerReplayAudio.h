/*
 * The replay's sound back end: audio events of a replay reach the display server's audio module
 * as captured sound. The audio module (sound-library API SOUNDLIB_API_REPLAY) wraps the record
 * of VNCServerReplayAudio_GetSoundlibBackend in the sound multiplexer and opens one capture
 * stream on it; the replay event loop submits each audio event when it is due, and the stream's
 * "SoundStreamReplay" thread hands the queued sample blocks, unchanged, to the stream's data
 * callback while the stream runs (paused: they stay queued; stopped or closed: the thread ends,
 * and a later start fails). Without an open stream at most the two newest blocks are kept.
 */
#pragma once

#include "soundLibBackend.h"

#include "vncr/event.h"

#include <memory>

/* A fresh record (a previous one is destroyed with its queue and stream). */
void VNCServerReplayAudio_Init(void);
/* The record's back-end head, or null when there is none. */
SoundLibBackend *VNCServerReplayAudio_GetSoundlibBackend(void);
/* Queues one block for the playback thread; nothing without a record. */
void VNCServerReplayAudio_SubmitAudio(std::shared_ptr<vncr::AudioEvent> audio);
/* Destroys the record (queued blocks dropped, the stream's thread ended); nothing without one. */
void VNCServerReplayAudio_Exit(void);
