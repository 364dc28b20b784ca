/*
 * Screen layouts through RandR 1.2: every screen of a layout gets a connected output, a CRTC and
 * a mode of exactly its size ("vlk-autofit-WxH-R-OUTPUT", timed by CVT at 58 Hz, else 29 Hz),
 * rotated by 90 degrees for tall screens unless the outputs are named "Virtual<n>"; the root
 * window is sized to the layout (millimetres from the DPI) and one output becomes the primary.
 * Autofit modes that no output uses afterwards are destroyed; modes of other names are never
 * touched. The caller holds the server grab on display while a layout is set.
 */
#pragma once

#include "velkorCtrl.h"
#include "vncServerOS.h"

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>

/*
 * Sets the layout of count screens (their positions and sizes) on a root of totalWidth x
 * totalHeight; dpi 0 takes the screen's own. primary: the index of the screen whose output
 * becomes the primary one (-1 for none). True when the layout was set.
 */
bool RandR12_SetTopology(Display *display, int screen, Window root, uint32_t count,
                         const VelkorXineramaScreen *screens, uint32_t totalWidth,
                         uint32_t totalHeight, uint32_t dpi, int32_t primary);

/*
 * The layout the connected outputs show, in output order, up to 16, stopping at the first output
 * without an active CRTC; each with the screen's horizontal DPI. False only when the layout
 * cannot be read.
 */
bool RandR12_GetTopology(Display *display, int screen, Window root, uint32_t *count,
                         VNCServerOSScreen *screens);

/* Whether name is an autofit mode name ("vlk-autofit-%ux%u-%u-%s"), with its parts. */
bool RandR12ParseAutofitName(const char *name, uint32_t *width, uint32_t *height, uint32_t *rate,
                             char *output, size_t outputSize);

/* The name of the autofit mode for an output (whose name is cut at 56 characters). */
void RandR12AutofitName(char *out, size_t outSize, uint32_t width, uint32_t height, uint32_t rate,
                        const char *output);
