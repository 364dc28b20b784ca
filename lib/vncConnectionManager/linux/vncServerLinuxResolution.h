/*
 * The resolution back end of the X11 back end: how a layout reaches the X server. It keeps an X
 * connection of its own and chooses, at init, between RandR 1.2 outputs, the display driver's
 * "VELKOR_CTRL" extension with Xinerama, and the old RandR screen sizes. Every call is made on
 * the "vnc-x11" thread with the back-end lock held; a layout is changed with the server grabbed
 * by this connection, and every path ungrabs before it returns.
 */
#pragma once

#include "velkorCtrl.h"
#include "vncServerOS.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstddef>
#include <cstdint>

/*
 * Opens the connection (on displayName, null for the environment's) and finds what switching is
 * usable: *flags gets kVNCServerLinuxResolutionSwitch and kVNCServerLinuxTopologySwitch. True
 * when either is usable.
 */
bool ResolutionBackendInit(const char *displayName, uint32_t *flags);
/* Closes the connection. */
void ResolutionBackendCleanup();
/* One screen of width x height. */
bool ResolutionSetResolution(uint32_t width, uint32_t height, uint32_t dpi);
/* The whole layout; originIndex names the screen that becomes the primary one (-1 none). */
bool ResolutionSetTopology(uint32_t count, const VNCServerOSScreen *screens, int32_t originIndex);
/* The X server's current layout, at most 16 screens; false (and 0 screens) when unknown. */
bool ResolutionGetTopology(uint32_t *count, VNCServerOSScreen *screens);

/*
 * Where the display driver's module files are looked for (two paths; null restores the two
 * under /usr/X11R6).
 */
void ResolutionBackend_SetDriverModulePaths(const char *first, const char *second);

/*
 * Whether the driver module's bytes hold "Velkor Guest X Server" followed by a version of three
 * numbers (separated by '.', '-' or ' ') above 10.10.
 */
bool ResolutionDriverVersionUsable(const uint8_t *bytes, size_t length);

/*
 * Among the offered sizes, the largest by area that fits in width x height (ties keep the
 * first); -1 for none.
 */
int ResolutionChooseSize(const XRRScreenSize *sizes, int count, int width, int height);
