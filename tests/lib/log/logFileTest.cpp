// The file output: header, size rotation with keepOld, the keepOld 0 restart, throttling, option
// checks, refused paths, append mode and pruning of dead processes' files.

#include "../file/scratchDir.h"
#include "fileTemp.h"
#include "hostinfoInt.h"
#include "logInt.h"
#include "logOutputs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Opens the file output on real files in a scratch directory, logs through it and reads the
// results back as text or as directory entries. Options go into a dictionary first, since opening
// the output is what applies them. The fixture shuts the log down before it frees that dictionary.
// Throttling over time is driven by a replaceable clock that the test moves by hand, so nothing
// here sleeps. A file that cannot be opened reads as empty text, which is why checks for missing
// text stand beside checks for text that must be there.
std::string ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

// gtest builds a new fixture for each test, so every test starts with an empty dictionary and its
// own scratch directory, and no option carries over.
class LogFile : public ::testing::Test {
 protected:
   void SetUp() override
   {
      // The private directory is made under the temporary root this process was given.
      setenv("TMPDIR", dir_.path().c_str(), 1);
      params_ = Dictionary_Create();
   }
   void TearDown() override
   {
      // Runs after a failed ASSERT too, and a second time for tests that already called Log_Exit
      // themselves.
      Log_Exit();
      Dictionary_Free(params_);
   }
   void setString(const char *key, const std::string &value)
   {
      // Dictionary_Set takes the address of the value. For a string that is the address of a char
      // pointer, so the pointer needs a variable of its own.
      const char *v = value.c_str();
      Dictionary_Set(params_, &v, DictTypeString, key);
   }
   void setInt(const char *key, int32_t value)
   {
      Dictionary_Set(params_, &value, DictTypeInt32, key);
   }
   void setBool(const char *key, bool value) { Dictionary_Set(params_, &value, DictTypeBool, key); }
   // Returns null when the output refuses the path. Calling it again in the same test replaces the
   // file name and leaves the other options as they were.
   LogOutput *open(const std::string &name = "app.log")
   {
      setString("log.fileName", dir_ / name);
      // The last argument turns on the pruning of old files; it stays off here, and the
      // BoundNumFiles tests pass true themselves.
      return Log_InitWithFileInt(nullptr, params_, nullptr, false);
   }
   std::string path(const std::string &name = "app.log") const { return dir_ / name; }

   ScratchDir dir_;
   Dictionary *params_ = nullptr;
};

TEST_F(LogFile, HeaderLabelsTheFile)
{
   ASSERT_NE(nullptr, open());
   Log("first line\n");
   // The log is still open at this point, so a line must have reached the file by the time Log
   // returns.
   const std::string text = ReadFile(path());
   std::istringstream lines(text);
   std::string line;
   std::getline(lines, line);
   EXPECT_NE(std::string::npos, line.find("Log for "));
   EXPECT_NE(std::string::npos, line.find(" pid=" + std::to_string(getpid()) + " version="));
   for (const char *expected : {"The host is x86_64.\n", "Host codepage=", " encoding=", "Host is ",
                                "Host offset from UTC is ", "first line\n"}) {
      EXPECT_NE(std::string::npos, text.find(expected)) << expected;
   }
   EXPECT_EQ(std::string::npos, text.find("Log creation time is"));
   // Each line carries one prefix, the header's lines included.
   std::istringstream header(text);
   for (std::string headerLine; std::getline(header, headerLine);) {
      SCOPED_TRACE(headerLine);
      // Counts the level field in each line: 0 would be a line without a prefix, 2 a line that was
      // given its prefix twice.
      size_t levels = 0;
      for (size_t at = headerLine.find("In(05) "); at != std::string::npos;
           at = headerLine.find("In(05) ", at + 1)) {
         levels++;
      }
      EXPECT_EQ(levels, 1u);
   }
}

