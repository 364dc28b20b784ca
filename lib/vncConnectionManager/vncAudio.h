/*
 * Desktop audio capture: the monitor of the desktop's default output, recorded at 48 kHz 16-bit
 * stereo through SoundLib and the sound multiplexer, filtered (silence detection, filler for
 * missing audio) and handed to the connection manager's raw-audio fan-out.
 *
 * The connection manager calls VNCAudio_Init from its own Init (after VNCAudio_SetForceSoundLibAPI
 * when the replay back end is configured) and VNCAudio_Exit from its Exit; it queues
 * VNCAudio_StartAudioCapture and VNCAudio_ReloadConfig on the poll thread and calls
 * VNCAudio_StopAudioCapture. Data reaches the manager only while the stream runs and capture is
 * started. A desktop whose sound server is not there yet is retried (physical and pulse APIs) with
 * a growing delay of one second more per minute, at most ten seconds.
 */
#pragma once

#include <stdint.h>

struct VNCCMgrAudioOutput;

void VNCAudio_Init(void);
void VNCAudio_Exit(void);
void VNCAudio_SetForceSoundLibAPI(uint32_t api);
void VNCAudio_StartAudioCapture(void *unused);
void VNCAudio_StopAudioCapture(void);
void VNCAudio_ReloadConfig(void *unused);
// Per-output instances: nothing on this platform (the X11 back end reports no outputs).
void VNCAudio_FirstConnectionCreated(const struct VNCCMgrAudioOutput *outputs, uint32_t count);
void VNCAudio_LastConnectionDestroyed(void);
void VNCAudio_Reinitialize(const struct VNCCMgrAudioOutput *outputs, uint32_t count);
