// Which programs a root process may run on someone else's word: files and folders made in a
// private /usr/lib and /tmp, with owners and modes changed the way another user could.

#include "rootOwnedPath.h"

#include "privateSystemDirs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

void MakeFile(const std::string &path, mode_t mode, uid_t owner = 0)
{
   const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
   ASSERT_GE(fd, 0) << path;
   close(fd);
   ASSERT_EQ(0, chmod(path.c_str(), mode));
   ASSERT_EQ(0, chown(path.c_str(), owner, 0));
}

void MakeFolder(const std::string &path, mode_t mode, uid_t owner = 0)
{
   mkdir(path.c_str(), mode);
   ASSERT_EQ(0, chmod(path.c_str(), mode));
   ASSERT_EQ(0, chown(path.c_str(), owner, 0));
}

TEST(RootOwnedPath, OnlyFilesNobodyButRootCanChangeAreTrusted)
{
   std::string why;
   if (!EnterPrivateSystemDirs({"/usr/lib"}, &why)) {
      GTEST_SKIP() << why;
   }
   ASSERT_EQ(0, mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"));
   const std::string base = "/usr/lib/vlkRootOwned";
   MakeFolder(base, 0755);
   MakeFile(base + "/scan", 0755);
   MakeFile(base + "/groupWritable", 0775);
   MakeFile(base + "/othersWritable", 0757);
   MakeFile(base + "/nobodys", 0755, kNobody);
   MakeFolder(base + "/open", 0777);
   MakeFile(base + "/open/scan", 0755);
   MakeFolder(base + "/lent", 0755, kNobody);
   MakeFile(base + "/lent/scan", 0755);
   MakeFolder(base + "/folder", 0755);
   ASSERT_EQ(0, symlink((base + "/scan").c_str(), "/tmp/vlkLinkToScan"));
   ASSERT_EQ(0, symlink("/tmp", (base + "/toTmp").c_str()));
   MakeFile("/tmp/vlkScan", 0755);

   const struct {
      std::string path;
      std::string canonical; // empty: refused
      std::string reason;
   } cases[] = {
       {base + "/scan", base + "/scan", ""},
       {base + "/./folder/../scan", base + "/scan", ""},
       // A link is followed; what it names is judged, and that is what runs.
       {"/tmp/vlkLinkToScan", base + "/scan", ""},
       {base + "/toTmp/vlkScan", "", "/tmp may be written by its group or by others"},
       {base + "/groupWritable", "", "may be written by its group or by others"},
       {base + "/othersWritable", "", "may be written by its group or by others"},
       {base + "/nobodys", "", "belongs to uid 65534, not to root"},
       {base + "/open/scan", "", base + "/open may be written by its group or by others"},
       {base + "/lent/scan", "", base + "/lent belongs to uid 65534"},
       {base + "/folder", "", "is not a regular file"},
       {base + "/missing", "", "No such file or directory"},
       {"scan", "", "'scan' is not an absolute path"},
       {"", "", "'' is not an absolute path"},
   };
   for (const auto &c : cases) {
      why.clear();
      EXPECT_EQ(c.canonical, RootOwnedPath(c.path, &why)) << c.path;
      if (c.canonical.empty()) {
         EXPECT_NE(std::string::npos, why.find(c.reason)) << c.path << ": " << why;
      } else {
         EXPECT_EQ("", why) << c.path;
      }
   }
}

} // namespace
