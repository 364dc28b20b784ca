// Recorder entry points without a recorder, and a replay source without screens.

#include "vncReplay.h"

#include <cstring>

namespace {

void setConfig(const VNCServerOSConfig *) {}
void getCaptureCaps(uint32_t *, uint32_t *count)
{
   *count = 0;
}
void getDisplayCaps(uint32_t *flags)
{
   *flags = 0;
}
bool subscribe(VNCServerOSCaptureType, const uint32_t *, int32_t *)
{
   return false;
}
void unsubscribe(VNCServerOSCaptureType) {}
void primaryCreated(const VNCServerOSScreen *, uint32_t) {}
void nothing() {}
bool syncTopology()
{
   return false;
}
void getTopology(uint32_t *count, VNCServerOSScreen *, uint32_t *)
{
   *count = 0;
}
void requestCapture(VNCServerOSCaptureType) {}
void mapScreen(VNCServerOSCaptureType, uint32_t, VNCBitmask *, VNCServerOSMappedScreen *mapped)
{
   memset(mapped, 0, sizeof *mapped);
   mapped->last = -1;
}
void unmapScreen(VNCServerOSCaptureType, uint32_t) {}
void reserved15(void *, uint32_t *) {}
void injectMouse(const VNCServerOSMouseEvent *) {}
void injectKey(uint32_t, uint32_t, bool) {}
bool keyTypeSupported(uint32_t)
{
   return false;
}
void getLeds(uint32_t *leds)
{
   *leds = 0;
}
void setLeds(uint32_t) {}
void setLocales(const VNCServerOSLocale *, uint32_t) {}
void getMouseCaps(uint32_t *a, uint32_t *b, uint32_t *c)
{
   *a = 0;
   *b = 0;
   *c = 1;
}
void processData(const void *) {}
bool no()
{
   return false;
}
void getCursor(MKSCursor **) {}
void getCursorPosition(int32_t *x, int32_t *y)
{
   *x = 0;
   *y = 0;
}
void getCursorVisibility(uint8_t *visible)
{
   *visible = 1;
}
bool setTopology(const VNCServerOSScreen *, uint32_t)
{
   return false;
}
void setAudioOutputs(const void *, uint32_t) {}
void getAudioOutputs(void *, uint32_t *count)
{
   *count = 0;
}
bool getVolume(uint32_t, uint32_t, double *)
{
   return false;
}
bool getMute(uint32_t, bool *)
{
   return false;
}
bool getDisplayInfo(void *)
{
   return false;
}
void getMonitorInfo(void *, uint32_t *count)
{
   *count = 0;
}
void traceEvent(const char *, uint32_t, uint32_t, const char *, int64_t) {}

} // namespace

void VNCServerReplay_Init(const VNCServerOSStaticConfig *, const VNCServerOSConfig *,
                          VNCServerOS *os)
{
   *os = VNCServerOS{setConfig,
                     getCaptureCaps,
                     getDisplayCaps,
                     subscribe,
                     unsubscribe,
                     primaryCreated,
                     nothing,
                     nothing,
                     nothing,
                     nothing,
                     syncTopology,
                     getTopology,
                     requestCapture,
                     mapScreen,
                     unmapScreen,
                     reserved15,
                     injectMouse,
                     injectKey,
                     keyTypeSupported,
                     getLeds,
                     setLeds,
                     setLocales,
                     getMouseCaps,
                     processData,
                     no,
                     getCursor,
                     getCursorPosition,
                     getCursorVisibility,
                     setTopology,
                     nothing,
                     no,
                     nothing,
                     processData,
                     no,
                     nothing,
                     setAudioOutputs,
                     nothing,
                     getAudioOutputs,
                     no,
                     no,
                     getVolume,
                     getMute,
                     getDisplayInfo,
                     getMonitorInfo,
                     traceEvent,
                     nullptr};
}

void VNCReplayRecorder_SetConfig(int8_t, const uint8_t *) {}
void VNCReplayRecorder_Exit(void) {}
void VNCReplayRecorder_Start(void) {}
void VNCReplayRecorder_Stop(void) {}
bool VNCReplayRecorder_IsRecording(void)
{
   return false;
}
void VNCReplayRecorder_RecordFrame(void) {}
void VNCReplayRecorder_RecordTopologyChange(const VNCServerOSScreen *, uint32_t) {}
