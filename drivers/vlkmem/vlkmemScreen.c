/*
 * Screen set-up of the vlkmem driver: pre-init picks depth, options, outputs and modes; screen
 * init puts fb on a zeroed framebuffer in process memory and marks the root window with
 * "VFB_IDENT".
 */
#include "vlkmem.h"

#include <stdlib.h>
#include <string.h>

#include <X11/Xatom.h>
#include <fb.h>
#include <micmap.h>
#include <mipointer.h>
#include <property.h>
#include <randrstr.h>

/* Brings a screen up in two stages and takes it down again. Pre-init creates the per-screen
   record, settles depth and options, then has the CRTC layer choose modes; screen init relies on
   those results to size the framebuffer and stack fb, cursor, colormap and RandR on it. The
   per-screen record links the stages: it holds the saved CloseScreen and CreateWindow procedures
   that the wrappers here call through. Once the screen is up, the root pixmap holds the current
   framebuffer pointer, and closing reads it from there. */
int pix24bpp = 0;
ScrnInfoPtr VLKMEMScrn = NULL;
static Atom VFB_PROP = None;

#define VLKMEMPTR(p) ((VLKMEMPtr)((p)->driverPrivate))

/* Does nothing when there is no record. Clearing the slot makes a second call harmless and lets a
   later pre-init allocate a new record. */
static void vlkmemFreeRec(ScrnInfoPtr pScrn)
{
   VLKMEMPtr pVlk = VLKMEMPTR(pScrn);
   if (pVlk != NULL) {
      free(pVlk->Options);
      free(pVlk);
      pScrn->driverPrivate = NULL;
   }
}

Bool VLKMEMPreInit(ScrnInfoPtr pScrn, int flags)
{
   if (pScrn->numEntities < 1) {
      return FALSE;
   }
   EntityInfoPtr pEnt = xf86GetEntityInfo(pScrn->entityList[0]);
   if (pEnt == NULL) {
      return FALSE;
   }
   /* The device pointer is copied out first because the entity info is only a temporary record,
      freed here; the section it points to stays. */
   GDevPtr device = pEnt->device;
   free(pEnt);
   /* A detection pass ends here, before anything is allocated for the screen. */
   if (flags & PROBE_DETECT) {
      return TRUE;
   }
   if (pScrn->driverPrivate == NULL) {
      pScrn->driverPrivate = calloc(1, sizeof(vlkmemRec));
      if (pScrn->driverPrivate == NULL) {
         return FALSE;
      }
   }
   VLKMEMPtr pVlk = VLKMEMPTR(pScrn);

   pScrn->chipset = VLKMEMChipsets[0].name;
   pScrn->monitor = pScrn->confScreen->monitor;

   if (!xf86SetDepthBpp(pScrn, 0, 0, 0, Support24bppFb | Support32bppFb)) {
      return FALSE;
   }
   if (pScrn->depth != 24) {
      xf86DrvMsg(pScrn->scrnIndex, X_ERROR, "Given depth (%d) is not supported by this driver\n",
                 pScrn->depth);
      return FALSE;
   }
   xf86PrintDepthBpp(pScrn);
   /* Zero means not asked yet, so the lookup is made once and later calls keep the value. */
   if (pix24bpp == 0) {
      pix24bpp = xf86GetBppFromDepth(pScrn, 24);
   }

   if (pScrn->depth > 8) {
      /* All-zero weights and masks leave the choice to the server's defaults for the depth. */
      rgb zeros = {0, 0, 0};
      if (!xf86SetWeight(pScrn, zeros, zeros)) {
         return FALSE;
      }
   }
   if (!xf86SetDefaultVisual(pScrn, -1)) {
      return FALSE;
   }

   xf86CollectOptions(pScrn, device != NULL ? device->options : NULL);
   /* The option parser writes its results into the table, so each screen needs its own writable
      copy of the constant one. */
   pVlk->Options = malloc(sizeof(VLKMEMOptions));
   if (pVlk->Options == NULL) {
      return FALSE;
   }
   memcpy(pVlk->Options, VLKMEMOptions, sizeof(VLKMEMOptions));
   xf86ProcessOptions(pScrn->scrnIndex, pScrn->options, pVlk->Options);

   /* The outputs must exist before the initial configuration, which picks modes for them. */
   if (!vlkmemCreateOutputs(pScrn)) {
      return FALSE;
   }
   /* Growing allowed: RandR may later make the screen larger than the initial modes. The
    * outcome is checked through the mode list below. */
   (void)xf86InitialConfiguration(pScrn, TRUE);

   if (pScrn->depth > 1) {
      Gamma zeros = {0.0, 0.0, 0.0};
      if (!xf86SetGamma(pScrn, zeros)) {
         return FALSE;
      }
   }
   if (pScrn->modes == NULL) {
      xf86DrvMsg(pScrn->scrnIndex, X_ERROR, "No valid modes found\n");
      vlkmemFreeRec(pScrn);
      return FALSE;
   }

   pScrn->currentMode = pScrn->modes;
   xf86CrtcConfigPtr config = XF86_CRTC_CONFIG_PTR(pScrn);
   /* Each CRTC starts with the same first mode at the origin, so they all cover the same area. The
      direct call is enough because setting a mode only records it. */
   for (int i = 0; i < config->num_crtc; i++) {
      xf86CrtcPtr crtc = config->crtc[i];
      crtc->funcs->set_mode_major(crtc, pScrn->currentMode, RR_Rotate_0, 0, 0);
   }

   /* The DPI must be set before the loop, which derives physical sizes from it. With 1920 pixels
      at 96 DPI, 1920 * 254 / 960 gives 508 mm. */
   xf86SetDpi(pScrn, 0, 0);
   for (int i = 0; i < config->num_output; i++) {
      xf86OutputPtr output = config->output[i];
      output->mm_width = pScrn->xDpi > 0 ? pScrn->virtualX * 254 / (pScrn->xDpi * 10) : 0;
      output->mm_height = pScrn->yDpi > 0 ? pScrn->virtualY * 254 / (pScrn->yDpi * 10) : 0;
   }

   /* Screen init calls into fb, so the module has to be loaded by now. */
   if (xf86LoadSubModule(pScrn, "fb") == NULL) {
      vlkmemFreeRec(pScrn);
      return FALSE;
   }
   pScrn->memPhysBase = 0;
   pScrn->fbOffset = 0;
   return TRUE;
}

