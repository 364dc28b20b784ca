// The fake channel plug-in service at the RPC manager's fixed path, for its tests and fuzz
// targets: inside a private mount namespace the library this program links is bind-mounted
// where the manager loads the service from, so that the manager's dlopen gets the very library
// the program drives.
#pragma once

#include "RPCManager.h"
#include "fakeZnxControl.h"
#include "privateSystemDirs.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Makes /usr/lib/velkor a tmpfs of this process's own mount namespace (its parent, under an
// overlay of /usr/lib, lands in a tmpfs too) and bind-mounts the fake library that this test
// program links onto the manager's fixed path: the manager's dlopen gets the same library. Must
// run before any thread starts.
inline std::string FakeLibraryFile()
{
   Dl_info info{};
   if (dladdr(reinterpret_cast<void *>(&FakeZnx_Reset), &info) == 0 || info.dli_fname == nullptr) {
      return "";
   }
   return info.dli_fname;
}

inline bool InstallFakeService(std::string *why)
{
   const std::string built = FakeLibraryFile();
   if (built.empty()) {
      *why = "the fake library's file is unknown";
      return false;
   }
   if (!EnterPrivateSystemDirs({"/usr/lib"}, why)) {
      return false;
   }
   auto fail = [why](const std::string &step) {
      *why = step + ": " + strerror(errno);
      return false;
   };
   if (mkdir("/usr/lib/velkor", 0755) != 0 && errno != EEXIST) {
      return fail("mkdir /usr/lib/velkor");
   }
   if (mount("tmpfs", "/usr/lib/velkor", "tmpfs", 0, "mode=0755") != 0) {
      return fail("tmpfs on /usr/lib/velkor");
   }
   std::string path;
   for (const char *part : {"/orbagent", "/KLC", "/vchan_plugins"}) {
      path += part;
      if (mkdir(("/usr/lib/velkor" + path).c_str(), 0755) != 0) {
         return fail("mkdir " + path);
      }
   }
   const int fd = open(RPCManager::kServicePath, O_CREAT | O_WRONLY, 0755);
   if (fd < 0) {
      return fail("creating the mount point");
   }
   close(fd);
   if (mount(built.c_str(), RPCManager::kServicePath, nullptr, MS_BIND, nullptr) != 0) {
      return fail("bind-mounting " + built);
   }
   return true;
}
