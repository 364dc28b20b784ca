/* What the scan-code table files share. */
#pragma once

#include <cstddef>
#include <cstdint>

/* VScan codes are below this (0x100 + an 0xE0-prefixed code). */
constexpr uint32_t kKeyboardMappingVScanLimit = 0x200;

/* One key of a table: a number in another numbering and its VScan. */
struct KeyboardMappingPair {
   uint32_t from;
   uint16_t to;
};

/* The VScan that pairs gives for from (the first match); 0 when none. */
uint16_t KeyboardMappingLookup(const KeyboardMappingPair *pairs, size_t count, uint32_t from);
