// What the tray learns of its desktop: distributions and desktop kinds from /etc/os-release
// files written into a private mount namespace (overlays on /etc and /usr/lib), the mail client
// through the real xdg-mime and through stand-ins that misbehave, the last line of a command, the
// window settings, and the initials of names.

#include "desktopKind.h"
#include "shortName.h"
#include "traySettings.h"

#include "agentLogLines.h"
#include "peerCommand.h"
#include "preference.h"
#include "privateSystemDirs.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the tray's desktop detection, window settings and name initials, mostly through tables of
// inputs and expected results. The fixture moves the process into private overlays before a test
// body runs, so osRelease can swap the distribution file between rows and the functions under test
// read it from its usual place. Log lines gather in log_ and are looked up once a test's calls are
// done. Environment variables and preferences belong to the whole process, so the order of steps
// within a test matters.
class TrayDesktop : public ::testing::Test {
 protected:
   void SetUp() override
   {
      std::string why;
      // /etc/os-release is usually a link into /usr/lib: both are overlays.
      if (!EnterPrivateSystemDirs({"/etc", "/usr/lib"}, &why)) {
         // A skip in SetUp also keeps the test body from running, so osRelease never removes the
         // machine's real file when the overlays could not be made.
         GTEST_SKIP() << why;
      }
   }
   // Replaces /etc/os-release (a link is removed, never written through); empty: no file.
   static void osRelease(const std::string &text)
   {
      // The result is ignored because there may be nothing to remove, as after a row with an empty
      // release.
      unlink("/etc/os-release");
      if (!text.empty()) {
         // The temporary stream closes at the end of this statement, so the text is in the file
         // before the caller goes on to detection.
         std::ofstream("/etc/os-release") << text;
      }
   }
   AgentLogLines log_;
};

TEST_F(TrayDesktop, KindsFollowTheDesktopAndTheDistribution)
{
   const std::string ubuntu = "NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\n";
   const std::string rocky9 = "NAME=\"Rocky Linux\"\nVERSION=\"9.2 (Blue Onyx)\"\n";
   const std::string rhel81 = "NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"8.1 (Ootpa)\"\n";
   const std::string rhel82 = "NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"8.2 (Ootpa)\"\n";
   const std::string rhel9 = "NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"9.0 (Plow)\"\n";
   const std::string debian = "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n";
   const std::string fedora = "NAME=\"Fedora Linux\"\nVERSION=\"39 (Workstation Edition)\"\n";
   // The minor version can decide: MATE on 8.1 expects DESKTOP_MATE_UBUNTU, on 8.2 DESKTOP_MATE.
   // KDE is expected even with no release file, and "KDE:GNOME" counts as KDE.
   const struct {
      const char *desktop; // null: unset
      std::string release; // empty: no file
      DesktopKind kind;
   } cases[] = {
       {"ubuntu:GNOME", ubuntu, DESKTOP_GNOME},
       {"GNOME", rocky9, DESKTOP_GNOME_EL9},
       {"GNOME", rhel9, DESKTOP_GNOME_EL9},
       {"GNOME-Classic:GNOME", rhel82, DESKTOP_GNOME},
       {"GNOME", debian, DESKTOP_GNOME},
       {"GNOME", fedora, DESKTOP_UNSUPPORTED},
       {"GNOME", "", DESKTOP_UNSUPPORTED},
       {"MATE", rhel81, DESKTOP_MATE_UBUNTU},
       {"MATE", rhel82, DESKTOP_MATE},
       {"MATE", ubuntu, DESKTOP_MATE_UBUNTU},
       {"MATE", debian, DESKTOP_MATE},
       {"MATE", fedora, DESKTOP_UNSUPPORTED},
       {"KDE", "", DESKTOP_KDE},
       {"KDE:GNOME", debian, DESKTOP_KDE},
       {"XFCE", debian, DESKTOP_UNSUPPORTED},
       {nullptr, debian, DESKTOP_UNSUPPORTED},
   };
   for (const auto &c : cases) {
      // A std::string must not be built from a null pointer, so the unset desktop gets a printable
      // name here, while the call below still receives the null.
      SCOPED_TRACE(std::string(c.desktop ? c.desktop : "(unset)") + " on " + c.release);
      osRelease(c.release);
      EXPECT_EQ(c.kind, desktopKindFor(c.desktop));
   }
   EXPECT_TRUE(log_.has("Cannot support this distribution's GNOME Desktop"));
   EXPECT_TRUE(log_.has("Cannot support this distribution's MATE Desktop"));
}

