// shareTray from outside: the real binary runs as the user vlktest (made by useradd(8)) on a
// private Xvfb, with the magic on standard input, against the python3 IPC stand-in, in a private
// mount namespace whose /etc, /var, /usr/share and /home are overlays. Its log file is set by
// /etc/velkor/config. The core's lookup and history run as that user through trayConsoleTool.

#include "ipcServerPeer.h"
#include "peerCommand.h"
#include "privateSystemDirs.h"
#include "scratchDir.h"
#include "xvfbServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn, so the shell starts with the test's own environment.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kMagic = "TrayMagicTrayMagicTrayMagicTrayMagic0123";
// Has to stay above kLog and kHistory, which are built from it: constants in one file are
// initialised in the order they are defined.
const std::string kHome = "/home/vlktest";
const std::string kLog = kHome + "/tray.log";
const std::string kHistory = kHome + "/.vlktest.collabSearchHistory.xml";

std::string readFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream all;
   all << in.rdbuf();
   return all.str();
}

size_t count(const std::string &text, const std::string &needle)
{
   size_t n = 0;
   // The search moves on by one character, not by the length of the needle, so overlapping hits
   // count too: "aa" is found twice in "aaa".
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      n++;
   }
   return n;
}

// The 92 bytes of the client information, from the report's hex.
struct ClientInfo {
   std::string name;
   uint64_t id = 0;
   uint32_t heartbeat = 0;
};

ClientInfo parseClientInfo(const std::string &line)
{
   ClientInfo info;
   // The hex digits are the last word of the line. Without a space rfind gives npos, and npos + 1
   // wraps to 0, so the whole line is read as hex.
   const size_t at = line.rfind(' ');
   std::string bytes;
   for (size_t i = at + 1; i + 1 < line.size(); i += 2) {
      // Two digits make one byte: "53" becomes 0x53, the letter S. An odd digit at the end is left
      // out by the loop's condition.
      bytes += char(std::stoi(line.substr(i, 2), nullptr, 16));
   }
   // Any other length returns the defaults, with an empty name and identifier 0, so a test that
   // compares the name fails on a malformed report.
   if (bytes.size() != 92) {
      return info;
   }
   // The name starts at byte 40 and is read up to its first zero byte. The identifier takes bytes
   // 80 to 87 and the heartbeat 88 to 91, which ends the 92; both are copied in the machine's own
   // byte order.
   info.name = std::string(bytes.c_str() + 40);
   memcpy(&info.id, bytes.data() + 80, 8);
   memcpy(&info.heartbeat, bytes.data() + 88, 4);
   return info;
}

