/*
 * GPU capture of the X11 back end (capture type 1): NVIDIA's frame-buffer capture library loaded
 * at run time, and one capture thread "nvfbc-cap-<screen>" per screen that captures the screen's
 * RandR output into GL textures and turns the library's difference map into a dirty mask.
 *
 * A session record lives from VNCServerLinuxNvFBC_Start until the poll-thread callback queued by
 * VNCServerLinuxNvFBC_Stop has joined its thread. Its dirty mask and texture index are touched
 * under the back-end lock; its stop flag is atomic. A process-wide counter of live records and
 * threads keeps the library loaded while any exists.
 */
#pragma once

#include "vncBitmask.h"

#include <cstdint>

struct VNCServerLinuxNvFBC;

/* Opens "libnvidia-fbc.so.1" and resolves its entry; false (with a warning) when unavailable. */
bool VNCServerLinuxNvFBC_Load();
/* Closes the library unless sessions still count (then it warns and keeps it). */
void VNCServerLinuxNvFBC_Unload();
/* Starts screen's capture thread at rate frames per second; the record once the thread reports a
 * working capture session, else null (the record already stopped). */
VNCServerLinuxNvFBC *VNCServerLinuxNvFBC_Start(int32_t screen, double rate);
/* Asks the thread to stop; the join and the free run later on the poll thread. */
void VNCServerLinuxNvFBC_Stop(VNCServerLinuxNvFBC *session);
/* Lock held: a session for every screen into the back-end state; false (none kept) when the
 * library is not loaded or one start fails. */
bool VNCServerLinuxNvFBCStartAll();
/* The session's dirty mask (lock held); null for a null session or after its thread ended. */
VNCBitmask *VNCServerLinuxNvFBC_GetDirtyMask(VNCServerLinuxNvFBC *session);
/* Lock held: where the newest frame's texture name is, its target, and the session's GL context
 * with one more reference for the caller (given back by VNCServerLinuxNvFBC_ReleaseTextures). */
void VNCServerLinuxNvFBC_GetTextures(VNCServerLinuxNvFBC *session, void **pixels, uint32_t *target,
                                     void **context);
void VNCServerLinuxNvFBC_ReleaseTextures(VNCServerLinuxNvFBC *session);
/* Live records and capture threads. */
int32_t VNCServerLinuxNvFBC_LiveCount();
