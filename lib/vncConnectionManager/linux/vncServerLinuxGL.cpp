// Reference-counted offscreen GLX contexts, each on its own X connection with a 1 x 1 pixmap as
// drawable, optionally sharing GL objects with a parent context.

#include "vncServerLinuxGL.h"
#include "vncServerLinuxGLInt.h"
#include "vncServerLinuxInt.h"

#include "config.h"
#include "log.h"
#include "panic.h"

#include <GL/glx.h>

#include <atomic>
#include <cstdlib>

struct VNCServerLinuxGLCtx {
   Display *display = nullptr;
   Pixmap pixmap = None;
   GLXContext context = nullptr;
   GLXPixmap glxPixmap = None;
   GLXFBConfig fbConfig = nullptr;
   VNCServerLinuxGLCtx *parent = nullptr;
   std::atomic<int32_t> refs{0};
};

namespace {

void release(VNCServerLinuxGLCtx *ctx)
{
   if (ctx->display != nullptr) {
      glXMakeContextCurrent(ctx->display, None, None, nullptr);
      if (ctx->glxPixmap != None) {
         glXDestroyPixmap(ctx->display, ctx->glxPixmap);
      }
      if (ctx->context != nullptr) {
         glXDestroyContext(ctx->display, ctx->context);
      }
      if (ctx->pixmap != None) {
         XFreePixmap(ctx->display, ctx->pixmap);
      }
      XCloseDisplay(ctx->display);
   }
   VNCServerLinux_DestroyGLCtx(&ctx->parent);
   delete ctx;
}

} // namespace

extern "C" {

VNCServerLinuxGLCtx *VNCServerLinux_NewGLCtx(VNCServerLinuxGLCtx *parent)
{
   auto *ctx = new VNCServerLinuxGLCtx;
   if (parent != nullptr) {
      VNCServerLinux_RefCountGL(parent);
   }
   ctx->refs.store(1);
   ctx->parent = parent;

   char *name = Config_GetString(nullptr, "mks.x.displayStringOverride");
   ctx->display = XOpenDisplay(name);
   free(name);
   if (ctx->display == nullptr) {
      Panic("Cannot open display!\n");
   }
   VNCServerLinuxInstallErrorHandlers(ctx->display);

   Display *dpy = ctx->display;
   const int screen = DefaultScreen(dpy);
   static const int kAttributes[] = {GLX_DRAWABLE_TYPE,
                                     GLX_PIXMAP_BIT,
                                     GLX_BIND_TO_TEXTURE_RGBA_EXT,
                                     True,
                                     GLX_BIND_TO_TEXTURE_TARGETS_EXT,
                                     GLX_TEXTURE_2D_BIT_EXT,
                                     None};
   int count = 0;
   GLXFBConfig *configs = glXChooseFBConfig(dpy, screen, kAttributes, &count);
   if (configs == nullptr || count == 0) {
      Warning("Unable to find FB configs\n");
      if (configs != nullptr) {
         XFree(configs);
      }
      release(ctx);
      return nullptr;
   }
   ctx->fbConfig = configs[0];
   XFree(configs);
   ctx->context = glXCreateNewContext(dpy, ctx->fbConfig, GLX_RGBA_TYPE,
                                      parent != nullptr ? parent->context : nullptr, True);
   if (ctx->context == nullptr) {
      Warning("Unable to create GL context\n");
      release(ctx);
      return nullptr;
   }
   ctx->pixmap = XCreatePixmap(dpy, RootWindow(dpy, screen), 1, 1, DefaultDepth(dpy, screen));
   if (ctx->pixmap == None) {
      Warning("Unable to create pixmap\n");
      release(ctx);
      return nullptr;
   }
   ctx->glxPixmap = glXCreatePixmap(dpy, ctx->fbConfig, ctx->pixmap, nullptr);
   if (ctx->glxPixmap == None) {
      Warning("Unable to create GLX pixmap\n");
      release(ctx);
      return nullptr;
   }
   XSync(dpy, False);
   return ctx;
}

void VNCServerLinux_DestroyGLCtx(VNCServerLinuxGLCtx **ctx)
{
   if (ctx == nullptr || *ctx == nullptr) {
      return;
   }
   VNCServerLinuxGLCtx *c = *ctx;
   if (c->refs.fetch_sub(1) == 1) {
      *ctx = nullptr;
      release(c);
   }
}

VNCServerLinuxGLCtx *VNCServerLinux_RefCountGL(VNCServerLinuxGLCtx *ctx)
{
   if (ctx != nullptr) {
      ctx->refs.fetch_add(1);
   }
   return ctx;
}

bool VNCServerLinux_MakeGLCurrent(VNCServerLinuxGLCtx *ctx, bool on)
{
   if (ctx == nullptr) {
      return false;
   }
   if (on) {
      return glXMakeContextCurrent(ctx->display, ctx->glxPixmap, ctx->glxPixmap, ctx->context);
   }
   return glXMakeContextCurrent(ctx->display, None, None, nullptr);
}

void VNCServerLinux_LockGL(void)
{
   if (vncServerLinuxDisplayOpen.load()) {
      VNCServerLinuxLock();
   }
}

void VNCServerLinux_UnlockGL(void)
{
   if (vncServerLinuxDisplayOpen.load()) {
      VNCServerLinuxUnlock();
   }
}

} // extern "C"

void *VNCServerLinuxGLCtxContext(VNCServerLinuxGLCtx *ctx)
{
   return ctx != nullptr ? static_cast<void *>(ctx->context) : nullptr;
}

void *VNCServerLinuxGLCtxFBConfig(VNCServerLinuxGLCtx *ctx)
{
   return ctx != nullptr ? static_cast<void *>(ctx->fbConfig) : nullptr;
}

int32_t VNCServerLinuxGLCtxRefs(VNCServerLinuxGLCtx *ctx)
{
   return ctx != nullptr ? ctx->refs.load() : 0;
}