// Holds what one test runs: the IPC server, the display and the program under test. The server has
// to be started before the tray, because a tray that finds no server logs a failure and exits with
// status 1.
class ShareTrayProgram : public ::testing::Test {
 protected:
   void SetUp() override
   {
      std::string why;
      // Must come before everything else in SetUp: the user, the configuration and the directories
      // made below then land in the overlays and not in the machine's own /etc, /var and /home.
      // Where such a namespace cannot be entered the test is skipped, not failed.
      if (!EnterPrivateSystemDirs({"/etc", "/var", "/usr/share", "/home"}, &why)) {
         GTEST_SKIP() << why;
      }
      ASSERT_EQ("rc=0", peerOutputTrimmed("useradd -m -s /bin/sh vlktest; echo rc=$?"));
      ASSERT_EQ(0, system("mkdir -p /var/velkor/orbagent /usr/share/velkor /etc/velkor"));
      std::ofstream("/etc/velkor/config") << "collaboration.log.fileName = \"" << kLog << "\"\n"
                                          << "collaboration.logLevel = \"debug\"\n";
      // The program runs as vlktest, who does not own the scratch directory but has to pass
      // through it to reach the files in it.
      chmod(dir_.path().c_str(), 0755);
      mkdir((dir_ / "spool").c_str(), 0755);
   }
   void TearDown() override
   {
      if (HasFailure()) {
         std::cerr << "output of the last program run:\n"
                   << readFile(dir_ / "out").substr(0, 20000);
      }
      // Still positive when a test stopped early or waitExit ran out of time. The shell leads a
      // process group of its own, so the negative number given to kill reaches the other processes
      // in that group too, and waitpid then collects the shell.
      if (pid_ > 0) {
         ::kill(-pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
      }
   }
   void startServer() { ASSERT_TRUE(server_.start(serverOptions())); }
   std::vector<std::string> serverOptions() const
   {
      // The record directory is where document() looks for the recv files, and the spool is where
      // serve() puts its answers, so these paths have to agree with both.
      return {"--magic", kMagic, "--record-dir", dir_.path(), "--spool", dir_ / "spool"};
   }
   // Runs the command line as vlktest in a process group of its own, the magic on its standard
   // input; the tray's own process id lands in the file "pid".
   void startAsUser(const std::string &commandLine)
   {
      // The inner sh writes its own process id and then turns into env and the program through
      // exec, which keeps the id. The file "pid" therefore names the program itself, while pid_ is
      // the outer shell. The inner command stands in single quotes, so commandLine must not
      // contain any.
      const std::string command = "runuser -u vlktest -- sh -c 'echo $$ > " + dir_ / "pid" +
                                  "; exec env DISPLAY=" + display() +
                                  " NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory "
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "
                                  "LSAN_OPTIONS=suppressions=" VLK_SOURCE_DIR
                                  "/tests/c/shareTray/trayLsanSuppressions.txt "
                                  "TSAN_OPTIONS=suppressions=" VLK_SOURCE_DIR
                                  "/tests/c/shareTray/trayTsanSuppressions.txt " +
                                  commandLine + "' > " + dir_ / "out" + " 2>&1";
      // Created here because vlktest may not add files to the scratch directory, and opened to all
      // so that the inner shell can write it. Opening also empties it, so trayPid cannot pick up
      // the id of an earlier run.
      std::ofstream(dir_ / "pid").close();
      chmod((dir_ / "pid").c_str(), 0666);
      int in[2];
      // Close-on-exec keeps both pipe ends out of the child, apart from the copy made as
      // descriptor 0. If the child inherited the write end, it would never see the end of its
      // input.
      ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      // The group attribute is left at its default of 0, which makes the child the leader of a new
      // group with its own process id; TearDown relies on this.
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
      ASSERT_EQ(0,
                posix_spawn(&pid_, argv[0], &actions, &attr, const_cast<char **>(argv), environ));
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      close(in[0]);
      const std::string line = kMagic + "\n";
      // The line is far shorter than a pipe's buffer, so the write completes even if the program
      // has not begun to read.
      ASSERT_EQ(ssize_t(line.size()), write(in[1], line.data(), line.size()));
      close(in[1]);
   }
   void startTray(const std::string &arguments)
   {
      startAsUser(std::string(SHARE_TRAY) + " " + arguments);
   }
   const std::string &display()
   {
      // Started on first use and then kept, so the several runs in OptionsAndStartFailures share
      // one display.
      if (!xvfb_) {
         xvfb_ = std::make_unique<XvfbServer>();
      }
      return xvfb_->display();
   }
   // The exit status of the command line, or -1 when it did not end within the limit.
   int waitExit(seconds limit = seconds(20))
   {
      const auto end = Clock::now() + limit;
      while (Clock::now() < end) {
         int status;
         if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The process has been collected and its id may be given to another one, so TearDown
            // must not signal it any more.
            pid_ = -1;
            // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
         }
         std::this_thread::sleep_for(milliseconds(20));
      }
      return -1;
   }
   pid_t trayPid()
   {
      const auto end = Clock::now() + seconds(10);
      std::string pid;
      // The file exists but stays empty until the inner shell has written to it, so emptiness is
      // what the loop waits on. After ten seconds without an id the result is -1.
      while ((pid = readFile(dir_ / "pid")).empty() && Clock::now() < end) {
         std::this_thread::sleep_for(milliseconds(20));
      }
      return pid.empty() ? -1 : pid_t(std::stoi(pid));
   }
   bool waitLog(const std::string &needle, seconds limit = seconds(20))
   {
      const auto end = Clock::now() + limit;
      // The whole log is read again on each round. A log that does not exist yet reads as empty,
      // so waiting may begin before the program has created it.
      while (readFile(kLog).find(needle) == std::string::npos) {
         if (Clock::now() > end) {
            return false;
         }
         std::this_thread::sleep_for(milliseconds(20));
      }
      return true;
   }
   // The n-th document the server received (0 first), waiting for it.
   std::string document(size_t i)
   {
      char name[16];
      // Index 0 gives "recv-0000". The files count what the server received, so a test has to know
      // how many documents came before.
      snprintf(name, sizeof name, "recv-%04zu", i);
      const std::string path = dir_ / name;
      const auto end = Clock::now() + seconds(20);
      struct stat st;
      while (stat(path.c_str(), &st) != 0 && Clock::now() < end) {
         std::this_thread::sleep_for(milliseconds(20));
      }
      // The file can appear before its content is complete; the pause gives the server time to
      // finish writing. If no file came within the limit, the text returned is empty.
      std::this_thread::sleep_for(milliseconds(20));
      return readFile(path);
   }
   void serve(const std::string &name, const std::string &xml)
   {
      const std::string staged = dir_ / ("staged-" + name);
      std::ofstream(staged) << xml;
      // The rename happens in one step within a file system, so the server finds the answer in the
      // spool either complete or not at all.
      ASSERT_EQ(0, rename(staged.c_str(), (dir_ / ("spool/" + name)).c_str()));
   }
   std::string rootOf(const std::string &xml)
   {
      const std::string file = dir_ / "doc.xml";
      std::ofstream(file) << xml;
      // Reduces a document to its root tag and its children's tags and texts, so that tests
      // compare content and not layout; an empty child counts as "". A parse error ends up in the
      // result as Python's message.
      return peerOutputTrimmed("/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as ET\n"
                               "r = ET.parse(sys.argv[1]).getroot()\n"
                               "print(r.tag, [(c.tag, c.text or \"\") for c in r])' " +
                               file + " 2>&1");
   }
   std::string log() { return readFile(kLog); }

