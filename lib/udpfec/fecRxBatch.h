// Reading a Tolm socket's datagrams into its pool buffers. One recvmmsg takes up to kMessages
// messages. The first is scattered over a set of armed pool buffers of the socket's largest
// datagram each, so that it may be a run of datagrams from one sender that the kernel coalesced
// (UDP_GRO) and every datagram of that size still lands in a buffer of its own without a copy;
// each further message lands in one armed buffer, with a spill area of the reading thread behind
// it, from which a coalesced run in that place is copied out. After a read that found a coalesced
// run, the next one asks for that first message only (one call then already carries a run).
// Datagrams of another size in a coalesced run are copied out into buffers of their own; a
// single datagram longer than the largest size is dropped. Every delivered buffer is zero-filled
// past the datagram to the pool's buffer size.
#pragma once

#include "fecDatagram.h"
#include "fecHostSocket.h"
#include "fecPacket.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

class FECRxBatch {
 public:
   // Armed buffers of the first message: enough for the largest coalesced message when the
   // datagram size allows it.
   static constexpr int kSlots = 64;
   // The most messages one read asks for.
   static constexpr int kMessages = 10;
   // Ancillary room of each message: packet information and the coalesced size.
   static constexpr size_t kControlBytes = kFECPacketInfoControlBytes + kFECCoalescedControlBytes;

   FECRxBatch(size_t maxDatagram, size_t bufferBytes);
   // The armed buffers must have been given back (Release).
   ~FECRxBatch();
   FECRxBatch(const FECRxBatch &) = delete;
   FECRxBatch &operator=(const FECRxBatch &) = delete;

   // Whether kSlots buffers hold the largest message the kernel coalesces, so that a descriptor
   // read through a batch for maxDatagram may be asked to coalesce.
   static bool CoalescingFits(size_t maxDatagram);

   // What one message carried besides its datagrams.
   struct Message {
      struct sockaddr_storage from;
      socklen_t fromLength;
      struct msghdr header; // as the kernel filled it, for reading the ancillary data
   };

   // One recvmmsg of at most maxMessages (1 to kMessages) from fd into buffers of pool. For each
   // datagram, in arrival order, deliver(context, message, &buffer, length) runs with a buffer of
   // pool that deliver may keep (by setting it to null). Answers the messages read, or -1 when
   // nothing was read (nothing queued, a failure, or no buffer). *more (when given) tells whether
   // the read filled every message it asked for, so that more may be queued.
   typedef void (*DeliverFn)(void *context, const Message &msg, uint8_t **buffer, size_t length);
   int Read(int fd, FECPacketPool *pool, DeliverFn deliver, void *context,
            int maxMessages = kMessages, bool *more = nullptr);

   // Gives the armed buffers back to pool.
   void Release(FECPacketPool *pool);

 private:
   bool arm(FECPacketPool *pool, int count);
   void deliverSlot(int slot, size_t length, const Message &msg, DeliverFn deliver, void *context);
   // Delivers the datagrams of one message received into iov (iovCount parts); slot is the armed
   // buffer behind iov[0].
   void deliverMessage(const Message &msg, const struct iovec *iov, int iovCount, int slot,
                       size_t total, FECPacketPool *pool, DeliverFn deliver, void *context);

   size_t maxDatagram_;
   size_t bufferBytes_;
   int slots_;
   bool lastCoalesced_ = false;
   uint8_t *armed_[kSlots + kMessages - 1] = {};
};
