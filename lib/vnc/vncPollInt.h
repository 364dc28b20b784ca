// Internal seams of the poll watchdog.

#pragma once

#include <cstdint>

// How long the watchdog thread sleeps between two checks (5000 ms unless changed); takes effect
// at its next wake-up.
void VNCPollWatchdogSetCheckIntervalMs(uint32_t msec);
