// The region-level payloads of the Flarn codec, in reading and writing form:
//
//   stream init    version EG(4), encoder version EG(4), [caps u(32) high, u(32) low when the
//                  version is above 2], cache entry count EG(16), [screens - 1 EG(5) when the
//                  count is non-zero and caps bit 0 is set], slice layout
//   slice layout   with caps bit 2: slice count - 1 EG(0) (at most 4 slices), the heights - 1 of
//                  all but the last slice EG(l), and for a single slice its private-cache bit;
//                  without it nothing (one slice covers the region)
//   frame header   with n > 1 slices, for each slice but the last a present bit and, when set,
//                  length - 1 as EG(k) with k from the running mean of lengths; padded to a byte
//
// Readers check every value against the region and the payload and return a HeaderError; they
// never read outside the payload.
#pragma once

#include "flarnBitReader.h"
#include "flarnBitWriter.h"

#include <cstdint>

namespace flarn {

// Capability bits of the codec.
constexpr uint64_t kCapSharedCache = 0x1;
constexpr uint64_t kCapMultislice = 0x4;
constexpr uint64_t kCapQuantMatrixDeltas = 0x8;
constexpr uint64_t kCapIntraMode5 = 0x10;
constexpr uint64_t kCapModifySlices = 0x20;
constexpr uint64_t kCapResize = 0x200;
constexpr uint64_t kCapBgrPlanes = 0x800;

constexpr uint32_t kMinProtocolVersion = 2;
constexpr uint32_t kMaxProtocolVersion = 3;
constexpr uint32_t kMaxSlices = 4;

enum class HeaderError {
   None,
   BadVersion,
   UnadvertisedCaps,
   MultisliceWithoutSharedCache,
   BadCode,
   BadSliceCount,
   BadSliceRows,
   BadSliceLengths,
};

// The log text of an error ("bad flarnCodec protocol version\n" for BadVersion).
const char *headerErrorText(HeaderError error);

struct SliceLayout {
   uint32_t count = 1;
   uint32_t rows[kMaxSlices] = {};
   bool privateCache = false;
};

struct StreamInit {
   uint32_t protocolVersion = 0;
   uint32_t encoderVersion = 0;
   uint64_t caps = 0;
   uint64_t cacheEntryValue = 0; // as sent; the entry count is derived by the cache
   uint64_t screensMinusOne = 0; // read and not used by the decoder
   SliceLayout layout;
};

// The EG order of the slice heights for a region of blockRows block rows.
uint32_t sliceHeightOrder(uint32_t blockRows);

HeaderError readSliceLayout(FlarnBitReader &in, uint64_t caps, uint32_t blockRows,
                            SliceLayout *layout);
void writeSliceLayout(FlarnBitWriter &out, uint64_t caps, uint32_t blockRows,
                      const SliceLayout &layout);

// maxVersion is the reader's highest protocol version, advertisedCaps what it offered.
HeaderError readStreamInit(FlarnBitReader &in, uint32_t maxVersion, uint64_t advertisedCaps,
                           uint32_t blockRows, StreamInit *init);
void writeStreamInit(FlarnBitWriter &out, const StreamInit &init, uint32_t blockRows);

struct SliceSpan {
   uint32_t offset = 0;
   uint32_t length = 0;
};

// Splits a frame-data payload of len bytes among sliceCount slices; runningMean is the region's
// mean of slice lengths, updated for every present slice. On error the spans are unspecified.
HeaderError readFrameHeader(const uint8_t *data, uint32_t len, uint32_t sliceCount,
                            uint64_t &runningMean, SliceSpan spans[kMaxSlices]);
// Writes the header for the lengths of slices 0 .. sliceCount - 2 (0 = absent); the slice data
// follow it in slice order.
void writeFrameHeader(FlarnBitWriter &out, uint32_t sliceCount, uint64_t &runningMean,
                      const uint32_t lengths[kMaxSlices]);

} // namespace flarn
