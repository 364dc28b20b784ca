/*
 * Session recording and replay as the display server calls them. Recording is not part of this
 * build: the recorder entry points do nothing and IsRecording is false; the replay back end is
 * a screen source without screens (SyncTopology fails, every other slot does nothing).
 */
#pragma once

#include "vncServerOS.h"

#include <stdint.h>

void VNCServerReplay_Init(const VNCServerOSStaticConfig *staticConfig,
                          const VNCServerOSConfig *config, VNCServerOS *os);
void VNCReplayRecorder_SetConfig(int8_t setting, const uint8_t *settings);
void VNCReplayRecorder_Exit(void);
void VNCReplayRecorder_Start(void);
void VNCReplayRecorder_Stop(void);
bool VNCReplayRecorder_IsRecording(void);
void VNCReplayRecorder_RecordFrame(void);
void VNCReplayRecorder_RecordTopologyChange(const VNCServerOSScreen *screens, uint32_t count);
