/*
 * VNCKeyMap: the bridge between X keysyms and virtual scan codes (VScan: the PC key's scan code of
 * set 1, keys sent with the 0xE0 prefix written as 0x100 + code, Pause as 0x100). The default map
 * is the US 104-key layout: keysym -> VScan for every character a key types (shifted ones too),
 * and VScan -> keysym unshifted (base) and shifted (for keys whose shifted symbol differs).
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCKeyMap VNCKeyMap;

/* A new map with the built-in US tables; null only when memory cannot be had. */
VLK_EXPORT VNCKeyMap *VNCKeyMap_LoadDefault(void);
/*
 * A map whose keysym -> VScan pairs come from a dictionary file, one "keysym = VScan" line a
 * pair, both numbers with C base prefixes (0x, 0). A pair with a zero, negative, out-of-range or
 * non-numeric side is logged and kept with 0 for that side. The map has no VScan -> keysym side.
 * Null when the file cannot be read as a dictionary.
 */
VLK_EXPORT VNCKeyMap *VNCKeyMap_Load(const char *path);
/* Frees the map; null is ignored. */
VLK_EXPORT void VNCKeyMap_Free(VNCKeyMap *map);
/* The VScan of the key that types keysym; 0 when none does. */
VLK_EXPORT uint16_t VNCKeyMap_VNCKeySymToVScan(const VNCKeyMap *map, uint32_t keysym);
/*
 * The keysym of a key: with `shifted` its shifted symbol when it has one of its own, else (and
 * without `shifted`) its base symbol; 0 for an unknown code, and for every code of a map read by
 * VNCKeyMap_Load (logged once per process).
 */
VLK_EXPORT uint32_t VNCKeyMap_VScanToVNCKeySym(const VNCKeyMap *map, uint16_t scanCode,
                                               bool shifted);

VLK_EXTERN_C_END
