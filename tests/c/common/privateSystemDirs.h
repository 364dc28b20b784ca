// Gives the calling test process a private mount namespace in which system directories (/etc,
// /var, ...) are overlays whose changes land in a private tmpfs: the test writes, removes and
// bind-mounts freely there while the machine's directories stay untouched. Needs root; call it
// first in a test case, before any thread starts (a namespace is per thread until then).
#pragma once

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// False, with the reason in why, when the namespace or an overlay cannot be made.
inline bool EnterPrivateSystemDirs(const std::vector<std::string> &dirs, std::string *why)
{
   auto fail = [why](const std::string &step) {
      *why = step + ": " + strerror(errno);
      return false;
   };
   if (geteuid() != 0) {
      errno = EPERM;
      return fail("needs root");
   }
   if (unshare(CLONE_NEWNS) != 0) {
      return fail("unshare(CLONE_NEWNS)");
   }
   if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return fail("making / private");
   }
   char scratch[] = "/tmp/vlkSysDirsXXXXXX";
   if (mkdtemp(scratch) == nullptr) {
      return fail("mkdtemp");
   }
   if (mount("tmpfs", scratch, "tmpfs", 0, "mode=0755") != 0) {
      return fail("tmpfs");
   }
   int n = 0;
   for (const std::string &dir : dirs) {
      const std::string base = std::string(scratch) + "/" + std::to_string(n++);
      const std::string upper = base + "/upper";
      const std::string work = base + "/work";
      mkdir(base.c_str(), 0755);
      mkdir(upper.c_str(), 0755);
      mkdir(work.c_str(), 0755);
      const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
      if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) {
         return fail("overlay on " + dir);
      }
   }
   // The overlays keep the tmpfs alive; its mount point leaves the tree and /tmp.
   umount2(scratch, MNT_DETACH);
   rmdir(scratch);
   return true;
}
