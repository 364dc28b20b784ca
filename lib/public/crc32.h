/*
 * CRC-32C (Castagnoli) and CRC-32 (IEEE 802.3) checksums. A running value starts at 0 and the
 * result of one call continues in the next, so a buffer may be fed in pieces.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* True once Crc32_Init has found the processor's CRC-32C instruction (SSE4.2). */
VLK_EXPORT extern bool crc32InstructionSupported;

/*
 * Prepares CRC-32C: probes the processor and builds the tables of the instruction path. Later
 * calls do nothing. Without it Crc32_Compute uses the table path.
 */
VLK_EXPORT void Crc32_Init(void);

/* Prepares CRC-32. Later calls do nothing. */
VLK_EXPORT void Crc32_InitStd(void);

/* CRC-32C (reflected 0x82F63B78) of len bytes continued from crc; len 0 gives crc back. */
VLK_EXPORT uint32_t Crc32_Compute(uint32_t crc, const void *buf, size_t len);

/* CRC-32 (reflected 0xEDB88320) of len bytes continued from crc; null or len 0 give crc back. */
VLK_EXPORT uint32_t Crc32_ComputeStd(uint32_t crc, const void *buf, size_t len);

VLK_EXTERN_C_END
