// The replay recorder entry points. Recording replays is not part of this system: the display
// server's calls link and do nothing, Start answers 0 and IsRecording false.

#include "vncReplay.h"

int VNCReplayRecorder_Start(void)
{
   return 0;
}

void VNCReplayRecorder_SetConfig(int8_t, const uint8_t *) {}
void VNCReplayRecorder_Exit(void) {}
void VNCReplayRecorder_Stop(void) {}
bool VNCReplayRecorder_IsRecording(void)
{
   return false;
}
void VNCReplayRecorder_RecordFrame(void) {}
void VNCReplayRecorder_RecordTopologyChange(const VNCServerOSScreen *, uint32_t) {}
