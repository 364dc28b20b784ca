/*
 * Scan-code tables between virtual scan codes (VScan, see vncKeyMap.h) and other key numberings:
 * USB HID usages, Apple Desktop Bus key codes, PC scan code set 2, byte streams of PC set-1 scan
 * codes, Windows virtual-key codes, and ASCII text as HID keys. The tables are constant; lookups
 * are safe from any thread. An unknown key gives 0 (or -1 where 0 is a valid key, as ADB's 'A').
 */
#pragma once

#include "vlkBase.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

VLK_EXTERN_C_BEGIN

/* A USB HID usage: the usage page in the low 16 bits, the usage in the high 16 bits. */
#define KEYBOARD_MAPPING_HID(page, usage) ((((uint32_t)(usage)) << 16) | (uint32_t)(page))
#define KEYBOARD_MAPPING_HID_PAGE(hid) ((hid)&0xffffu)
#define KEYBOARD_MAPPING_HID_USAGE(hid) ((hid) >> 16)
#define KEYBOARD_MAPPING_PAGE_DESKTOP 0x01u
#define KEYBOARD_MAPPING_PAGE_KEYBOARD 0x07u
#define KEYBOARD_MAPPING_PAGE_CONSUMER 0x0cu

/* Prepares the lookup tables (every lookup also does so on first use). */
VLK_EXPORT void KeyboardMapping_Init(void);
/* The VScan of a HID usage of the keyboard, consumer or generic desktop page; 0 when unknown. */
VLK_EXPORT uint16_t KeyboardMapping_HIDToVScan(uint32_t hid);
/*
 * The HID usage of a VScan; 0 when unknown. Keyboard keys come back on the keyboard page (0x2B on
 * usage 0x31, which it shares with the non-US '#' key 0x32), media and browser keys on the
 * consumer page, power, sleep and wake on the generic desktop page.
 */
VLK_EXPORT uint32_t KeyboardMapping_VScanToHID(uint16_t vscan);

/* How an ADB keyboard numbers the two keys that ISO and ANSI layouts swap (0x0A and 0x32). */
typedef enum KeyboardMappingADBLayout {
   KEYBOARD_MAPPING_ADB_ANSI = 0,
   KEYBOARD_MAPPING_ADB_ISO = 1,
   KEYBOARD_MAPPING_ADB_JIS = 2,
} KeyboardMappingADBLayout;

/* ADB key codes 0 to 126 of an ANSI keyboard to VScan; 0 when unknown or out of range. */
VLK_EXPORT uint16_t KeyboardMapping_ADBToVScan(uint8_t adb);
/* As KeyboardMapping_ADBToVScan for a keyboard of the given layout. */
VLK_EXPORT uint16_t KeyboardMapping_ADBLayoutToVScan(uint8_t adb, KeyboardMappingADBLayout layout);
/* The ADB key code (ANSI) of a VScan; -1 when no ADB key has it. */
VLK_EXPORT int KeyboardMapping_VScanToADB(uint16_t vscan);
/* ADB key code (ANSI) to HID usage; 0 when unknown. */
VLK_EXPORT uint32_t KeyboardMapping_ADBToHID(uint8_t adb);
/* As KeyboardMapping_ADBToHID for a keyboard of the given layout. */
VLK_EXPORT uint32_t KeyboardMapping_ADBLayoutToHID(uint8_t adb, KeyboardMappingADBLayout layout);
/* The ADB key code (ANSI) of a HID usage; -1 when no ADB key has it. */
VLK_EXPORT int KeyboardMapping_HIDToADB(uint32_t hid);

/*
 * The PC scan code set 2 make code of VScan 0 to 349: one byte, 0xE0xx for keys sent with the
 * 0xE0 prefix, 0xE114 for Pause (the start of its 0xE1 sequence); 0 when none.
 */
VLK_EXPORT uint16_t KeyboardMapping_VScanToKScan(uint16_t vscan);

/* One key event of a scan-code stream. */
typedef struct KeyboardMappingKeyEvent {
   uint16_t vscan;
   bool down;
} KeyboardMappingKeyEvent;

/* What a set-1 stream decoder holds between calls; all zero is the start of a stream. */
typedef struct KeyboardMappingPS2State {
   uint8_t prefix;     /* 0, 0xE0 or 0xE1 */
   uint8_t pauseCount; /* bytes of the 0xE1 sequence seen after the prefix */
   uint8_t pauseFirst; /* the first of them */
} KeyboardMappingPS2State;

/*
 * Decodes set-1 scan-code bytes into key events: a byte is a key's make code, or its break code
 * with bit 7 set; 0xE0 before it makes the key 0x100 + code; 0xE1 1D 45 is Pause down, 0xE1 9D
 * C5 Pause up. The fake shifts that keyboards wrap around some 0xE0 keys (0xE0 2A, 0xE0 36 and
 * their breaks) and code 0 give no event. A sequence may be split anywhere between calls; a byte
 * that breaks an 0xE1 sequence drops it and is read afresh. Writes at most maxEvents events and
 * stops there; *consumed tells how many bytes were read. Returns the number of events.
 */
VLK_EXPORT size_t KeyboardMapping_PS2ToVScan(KeyboardMappingPS2State *state, const uint8_t *bytes,
                                             size_t length, KeyboardMappingKeyEvent *events,
                                             size_t maxEvents, size_t *consumed);

/* The VScan of a Windows virtual-key code; 0 when unknown. */
VLK_EXPORT uint16_t KeyboardMapping_VKeyToVScan(uint32_t vkey);
/* The Windows virtual-key code of a VScan (keypad Enter 0x11C gives 13, as Return); 0 if none. */
VLK_EXPORT uint32_t KeyboardMapping_VScanToVKey(uint16_t vscan);

/* There are no key names: calling it ends the process (NOT_IMPLEMENTED). */
VLK_EXPORT const char *KeyboardMapping_GetVScanName(uint16_t vscan);
/* A self-test hook that checks nothing. */
VLK_EXPORT void KeyTest_Test(void);

/* Prepares the text table (TextMapping_ASCIIToHID also does so on first use). */
VLK_EXPORT void TextMapping_Init(void);
/*
 * The keyboard-page HID usage that types an ASCII character on a US keyboard and whether it needs
 * Shift: letters, digits, the 32 punctuation characters, space, backspace, tab, newline, return
 * and escape. False (outputs untouched) for any other character.
 */
VLK_EXPORT bool TextMapping_ASCIIToHID(char c, uint32_t *hid, bool *shift);

VLK_EXTERN_C_END
