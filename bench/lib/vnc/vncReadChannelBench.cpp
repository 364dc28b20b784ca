// Read-channel throughput: a stream of length-prefixed messages (a 4-byte header, then a body of
// 1 to 1500 bytes read as its own part) fed in pieces of 1 byte to 64 KiB, against memcpy of the
// same pieces into a buffer. The "vsMemcpy" counter is our time over memcpy's.

#include "vncReadChannel.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Feeds a fixed stream of length-prefixed messages through a VNCReadChannel and compares the time
// with memcpy in equal pieces. The stream is built once, from a fixed seed, and ends on a message
// boundary just past 1 MiB. Reader is both ends of the channel: onRead notes where the next bytes
// go, run() copies them there and completes the read, and the channel calls header or body once a
// part is whole. These two handlers keep the parse going by each requesting the other's part.
const std::string &stream()
{
   static const std::string s = [] {
      std::string out;
      uint32_t seed = 1;
      while (out.size() < (1u << 20)) {
         seed = seed * 1103515245u + 12345u;
         // The range starts at 1 because body() looks at its last byte, b[n - 1]. The first seed
         // step gives 1103527590, so 16838 % 1500 + 1 = 339 and the header is 00 00 01 53.
         const uint32_t len = 1 + (seed >> 16) % 1500;
         out.push_back((char)(len >> 24));
         out.push_back((char)(len >> 16));
         out.push_back((char)(len >> 8));
         out.push_back((char)len);
         out.append(len, (char)seed);
      }
      return out;
   }();
   return s;
}

struct Reader {
   VNCReadChannel *channel;
   uint8_t *destination = nullptr;
   uint32_t room = 0;
   uint64_t bodyBytes = 0;

   static void onRead(void *data, uint8_t *dest, uint32_t, uint32_t available)
   {
      auto *r = static_cast<Reader *>(data);
      r->destination = dest;
      r->room = available;
   }
   static void header(void *object, uint8_t *b, uint32_t, uint32_t)
   {
      auto *r = static_cast<Reader *>(object);
      const uint32_t len = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
      VNCReadChannel_ReadNext(r->channel, len, body);
   }
   static void body(void *object, uint8_t *b, uint32_t n, uint32_t)
   {
      auto *r = static_cast<Reader *>(object);
      benchmark::DoNotOptimize(b[n - 1]);
      r->bodyBytes += n;
      VNCReadChannel_ReadNext(r->channel, 4, header);
   }

   // Feeds the whole stream in pieces of at most chunk bytes.
   void run(size_t chunk)
   {
      channel = VNCReadChannel_Create(0x200000, onRead, this, this);
      // The first part is requested before Start; after that each handler must ask for the next
      // one before it returns.
      VNCReadChannel_ReadNext(channel, 4, header);
      VNCReadChannel_Start(channel);
      const std::string &s = stream();
      for (size_t off = 0; off < s.size();) {
         // Bounded by room too, so a piece can be smaller than chunk when the channel offers less
         // space.
         const size_t n = std::min({chunk, s.size() - off, (size_t)room});
         memcpy(destination, s.data() + off, n);
         VNCReadChannel_CompleteRead(channel, (uint32_t)n);
         off += n;
      }
      VNCReadChannel_Destroy(channel);
   }
};

void copyInPieces(size_t chunk, std::vector<uint8_t> &into)
{
   const std::string &s = stream();
   for (size_t off = 0; off < s.size(); off += chunk) {
      const size_t n = std::min(chunk, s.size() - off);
      memcpy(into.data() + off, s.data() + off, n);
      // Forces each piece to be stored on its own, so the compiler can't merge small copies into
      // larger ones.
      benchmark::ClobberMemory();
   }
}

template <typename Op> double seconds(Op op)
{
   const auto start = std::chrono::steady_clock::now();
   op();
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReadChannelFeed(benchmark::State &state)
{
   const size_t chunk = (size_t)state.range(0);
   Reader reader;
   for (auto _ : state) {
      reader.run(chunk);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)stream().size());
   std::vector<uint8_t> into(stream().size());
   double ours = 0;
   double theirs = 0;
   for (int i = 0; i < 3; i++) {
      // Covers creating and destroying the channel as well as feeding it.
      ours += seconds([&] { reader.run(chunk); });
      theirs += seconds([&] { copyInPieces(chunk, into); });
   }
   state.counters["vsMemcpy"] = ours / theirs;
}
// Nine piece sizes, the powers of 4 from 1 to 65536.
BENCHMARK(BM_ReadChannelFeed)->RangeMultiplier(4)->Range(1, 65536)->Unit(benchmark::kMillisecond);

} // namespace
