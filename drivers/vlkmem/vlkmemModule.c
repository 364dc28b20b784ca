/*
 * Module data, driver record, options and probe of the vlkmem video driver. The loader finds
 * vlkmemModuleData by the module's name; the version record carries the ABI of the SDK it was
 * built with.
 */
#include "vlkmem.h"
#include "vlkmemLimits.h"

#include <stdlib.h>

int vlkMemMaxX = VLKMEM_DEFAULT_MAX_DIMENSION;
int vlkMemMaxY = VLKMEM_DEFAULT_MAX_DIMENSION;

enum { VLKMEM_CHIP = 0 };

SymTabRec VLKMEMChipsets[] = {
    {VLKMEM_CHIP, "vlkmem"},
    {-1, NULL},
};

const OptionInfoRec VLKMEMOptions[VLKMEM_OPTION_ENTRIES] = {
    {OPTION_MAXX, "MaxX", OPTV_INTEGER, {0}, FALSE},
    {OPTION_MAXY, "MaxY", OPTV_INTEGER, {0}, FALSE},
    {-1, NULL, OPTV_NONE, {0}, FALSE},
};

static void VLKMEMIdentify(int flags)
{
   (void)flags;
}

static const OptionInfoRec *VLKMEMAvailableOptions(int chipid, int busid)
{
   (void)chipid;
   (void)busid;
   return VLKMEMOptions;
}

/* The driver needs neither I/O ports nor the console: the server then opens no VT. */
static Bool vlkmemDriverFunc(ScrnInfoPtr pScrn, xorgDriverFuncOp op, void *ptr)
{
   (void)pScrn;
   if (op == GET_REQUIRED_HW_INTERFACES) {
      *(xorgHWFlags *)ptr = HW_SKIP_CONSOLE;
      return TRUE;
   }
   return FALSE;
}

static DriverRec VLKMEM = {
    VLKMEM_VERSION,
    VLKMEM_DRIVER_NAME,
    VLKMEMIdentify,
    VLKMEMProbe,
    VLKMEMAvailableOptions,
    NULL,
    0,
    vlkmemDriverFunc,
    NULL,
    NULL,
    NULL,
};

/*
 * Reads one side limit from a device section. A value that is not a whole number in 256..32767
 * is reported and replaced by the default, so a typo can never leave an empty or wrapped range.
 */
static int vlkmemReadLimit(ScrnInfoPtr pScrn, XF86OptionPtr options, const char *name)
{
   const char *text = xf86FindOptionValue(options, name);
   if (text == NULL) {
      return VLKMEM_DEFAULT_MAX_DIMENSION;
   }
   xf86MarkOptionUsedByName(options, name);
   int value = 0;
   if (!VlkmemParseDimension(text, &value)) {
      xf86DrvMsg(pScrn->scrnIndex, X_WARNING,
                 "Option \"%s\" \"%.32s\" is not a whole number in %d..%d; using %d\n", name, text,
                 VLKMEM_MIN_DIMENSION, VLKMEM_MAX_DIMENSION, VLKMEM_DEFAULT_MAX_DIMENSION);
      return VLKMEM_DEFAULT_MAX_DIMENSION;
   }
   return value;
}

Bool VLKMEMProbe(DriverPtr drv, int flags)
{
   if (flags & PROBE_DETECT) {
      return FALSE;
   }
   GDevPtr *devSections = NULL;
   int numDevSections = xf86MatchDevice(VLKMEM_DRIVER_NAME, &devSections);
   if (numDevSections <= 0) {
      return FALSE;
   }
   Bool foundScreen = FALSE;
   for (int i = 0; i < numDevSections; i++) {
      int entityIndex = xf86ClaimNoSlot(drv, VLKMEM_CHIP, devSections[i], TRUE);
      ScrnInfoPtr pScrn = xf86AllocateScreen(drv, 0);
      if (pScrn == NULL) {
         continue;
      }
      xf86AddEntityToScreen(pScrn, entityIndex);
      pScrn->driverVersion = VLKMEM_VERSION;
      pScrn->driverName = VLKMEM_DRIVER_NAME;
      pScrn->name = VLKMEM_NAME;
      pScrn->Probe = VLKMEMProbe;
      pScrn->PreInit = VLKMEMPreInit;
      pScrn->ScreenInit = VLKMEMScreenInit;
      pScrn->SwitchMode = VLKMEMSwitchMode;
      pScrn->AdjustFrame = VLKMEMAdjustFrame;
      pScrn->EnterVT = VLKMEMEnterVT;
      pScrn->LeaveVT = VLKMEMLeaveVT;
      pScrn->FreeScreen = VLKMEMFreeScreen;
      pScrn->ValidMode = VLKMEMValidMode;
      vlkMemMaxX = vlkmemReadLimit(pScrn, devSections[i]->options, "MaxX");
      vlkMemMaxY = vlkmemReadLimit(pScrn, devSections[i]->options, "MaxY");
      foundScreen = TRUE;
   }
   free(devSections);
   return foundScreen;
}

static void *vlkmemSetup(void *module, void *opts, int *errmaj, int *errmin)
{
   static Bool setupDone = FALSE;
   (void)opts;
   (void)errmin;
   if (setupDone) {
      if (errmaj != NULL) {
         *errmaj = LDR_ONCEONLY;
      }
      return NULL;
   }
   setupDone = TRUE;
   xf86AddDriver(&VLKMEM, module, HaveDriverFuncs);
   return (void *)1;
}

static XF86ModuleVersionInfo vlkmemVersRec = {
    "vlkmem",
    MODULEVENDORSTRING,
    MODINFOSTRING1,
    MODINFOSTRING2,
    XORG_VERSION_CURRENT,
    0,
    0,
    1,
    ABI_CLASS_VIDEODRV,
    ABI_VIDEODRV_VERSION,
    MOD_CLASS_VIDEODRV,
    {0, 0, 0, 0},
};

_X_EXPORT XF86ModuleData vlkmemModuleData = {&vlkmemVersRec, vlkmemSetup, NULL};
