// The scan-code tables: their sizes, round trips over every key they hold, agreement with the X
// keycode table and with the US key map, and the set-1 stream decoder split at every byte.

#include <gtest/gtest.h> // before X11's macros

#include "keyboardMapping.h"
#include "vncKeyMap.h"
#include "xkeymapInt.h"

#include <X11/keysym.h>

#include <memory>
#include <set>
#include <vector>

namespace {

// The usage pages that hold keys; the round-trip test sweeps each of them.
constexpr uint32_t kPages[] = {KEYBOARD_MAPPING_PAGE_KEYBOARD, KEYBOARD_MAPPING_PAGE_CONSUMER,
                               KEYBOARD_MAPPING_PAGE_DESKTOP};

// Packs page and usage into the single code the mapping functions take. Test tables pass the page
// as a plain number: 7 for the keyboard, 12 for consumer and 1 for desktop keys.
uint32_t hid(uint32_t page, uint32_t usage)
{
   return KEYBOARD_MAPPING_HID(page, usage);
}

TEST(KeyboardMappingTest, TablesHoldTheirNumberOfKeys)
{
   // Called in this test alone, so another test run on its own does its lookups without it.
   KeyboardMapping_Init();
   const struct {
      uint32_t page;
      int keys;
   } pages[] = {{KEYBOARD_MAPPING_PAGE_KEYBOARD, 143},
                {KEYBOARD_MAPPING_PAGE_CONSUMER, 18},
                {KEYBOARD_MAPPING_PAGE_DESKTOP, 3}};
   for (const auto &p : pages) {
      int keys = 0;
      // The counter is 32 bits wide because a 16-bit one would wrap after 0xFFFF and the loop
      // would not end.
      for (uint32_t usage = 0; usage <= 0xFFFF; usage++) {
         // Counts usages, not distinct scan codes, so two usages that share a code, as the
         // backslash keys do, count twice.
         keys += KeyboardMapping_HIDToVScan(hid(p.page, usage)) != 0;
      }
      EXPECT_EQ(keys, p.keys) << "page " << p.page;
   }
   int vkeyPairs = 0;
   // Scan codes run to 0x1FF: the low byte plus 0x100 for keys sent with an E0 prefix.
   for (uint16_t vscan = 0; vscan < 0x200; vscan++) {
      vkeyPairs += KeyboardMapping_VScanToVKey(vscan) != 0;
   }
   EXPECT_EQ(vkeyPairs, 139);
   EXPECT_EQ(KeyboardMapping_HIDToVScan(hid(0x09, 0x04)), 0) << "the button page has no keys";
}

TEST(KeyboardMappingTest, NamedKeysHaveTheirCodes)
{
   // Keypad Enter shows the pattern: its plain counterpart Return is 0x1C and it is 0x11C. Pause
   // stands apart at 0x100.
   const struct {
      uint32_t hid;
      uint16_t vscan;
   } cases[] = {
       {hid(7, 0x04), 0x1E},   {hid(7, 0x1E), 0x02},  {hid(7, 0x27), 0x0B},  {hid(7, 0x28), 0x1C},
       {hid(7, 0x44), 0x57},   {hid(7, 0x48), 0x100}, {hid(7, 0x58), 0x11C}, {hid(7, 0xE3), 0x15B},
       {hid(7, 0xE6), 0x138},  {hid(7, 0x64), 0x56},  {hid(7, 0x87), 0x73},  {hid(12, 0xE2), 0x120},
       {hid(12, 0xE9), 0x130}, {hid(1, 0x81), 0x15E}, {hid(1, 0x82), 0x15F}, {hid(1, 0x83), 0x163},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(KeyboardMapping_HIDToVScan(c.hid), c.vscan) << std::hex << c.hid;
   }
   // The two backslash keys share one scan code, which comes back as the US one.
   EXPECT_EQ(KeyboardMapping_HIDToVScan(hid(7, 0x32)), 0x2B);
   // Two usages lead to 0x2B but the reverse lookup can return only one, so 0x32 does not survive
   // a round trip.
   EXPECT_EQ(KeyboardMapping_VScanToHID(0x2B), hid(7, 0x31));
   EXPECT_EQ(KeyboardMapping_VScanToHID(0x15E), hid(1, 0x81));
   // Both an unassigned code within the range and one far beyond the table give 0.
   EXPECT_EQ(KeyboardMapping_VScanToHID(0x1FF), 0u);
   EXPECT_EQ(KeyboardMapping_VScanToHID(0xFFFF), 0u);
}

TEST(KeyboardMappingTest, HidAndScanCodesRoundTripOverTheWholeTables)
{
   for (uint32_t page : kPages) {
      for (uint32_t usage = 0; usage <= 0xFFFF; usage++) {
         const uint16_t vscan = KeyboardMapping_HIDToVScan(hid(page, usage));
         if (vscan == 0) {
            continue;
         }
         // The one exception of the sweep: usage 0x32 comes back as 0x31.
         const uint32_t back = page == KEYBOARD_MAPPING_PAGE_KEYBOARD && usage == 0x32
                                   ? hid(page, 0x31)
                                   : hid(page, usage);
         EXPECT_EQ(KeyboardMapping_VScanToHID(vscan), back) << std::hex << page << ":" << usage;
      }
   }
   // The other direction needs no exception, since each scan code has a single usage: 0x2B gives
   // 0x31, which gives 0x2B again.
   for (uint16_t vscan = 0; vscan < 0x200; vscan++) {
      const uint32_t h = KeyboardMapping_VScanToHID(vscan);
      if (h != 0) {
         EXPECT_EQ(KeyboardMapping_HIDToVScan(h), vscan) << std::hex << vscan;
      }
   }
}

TEST(KeyboardMappingTest, VirtualKeysRoundTripOverTheWholeTable)
{
   for (uint32_t vkey = 0; vkey < 0x100; vkey++) {
      const uint16_t vscan = KeyboardMapping_VKeyToVScan(vkey);
      // Zero means that the virtual key has no scan code, so there is nothing to reverse.
      if (vscan != 0) {
         EXPECT_EQ(KeyboardMapping_VScanToVKey(vscan), vkey) << std::hex << vkey;
      }
   }
   for (uint16_t vscan = 0; vscan < 0x200; vscan++) {
      const uint32_t vkey = KeyboardMapping_VScanToVKey(vscan);
      if (vkey != 0) {
         // Both Enter keys have virtual key 13, and the way back picks the main one, so 0x11C
         // returns as 0x1C.
         EXPECT_EQ(KeyboardMapping_VKeyToVScan(vkey), vscan == 0x11C ? 0x1C : vscan)
             << std::hex << vscan;
      }
   }
   EXPECT_EQ(KeyboardMapping_VScanToVKey(0x11C), 13u);
   EXPECT_EQ(KeyboardMapping_VKeyToVScan('A'), 0x1E);
   EXPECT_EQ(KeyboardMapping_VKeyToVScan(0xA3), 0x11D); // right Control
   EXPECT_EQ(KeyboardMapping_VKeyToVScan(0x13), 0x100); // Pause
}

// Every key the X server's evdev keycodes name is a key of the HID and virtual-key tables.
TEST(KeyboardMappingTest, EveryKeyOfTheEvdevKeycodeTableIsKnown)
{
   // Indexed by X keycode; a zero entry names no key.
   const uint16_t *evdev = XKeymapEvdevTable();
   for (int keycode = 0; keycode < 256; keycode++) {
      const uint16_t vscan = evdev[keycode];
      if (vscan == 0) {
         continue;
      }
      EXPECT_NE(KeyboardMapping_VScanToHID(vscan), 0u) << "keycode " << keycode;
      // 349 is the last code that has a set-2 equivalent, so higher ones such as power (0x15E) are
      // checked against the HID table only.
      if (vscan <= 349) {
         EXPECT_NE(KeyboardMapping_VScanToKScan(vscan), 0u) << "keycode " << keycode;
      }
   }
}

TEST(KeyboardMappingTest, AdbKeysOfBothLayouts)
{
   int keys = 0;
   for (int adb = 0; adb < 128; adb++) {
      const uint16_t vscan = KeyboardMapping_ADBToVScan(static_cast<uint8_t>(adb));
      if (vscan == 0) {
         continue;
      }
      keys++;
      // Each ADB code has to return through the scan code and, on the next line, through its HID
      // usage, so a mistake in either table shows. The JIS layout must agree with the default one
      // on every key.
      EXPECT_EQ(KeyboardMapping_VScanToADB(vscan), adb) << adb;
      EXPECT_EQ(KeyboardMapping_HIDToADB(KeyboardMapping_ADBToHID(static_cast<uint8_t>(adb))), adb);
      EXPECT_EQ(
          KeyboardMapping_ADBLayoutToVScan(static_cast<uint8_t>(adb), KEYBOARD_MAPPING_ADB_JIS),
          vscan);
   }
   // Keeps the loop from passing on an empty table, where each code would be skipped.
   EXPECT_GT(keys, 100);
   // The two layouts differ in codes 0x32 and 0x0A, which trade places: 0x32 is scan code 0x29 on
   // ANSI and 0x56 on ISO. Fn, unassigned codes and codes from 0x80 up give 0.
   const struct {
      uint8_t adb;
      KeyboardMappingADBLayout layout;
      uint16_t vscan;
   } cases[] = {
       {0x00, KEYBOARD_MAPPING_ADB_ANSI, 0x1E},  // A
       {0x24, KEYBOARD_MAPPING_ADB_ANSI, 0x1C},  // Return
       {0x37, KEYBOARD_MAPPING_ADB_ANSI, 0x15B}, // Command
       {0x4C, KEYBOARD_MAPPING_ADB_ANSI, 0x11C}, // keypad Enter
       {0x48, KEYBOARD_MAPPING_ADB_ANSI, 0x130}, // volume up
       {0x32, KEYBOARD_MAPPING_ADB_ANSI, 0x29},  {0x0A, KEYBOARD_MAPPING_ADB_ANSI, 0x56},
       {0x32, KEYBOARD_MAPPING_ADB_ISO, 0x56},   {0x0A, KEYBOARD_MAPPING_ADB_ISO, 0x29},
       {0x0C, KEYBOARD_MAPPING_ADB_ISO, 0x10}, // Q is Q on both
       {0x3F, KEYBOARD_MAPPING_ADB_ANSI, 0},   // Fn
       {0x7F, KEYBOARD_MAPPING_ADB_ANSI, 0},     {0x80, KEYBOARD_MAPPING_ADB_ANSI, 0},
       {0xFF, KEYBOARD_MAPPING_ADB_ISO, 0},
   };
   for (const auto &c : cases) {
      // The code is printed as int, because a uint8_t would appear as a character.
      EXPECT_EQ(KeyboardMapping_ADBLayoutToVScan(c.adb, c.layout), c.vscan) << int(c.adb);
   }
   // Failure is -1 and not 0, because ADB code 0 is a real key, the letter A.
   EXPECT_EQ(KeyboardMapping_VScanToADB(0), -1);
   EXPECT_EQ(KeyboardMapping_VScanToADB(0x15E), -1); // power has no ADB key code
   EXPECT_EQ(KeyboardMapping_HIDToADB(0), -1);
   EXPECT_EQ(KeyboardMapping_ADBToHID(0x00), hid(7, 0x04));
}

TEST(KeyboardMappingTest, SetTwoCodes)
{
   // The prefix is the high byte: 0xE05A is E0 followed by 5A, and Pause has E1 instead. Gaps and
   // codes past the table give 0.
   const struct {
      uint16_t vscan, kscan;
   } cases[] = {
       {0x01, 0x76},    {0x1E, 0x1C},    {0x1C, 0x5A},    {0x41, 0x83},
       {0x58, 0x07},    {0x11C, 0xE05A}, {0x11D, 0xE014}, {0x148, 0xE075},
       {0x137, 0xE07C}, {349, 0xE02F}, // the last code: Menu
       {0x100, 0xE114}, {0x0, 0},        {0x55, 0},       {0x11E, 0},
       {350, 0},        {0x163, 0},      {0xFFFF, 0},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(KeyboardMapping_VScanToKScan(c.vscan), c.kscan) << std::hex << c.vscan;
   }
   // No two keys share a code.
   std::set<uint16_t> seen;
   for (uint16_t vscan = 0; vscan <= 349; vscan++) {
      const uint16_t k = KeyboardMapping_VScanToKScan(vscan);
      if (k != 0) {
         // insert reports false for a value already in the set. Two keys with one code could not
         // be told apart by the receiver.
         EXPECT_TRUE(seen.insert(k).second) << std::hex << vscan << " repeats " << k;
      }
   }
   EXPECT_GT(seen.size(), 150u);
}

// Wraps the event list so that EXPECT_EQ can compare and print it. Events are equal when scan code
// and direction match, and their order counts.
struct Decoded {
   std::vector<KeyboardMappingKeyEvent> events;
   bool operator==(const Decoded &o) const
   {
      if (events.size() != o.events.size()) {
         return false;
      }
      for (size_t i = 0; i < events.size(); i++) {
         if (events[i].vscan != o.events[i].vscan || events[i].down != o.events[i].down) {
            return false;
         }
      }
      return true;
   }
};

// Used by the test framework for failure messages: "1ev 1e^" is A pressed, then released.
std::ostream &operator<<(std::ostream &out, const Decoded &d)
{
   for (const KeyboardMappingKeyEvent &e : d.events) {
      out << std::hex << e.vscan << (e.down ? "v " : "^ ");
   }
   return out;
}

// Feeds the chunks to one decoder, maxEvents at a time.
Decoded decode(const std::vector<std::vector<uint8_t>> &chunks, size_t maxEvents = 16)
{
   Decoded d;
   // One state for all chunks, so a prefix that ends one chunk still applies to the first byte of
   // the next.
   KeyboardMappingPS2State state{};
   for (const std::vector<uint8_t> &chunk : chunks) {
      size_t at = 0;
      int rounds = 0;
      // The limit on rounds ends the loop if the decoder stops consuming bytes. An empty chunk
      // makes no call at all.
      while (at < chunk.size() && rounds++ < 1000) {
         // Sets the upper bound for maxEvents, which must not exceed 16.
         KeyboardMappingKeyEvent events[16];
         size_t consumed = 0;
         const size_t n = KeyboardMapping_PS2ToVScan(&state, chunk.data() + at, chunk.size() - at,
                                                     events, maxEvents, &consumed);
         d.events.insert(d.events.end(), events, events + n);
         // The decoder may stop early when the event array is full; the next round resumes at the
         // first unread byte.
         at += consumed;
      }
   }
   return d;
}

TEST(KeyboardMappingTest, SetOneStreamsSplitAtEveryByte)
{
   const std::vector<uint8_t> stream = {
       0x1E, 0x9E,                         // A
       0xE0, 0x1C, 0xE0, 0x9C,             // keypad Enter
       0xE0, 0x2A, 0xE0, 0x37,             // Print Screen inside its fake shift
       0xE0, 0xB7, 0xE0, 0xAA,             //
       0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5, // Pause
       0xE1, 0x1D, 0x2A,                   // broken Pause: the byte is left Shift
       0xE1, 0x9D, 0x45,                   // a break half with a make end: Num Lock down
       0xE0, 0xE0, 0x48,                   // a repeated prefix: Up
       0x00, 0x80,                         // no key
       0xE1, 0xAA,                         // a broken prefix: left Shift up
   };
   // Twelve events. The fake shifts around Print Screen and the bytes 0x00 and 0x80 leave no
   // trace, while a broken prefix is dropped and its last byte is taken as an ordinary key.
   const Decoded expected{{{0x1E, true},
                           {0x1E, false},
                           {0x11C, true},
                           {0x11C, false},
                           {0x137, true},
                           {0x137, false},
                           {0x100, true},
                           {0x100, false},
                           {0x2A, true},
                           {0x45, true},
                           {0x148, true},
                           {0x2A, false}}};
   EXPECT_EQ(decode({stream}), expected);
   // Both ends are included, so the first or the second part is also tried empty. Cuts that fall
   // within E0 or E1 sequences check that the unfinished part is remembered.
   for (size_t cut = 0; cut <= stream.size(); cut++) {
      const std::vector<uint8_t> a(stream.begin(), stream.begin() + cut);
      const std::vector<uint8_t> b(stream.begin() + cut, stream.end());
      EXPECT_EQ(decode({a, b}), expected) << "cut at " << cut;
   }
   std::vector<std::vector<uint8_t>> bytes;
   // The hardest split: each byte arrives in a call of its own.
   for (uint8_t byte : stream) {
      bytes.push_back({byte});
   }
   EXPECT_EQ(decode(bytes), expected);
   EXPECT_EQ(decode({stream}, 1), expected) << "one event per call";
}

TEST(KeyboardMappingTest, FullEventBufferStopsBeforeTheNextKey)
{
   KeyboardMappingPS2State state{};
   const uint8_t bytes[] = {0x1E, 0x9E, 0x30};
   KeyboardMappingKeyEvent events[2];
   size_t consumed = 0;
   // Room for two events: A down and A up are reported, and byte 0x30 is left unread so that its
   // key is not lost.
   EXPECT_EQ(KeyboardMapping_PS2ToVScan(&state, bytes, sizeof bytes, events, 2, &consumed), 2u);
   EXPECT_EQ(consumed, 2u);
   EXPECT_EQ(KeyboardMapping_PS2ToVScan(&state, bytes, 0, events, 2, &consumed), 0u);
   // Without input the count is still written, replacing the 2 from the call before.
   EXPECT_EQ(consumed, 0u);
}

// The keysym a character is typed as: itself, or the key's symbol for the control characters.
uint32_t keysymOf(char c)
{
   switch (c) {
   case '\b':
      return XK_BackSpace;
   case '\t':
      return XK_Tab;
   case '\n':
   case '\r':
      return XK_Return;
   case '\x1b':
      return XK_Escape;
   default:
      // For Latin-1 characters the keysym equals the character code. The unsigned cast keeps codes
      // above 127 from turning into huge values.
      return static_cast<unsigned char>(c);
   }
}

// Text typed through the HID table lands on the keys the US key map has for each character.
TEST(TextMappingTest, EveryCharacterTypesItselfOnTheUsKeyMap)
{
   TextMapping_Init();
   // Frees the key map with its own function when the test ends, including after a failure.
   std::unique_ptr<VNCKeyMap, decltype(&VNCKeyMap_Free)> us(VNCKeyMap_LoadDefault(),
                                                            VNCKeyMap_Free);
   int typeable = 0;
   for (int c = 0; c < 256; c++) {
      uint32_t usage = 0;
      bool shift = false;
      // False means that the character cannot be typed; such characters are skipped here and the
      // total is checked after the loop.
      if (!TextMapping_ASCIIToHID(static_cast<char>(c), &usage, &shift)) {
         continue;
      }
      typeable++;
      EXPECT_EQ(KEYBOARD_MAPPING_HID_PAGE(usage), KEYBOARD_MAPPING_PAGE_KEYBOARD);
      const uint16_t vscan = KeyboardMapping_HIDToVScan(usage);
      // Closes the circle: character to usage and shift, usage to scan code, scan code and shift
      // back to a keysym. 'A' goes through usage 0x04 with shift and scan code 0x1E.
      EXPECT_EQ(VNCKeyMap_VScanToVNCKeySym(us.get(), vscan, shift), keysymOf(static_cast<char>(c)))
          << "character " << c;
   }
   // 52 letters, 10 digits and 38 others: the 33 remaining printable ASCII characters, space
   // included, and the five control characters keysymOf knows. Together 100.
   EXPECT_EQ(typeable, 26 * 2 + 10 + 38);
   // Recognizable values, set beforehand to show that a failed lookup leaves both outputs
   // untouched.
   uint32_t usage = 7;
   bool shift = true;
   EXPECT_FALSE(TextMapping_ASCIIToHID('\x7f', &usage, &shift));
   EXPECT_FALSE(TextMapping_ASCIIToHID('\0', &usage, &shift));
   EXPECT_EQ(usage, 7u);
   EXPECT_TRUE(shift);
}

TEST(KeyboardMappingDeathTest, ScanCodesHaveNoNames)
{
   KeyTest_Test();
   // The call has to stop the process with this message; it runs in a child process, so the test
   // itself goes on.
   EXPECT_DEATH(KeyboardMapping_GetVScanName(0x1E), "NOT_IMPLEMENTED");
}

} // namespace
