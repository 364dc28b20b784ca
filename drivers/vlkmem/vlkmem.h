/*
 * Internal declarations of the vlkmem video driver: a screen whose framebuffer is process memory
 * drawn by the server's fb layer, with four always-connected virtual outputs "Virtual1" to
 * "Virtual4". Only the module data (vlkmemModule.c) leaves the shared object.
 */
#ifndef VLKMEM_H
#define VLKMEM_H

#include <xorg-server.h>

#include <xf86.h>
#include <xf86Crtc.h>
#include <xf86Opt.h>

#define VLKMEM_VERSION 1000
#define VLKMEM_NAME "VLKMEM"
#define VLKMEM_DRIVER_NAME "vlkmem"
#define VLKMEM_OUTPUT_COUNT 4

/* Indices into VLKMEMOptions. */
typedef enum {
   OPTION_MAXX = 0,
   OPTION_MAXY = 1,
} VLKMEMOpts;

/* Per-screen record, zero-filled at creation, kept in ScrnInfoRec.driverPrivate. */
typedef struct {
   /* The screen's own copy of VLKMEMOptions, filled by the option parser. */
   OptionInfoPtr Options;
   /* The screen procedures this driver wrapped. */
   CloseScreenProcPtr CloseScreen;
   CreateWindowProcPtr CreateWindow;
   /* Set once the root-window property was attempted in this server generation. */
   int prop;
} vlkmemRec, *VLKMEMPtr;

/* Largest screen sides, read from the device section by VLKMEMProbe. */
extern int vlkMemMaxX;
extern int vlkMemMaxY;
/* Bits per pixel the server uses for depth 24 (asked once in pre-init). */
extern int pix24bpp;
/* Screen information of the screen set up last; the driver serves one screen. */
extern ScrnInfoPtr VLKMEMScrn;
/* Driver options: "MaxX" and "MaxY", integers, unset by default, then the end marker. */
#define VLKMEM_OPTION_ENTRIES 3
extern const OptionInfoRec VLKMEMOptions[VLKMEM_OPTION_ENTRIES];
/* The one chipset "vlkmem", then the end marker. */
extern SymTabRec VLKMEMChipsets[];

/* Probe: claims every "vlkmem" device section and fills a screen per section. */
Bool VLKMEMProbe(DriverPtr drv, int flags);

/* Pre-init: depth 24 only; creates the CRTC configuration, its four CRTCs and outputs and picks
 * the initial modes. False (with a log line where the cause is the configuration) on failure. */
Bool VLKMEMPreInit(ScrnInfoPtr pScrn, int flags);

/* Screen init: allocates the zeroed framebuffer and sets up fb, visuals, cursor, colormap and
 * RandR 1.2 through the CRTC layer. */
Bool VLKMEMScreenInit(ScreenPtr pScreen, int argc, char **argv);

/* Trivial screen entry points: no hardware to program. */
Bool VLKMEMSwitchMode(ScrnInfoPtr pScrn, DisplayModePtr mode);
void VLKMEMAdjustFrame(ScrnInfoPtr pScrn, int x, int y);
Bool VLKMEMEnterVT(ScrnInfoPtr pScrn);
void VLKMEMLeaveVT(ScrnInfoPtr pScrn);
ModeStatus VLKMEMValidMode(ScrnInfoPtr pScrn, DisplayModePtr mode, Bool verbose, int flags);
/* Frees the per-screen record and clears the slot. */
void VLKMEMFreeScreen(ScrnInfoPtr pScrn);

/* Creates the CRTC configuration with the size range 256 x 256 .. vlkMemMaxX x vlkMemMaxY and the
 * four CRTCs and outputs "Virtual1" .. "Virtual4". */
Bool vlkmemCreateOutputs(ScrnInfoPtr pScrn);

/* Allocates a zeroed framebuffer of width x height at the screen's bits per pixel; NULL (with a
 * log line naming the reason) when the size is refused or memory is short. */
void *vlkmemAllocFramebuffer(ScrnInfoPtr pScrn, int width, int height, size_t *pitchBytes);

#endif
