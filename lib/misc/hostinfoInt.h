// Internal seams of the host-information module: the root under which system files are read,
// the kernel identification and the interface hardware-address query. Production code never
// changes them; tests point them at fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <sys/utsname.h>

namespace hostinfo {

// Prefix of every system file path ("/proc/...", "/etc/...", "/usr/bin/lsb_release"); empty
// for the real system. Set before the first query that reads such a file.
void SetSystemRoot(const std::string &root);

// The path of a system file under the root.
std::string SystemPath(const char *absPath);

// uname(2), or the replacement a test installed (null restores the system call).
using UnameFn = int (*)(struct utsname *);
void SetUname(UnameFn fn);
int Uname(struct utsname *buf);

// SIOCGIFHWADDR of an interface: 0 and the six address bytes, or the errno value.
using HwAddrFn = int (*)(const char *ifName, uint8_t mac[6]);
void SetHwAddrQuery(HwAddrFn fn);
int QueryHwAddr(const char *ifName, uint8_t mac[6]);

// The memory maximum in 4 KiB pages for totalBytes of RAM: rounded up to a multiple of 8 MiB
// below 128 MiB, of 32 MiB from there on.
uint32_t MaxMemoryPages(uint64_t totalBytes);

} // namespace hostinfo
