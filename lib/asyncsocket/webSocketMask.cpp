/*
 * WebSocket masking: payload bytes XORed with the frame's 4-byte key, in the widest vector lanes
 * the processor offers.
 */

#include <cstdint>
#include <cstring>

#include "webSocketFrame.h"

namespace {

using Lane16 = uint8_t __attribute__((vector_size(16)));
using Lane32 = uint8_t __attribute__((vector_size(32)));
using Lane64 = uint8_t __attribute__((vector_size(64)));

/*
 * The bulk of a mask copy in lanes of N = sizeof(Lane) bytes: a head of single bytes up to dst's
 * N-byte alignment, four lanes a step with aligned stores, then single lanes. Returns the bytes
 * done: none when count is below the head plus two lanes, else all but fewer than N. Each lane is
 * loaded before it is stored, so dst may equal src.
 */
template <typename Lane>
inline __attribute__((always_inline)) size_t
maskLanes(uint8_t *dst, const uint8_t *src, size_t count, const uint8_t key[4], unsigned phase)
{
   constexpr size_t N = sizeof(Lane);
   const size_t head = (N - reinterpret_cast<uintptr_t>(dst) % N) % N;
   if (count < head + 2 * N) {
      return 0;
   }
   size_t i = 0;
   for (; i < head; i++) {
      dst[i] = src[i] ^ key[(phase + i) & 3];
   }
   /* Lanes start at multiples of N (a multiple of 4) past the head: all share one key phase. */
   uint8_t kBytes[N];
   for (unsigned j = 0; j < N; j++) {
      kBytes[j] = key[(phase + head + j) & 3];
   }
   Lane k;
   memcpy(&k, kBytes, N);
   for (; i + 4 * N <= count; i += 4 * N) {
      Lane a, b, c, d;
      memcpy(&a, src + i, N);
      memcpy(&b, src + i + N, N);
      memcpy(&c, src + i + 2 * N, N);
      memcpy(&d, src + i + 3 * N, N);
      a ^= k;
      b ^= k;
      c ^= k;
      d ^= k;
      auto *out = static_cast<uint8_t *>(__builtin_assume_aligned(dst + i, N));
      memcpy(out, &a, N);
      memcpy(out + N, &b, N);
      memcpy(out + 2 * N, &c, N);
      memcpy(out + 3 * N, &d, N);
   }
   for (; i + N <= count; i += N) {
      Lane a;
      memcpy(&a, src + i, N);
      a ^= k;
      memcpy(__builtin_assume_aligned(dst + i, N), &a, N);
   }
   return i;
}

/* Short runs and tails: 8-byte words, then single bytes. */
void maskWords(uint8_t *dst, const uint8_t *src, size_t count, const uint8_t key[4], unsigned phase)
{
   uint8_t k8[8];
   for (unsigned j = 0; j < sizeof k8; j++) {
      k8[j] = key[(phase + j) & 3];
   }
   uint64_t k;
   memcpy(&k, k8, sizeof k);
   size_t i = 0;
   for (; i + sizeof k <= count; i += sizeof k) {
      uint64_t w;
      memcpy(&w, src + i, sizeof w);
      w ^= k;
      memcpy(dst + i, &w, sizeof w);
   }
   for (; i < count; i++) {
      dst[i] = src[i] ^ k8[i & 7];
   }
}

using MaskLanesFn = size_t (*)(uint8_t *, const uint8_t *, size_t, const uint8_t *, unsigned);

size_t maskLanes16(uint8_t *dst, const uint8_t *src, size_t count, const uint8_t *key,
                   unsigned phase)
{
   return maskLanes<Lane16>(dst, src, count, key, phase);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t maskLanes32(uint8_t *dst, const uint8_t *src, size_t count,
                                                   const uint8_t *key, unsigned phase)
{
   return maskLanes<Lane32>(dst, src, count, key, phase);
}

__attribute__((target("avx512bw"))) size_t
maskLanes64(uint8_t *dst, const uint8_t *src, size_t count, const uint8_t *key, unsigned phase)
{
   return maskLanes<Lane64>(dst, src, count, key, phase);
}
#endif

MaskLanesFn pickLanes()
{
#if defined(__x86_64__)
   __builtin_cpu_init();
   if (__builtin_cpu_supports("avx512bw")) {
      return maskLanes64;
   }
   if (__builtin_cpu_supports("avx2")) {
      return maskLanes32;
   }
#endif
   return maskLanes16;
}

} // namespace

void WebSocketMaskCopy(uint8_t *dst, const uint8_t *src, size_t count, const uint8_t key[4],
                       unsigned phase)
{
   static const MaskLanesFn lanes = pickLanes();
   const size_t done = lanes(dst, src, count, key, phase);
   maskWords(dst + done, src + done, count - done, key, (phase + static_cast<unsigned>(done)) & 3);
}