   ScratchDir dir_;
   IpcServerPeer server_;
   std::unique_ptr<XvfbServer> xvfb_;
   pid_t pid_ = -1;
};

TEST_F(ShareTrayProgram, RunsAsTheOwnerAndEndsWithTheLink)
{
   startServer();
   startTray("-i 7");
   EXPECT_EQ("GETCLIENTINFO []", rootOf(document(0)));
   ASSERT_TRUE(server_.waitLines("clientinfo", 1, milliseconds(5000)));
   const ClientInfo info = parseClientInfo(server_.lines("clientinfo")[0]);
   EXPECT_EQ("SessionCollaboration", info.name);
   EXPECT_EQ(7u, info.id);
   EXPECT_EQ(0u, info.heartbeat);

   serve("a", "<CLIENTINFO><BROKER_USERNAME>owner</BROKER_USERNAME><BROKER_URL>broker.test"
              "</BROKER_URL><HOST_POD_ID>pod9</HOST_POD_ID><BROKER_USERSID>S-1-owner"
              "</BROKER_USERSID></CLIENTINFO>");
   ASSERT_TRUE(waitLog("Get broker ip: broker.test, logon user name owner, hostPodId pod9"));
   ASSERT_TRUE(waitLog("Shadow Session Id is"));
   EXPECT_TRUE(waitLog("Collaboration UI thread started"));
   // Five seconds would carry a heartbeat if one were running.
   std::this_thread::sleep_for(seconds(5));
   EXPECT_TRUE(server_.lines("heartbeat").empty());

   // The agent closes the link: the tray leaves its GTK loop, joins and exits 0.
   server_.kill(SIGTERM);
   EXPECT_EQ(0, waitExit());
   const std::string text = log();
   EXPECT_NE(std::string::npos, text.find("shareTray runs on session 7")) << text;
   // The level line is always written, at the audit level: it is no error.
   const size_t levelLine = text.find("Collaboration logLevel: debug\n");
   ASSERT_NE(std::string::npos, levelLine) << text;
   // Goes back to the start of the line that holds the match, so the level mark is looked for in
   // that line only. For a match in the first line rfind gives npos, and adding 1 wraps to 0, the
   // start of the text.
   const size_t lineStart = text.rfind('\n', levelLine) + 1;
   EXPECT_NE(std::string::npos, text.substr(lineStart, levelLine - lineStart).find(" No(00) "))
       << text.substr(lineStart, levelLine - lineStart);
   EXPECT_NE(std::string::npos, text.find("Service terminated!"));
   EXPECT_NE(std::string::npos, text.find("exit main"));
   EXPECT_EQ(std::string::npos, text.find(kMagic)) << "the magic is never logged";
}

TEST_F(ShareTrayProgram, SigtermEndsItInOrderAndASecondOneChangesNothing)
{
   startServer();
   startTray("-i 7");
   EXPECT_EQ("GETCLIENTINFO []", rootOf(document(0)));
   ASSERT_TRUE(waitLog("Collaboration UI thread started"));
   // The signal has to go to the program itself, and pid_ is only the shell around it.
   const pid_t tray = trayPid();
   // The id must be positive before it is used: kill with -1 would signal every process the test
   // is allowed to reach.
   ASSERT_GT(tray, 0);
   ASSERT_EQ(0, ::kill(tray, SIGTERM));
   ::kill(tray, SIGTERM);
   EXPECT_EQ(0, waitExit());
   ASSERT_TRUE(server_.waitLines("eof", 1, milliseconds(5000)));
   const std::string text = log();
   EXPECT_EQ(1u, count(text, "ShareTray get SIGTERM")) << text;
   const size_t quit = text.find("gtk_main_level is 1");
   const size_t got = text.find("ShareTray get SIGTERM");
   const size_t end = text.find("exit main");
   ASSERT_NE(std::string::npos, quit) << text;
   // Both the leaving of the GTK loop and the report of the signal have to come before the last
   // line of main; the order between those two is left open.
   EXPECT_LT(quit, end);
   EXPECT_LT(got, end);
}

