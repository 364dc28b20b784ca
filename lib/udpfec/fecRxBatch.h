// Reading a Tolm socket's datagrams into its pool buffers. One recvmsg takes either a single
// datagram or a run of datagrams from one sender that the kernel coalesced (UDP_GRO), scattered
// over a set of armed pool buffers of the socket's largest datagram each, so that every datagram
// of that size lands in a buffer of its own without a copy. Datagrams of another size in a
// coalesced run are copied out into buffers of their own; a single datagram longer than the
// largest size is dropped. Every delivered buffer is zero-filled past the datagram to the pool's
// buffer size.
#pragma once

#include "fecPacket.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

class FECRxBatch {
 public:
   // Armed buffers: enough for the largest coalesced message when the datagram size allows it.
   static constexpr int kSlots = 64;

   FECRxBatch(size_t maxDatagram, size_t bufferBytes);
   // The armed buffers must have been given back (Release).
   ~FECRxBatch();
   FECRxBatch(const FECRxBatch &) = delete;
   FECRxBatch &operator=(const FECRxBatch &) = delete;

   // Whether kSlots buffers hold the largest message the kernel coalesces, so that a descriptor
   // read through a batch for maxDatagram may be asked to coalesce.
   static bool CoalescingFits(size_t maxDatagram);

   // What one read found besides the datagrams.
   struct Message {
      struct sockaddr_storage from;
      socklen_t fromLength;
      // The caller's ancillary data room (for packet information), or null.
      uint8_t *control;
      size_t controlRoom;
      struct msghdr header; // as recvmsg filled it, for reading the ancillary data
   };

   // One recvmsg from fd into buffers of pool. For each datagram, deliver(context, &buffer,
   // length) runs with a buffer of pool that deliver may keep (by setting it to null). Answers the
   // datagrams delivered, or -1 when nothing was read (nothing queued, a failure, or no buffer).
   typedef void (*DeliverFn)(void *context, const Message &msg, uint8_t **buffer, size_t length);
   int Read(int fd, FECPacketPool *pool, Message *msg, DeliverFn deliver, void *context);

   // Gives the armed buffers back to pool.
   void Release(FECPacketPool *pool);

 private:
   bool arm(FECPacketPool *pool, int count);
   void deliverSlot(int slot, size_t length, const Message &msg, DeliverFn deliver, void *context);

   size_t maxDatagram_;
   size_t bufferBytes_;
   int slots_;
   uint8_t *armed_[kSlots] = {};
};
