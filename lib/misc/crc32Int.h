// The two CRC-32C paths behind Crc32_Compute, for tests and benchmarks to drive each directly.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32C through the slicing-by-eight tables.
uint32_t Crc32ComputeSoftware(uint32_t crc, const void *buf, size_t len);

// CRC-32C through the SSE4.2 instruction; only after Crc32_Init found the instruction.
uint32_t Crc32ComputeHardware(uint32_t crc, const void *buf, size_t len);
