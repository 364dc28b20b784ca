// The rules of the display-environment PAM module: which DISPLAY values are rewritten to their
// local form and which module argument turns on logging. Pure functions, no environment access.
#pragma once

#include <cstddef>

namespace vlkpam {

// The local form keeps at most this many characters, the ':' included.
constexpr size_t kLocalDisplayMaxChars = 9;

// Where the local form of value starts: its first ':' when the value has a host part before it
// ("myhost:10.0" -> ":10.0"). Null for a null value, one that already begins with ':' and one
// without any ':' (those stay as they are).
const char *LocalDisplayStart(const char *value);

// Writes the local form that starts at start into out: at most kLocalDisplayMaxChars
// characters, NUL-terminated. out holds kLocalDisplayMaxChars + 1 bytes.
void CopyLocalDisplay(const char *start, char *out);

// True when one of the argc arguments is exactly "debug"; null entries are skipped.
bool HasDebugArgument(int argc, const char *const *argv);

} // namespace vlkpam
