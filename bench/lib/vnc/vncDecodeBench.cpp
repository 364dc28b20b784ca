// Client decoder throughput: a full-screen raw rectangle (1920 x 1080) fed in 64 KiB pieces, and
// an update of 1000 small rectangles (raw 16 x 16, fills and copies), each against memcpy of the
// same bytes into a buffer. "vsMemcpy" is the decoder's time over memcpy's; the decoder copies
// each byte twice (into its read buffer, then into the framebuffer).

#include "vncDecode.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr size_t kPiece = 65536;

struct Bytes {
   std::vector<uint8_t> v;
   Bytes &u8(uint32_t x)
   {
      v.push_back((uint8_t)x);
      return *this;
   }
   Bytes &u16(uint32_t x) { return u8(x >> 8).u8(x); }
   Bytes &u32(uint32_t x) { return u16(x >> 16).u16(x); }
   Bytes &rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t e)
   {
      return u16(x).u16(y).u16(w).u16(h).u32((uint32_t)e);
   }
};

struct Owner {
   VNCDecoder *dec = nullptr;
   uint8_t *buf = nullptr;
   uint32_t room = 0;

   Owner()
   {
      VNCDecoderOptions options = {};
      VNCDecoderCallbacks cb = {};
      cb.read = [](void *ud, uint8_t *b, uint32_t, uint32_t r) {
         static_cast<Owner *>(ud)->buf = b;
         static_cast<Owner *>(ud)->room = r;
      };
      cb.write = [](void *ud, uint8_t *b, uint32_t) {
         VNCDecode_CompleteWrite(static_cast<Owner *>(ud)->dec, b);
      };
      cb.error = [](void *, int32_t) { abort(); };
      VNCDecode_CreateDecoder(&options, &cb, &dec);
      VNCDecode_Start(dec, this, nullptr);
      Bytes init;
      init.u16(kWidth).u16(kHeight).u8(32).u8(24).u8(0).u8(1).u16(255).u16(255).u16(255);
      init.u8(16).u8(8).u8(0).u8(0).u8(0).u8(0).u32(0);
      feed(init.v);
   }
   ~Owner() { VNCDecode_FreeDecoder(dec); }

   void feed(const std::vector<uint8_t> &bytes)
   {
      for (size_t at = 0; at < bytes.size();) {
         const size_t n = std::min({kPiece, bytes.size() - at, (size_t)room});
         memcpy(buf, bytes.data() + at, n);
         at += n;
         VNCDecode_CompleteRead(dec, (uint32_t)n);
      }
   }
};

std::vector<uint8_t> fullScreenRaw()
{
   Bytes b;
   b.u8(0).u8(0).u16(1).rect(0, 0, kWidth, kHeight, 0);
   for (uint32_t i = 0; i < kWidth * kHeight; i++) {
      b.u32(i * 2654435761u);
   }
   return b.v;
}

std::vector<uint8_t> smallRects()
{
   Bytes b;
   b.u8(0).u8(0).u16(1000);
   for (uint32_t i = 0; i < 1000; i++) {
      const uint32_t x = (i * 37) % (kWidth - 16);
      const uint32_t y = (i * 53) % (kHeight - 16);
      switch (i % 3) {
      case 0:
         b.rect(x, y, 16, 16, 0);
         for (uint32_t p = 0; p < 256; p++) {
            b.u32(p + i);
         }
         break;
      case 1:
         b.rect(x, y, 16, 16, 0x4b4c5600).u32(i).u32(3);
         break;
      default:
         b.rect(x, y, 16, 16, 1).u16((x + 16) % (kWidth - 16)).u16(y);
         break;
      }
   }
   return b.v;
}

template <typename Op> double seconds(Op op)
{
   const auto start = std::chrono::steady_clock::now();
   op();
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void copyInPieces(const std::vector<uint8_t> &bytes, std::vector<uint8_t> &into)
{
   for (size_t at = 0; at < bytes.size(); at += kPiece) {
      memcpy(into.data() + at, bytes.data() + at, std::min(kPiece, bytes.size() - at));
      benchmark::ClobberMemory();
   }
}

void measure(benchmark::State &state, const std::vector<uint8_t> &update)
{
   Owner owner;
   owner.feed(update);
   for (auto _ : state) {
      owner.feed(update);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)update.size());
   std::vector<uint8_t> into(update.size());
   double ours = 0;
   double theirs = 0;
   for (int i = 0; i < 5; i++) {
      ours += seconds([&] { owner.feed(update); });
      theirs += seconds([&] { copyInPieces(update, into); });
   }
   state.counters["vsMemcpy"] = ours / theirs;
}

void BM_FullScreenRawRect(benchmark::State &state)
{
   static const std::vector<uint8_t> update = fullScreenRaw();
   measure(state, update);
}
BENCHMARK(BM_FullScreenRawRect)->Unit(benchmark::kMillisecond);

void BM_ThousandSmallRects(benchmark::State &state)
{
   static const std::vector<uint8_t> update = smallRects();
   measure(state, update);
   state.counters["rects"] = benchmark::Counter(1000.0 * (double)state.iterations(),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThousandSmallRects)->Unit(benchmark::kMicrosecond);

} // namespace
