/*
 * Masked sends of the TCP kind: a WebSocket client's payloads are XORed into one staging buffer
 * just before they are written instead of into copies of whole frames, so the kernel reads the
 * masked bytes while they are still in the cache and the owners' buffers are read once. The stage
 * is a queue of its own: the masked entries' bytes in queue order, from where the writes stand.
 */

#include "asyncTcpSocketInt.h"
#include "vlkAssert.h"
#include "webSocketFrame.h"

#include <algorithm>
#include <cstring>

void tcpMaskStageBegin(AsyncTCPSocket *s)
{
   MaskStage &st = s->maskStage;
   if (st.head > 0 && st.len > 0) {
      std::memmove(st.bytes.get(), st.bytes.get() + st.head, static_cast<size_t>(st.len));
   }
   st.head = 0;
   st.walk = 0;
   st.pastTail = st.tail == nullptr;
}

iovec tcpMaskedBytes(AsyncTCPSocket *s, const SendEntry *e, int from, bool *whole)
{
   MaskStage &st = s->maskStage;
   if (st.bytes == nullptr) {
      st.bytes = std::make_unique<uint8_t[]>(kMaskStageBytes);
   }
   const int start = st.walk;
   int staged = 0;
   if (!st.pastTail) {
      /* Every masked entry up to the tail is staged from where it stands. */
      staged = (e == st.tail ? st.tailEnd : e->len) - from;
      st.walk += staged;
      if (e != st.tail) {
         *whole = true;
         return {st.bytes.get() + start, static_cast<size_t>(staged)};
      }
      st.pastTail = true;
      from = st.tailEnd;
   }
   VERIFY(st.walk == st.len);
   const int add = std::min(kMaskStageBytes - st.len, e->len - from);
   WebSocketMaskCopy(st.bytes.get() + st.len, static_cast<const uint8_t *>(e->buf) + from,
                     static_cast<size_t>(add), e->maskKey, static_cast<unsigned>(from) & 3);
   st.len += add;
   st.walk += add;
   st.tail = e;
   st.tailEnd = from + add;
   *whole = st.tailEnd == e->len;
   return {st.bytes.get() + start, static_cast<size_t>(staged + add)};
}

void tcpMaskStageTaken(AsyncTCPSocket *s, int n)
{
   MaskStage &st = s->maskStage;
   VERIFY(n <= st.len);
   st.head += n;
   st.len -= n;
}

void tcpMaskStageDrop(AsyncTCPSocket *s, const SendEntry *e)
{
   MaskStage &st = s->maskStage;
   if (e == nullptr || st.tail == e) {
      st.tail = nullptr;
      st.head = 0;
      st.len = 0;
   }
}
