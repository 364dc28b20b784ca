// GF(2^8) region operations, vector and plain, next to ISA-L's gf_vect_mul / gf_vect_mad on the
// same polynomial and memcpy; repair construction over a full window; decoding cost per repair.
#include "fecMessageHeader.h"
#include "fecPacket.h"
#include "fecRecvMatrix.h"
#include "fecSendMatrix.h"
#include "gf8.h"

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <isa-l/gf_vect_mul.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Measures the coding layers from the bottom up. The region rows pass a kernel to timeRegion,
// which runs it over one prepared buffer pair, so rows of equal size differ only in the kernel.
// The matrix rows work on whole 512-packet windows: one times the building of a repair, the other
// replays a prerecorded set of surviving packets and repairs into a fresh receive matrix on each
// iteration. Random data, losses and repair seeds come from fixed starting values, which makes
// runs repeatable.
constexpr uint8_t kMultiplier = 0x8e;

// Source and destination 64-byte aligned, their distance off multiples of 4 KiB (which would make
// every load wait on the store before it).
struct Buffers {
   // For n = 1168, dst starts at 4096 + 4096 + 320 = 8512, which is 133 * 64 and lies 320 bytes
   // past a 4 KiB boundary, while src sits on one.
   explicit Buffers(size_t n)
       : block(static_cast<uint8_t *>(aligned_alloc(4096, 2 * n + 8192))), src(block),
         dst(block + ((n + 4095) & ~size_t{4095}) + 4096 + 320)
   {
      for (size_t i = 0; i < n; i++) {
         src[i] = static_cast<uint8_t>(i * 131 + 7);
         dst[i] = static_cast<uint8_t>(i);
      }
   }
   ~Buffers() { free(block); }
   // Has to stay declared before src and dst: members are initialized in declaration order, and
   // both of the others are computed from it. It is also the only pointer that owns memory.
   uint8_t *block;
   uint8_t *src;
   uint8_t *dst;
};

