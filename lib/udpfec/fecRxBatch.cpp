#include "fecRxBatch.h"

#include "fecHostSocket.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstring>
#include <sys/uio.h>

namespace {

// The largest message a coalescing kernel hands over.
constexpr size_t kMaxCoalescedBytes = 65535;

int slotsFor(size_t maxDatagram)
{
   return static_cast<int>(kMaxCoalescedBytes / maxDatagram) + 2;
}

} // namespace

FECRxBatch::FECRxBatch(size_t maxDatagram, size_t bufferBytes)
    : maxDatagram_(maxDatagram), bufferBytes_(bufferBytes),
      slots_(CoalescingFits(maxDatagram) ? slotsFor(maxDatagram) : 1)
{
   VERIFY(maxDatagram > 0 && bufferBytes >= maxDatagram);
}

FECRxBatch::~FECRxBatch()
{
   for (const uint8_t *b : armed_) {
      VERIFY(b == nullptr);
   }
}

bool FECRxBatch::CoalescingFits(size_t maxDatagram)
{
   return maxDatagram > 0 && slotsFor(maxDatagram) <= kSlots;
}

bool FECRxBatch::arm(FECPacketPool *pool, int count)
{
   for (int i = 0; i < count; i++) {
      if (armed_[i] == nullptr && (armed_[i] = FECAllocPacket(pool, bufferBytes_)) == nullptr) {
         return false;
      }
   }
   return true;
}

void FECRxBatch::Release(FECPacketPool *pool)
{
   for (uint8_t *&b : armed_) {
      if (b != nullptr) {
         FECFreePacket(pool, b);
         b = nullptr;
      }
   }
}

void FECRxBatch::deliverSlot(int slot, size_t length, const Message &msg, DeliverFn deliver,
                             void *context)
{
   memset(armed_[slot] + length, 0, bufferBytes_ - length);
   // A buffer deliver keeps is replaced by the next arm.
   deliver(context, msg, &armed_[slot], length);
}

int FECRxBatch::Read(int fd, FECPacketPool *pool, Message *msg, DeliverFn deliver, void *context)
{
   if (!arm(pool, slots_)) {
      return -1;
   }
   iovec iov[kSlots];
   for (int i = 0; i < slots_; i++) {
      iov[i] = {armed_[i], maxDatagram_};
   }
   alignas(cmsghdr) uint8_t own[kFECCoalescedControlBytes];
   msghdr &h = msg->header;
   h = {};
   h.msg_name = &msg->from;
   h.msg_namelen = sizeof msg->from;
   h.msg_iov = iov;
   h.msg_iovlen = static_cast<size_t>(slots_);
   h.msg_control = msg->control != nullptr ? msg->control : own;
   h.msg_controllen = msg->control != nullptr ? msg->controlRoom : sizeof own;
   const ssize_t n = FECHostSocket_RecvMsg(fd, &h);
   if (n < 0) {
      return -1;
   }
   msg->fromLength = h.msg_namelen;
   const size_t total = static_cast<size_t>(n);
   const size_t size = FECHostSocket_CoalescedSize(&h);
   if (size == 0) {
      if (total > maxDatagram_ || (h.msg_flags & MSG_TRUNC) != 0) {
         return 0;
      }
      deliverSlot(0, total, *msg, deliver, context);
      return 1;
   }
   int delivered = 0;
   if (size == maxDatagram_) {
      for (size_t off = 0; off < total; off += size) {
         deliverSlot(delivered++, std::min(size, total - off), *msg, deliver, context);
      }
      return delivered;
   }
   for (size_t off = 0; off < total; off += size) {
      const size_t length = std::min(size, total - off);
      if (length > maxDatagram_) {
         continue;
      }
      uint8_t *buf = FECAllocPacket(pool, bufferBytes_);
      if (buf == nullptr) {
         break;
      }
      for (size_t done = 0; done < length;) {
         const size_t at = off + done;
         const size_t slot = at / maxDatagram_;
         const size_t within = at % maxDatagram_;
         const size_t piece = std::min(length - done, maxDatagram_ - within);
         memcpy(buf + done, armed_[slot] + within, piece);
         done += piece;
      }
      memset(buf + length, 0, bufferBytes_ - length);
      deliver(context, *msg, &buf, length);
      delivered++;
      if (buf != nullptr) {
         FECFreePacket(pool, buf);
      }
   }
   return delivered;
}
