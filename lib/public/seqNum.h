/*
 * Sequence spaces of 32 bits: numbers wrap and two of them compare by the sign of their
 * difference taken in 32 bits.
 */
#pragma once

#include "vlkBase.h"

#include <stdint.h>

VLK_EXTERN_C_BEGIN

/* The first sequence number of a 32-bit sequence space. */
VLK_EXPORT extern const uint32_t SeqNum_32Zero;

VLK_EXTERN_C_END
