// Colour conversion of framebuffer spans into the planes of the video encoders.
//
// Pixels are 32-bit BGRA in memory (libyuv's "ARGB"). The limited-range BT.601 forms are
// libyuv's; the full-range BT.709 forms are these, in integer arithmetic:
//   Y = (54 R + 183 G + 18 B + 128) >> 8      (white gives 254)
//   U = (127 B - 98 G - 29 R + 32896) >> 8
//   V = (127 R - 116 G - 11 B + 32896) >> 8
// ARGBToNV12F averages B, G and R of each 2 x 2 block before U and V: first the two rows of each
// column, then the two columns, each average rounding up; a last odd column takes its vertical
// average alone, a last odd row is averaged with itself.

#pragma once

#include <cstdint>

extern "C" {
int ARGBToF444(const uint8_t *src, int srcStride, uint8_t *dstY, int strideY, uint8_t *dstU,
               int strideU, uint8_t *dstV, int strideV, int width, int height);
int ARGBToNV12F(const uint8_t *src, int srcStride, uint8_t *dstY, int strideY, uint8_t *dstUV,
                int strideUV, int width, int height);
}

enum class VNCYUVLayout {
   I444, // three full planes
   NV12, // Y and interleaved U, V at half resolution
   I420, // Y and separate U, V at half resolution
};

// The planes of a picture of even width and height at least the screen's (one pixel more for an
// odd screen, more where the library needs a larger picture); their padding repeats the screen's
// last column and row.
struct VNCYUVPlanes {
   uint8_t *plane[3];
   int32_t stride[3];
   uint32_t screenWidth;
   uint32_t screenHeight;
   uint32_t planeWidth; // even
   uint32_t planeHeight;
};

// Converts the span (x, y, width, height, inside the screen) after widening it to even
// coordinates within the screen, and refreshes the padding it touches. fb points at the screen's
// first pixel. fullRange selects the full-range BT.709 kernels (I420 takes NV12F's samples).
void VNCEncodeYUVConvertSpan(VNCYUVLayout layout, bool fullRange, const VNCYUVPlanes &planes,
                             const uint8_t *fb, int32_t fbStride, uint32_t x, uint32_t y,
                             uint32_t width, uint32_t height);
