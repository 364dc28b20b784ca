// ASCII text as keys of a US keyboard: the HID keyboard usage of each character and whether it
// needs Shift, built once from the letters, the digits and a table of the other characters.

#include "keyboardMapping.h"

#include <array>

namespace {

struct TextKey {
   uint16_t usage; // keyboard page; 0: not typeable
   bool shift;
};

struct Symbol {
   char c;
   uint16_t usage;
   bool shift;
};

constexpr Symbol kSymbols[] = {
    {' ', 0x2C, false},  {'!', 0x1E, true},     {'"', 0x34, true},   {'#', 0x20, true},
    {'$', 0x21, true},   {'%', 0x22, true},     {'&', 0x24, true},   {'\'', 0x34, false},
    {'(', 0x26, true},   {')', 0x27, true},     {'*', 0x25, true},   {'+', 0x2E, true},
    {',', 0x36, false},  {'-', 0x2D, false},    {'.', 0x37, false},  {'/', 0x38, false},
    {':', 0x33, true},   {';', 0x33, false},    {'<', 0x36, true},   {'=', 0x2E, false},
    {'>', 0x37, true},   {'?', 0x38, true},     {'@', 0x1F, true},   {'[', 0x2F, false},
    {'\\', 0x31, false}, {']', 0x30, false},    {'^', 0x23, true},   {'_', 0x2D, true},
    {'`', 0x35, false},  {'{', 0x2F, true},     {'|', 0x31, true},   {'}', 0x30, true},
    {'~', 0x35, true},   {'\b', 0x2A, false},   {'\t', 0x2B, false}, {'\n', 0x28, false},
    {'\r', 0x28, false}, {'\x1b', 0x29, false},
};
static_assert(VLK_ARRAYSIZE(kSymbols) == 38, "38 characters besides letters and digits");

constexpr size_t kAscii = 128;

std::array<TextKey, kAscii> build()
{
   std::array<TextKey, kAscii> t{};
   for (int i = 0; i < 26; i++) {
      t['a' + i] = {static_cast<uint16_t>(0x04 + i), false};
      t['A' + i] = {static_cast<uint16_t>(0x04 + i), true};
   }
   t['0'] = {0x27, false};
   for (int i = 1; i <= 9; i++) {
      t['0' + i] = {static_cast<uint16_t>(0x1E + i - 1), false};
   }
   for (const Symbol &s : kSymbols) {
      t[static_cast<unsigned char>(s.c)] = {s.usage, s.shift};
   }
   return t;
}

const std::array<TextKey, kAscii> &table()
{
   static const std::array<TextKey, kAscii> t = build();
   return t;
}

} // namespace

void TextMapping_Init(void)
{
   table();
}

bool TextMapping_ASCIIToHID(char c, uint32_t *hid, bool *shift)
{
   const auto index = static_cast<unsigned char>(c);
   if (index >= kAscii || table()[index].usage == 0) {
      return false;
   }
   *hid = KEYBOARD_MAPPING_HID(KEYBOARD_MAPPING_PAGE_KEYBOARD, table()[index].usage);
   *shift = table()[index].shift;
   return true;
}