TEST_F(TrayDesktop, DistributionAndVersions)
{
   // "20.04.6" must give 20 and 4, with the third part dropped, and "12 (bookworm)" gives minor 0.
   // The Debian row adds PRETTY_NAME and VERSION_ID, whose names contain the wanted keys.
   const struct {
      std::string release;
      bool known;
      int distro, major, minor;
   } cases[] = {
       {"NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"8.1 (Ootpa)\"\n", true, DISTRO_REDHAT, 8, 1},
       {"NAME=Ubuntu\nVERSION=\"20.04.6 LTS (Focal Fossa)\"\n", true, DISTRO_UBUNTU, 20, 4},
       {"PRETTY_NAME=\"x\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 "
        "(bookworm)\"\n",
        true, DISTRO_DEBIAN, 12, 0},
       // Not recognised, but the versions are read all the same.
       {"NAME=\"openSUSE Leap\"\nVERSION=\"15.5\"\n", false, -1, 15, 5},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.release);
      osRelease(c.release);
      // Starting each row at -1 shows what the call wrote: Debian's minor must become 0, while the
      // openSUSE row expects distro to stay -1 beside versions 15 and 5.
      int distro = -1;
      int major = -1;
      int minor = -1;
      EXPECT_EQ(c.known, detectDistribution(&distro, &major, &minor));
      EXPECT_EQ(c.distro, distro);
      EXPECT_EQ(c.major, major);
      EXPECT_EQ(c.minor, minor);
   }
   osRelease("");
   int distro = -1;
   int major = -1;
   int minor = -1;
   EXPECT_FALSE(detectDistribution(&distro, &major, &minor)) << "no file";
}

TEST_F(TrayDesktop, CommandOutputKeepsTheLastLineCut)
{
   char out[128];
   readCommandOutput("printf 'first\\nsecond\\n'", out, sizeof out);
   EXPECT_STREQ("second", out);
   // The buffer still holds "second" from the call before, so an empty string here proves that a
   // silent command clears it.
   readCommandOutput("true", out, sizeof out);
   EXPECT_STREQ("", out);
   // One line of 300 characters without a newline: 127 fit in the 128 bytes, leaving one for the
   // terminator.
   readCommandOutput("head -c 300 /dev/zero | tr '\\0' x", out, sizeof out);
   EXPECT_EQ(std::string(127, 'x'), out);
}

TEST_F(TrayDesktop, MailClientThroughXdgMime)
{
   ScratchDir dir;
   const std::string data = dir / "data";
   const std::string config = dir / "config";
   ASSERT_EQ(0, system(("mkdir -p " + data + "/applications " + config).c_str()));
   std::ofstream(data + "/applications/fakemail.desktop")
       << "[Desktop Entry]\nType=Application\nName=Fake mail\nExec=/bin/true %u\n";
   // Both the user's and the system's search directories point into the scratch directory, so a
   // mail default installed on the machine cannot affect the result.
   setenv("XDG_DATA_HOME", data.c_str(), 1);
   setenv("XDG_CONFIG_HOME", config.c_str(), 1);
   setenv("XDG_DATA_DIRS", data.c_str(), 1);
   setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
   EXPECT_FALSE(detectMailClient()) << "no default yet";
   ASSERT_EQ(0, system("xdg-mime default fakemail.desktop x-scheme-handler/mailto"));
   EXPECT_TRUE(detectMailClient());
   EXPECT_TRUE(log_.has("Default email program detected"));

   // Stand-ins in front of the real one: a name without ".desktop", complaints on standard
   // error, a tool that is missing.
   const std::string bin = dir / "bin";
   mkdir(bin.c_str(), 0755);
   // Copied into a string, because the setenv calls below may invalidate the pointer getenv
   // returns.
   const std::string path = getenv("PATH");
   // No step creates mail.desktop, yet its row expects true: the printed name is enough. The same
   // name with output on standard error is refused.
   const struct {
      const char *script;
      bool found;
   } cases[] = {
       {"echo thunderbird", false},
       {"echo mail.desktop; echo oops >&2", false},
       {"echo mail.desktop", true},
       {nullptr, false},
   };
   for (const auto &c : cases) {
      unlink((bin + "/xdg-mime").c_str());
      if (c.script != nullptr) {
         std::ofstream(bin + "/xdg-mime") << "#!/bin/sh\n" << c.script << "\n";
         chmod((bin + "/xdg-mime").c_str(), 0755);
      }
      // For the missing tool PATH is the scratch directory alone, otherwise the real xdg-mime
      // would be found. The scripts go in front of the old PATH instead.
      setenv("PATH", (c.script != nullptr ? bin + ":" + path : bin).c_str(), 1);
      EXPECT_EQ(c.found, detectMailClient()) << (c.script ? c.script : "missing");
   }
   setenv("PATH", path.c_str(), 1);
   EXPECT_TRUE(log_.has("Failed to run xdg-mime command to check email client"));
   EXPECT_TRUE(log_.has("stderr: oops"));
}

