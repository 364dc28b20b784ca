// The frame decoder fed an arbitrary stream in pieces of arbitrary size, with payload taken in
// arbitrary amounts, decoded straight into a receive of arbitrary room, received straight into
// it while a data frame is due, or read at a frame boundary as a guessed header and what follows
// it: it ends in a defined result and never holds more than its two buffers.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "webSocketFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   bool server = (data[0] & 1) != 0;
   uint32_t rng = data[1] * 2654435761u + 1;
   data += 2;
   size -= 2;

   auto decoder = std::make_unique<WebSocketFrameDecoder>(server);
   static uint8_t sink[kWebSocketBufBytes];
   size_t pos = 0;
   for (int rounds = 0; rounds < 100000; rounds++) {
      rng = rng * 1103515245u + 12345u;
      size_t piece = (rng >> 8) % 600;
      size_t n = piece;
      if (n > size - pos) {
         n = size - pos;
      }
      if (n > decoder->rawRoom()) {
         n = decoder->rawRoom();
      }
      size_t room = (rng >> 4) % (kWebSocketBufBytes + 1);
      uint64_t direct = decoder->directPayloadRemaining();
      const size_t lead = decoder->leadHeaderBytes() < n ? decoder->leadHeaderBytes() : n;
      if ((rng & 0x400) != 0 && lead > 0) {
         const size_t count = n - lead;
         memcpy(decoder->rawTail(), data + pos, lead);
         memcpy(sink, data + pos + lead, count);
         if (decoder->leadAdded(lead, sink, count) > count) {
            abort();
         }
      } else if ((rng & 0x100) != 0 && direct > 0) {
         if (n > direct) {
            n = static_cast<size_t>(direct);
         }
         memcpy(sink, data + pos, n);
         decoder->directAdded(sink, n);
      } else {
         memcpy(decoder->rawTail(), data + pos, n);
         decoder->rawAdded(n);
      }
      pos += n;
      size_t taken = 0;
      WebSocketDecode r = (rng & 0x200) != 0 && decoder->payloadAvailable() == 0
                              ? decoder->decode(sink, room, &taken)
                              : decoder->decode();
      if (taken > room || decoder->payloadAvailable() > kWebSocketBufBytes ||
          decoder->rawRoom() > kWebSocketRawBufBytes) {
         abort();
      }
      if (r == WebSocketDecode::Close) {
         if (!decoder->closeReceived()) {
            abort();
         }
         break;
      }
      if (r == WebSocketDecode::Error) {
         if (decoder->error() == WebSocketDecodeError::None) {
            abort();
         }
         break;
      }
      size_t take = (rng >> 16) % (kWebSocketBufBytes + 1);
      decoder->takePayload(sink, take);
      if (pos == size && decoder->payloadAvailable() == 0 && r == WebSocketDecode::NeedMore) {
         break;
      }
   }
   return 0;
}
