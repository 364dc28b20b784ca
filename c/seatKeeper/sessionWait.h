// The launcher's final wait: until the awaited process (the user's session, else the X server)
// or the X server ends.
#pragma once

#include "ProcessObject.h"

#include <memory>

// How long a session may outlive its X server before the wait ends without it.
constexpr int kSessionFollowMs = 10000;

// Blocks until awaited has no child running, or xserver has none and awaited (when it is another
// object) has not followed within kSessionFollowMs. Answers the wait status of the object that
// ended the wait (-1 when unknown).
int waitForDesktopEnd(ProcessObject &xserver, ProcessObject *session);
