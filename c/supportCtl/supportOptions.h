// supportCtl's command line: "-i TEXT" appends to the request, "-t TEXT" appends to the
// time-out text, which sets the time-out in seconds whenever the whole text is decimal digits
// (otherwise the time-out keeps its earlier value; 30 s when none was set). Other options are
// ignored after getopt's own message by the parser; main refuses them first (kUsage).
#pragma once

#include <cstdint>
#include <string>

namespace support {

constexpr int32_t kDefaultTimeoutS = 30;

// The option string and the usage text with one line per option.
extern const char kOptionString[];
extern const char kUsage[];

struct Options {
   std::string request;
   std::string timeoutText;
   int32_t timeoutS = kDefaultTimeoutS;
};

// Appends one "-t" argument. False, with the reason in *error, when the time-out text is all
// digits but names more seconds than a signed 32-bit integer holds.
bool AddTimeoutText(Options *options, const char *text, std::string *error);

// Parses the whole command line with getopt ("i:t:"), starting getopt afresh. False, with the
// reason in *error, for a time-out out of range.
bool ParseOptions(int argc, char **argv, Options *options, std::string *error);

} // namespace support
