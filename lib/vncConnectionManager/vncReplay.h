/*
 * Session replay as the display server calls it. VNCServerReplay_Init fills the manager's table
 * with the replay back end (replay/vncServerReplay.cpp), which plays the replay that the record's
 * replay fields name (replay/replayConfig.h) as the screen source; a record from which no replay
 * can be opened ends the process with status -1 ("Failed to open replay."). Recording replays is
 * not part of this system: the recorder entry points do nothing, Start answers 0 and IsRecording
 * false.
 */
#pragma once

#include "vncServerOS.h"

#include <stdint.h>

void VNCServerReplay_Init(const VNCServerOSStaticConfig *staticConfig,
                          const VNCServerOSConfig *config, VNCServerOS *os);
void VNCReplayRecorder_SetConfig(int8_t setting, const uint8_t *settings);
void VNCReplayRecorder_Exit(void);
int VNCReplayRecorder_Start(void);
void VNCReplayRecorder_Stop(void);
bool VNCReplayRecorder_IsRecording(void);
void VNCReplayRecorder_RecordFrame(void);
void VNCReplayRecorder_RecordTopologyChange(const VNCServerOSScreen *screens, uint32_t count);
