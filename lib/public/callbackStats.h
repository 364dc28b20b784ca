/*
 * Callback statistics: a logarithmic histogram (1 to 10^7, one bucket per decade) of the values
 * reported for each named callback, and one over all of them.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct CallbackStats CallbackStats;

/* New statistics named name; the overall histogram is "<name>-ALL". */
VLK_EXPORT CallbackStats *CallbackStats_Create(const char *name);
/* Adds value (1 when 0) to the histogram "<name>-<callbackName>" and to the overall one. */
VLK_EXPORT void CallbackStats_Entry(CallbackStats *stats, const char *callbackName, uint64_t value);
/* Logs every callback's histogram, then the overall one, with level printed after each name. */
VLK_EXPORT void CallbackStats_Log(CallbackStats *stats, uint32_t level);
/* Frees the statistics and their histograms. Null is ignored. */
VLK_EXPORT void CallbackStats_Free(CallbackStats *stats);

VLK_EXTERN_C_END
