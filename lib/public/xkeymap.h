/*
 * XKeymap: from virtual scan codes (VScan, see vncKeyMap.h) to the X server's keycodes. With a
 * keycode table (the default of the X11 back end) a VScan becomes the first keycode whose table
 * entry is that VScan; the table is the evdev one when the root property "_XKB_RULES_NAMES"
 * names "evdev", else the XFree86 (xkb) one. Without a keycode table ("xkeymap.noKeycodeMap")
 * the keyboard's language is detected from its keysyms and the language's keymap file is
 * loaded; scan codes then have no keycode. Calls are made with what serialises the display held.
 */
#pragma once

#include "vlkBase.h"

#include <X11/Xlib.h>

#include <stdbool.h>
#include <stdint.h>

VLK_EXTERN_C_BEGIN

/* Chooses the mode and loads its tables; false when a language-specific map was wanted but not
 * found. */
VLK_EXPORT bool XKeymap_PowerOn(bool useKeycodeMap, bool isXFree86, Display *display);
/* The keycode of vscan in keycode-table mode; -1 when there is none or no table is in use. */
VLK_EXPORT int XKeymap_VScanToKeycode(Display *display, uint16_t vscan);
/* The VScan of keycode (0x1FF unknown). */
VLK_EXPORT uint16_t XKeymap_KeycodeToVScan(Display *display, int keycode);

VLK_EXTERN_C_END
