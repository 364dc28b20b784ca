// Desktop identity files in a private mount namespace whose /etc and /var are overlays: the
// magic (mode and owner seen by stat(1), account made by useradd(8)), the token against
// sha256sum(1), and the per-display desktop-id and DPI-sync files.

#include "CommonUtils.h"

#include "agentLogLines.h"
#include "peerCommand.h"
#include "privateSystemDirs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the CommonUtils functions that keep a desktop's magic, token and per-display files under
// /var/velkor, and compares the results with the bytes on disk and with what stat and sha256sum
// print. The fixture moves the process into private system directories before each test body, so
// the useradd call and the file writes happen there, and a test is skipped when that can't be
// arranged. Outcomes are read back from the files and from the log lines that log_ collects.
// GetDesktopMagic keeps its first successful result for the process, so a test that reads the
// magic expects that none was cached before it.
const std::string kDesktopDir = "/var/velkor/vlk_desktop";

// A file that can't be opened gives an empty string, the same as an empty file, so a check for
// absence has to use Exists.
std::string ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target
// doesn't.
bool Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

class DesktopIdentity : public ::testing::Test {
 protected:
   void SetUp() override
   {
      std::string why;
      if (!EnterPrivateSystemDirs({"/etc", "/var"}, &why)) {
         GTEST_SKIP() << why;
      }
      // The -p also creates /var/velkor, the directory that holds the magic file.
      ASSERT_EQ(0, system(("mkdir -p " + kDesktopDir).c_str()));
   }
   static void addAccount()
   {
      // The echo puts useradd's exit status into the compared text, so a failed account creation
      // stops the helper here rather than showing up later as a puzzling owner mismatch.
      ASSERT_EQ("rc=0", peerOutputTrimmed("useradd --system --no-create-home vlkflarn; echo rc=$?"));
   }
   AgentLogLines log_;
};

