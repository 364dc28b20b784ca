/*
 * Small timing and distribution helpers that log at level info.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/*
 * Replaces *timer by the monotonic time in microseconds and logs the time since its old value:
 * count 0 "<label>: start timing" (only with a label), count 1 the elapsed time, any other count
 * the elapsed time and its share per count.
 */
VLK_EXPORT void Log_Time(uint64_t *timer, int count, const char *label);

/*
 * Counts value in bucket min(highest set bit, numBuckets - 1) (0 for 0 and 1), clearing the buckets
 * when *counter is 0; every logEvery calls logs the buckets four to a line and restarts the count.
 */
VLK_EXPORT void Log_Histogram(uint32_t value, uint32_t *buckets, int numBuckets, const char *label,
                              int *counter, int logEvery);

/* Log-level extension hooks called by the log initialisers; they do nothing here. */
VLK_EXPORT void LogLevel_UserExtensionCreate(void);
VLK_EXPORT void LogLevel_UserExtensionDestroy(void);
VLK_EXPORT void LogLevel_Configure(const void *config);
/* Answers -1: no extension takes levels. */
VLK_EXPORT int LogLevel_Set(const char *extension, const char *module, int level);

VLK_EXTERN_C_END
