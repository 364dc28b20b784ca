// IPv4 loopback addresses for tests and benchmarks that talk to themselves.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// 127.0.0.1 at port (host order).
inline sockaddr_in LoopbackV4(uint16_t port = 0)
{
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   a.sin_port = htons(port);
   return a;
}

// Binds fd to the loopback at a port the kernel picks; *bound gets the address it took (the
// loopback at port 0 when the bind failed). False when the bind failed.
inline bool BindLoopbackV4(int fd, sockaddr_in *bound)
{
   *bound = LoopbackV4();
   if (bind(fd, reinterpret_cast<const sockaddr *>(bound), sizeof *bound) != 0) {
      return false;
   }
   socklen_t len = sizeof *bound;
   getsockname(fd, reinterpret_cast<sockaddr *>(bound), &len);
   return true;
}
