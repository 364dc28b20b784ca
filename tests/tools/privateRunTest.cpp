// tools/privateRun.py: the installed tree at its real paths, a test account whose printed
// password logs in through PAM, private system directories that leave the machine untouched,
// the command's exit status passed on, and the run command's checks on the installed tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "peerCommand.h"
#include "privateRun.h"
#include "stagedInstall.h"

namespace {

// Unique per test binary run, so helpers running at once never meet.
const std::string kAccount = "vlkrun" + std::to_string(getpid() % 100000);

class PrivateRunTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      if (geteuid() != 0) {
         GTEST_SKIP() << "needs root for namespaces";
      }
      ASSERT_EQ(install_.error(), "");
   }

   std::string runInside(const std::string &script, const std::string &stage) const
   {
      return runPrivately(stage, {kAccount}, script);
   }

   StagedInstall install_{VLK_STAGE_PARENT "/stage.XXXXXX", {"agent", "demo"}};
};

struct InsideCase {
   const char *name;
   const char *script; // $ACCOUNT names the test account
   const char *expected;
};

const InsideCase kInsideCases[] = {
    {"installed programs at their paths",
     "test -x /usr/lib/velkor/orbagent/SeatWarden/seatWarden &&"
     " test -x /usr/lib/velkor/orbagent/VelkorFlarnServer/PacketFerry &&"
     " test -x /usr/lib/velkor/demo/demoHost && test -f /etc/velkor/xserver.conf && echo found",
     "found\n"},
    {"a module of a directory linked into /usr",
     "test -f /lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null ||"
     " gcc -print-multiarch)/security/libpamvlksetenv.so && echo found",
     "found\n"},
    {"the printed password logs the account in",
     "cut -d' ' -f2 /run/velkor-run/account | pamtester login $ACCOUNT authenticate 2>&1 |"
     " tail -1; stat -c %a /run/velkor-run/account",
     "Password: pamtester: successfully authenticated\n600\n"},
    {"the account's home is private", "stat -c %U /home/$ACCOUNT", nullptr},
    {"the display host runs on the installed library",
     "ldd /usr/lib/velkor/demo/demoLibraryHost | grep -o '=> [^ ]*libvlkFlarnRec[^ ]*'",
     "=> /usr/lib/velkor/orbagent/VelkorFlarnServer/libvlkFlarnRec.so.0\n"},
    {"fresh agent directories with the install's folders",
     "findmnt -n -o FSTYPE /var/velkor; findmnt -n -o FSTYPE /var/log/velkor; ls -A /var/velkor;"
     " stat -c '%U %a' /var/log/velkor/flarnProxy",
     "tmpfs\ntmpfs\norbagent\nvlkflarn 750\n"},
    {"the install's service accounts",
     "getent passwd vlkflarn vlkdm | cut -d: -f1,6,7",
     "vlkflarn:/nonexistent:/usr/sbin/nologin\nvlkdm:/var/velkor/orbagent/vlkdm:/usr/sbin/nologin\n"},
    {"loopback only", "ip -o link show | cut -d: -f2 | tr -d ' '", "lo\n"},
};

TEST_F(PrivateRunTest, InsideThePrivateSystem)
{
   for (const InsideCase &c : kInsideCases) {
      SCOPED_TRACE(c.name);
      const std::string script = "ACCOUNT=" + kAccount + "; " + c.script;
      const std::string out = runInside(script, install_.dir());
      const std::string banner = "account " + kAccount + " password ";
      ASSERT_EQ(out.rfind(banner, 0), 0u) << out;
      const std::string rest = out.substr(out.find('\n') + 1);
      const std::string expected = c.expected != nullptr ? c.expected : kAccount + "\n";
      EXPECT_EQ(rest, expected + "status=0\n");
   }
}

TEST_F(PrivateRunTest, TheMachineKeepsItsOwnAccountsAndDirectories)
{
   struct stat before;
   const bool varVelkorBefore = stat("/var/velkor", &before) == 0;
   const std::string passwdBefore = peerOutput("sha256sum /etc/passwd /etc/shadow");
   const std::string out = runInside(
       "mkdir -p /var/velkor/orbagent && touch /var/velkor/orbagent/ipc.magic /etc/velkor/probe"
       " /home/$ACCOUNT/probe /var/tmp/vlkrun-probe /usr/lib/velkor/probe && echo made",
       install_.dir());
   ASSERT_NE(out.find("made\nstatus=0\n"), std::string::npos) << out;
   EXPECT_EQ(peerOutput("sha256sum /etc/passwd /etc/shadow"), passwdBefore);
   EXPECT_EQ(peerOutput("getent passwd " + kAccount), "");
   struct stat st;
   EXPECT_EQ(stat("/var/velkor", &st) == 0, varVelkorBefore);
   EXPECT_NE(stat("/var/velkor/orbagent/ipc.magic", &st), 0);
   EXPECT_NE(stat("/etc/velkor/probe", &st), 0);
   EXPECT_NE(stat(("/home/" + kAccount).c_str(), &st), 0);
   EXPECT_NE(stat("/var/tmp/vlkrun-probe", &st), 0);
   EXPECT_NE(stat("/usr/lib/velkor", &st), 0);
}

