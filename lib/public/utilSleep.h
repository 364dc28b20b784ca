/*
 * Sleeps measured on the monotonic clock that survive early wake-ups (signals).
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Sleeps at least usecs microseconds; 0 returns at once. */
VLK_EXPORT void Util_Usleep(long usecs);

/* Util_Usleep of secs * 1000000 microseconds. */
VLK_EXPORT void Util_Sleep(unsigned int secs);

VLK_EXTERN_C_END
