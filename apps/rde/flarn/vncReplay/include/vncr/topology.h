// The one-line text form of a screen topology: each rectangle as "(left, top, right, bottom)",
// decimal with a leading "-" when negative, rectangles separated by one space; an empty topology
// is the empty text. Example: "(0, 0, 1920, 1080) (1920, 0, 3200, 1024)".
#pragma once

#include "vncr/event.h"

#include <string>
#include <string_view>
#include <vector>

namespace vncr {

// The text form of rects.
std::string FormatTopologyString(const std::vector<TopologyRect> &rects);

// Every stretch of text that reads "(" n ", " n ", " n ", " n ")" (n: decimal, optional "-",
// no other spaces) gives one rectangle, in text order; everything else is ignored. A rectangle
// with a number outside the signed 32-bit range is skipped with a warning. Never fails.
std::vector<TopologyRect> ParseTopologyString(std::string_view text);

} // namespace vncr
