/*
 * Desktop audio capture as the connection manager drives it: started with the manager, told
 * when the first connection appears, when the first primary encoder exists (capture starts) and
 * when the last connection goes. This build has no capture yet: the calls are accepted and do
 * nothing.
 */
#pragma once

#include "vncConnectionManager.h"

#include <stdint.h>

void VNCAudio_Init(void);
void VNCAudio_Exit(void);
void VNCAudio_SetForceSoundLibAPI(uint32_t api);
void VNCAudio_StartAudioCapture(void *unused);
void VNCAudio_StopAudioCapture(void);
void VNCAudio_FirstConnectionCreated(const VNCCMgrAudioOutput *outputs, uint32_t count);
void VNCAudio_LastConnectionDestroyed(void);
void VNCAudio_ReloadConfig(void *unused);