Bool VLKMEMSwitchMode(ScrnInfoPtr pScrn, DisplayModePtr mode)
{
   (void)pScrn;
   (void)mode;
   return TRUE;
}

void VLKMEMAdjustFrame(ScrnInfoPtr pScrn, int x, int y)
{
   (void)pScrn;
   (void)x;
   (void)y;
}

Bool VLKMEMEnterVT(ScrnInfoPtr pScrn)
{
   (void)pScrn;
   return TRUE;
}

void VLKMEMLeaveVT(ScrnInfoPtr pScrn)
{
   (void)pScrn;
}

ModeStatus VLKMEMValidMode(ScrnInfoPtr pScrn, DisplayModePtr mode, Bool verbose, int flags)
{
   (void)pScrn;
   (void)mode;
   (void)verbose;
   (void)flags;
   /* Every mode passes here; the size limits are applied by the outputs' own mode check. */
   return MODE_OK;
}

void VLKMEMFreeScreen(ScrnInfoPtr pScrn)
{
   vlkmemFreeRec(pScrn);
}

static Bool VLKMEMSaveScreen(ScreenPtr pScreen, int mode)
{
   (void)pScreen;
   (void)mode;
   return TRUE;
}

/*
 * Frees the current framebuffer, whichever resize put it there. The wrapped procedures run first
 * and may still touch the root pixmap, so its storage is released only after them.
 */
static Bool VLKMEMCloseScreen(ScreenPtr pScreen)
{
   ScrnInfoPtr pScrn = xf86ScreenToScrn(pScreen);
   VLKMEMPtr pVlk = VLKMEMPTR(pScrn);
   /* The pointer is fetched before the wrapped procedures run, as they may destroy the pixmap that
      holds it. */
   PixmapPtr rootPixmap = pScreen->GetScreenPixmap(pScreen);
   void *fb = rootPixmap != NULL ? rootPixmap->devPrivate.ptr : NULL;
   pScrn->vtSema = FALSE;
   pScreen->CloseScreen = pVlk->CloseScreen;
   Bool ret = (*pScreen->CloseScreen)(pScreen);
   free(fb);
   return ret;
}

/*
 * Marks the root window, the first window of each server generation, with "VFB_IDENT" = "TRUE".
 * The atom is looked up again per generation because the atom table starts over at a reset.
 */
static void vlkmemMarkRootWindow(ScreenPtr pScreen, WindowPtr pWin)
{
   /* A window without a parent is the root itself; otherwise the screen's root is used. */
   WindowPtr root = pWin->parent == NULL ? pWin : pScreen->root;
   /* The lengths 9 here and 4 below count the characters without the terminating NUL. */
   VFB_PROP = MakeAtom("VFB_IDENT", 9, TRUE);
   if (VFB_PROP == BAD_RESOURCE || root == NULL ||
       dixChangeWindowProperty(serverClient, root, VFB_PROP, XA_STRING, 8, PropModeReplace, 4,
                               "TRUE", FALSE) != Success) {
      ErrorF("Could not set VFB root window property\n");
   }
}