TEST_F(DesktopIdentity, MagicIsPrivateToItsOwnerAccount)
{
   addAccount();
   ASSERT_TRUE(CommonUtils::SetDesktopMagic());
   EXPECT_EQ("600 vlkflarn", peerOutputTrimmed("stat -c '%a %U' /var/velkor/vlk_desktop_magic"));
   const std::string magic = ReadFile(CommonUtils::kDesktopMagicPath);
   // GenerateDesktopToken accepts a magic of exactly this length, so the two have to agree.
   ASSERT_EQ(40u, magic.size());
   EXPECT_EQ(std::string::npos, magic.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890"));
   EXPECT_EQ(magic, CommonUtils::GetDesktopMagic());

   // A new magic replaces the file; this process keeps what it read first.
   ASSERT_TRUE(CommonUtils::SetDesktopMagic());
   // Read from disk, because GetDesktopMagic would still return the first value.
   const std::string second = ReadFile(CommonUtils::kDesktopMagicPath);
   EXPECT_NE(magic, second);
   EXPECT_EQ(magic, CommonUtils::GetDesktopMagic());
   EXPECT_FALSE(log_.has(magic)) << "the magic is never logged";

   CommonUtils::RemoveDesktopMagic();
   EXPECT_FALSE(Exists(CommonUtils::kDesktopMagicPath));
}

TEST_F(DesktopIdentity, MagicWithoutItsAccountFails)
{
   // No account was added, so the change of owner fails after the file has been created: it stays
   // behind with mode 600, owned by root.
   EXPECT_FALSE(CommonUtils::SetDesktopMagic());
   EXPECT_TRUE(log_.has("CommonUtils->FileChown: User vlkflarn doesn't exist."));
   EXPECT_EQ("600 root", peerOutputTrimmed("stat -c '%a %U' /var/velkor/vlk_desktop_magic"));
}

TEST_F(DesktopIdentity, MagicIsNeverWrittenThroughALink)
{
   addAccount();
   const std::string target = "/var/velkor/elsewhere";
   // The target doesn't exist, so a write that followed the link would create it, and the Exists
   // check below would see that.
   ASSERT_EQ(0, symlink(target.c_str(), "/var/velkor/vlk_desktop_magic"));
   // The old file (here the link itself) is removed first, so a planted link does no harm.
   ASSERT_TRUE(CommonUtils::SetDesktopMagic());
   EXPECT_FALSE(Exists(target));
   struct stat st;
   // stat would follow a link and could report a regular file; lstat shows that the link itself
   // was replaced.
   ASSERT_EQ(0, lstat(CommonUtils::kDesktopMagicPath, &st));
   EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(DesktopIdentity, MagicReadFailuresGiveEmptyAndAreNotCached)
{
   EXPECT_EQ("", CommonUtils::GetDesktopMagic());
   EXPECT_TRUE(log_.has("CommonUtils->GetDesktopMagic: Fail to open file "
                        "/var/velkor/vlk_desktop_magic, No such file or directory."));
   // The explicit length of 7 keeps the NUL and the bytes after it. The temporary stream is closed
   // at the end of the statement, so the content is on disk before the next read.
   std::ofstream(CommonUtils::kDesktopMagicPath) << std::string("abc\0def", 7);
   EXPECT_EQ("abc", CommonUtils::GetDesktopMagic()) << "up to the first NUL";
   std::ofstream(CommonUtils::kDesktopMagicPath) << "other";
   // The failed read above left nothing cached, while the successful one did: "abc" is returned
   // although the file now says "other".
   EXPECT_EQ("abc", CommonUtils::GetDesktopMagic());
}

TEST_F(DesktopIdentity, TokenMatchesSha256sum)
{
   const std::string magic = "0123456789abcdefghijABCDEFGHIJ0123456789";
   // An empty text, blanks and multi-byte UTF-8 show that the token is taken over the raw bytes of
   // text followed by magic.
   for (const std::string text : {"", "abc", "session-42", "\xc3\xa9t\xc3\xa9 with blanks"}) {
      SCOPED_TRACE(text);
      // printf %s adds no newline, which would change the hash. The cut keeps the first 40 of the
      // 64 hex digits.
      const std::string expected = peerOutputTrimmed(
          "printf %s " + shellQuote(text + magic) + " | sha256sum | cut -c1-40");
      ASSERT_EQ(40u, expected.size());
      EXPECT_EQ(expected, CommonUtils::GenerateDesktopToken(text, magic));
   }
   // Zero, one too short and one too long: the magic must have 40 characters, and any other length
   // here gives an empty token.
   for (size_t length : {0u, 39u, 41u}) {
      EXPECT_EQ("", CommonUtils::GenerateDesktopToken("abc", std::string(length, 'm')));
      EXPECT_TRUE(log_.has("Invalid desktop magic number, excepted length 40, actual length " +
                           std::to_string(length) + "."));
   }
}

TEST_F(DesktopIdentity, DesktopIdFilesAreNamedByTheDisplayNumber)
{
   // The suffix is what follows the colon, or the whole text without one: "host:10.0" gives "10.0"
   // and "7" gives "7".
   const struct {
      const char *display;
      const char *suffix;
   } cases[] = {{":3", "3"}, {"7", "7"}, {"host:10.0", "10.0"}, {":0", "0"}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.display);
      const std::string path = kDesktopDir + "/vlk_desktopid." + c.suffix;
      ASSERT_TRUE(CommonUtils::SetDesktopId(c.display, "42"));
      EXPECT_EQ("DESKTOPID=42\n", ReadFile(path));
      EXPECT_EQ("644", peerOutputTrimmed("stat -c %a " + path));
      EXPECT_EQ("42", CommonUtils::GetDesktopId(c.display));
      ASSERT_TRUE(CommonUtils::SetDpiSync(c.display, "144", "1"));
      EXPECT_EQ("CLIENTDPI=144\nDPISYNC=1\n",
                ReadFile(kDesktopDir + "/vlk_dpisync." + c.suffix));
   }
}

TEST_F(DesktopIdentity, DisplayNamesThatAreNoNumbersAreRefused)
{
   // The suffix becomes part of a file name, so it has to be digits with at most one further
   // ".digits" part. ":3/../../x" begins with a valid number and is still refused, which shows
   // that the whole suffix is checked.
   for (const char *display : {"", ":", "../../etc/x", ":3/../../x", ":3.", ":.3", ":3.0.1", "a:b",
                               ":3 ", ":-1", "host:10:0"}) {
      SCOPED_TRACE(display);
      EXPECT_FALSE(CommonUtils::SetDesktopId(display, "1"));
      EXPECT_FALSE(CommonUtils::SetDpiSync(display, "96", "0"));
      EXPECT_EQ("", CommonUtils::GetDesktopId(display));
      // An empty id skips the comparison of ids, so the display check is what stops this removal.
      CommonUtils::RemoveDesktopId(display, "");
   }
   EXPECT_EQ("", peerOutputTrimmed("ls -A " + kDesktopDir));
   EXPECT_TRUE(log_.has("Invalid display ../../etc/x."));
}

TEST_F(DesktopIdentity, DesktopIdParsing)
{
   const std::string path = kDesktopDir + "/vlk_desktopid.5";
   // The first DESKTOPID= line wins, blanks in its value are kept, the key is case-sensitive and a
   // final newline isn't required.
   const struct {
      const char *content;
      const char *id;
   } cases[] = {
       {"\n\nDESKTOPID=\n", ""},
       {"\n\nDESKTOPID=abc\n", "abc"},
       {"OTHER=1\nDESKTOPID= spaced \nDESKTOPID=second\n", " spaced "},
       {"DESKTOPID=last-line-without-newline", "last-line-without-newline"},
       {"desktopid=lower\n", ""},
       {"", ""},
   };
   for (const auto &c : cases) {
      // Opening truncates, so no text of a longer earlier case is left over.
      std::ofstream(path) << c.content;
      EXPECT_EQ(c.id, CommonUtils::GetDesktopId(":5")) << c.content;
   }
   EXPECT_TRUE(log_.has("Failed to get desktop id from " + path + "."));
   unlink(path.c_str());
   EXPECT_EQ("", CommonUtils::GetDesktopId(":5"));
   EXPECT_TRUE(log_.has("Failed to open file " + path + "."));
}

TEST_F(DesktopIdentity, RemoveDesktopIdKeepsANewerDesktopsFile)
{
   const std::string path = kDesktopDir + "/vlk_desktopid.4";
   ASSERT_TRUE(CommonUtils::SetDesktopId(":4", "new"));
   // The ids differ, as when a newer desktop has taken over the display, so the file has to
   // survive.
   CommonUtils::RemoveDesktopId(":4", "old");
   EXPECT_TRUE(Exists(path));
   EXPECT_TRUE(log_.has("Desktop ID old mismatchs with new of file " + path + " by display :4"));
   CommonUtils::RemoveDesktopId(":4", "new");
   EXPECT_FALSE(Exists(path));
   ASSERT_TRUE(CommonUtils::SetDesktopId(":4", "any"));
   // An empty id removes the file whatever id it holds.
   CommonUtils::RemoveDesktopId(":4", "");
   EXPECT_FALSE(Exists(path));
   // With no file, the id can't be read, yet the removal is still tried: both messages are
   // expected.
   CommonUtils::RemoveDesktopId(":4", "x");
   EXPECT_TRUE(log_.has("Failed to open file " + path + "."));
   EXPECT_TRUE(log_.has("Fail to remove file " + path + " by display :4, No such file"));
}

TEST_F(DesktopIdentity, DpiSyncNeedsBothValues)
{
   EXPECT_FALSE(CommonUtils::SetDpiSync(":2", "", "1"));
   EXPECT_FALSE(CommonUtils::SetDpiSync(":2", "96", ""));
   EXPECT_FALSE(Exists(kDesktopDir + "/vlk_dpisync.2"));
   EXPECT_FALSE(log_.has("vlk_dpisync.2")) << "refused silently";
}

TEST_F(DesktopIdentity, FilesAreNeverWrittenThroughLinks)
{
   const std::string victim = "/etc/vlk-victim";
   std::ofstream(victim) << "untouched";
   ASSERT_EQ(0, symlink(victim.c_str(), (kDesktopDir + "/vlk_desktopid.6").c_str()));
   ASSERT_EQ(0, symlink(victim.c_str(), (kDesktopDir + "/vlk_dpisync.6").c_str()));
   EXPECT_FALSE(CommonUtils::SetDesktopId(":6", "1"));
   EXPECT_FALSE(CommonUtils::SetDpiSync(":6", "96", "1"));
   EXPECT_EQ("", CommonUtils::GetDesktopId(":6"));
   // Comparing the content also catches an open that truncated the target without writing to it.
   EXPECT_EQ("untouched", ReadFile(victim));
}

TEST_F(DesktopIdentity, AFailedWriteFails)
{
   // The filler's 8192 bytes exceed the 4 KiB file system and use up its space, so the write of
   // the id is what fails, with the message for a full device.
   ASSERT_EQ(0, mount("tmpfs", kDesktopDir.c_str(), "tmpfs", 0, "size=4k"));
   std::ofstream(kDesktopDir + "/filler") << std::string(8192, 'f');
   EXPECT_FALSE(CommonUtils::SetDesktopId(":8", "42"));
   EXPECT_TRUE(log_.has("Fail to write file " + kDesktopDir + "/vlk_desktopid.8 by display :8, "
                        "No space left on device."));
   EXPECT_FALSE(CommonUtils::SetDpiSync(":8", "96", "1"));
   umount(kDesktopDir.c_str());
}

} // namespace
