/*
 * A session's settings: the "klc.*" keys read at every session open (with their bounds), the
 * features this side offers from them, the transport flags and the open options, and the
 * bandwidth bounds the caller may set later.
 */
#pragma once

#include "klclibSession.h"

struct KlcSession;

// Reads the configuration into session->config and sets the local features and deferred
// acknowledgement parameters (before the session is registered).
void KlcReadSessionConfig(KlcSession *session, const KlcSessionOptions &options);
