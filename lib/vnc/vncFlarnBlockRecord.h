// A lossless record of one 16x16 plane for the keyed block cache: a plane mostly of one value
// (text on a background) keeps that value, a mask of its rows holding others, and either a pixel
// mask per such row and the other pixels in order, or, with a row dictionary, when shorter at 3
// bytes an id and when the rows repeat, the dictionary ids of those rows (2 bytes each when every
// id of the record is below 65,536, else 3; runs of consecutive ids as their first id and a
// nibble of length when that is shorter); any other plane is kept as its 256 bytes.
// Records are at most kMaxPlaneRecordBytes and read back exactly what was written as long as the
// rows they reference are held: a record with ids holds one reference per id, which
// releasePlaneRecord gives back when the record is discarded. Both directions may touch up to
// kPlaneRecordSlack bytes past the record's end (vector stores and loads), which the buffers must
// hold. Only for processors with SSSE3 (the Flarn encoder requires it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vncFlarnRowDictionary.h"

namespace flarncache {

constexpr uint32_t kMaxPlaneRecordBytes = 257;
constexpr uint32_t kPlaneRecordSlack = 16;

// Writes the plane (16 rows of 16 bytes, stride apart) to out; returns the record's length. Rows
// go to rows when it is not null, the record is shorter so and at most half of them are new to
// it (neither held nor offered before: every row not held is offered).
uint32_t writePlaneRecord(const uint8_t *plane, int32_t stride, RowDictionary *rows, uint8_t *out);
// Reads a record written by writePlaneRecord into 256 contiguous bytes; returns its length. rows
// is the dictionary it was written with (may be null for a record written without one).
uint32_t readPlaneRecord(const uint8_t *record, const RowDictionary *rows, uint8_t *plane);
// Starts loading the dictionary rows the record refers to; returns its length.
uint32_t prefetchPlaneRecord(const uint8_t *record, const RowDictionary *rows);
// Gives back the references the record holds to rows; returns its length.
uint32_t releasePlaneRecord(const uint8_t *record, RowDictionary *rows);

} // namespace flarncache
