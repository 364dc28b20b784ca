// The read channel driven by the input: a maximum size, chunk sizes of the deliveries and, per
// continuation, the next action (next part, longer part, rewind, rewound pointer, idle). The
// stream is a known byte pattern, so every part is checked against the model's stream offsets.

#include "vncReadChannel.h"

#include "vncError.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kMaxFeedBytes = 1 << 20;

uint8_t streamByte(uint64_t offset)
{
   return (uint8_t)(offset * 31 + 7 + (offset >> 8));
}

struct Harness {
   const uint8_t *ops;
   size_t opsLeft;
   VNCReadChannel *channel = nullptr;
   uint32_t maxSize = 0;

   // Model, in absolute stream offsets.
   uint64_t fed = 0;         // bytes delivered
   uint64_t consumed = 0;    // start of the running or next part
   uint64_t compactBase = 0; // absolute offset of buffer byte 0 during a delivery
   uint32_t needed = 0;
   uint32_t partLen = 0;        // the running part's length in the model
   uint32_t pendingAdvance = 0; // consumed once the running continuation has returned

   uint8_t *destination = nullptr;
   uint32_t room = 0;

   uint8_t op()
   {
      if (opsLeft == 0) {
         return 0;
      }
      opsLeft--;
      return *ops++;
   }
   uint32_t size()
   {
      const uint8_t a = op();
      const uint8_t b = op();
      // Mostly small parts, sometimes large ones.
      return (a & 0x80) ? ((uint32_t)(a & 0x7f) << 8 | b) * 7 : (uint32_t)(a & 0x3f);
   }

   static void onRead(void *data, uint8_t *dest, uint32_t minimum, uint32_t available)
   {
      auto *h = static_cast<Harness *>(data);
      if (available < minimum) {
         abort();
      }
      h->destination = dest;
      h->room = available;
   }

   static void onPart(void *object, uint8_t *bytes, uint32_t n, uint32_t nAgain)
   {
      auto *h = static_cast<Harness *>(object);
      h->advance();
      if (n != nAgain || n != h->needed || h->consumed + n > h->fed) {
         abort();
      }
      for (uint32_t i = 0; i < n; i++) {
         if (bytes[i] != streamByte(h->consumed + i)) {
            abort();
         }
      }
      h->partLen = n;
      const uint8_t action = h->op();
      switch (action % 5) {
      case 0:
         break; // idle: no next part
      case 1:
         h->needed = h->size();
         VNCReadChannel_ReadNext(h->channel, h->needed, onPart);
         break;
      case 2:
         h->needed = n + h->size();
         h->partLen = 0;
         VNCReadChannel_ReadMore(h->channel, h->needed, onPart);
         break;
      case 3: {
         const uint32_t k = n == 0 ? 0 : h->op() % (n + 1);
         if (VNCReadChannel_Rewind(h->channel, k) != n - k) {
            abort();
         }
         h->partLen = n - k;
         h->needed = h->size();
         VNCReadChannel_ReadNext(h->channel, h->needed, onPart);
         break;
      }
      default: {
         // Any k up to the start of the buffer is allowed.
         const uint64_t reach = h->consumed - h->compactBase + h->partLen;
         const uint32_t k = (uint32_t)(h->op() % (reach + 1));
         const uint8_t *p = VNCReadChannel_GetRewoundPointer(h->channel, k);
         if (k > 0 && *p != streamByte(h->consumed + h->partLen - k)) {
            abort();
         }
         h->needed = h->size();
         VNCReadChannel_ReadNext(h->channel, h->needed, onPart);
         break;
      }
      }
      h->pendingAdvance = h->partLen;
   }

   // The channel consumes a part when its continuation has returned; so does the model, at the
   // next continuation or when the delivery returns.
   void advance()
   {
      consumed += pendingAdvance;
      pendingAdvance = 0;
   }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Harness h;
   h.ops = data;
   h.opsLeft = size;
   const uint8_t sizeSel = h.op();
   h.maxSize = sizeSel < 128 ? 1u + sizeSel * 37u : 0x200000u;
   h.channel = VNCReadChannel_Create(h.maxSize, Harness::onRead, &h, &h);

   h.needed = h.size();
   VNCReadChannel_ReadNext(h.channel, h.needed, Harness::onPart);
   int32_t status = VNCReadChannel_Start(h.channel);
   h.advance();
   while (status == VNC_SUCCESS && h.opsLeft > 0 && h.fed < kMaxFeedBytes) {
      const uint32_t want = 1 + h.op() * 13u;
      const uint32_t n = want < h.room ? want : h.room;
      for (uint32_t i = 0; i < n; i++) {
         h.destination[i] = streamByte(h.fed + i);
      }
      h.fed += n;
      h.compactBase = h.consumed;
      status = VNCReadChannel_CompleteRead(h.channel, n);
      h.advance();
   }
   if (status == VNC_ERR_BAD_MESSAGE_SIZE) {
      // Only a part (or an idle channel's next byte) beyond the maximum is refused.
      const uint64_t present = h.fed - h.consumed;
      if (h.needed <= h.maxSize && present + 1 <= h.maxSize) {
         abort();
      }
   } else if (status != VNC_SUCCESS) {
      abort();
   }
   VNCReadChannel_Destroy(h.channel);
   return 0;
}
