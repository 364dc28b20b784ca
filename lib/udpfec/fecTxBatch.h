// The outgoing datagrams of one Tolm socket, handed to the kernel in batches. A flush is one
// sendmmsg for the whole batch, in which every run of equal-sized datagrams (the last of a run may
// be shorter) travels as one message that the kernel cuts into datagrams (UDP_SEGMENT) when the
// descriptor allows it; a descriptor that refuses segmentation gets one message per datagram.
//
// The would-block rule holds for the batch: what the kernel does not take stays queued, in order,
// and goes first on the next flush; while anything stays, Append refuses new datagrams as the
// kernel would. Any other failure of a message counts as sent (it shows up as a loss).
#pragma once

#include "fecDatagram.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/socket.h>

// Where a socket's datagrams go: the sending descriptor, the peer, and the ancillary data that
// FECDatagram_Emit would attach (local may be null, dscp -1 for none).
struct FECTxTarget {
   int fd;
   const struct sockaddr *remote;
   socklen_t remoteLength;
   const FECLocalAddr *local;
   int dscp;
};

class FECTxBatch {
 public:
   static constexpr int kMaxDatagrams = 64;

   // A batch for datagrams of at most maxDatagram bytes.
   explicit FECTxBatch(size_t maxDatagram);
   ~FECTxBatch();
   FECTxBatch(const FECTxBatch &) = delete;
   FECTxBatch &operator=(const FECTxBatch &) = delete;

   // Queues one datagram to: the 44 trailer and header bytes, then payloadLength payload bytes
   // (at most maxDatagram in all). A borrowed payload must stay as it is until the next Flush or
   // Clear; any other is copied. A full batch is flushed first, and so is one for another target.
   // False, with nothing queued, when the kernel would block: datagrams an earlier flush left
   // behind still cannot go.
   bool Append(const FECTxTarget &to, const uint8_t *trailerAndHeader, const uint8_t *payload,
               size_t payloadLength, bool borrowed);
   // Hands the queued datagrams to the kernel; true when none stays behind.
   bool Flush();
   bool Empty() const;
   // Drops whatever is queued.
   void Clear();

   // Whether the target's descriptor takes segmentation offload (known after the first flush).
   bool SegmentationOffload() const;
   // System calls made by flushes, and datagrams handed over, since creation.
   uint64_t SendCalls() const;
   uint64_t DatagramsSent() const;

 private:
   struct Impl;
   std::unique_ptr<Impl> impl_;
};