// The header names the system; lsb_release (a stand-in under a private root that counts its
// runs) is asked for the process's first header only.
TEST_F(LogFile, HeaderNamesTheSystemFromOneDetection)
{
   const std::string root = dir_ / "root";
   std::filesystem::create_directories(root + "/usr/bin");
   const std::string tool = root + "/usr/bin/lsb_release";
   // Each start appends a line to the runs file before answering, so the number of lines there is
   // the number of runs.
   std::ofstream(tool) << "#!/bin/sh\necho run >> '" << root << "/runs'\n"
                       << "case \"$1\" in\n-sd) echo 'Sample Linux 7 (plain)';;\n"
                       << "-si) echo Sample;;\n-sr) echo 7;;\nesac\n";
   ASSERT_EQ(0, chmod(tool.c_str(), 0755));
   // Has to come before the first open, because writing the first header is what triggers the
   // detection.
   hostinfo::SetSystemRoot(root);
   ASSERT_NE(nullptr, open("first.log"));
   Log_Exit();
   ASSERT_NE(nullptr, open("second.log"));
   Log_Exit();
   hostinfo::SetSystemRoot("");
   struct utsname u;
   ASSERT_EQ(0, uname(&u));
   // The kernel's name and release come from uname and the rest is the tool's answer to -sd, so
   // the expected line fits whatever machine runs the test.
   const std::string named =
       std::string("Host is ") + u.sysname + " " + u.release + " Sample Linux 7 (plain)\n";
   for (const char *name : {"first.log", "second.log"}) {
      EXPECT_NE(std::string::npos, ReadFile(path(name)).find(named)) << name;
   }
   const std::string runs = ReadFile(root + "/runs");
   EXPECT_EQ(3, std::count(runs.begin(), runs.end(), '\n')) << runs; // -sd, -si, -sr once
}

TEST_F(LogFile, RotatesBySizeAndKeepsKeepOldFiles)
{
   setInt("log.rotateSize", 100000);
   setInt("log.keepOld", 3);
   ASSERT_NE(nullptr, open());
   const std::string filler(1000, 'x');
   // Each line is 1006 bytes before its prefix, so 500 of them make over 503000 bytes. That fills
   // the 100000-byte limit more often than the three kept files can show.
   for (int i = 0; i < 500; i++) {
      Log("%04d %s\n", i, filler.c_str());
   }
   struct stat st;
   for (const char *name : {"app.log", "app-0.log", "app-1.log", "app-2.log"}) {
      EXPECT_EQ(0, stat(path(name).c_str(), &st)) << name;
   }
   EXPECT_NE(0, stat(path("app-3.log").c_str(), &st));
   ASSERT_EQ(0, stat(path().c_str(), &st));
   // The limit may be passed by the line that reaches it; 2000 bytes leave room for one 1006-byte
   // line and its prefix.
   EXPECT_LE(st.st_size, 100000 + 2000);
   // A file begun by rotation gets a header of its own, and the newest line is in the file with
   // the plain name.
   EXPECT_NE(std::string::npos, ReadFile(path()).find("Log for "));
   EXPECT_NE(std::string::npos, ReadFile(path()).find("0499 "));
}

TEST_F(LogFile, KeepOldZeroStartsTheSameFileOver)
{
   setInt("log.rotateSize", 100000);
   setInt("log.keepOld", 0);
   ASSERT_NE(nullptr, open());
   const std::string filler(1000, 'y');
   // 150 lines of 1006 bytes are 150900 bytes before prefixes: past the limit once, with roughly a
   // third left for the restarted file. A size below 100000 therefore shows that the file was cut
   // back, not just renamed or left to grow.
   for (int i = 0; i < 150; i++) {
      Log("%04d %s\n", i, filler.c_str());
   }
   const std::string text = ReadFile(path());
   EXPECT_LT(text.size(), 100000u);
   // The lines' own text: a prefix's thread name ("host-<tid>") can hold "0000 " too.
   EXPECT_EQ(std::string::npos, text.find("0000 " + filler)) << "old lines left behind";
   EXPECT_NE(std::string::npos, text.find("0149 " + filler));
   struct stat st;
   EXPECT_NE(0, stat(path("app-0.log").c_str(), &st));
}

