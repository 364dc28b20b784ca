// The system-file root and the kernel queries behind the host-information module.

#include "hostinfoInt.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hostinfo {

namespace {

std::string systemRoot;
std::atomic<UnameFn> unameFn{nullptr};
std::atomic<HwAddrFn> hwAddrFn{nullptr};

int systemHwAddr(const char *ifName, uint8_t mac[6])
{
   int fd = socket(AF_INET, SOCK_DGRAM, 0);
   if (fd < 0) {
      return errno;
   }
   struct ifreq req;
   memset(&req, 0, sizeof req);
   strncpy(req.ifr_name, ifName, sizeof req.ifr_name - 1);
   int rc = ioctl(fd, SIOCGIFHWADDR, &req);
   int err = rc < 0 ? errno : 0;
   close(fd);
   if (err == 0) {
      memcpy(mac, req.ifr_hwaddr.sa_data, 6);
   }
   return err;
}

} // namespace

void SetSystemRoot(const std::string &root)
{
   systemRoot = root;
}

std::string SystemPath(const char *absPath)
{
   return systemRoot + absPath;
}

void SetUname(UnameFn fn)
{
   unameFn.store(fn);
}

int Uname(struct utsname *buf)
{
   UnameFn fn = unameFn.load();
   return fn != nullptr ? fn(buf) : uname(buf);
}

void SetHwAddrQuery(HwAddrFn fn)
{
   hwAddrFn.store(fn);
}

int QueryHwAddr(const char *ifName, uint8_t mac[6])
{
   HwAddrFn fn = hwAddrFn.load();
   return fn != nullptr ? fn(ifName, mac) : systemHwAddr(ifName, mac);
}

} // namespace hostinfo
