// Desktop audio capture entry points of a build without audio capture: accepted, no effect.

#include "vncAudio.h"

void VNCAudio_Init(void) {}
void VNCAudio_Exit(void) {}
void VNCAudio_SetForceSoundLibAPI(uint32_t) {}
void VNCAudio_StartAudioCapture(void *) {}
void VNCAudio_StopAudioCapture(void) {}
void VNCAudio_FirstConnectionCreated(const VNCCMgrAudioOutput *, uint32_t) {}
void VNCAudio_LastConnectionDestroyed(void) {}
void VNCAudio_ReloadConfig(void *) {}
