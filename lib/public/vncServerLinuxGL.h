/*
 * Offscreen GLX contexts of the X11 back end, shared by its GPU capture threads, the hardware
 * encoders and the replay uploader. Each context has its own X connection (the back end's display
 * name), a 1 x 1 pixmap as drawable and may share GL objects with a parent context. Contexts are
 * reference counted (atomically); a child holds one reference on its parent for its whole life.
 */
#pragma once

#include "vlkBase.h"

#include <stdbool.h>

VLK_EXTERN_C_BEGIN

typedef struct VNCServerLinuxGLCtx VNCServerLinuxGLCtx;

/*
 * A new context sharing GL objects with parent (or with none), one reference held by the caller;
 * null (everything released, the parent's reference given back) when GLX cannot make one. A
 * display that cannot be opened ends the process. Bracket with VNCServerLinux_LockGL/UnlockGL.
 */
VLK_EXPORT VNCServerLinuxGLCtx *VNCServerLinux_NewGLCtx(VNCServerLinuxGLCtx *parent);
/*
 * Gives back the reference held in *ctx; at the last one the context and its X connection are
 * destroyed (and the parent's reference given back) and *ctx becomes null. Null or *ctx null:
 * nothing.
 */
VLK_EXPORT void VNCServerLinux_DestroyGLCtx(VNCServerLinuxGLCtx **ctx);
/* Adds a reference; answers ctx. */
VLK_EXPORT VNCServerLinuxGLCtx *VNCServerLinux_RefCountGL(VNCServerLinuxGLCtx *ctx);
/*
 * on: makes ctx current on the calling thread with its pixmap as drawable; !on: releases the
 * current context of ctx's display. The GLX result; false for null.
 */
VLK_EXPORT bool VNCServerLinux_MakeGLCurrent(VNCServerLinuxGLCtx *ctx, bool on);
/* The back-end lock while the back end's display is open; nothing otherwise. */
VLK_EXPORT void VNCServerLinux_LockGL(void);
VLK_EXPORT void VNCServerLinux_UnlockGL(void);

VLK_EXTERN_C_END
