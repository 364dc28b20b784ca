// Decoding masked client frames into the delivery buffer (HyBi: header, unmasking copy, the
// binary subprotocol's in-place pass) beside a plain memcpy of the same payload bytes.
// Compare bytes_per_second: Decode / Memcpy, goal near 1 (unmasking costs little over the copy).

#include "common/http2/HyBi.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t kPayload = 16372; // one frame filling the 16384-byte read buffer

std::vector<uint8_t> MaskedFrame()
{
   std::vector<uint8_t> frame = {0x82,
                                 0x80 | 126,
                                 static_cast<uint8_t>(kPayload >> 8),
                                 static_cast<uint8_t>(kPayload & 0xff),
                                 0x12,
                                 0x34,
                                 0x56,
                                 0x78};
   for (size_t i = 0; i < kPayload; i++) {
      frame.push_back(static_cast<uint8_t>(i * 31) ^ frame[4 + i % 4]);
   }
   return frame;
}

void BM_Decode(benchmark::State &state)
{
   const std::vector<uint8_t> frame = MaskedFrame();
   http2::Binary binary;
   http2::HyBi decoder(&binary);
   std::vector<uint8_t> output(32768);
   for (auto _ : state) {
      decoder.SetOutput(output.data(), output.size());
      memcpy(decoder.ReadTarget(), frame.data(), frame.size());
      bool error = false;
      int16_t status = 0;
      if (decoder.Decode(frame.size(), &error, &status) != kPayload || error) {
         state.SkipWithError("the frame did not decode whole");
         break;
      }
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void BM_Memcpy(benchmark::State &state)
{
   const std::vector<uint8_t> frame = MaskedFrame();
   std::vector<uint8_t> staging(16384);
   std::vector<uint8_t> output(32768);
   for (auto _ : state) {
      // The same two copies the decode makes: into the read buffer, then to the output.
      memcpy(staging.data(), frame.data(), frame.size());
      memcpy(output.data(), staging.data() + 8, kPayload);
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

BENCHMARK(BM_Decode);
BENCHMARK(BM_Memcpy);

} // namespace