TEST_F(ShareTrayProgram, OptionsAndStartFailures)
{
   const struct {
      const char *arguments;
      int status;
      const char *logged;
   } cases[] = {
       {"", 1, "Exit due to no session Id"},
       {"-i -1", 1, "Exit due to no session Id"},
       {"-i 7", 1, "Failed to connect to IPC server"}, // no server: no port file
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.arguments);
      // The three runs share one fixture and one log path, so the old log is removed to keep a
      // message of an earlier case from satisfying a later one.
      unlink(kLog.c_str());
      startTray(c.arguments);
      EXPECT_EQ(c.status, waitExit());
      EXPECT_NE(std::string::npos, log().find(c.logged)) << log();
   }
}

TEST_F(ShareTrayProgram, ANonNumericSessionIsSessionZero)
{
   startServer();
   // Text that is no number is taken as session 0 and the program carries on, whereas a missing or
   // negative session ends it with status 1. The 0 is checked both in what the server receives and
   // in the log.
   startTray("-i abc");
   EXPECT_EQ("GETCLIENTINFO []", rootOf(document(0)));
   ASSERT_TRUE(server_.waitLines("clientinfo", 1, milliseconds(5000)));
   EXPECT_EQ(0u, parseClientInfo(server_.lines("clientinfo")[0]).id);
   server_.kill(SIGTERM);
   EXPECT_EQ(0, waitExit());
   EXPECT_NE(std::string::npos, log().find("shareTray runs on session 0"));
}

TEST_F(ShareTrayProgram, AnUnknownOptionIsRefusedBeforeAnythingStarts)
{
   startServer();
   // The session is valid and comes first, so only -x can be the reason for the refusal. Status 2
   // sets it apart from the start failures, which give 1.
   startTray("-i 7 -x");
   EXPECT_EQ(2, waitExit());
   const std::string out = readFile(dir_ / "out");
   EXPECT_EQ(1u, count(out, "Unknown params")) << out;
   EXPECT_NE(std::string::npos, out.find("usage: shareTray -i SESSION")) << out;
   struct stat st;
   EXPECT_NE(0, stat(kLog.c_str(), &st)) << "a log was written";
   // The server is running, so a missing client information line means that the program never
   // introduced itself. On success this waits out the full half second.
   EXPECT_FALSE(server_.waitLines("clientinfo", 1, milliseconds(500)));
}

TEST_F(ShareTrayProgram, ALookupAsTheOwnerCreatesTheirHistory)
{
   startServer();
   const std::string commands = dir_ / "commands";
   // Commands go through a named pipe so that the test can send each one after checking the effect
   // of the one before. Mode 0644 lets vlktest read it.
   ASSERT_EQ(0, mkfifo(commands.c_str(), 0644));
   startAsUser(std::string(TRAY_CONSOLE_TOOL) + " 7 " + commands);
   EXPECT_EQ("GETCLIENTINFO []", rootOf(document(0)));
   // Opening the pipe for writing blocks until the tool has opened it for reading, so the first
   // command cannot be sent too early.
   std::ofstream to(commands);
   // std::endl also flushes. Without that the command would stay in the stream's buffer, and
   // document(1) would wait for a request that was never made.
   to << "lookup ann" << std::endl;
   EXPECT_EQ("LOOKUPACCOUNT [('ACCOUNT', 'ann'), ('MSGID', '1')]", rootOf(document(1)));
   // The answer repeats the MSGID of the request, the 1 given to the first lookup.
   serve("a", "<VALIDACCOUNT><ACCOUNTINFO><NAME>ann</NAME><EMAIL>ann@example.test</EMAIL>"
              "<ACCOUNT>ann</ACCOUNT><SID>S-1-5-21-1004</SID><MSGID>1</MSGID></ACCOUNTINFO>"
              "</VALIDACCOUNT>");
   ASSERT_TRUE(waitLog("Append the account to the xml file " + kHistory));
   // The owner of the file shows that it was written under the user's account and not by the
   // test's.
   EXPECT_EQ("vlktest", peerOutputTrimmed("stat -c %U " + kHistory));
   EXPECT_EQ("ann@example.test",
             peerOutputTrimmed("xmllint --xpath 'string(//ACCOUNTINFO[NAME=\"ann\"]/EMAIL)' " +
                               kHistory));
   to << "invite" << std::endl;
   // Searches for the one child that matters instead of comparing the whole document. With a
   // single valid record the SID stands alone, without a separator.
   EXPECT_NE(std::string::npos, rootOf(document(2)).find("('USERTOADD', 'S-1-5-21-1004')"));
   to << "exit" << std::endl;
   EXPECT_EQ(0, waitExit());
   const std::string out = readFile(dir_ / "out");
   EXPECT_NE(std::string::npos, out.find("- Looking up account: ann")) << out;
   EXPECT_NE(std::string::npos, out.find("- Exiting now.")) << out;
}

} // namespace