TEST_F(LogFile, NothingAfterTheThresholdWithNoLogAfterThreshold)
{
   setInt("log.throttleThreshold", 2000);
   setBool("log.noLogAfterThreshold", true);
   ASSERT_NE(nullptr, open());
   // Each line is 30 bytes without its prefix, so 200 lines make at least 6000 bytes against a
   // threshold of 2000. The first line falls before the cut and the last one well after it.
   for (int i = 0; i < 200; i++) {
      Log("line %03d of the throttled log\n", i);
   }
   const std::string text = ReadFile(path());
   EXPECT_NE(std::string::npos, text.find("<<< file Throttled >>>\n"));
   EXPECT_NE(std::string::npos, text.find("line 000 "));
   EXPECT_EQ(std::string::npos, text.find("line 199 "));
}

// Microseconds, moved only by the test. It is a global because the clock is installed as a plain
// function, which cannot carry state.
uint64_t gFakeNowUs = 0;

uint64_t FakeNowUs()
{
   return gFakeNowUs;
}

TEST_F(LogFile, AThrottledFileKeepsErrorsAndCountsWhatItHoldsBack)
{
   gFakeNowUs = 1000000000;
   // Installed before the open, so that the output never mixes real time with the fake one.
   LogFileSetClock(FakeNowUs);
   setInt("log.throttleThreshold", 100);
   setInt("log.throttleBytesPerSec", 10);
   ASSERT_NE(nullptr, open());
   // Over the threshold the rate is measured from then on, every 5 s.
   for (int i = 0; i < 20; i++) {
      Log("before %02d\n", i);
   }
   // Steps past the 5 s measuring interval. The twenty 10-byte lines make 200 bytes, over 33 a
   // second for 6 s against the 10 allowed, so the throttle sets in. Until now the clock stood
   // still, which is why even "before 19" gets written.
   gFakeNowUs += 6000000;
   for (int i = 0; i < 40; i++) {
      Log("churn %02d, a line as a flood or a busy hour makes them\n", i);
   }
   // Errors pass the throttle, so this line must be in the file although the lines around it are
   // held back.
   Log_Level(VLK_LOG_ERROR, "an error while throttled\n");
   // Still too fast at the next measure, a minute later: one line counts the held lines.
   gFakeNowUs += 61000000;
   for (int i = 0; i < 30; i++) {
      Log("more %02d of the lines that keep the rate up\n", i);
   }
   // Quiet at last: the throttle ends, with the count and the last held lines.
   gFakeNowUs += 600000000;
   Log("quiet again\n");
   // Done ahead of the checks, because a failing ASSERT below leaves the test at once.
   LogFileSetClock(nullptr);
   const std::string text = ReadFile(path());
   EXPECT_NE(std::string::npos, text.find("before 19")) << text;
   EXPECT_NE(std::string::npos, text.find("<<< file Throttled >>>\n")) << text;
   EXPECT_NE(std::string::npos, text.find("an error while throttled")) << text;
   const size_t first = text.find("<<< file Throttled: ");
   ASSERT_NE(std::string::npos, first) << text;
   // Two counts are due, one from the measure after a minute and one from the end of the throttle.
   EXPECT_NE(std::string::npos, text.find("<<< file Throttled: ", first + 1)) << text;
   EXPECT_NE(std::string::npos, text.find("quiet again")) << text;
   // Held lines show only as the last ones, replayed after the count when the throttle ends.
   EXPECT_LT(text.find("<<< file Throttled: ", first + 1), text.find("churn 05")) << text;
   // For a line that was dropped, find returns npos, the largest size_t, so the comparison holds
   // whether a held line was replayed late or not at all.
   EXPECT_LT(text.find("<<< file Throttled: ", first + 1), text.find("more 29")) << text;
}

