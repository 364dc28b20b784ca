#include "fecTxBatch.h"

#include "fecHostSocket.h"
#include "fecMessageHeader.h"
#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>

namespace {

// Segments per message that every kernel offering UDP_SEGMENT accepts.
constexpr int kMaxSegments = 64;
// Bytes per segmented message: below the largest UDP payload of either address family.
constexpr size_t kMaxMessageBytes = 65000;

struct Entry {
   uint8_t head[kFECDatagramOverhead];
   const uint8_t *payload;
   size_t length;
};

struct FreeDeleter {
   void operator()(uint8_t *p) const { free(p); }
};

// Failures of a segmented message that say the path cannot segment (no checksum offload, a
// segment beyond the route's MTU, a kernel without the option) rather than that the datagram
// cannot go.
bool refusesSegmentation(int err)
{
   return err == EIO || err == EINVAL || err == EMSGSIZE || err == EOPNOTSUPP || err == ENOPROTOOPT;
}

} // namespace

struct FECTxBatch::Impl {
   size_t maxPayload = 0;
   std::unique_ptr<uint8_t, FreeDeleter> owned; // kMaxDatagrams slots of maxPayload bytes
   Entry entries[kMaxDatagrams];
   int count = 0;
   bool held = false; // the entries are what a would-block left behind

   int fd = -1;
   sockaddr_storage remote = {};
   socklen_t remoteLength = 0;
   FECLocalAddr local = {};
   bool hasLocal = false;
   int dscp = -1;

   // Scratch of sendFrom.
   mmsghdr msgs[kMaxDatagrams];
   iovec iovs[2 * kMaxDatagrams];
   alignas(cmsghdr) uint8_t controls[kMaxDatagrams][kFECControlBytes];
   int ends[kMaxDatagrams];

   int probedFd = -1;
   bool segment = false;
   uint64_t sendCalls = 0;
   uint64_t sent = 0;

   uint8_t *slot(int i)
   {
      if (!owned) {
         owned.reset(static_cast<uint8_t *>(UtilSafeMalloc0(kMaxDatagrams * maxPayload)));
      }
      return owned.get() + static_cast<size_t>(i) * maxPayload;
   }

   size_t datagramBytes(int i) const { return kFECDatagramOverhead + entries[i].length; }

   bool sameTarget(const FECTxTarget &to) const
   {
      const bool toLocal = FECLocalAddr_IsSet(to.local);
      return to.fd == fd && to.remoteLength == remoteLength &&
             memcmp(to.remote, &remote, remoteLength) == 0 && toLocal == hasLocal &&
             (!hasLocal || memcmp(to.local, &local, sizeof local) == 0) && to.dscp == dscp;
   }

   void setTarget(const FECTxTarget &to)
   {
      fd = to.fd;
      remoteLength = std::min<socklen_t>(to.remoteLength, sizeof remote);
      memcpy(&remote, to.remote, remoteLength);
      hasLocal = FECLocalAddr_IsSet(to.local);
      if (hasLocal) {
         local = *to.local;
      }
      dscp = to.dscp;
      if (probedFd != fd) {
         probedFd = fd;
         segment = FECHostSocket_CanSegment(fd);
      }
   }

   // The entries from start on that one message carries: a run of equal sizes, of which only
   // the last may be shorter, when segmenting; else one.
   int runLength(int start) const
   {
      if (!segment) {
         return 1;
      }
      const size_t size = datagramBytes(start);
      size_t bytes = size;
      int run = 1;
      while (start + run < count && run < kMaxSegments) {
         const size_t next = datagramBytes(start + run);
         if (next > size || bytes + next > kMaxMessageBytes) {
            break;
         }
         bytes += next;
         run++;
         if (next < size) {
            break;
         }
      }
      return run;
   }

