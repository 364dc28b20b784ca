// WebSocket masking and frame decoding against memcpy of the same bytes.
// Compare the bytes_per_second of Mask and Decode with Memcpy of the same size.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "webSocketFrame.h"

namespace {

const uint8_t kKey[4] = {0x11, 0x22, 0x33, 0x44};

/*
 * Source and destination of range(0) bytes each, page-aligned in one block: memcpy's string move
 * slows down many times over on some processors when the destination sits a few bytes past the
 * source modulo 4 KiB, which two vectors of this size from malloc may well do.
 */
struct Buffers {
   static constexpr size_t kPage = 4096;
   std::vector<uint8_t> block;
   uint8_t *src, *dst;
   explicit Buffers(size_t bytes) : block(2 * (bytes + kPage) + kPage, 7)
   {
      const size_t skew = (kPage - reinterpret_cast<uintptr_t>(block.data()) % kPage) % kPage;
      src = block.data() + skew;
      dst = src + (bytes + kPage - 1) / kPage * kPage + kPage;
   }
};

void Memcpy(benchmark::State &state)
{
   const auto bytes = static_cast<size_t>(state.range(0));
   Buffers b(bytes);
   for (auto _ : state) {
      memcpy(b.dst, b.src, bytes);
      benchmark::DoNotOptimize(b.dst);
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Memcpy)->Arg(16384)->Arg(65536)->Arg(262144);

/* range(1): 0 into another buffer (a client's send), 1 in place (a server's receive). */
void Mask(benchmark::State &state)
{
   const auto bytes = static_cast<size_t>(state.range(0));
   Buffers b(bytes);
   uint8_t *dst = state.range(1) != 0 ? b.src : b.dst;
   for (auto _ : state) {
      WebSocketMaskCopy(dst, b.src, bytes, kKey, 1);
      benchmark::DoNotOptimize(dst);
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Mask)->ArgsProduct({{16384, 65536, 262144}, {0, 1}})->ArgNames({"bytes", "inPlace"});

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