TEST_F(LogFile, BytesPerSecondZeroMeansUnlimited)
{
   setInt("log.throttleThreshold", 100);
   setInt("log.throttleBytesPerSec", 0);
   LogOutput *output = open();
   ASSERT_NE(nullptr, output);
   // 200 lines of 9 bytes are 1800 bytes, far over the threshold of 100, so the last line is
   // present only if nothing is held back.
   for (int i = 0; i < 200; i++) {
      Log("line %03d\n", i);
   }
   EXPECT_NE(std::string::npos, ReadFile(path()).find("line 199"));
   LogFileParameters p;
   ASSERT_TRUE(Log_GetFileParameters(output, &p));
   // An unlimited rate is kept as -1, not as the 0 that was configured.
   EXPECT_EQ(-1, p.throttleBytesPerSec);
}

// One bad option and the value that must replace it. The pointer to member lets a single loop
// check different fields; the configured value is signed because options can be negative, while
// the stored fields are unsigned.
struct InvalidOption {
   const char *key;
   int32_t value;
   uint32_t LogFileParameters::*field;
   uint32_t expected;
};

TEST_F(LogFile, InvalidOptionsAreReplaced)
{
   const InvalidOption cases[] = {
       {"log.rotateSize", 5000, &LogFileParameters::rotateSize, 100000},
       {"log.keepOld", -2, &LogFileParameters::keepOld, 3},
       {"log.throttleThreshold", -1, &LogFileParameters::throttleThreshold, 1000000},
   };
   for (const InvalidOption &c : cases) {
      setInt(c.key, c.value);
   }
   LogOutput *output = open();
   ASSERT_NE(nullptr, output);
   LogFileParameters p;
   ASSERT_TRUE(Log_GetFileParameters(output, &p));
   for (const InvalidOption &c : cases) {
      EXPECT_EQ(c.expected, p.*c.field) << c.key;
   }
   // The replacements are reported in the very log file they apply to, each with the option's
   // name, the refused value and the one used.
   const std::string text = ReadFile(path());
   EXPECT_NE(std::string::npos, text.find("LogFileVariables: log.rotateSize (5000) is too small. "
                                          "Set to 100000."));
   EXPECT_NE(std::string::npos, text.find("LogFileInt32: log.keepOld (-2) is invalid. Set to 3."));
}

TEST_F(LogFile, SymbolicLinkAndDirectoryAreRefused)
{
   // The link's target does not exist, so following the link would create it; the stat below shows
   // that the refusal came before anything was made.
   ASSERT_EQ(0, symlink((dir_ / "target.log").c_str(), path("link.log").c_str()));
   EXPECT_EQ(nullptr, open("link.log"));
   struct stat st;
   EXPECT_NE(0, stat((dir_ / "target.log").c_str(), &st)) << "the link was followed";
   ASSERT_EQ(0, mkdir(path("adir").c_str(), 0700));
   EXPECT_EQ(nullptr, open("adir"));
}

TEST_F(LogFile, AppendKeepsContentWithoutHeader)
{
   std::ofstream(path()) << "old content\n";
   setBool("log.append", true);
   ASSERT_NE(nullptr, open());
   Log("new content\n");
   const std::string text = ReadFile(path());
   // Found at offset 0, so the old text is still the start of the file and the new line comes
   // after it.
   EXPECT_EQ(0u, text.find("old content\n"));
   EXPECT_EQ(std::string::npos, text.find("Log for "));
   EXPECT_NE(std::string::npos, text.find("new content\n"));
}

