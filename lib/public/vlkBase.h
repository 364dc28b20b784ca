/*
 * Basic definitions shared by every C and C++ header of the runtime: fixed-width integers, bool,
 * the linkage and visibility markers and the attributes of exported declarations.
 * Valid as C11 and as C++17.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VLK_EXTERN_C_BEGIN extern "C" {
#define VLK_EXTERN_C_END }
#else
#define VLK_EXTERN_C_BEGIN
#define VLK_EXTERN_C_END
#endif

/* Marks a declaration that leaves the shared objects; everything else is hidden. */
#define VLK_EXPORT __attribute__((visibility("default")))

/* printf-style checking of a format argument and the first variadic argument. */
#define VLK_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

/* The function never returns to its caller. */
#define VLK_NORETURN __attribute__((noreturn))

#define VLK_ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