// Times op(dst, src, n) on buffers of n = state.range(0) bytes.
template <typename Op> void timeRegion(benchmark::State &state, Op op)
{
   const size_t n = static_cast<size_t>(state.range(0));
   Buffers b(n);
   for (auto _ : state) {
      op(b.dst, b.src, n);
      // Makes the compiler treat the stores to dst as observed, so an inlined op cannot be dropped
      // as dead code.
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

enum class Path { Plain, SSSE3, AVX2 };

void ours(benchmark::State &state, Path path, bool add)
{
   GF8_Init();
   // Running a kernel on a processor without its instructions would kill the whole program, so the
   // row is marked as skipped and returns before the timed loop.
   if ((path == Path::SSSE3 && !GF8_HaveSSSE3()) || (path == Path::AVX2 && !GF8_HaveAVX2())) {
      state.SkipWithError("the processor lacks this path");
      return;
   }
   const auto fn = path == Path::AVX2    ? GF8MulRegionAVX2
                   : path == Path::SSSE3 ? GF8MulRegionSSE
                                         : GF8MulRegionNoSSE;
   timeRegion(state, [&](uint8_t *dst, const uint8_t *src, size_t n) {
      fn(dst, src, n, kMultiplier, add);
   });
}

void BM_MulRegion_AVX2(benchmark::State &state)
{
   ours(state, Path::AVX2, false);
}
void BM_MulRegion_SSSE3(benchmark::State &state)
{
   ours(state, Path::SSSE3, false);
}
void BM_MulRegion_Plain(benchmark::State &state)
{
   ours(state, Path::Plain, false);
}
void BM_MulAddRegion_AVX2(benchmark::State &state)
{
   ours(state, Path::AVX2, true);
}
void BM_MulAddRegion_SSSE3(benchmark::State &state)
{
   ours(state, Path::SSSE3, true);
}
void BM_MulAddRegion_Plain(benchmark::State &state)
{
   ours(state, Path::Plain, true);
}

void BM_XorRegion_AVX2(benchmark::State &state)
{
   if (!GF8_HaveAVX2()) {
      state.SkipWithError("the processor lacks this path");
      return;
   }
   timeRegion(state, GF8XorRegionAVX2);
}

void BM_XorRegion_SSSE3(benchmark::State &state)
{
   GF8_Init();
   timeRegion(state, GF8XorRegionSSE);
}

void BM_XorRegion_Plain(benchmark::State &state)
{
   GF8_Init();
   timeRegion(state, GF8XorRegionNoSSE);
}

void BM_IsaL_gf_vect_mul(benchmark::State &state)
{
   // ISA-L expands one coefficient into 32 bytes of lookup tables. That happens once, outside the
   // timing.
   unsigned char table[32];
   gf_vect_mul_init(kMultiplier, table);
   timeRegion(state, [&](uint8_t *dst, uint8_t *src, size_t n) {
      // ISA-L takes the source before the destination, the reverse of the op(dst, src, n) order
      // used here.
      gf_vect_mul(static_cast<int>(n), table, src, dst);
   });
}

void BM_IsaL_gf_vect_mad(benchmark::State &state)
{
   unsigned char coef = kMultiplier, tables[32];
   ec_init_tables(1, 1, &coef, tables);
   timeRegion(state, [&](uint8_t *dst, uint8_t *src, size_t n) {
      // The 1 and 0 say that there is one source vector and that this is number 0. The call
      // accumulates into dst, so the contents carry over from one iteration to the next.
      gf_vect_mad(static_cast<int>(n), 1, 0, tables, src, dst);
   });
}

void BM_Memcpy(benchmark::State &state)
{
   timeRegion(state, [](uint8_t *dst, const uint8_t *src, size_t n) { memcpy(dst, src, n); });
}

// gf_vect_mul wants multiples of 32 bytes: 1152 stands next to the 1168-byte row.
BENCHMARK(BM_MulRegion_AVX2)->Arg(1152)->Arg(1168)->Arg(131072);
BENCHMARK(BM_MulRegion_SSSE3)->Arg(1152)->Arg(1168)->Arg(131072);
BENCHMARK(BM_IsaL_gf_vect_mul)->Arg(1152)->Arg(131072);
BENCHMARK(BM_MulRegion_Plain)->Arg(1168)->Arg(131072);
BENCHMARK(BM_MulAddRegion_AVX2)->Arg(1168)->Arg(131072);
BENCHMARK(BM_MulAddRegion_SSSE3)->Arg(1168)->Arg(131072);
BENCHMARK(BM_IsaL_gf_vect_mad)->Arg(1168)->Arg(131072);
BENCHMARK(BM_MulAddRegion_Plain)->Arg(1168)->Arg(131072);
BENCHMARK(BM_XorRegion_AVX2)->Arg(1168)->Arg(131072);
BENCHMARK(BM_XorRegion_SSSE3)->Arg(1168)->Arg(131072);
BENCHMARK(BM_XorRegion_Plain)->Arg(1168)->Arg(131072);
BENCHMARK(BM_Memcpy)->Arg(1168)->Arg(131072);

constexpr size_t kPayload = 1156;
constexpr size_t kBufferBytes = 1168 + kFECDatagramOverhead;

std::vector<uint8_t> randomBytes(size_t n, unsigned seed)
{
   std::mt19937 rng(seed);
   std::vector<uint8_t> v(n);
   for (auto &b : v) {
      b = static_cast<uint8_t>(rng());
   }
   return v;
}

// One repair packet over 512 full packets (the time per iteration is the cost of one repair).
void BM_RepairOver512Rows(benchmark::State &state)
{
   GF8_Init();
   FECSendMatrix *sm = FECSendMatrix_Create(512, kPayload);
   // 1152 bytes per row, 4 fewer than kPayload, or 589824 bytes for the window.
   const std::vector<uint8_t> data = randomBytes(512 * 1152, 1);
   FECSendMatrix_QueueData(sm, 0, data.data(), data.size());
   uint32_t seed = 1;
   for (auto _ : state) {
      const uint8_t *p;
      size_t length;
      // Passed by address, so it is set again on each iteration rather than carrying over whatever
      // the call may have left in it.
      uint32_t rule = FEC_RULE_BYTES;
      FECSendMatrix_CreateFECPacket(sm, 512, seed++, &rule, &p, &length);
      benchmark::DoNotOptimize(p);
      FECSendMatrix_ReleaseFECPacket(sm);
   }
   FECSendMatrix_Destroy(sm);
}
BENCHMARK(BM_RepairOver512Rows)->Unit(benchmark::kMicrosecond);

// A 512-packet window with loss% of its data lost, rebuilt from as many repairs (each over the
// whole window); the counter is the decoding time per repair.
void BM_DecodePerRepair(benchmark::State &state)
{
   GF8_Init();
   const int lossPercent = static_cast<int>(state.range(0));
   FECSendMatrix *sm = FECSendMatrix_Create(512, kPayload);
   const std::vector<uint8_t> data = randomBytes(512 * 1152, 2);
   FECSendMatrix_QueueData(sm, 0, data.data(), data.size());
   struct Wire {
      uint32_t start, count, rule, seed;
      std::vector<uint8_t> payload;
   };
   // Each packet takes exactly one draw from the same sequence, so the packets lost at 1 % are
   // also among those lost at 5 %, 10 % and 20 %.
   std::mt19937 rng(3);
   std::vector<Wire> wire;
   int lost = 0;
   for (uint32_t i = 0; i < 512; i++) {
      if (static_cast<int>(rng() % 100) < lossPercent) {
         lost++;
         continue;
      }
      const uint8_t *p;
      size_t length;
      FECSendMatrix_GetDataPacket(sm, i, &p, &length);
      // A data packet is recorded as a window of one starting at i, with rule and seed 0; the
      // repairs below cover 0 to 511.
      wire.push_back({i, 1, 0, 0, {p, p + length}});
   }
   // One repair more than the packets lost: with 5 missing, 6 are recorded, so decoding can still
   // finish if one of them is linearly dependent on the rest.
   for (int r = 0; r < lost + 1; r++) {
      const uint8_t *p;
      size_t length;
      uint32_t rule = FEC_RULE_BYTES;
      const uint32_t seed = 1000 + static_cast<uint32_t>(r);
      FECSendMatrix_CreateFECPacket(sm, 512, seed, &rule, &p, &length);
      // The bytes are copied before the packet is released and the send matrix destroyed, so wire
      // stands on its own during the timed loop.
      wire.push_back({0, 512, rule, seed, {p, p + length}});
      FECSendMatrix_ReleaseFECPacket(sm);
   }
   FECSendMatrix_Destroy(sm);
   FECPacketPool *pool = FECPacketPool_Create(kBufferBytes, 600);
   int64_t repairs = 0;
   for (auto _ : state) {
      FECRecvMatrix *rm = FECRecvMatrix_Create(512, kPayload, pool);
      for (const Wire &w : wire) {
         uint8_t *b = FECAllocPacket(pool, kBufferBytes);
         // Clears the header space and the tail beyond the payload too, since payload lengths may
         // differ. This and the copy count towards the measured time.
         memset(b, 0, kBufferBytes);
         memcpy(b + kFECDatagramOverhead, w.payload.data(), w.payload.size());
         FECRecvMatrix_HandlePacket(rm, w.start, w.count, w.rule, w.seed, &b,
                                    kFECDatagramOverhead + w.payload.size());
         // HandlePacket received the address of b and may have changed it, so what is freed is
         // whatever b holds now.
         FECFreePacket(pool, b);
      }
      uint32_t col, decoded = 0;
      while (FECRecvMatrix_IncrementNextDecodedColumn(rm, &col)) {
         decoded++;
      }
      // A partly decoded window would give a misleadingly short time, so the row is reported as an
      // error instead.
      if (decoded != 512) {
         state.SkipWithError("window not decoded");
      }
      FECRecvMatrix_Destroy(rm);
      repairs += lost;
   }
   // Each receive matrix was created on this pool, so the pool goes only after the last of them is
   // destroyed.
   FECPacketPool_Destroy(pool);
   // The rate flag divides by the elapsed time and the invert flag flips the result. 1000 repairs
   // in 0.05 s give 0.001 / 0.05 = 0.02, inverted 50 microseconds per repair. The count uses lost,
   // without the spare repair, while the time covers the whole loop body, data packets included.
   state.counters["usPerRepair"] =
       benchmark::Counter(static_cast<double>(repairs) / 1e6,
                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodePerRepair)->Arg(1)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

} // namespace