TEST_F(LogFile, StatisticsCountTheWrites)
{
   LogOutput *output = open();
   ASSERT_NE(nullptr, output);
   LogFileStats stats{};
   EXPECT_EQ(1, Log_SetStatsData(output, &stats));
   // The minimum starts at the largest value so that the first timed write can only lower it;
   // started at 0 it would never change.
   EXPECT_EQ(UINT64_MAX, stats.minWriteUs);
   Log("counted line\n");
   Log("another counted line\n");
   // The two texts are 13 and 21 bytes, 34 together. The bound is 2 times 21, so 42, which is
   // passed only if the prefixes are counted too.
   EXPECT_GT(stats.writtenBytes, 2 * strlen("another counted line\n"));
   EXPECT_EQ(0u, stats.shortWrites);
   EXPECT_EQ(0u, stats.discardedBytes);
   // Holds only once a write has been timed, given where the minimum starts.
   EXPECT_LE(stats.minWriteUs, stats.maxWriteUs);
}

TEST_F(LogFile, ExistingFileIsRotatedAtStart)
{
   // A file left by an earlier run must move aside to the first rotated name with its content
   // unchanged, and the new file must start without it.
   std::ofstream(path()) << "previous run\n";
   ASSERT_NE(nullptr, open());
   EXPECT_EQ("previous run\n", ReadFile(path("app-0.log")));
   EXPECT_EQ(std::string::npos, ReadFile(path()).find("previous run"));
}

