/*
 * Fixed-point rate conversion: a value x counted at one rate converts to another rate as
 * ((x * mult) >> shift) + add, with a 32-bit multiplier and a shift of 0 to 63.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* A conversion with an offset: output base corresponds to input base. */
typedef struct RateConv_Params {
   uint32_t mult;
   uint32_t shift;
   int64_t add;
} RateConv_Params;

/* A pure ratio: ((x * mult) >> shift). */
typedef struct RateConv_Ratio {
   uint32_t mult;
   uint32_t shift;
} RateConv_Ratio;

/*
 * The parameters that map inputBase at inRate to outputBase at outRate. False when the ratio
 * outRate / inRate cannot be expressed (a rate of 0, or a ratio beyond 2^32 or below 2^-32).
 */
VLK_EXPORT bool RateConv_ComputeParams(uint64_t inRate, uint64_t inBase, uint64_t outRate,
                                       uint64_t outBase, RateConv_Params *params);

/* Multiplier and shift of outRate / inRate; false as for RateConv_ComputeParams. */
VLK_EXPORT bool RateConv_ComputeRatio(uint64_t inRate, uint64_t outRate, RateConv_Ratio *ratio);

/* Logs the conversion ("<prefix> in @ rateHz -> out @ rateHz" and the formula). */
VLK_EXPORT void RateConv_LogParams(const char *prefix, uint64_t inRate, uint64_t inBase,
                                   uint64_t outRate, uint64_t outBase,
                                   const RateConv_Params *params);

/* Logs the ratio ("<prefix> inHz -> outHz" and the formula). */
VLK_EXPORT void RateConv_LogRatio(const char *prefix, uint64_t inRate, uint64_t outRate,
                                  const RateConv_Ratio *ratio);

VLK_EXTERN_C_END
