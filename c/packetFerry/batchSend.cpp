#include "batchSend.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstdint>
#include <cstring>

#include "endpointSockets.h"

bool sendSegmented(int fd, const msghdr &shape, const iovec *iov, int n, int flags)
{
   // Below the 64 KiB a UDP datagram can carry, headers included.
   constexpr size_t kMaxSegmentedBytes = 60000;
   if (n < 2 || n > kDatagramBatch || iov[0].iov_len == 0 ||
       shape.msg_controllen > kSendControlBytes) {
      return false;
   }
   size_t total = 0;
   for (int k = 0; k < n; k++) {
      if (k < n - 1 ? iov[k].iov_len != iov[0].iov_len : iov[k].iov_len > iov[0].iov_len) {
         return false;
      }
      total += iov[k].iov_len;
   }
   if (total > kMaxSegmentedBytes) {
      return false;
   }
   alignas(cmsghdr) uint8_t ctl[kSendControlBytes + CMSG_SPACE(sizeof(uint16_t))] = {};
   if (shape.msg_controllen != 0) {
      memcpy(ctl, shape.msg_control, shape.msg_controllen);
   }
   msghdr msg = shape;
   msg.msg_iov = const_cast<iovec *>(iov);
   msg.msg_iovlen = static_cast<size_t>(n);
   msg.msg_control = ctl;
   msg.msg_controllen = shape.msg_controllen + CMSG_SPACE(sizeof(uint16_t));
   cmsghdr *seg = reinterpret_cast<cmsghdr *>(ctl + shape.msg_controllen);
   seg->cmsg_level = SOL_UDP;
   seg->cmsg_type = UDP_SEGMENT;
   seg->cmsg_len = CMSG_LEN(sizeof(uint16_t));
   const uint16_t size = static_cast<uint16_t>(iov[0].iov_len);
   memcpy(CMSG_DATA(seg), &size, sizeof size);
   ssize_t sent;
   do {
      sent = sendmsg(fd, &msg, flags);
   } while (sent < 0 && errno == EINTR);
   return sent == static_cast<ssize_t>(total);
}