   // Sends the entries from start on; answers the index of the first one the kernel did not
   // take (count when it took them all).
   int sendFrom(int start)
   {
      while (start < count) {
         int m = 0;
         int iv = 0;
         for (int i = start; i < count; m++) {
            const int run = runLength(i);
            msghdr &h = msgs[m].msg_hdr;
            h = {};
            msgs[m].msg_len = 0;
            h.msg_name = &remote;
            h.msg_namelen = remoteLength;
            h.msg_iov = &iovs[iv];
            for (int k = i; k < i + run; k++) {
               iovs[iv++] = {entries[k].head, kFECDatagramOverhead};
               if (entries[k].length > 0) {
                  iovs[iv++] = {const_cast<uint8_t *>(entries[k].payload), entries[k].length};
               }
            }
            h.msg_iovlen = static_cast<size_t>(&iovs[iv] - h.msg_iov);
            const uint16_t segmentSize = run > 1 ? static_cast<uint16_t>(datagramBytes(i)) : 0;
            h.msg_controllen = FECDatagram_BuildControl(
                hasLocal ? &local : nullptr, dscp, segmentSize, controls[m], sizeof controls[m]);
            h.msg_control = h.msg_controllen > 0 ? controls[m] : nullptr;
            i += run;
            ends[m] = i;
         }
         sendCalls++;
         const int taken = FECHostSocket_SendMMsg(fd, msgs, static_cast<unsigned>(m));
         if (taken > 0) {
            sent += static_cast<uint64_t>(ends[taken - 1] - start);
            start = ends[taken - 1];
            continue;
         }
         const int err = errno;
         if (err == EAGAIN || err == EWOULDBLOCK) {
            return start;
         }
         if (ends[0] - start > 1 && refusesSegmentation(err)) {
            Log("FECTxBatch: fd %d refuses segmentation offload (errno %d), sending datagrams "
                "one by one\n",
                fd, err);
            segment = false;
            continue;
         }
         // Lost on the way, as far as the sender can tell.
         sent += static_cast<uint64_t>(ends[0] - start);
         start = ends[0];
      }
      return start;
   }
};

FECTxBatch::FECTxBatch(size_t maxDatagram) : impl_(new Impl)
{
   VERIFY(maxDatagram > kFECDatagramOverhead);
   impl_->maxPayload = maxDatagram - kFECDatagramOverhead;
}

FECTxBatch::~FECTxBatch() = default;

bool FECTxBatch::Append(const FECTxTarget &to, const uint8_t *trailerAndHeader,
                        const uint8_t *payload, size_t payloadLength, bool borrowed)
{
   Impl &b = *impl_;
   VERIFY(payloadLength <= b.maxPayload);
   if (b.held || b.count == kMaxDatagrams || (b.count > 0 && !b.sameTarget(to))) {
      if (!Flush()) {
         return false;
      }
   }
   if (b.count == 0) {
      b.setTarget(to);
   }
   Entry &e = b.entries[b.count];
   memcpy(e.head, trailerAndHeader, kFECDatagramOverhead);
   e.length = payloadLength;
   if (payloadLength == 0) {
      e.payload = nullptr;
   } else if (borrowed) {
      e.payload = payload;
   } else {
      uint8_t *slot = b.slot(b.count);
      memcpy(slot, payload, payloadLength);
      e.payload = slot;
   }
   b.count++;
   return true;
}

bool FECTxBatch::Flush()
{
   Impl &b = *impl_;
   const int taken = b.count > 0 ? b.sendFrom(0) : 0;
   if (taken == b.count) {
      b.count = 0;
      b.held = false;
      return true;
   }
   // What stays is copied to the front: a borrowed payload may change once this call returns.
   for (int j = taken; j < b.count; j++) {
      const int to = j - taken;
      Entry &from = b.entries[j];
      Entry &e = b.entries[to];
      uint8_t *slot = from.length > 0 ? b.slot(to) : nullptr;
      if (from.length > 0 && from.payload != slot) {
         memmove(slot, from.payload, from.length);
      }
      if (to != j) {
         memcpy(e.head, from.head, kFECDatagramOverhead);
         e.length = from.length;
      }
      e.payload = slot;
   }
   b.count -= taken;
   b.held = true;
   return false;
}

bool FECTxBatch::Empty() const
{
   return impl_->count == 0;
}

void FECTxBatch::Clear()
{
   impl_->count = 0;
   impl_->held = false;
}

bool FECTxBatch::SegmentationOffload() const
{
   return impl_->segment;
}

uint64_t FECTxBatch::SendCalls() const
{
   return impl_->sendCalls;
}

uint64_t FECTxBatch::DatagramsSent() const
{
   return impl_->sent;
}
