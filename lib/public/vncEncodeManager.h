/*
 * VNCEncodeManager: the process-wide state that every encoder of every connection shares. Its lock
 * "VNCEncodeManager" serialises loading and unloading the codec libraries and setting up hardware
 * encoders; it exists between VNCEncodeManager_PowerOn and VNCEncodeManager_PowerOff, and locking
 * outside that time stops the process. Beside it: the times of the last user input (which make the
 * encoders interactive), of the last blit search and of the last successful one (which ration the
 * costly blit search), and the number of display sessions.
 *
 * Times are seconds on the system timer. They are written by whichever thread notes an event and
 * read by any other without the lock, so a reader may see a slightly older time.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Creates the lock; the display server calls it when the connection manager starts. */
VLK_EXPORT void VNCEncodeManager_PowerOn(void);
/* Destroys the lock, which nobody may hold. */
VLK_EXPORT void VNCEncodeManager_PowerOff(void);
/* Acquire and release the lock; callerName is for the reader of the code. */
VLK_EXPORT void VNCEncodeManager_LockInt(const char *callerName);
VLK_EXPORT void VNCEncodeManager_Unlock(void);

/* A key or pointer event was injected now; keyboard input also sets the keyboard time. */
VLK_EXPORT void VNCEncodeManager_NoteUserInteraction(bool isKeyboard);
/* True when the last input is less than window seconds before now. */
VLK_EXPORT bool VNCEncodeManager_InteractiveMode(double now, double window);
/* The blit detector reports a search, and a search that found a blit, at time. */
VLK_EXPORT void VNCEncodeManager_NoteBlitSearch(double time);
VLK_EXPORT void VNCEncodeManager_NoteBlitSuccess(double time);
/*
 * Whether a blit search may run at now: when the user acted (the keyboard only, with
 * useKeyboardTime) or a search succeeded within the last policySeconds seconds; otherwise when the
 * last search is more than two seconds old; otherwise only with a policy of 0.
 */
VLK_EXPORT bool VNCEncodeManager_TryBlitSearch(int8_t policySeconds, uint8_t useKeyboardTime,
                                               double now);

/* The number of display sessions in the process. */
VLK_EXPORT void VNCEncodeManager_AddVNCSession(void);
VLK_EXPORT void VNCEncodeManager_RemoveVNCSession(void);
VLK_EXPORT int32_t VNCEncodeManager_NrSessions(void);

VLK_EXTERN_C_END
