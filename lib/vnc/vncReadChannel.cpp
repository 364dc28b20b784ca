// The read channel: a buffer of filled bytes whose first `consumed` are done with; the running
// part is the `partLen` bytes from `consumed`, which become consumed when its continuation returns.

#include "vncReadChannel.h"

#include "dynbuf.h"
#include "util.h"
#include "vlkAssert.h"
#include "vncError.h"

#include <cstdlib>
#include <cstring>

struct VNCReadChannel {
   uint32_t maxSize;
   uint32_t filled;
   uint32_t consumed; // 0xffffffff after an overflow
   DynBuf buffer;
   uint32_t partLen;
   uint32_t needed;
   VNCReadChannelContinuation next;
   void *object;
   VNCReadChannelReadFn read;
   void *readData;
};

namespace {

constexpr uint32_t kOverflowed = 0xffffffffu;

uint8_t *bufferBytes(VNCReadChannel *ch)
{
   return reinterpret_cast<uint8_t *>(ch->buffer.data);
}

// Asks the transport for at least m more bytes.
int32_t readStep(VNCReadChannel *ch, uint32_t m)
{
   if (ch->read == nullptr) {
      return VNC_SUCCESS;
   }
   const uint64_t want = (uint64_t)ch->filled + (m > 0 ? m : 1);
   if (want > UINT32_MAX || want > ch->maxSize) {
      return VNC_ERR_BAD_MESSAGE_SIZE;
   }
   // DynBuf_Enlarge always grows, so only a buffer that is too small is handed to it.
   if (ch->buffer.allocated < want) {
      VERIFY(DynBuf_Enlarge(&ch->buffer, (size_t)want));
   }
   const size_t room = ch->buffer.allocated - ch->filled;
   ch->read(ch->readData, bufferBytes(ch) + ch->filled, m,
            room > UINT32_MAX ? UINT32_MAX : (uint32_t)room);
   return VNC_SUCCESS;
}

// Moves the unconsumed bytes to the start of the buffer.
void compact(VNCReadChannel *ch)
{
   const uint32_t present = ch->filled - ch->consumed;
   if (present > 0 && ch->consumed > 0) {
      memmove(bufferBytes(ch), bufferBytes(ch) + ch->consumed, present);
   }
   ch->filled = present;
   ch->consumed = 0;
}

} // namespace

VNCReadChannel *VNCReadChannel_Create(uint32_t maxSize, VNCReadChannelReadFn read, void *readData,
                                      void *object)
{
   auto *ch = static_cast<VNCReadChannel *>(UtilSafeCalloc0(1, sizeof(VNCReadChannel)));
   ch->maxSize = maxSize;
   DynBuf_Init(&ch->buffer);
   ch->object = object;
   ch->read = read;
   ch->readData = readData;
   return ch;
}

VNCReadChannel *VNCReadChannel_CreateFromBuffer(void *data, uint32_t length, void *object)
{
   VNCReadChannel *ch = VNCReadChannel_Create(length, nullptr, nullptr, object);
   DynBuf_InitWithMemory(&ch->buffer, length, data);
   return ch;
}

void VNCReadChannel_Destroy(VNCReadChannel *channel)
{
   if (channel == nullptr) {
      return;
   }
   DynBuf_Destroy(&channel->buffer);
   free(channel);
}

void VNCReadChannel_ReadNext(VNCReadChannel *channel, uint32_t n,
                             VNCReadChannelContinuation continuation)
{
   channel->needed = n;
   channel->next = continuation;
}

void VNCReadChannel_ReadMore(VNCReadChannel *channel, uint32_t n,
                             VNCReadChannelContinuation continuation)
{
   channel->partLen = 0;
   VNCReadChannel_ReadNext(channel, n, continuation);
}

uint32_t VNCReadChannel_Rewind(VNCReadChannel *channel, uint32_t k)
{
   VERIFY(k <= channel->partLen);
   channel->partLen -= k;
   return channel->partLen;
}

uint8_t *VNCReadChannel_GetRewoundPointer(VNCReadChannel *channel, uint32_t k)
{
   const uint64_t end = (uint64_t)channel->consumed + channel->partLen;
   VERIFY(k <= end);
   return bufferBytes(channel) + (end - k);
}

int32_t VNCReadChannel_CompleteRead(VNCReadChannel *channel, uint32_t n)
{
   VNCReadChannel *ch = channel;
   VERIFY(n <= ch->buffer.allocated - ch->filled);
   ch->filled += n;
   bool ran = false;
   for (;;) {
      VERIFY(ch->consumed <= ch->filled);
      const uint32_t present = ch->filled - ch->consumed;
      if (present < ch->needed) {
         compact(ch);
         return readStep(ch, ran ? ch->needed - present : 0);
      }
      VNCReadChannelContinuation continuation = ch->next;
      if (continuation == nullptr) {
         compact(ch);
         return readStep(ch, 0);
      }
      ch->partLen = ch->needed;
      ch->next = nullptr;
      continuation(ch->object, bufferBytes(ch) + ch->consumed, ch->needed, ch->needed);
      ran = true;
      const uint64_t consumed = (uint64_t)ch->consumed + ch->partLen;
      if (consumed > UINT32_MAX) {
         ch->consumed = kOverflowed;
         return VNC_ERR_REQUEST_TOO_LARGE;
      }
      ch->consumed = (uint32_t)consumed;
   }
}

int32_t VNCReadChannel_Start(VNCReadChannel *channel)
{
   const uint32_t present = channel->filled - channel->consumed;
   if (present < channel->needed) {
      // Only the missing bytes: a transport that waits for its minimum must not wait for bytes
      // that are already here.
      return readStep(channel, channel->needed - present);
   }
   return VNCReadChannel_CompleteRead(channel, 0);
}
