// Core files of the relay.
#pragma once

// Lifts the core-file size limit (soft and hard) to unlimited, or at least the soft limit to the
// hard one. Only logs; never fails the caller.
void allowCoreDumps();
