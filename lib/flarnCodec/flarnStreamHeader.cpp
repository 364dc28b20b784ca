// Stream-init, slice-layout and frame-header payloads of the Flarn codec.

#include "flarnStreamHeader.h"

#include <algorithm>

namespace flarn {

namespace {

// These orders are part of the stream format. The readers and writers below share them, so both
// sides change together.
constexpr uint32_t kVersionOrder = 4;
constexpr uint32_t kCacheCountOrder = 16;
constexpr uint32_t kScreensOrder = 5;

// Gives the bit length of the mean, so a mean of 1000 yields 9 + 1 = 10. Zero is handled apart
// because it has no logarithm.
uint32_t lengthOrder(uint64_t runningMean)
{
   return runningMean == 0 ? 0 : floorLog2(runningMean) + 1;
}

} // namespace

const char *headerErrorText(HeaderError error)
{
   switch (error) {
   case HeaderError::None:
      return "no error\n";
   case HeaderError::BadVersion:
      return "bad flarnCodec protocol version\n";
   case HeaderError::UnadvertisedCaps:
      return "capabilities not advertised\n";
   case HeaderError::MultisliceWithoutSharedCache:
      return "multislice without shared cache\n";
   case HeaderError::BadCode:
      return "malformed code\n";
   case HeaderError::BadSliceCount:
      return "bad slice count\n";
   case HeaderError::BadSliceRows:
      return "bad slice rows\n";
   case HeaderError::BadSliceLengths:
      return "bad slice lengths\n";
   }
   // Reached only by a value outside the enumerators, as each of them returns above.
   return "unknown error\n";
}

// Half the region height sets the order: 68 block rows give floorLog2(34) + 1 = 6. Below 2 rows
// the half would be 0, which has no logarithm.
uint32_t sliceHeightOrder(uint32_t blockRows)
{
   return blockRows < 2 ? 0 : floorLog2(blockRows / 2) + 1;
}

// The last height is never sent, since it is what the others leave over. For 68 block rows and 3
// slices, the codes 19 and 29 mean heights of 20 and 30, and the last slice gets 68 - 50 = 18.
HeaderError readSliceLayout(FlarnBitReader &in, uint64_t caps, uint32_t blockRows,
                            SliceLayout *layout)
{
   *layout = SliceLayout{};
   if (!(caps & kCapMultislice)) {
      layout->rows[0] = blockRows;
      return HeaderError::None;
   }
   uint64_t countCode = in.eg(0);
   if (in.bad()) {
      return HeaderError::BadCode;
   }
   // Tested on the 64-bit code before it is narrowed, so codes 0 to 3 pass and stand for 1 to 4
   // slices.
   if (countCode >= kMaxSlices) {
      return HeaderError::BadSliceCount;
   }
   layout->count = static_cast<uint32_t>(countCode) + 1;
   uint32_t order = sliceHeightOrder(blockRows);
   uint64_t total = 0;
   for (uint32_t i = 0; i + 1 < layout->count; i++) {
      uint64_t rows = in.eg(order) + 1;
      if (in.bad()) {
         return HeaderError::BadCode;
      }
      total += rows;
      // The sum must stay below the region height so that the last slice keeps at least one row.
      // The separate test of rows catches a huge height whose addition would wrap the sum back to
      // a small value.
      if (rows >= blockRows || total >= blockRows) {
         return HeaderError::BadSliceRows;
      }
      layout->rows[i] = static_cast<uint32_t>(rows);
   }
   layout->rows[layout->count - 1] = blockRows - static_cast<uint32_t>(total);
   if (layout->count == 1) {
      layout->privateCache = in.bit();
   }
   return HeaderError::None;
}

void writeSliceLayout(FlarnBitWriter &out, uint64_t caps, uint32_t blockRows,
                      const SliceLayout &layout)
{
   if (!(caps & kCapMultislice)) {
      return;
   }
   VERIFY(layout.count >= 1 && layout.count <= kMaxSlices);
   out.eg(0, layout.count - 1);
   uint32_t order = sliceHeightOrder(blockRows);
   for (uint32_t i = 0; i + 1 < layout.count; i++) {
      VERIFY(layout.rows[i] >= 1);
      out.eg(order, layout.rows[i] - 1);
   }
   if (layout.count == 1) {
      out.bit(layout.privateCache);
   }
}

HeaderError readStreamInit(FlarnBitReader &in, uint32_t maxVersion, uint64_t advertisedCaps,
                           uint32_t blockRows, StreamInit *init)
{
   *init = StreamInit{};
   uint64_t version = in.eg(kVersionOrder);
   // The version is settled first because it decides which fields follow. It must not exceed the
   // lower of this codec's maximum and the caller's.
   if (in.bad() || version < kMinProtocolVersion ||
       version > std::min(kMaxProtocolVersion, maxVersion)) {
      return HeaderError::BadVersion;
   }
   init->protocolVersion = static_cast<uint32_t>(version);
   uint64_t encoderVersion = in.eg(kVersionOrder);
   init->encoderVersion = static_cast<uint32_t>(std::min<uint64_t>(encoderVersion, UINT32_MAX));
   // A version 2 stream sends no capabilities; caps then stays 0, which also means no screen count
   // and a single slice.
   if (version > 2) {
      uint64_t high = in.u(32);
      // The high half is read in its own statement because the operands of | have no fixed
      // evaluation order, and the two reads must follow the stream.
      init->caps = (high << 32) | in.u(32);
   }
   if (init->caps & ~advertisedCaps) {
      return HeaderError::UnadvertisedCaps;
   }
   if ((init->caps & kCapMultislice) && !(init->caps & kCapSharedCache)) {
      return HeaderError::MultisliceWithoutSharedCache;
   }
   init->cacheEntryValue = in.eg(kCacheCountOrder);
   if (init->cacheEntryValue != 0 && (init->caps & kCapSharedCache)) {
      init->screensMinusOne = in.eg(kScreensOrder);
   }
   if (in.bad()) {
      return HeaderError::BadCode;
   }
   return readSliceLayout(in, init->caps, blockRows, &init->layout);
}

void writeStreamInit(FlarnBitWriter &out, const StreamInit &init, uint32_t blockRows)
{
   out.eg(kVersionOrder, init.protocolVersion);
   out.eg(kVersionOrder, init.encoderVersion);
   if (init.protocolVersion > 2) {
      out.u(init.caps >> 32, 32);
      out.u(init.caps & 0xFFFFFFFFu, 32);
   }
   out.eg(kCacheCountOrder, init.cacheEntryValue);
   if (init.cacheEntryValue != 0 && (init.caps & kCapSharedCache)) {
      out.eg(kScreensOrder, init.screensMinusOne);
   }
   writeSliceLayout(out, init.caps, blockRows, init.layout);
}

// The running mean sets the code order of the next length, so it must evolve as it does in
// writeFrameHeader(). With a mean of 800, a length of 1600 is coded with order 10 and moves the
// mean to (1600 + 5600) / 8 = 900.
HeaderError readFrameHeader(const uint8_t *data, uint32_t len, uint32_t sliceCount,
                            uint64_t &runningMean, SliceSpan spans[kMaxSlices])
{
   VERIFY(sliceCount >= 1 && sliceCount <= kMaxSlices);
   // A single slice has no header bits: it takes the whole payload and leaves the mean untouched.
   if (sliceCount == 1) {
      spans[0] = SliceSpan{0, len};
      return HeaderError::None;
   }
   FlarnBitReader in(data, len);
   uint64_t lengths[kMaxSlices] = {};
   for (uint32_t i = 0; i + 1 < sliceCount; i++) {
      if (!in.bit()) {
         // An absent slice keeps length 0, which decode() treats as unchanged, and does not affect
         // the mean.
         continue;
      }
      uint64_t length = in.eg(lengthOrder(runningMean)) + 1;
      if (in.bad() || length > len) {
         return HeaderError::BadSliceLengths;
      }
      lengths[i] = length;
      runningMean = (length + 7 * runningMean) / 8;
   }
   in.alignToByte();
   if (in.overrun()) {
      return HeaderError::BadSliceLengths;
   }
   uint64_t offset = in.bytesRead();
   // Spans need a second pass because the data start only after the complete header. With 100
   // bytes, a 2-byte header and lengths 30 and 0 for three slices, the spans are (2, 30), (32, 0)
   // and (32, 68).
   for (uint32_t i = 0; i + 1 < sliceCount; i++) {
      spans[i] = SliceSpan{static_cast<uint32_t>(offset), static_cast<uint32_t>(lengths[i])};
      offset += lengths[i];
      // Checked after each addition, so the remainder computed for the last slice cannot go below
      // zero.
      if (offset > len) {
         return HeaderError::BadSliceLengths;
      }
   }
   spans[sliceCount - 1] =
      SliceSpan{static_cast<uint32_t>(offset), len - static_cast<uint32_t>(offset)};
   return HeaderError::None;
}

void writeFrameHeader(FlarnBitWriter &out, uint32_t sliceCount, uint64_t &runningMean,
                      const uint32_t lengths[kMaxSlices])
{
   VERIFY(sliceCount >= 1 && sliceCount <= kMaxSlices);
   if (sliceCount == 1) {
      return;
   }
   for (uint32_t i = 0; i + 1 < sliceCount; i++) {
      out.bit(lengths[i] != 0);
      if (lengths[i] != 0) {
         // The order comes from the mean before this length is added, because a reader does not
         // know the length until it has decoded it.
         out.eg(lengthOrder(runningMean), lengths[i] - 1);
         runningMean = (lengths[i] + 7 * runningMean) / 8;
      }
   }
   out.alignToByte();
}

} // namespace flarn
