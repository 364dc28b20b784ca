// Whether a display number is held by a process other than an X server seatWarden starts: an X
// server on it would end at once ("Cannot establish any listening sockets", "Server is already
// active"), so the display table passes it over. Any local user can hold a number this way.
#pragma once

#include <string>

// True when the display's abstract socket name "\0/tmp/.X11-unix/X<n>" is bound in this network
// namespace, or when "<lockFolder>/.X<n>-lock" is a lock the X server would not take over: not a
// regular file (a link, a folder, a pipe), or eleven bytes naming a process that still runs (or
// no number at all). A lock shorter than eleven bytes, or one of an ended process, is stale: the
// X server removes it. A name that cannot be probed counts as free (logged).
bool xDisplayHeld(int n, const std::string &lockFolder = "/tmp");
