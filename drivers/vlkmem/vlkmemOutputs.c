/*
 * CRTCs, outputs and screen resizing of the vlkmem driver. Nothing is programmed: a CRTC only
 * records its mode and position, every output is connected, and a resize swaps the root pixmap's
 * storage for a new zeroed framebuffer.
 */
#include "vlkmem.h"
#include "vlkmemLimits.h"

#include <stdio.h>
#include <stdlib.h>

#include <randrstr.h>

void *vlkmemAllocFramebuffer(ScrnInfoPtr pScrn, int width, int height, size_t *pitchBytes)
{
   size_t pitch = 0;
   size_t total = 0;
   if (!VlkmemFramebufferLayout(width, height, pScrn->bitsPerPixel, &pitch, &total)) {
      xf86DrvMsg(pScrn->scrnIndex, X_WARNING,
                 "Framebuffer of %dx%d at %d bpp refused: sides must be 1..%d and the size at "
                 "most %zu bytes\n",
                 width, height, pScrn->bitsPerPixel, VLKMEM_MAX_DIMENSION,
                 (size_t)VLKMEM_MAX_FRAMEBUFFER_BYTES);
      return NULL;
   }
   void *fb = calloc(1, total);
   if (fb == NULL) {
      xf86DrvMsg(pScrn->scrnIndex, X_ERROR, "Out of memory for a %dx%d framebuffer (%zu bytes)\n",
                 width, height, total);
      return NULL;
   }
   *pitchBytes = pitch;
   return fb;
}

static void vlkmem_crtc_dpms(xf86CrtcPtr crtc, int mode)
{
   (void)crtc;
   (void)mode;
}

static Bool vlkmem_crtc_set_mode_major(xf86CrtcPtr crtc, DisplayModePtr mode, Rotation rotation,
                                       int x, int y)
{
   crtc->rotation = rotation;
   crtc->mode = *mode;
   crtc->x = x;
   crtc->y = y;
   return TRUE;
}

static const xf86CrtcFuncsRec vlkmemCrtcFuncs = {
    .dpms = vlkmem_crtc_dpms,
    .set_mode_major = vlkmem_crtc_set_mode_major,
};

static void vlkmem_output_dpms(xf86OutputPtr output, int mode)
{
   (void)output;
   (void)mode;
}

static int vlkmem_output_mode_valid(xf86OutputPtr output, DisplayModePtr mode)
{
   (void)output;
   if (mode->HDisplay <= 0 || mode->VDisplay <= 0 || mode->HDisplay > vlkMemMaxX ||
       mode->VDisplay > vlkMemMaxY) {
      return MODE_MEM;
   }
   return MODE_OK;
}

static xf86OutputStatus vlkmem_output_detect(xf86OutputPtr output)
{
   (void)output;
   return XF86OutputStatusConnected;
}

/* No modes of its own: the configured and the server's default modes apply. */
static DisplayModePtr vlkmem_output_get_modes(xf86OutputPtr output)
{
   (void)output;
   return NULL;
}

static const xf86OutputFuncsRec vlkmemOutputFuncs = {
    .dpms = vlkmem_output_dpms,
    .mode_valid = vlkmem_output_mode_valid,
    .detect = vlkmem_output_detect,
    .get_modes = vlkmem_output_get_modes,
};

/*
 * Replaces the framebuffer by a zeroed one of width x height. The new storage is allocated before
 * the old one is released; on any failure the screen keeps its old size and framebuffer.
 */
static Bool vlkmem_xf86crtc_resize(ScrnInfoPtr pScrn, int width, int height)
{
   if (width <= 0 || height <= 0 || width > vlkMemMaxX || height > vlkMemMaxY) {
      xf86DrvMsg(pScrn->scrnIndex, X_WARNING,
                 "Screen resize to %dx%d refused: outside 1x1 .. %dx%d\n", width, height,
                 vlkMemMaxX, vlkMemMaxY);
      return FALSE;
   }
   ScreenPtr pScreen = xf86ScrnToScreen(pScrn);
   PixmapPtr rootPixmap = pScreen != NULL ? pScreen->GetScreenPixmap(pScreen) : NULL;
   if (rootPixmap == NULL) {
      xf86DrvMsg(pScrn->scrnIndex, X_WARNING,
                 "Screen resize to %dx%d refused: the screen has no framebuffer yet\n", width,
                 height);
      return FALSE;
   }
   void *oldFb = rootPixmap->devPrivate.ptr;
   size_t pitch = 0;
   void *newFb = vlkmemAllocFramebuffer(pScrn, width, height, &pitch);
   if (newFb == NULL) {
      return FALSE;
   }
   int oldWidth = pScrn->virtualX;
   int oldHeight = pScrn->virtualY;
   pScrn->virtualX = width;
   pScrn->virtualY = height;
   if (!pScreen->ModifyPixmapHeader(rootPixmap, width, height, -1, -1, (int)pitch, newFb)) {
      xf86DrvMsg(pScrn->scrnIndex, X_WARNING,
                 "Screen resize to %dx%d failed: the root pixmap kept its storage\n", width,
                 height);
      pScrn->virtualX = oldWidth;
      pScrn->virtualY = oldHeight;
      free(newFb);
      return FALSE;
   }
   free(oldFb);
   pScrn->displayWidth = rootPixmap->devKind / (pScrn->bitsPerPixel / 8);
   return TRUE;
}

static const xf86CrtcConfigFuncsRec vlkmemCrtcConfigFuncs = {
    .resize = vlkmem_xf86crtc_resize,
};

Bool vlkmemCreateOutputs(ScrnInfoPtr pScrn)
{
   xf86CrtcConfigInit(pScrn, &vlkmemCrtcConfigFuncs);
   xf86CrtcSetSizeRange(pScrn, VLKMEM_MIN_DIMENSION, VLKMEM_MIN_DIMENSION, vlkMemMaxX, vlkMemMaxY);
   for (int n = 1; n <= VLKMEM_OUTPUT_COUNT; n++) {
      if (xf86CrtcCreate(pScrn, &vlkmemCrtcFuncs) == NULL) {
         return FALSE;
      }
      char name[16];
      snprintf(name, sizeof name, "Virtual%d", n);
      xf86OutputPtr output = xf86OutputCreate(pScrn, &vlkmemOutputFuncs, name);
      if (output == NULL) {
         return FALSE;
      }
      /* Any output can use any CRTC. */
      output->possible_crtcs = 0x7f;
   }
   return TRUE;
}
