// Arithmetic in GF(2^8) with the reduction polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D), and the
// region operations that combine packet payloads. Addition is XOR. Region operations run on the
// AVX2 nibble-shuffle path (32 bytes a step) when the processor has it, else on the SSSE3 one (16
// bytes a step), else on a plain table path; all give identical bytes for every length.
#pragma once

#include <cstddef>
#include <cstdint>

// Builds the product, inverse and nibble tables once per process and picks the region path.
// Every other GF8_ call needs it first; further calls do nothing.
void GF8_Init();

// a times b.
uint8_t GF8_Mul(uint8_t a, uint8_t b);
// a times the inverse of b (0 when b is 0).
uint8_t GF8_Div(uint8_t a, uint8_t b);
// The b with a times b = 1; 0 for 0.
uint8_t GF8_Inv(uint8_t a);

// dst[i] ^= src[i] for length bytes.
void GF8_XorRegion(void *dst, const void *src, size_t length);
// dst[i] = m * src[i], or dst[i] ^= m * src[i] with add. m = 1 is a copy or an XOR, m = 0 clears
// dst (or leaves it with add). dst and src are the same region or do not overlap.
void GF8_MulRegion(void *dst, const void *src, size_t length, uint8_t m, bool add);

// The paths behind GF8_XorRegion and GF8_MulRegion. The SSE ones may only be called when
// GF8_HaveSSSE3() answers true; they handle 16-byte units with the shuffle and any tail bytes by
// table. The AVX2 ones may only be called when GF8_HaveAVX2() answers true; they handle 32-byte
// units, a 16-byte one and any tail bytes by table.
void GF8MulRegionSSE(void *dst, const void *src, size_t length, uint8_t m, bool add);
void GF8MulRegionNoSSE(void *dst, const void *src, size_t length, uint8_t m, bool add);
void GF8XorRegionSSE(void *dst, const void *src, size_t length);
void GF8XorRegionNoSSE(void *dst, const void *src, size_t length);
void GF8MulRegionAVX2(void *dst, const void *src, size_t length, uint8_t m, bool add);
void GF8XorRegionAVX2(void *dst, const void *src, size_t length);

// Whether the processor offers SSSE3 (CPUID leaf 1, ECX bit 9), and so whether the region
// operations take a vector path.
bool GF8_HaveSSSE3();
// Whether the processor and the operating system offer AVX2 (with SSSE3), and so whether the
// region operations take the 32-byte path.
bool GF8_HaveAVX2();

// Runs a fixed sequence of region operations (XOR, multiply by 63, by 2 in place, by 13,
// multiply-add by 7) on a 128-byte pattern on every path the processor offers; true when all give
// the same bytes (always true without SSSE3).
bool GF8_RunTests();
