// Receive-matrix placement with every (start, count, rule, seed, payload) that the socket's
// receive checks admit (count >= 1, start + count within the window, rule <= 2), interleaved with
// delivery and scrolls: no stop, no out-of-bounds access, deliveries strictly in order.
#include "fecMessageHeader.h"
#include "fecPacket.h"
#include "fecRecvMatrix.h"
#include "gf8.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPayload = 1156;
constexpr size_t kBufferBytes = 1168 + kFECDatagramOverhead;

struct Reader {
   const uint8_t *p;
   size_t left;
   // Reads big-endian and yields zero bytes once the input is used up, so callers need no length
   // check: 01 02 gives 258, and a lone 01 gives 256.
   uint32_t take(size_t n)
   {
      uint32_t v = 0;
      for (size_t i = 0; i < n; i++) {
         v = v << 8 | (left > 0 ? (left--, *p++) : 0);
      }
      return v;
   }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   GF8_Init();
   Reader in{data, size};
   // Windows of the socket's range (powers of two up to 512), weighted to small ones.
   const uint32_t window = 1u << (in.take(1) % 10);
   FECPacketPool *pool = FECPacketPool_Create(kBufferBytes, 8);
   FECRecvMatrix *rm = FECRecvMatrix_Create(window, kPayload, pool);
   // UINT32_MAX means there is no earlier column to compare with, either because nothing was
   // delivered yet or because the last one was scrolled away.
   uint32_t lastDelivered = UINT32_MAX;
   uint64_t delivered = 0;
   for (int ops = 0; ops < 2000 && in.left > 0; ops++) {
      const uint32_t op = in.take(1);
      if (op < 16) {
         // Scroll over what was delivered.
         const uint32_t next = FECRecvMatrix_NextDecoded(rm);
         // Never scrolls past the delivered columns: with next = 4, n is 0 to 4.
         const uint32_t n = next == 0 ? 0 : in.take(2) % (next + 1);
         FECRecvMatrix_Scroll(rm, n);
         if (lastDelivered != UINT32_MAX) {
            // Scrolling renumbers the columns, so the remembered one moves down by n: 5 becomes 2
            // after a scroll by 3. At n = 6 the unsigned subtraction wraps to UINT32_MAX, which is
            // the marker for none.
            lastDelivered = lastDelivered + 1 >= n ? lastDelivered - n : UINT32_MAX;
         }
         if (FECRecvMatrix_NextDecoded(rm) != next - n) {
            abort();
         }
         continue;
      }
      const uint32_t count = 1 + in.take(2) % window;
      // Keeps start + count within the window: for window 8 and count 3, start is 0 to 5.
      const uint32_t start = in.take(2) % (window - count + 1);
      const uint32_t rule = op % 3;
      const uint32_t seed = in.take(4);
      const size_t length = in.take(2) % (kPayload + 1);
      uint8_t *b = FECAllocPacket(pool, kBufferBytes);
      // Clears whatever the pool's buffer held, so that a payload cut short by the end of the
      // input is the same on every replay.
      memset(b, 0, kBufferBytes);
      for (size_t i = 0; i < length && in.left > 0; i++) {
         b[kFECDatagramOverhead + i] = static_cast<uint8_t>(in.take(1));
      }
      // The matrix gets the address of b and can change the pointer, so the free below acts on
      // what the call leaves there, not necessarily on the buffer filled above.
      FECRecvMatrix_HandlePacket(rm, start, count, rule, seed, &b, kFECDatagramOverhead + length);
      FECFreePacket(pool, b);
      uint32_t col;
      while (FECRecvMatrix_IncrementNextDecodedColumn(rm, &col)) {
         if (lastDelivered != UINT32_MAX && col != lastDelivered + 1) {
            abort();
         }
         // With no earlier column to follow, the delivered one must be the column just before the
         // matrix's new next-decoded position.
         if (lastDelivered == UINT32_MAX && col != FECRecvMatrix_NextDecoded(rm) - 1) {
            abort();
         }
         uint8_t *payload;
         size_t got;
         FECRecvMatrix_GetDecodedData(rm, col, &payload, &got);
         if (payload == nullptr || got > kPayload) {
            abort();
         }
         lastDelivered = col;
         delivered++;
      }
   }
   FECRecvMatrixStats stats;
   FECRecvMatrix_GetStats(rm, &stats);
   if (stats.delivered != delivered) {
      abort();
   }
   // The matrix was created on the pool, so it is destroyed first.
   FECRecvMatrix_Destroy(rm);
   FECPacketPool_Destroy(pool);
   return 0;
}
