// Apple Desktop Bus key codes: one table of the HID usage each ADB key of an ANSI keyboard sends;
// VScan codes come through the HID table, and ISO keyboards swap two keys.

#include "keyboardMapping.h"

namespace {

constexpr uint32_t key(uint32_t usage)
{
   return KEYBOARD_MAPPING_HID(KEYBOARD_MAPPING_PAGE_KEYBOARD, usage);
}

constexpr uint32_t consumer(uint32_t usage)
{
   return KEYBOARD_MAPPING_HID(KEYBOARD_MAPPING_PAGE_CONSUMER, usage);
}

constexpr size_t kAdbCodes = 128;
constexpr uint8_t kIsoSection = 0x0A; // beside left Shift on ANSI, left of 1 on ISO
constexpr uint8_t kGrave = 0x32;

// Index: ADB key code; 0: no key (0x34 and 0x3F, the PowerBook Enter and Fn keys, have no usage
// of their own; 0x7F is the power key of the bus).
// clang-format off
constexpr uint32_t kAdbToHid[] = {
    /* 00 */ key(0x04), key(0x16), key(0x07), key(0x09), key(0x0B), key(0x0A), key(0x1D), key(0x1B),
    /* 08 */ key(0x06), key(0x19), key(0x64), key(0x05), key(0x14), key(0x1A), key(0x08), key(0x15),
    /* 10 */ key(0x1C), key(0x17), key(0x1E), key(0x1F), key(0x20), key(0x21), key(0x23), key(0x22),
    /* 18 */ key(0x2E), key(0x26), key(0x24), key(0x2D), key(0x25), key(0x27), key(0x30), key(0x12),
    /* 20 */ key(0x18), key(0x2F), key(0x0C), key(0x13), key(0x28), key(0x0F), key(0x0D), key(0x34),
    /* 28 */ key(0x0E), key(0x33), key(0x31), key(0x36), key(0x38), key(0x11), key(0x10), key(0x37),
    /* 30 */ key(0x2B), key(0x2C), key(0x35), key(0x2A), 0, key(0x29), key(0xE7), key(0xE3),
    /* 38 */ key(0xE1), key(0x39), key(0xE2), key(0xE0), key(0xE5), key(0xE6), key(0xE4), 0,
    /* 40 */ key(0x6C), key(0x63), 0, key(0x55), 0, key(0x57), 0, key(0x53),
    /* 48 */ consumer(0xE9), consumer(0xEA), consumer(0xE2), key(0x54),
    /* 4C */ key(0x58), 0, key(0x56), key(0x6D),
    /* 50 */ key(0x6E), key(0x67), key(0x62), key(0x59), key(0x5A), key(0x5B), key(0x5C), key(0x5D),
    /* 58 */ key(0x5E), key(0x5F), key(0x6F), key(0x60), key(0x61), key(0x89), key(0x87), key(0x85),
    /* 60 */ key(0x3E), key(0x3F), key(0x40), key(0x3C), key(0x41), key(0x42), key(0x91), key(0x44),
    /* 68 */ key(0x90), key(0x68), key(0x6B), key(0x69), 0, key(0x43), key(0x65), key(0x45),
    /* 70 */ 0, key(0x6A), key(0x49), key(0x4A), key(0x4B), key(0x4C), key(0x3D), key(0x4D),
    /* 78 */ key(0x3B), key(0x4E), key(0x3A), key(0x50), key(0x4F), key(0x51), key(0x52), 0,
};
// clang-format on
static_assert(VLK_ARRAYSIZE(kAdbToHid) == kAdbCodes, "one entry per ADB key code");

uint8_t onLayout(uint8_t adb, KeyboardMappingADBLayout layout)
{
   if (layout == KEYBOARD_MAPPING_ADB_ISO) {
      if (adb == kIsoSection) {
         return kGrave;
      }
      if (adb == kGrave) {
         return kIsoSection;
      }
   }
   return adb;
}

} // namespace

uint32_t KeyboardMapping_ADBLayoutToHID(uint8_t adb, KeyboardMappingADBLayout layout)
{
   return adb < kAdbCodes ? kAdbToHid[onLayout(adb, layout)] : 0;
}

uint32_t KeyboardMapping_ADBToHID(uint8_t adb)
{
   return KeyboardMapping_ADBLayoutToHID(adb, KEYBOARD_MAPPING_ADB_ANSI);
}

uint16_t KeyboardMapping_ADBLayoutToVScan(uint8_t adb, KeyboardMappingADBLayout layout)
{
   const uint32_t hid = KeyboardMapping_ADBLayoutToHID(adb, layout);
   return hid != 0 ? KeyboardMapping_HIDToVScan(hid) : 0;
}

uint16_t KeyboardMapping_ADBToVScan(uint8_t adb)
{
   return KeyboardMapping_ADBLayoutToVScan(adb, KEYBOARD_MAPPING_ADB_ANSI);
}

int KeyboardMapping_HIDToADB(uint32_t hid)
{
   if (hid == 0) {
      return -1;
   }
   for (size_t adb = 0; adb < kAdbCodes; adb++) {
      if (kAdbToHid[adb] == hid) {
         return static_cast<int>(adb);
      }
   }
   return -1;
}

int KeyboardMapping_VScanToADB(uint16_t vscan)
{
   return vscan != 0 ? KeyboardMapping_HIDToADB(KeyboardMapping_VScanToHID(vscan)) : -1;
}
