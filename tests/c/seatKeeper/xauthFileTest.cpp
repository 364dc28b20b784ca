// The launcher's X authority file, read back by the real xauth: one MIT-MAGIC-COOKIE-1 record of
// 16 characters for the display, a root-only folder, mode 0600, and no write through a link.

#include "xauthFile.h"

#include "logCapture.h"
#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

// fclose, wrapped at link time (CMakeLists.txt): the next call may be made to fail the way a
// memory stream fails its final flush, after closing the stream.
std::atomic<bool> gFailNextClose{false};
extern "C" int __real_fclose(FILE *stream);
extern "C" int __wrap_fclose(FILE *stream)
{
   const int rc = __real_fclose(stream);
   if (gFailNextClose.exchange(false)) {
      errno = ENOMEM;
      return EOF;
   }
   return rc;
}

namespace {

mode_t ModeOf(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(XauthFileTest, XauthListsOneCookieOfTheDisplay)
{
   ScratchDir scratch;
   const std::string dir = scratch.path() + "/orbagent/xauth/";
   const std::string path = dir + ".xauth:100";
   XauthRecord record(":100");
   ASSERT_EQ(16u, record.cookie().size());
   ASSERT_TRUE(writeXauthFile(record, dir, path));
   EXPECT_EQ(0600u, ModeOf(path));
   EXPECT_EQ(0700u, ModeOf(scratch.path() + "/orbagent/xauth"));
   EXPECT_EQ(0711u, ModeOf(scratch.path() + "/orbagent"));

   const std::string listed = peerOutput("xauth -f " + shellQuote(path) + " list");
   std::string hex;
   for (unsigned char c : record.cookie()) {
      char two[3];
      snprintf(two, sizeof two, "%02x", c);
      hex += two;
   }
   EXPECT_NE(std::string::npos, listed.find("/unix:100  MIT-MAGIC-COOKIE-1  " + hex + "\n"))
       << listed;
   EXPECT_EQ(1, std::count(listed.begin(), listed.end(), '\n')) << listed;

   // The serialized bytes are the file's bytes.
   std::ifstream in(path, std::ios::binary);
   const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   EXPECT_EQ(bytes, record.serialized());
   // Two records never share a cookie.
   EXPECT_NE(record.cookie(), XauthRecord(":100").cookie());
}

TEST(XauthFileTest, ARecordWhoseFinalFlushFailedIsNoRecord)
{
   XauthRecord record(":100");
   ASSERT_FALSE(record.serialized().empty());
   LogCapture log;
   gFailNextClose = true;
   EXPECT_EQ("", record.serialized());
   EXPECT_FALSE(gFailNextClose.load());
   EXPECT_NE(std::string::npos,
             log.lines().find("Failed to write xauth cookie to memory: Cannot allocate memory\n"))
       << log.lines();
}

TEST(XauthFileTest, AnOlderFileIsTruncatedToMode0600AndALinkIsRefused)
{
   ScratchDir scratch;
   const std::string dir = scratch.path() + "/xauth";
   ASSERT_EQ(0, mkdir(dir.c_str(), 0777));
   const std::string path = dir + "/.xauth:7";
   std::ofstream(path) << std::string(4096, 'x');
   chmod(path.c_str(), 0666);
   XauthRecord record(":7");
   ASSERT_TRUE(writeXauthFile(record, dir, path));
   EXPECT_EQ(0600u, ModeOf(path));
   EXPECT_EQ(0700u, ModeOf(dir)) << "a folder open to others is closed";
   struct stat st;
   ASSERT_EQ(0, stat(path.c_str(), &st));
   EXPECT_EQ(static_cast<off_t>(record.serialized().size()), st.st_size);

   const std::string victim = scratch.path() + "/victim";
   std::ofstream(victim) << "keep";
   const std::string linked = dir + "/.xauth:8";
   ASSERT_EQ(0, symlink(victim.c_str(), linked.c_str()));
   XauthRecord other(":8");
   EXPECT_FALSE(writeXauthFile(other, dir, linked));
   std::ifstream kept(victim);
   std::string text;
   kept >> text;
   EXPECT_EQ("keep", text);
}

TEST(XauthFileTest, AFolderThatIsALinkIsRefused)
{
   ScratchDir scratch;
   const std::string real = scratch.path() + "/elsewhere";
   ASSERT_EQ(0, mkdir(real.c_str(), 0755));
   const std::string dir = scratch.path() + "/xauth";
   ASSERT_EQ(0, symlink(real.c_str(), dir.c_str()));
   XauthRecord record(":9");
   EXPECT_FALSE(writeXauthFile(record, dir, dir + "/.xauth:9"));
   EXPECT_NE(0, access((real + "/.xauth:9").c_str(), F_OK));
}

} // namespace
