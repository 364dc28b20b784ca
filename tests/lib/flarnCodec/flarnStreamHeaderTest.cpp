// Stream-init, slice-layout and frame-header payloads: written forms read back, the documented
// byte layouts, and every refusal of a malformed header.

#include "flarnStreamHeader.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace flarn;

namespace {

// Runs write on a fresh sink and returns its finished bytes. The result is padded to whole bytes:
// the 27 bits of the version 2 stream-init below come back as 4 bytes.
std::vector<uint8_t> bytesOf(const std::function<void(FlarnBitWriter &)> &write)
{
   FlarnByteSink sink;
   write(sink.writer());
   return sink.finish();
}

HeaderError readInit(const std::vector<uint8_t> &bytes, uint32_t maxVersion, uint64_t advertised,
                     uint32_t blockRows, StreamInit *init)
{
   FlarnBitReader in(bytes.data(), static_cast<uint32_t>(bytes.size()));
   return readStreamInit(in, maxVersion, advertised, blockRows, init);
}

TEST(FlarnStreamHeaderTest, StreamInitRoundTrips)
{
   // Each layout's rows add up to blockRows, as the last slice's height is derived rather than
   // sent. The last case sets bit 40, which lies in the upper of the two 32-bit capability words.
   struct {
      uint32_t version;
      uint64_t caps;
      uint64_t entries;
      SliceLayout layout;
      uint32_t blockRows;
   } cases[] = {
      {2, 0, 0, {1, {68}, false}, 68},
      {3, 0, 4096, {1, {68}, false}, 68},
      {3, kCapSharedCache | kCapMultislice, 87381, {4, {17, 17, 17, 17}, false}, 68},
      {3, kCapSharedCache | kCapMultislice | kCapBgrPlanes, 10, {1, {3}, true}, 3},
      {3, kCapSharedCache | kCapMultislice, 1, {2, {1, 1}, false}, 2},
      {3, (uint64_t{1} << 40) | kCapResize, 0, {1, {1}, false}, 1},
   };
   for (const auto &c : cases) {
      StreamInit init;
      init.protocolVersion = c.version;
      init.encoderVersion = 3;
      init.caps = c.caps;
      init.cacheEntryValue = c.entries;
      init.screensMinusOne = 2;
      init.layout = c.layout;
      auto bytes = bytesOf([&](FlarnBitWriter &w) { writeStreamInit(w, init, c.blockRows); });
      StreamInit got;
      // Advertising every bit keeps the capability check from refusing a case, so a failure here
      // points at the encoding itself.
      ASSERT_EQ(readInit(bytes, 3, ~uint64_t{0}, c.blockRows, &got), HeaderError::None);
      EXPECT_EQ(got.protocolVersion, c.version);
      EXPECT_EQ(got.encoderVersion, 3u);
      EXPECT_EQ(got.caps, c.caps);
      EXPECT_EQ(got.cacheEntryValue, c.entries);
      // The screen count travels only when the entry value is non-zero and the shared cache is on.
      // With 87381 entries and the shared cache the 2 comes back; with 4096 entries but no shared
      // cache the reader leaves 0, although init held 2.
      bool screensSent = c.entries != 0 && (c.caps & kCapSharedCache);
      EXPECT_EQ(got.screensMinusOne, screensSent ? 2u : 0u);
      EXPECT_EQ(got.layout.count, c.layout.count);
      for (uint32_t i = 0; i < c.layout.count; i++) {
         EXPECT_EQ(got.layout.rows[i], c.layout.rows[i]) << i;
      }
      EXPECT_EQ(got.layout.privateCache, c.layout.privateCache);
   }
}

TEST(FlarnStreamHeaderTest, VersionTwoStreamInitBytes)
{
   // EG(4) 2, EG(4) 3, EG(16) 0, no caps and no layout: 10010 10011 1 + 16 zeros.
   StreamInit init;
   init.protocolVersion = 2;
   init.encoderVersion = 3;
   auto bytes = bytesOf([&](FlarnBitWriter &w) { writeStreamInit(w, init, 4); });
   // The bits group as 1001 0100 1110 0000, giving 94 E0, and the remaining zeros plus padding
   // fill the last two bytes.
   EXPECT_EQ(bytes, (std::vector<uint8_t>{0x94, 0xE0, 0x00, 0x00}));
}

TEST(FlarnStreamHeaderTest, RefusesMalformedStreamInit)
{
   // Writes the fields by hand, so that versions and capability sets outside the rules can be
   // produced. The capability words go high half first and only above version 2. No layout
   // follows, since every case expects a refusal.
   auto initWith = [](uint32_t version, uint64_t caps) {
      return bytesOf([&](FlarnBitWriter &w) {
         w.eg(4, version);
         w.eg(4, 3);
         if (version > 2) {
            w.u(caps >> 32, 32);
            w.u(caps & 0xFFFFFFFF, 32);
         }
         w.eg(16, 0);
      });
   };
   // Version 4 is refused even when the caller allows 4, and version 3 when the caller allows only
   // 2, so both limits count. 0x20 is the first bit above the advertised 0x1F, and bit 63 shows
   // that the high word is checked too. For multislice alone, the advertised set must include that
   // bit, or the refusal would be for an unadvertised capability instead.
   const struct {
      const char *name;
      std::vector<uint8_t> bytes;
      uint32_t maxVersion;
      uint64_t advertised;
      HeaderError error;
   } cases[] = {
      {"version 1", initWith(1, 0), 3, 0, HeaderError::BadVersion},
      {"version 4", initWith(4, 0), 4, 0, HeaderError::BadVersion},
      {"version 3 above the reader's", initWith(3, 0), 2, 0, HeaderError::BadVersion},
      {"unadvertised bit", initWith(3, 0x20), 3, 0x1F, HeaderError::UnadvertisedCaps},
      {"unadvertised high bit", initWith(3, uint64_t{1} << 63), 3, 0xFFFFFFFF,
       HeaderError::UnadvertisedCaps},
      {"multislice alone", initWith(3, kCapMultislice), 3, 0xFF,
       HeaderError::MultisliceWithoutSharedCache},
      {"empty payload", {}, 3, 0, HeaderError::BadVersion},
   };
   for (const auto &c : cases) {
      StreamInit init;
      EXPECT_EQ(readInit(c.bytes, c.maxVersion, c.advertised, 10, &init), c.error) << c.name;
   }
   EXPECT_STREQ(headerErrorText(HeaderError::BadVersion), "bad flarnCodec protocol version\n");
}

TEST(FlarnStreamHeaderTest, SliceLayoutRules)
{
   const uint64_t caps = kCapSharedCache | kCapMultislice;
   // The order is the floor of the base-2 logarithm of the region's rows: 68 lies in 64..127 and
   // gives 6. The 10-row cases below therefore code their heights with order 3.
   EXPECT_EQ(sliceHeightOrder(1), 0u);
   EXPECT_EQ(sliceHeightOrder(2), 1u);
   EXPECT_EQ(sliceHeightOrder(68), 6u);
   // The slice count and the heights are sent less one. Codes 4 and 4 mean 5 + 5 = 10 rows, which
   // leaves none for the third slice of a 10-row region. Codes 2 and 3 mean 3 and 4 rows, and the
   // last slice gets 10 - 7 = 3. The second height still uses order 3 although only 7 rows remain,
   // because the order comes from the whole region.
   const struct {
      const char *name;
      std::function<void(FlarnBitWriter &)> write;
      uint32_t blockRows;
      HeaderError error;
      uint32_t rows[kMaxSlices];
   } cases[] = {
      {"five slices", [](FlarnBitWriter &w) { w.eg(0, 4); }, 10, HeaderError::BadSliceCount, {}},
      {"height equal to the region", [](FlarnBitWriter &w) { w.eg(0, 1), w.eg(3, 9); }, 10,
       HeaderError::BadSliceRows, {}},
      {"total reaching the region", [](FlarnBitWriter &w) { w.eg(0, 2), w.eg(3, 4), w.eg(3, 4); },
       10, HeaderError::BadSliceRows, {}},
      {"last slice takes the rest", [](FlarnBitWriter &w) { w.eg(0, 2), w.eg(3, 2), w.eg(3, 3); },
       10, HeaderError::None, {3, 4, 3}},
      {"two slices of a one-row region", [](FlarnBitWriter &w) { w.eg(0, 1), w.eg(0, 0); }, 1,
       HeaderError::BadSliceRows, {}},
   };
   for (const auto &c : cases) {
      auto bytes = bytesOf(c.write);
      FlarnBitReader in(bytes.data(), static_cast<uint32_t>(bytes.size()));
      SliceLayout layout;
      ASSERT_EQ(readSliceLayout(in, caps, c.blockRows, &layout), c.error) << c.name;
      if (c.error == HeaderError::None) {
         for (uint32_t i = 0; i < layout.count; i++) {
            EXPECT_EQ(layout.rows[i], c.rows[i]) << c.name << " " << i;
         }
      }
   }
   // One slice with multislice: the count code "1" and the private-cache bit.
   uint8_t single[] = {0xC0};
   FlarnBitReader in(single, 1);
   SliceLayout layout;
   ASSERT_EQ(readSliceLayout(in, caps, 5, &layout), HeaderError::None);
   EXPECT_EQ(layout.count, 1u);
   EXPECT_EQ(layout.rows[0], 5u);
   EXPECT_TRUE(layout.privateCache);
   // 0xC0 begins with the bits 11, one for the count and one for the private cache. A single slice
   // sends no height, as it covers the whole region.
   EXPECT_EQ(in.bitsRead(), 2u);
   // Without multislice nothing is read.
   FlarnBitReader none(single, 1);
   ASSERT_EQ(readSliceLayout(none, kCapSharedCache, 5, &layout), HeaderError::None);
   EXPECT_EQ(none.bitsRead(), 0u);
   EXPECT_EQ(layout.rows[0], 5u);
}

TEST(FlarnStreamHeaderTest, FrameHeaderWithAbsentFirstSlice)
{
   // The zero byte is the entire header, so the second slice starts at offset 1 and takes the
   // remaining 3 - 1 = 2 bytes.
   std::vector<uint8_t> payload = {0x00, 0xAA, 0xBB};
   uint64_t mean = 0;
   SliceSpan spans[kMaxSlices];
   ASSERT_EQ(readFrameHeader(payload.data(), 3, 2, mean, spans), HeaderError::None);
   EXPECT_EQ(spans[0].length, 0u);
   EXPECT_EQ(spans[1].offset, 1u);
   EXPECT_EQ(spans[1].length, 2u);
   EXPECT_EQ(mean, 0u);
}

TEST(FlarnStreamHeaderTest, FrameHeadersKeepTheRunningMeanInStep)
{
   // Writer and reader each carry their own mean from frame to frame, starting equal. The frames
   // must be read in the order they were written, since each header is coded against the mean left
   // by the one before.
   uint64_t writeMean = 0, readMean = 0;
   const uint32_t frames[][kMaxSlices] = {
      {100, 0, 7}, {1, 1, 1}, {5000, 20, 0}, {0, 0, 0}, {300, 300, 300}, {65536, 2, 9},
   };
   for (const auto &lengths : frames) {
      std::vector<uint8_t> payload = bytesOf(
         [&](FlarnBitWriter &w) { writeFrameHeader(w, 4, writeMean, lengths); });
      // The header ends on a byte boundary, so its size is also the offset of the first slice.
      size_t header = payload.size();
      // Only three lengths are sent for four slices; the 11 extra bytes must turn up as the last
      // slice. The first frame thus has 100 + 0 + 7 + 11 = 118 bytes after its header.
      uint32_t total = lengths[0] + lengths[1] + lengths[2] + 11;
      payload.resize(header + total, 0x5A);
      SliceSpan spans[kMaxSlices];
      ASSERT_EQ(readFrameHeader(payload.data(), static_cast<uint32_t>(payload.size()), 4,
                                readMean, spans),
                HeaderError::None);
      EXPECT_EQ(readMean, writeMean);
      uint32_t offset = static_cast<uint32_t>(header);
      for (int i = 0; i < 3; i++) {
         EXPECT_EQ(spans[i].offset, offset);
         EXPECT_EQ(spans[i].length, lengths[i]);
         offset += lengths[i];
      }
      EXPECT_EQ(spans[3].offset, offset);
      EXPECT_EQ(spans[3].length, 11u);
   }
}

TEST(FlarnStreamHeaderTest, RefusesSliceLengthsBeyondThePayload)
{
   const uint32_t lengths[kMaxSlices] = {10, 0, 0};
   uint64_t mean = 0;
   auto header = bytesOf([&](FlarnBitWriter &w) { writeFrameHeader(w, 2, mean, lengths); });
   // The header claims 10 bytes for the first slice; 0 and 9 are no data at all and one byte too
   // few.
   for (uint32_t extra : {0u, 9u}) {
      std::vector<uint8_t> payload = header;
      payload.resize(header.size() + extra);
      // The reader starts from 0 again because the header was written against a mean of 0, while
      // the writer's copy may have moved on.
      uint64_t m = 0;
      SliceSpan spans[kMaxSlices];
      EXPECT_EQ(readFrameHeader(payload.data(), static_cast<uint32_t>(payload.size()), 2, m,
                                spans),
                HeaderError::BadSliceLengths)
         << extra;
   }
   // Exactly enough: the last slice is empty.
   std::vector<uint8_t> payload = header;
   payload.resize(header.size() + 10);
   uint64_t m = 0;
   SliceSpan spans[kMaxSlices];
   ASSERT_EQ(readFrameHeader(payload.data(), static_cast<uint32_t>(payload.size()), 2, m, spans),
             HeaderError::None);
   EXPECT_EQ(spans[1].length, 0u);
   // An empty payload cannot hold the header of a split frame.
   EXPECT_EQ(readFrameHeader(nullptr, 0, 3, m, spans), HeaderError::BadSliceLengths);
}

} // namespace
