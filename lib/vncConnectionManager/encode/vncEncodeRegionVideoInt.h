// Inside the software video encoders and the switching encoder: the file names the codec
// libraries are loaded from (tests point them at other builds; creation picks the name up at the
// next first load), and the switching encoder's block entropy.

#pragma once

#include <cstdint>

void VNCEncodeRegionH264SetLibraryFile(const char *file);
void VNCEncodeRegionHEVCSetLibraryFile(const char *file);

// The entropy of a block of 32-bit pixels: a 256-bin histogram of (B + G + R) / 3, the sum over
// non-empty bins of -(c / M) log2(c / M) with M the largest bin.
double VNCEncodeRegionSwitchBlockEntropy(const uint8_t *pixels, int32_t stride, uint32_t width,
                                         uint32_t height);
