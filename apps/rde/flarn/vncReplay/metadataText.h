// The text rules of replay metadata, shared by the metadata reader and its tests and fuzzers:
// white space, name=value options and frame file names.
#pragma once

#include "vncr/metadata.h"

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace vncr {

// isspace in the default locale: space, \t, \n, \v, \f, \r.
bool IsMetadataSpace(char c);
// text without white space at either end.
std::string_view TrimMetadataSpace(std::string_view text);

// Takes every "(\w+)=(\w+)" match out of value, leftmost first and again from there after each
// removal, appending (name, value) to options; value is trimmed afterwards.
void ExtractMetadataOptions(std::string &value,
                            std::vector<std::pair<std::string, std::string>> &options);

// The parts of a frame file name; the digits stay text.
struct FrameFileName {
   std::string frame;
   std::string screen;    // empty when absent
   std::string timestamp; // empty when absent
};

// True when the whole name reads "frame" digits ["_screen" digits] ["_timestamp" digits] ".png".
bool MatchFrameFileName(std::string_view name, FrameFileName &parts);

// Parses metadata lines (Metadata::FromMetadataFile without the file); directory is kept.
Metadata ParseMetadataStream(std::istream &in, const std::string &directory);

// Decimal digits as a number no greater than limit; false when empty, not digits or too big.
bool ParseBoundedDecimal(std::string_view digits, uint64_t limit, uint64_t &value);

} // namespace vncr
