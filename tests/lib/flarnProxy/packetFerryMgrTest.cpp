// The relay manager against real children: a shell stand-in records the command lines it reads
// on standard input, one "run PID" line per start, so the tests see exactly what each relay was
// told, across kills, restarts and stops.

#include "PacketFerryMgr.h"

#include "scratchDir.h"
#include "waitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string ReadFile(const std::string &path)
{
   // A file that does not exist yet reads as an empty string, so the tests can poll the record
   // before the relay has written it.
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

size_t Count(const std::string &text, const std::string &what)
{
   size_t n = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      n++;
   }
   return n;
}

// The shell writes its own pid and then runs the script. With exec the pid stays the same, so the
// recorded number still names the process that holds the pipe, and signals sent to it reach the
// reader.
class RecordingRelay {
 public:
   // script runs after "run PID" is recorded; by default it appends its input to the record.
   explicit RecordingRelay(const std::string &script = "exec cat >> \"$REC\"")
       : record_(dir_ / "record"), program_{"/bin/sh",
                                            {"-c", "echo \"run $$\" >> \"$REC\"; " + script},
                                            {"REC=" + record_}}
   {
   }
   const PacketFerryMgr::Program &program() const { return program_; }
   std::string text() const { return ReadFile(record_); }
   size_t runs() const { return Count(text(), "run "); }
   // The pid of the newest run.
   pid_t pid() const
   {
      // Callers wait for a "run " line first: the -1 for an empty record must not reach kill,
      // where it addresses every process the caller may signal.
      const std::string t = text();
      const size_t at = t.rfind("run ");
      return at == std::string::npos ? -1 : static_cast<pid_t>(atoi(t.c_str() + at + 4));
   }
   bool waitFor(const std::string &what, size_t count = 1) const
   {
      // Waits for at least count occurrences, since the record only grows, and gives up after ten
      // seconds.
      return WaitUntil([&] { return Count(text(), what) >= count; }, milliseconds(10000));
   }

 private:
   // The order of these members matters: record_ is built from dir_ and program_ from record_, and
   // members are initialised in the order of their declaration.
   ScratchDir dir_;
   std::string record_;
   PacketFerryMgr::Program program_;
};

TEST(PacketFerryMgrTest, LabelsAndLevelsAsTheRelayReadsThem)
{
   // The label is the port as 32 bits in hexadecimal: 22443 is 0x57ab, and -1 wraps to all ones.
   struct Case {
      int32_t port;
      const char *label;
   } labels[] = {
       {22443, "0x000057ab"}, {0, "0x00000000"}, {-1, "0xffffffff"}, {0x7fffffff, "0x7fffffff"}};
   for (const Case &c : labels) {
      EXPECT_EQ(PacketFerryMgr::formatLabel(c.port), c.label);
   }
   // Values outside 0 to 4 fall back to "info"; the last round passes -1 to check the lower side.
   const char *levels[] = {"error", "warn", "info", "debug", "trace", "info", "info"};
   for (int i = 0; i < 7; i++) {
      EXPECT_STREQ(PacketFerryMgr::LevelName(i == 6 ? -1 : i), levels[i]) << i;
   }
}

TEST(PacketFerryMgrTest, ALabelIsSetOncePerRelay)
{
   RecordingRelay relay;
   PacketFerryMgr mgr(relay.program(), -1);
   // The relay already runs before any Start: constructing the manager launches it.
   ASSERT_TRUE(relay.waitFor("run "));
   EXPECT_TRUE(mgr.Start("0.0.0.0", 22443));
   // This start answers true but sends nothing, as the single start line in the record shows.
   EXPECT_TRUE(mgr.Start("::", 1));
   EXPECT_TRUE(mgr.SetLabel(22443, "127.0.0.1", 22443));
   // A label already set the same way is not sent again; once deleted it counts as new and is
   // sent.
   EXPECT_TRUE(mgr.SetLabel(22443, "127.0.0.1", 22443));
   EXPECT_TRUE(mgr.DelLabel(22443));
   EXPECT_TRUE(mgr.SetLabel(22443, "127.0.0.1", 22443));
   EXPECT_TRUE(mgr.DumpStats());
   EXPECT_TRUE(mgr.Stop());
   ASSERT_TRUE(relay.waitFor("stop\n"));
   // The first line is cut off because it holds a pid that differs from run to run.
   EXPECT_EQ(relay.text().substr(relay.text().find('\n') + 1),
             "start addr 0.0.0.0 port 22443\n"
             "set label 0x000057ab up_ip 127.0.0.1 up_port 22443\n"
             "del label 0x000057ab\n"
             "set label 0x000057ab up_ip 127.0.0.1 up_port 22443\n"
             "stats\n"
             "stop\n");
}

