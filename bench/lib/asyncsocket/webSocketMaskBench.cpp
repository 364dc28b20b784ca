// WebSocket masking and frame decoding against memcpy of the same bytes.
// Compare the bytes_per_second: Mask/Memcpy and Decode/Memcpy.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "webSocketFrame.h"

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
const uint8_t kKey[4] = {0x11, 0x22, 0x33, 0x44};

void Memcpy(benchmark::State &state)
{
   std::vector<uint8_t> src(kChunkBytes, 7), dst(kChunkBytes);
   for (auto _ : state) {
      memcpy(dst.data(), src.data(), kChunkBytes);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(state.iterations() * kChunkBytes);
}
BENCHMARK(Memcpy);

void Mask(benchmark::State &state)
{
   std::vector<uint8_t> src(kChunkBytes, 7), dst(kChunkBytes);
   for (auto _ : state) {
      WebSocketMaskCopy(dst.data(), src.data(), kChunkBytes, kKey, 1);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(state.iterations() * kChunkBytes);
}
BENCHMARK(Mask);

/* A server decoding masked 16 KiB frames fed in transport-sized reads. */
void Decode(benchmark::State &state)
{
   std::vector<uint8_t> payload(16384, 9);
   size_t frameLen = 0;
   uint8_t *frame = WebSocketBinaryFrameBuild(payload.data(), payload.size(), kKey, &frameLen);
   std::vector<uint8_t> stream;
   for (int i = 0; i < 8; i++) {
      stream.insert(stream.end(), frame, frame + frameLen);
   }
   free(frame);
   auto decoder = std::make_unique<WebSocketFrameDecoder>(true);
   std::vector<uint8_t> sink(kWebSocketBufBytes);
   for (auto _ : state) {
      size_t pos = 0;
      while (pos < stream.size()) {
         size_t n = std::min(decoder->rawRoom(), stream.size() - pos);
         memcpy(decoder->rawTail(), stream.data() + pos, n);
         decoder->rawAdded(n);
         pos += n;
         decoder->decode();
         while (decoder->takePayload(sink.data(), sink.size()) > 0) {
         }
      }
      decoder->decode();
      while (decoder->takePayload(sink.data(), sink.size()) > 0) {
      }
      benchmark::DoNotOptimize(sink.data());
   }
   state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(Decode);

} // namespace
