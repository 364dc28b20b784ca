/*
 * The display server's off-screen GLX contexts, shared by the NVIDIA capture, the hardware
 * encoders and the replay uploader. Each context has its own X display connection (the display
 * named by "mks.x.displayStringOverride", else the default one), a 1 x 1 pixmap with a GLX pixmap
 * as its drawable, and a reference count; a context created with a parent shares its GL objects
 * (textures) and holds one reference on the parent for its whole life.
 *
 * Callers bracket VNCServerLinux_NewGLCtx and VNCServerLinux_DestroyGLCtx with
 * VNCServerLinux_LockGL and VNCServerLinux_UnlockGL. Reference counts change atomically; a
 * context is current on at most one thread at a time.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCServerLinuxGLCtx VNCServerLinuxGLCtx;

/* Take and release the GL lock (recursive), which serialises creating and destroying contexts. */
void VNCServerLinux_LockGL(void);
void VNCServerLinux_UnlockGL(void);

/*
 * A new context sharing objects with parent (or with none), holding one reference; null after a
 * warning when no frame-buffer configuration, context or pixmap can be had. A display that cannot
 * be opened stops the process ("Cannot open display!").
 */
VNCServerLinuxGLCtx *VNCServerLinux_NewGLCtx(VNCServerLinuxGLCtx *parent);
/* One more reference; returns ctx. */
VNCServerLinuxGLCtx *VNCServerLinux_RefCountGL(VNCServerLinuxGLCtx *ctx);
/* on: makes ctx current on the calling thread; off: releases the thread's current context of
 * ctx's display. False for a null ctx or when GLX refuses. */
bool VNCServerLinux_MakeGLCurrent(VNCServerLinuxGLCtx *ctx, bool on);
/* Drops the reference held in *ctx and clears *ctx; the last one destroys the context and drops
 * its parent's reference. Null and a null context do nothing. */
void VNCServerLinux_DestroyGLCtx(VNCServerLinuxGLCtx **ctx);

VLK_EXTERN_C_END