TEST_F(LogFile, DefaultNameInThePrivateDirectory)
{
   setString("log.suffix", "Tester");
   // No file name is configured, so the output builds one from the suffix and the process id, in a
   // private directory under TMPDIR.
   LogOutput *output = Log_InitWithFileInt(nullptr, params_, nullptr, false);
   ASSERT_NE(nullptr, output);
   const std::string name = Log_GetOutputFileName(output);
   EXPECT_EQ(0u, name.find(dir_.path() + "/velkor-"));
   EXPECT_NE(std::string::npos, name.find("/velkor-Tester-" + std::to_string(getpid()) + ".log"));
   EXPECT_STREQ(name.c_str(), Log_GetFileName());
   const std::string privateDir = name.substr(0, name.rfind('/'));
   struct stat st;
   ASSERT_EQ(0, stat(privateDir.c_str(), &st));
   // Only the owner may enter the directory; group and others have no rights at all.
   EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(LogFile, OpenedUpPrivateDirectoryIsNotUsed)
{
   // Returns an allocated string that the caller frees. Calling it first makes the directory
   // exist, so that its mode can be opened up before the log looks for a place.
   char *safe = File_GetSafeTmpDir(true);
   ASSERT_NE(nullptr, safe);
   const std::string opened = safe;
   free(safe);
   ASSERT_EQ(0, chmod(opened.c_str(), 0777));
   LogOutput *output = Log_InitWithFileInt(nullptr, params_, nullptr, false);
   ASSERT_NE(nullptr, output);
   const std::string name = Log_GetOutputFileName(output);
   const std::string dir = name.substr(0, name.rfind('/'));
   // The log still opens, but in another directory that again belongs to this user with mode 0700.
   EXPECT_NE(opened, dir) << "a directory others may enter never holds the log";
   struct stat st;
   ASSERT_EQ(0, stat(dir.c_str(), &st));
   EXPECT_EQ(0700u, st.st_mode & 0777);
   EXPECT_EQ(geteuid(), st.st_uid);
}

TEST_F(LogFile, BoundNumFilesRemovesOldFilesOfDeadProcesses)
{
   char *safe = File_GetSafeTmpDir(true);
   ASSERT_NE(nullptr, safe);
   const std::string privateDir = safe;
   free(safe);
   // Process ids above the kernel's limit are dead.
   for (int i = 0; i < 5; i++) {
      const std::string name =
          privateDir + "/velkor-Tester-" + std::to_string(99999990 + i) + ".log";
      std::ofstream(name) << i;
      // Modification times rise with i, so file 0 is the oldest and file 4 the newest, whatever
      // order they were written in.
      struct timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
      utimensat(AT_FDCWD, name.c_str(), times, 0);
   }
   setString("log.suffix", "Tester");
   setInt("log.keepOld", 2);
   ASSERT_NE(nullptr, Log_InitWithFileInt(nullptr, params_, nullptr, true));
   struct stat st;
   for (int i = 0; i < 5; i++) {
      const std::string name =
          privateDir + "/velkor-Tester-" + std::to_string(99999990 + i) + ".log";
      // With keepOld 2, the newest two of the five stay, numbers 3 and 4, and 0 to 2 are removed.
      EXPECT_EQ(i >= 3, stat(name.c_str(), &st) == 0) << name;
   }
}

// A configured per-process name: the family's files of dead processes beyond keepOld go, the
// oldest first; live processes' files and other names stay.
TEST_F(LogFile, BoundNumFilesPrunesAConfiguredPerProcessFamily)
{
   const std::string self = std::to_string(getpid());
   struct Case {
      const char *name;
      bool kept;
   } const cases[] = {
       {"launcher-99999980-0.log", false}, // a rotated piece of a dead process, oldest
       {"launcher-99999990.log", false},   {"launcher-99999991.log", false},
       {"launcher-99999992.log", true},    {"launcher-99999993.log", true},
       {"other-99999970.log", true},       // another head
       {"launcher-99999971.txt", true},    // another tail
       {"launcher-x99999972.log", true},   // no process id
       {"launcher-99999973.log.1", true},  // more after the tail
       {"launcher-99999999999.log", true}, // no process id fits
   };
   const std::string live = "launcher-" + self + "-3.log"; // a live process's piece, oldest
   std::ofstream(path(live)) << "live";
   // One second after the epoch is older than any entry of the table, so only its live process id
   // can keep this file.
   struct timespec oldest[2] = {{1, 0}, {1, 0}};
   utimensat(AT_FDCWD, path(live).c_str(), oldest, 0);
   int age = 0;
   for (const Case &c : cases) {
      std::ofstream(path(c.name)) << c.name;
      // Ages follow the table's order. Five entries belong to the family, and with keepOld 2 the
      // first three of them go and the last two stay; the other entries must not be counted or
      // removed, however old they are.
      struct timespec times[2] = {{1000000 + age, 0}, {1000000 + age, 0}};
      utimensat(AT_FDCWD, path(c.name).c_str(), times, 0);
      age++;
   }
   setString("log.fileName", dir_ / "launcher-$PID.log");
   setInt("log.keepOld", 2);
   LogOutput *output = Log_InitWithFileInt(nullptr, params_, nullptr, true);
   ASSERT_NE(nullptr, output);
   // $PID in the configured name is replaced by the process id, which gives the file this process
   // writes.
   EXPECT_EQ(path("launcher-" + self + ".log"), Log_GetOutputFileName(output));
   for (const Case &c : cases) {
      EXPECT_EQ(c.kept, std::filesystem::exists(path(c.name))) << c.name;
   }
   EXPECT_TRUE(std::filesystem::exists(path(live)));
}

// Names that are no per-process family are never pruned: no head before "$PID", another
// variable, or a fixed name.
TEST_F(LogFile, BoundNumFilesLeavesOtherConfiguredNames)
{
   const char *const configured[] = {"$PID.log", "launcher-$PIDX.log", "launcher-$PID-$USER.log",
                                     "launcher.log"};
   // Each configured name has at least two files here that a too generous match could take for its
   // family, so with keepOld 1 such a match would remove one of them.
   const char *const present[] = {"99999990.log", "99999991.log", "launcher-99999990.log",
                                  "launcher-99999991.log", "launcher.log-99999990"};
   for (const char *name : configured) {
      SCOPED_TRACE(name);
      for (const char *file : present) {
         std::ofstream(path(file)) << file;
      }
      setString("log.fileName", dir_ / name);
      setInt("log.keepOld", 1);
      ASSERT_NE(nullptr, Log_InitWithFileInt(nullptr, params_, nullptr, true));
      for (const char *file : present) {
         EXPECT_TRUE(std::filesystem::exists(path(file))) << file;
      }
      // Closes this output so that the next name in the list starts from a fresh log.
      Log_Exit();
   }
}

} // namespace
