// The rules of the display-environment PAM module: which DISPLAY values are rewritten to their
// local form and which module argument turns on logging. Pure functions, no environment access.
#pragma once

#include <cstddef>

namespace vlkpam {

// Where the local form of value starts: its first ':' when the value has a host part before it
// ("myhost:10.0" -> ":10.0"); the local form is the whole rest of the value, never cut. Null
// for a null value, one that already begins with ':', one without any ':', and one whose host is
// the loopback name or address ("localhost:10.0", "127.0.0.1:10", "::1:10"): those name a TCP
// display on this machine, such as a forwarded one, which is not the local display of that
// number, and they stay as they are.
const char *LocalDisplayStart(const char *value);

// True when one of the argc arguments is exactly "debug"; null entries are skipped.
bool HasDebugArgument(int argc, const char *const *argv);

} // namespace vlkpam