TEST(PacketFerryMgrTest, ARestartedRelayIsToldEverythingAgainAfterAPause)
{
   RecordingRelay relay;
   PacketFerryMgr mgr(relay.program(), -1);
   ASSERT_TRUE(relay.waitFor("run "));
   mgr.SetLogLevel(3);
   mgr.Start("0.0.0.0", 5000);
   mgr.SetLabel(6001, "127.0.0.1", 6001);
   mgr.SetLabel(6002, "127.0.0.1", 6002);
   mgr.DelLabel(6001);
   // The pipe keeps the order of the commands, so once the deletion is recorded, everything before
   // it has been read too.
   ASSERT_TRUE(relay.waitFor("del label"));

   std::vector<Clock::duration> gaps;
   for (size_t run = 2; run <= 3; run++) {
      const auto killedAt = Clock::now();
      ASSERT_EQ(kill(relay.pid(), SIGKILL), 0);
      // Label 6002 (0x1772) is the last thing a new relay is told, so its copy number run marks
      // the end of that replay.
      ASSERT_TRUE(relay.waitFor("set label 0x00001772", run));
      gaps.push_back(Clock::now() - killedAt);
   }
   // Each relay died at once: the pause doubles from one second.
   EXPECT_GE(gaps[0], milliseconds(900));
   // The times run from the kill to the replay and so include the pause of one and then two
   // seconds; each bound leaves 100 ms of slack.
   EXPECT_GE(gaps[1], milliseconds(1900));
   const std::string told = "log priority debug\n"
                            "start addr 0.0.0.0 port 5000\n"
                            "set label 0x00001772 up_ip 127.0.0.1 up_port 6002\n";
   const std::string t = relay.text();
   const size_t lastRun = t.rfind("run ");
   // The replay gives the state, not the past commands: the deleted 6001 (0x1771) is absent, and
   // the log level comes first.
   EXPECT_EQ(t.substr(t.find('\n', lastRun) + 1), told);
   EXPECT_EQ(Count(t, "set label 0x00001771"), 1u);
   // A label set meanwhile goes to the running relay only once.
   EXPECT_TRUE(mgr.SetLabel(6002, "127.0.0.1", 6002));
   // Three runs account for the three lines, so the call above added none.
   EXPECT_EQ(Count(relay.text(), "set label 0x00001772"), 3u);
}

TEST(PacketFerryMgrTest, AStoppedOrNeverStartedRelayIsStartedOnlyByStart)
{
   // A relay that was never told to start and one that was stopped are to behave alike after their
   // death.
   for (bool startFirst : {false, true}) {
      RecordingRelay relay;
      PacketFerryMgr mgr(relay.program(), -1);
      ASSERT_TRUE(relay.waitFor("run "));
      if (startFirst) {
         mgr.Start("0.0.0.0", 5000);
         mgr.Stop();
         ASSERT_TRUE(relay.waitFor("stop\n"));
      }
      ASSERT_EQ(kill(relay.pid(), SIGKILL), 0);
      // Longer than the first pause of one second, so an automatic restart would show up as a
      // second run.
      std::this_thread::sleep_for(milliseconds(1500));
      EXPECT_EQ(relay.runs(), 1u) << startFirst;
      // Commands find the relay gone and say so; a start starts it again.
      EXPECT_FALSE(mgr.SetLabel(6001, "127.0.0.1", 6001));
      EXPECT_TRUE(mgr.Start("0.0.0.0", 5000));
      EXPECT_EQ(relay.runs(), 2u) << startFirst;
      // The label was refused while no relay ran, yet it was kept: the next relay is told it after
      // the start.
      ASSERT_TRUE(relay.waitFor("set label 0x00001771"));
      // With startFirst the record also holds the start line from the first run.
      EXPECT_EQ(Count(relay.text(), "start addr 0.0.0.0 port 5000\n"), startFirst ? 2u : 1u);
   }
}

