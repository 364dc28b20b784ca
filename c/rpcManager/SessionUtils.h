// Process-wide unique 32-bit ids for (session id, owner object) pairs, and per-session elapsed
// timers. The id maps are locked; the timers are not (their callers serialise them).
#pragma once

#include "frameworkTypes.h"

#include <cstdint>

namespace SessionUtils {

// The pair's id, made on first use (never 0).
uint32_t GetUniqueSid(DWORD sessionId, void *object);
// False for an unknown id.
bool LookupUniqueSid(uint32_t sid, DWORD *sessionId, void **object);
// Forgets the id; false when it was unknown or its pair belonged to a newer id.
Bool RemoveUniqueSid(DWORD sid);
// The session's timer (started on first use) in milliseconds, or in seconds and restarted.
int64_t GetSessionElapsedMS(int32_t sessionId);
double RestartSessionTimer(int32_t sessionId);

} // namespace SessionUtils
