/*
 * Diagnostics of the named locks: the statistics output and defaults, the report of newly created
 * locks, and the locking tree written as a Graphviz dot file. Statistics are off in this system
 * (the mode is 0), so no lock carries statistics and the tree holds only its root.
 */
#pragma once

#include "vlkBase.h"

#include <stdarg.h>

VLK_EXTERN_C_BEGIN

/* Receives every statistics line: the installed context, a format and its arguments. */
typedef void (*MXUserStatsFunc)(void *context, const char *fmt, va_list args);

/*
 * Installs the statistics output: context, a line buffer of maxLineLength bytes (the previous one
 * is freed) and the operation; trackHeldTimes is accepted and ignored.
 */
VLK_EXPORT void MXUser_SetStatsFunc(void *context, uint32_t maxLineLength, bool trackHeldTimes,
                                    MXUserStatsFunc statsFunc);

/* Floors copied into every acquisition-statistics record created afterwards. */
VLK_EXPORT void MXUser_StatisticsControl(uint64_t contentionCountFloor,
                                         uint64_t contentionDurationFloor,
                                         double contentionRatioFloor);

/*
 * Writes "MXUser: n n=<name> l=<serial> r=0x<rank>" for each lock created since the previous call,
 * in creation order, and runs each lock's statistics action. Does nothing without an output, or
 * while another thread holds the lock list.
 */
VLK_EXPORT void MXUser_PerLockData(void);

/* Whether the locking tree is being collected (never, in this system); the second clears it. */
VLK_EXPORT bool MXUser_IsLockingTreeAvailable(void);
VLK_EXPORT void MXUser_LockingTreeCollection(void);

/*
 * Writes the locking tree to path as a dot digraph with timeStamp in a comment. The file is
 * created with mode 0600 and never through a symbolic link; failures are warned.
 */
VLK_EXPORT void MXUser_DumpLockTree(const char *path, const char *timeStamp);

/* Frees every node below the root. */
VLK_EXPORT void MXUser_EmptyLockTree(void);

VLK_EXTERN_C_END