TEST_F(PrivateRunTest, TheCommandsStatusIsTheRunsStatus)
{
   EXPECT_NE(runInside("exit 3", install_.dir()).find("\nstatus=3\n"), std::string::npos);
}

TEST_F(PrivateRunTest, TheRunCommandsChecksPassOnTheInstalledTree)
{
#ifdef VLK_INSTRUMENTED_DRIVER
   GTEST_SKIP() << "Xorg cannot load this build's instrumented driver through the script";
#endif
   const std::string out = runInside(std::string(DEMO_CHILD_ENV) + " /usr/bin/python3 " +
                                         shellQuote(VLK_SOURCE_DIR "/tools/demo.py") + " " +
                                         shellQuote(VLK_BINARY_DIR) + " --installed --once --out " +
                                         shellQuote(install_.dir() + "/out"),
                                     install_.dir());
   const std::string expected[] = {
       // The greeter road.
       "the greeter runs as vlkdm on :",
       "a wrong password is refused; the greeter's picture changed in ",
       "the right password starts the account's session (its xterm runs as: " + kAccount + ")\n",
       "the logout script ran\n",
       "after the logout a fresh greeter comes up\n",
       // The single sign-on road.
       "the session's xterm runs as: " + kAccount + "\n",
       "a viewer with an unknown token is refused by the front proxy",
       "the viewer connects through flarnProxy: wss://127.0.0.1:22443/",
       "viewer: match: ",
       "the viewer connects through flarnProxy, its data over Tolm through packetFerry",
       "viewer: connected: 1920x1080 \"velkor demo\" over tolm\n",
       "the viewer came back into its session with its cookie\n",
       "agent: desktop 1: client came back with its cookie",
       "left running: nothing; desktop magic file: gone",
       // The recording, and its replay to a second viewer.
       "ffprobe reads desktop1-screen0-1.mp4: h264 1920x1080, ",
       "the second viewer's picture matches the last recorded one\n",
   };
   for (const std::string &line : expected) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
   }
   EXPECT_NE(out.find("\nstatus=0\n"), std::string::npos) << out;
}

TEST_F(PrivateRunTest, TheTreesStayWhereTheyLieWritableOnlyInTheBuildTree)
{
   // A stage in /tmp, which the private system replaces, is bound back over its path.
   StagedInstall hidden("/tmp/vlkrunStage.XXXXXX", {"agent"});
   ASSERT_EQ(hidden.error(), "");
   const std::string probe = VLK_BINARY_DIR "/tests/tools/privateRunProbe";
   unlink(probe.c_str());
   const bool sourceHidden = std::string(VLK_SOURCE_DIR).rfind("/tmp/", 0) == 0 ||
                             std::string(VLK_SOURCE_DIR).rfind("/run/", 0) == 0;
   const std::string out = runInside(
       "test -x /usr/lib/velkor/orbagent/SeatWarden/seatWarden && test -d " +
           shellQuote(hidden.dir()) + " && test -r " +
           shellQuote(VLK_SOURCE_DIR "/tools/privateRun.py") + " && touch " + shellQuote(probe) +
           " && echo shown; touch " + shellQuote(VLK_SOURCE_DIR "/privateRunProbe") +
           " 2>/dev/null && echo source-writable",
       hidden.dir());
   EXPECT_NE(out.find("shown\n"), std::string::npos) << out;
   struct stat st;
   EXPECT_EQ(stat(probe.c_str(), &st), 0) << "a write into the build tree did not stay";
   unlink(probe.c_str());
   if (sourceHidden) {
      EXPECT_EQ(out.find("source-writable"), std::string::npos) << out;
   } else {
      unlink(VLK_SOURCE_DIR "/privateRunProbe");
   }
}

struct RefusedStage {
   const char *name;
   const char *stage;
   const char *reason;
};

const RefusedStage kRefusedStages[] = {
    {"a colon the overlay options cannot carry", "/var/tmp/a:b/stage", "cannot carry"},
    {"a comma the overlay options cannot carry", "/var/tmp/a,b/stage", "cannot carry"},
    {"under the private /usr itself", "/usr/local/vlkrun-stage", "lies under /usr"},
};

TEST_F(PrivateRunTest, AStageThatCannotWorkIsRefusedWithTheReasonBeforeAnythingRuns)
{
   const std::string runner = "/usr/bin/python3 " + shellQuote(VLK_SOURCE_DIR "/tools/privateRun.py");
   for (const RefusedStage &c : kRefusedStages) {
      SCOPED_TRACE(c.name);
      const std::string checked =
          peerOutput(runner + " --check " + shellQuote(c.stage) + " 2>&1; echo status=$?");
      EXPECT_NE(checked.find(c.reason), std::string::npos) << checked;
      EXPECT_NE(checked.find("status=1"), std::string::npos) << checked;
      const std::string out = runInside("echo ran", c.stage);
      EXPECT_NE(out.find(c.reason), std::string::npos) << out;
      EXPECT_EQ(out.find("ran"), std::string::npos) << out;
      EXPECT_EQ(out.find("status=0"), std::string::npos) << out;
   }
   EXPECT_EQ(peerOutput(runner + " --check " + shellQuote(install_.dir()) + " 2>&1; echo status=$?"),
             "status=0\n");
}

} // namespace
