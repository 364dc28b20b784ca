// The display server's reference-counted off-screen GLX contexts.

#include "vncServerLinuxGL.h"
#include "vncServerLinuxGLInt.h"
#include "vncServerLinuxInt.h"

#include "config.h"
#include "log.h"
#include "panic.h"

#include <GL/glx.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

struct VNCServerLinuxGLCtx {
   Display *display = nullptr;
   Pixmap pixmap = 0;
   GLXContext context = nullptr;
   GLXPixmap glxPixmap = 0;
   GLXFBConfig fbConfig = nullptr;
   VNCServerLinuxGLCtx *parent = nullptr;
   std::atomic<int32_t> refCount{1};
};

namespace {

// Creating and destroying contexts is serialised by a lock of its own: the GL driver sets up
// per-display state that it does not guard against concurrent first use. It is not the back end's
// lock, which a subscription holds while a capture thread makes its context.
std::recursive_mutex gGLLock;

// Frees what a context holds; the parent's reference goes with it.
void release(VNCServerLinuxGLCtx *ctx)
{
   if (ctx->display != nullptr) {
      glXMakeCurrent(ctx->display, None, nullptr);
      if (ctx->glxPixmap != 0) {
         glXDestroyPixmap(ctx->display, ctx->glxPixmap);
      }
      if (ctx->context != nullptr) {
         glXDestroyContext(ctx->display, ctx->context);
      }
      if (ctx->pixmap != 0) {
         XFreePixmap(ctx->display, ctx->pixmap);
      }
      XCloseDisplay(ctx->display);
   }
   VNCServerLinuxGLCtx *parent = ctx->parent;
   delete ctx;
   VNCServerLinux_DestroyGLCtx(&parent);
}

} // namespace

void VNCServerLinux_LockGL(void)
{
   gGLLock.lock();
}

void VNCServerLinux_UnlockGL(void)
{
   gGLLock.unlock();
}

VNCServerLinuxGLCtx *VNCServerLinux_NewGLCtx(VNCServerLinuxGLCtx *parent)
{
   auto *ctx = new (std::nothrow) VNCServerLinuxGLCtx();
   if (ctx == nullptr) {
      return nullptr;
   }
   if (parent != nullptr) {
      ctx->parent = VNCServerLinux_RefCountGL(parent);
   }
   char *name = Config_GetString(nullptr, "mks.x.displayStringOverride");
   ctx->display = XOpenDisplay(name);
   free(name);
   if (ctx->display == nullptr) {
      Panic("Cannot open display!\n");
   }
   VNCServerLinuxInstallErrorHandlers(ctx->display);
   const int screen = DefaultScreen(ctx->display);
   const int attributes[] = {GLX_DRAWABLE_TYPE,
                             GLX_PIXMAP_BIT,
                             GLX_BIND_TO_TEXTURE_RGBA_EXT,
                             True,
                             GLX_BIND_TO_TEXTURE_TARGETS_EXT,
                             GLX_TEXTURE_2D_BIT_EXT,
                             None};
   int count = 0;
   GLXFBConfig *configs = glXChooseFBConfig(ctx->display, screen, attributes, &count);
   if (configs == nullptr || count < 1) {
      Warning("Unable to find FB configs\n");
      if (configs != nullptr) {
         XFree(configs);
      }
      release(ctx);
      return nullptr;
   }
   ctx->fbConfig = configs[0];
   XFree(configs);
   ctx->context = glXCreateNewContext(ctx->display, ctx->fbConfig, GLX_RGBA_TYPE,
                                      parent != nullptr ? parent->context : nullptr, True);
   if (ctx->context == nullptr) {
      Warning("Unable to create GL context\n");
      release(ctx);
      return nullptr;
   }
   ctx->pixmap = XCreatePixmap(ctx->display, RootWindow(ctx->display, screen), 1, 1,
                               static_cast<unsigned>(DefaultDepth(ctx->display, screen)));
   if (ctx->pixmap == 0) {
      Warning("Unable to create pixmap\n");
      release(ctx);
      return nullptr;
   }
   ctx->glxPixmap = glXCreatePixmap(ctx->display, ctx->fbConfig, ctx->pixmap, nullptr);
   if (ctx->glxPixmap == 0) {
      Warning("Unable to create GLX pixmap\n");
      release(ctx);
      return nullptr;
   }
   XSync(ctx->display, False);
   return ctx;
}

VNCServerLinuxGLCtx *VNCServerLinux_RefCountGL(VNCServerLinuxGLCtx *ctx)
{
   if (ctx != nullptr) {
      ctx->refCount.fetch_add(1, std::memory_order_relaxed);
   }
   return ctx;
}

bool VNCServerLinux_MakeGLCurrent(VNCServerLinuxGLCtx *ctx, bool on)
{
   if (ctx == nullptr) {
      return false;
   }
   if (on) {
      return glXMakeCurrent(ctx->display, ctx->glxPixmap, ctx->context) == True;
   }
   return glXMakeCurrent(ctx->display, None, nullptr) == True;
}

void VNCServerLinux_DestroyGLCtx(VNCServerLinuxGLCtx **ctx)
{
   if (ctx == nullptr || *ctx == nullptr) {
      return;
   }
   VNCServerLinuxGLCtx *c = *ctx;
   *ctx = nullptr;
   if (c->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      release(c);
   }
}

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
   return ctx != nullptr ? ctx->refCount.load() : 0;
}