static Bool VLKMEMCreateWindow(WindowPtr pWin)
{
   ScreenPtr pScreen = pWin->drawable.pScreen;
   VLKMEMPtr pVlk = VLKMEMPTR(xf86ScreenToScrn(pScreen));
   /* The saved procedure is put back for the call, then read again afterwards, so a replacement
      installed meanwhile is kept when this wrapper goes back on top. */
   pScreen->CreateWindow = pVlk->CreateWindow;
   Bool ret = (*pScreen->CreateWindow)(pWin);
   pVlk->CreateWindow = pScreen->CreateWindow;
   pScreen->CreateWindow = VLKMEMCreateWindow;
   if (ret && !pVlk->prop) {
      vlkmemMarkRootWindow(pScreen, pWin);
      /* Set even if marking failed, so the attempt and its log line are not repeated for later
         windows. */
      pVlk->prop = 1;
   }
   return ret;
}

Bool VLKMEMScreenInit(ScreenPtr pScreen, int argc, char **argv)
{
   (void)argc;
   (void)argv;
   ScrnInfoPtr pScrn = xf86ScreenToScrn(pScreen);
   VLKMEMPtr pVlk = VLKMEMPTR(pScrn);
   VLKMEMScrn = pScrn;
   /* Each generation gets a new root window to mark. */
   pVlk->prop = 0;

   size_t pitch = 0;
   void *fb = vlkmemAllocFramebuffer(pScrn, pScrn->virtualX, pScrn->virtualY, &pitch);
   if (fb == NULL) {
      return FALSE;
   }
   /* The visual types must be registered before fbScreenInit, which builds the screen's visuals
      from them. */
   miClearVisualTypes();
   if (!miSetVisualTypes(pScrn->depth, miGetDefaultVisualMask(pScrn->depth), pScrn->rgbBits,
                         pScrn->defaultVisual) ||
       !miSetPixmapDepths()) {
      free(fb);
      return FALSE;
   }
   /* Counted in pixels, not bytes; fb works out the row stride from it and the bits per pixel. */
   pScrn->displayWidth = pScrn->virtualX;
   if (!fbScreenInit(pScreen, fb, pScrn->virtualX, pScrn->virtualY, pScrn->xDpi, pScrn->yDpi,
                     pScrn->displayWidth, pScrn->bitsPerPixel)) {
      free(fb);
      return FALSE;
   }
   if (pScrn->depth > 8) {
      for (int i = 0; i < pScreen->numVisuals; i++) {
         VisualPtr visual = &pScreen->visuals[i];
         /* Matches TrueColor and DirectColor, which differ only in the DynamicClass bit: 4 | 1 and
            5 | 1 are both 5, while PseudoColor stays 3. */
         if ((visual->class | DynamicClass) == DirectColor) {
            visual->offsetRed = pScrn->offset.red;
            visual->offsetGreen = pScrn->offset.green;
            visual->offsetBlue = pScrn->offset.blue;
            visual->redMask = pScrn->mask.red;
            visual->greenMask = pScrn->mask.green;
            visual->blueMask = pScrn->mask.blue;
         }
      }
   }
   /* Runs after the mask loop because the picture formats are derived from the visuals' masks. */
   fbPictureInit(pScreen, NULL, 0);
   xf86SetBlackWhitePixels(pScreen);
   xf86SetBackingStore(pScreen);
   xf86SetSilkenMouse(pScreen);
   miDCInitialize(pScreen, xf86GetPointerScreenFuncs());
   if (!miCreateDefColormap(pScreen) || !xf86CrtcScreenInit(pScreen)) {
      free(fb);
      return FALSE;
   }

   pScreen->SaveScreen = VLKMEMSaveScreen;
   /* Wrapping comes last, so the saved procedures are those left by all the layers set up above. */
   pVlk->CloseScreen = pScreen->CloseScreen;
   pScreen->CloseScreen = VLKMEMCloseScreen;
   pVlk->CreateWindow = pScreen->CreateWindow;
   pScreen->CreateWindow = VLKMEMCreateWindow;

   /* Reported in the first generation only, so a server reset does not repeat the warnings. */
   if (serverGeneration == 1) {
      xf86ShowUnusedOptions(pScrn->scrnIndex, pScrn->options);
   }
   return TRUE;
}
