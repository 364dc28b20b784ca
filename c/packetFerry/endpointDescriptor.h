// One endpoint of the relay: its socket descriptors, datagram buffer, its own copy of the
// label's flow descriptor and its counters. Always held through shared references; the socket
// destructor runs once, when the last reference goes.
#pragma once

#include "flowDesc.h"
#include "ipAddrInfo.h"

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

struct UFwdEndpointDescriptor {
   using SocketDestructor = std::function<void(int rdsockfd, int wrsockfd)>;
   static constexpr size_t kDatagramBytes = 2048;

   uint32_t label;
   int rdsockfd;
   int wrsockfd;
   IPAddrInfo bindAddr; // set for the downstream endpoint only
   uint8_t buf[kDatagramBytes] = {};
   iovec iov;
   uint32_t dgramLen = 0;
   uint32_t iovCount = 1;
   FlowDesc flowDesc;
   // Guards the addresses the data path learns into flowDesc (down.peerAddr, down.localAddr,
   // up.localAddr), which one direction writes while the other reads them.
   std::mutex learnedAddrMutex;
   // Held by the receive worker around each receive on rdsockfd. The one-shot watch already
   // gives the socket to one worker at a time; the lock carries what one worker left in the
   // buffer, the up side's state and its HMAC contexts over to the next one.
   std::mutex receiveMutex;

   // Single writer each; the stats read them without a lock.
   std::atomic<uint64_t> TxDg{0};
   std::atomic<uint64_t> TxDgDropped{0};
   std::atomic<uint64_t> RxDg{0};
   std::atomic<uint64_t> RxDgError{0};
   std::atomic<uint64_t> DnTxDg{0};
   std::atomic<uint64_t> DnTxDgDropped{0};

   SocketDestructor socketDestructor;
   std::atomic<bool> idle{false};

   UFwdEndpointDescriptor(uint32_t epLabel, int rdFd, int wrFd, const FlowDesc &desc,
                          SocketDestructor destructor)
      : label(epLabel), rdsockfd(rdFd), wrsockfd(wrFd), iov{buf, sizeof buf}, flowDesc(desc),
        socketDestructor(std::move(destructor))
   {
   }
   ~UFwdEndpointDescriptor()
   {
      if (socketDestructor) {
         socketDestructor(rdsockfd, wrsockfd);
      }
   }
   UFwdEndpointDescriptor(const UFwdEndpointDescriptor &) = delete;
   UFwdEndpointDescriptor &operator=(const UFwdEndpointDescriptor &) = delete;
};
