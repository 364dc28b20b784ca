// A lossless record of one 16x16 plane for the keyed block cache: a plane mostly of one value
// (text on a background) keeps that value, a mask of its rows holding others, a pixel mask per
// such row and the other pixels in order; any other plane is kept as its 256 bytes. Records are
// at most kMaxPlaneRecordBytes and read back exactly what was written. Both directions may touch
// up to kPlaneRecordSlack bytes past the record's end (vector stores and loads), which the
// buffers must hold. Only for processors with SSSE3 (the Flarn encoder requires it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace flarncache {

constexpr uint32_t kMaxPlaneRecordBytes = 257;
constexpr uint32_t kPlaneRecordSlack = 16;

// Writes the plane (16 rows of 16 bytes, stride apart) to out; returns the record's length.
uint32_t writePlaneRecord(const uint8_t *plane, int32_t stride, uint8_t *out);
// Reads a record written by writePlaneRecord into 256 contiguous bytes; returns its length.
uint32_t readPlaneRecord(const uint8_t *record, uint8_t *plane);

} // namespace flarncache
