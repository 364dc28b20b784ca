/*
 * Size limits of the memory framebuffer and the parser of the "MaxX" and "MaxY" device options.
 * Plain C with no X server types, so the arithmetic can be checked on its own.
 */
#ifndef VLKMEM_LIMITS_H
#define VLKMEM_LIMITS_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Smallest screen side; RandR enforces it through the size range. */
#define VLKMEM_MIN_DIMENSION 256
/* Largest screen side: drawable coordinates are signed 16-bit in the server. */
#define VLKMEM_MAX_DIMENSION 32767
/* "MaxX" and "MaxY" when the device section does not set them. */
#define VLKMEM_DEFAULT_MAX_DIMENSION 16384
/* Largest framebuffer ever allocated: 16384 x 16384 pixels of 32 bits. */
#define VLKMEM_MAX_FRAMEBUFFER_BYTES ((size_t)1 << 30)

/*
 * Layout of a framebuffer of width x height pixels of bitsPerPixel bits (8, 16, 24 or 32), rows
 * padded to 32 bits as the server's fb layer lays them out. Computed in size_t; returns false and
 * writes nothing when a side is not in 1..VLKMEM_MAX_DIMENSION, the depth is not one of those or
 * the total passes VLKMEM_MAX_FRAMEBUFFER_BYTES.
 */
bool VlkmemFramebufferLayout(int width, int height, int bitsPerPixel, size_t *pitchBytes,
                             size_t *totalBytes);

/*
 * Parses a "MaxX"/"MaxY" value: optional blanks, a decimal number in
 * VLKMEM_MIN_DIMENSION..VLKMEM_MAX_DIMENSION, optional trailing blanks. Returns false and leaves
 * *value alone for anything else (empty, a sign, other characters, out of range).
 */
bool VlkmemParseDimension(const char *text, int *value);

#ifdef __cplusplus
}
#endif

#endif
