// The 68-byte extensible-format WAV header of the file back end (little-endian), written in front
// of a play stream's samples and required, field for field, of a record stream's file.
#pragma once

#include "soundLib.h"

#include <cstddef>
#include <cstdint>

namespace soundlib {

constexpr size_t kWavHeaderBytes = 68;
// The largest data size the header's 32-bit RIFF size (data + 60) can describe.
constexpr uint32_t kWavMaxDataBytes = 0xFFFFFFFFu - 60;

// Whether the header's 16- and 32-bit fields can describe the format of params.
bool wavFormatFits(const SoundStreamParams &params);

// The header of a file holding dataBytes of samples in the format of params.
void wavBuildHeader(const SoundStreamParams &params, uint32_t dataBytes,
                    uint8_t header[kWavHeaderBytes]);

// The data size the header announces when its first kWavHeaderBytes of bytes are exactly the
// header wavBuildHeader writes for params and that size; false for a shorter or other header
// or a format that does not fit.
bool wavHeaderMatches(const uint8_t *bytes, size_t length, const SoundStreamParams &params,
                      uint32_t *dataBytes);

} // namespace soundlib