TEST_F(TrayDesktop, WindowSettingsAreBounded)
{
   Preference_Init();
   // The unset row must stay first, since later rows store a value that nothing removes. Both 50
   // and -3 end at 20, so a negative number is not raised to 0, which is itself a valid setting.
   const struct {
      const char *setting; // null: unset
      int max;
   } cases[] = {{nullptr, 5}, {"50", 20}, {"20", 20}, {"0", 0}, {"-3", 20}, {"7", 7}};
   for (const auto &c : cases) {
      if (c.setting != nullptr) {
         Preference_SetFromString(("collaboration.maxCollabors=" + std::string(c.setting)).c_str(),
                                  true);
      }
      EXPECT_EQ(c.max, readTraySettings().maxCollabors) << (c.setting ? c.setting : "unset");
   }
   EXPECT_TRUE(readTraySettings().enableEmail);
   Preference_SetFromString("collaboration.enableControlPassing=FALSE", true);
   EXPECT_FALSE(readTraySettings().enableControlPassing);
}

// Needs no fixture, as it touches no system file, so it runs even where the overlays are refused.
TEST(ShortName, InitialsOfTheFirstThreeWords)
{
   // ASCII letters are raised to capitals, while the two bytes of \xc3\xa9 come back unchanged.
   // When adding rows, note that a \x escape swallows every hex digit after it, so the next letter
   // must not be a to f.
   const struct {
      const char *name;
      const char *initials; // null: refused
   } cases[] = {
       {"ann", "A"},
       {"ann bob", "AB"},
       {"ann bob cy dee", "ABC"},
       {"  ann\tbob  ", "AB"},
       {"\xc3\xa9lise martin", "\xc3\xa9M"},
       {"\xe6\x9d\x8e \xe5\xb0\x8f\xe9\xbe\x99", "\xe6\x9d\x8e\xe5\xb0\x8f"},
       {"\xf0\x9f\x98\x80 smile", "\xf0\x9f\x98\x80S"},
       {"1st 2nd", "12"},
       {"", ""},
       {"\x80oops", nullptr},                 // a continuation byte where a character starts
       {"ann \xf8\x88\x80\x80\x80", nullptr}, // a five-byte lead is no UTF-8
       {"ann \xfc\x84\x80\x80\x80\x80", nullptr},
       {"ann \xfe", nullptr},
       {"ann \xc3", nullptr}, // cut off by the end of the text
       {"\xc0\x80 overlong", nullptr},
       {"ann bob cy \xff", "ABC"}, // the fourth word is never read
   };
   for (const auto &c : cases) {
      const std::optional<std::string> got = shortNameInitials(c.name);
      if (c.initials == nullptr) {
         EXPECT_FALSE(got) << c.name;
      } else {
         // An empty name yields an empty string, which differs from a refusal. The marker matches
         // no expected value, so an unwanted refusal fails with a readable message.
         EXPECT_EQ(c.initials, got.value_or("<refused>")) << c.name;
      }
   }
   EXPECT_FALSE(shortNameInitials(nullptr));
}

} // namespace
