/* What XKeymap's tests reach below its public calls. */
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

/* The two built-in keycode tables (index X keycode, value VScan, 0 no key). */
const uint16_t *XKeymapEvdevTable();
const uint16_t *XKeymapXkbTable();

/*
 * The language of a keyboard from its keysyms: count keycodes of perKeycode columns each (column
 * 0 unshifted, column 1 shifted); "" when no detector answers.
 */
std::string XKeymapDetectLanguage(const KeySym *syms, int count, int perKeycode);

/* The language the last XKeymap_PowerOn detected or was given ("" for none). */
std::string XKeymapLanguage();
