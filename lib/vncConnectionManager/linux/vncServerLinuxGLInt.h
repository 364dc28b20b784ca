/*
 * What the X11 back end's GPU capture reads of a GL context: its GLX context and frame-buffer
 * configuration, handed to the capture library, which then renders into textures of that context.
 */
#pragma once

#include "vncServerLinuxGL.h"

/* The GLXContext and GLXFBConfig of ctx (null for a null ctx). */
void *VNCServerLinuxGLCtxContext(VNCServerLinuxGLCtx *ctx);
void *VNCServerLinuxGLCtxFBConfig(VNCServerLinuxGLCtx *ctx);
/* The current reference count of ctx (0 for null). */
int32_t VNCServerLinuxGLCtxRefs(VNCServerLinuxGLCtx *ctx);
