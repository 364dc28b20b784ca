// The launcher's final wait: until the awaited process (the user's session, else the X server)
// or the X server ends.
#pragma once

#include "ProcessObject.h"

#include <memory>

// How long a session may outlive its X server before the wait ends without it.
constexpr int kSessionFollowMs = 10000;

// Blocks until session (or, without one, the X server) has no child running, or the X server has
// none and the session has not followed within kSessionFollowMs. Answers the wait status of the
// object that ended the wait (-1 when unknown); *xserverFirst tells whether the X server ended
// before the session (always, without a session).
int waitForDesktopEnd(ProcessObject &xserver, ProcessObject *session, bool *xserverFirst);
