#include "fecRxBatch.h"

#include "vlkAssert.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <sys/uio.h>

namespace {

// The largest message a coalescing kernel hands over.
constexpr size_t kMaxCoalescedBytes = 65535;

int slotsFor(size_t maxDatagram)
{
   return static_cast<int>(kMaxCoalescedBytes / maxDatagram) + 2;
}

// The spill areas of the calling thread behind messages 1 and on, one coalesced message each;
// null when memory runs out. Only a coalesced run that lands there touches its pages.
uint8_t *spillAreas()
{
   thread_local std::unique_ptr<uint8_t[]> areas;
   if (areas == nullptr) {
      areas.reset(new (std::nothrow) uint8_t[(FECRxBatch::kMessages - 1) * kMaxCoalescedBytes]);
   }
   return areas.get();
}

// Copies length bytes from offset off of what the count parts of iov received into out.
void copyOut(const iovec *iov, size_t count, size_t off, uint8_t *out, size_t length)
{
   for (size_t i = 0; i < count && length > 0; i++) {
      if (off >= iov[i].iov_len) {
         off -= iov[i].iov_len;
         continue;
      }
      const size_t n = std::min(length, iov[i].iov_len - off);
      memcpy(out, static_cast<const uint8_t *>(iov[i].iov_base) + off, n);
      out += n;
      length -= n;
      off = 0;
   }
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

void FECRxBatch::deliverMessage(const Message &msg, const iovec *iov, int iovCount, int slot,
                                size_t total, FECPacketPool *pool, DeliverFn deliver, void *context)
{
   const size_t size = FECHostSocket_CoalescedSize(&msg.header);
   if (size == 0) {
      if (total <= maxDatagram_ && (msg.header.msg_flags & MSG_TRUNC) == 0) {
         deliverSlot(slot, total, msg, deliver, context);
      }
      return;
   }
   lastCoalesced_ = true;
   // The first message's parts are the armed buffers in order (slot 0 on); a further message's
   // first part is its armed buffer.
   const bool scattered = slot == 0;
   for (size_t off = 0; off < total; off += size) {
      const size_t length = std::min(size, total - off);
      if (length > maxDatagram_) {
         continue;
      }
      if (size == maxDatagram_ && (scattered || off == 0)) {
         deliverSlot(scattered ? static_cast<int>(off / maxDatagram_) : slot, length, msg, deliver,
                     context);
         continue;
      }
      uint8_t *buf = FECAllocPacket(pool, bufferBytes_);
      if (buf == nullptr) {
         break;
      }
      copyOut(iov, static_cast<size_t>(iovCount), off, buf, length);
      memset(buf + length, 0, bufferBytes_ - length);
      deliver(context, msg, &buf, length);
      if (buf != nullptr) {
         FECFreePacket(pool, buf);
      }
   }
}

int FECRxBatch::Read(int fd, FECPacketPool *pool, DeliverFn deliver, void *context, int maxMessages,
                     bool *more)
{
   // Further messages may be coalesced only where coalescing is asked for: then they need a
   // spill area behind their buffer.
   uint8_t *spill = nullptr;
   int messages = 1;
   if (!lastCoalesced_) {
      spill = slots_ > 1 ? spillAreas() : nullptr;
      messages = slots_ == 1 || spill != nullptr ? std::clamp(maxMessages, 1, kMessages) : 1;
   }
   if (!arm(pool, slots_ + messages - 1)) {
      return -1;
   }
   iovec iov[kSlots + 2 * (kMessages - 1)];
   mmsghdr mm[kMessages];
   alignas(cmsghdr) uint8_t control[kMessages][kControlBytes];
   Message msg[kMessages];
   int parts = 0;
   for (int k = 0; k < messages; k++) {
      iovec *first = iov + parts;
      if (k == 0) {
         for (int i = 0; i < slots_; i++) {
            iov[parts++] = {armed_[i], maxDatagram_};
         }
      } else {
         iov[parts++] = {armed_[slots_ + k - 1], maxDatagram_};
         if (spill != nullptr) {
            iov[parts++] = {spill + (k - 1) * kMaxCoalescedBytes, kMaxCoalescedBytes};
         }
      }
      msghdr &h = mm[k].msg_hdr;
      h = {};
      h.msg_name = &msg[k].from;
      h.msg_namelen = sizeof msg[k].from;
      h.msg_iov = first;
      h.msg_iovlen = static_cast<size_t>(iov + parts - first);
      h.msg_control = control[k];
      h.msg_controllen = kControlBytes;
      mm[k].msg_len = 0;
   }
   const int n = FECHostSocket_RecvMMsg(fd, mm, static_cast<unsigned>(messages));
   if (n <= 0) {
      return -1;
   }
   if (more != nullptr) {
      *more = n == messages;
   }
   lastCoalesced_ = false;
   for (int k = 0; k < n; k++) {
      msg[k].header = mm[k].msg_hdr;
      msg[k].fromLength = mm[k].msg_hdr.msg_namelen;
      deliverMessage(msg[k], mm[k].msg_hdr.msg_iov, static_cast<int>(mm[k].msg_hdr.msg_iovlen),
                     k == 0 ? 0 : slots_ + k - 1, mm[k].msg_len, pool, deliver, context);
   }
   return n;
}
