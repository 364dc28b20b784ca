// Fuzzes the codec's bit reader, its variable-length codes and the region payload headers.
// Input: a selector byte, then the payload. The payload is copied into an exact-size heap block so
// that the address sanitizer sees any read outside it. Every header that parses writes back to
// the same values.

#include "flarnAdaptive.h"
#include "flarnStreamHeader.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace flarn;

namespace {

void check(bool cond)
{
   if (!cond) {
      abort();
   }
}

void readCodes(const std::vector<uint8_t> &bytes, uint8_t selector)
{
   FlarnBitReader in(bytes.data(), static_cast<uint32_t>(bytes.size()));
   uint32_t runState = selector & 0x3F, levelState = selector;
   // Bounded: every step reads at least one bit until the reader is past the data.
   for (int step = 0; step < 4096 && !in.overrun(); step++) {
      uint32_t order = static_cast<uint32_t>(in.u(6));
      switch (in.u(3)) {
      case 0:
         in.eg(order);
         break;
      case 1:
         in.se();
         in.nz();
         break;
      case 2:
         in.er(order + (selector & 1 ? 8 : 0));
         break;
      case 3:
         in.ter(order % 41, in.u(9));
         break;
      case 4: {
         uint32_t remaining = kBlockPositions;
         readRun(in, runState, remaining);
         break;
      }
      case 5:
         readLevelCode(in, levelState, LevelUpdate::W);
         break;
      default:
         readRunLevelBlock(in, runState, levelState, LevelUpdate::WPlusOne,
                           [](uint32_t p, uint64_t) { check(p < kBlockPositions); });
         break;
      }
   }
}

void readHeaders(const std::vector<uint8_t> &bytes, uint8_t selector)
{
   uint32_t blockRows = selector % 70;
   FlarnBitReader in(bytes.data(), static_cast<uint32_t>(bytes.size()));
   StreamInit init;
   if (readStreamInit(in, 3, ~uint64_t{0}, blockRows, &init) == HeaderError::None) {
      uint32_t total = 0;
      for (uint32_t i = 0; i < init.layout.count; i++) {
         total += init.layout.rows[i];
         check(init.layout.rows[i] > 0 || blockRows == 0);
      }
      check(total == blockRows && init.layout.count <= kMaxSlices);
      FlarnByteSink sink;
      writeStreamInit(sink.writer(), init, blockRows);
      const auto &again = sink.finish();
      FlarnBitReader back(again.data(), static_cast<uint32_t>(again.size()));
      StreamInit reread;
      check(readStreamInit(back, 3, ~uint64_t{0}, blockRows, &reread) == HeaderError::None);
      check(reread.caps == init.caps && reread.cacheEntryValue == init.cacheEntryValue &&
            reread.layout.count == init.layout.count);
   }
   uint64_t mean = selector;
   SliceSpan spans[kMaxSlices];
   uint32_t sliceCount = 1 + selector % kMaxSlices;
   uint32_t len = static_cast<uint32_t>(bytes.size());
   if (readFrameHeader(bytes.data(), len, sliceCount, mean, spans) == HeaderError::None) {
      uint64_t end = 0;
      for (uint32_t i = 0; i < sliceCount; i++) {
         check(spans[i].offset >= end);
         end = uint64_t{spans[i].offset} + spans[i].length;
         check(end <= len);
      }
      check(end == len);
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   uint8_t selector = data[0];
   std::vector<uint8_t> bytes(data + 1, data + size);
   if (selector & 0x80) {
      readHeaders(bytes, selector);
   } else {
      readCodes(bytes, selector);
   }
   return 0;
}
