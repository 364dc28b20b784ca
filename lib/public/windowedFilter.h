/*
 * Windowed running minimum and maximum (Kathleen Nichols' filter, as BBR uses it) over doubles:
 * the best, second and third best measurement of the window, oldest first. Not thread-safe.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct WindowedFilterSample {
   double value;
   double time;
} WindowedFilterSample;

/*
 * Caller-owned: the caller sets the window (in the unit of the times) and starts the samples,
 * for instance all equal to a first measurement. The current estimate is samples[0].value.
 */
typedef struct WindowedFilter {
   double window;
   WindowedFilterSample samples[3];
} WindowedFilter;

/* Adds the measurement value taken at time to a minimum filter. */
VLK_EXPORT void MinFilter_Update(WindowedFilter *f, double value, double time);

/* Adds the measurement value taken at time to a maximum filter. */
VLK_EXPORT void MaxFilter_Update(WindowedFilter *f, double value, double time);

VLK_EXTERN_C_END
