// The relay's command line: packetFerry [VERSION [IDLE_SECONDS [MAIN_SWITCH [AUX_SWITCH]]]].
#pragma once

#include <cstdint>

struct RelayOptions {
   int32_t version = 2;
   uint64_t flowIdleTimeNs = 600ull * 1000000000ull;
   bool mainSwitch = true;
   bool auxSwitch = true;
};

// Longest idle time taken, in seconds: what a signed 64-bit nanosecond count holds.
constexpr uint64_t kMaxIdleSeconds = 9223372036u;

// The usage text, one line per argument.
extern const char kRelayUsage[];
// What main does first, before anything else: "--help" as the first argument writes the usage
// text to standard output and gives 0; any other first argument that begins with '-' is an
// option the relay does not have: its bad-version error line, then the usage text on standard
// error, and 2. Otherwise -1: the program goes on.
int checkRelayCommandLine(int argc, const char *const *argv);

// Reads the arguments after the program name (those after the fourth are ignored). A bad one
// logs its error line and gives false.
bool parseRelayOptions(int argc, const char *const *argv, RelayOptions &options);
