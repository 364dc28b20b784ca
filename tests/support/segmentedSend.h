// One UDP send of scattered bytes that the kernel may cut into datagrams of one size (UDP
// segmentation offload), for tests and benchmarks that feed a datagram reader in bulk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

// Sends the bytes of iov[0..count) from fd to `to` in one call. With segment > 0 they leave as
// datagrams of segment bytes each (the last may be shorter), else as one datagram. Returns what
// sendmsg returns.
inline ssize_t SegmentedSend(int fd, const sockaddr_in &to, iovec *iov, size_t count,
                             uint16_t segment)
{
   alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
   msghdr h = {};
   h.msg_name = const_cast<sockaddr_in *>(&to);
   h.msg_namelen = sizeof to;
   h.msg_iov = iov;
   h.msg_iovlen = count;
   if (segment > 0) {
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      cmsghdr *c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      memcpy(CMSG_DATA(c), &segment, sizeof segment);
   }
   return sendmsg(fd, &h, 0);
}