TEST(PacketFerryMgrTest, ARelayThatCannotRunFailsStartUntilOneCan)
{
   ScratchDir dir;
   const std::string path = dir / "relay";
   const std::string record = dir / "record";
   // Nothing exists at this path yet, so each attempt to run it fails.
   const PacketFerryMgr::Program program{path, {}, {"REC=" + record}};
   PacketFerryMgr mgr(program, -1);
   const auto before = Clock::now();
   EXPECT_FALSE(mgr.Start("0.0.0.0", 5000));
   EXPECT_FALSE(mgr.Start("0.0.0.0", 5000));
   // Both calls must report the failure promptly rather than wait for a relay that can run.
   EXPECT_LT(Clock::now() - before, milliseconds(5000));
   // Meanwhile it is retried with pauses; once the program exists, a later attempt runs it.
   {
      // The scope closes and flushes the file before chmod makes it executable, so no retry can
      // run half a script.
      std::ofstream script(path);
      script << "#!/bin/sh\necho \"run $$\" >> \"$REC\"\nexec cat >> \"$REC\"\n";
   }
   ASSERT_EQ(chmod(path.c_str(), 0755), 0);
   // The long limit leaves room for pauses that have grown through the failed attempts.
   EXPECT_TRUE(WaitUntil([&] { return mgr.Start("0.0.0.0", 5000); }, milliseconds(40000)));
   // Exactly one start line is expected, however many Start calls failed before.
   EXPECT_TRUE(
       WaitUntil([&] { return Count(ReadFile(record), "start addr 0.0.0.0 port 5000\n") == 1; },
                 milliseconds(10000)))
       << ReadFile(record);
   EXPECT_EQ(Count(ReadFile(record), "run "), 1u);
}

TEST(PacketFerryMgrTest, ARelayThatStopsReadingIsEndedAndRestarted)
{
   // sleep does not read its input, so the commands pile up in the pipe.
   RecordingRelay relay("exec sleep 3600");
   PacketFerryMgr mgr(relay.program(), -1);
   ASSERT_TRUE(relay.waitFor("run "));
   ASSERT_TRUE(mgr.Start("0.0.0.0", 5000));
   // The pipe fills: the command that finds no room fails after its time instead of blocking.
   const auto before = Clock::now();
   bool failed = false;
   // One "stats" line is 6 bytes, so 20000 of them make 120000, more than the 65536 a Linux pipe
   // holds by default. The loop must therefore meet a full pipe.
   for (int i = 0; i < 20000 && !failed; i++) {
      failed = !mgr.DumpStats();
   }
   EXPECT_TRUE(failed);
   EXPECT_LT(Clock::now() - before, milliseconds(8000));
   // The second run appears without another Start, so the manager itself has ended the stuck
   // relay.
   EXPECT_TRUE(relay.waitFor("run ", 2));
}

TEST(PacketFerryMgrTest, TheRelayKeepsOnlyItsStandardStreams)
{
   // A descriptor of the proxy without close-on-exec, as a client socket would be.
   int fds[2];
   // Plain pipe sets no close-on-exec, so both ends would pass to the child unless the manager
   // closes them.
   ASSERT_EQ(pipe(fds), 0);
   RecordingRelay relay;
   {
      PacketFerryMgr mgr(relay.program(), fds[1]);
      ASSERT_TRUE(relay.waitFor("run "));
      // After the exec the recorded pid is cat's.
      std::this_thread::sleep_for(milliseconds(200));
      const std::string dir = "/proc/" + std::to_string(relay.pid()) + "/fd";
      std::vector<std::string> open;
      // Exactly three open descriptors are expected; an inherited fds[0] would be a fourth. The
      // list is rebuilt in each round because the child may still be on its way through the exec.
      ASSERT_TRUE(WaitUntil([&] {
         open.clear();
         for (int fd = 0; fd < 64; fd++) {
            if (access((dir + "/" + std::to_string(fd)).c_str(), F_OK) == 0) {
               open.push_back(std::to_string(fd));
            }
         }
         return open.size() == 3;
      })) << testing::PrintToString(open);
      char target[64] = {};
      // readlink adds no final zero, so one byte is kept back from the zeroed array.
      ASSERT_GT(readlink((dir + "/2").c_str(), target, sizeof target - 1), 0);
      char expected[64] = {};
      ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), expected,
                         sizeof expected - 1),
                0);
      // Both links name the same pipe, which shows that the descriptor given to the manager became
      // the relay's standard error.
      EXPECT_STREQ(target, expected);
   }
   close(fds[0]);
   close(fds[1]);
}

TEST(PacketFerryMgrTest, ARelayIgnoringTermIsKilledAfterOneSecond)
{
   // The shell runs the loop itself with TERM ignored, so it keeps the recorded pid and only
   // SIGKILL can end it by signal.
   RecordingRelay relay("trap '' TERM; while read line; do :; done");
   auto mgr = std::make_unique<PacketFerryMgr>(relay.program(), -1);
   ASSERT_TRUE(relay.waitFor("run "));
   const pid_t pid = relay.pid();
   const auto before = Clock::now();
   mgr.reset();
   EXPECT_GE(Clock::now() - before, milliseconds(900));
   // Signal 0 only asks whether the pid exists. A zombie would still be found, so the failure
   // shows that the destructor has also reaped the child.
   EXPECT_NE(kill(pid, 0), 0);
}

} // namespace
