// LoggerWrapper: the file log it opens, the level names and their configuration, level changes,
// hex dumps, the child-output reader fed by a real child, and Log_Mask.

#include "LoggerWrapper.h"
#include "ProcessObject.h"

#include "fileIO.h"
#include "logOutputs.h"
#include "preference.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A path that cannot be opened gives an empty string, so callers see missing text instead of an
// error.
std::string ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

// The size check comes first because s.size() - tail.size() is unsigned and would wrap for a tail
// longer than s.
bool EndsWith(const std::string &s, const std::string &tail)
{
   return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class LoggerWrapperTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      // The file output makes its private directory below the temporary root.
      setenv("TMPDIR", dir_.path().c_str(), 1);
      Preference_DisableUserPreferences();
   }
   // Sets the key that a LoggerWrapper named agentTest reads while it is constructed, so call this
   // before creating the logger.
   void configureLevel(const std::string &value)
   {
      Preference_SetFromString(("agentTest.log.logLevel=" + value).c_str(), true);
   }
   // The messages of the current log file after the last one holding marker (all without a
   // marker), each as {level designator, text}.
   static std::vector<std::pair<std::string, std::string>> messages(const std::string &marker = "")
   {
      std::vector<std::pair<std::string, std::string>> all;
      const char *name = Log_GetFileName();
      // Without an open log file there is no name, and the result is simply empty.
      if (name == nullptr) {
         return all;
      }
      std::istringstream in(ReadFile(name));
      std::string line;
      while (std::getline(in, line)) {
         // "<stamp> <designator> <thread> <text>"
         const size_t a = line.find(' ');
         // A missing space is passed along as npos, so a line with fewer than three spaces always
         // ends with c == npos and is skipped. For "S In(05) T hello world" the spaces are at 1, 8
         // and 10, which gives {"In(05)", "hello world"}.
         const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
         const size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
         if (c == std::string::npos) {
            continue;
         }
         all.emplace_back(line.substr(a + 1, b - a - 1), line.substr(c + 1));
         // Each hit discards what was collected so far and starts again with the marker line
         // itself, so the result begins with the last marker. A marker that never occurs discards
         // nothing, and the whole file is returned.
         if (!marker.empty() && all.back().second.find(marker) != std::string::npos) {
            all.clear();
            all.emplace_back(line.substr(a + 1, b - a - 1), line.substr(c + 1));
         }
      }
      return all;
   }
   // The marker line is searched too, so text that also occurs in the marker always matches.
   static bool logged(const std::string &text, const std::string &marker = "")
   {
      for (const auto &m : messages(marker)) {
         if (m.second.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   // Polls the log file for text for up to limit.
   static bool waitLogged(const std::string &text, milliseconds limit)
   {
      const auto end = Clock::now() + limit;
      // The file is read again on every round, and the search comes before the deadline check, so
      // even a zero limit gets one look.
      while (!logged(text)) {
         if (Clock::now() > end) {
            return false;
         }
         std::this_thread::sleep_for(milliseconds(20));
      }
      return true;
   }
   ScratchDir dir_;
};

TEST_F(LoggerWrapperTest, InstanceOpensTheAgentLogFileOnce)
{
   LoggerWrapper *first = LoggerWrapper::Instance("agentTest");
   // The second name is ignored: the instance exists already and keeps the name it was created
   // with.
   EXPECT_EQ(first, LoggerWrapper::Instance("somethingElse"));
   const char *name = Log_GetFileName();
   ASSERT_NE(nullptr, name);
   const std::string path = name;
   EXPECT_EQ(0u, path.find(dir_.path()));
   EXPECT_TRUE(EndsWith(path, "/velkor-agentTest-" + std::to_string(getpid()) + ".log")) << path;
   const std::string text = ReadFile(path);
   // No level was configured here, so this also pins info as the default.
   EXPECT_NE(std::string::npos, text.find("Log level of agentTest is info")) << text;
   EXPECT_EQ(std::string::npos, text.find("somethingElse"));
}

TEST_F(LoggerWrapperTest, ConfiguredLevelNamesAndDumping)
{
   struct Case {
      const char *configured;
      int32_t level;
      bool dumping;
   };
   // Names match by exact case: "TRACE" is not trace and falls back to info, as do "loud" and the
   // empty value. Dumping without force starts at trace.
   const Case cases[] = {
       {"error", 2, false}, {"warn", 3, false},  {"info", 5, false},   {"debug", 8, false},
       {"trace", 9, true},  {"verbose", 10, true}, {"Info", 5, false}, {"TRACE", 5, false},
       {"loud", 5, false},  {"", 5, false},
   };
   const unsigned char bytes[] = {0x01, 0xab};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.configured);
      configureLevel(c.configured);
      LoggerWrapper logger("agentTest");
      EXPECT_EQ(c.level, logger.GetLogLevel());
      EXPECT_EQ(c.level, Log_GetLogLevel(0));
      const std::string marker = std::string("Log level of agentTest is ") +
                                 LoggerWrapper::GetLevelString(c.level);
      // The announcement is an info message, so a logger at error or warn filters it out and its
      // absence is accepted there.
      EXPECT_TRUE(logged(marker) || c.level < VLK_LOG_INFO);
      // Opens the runtime filter fully, so that a missing dump can only come from the logger's own
      // decision and not from the level.
      Log_SetLogLevel(0, VLK_LOG_MAX_LEVEL);
      logger.DumpData("T", bytes, 2, false);
      // The marker limits the search to messages since the latest announcement, otherwise the dump
      // of the trace case would still be found in later cases.
      EXPECT_EQ(c.dumping, logged("01 ab ", "Log level of agentTest"));
   }
}

TEST_F(LoggerWrapperTest, ChangeLogLevelActsOnlyOnAChange)
{
   configureLevel("info");
   LoggerWrapper logger("agentTest");
   logger.ChangeLogLevel("trace");
   EXPECT_EQ(9, logger.GetLogLevel());
   EXPECT_EQ(9, Log_GetLogLevel(0));
   EXPECT_TRUE(logged("Change log level from info to trace"));
   const unsigned char byte = 0x5a;
   logger.DumpData("after", &byte, 1, false);
   EXPECT_FALSE(logged("5a ")) << "dumping is decided at construction";
   logger.ChangeLogLevel("info");
   EXPECT_TRUE(logged("Change log level from trace to info"));
   // Comparing the number of messages catches any extra line, whatever its wording.
   const size_t before = messages().size();
   // Info is already the current level and the other three are not level names, so none of them
   // may log or change anything.
   for (const char *same : {"info", "loud", "", "Debug"}) {
      logger.ChangeLogLevel(same);
   }
   EXPECT_EQ(before, messages().size());
   EXPECT_EQ(5, Log_GetLogLevel(0));
   logger.SetLevel("error");
   EXPECT_EQ(2, logger.GetLogLevel());
   EXPECT_EQ(5, Log_GetLogLevel(0)) << "SetLevel leaves the runtime alone";
}

// A number between two named levels, such as 6, is not rounded to a neighbour.
TEST(LoggerWrapperNames, LevelStrings)
{
   const std::pair<int32_t, const char *> cases[] = {
       {2, "error"}, {3, "warn"},         {5, "info"},         {8, "debug"},
       {9, "trace"}, {10, "verbose"},     {6, "unsupported"},  {-1, "unsupported"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(c.second, LoggerWrapper::GetLevelString(c.first)) << c.first;
   }
}

// At debug the logger does not dump by itself, so each hex line here is due to the force argument.
// A dump is up to two messages, the title and then the bytes: a null title drops the first, a
// length of zero or less drops the second.
TEST_F(LoggerWrapperTest, ForcedDumps)
{
   configureLevel("debug");
   LoggerWrapper logger("agentTest");
   const unsigned char bytes[] = {0x01, 0xab, 0x00, 0xff};
   struct Case {
      const char *title;
      int32_t length;
      std::vector<std::string> logged; // the message's lines
   };
   const Case cases[] = {
       {"T", 2, {"T", "01 ab "}}, {nullptr, 4, {"01 ab 00 ff "}}, {"T0", 0, {"T0"}},
       {"Tneg", -3, {"Tneg"}},    {nullptr, 0, {}},
   };
   int n = 0;
   for (const Case &c : cases) {
      // A separate marker for each case cuts off the output of the cases before it.
      const std::string marker = "case " + std::to_string(n++);
      Log("%s\n", marker.c_str());
      logger.DumpData(c.title, bytes, c.length, true);
      auto got = messages(marker);
      // The first entry is the marker line, which messages() keeps.
      got.erase(got.begin());
      // Must be an ASSERT: the loop below indexes c.logged by the size of got.
      ASSERT_EQ(c.logged.size(), got.size()) << marker;
      for (size_t i = 0; i < got.size(); i++) {
         EXPECT_EQ(c.logged[i], got[i].second);
         EXPECT_EQ(0u, got[i].first.find("Db(08)")) << got[i].first;
      }
   }
}

TEST_F(LoggerWrapperTest, ChildOutputReachesTheLog)
{
   LoggerWrapper *logger = LoggerWrapper::Instance("agentTest");
   logger->StartLogRedirect();
   const int fd = logger->GetLogPipeWriteFd();
   ASSERT_GT(fd, 0);
   {
      // The child writes to the logger's pipe. The same descriptor is written to again after this
      // block, so destroying the child must leave it open.
      ProcessObject child("echoer", 1, 0, fd);
      ASSERT_TRUE(child.start("sh", {"-c", "echo hello"}, {}, 0));
      ASSERT_TRUE(waitLogged("[Child Process]: ", milliseconds(5000)));
   }
   const auto firstMessages = messages();
   EXPECT_NE(firstMessages.end(),
             std::find(firstMessages.begin(), firstMessages.end(),
                       std::make_pair(std::string("In(05)"), std::string("[Child Process]: hello"))));

   // Text without a newline cannot be split at line ends, so the reader has to cut it. With at
   // most 1024 characters to a message, 3000 need at least three.
   const std::string bulk(3000, 'x');
   ASSERT_EQ(ssize_t(bulk.size()), write(fd, bulk.data(), bulk.size()));
   // Adds up the x characters over all pieces, so the total shows that cutting lost or doubled
   // nothing, wherever the cuts fall.
   const auto countXs = [] {
      size_t xs = 0;
      for (const auto &m : messages()) {
         if (m.second.rfind("[Child Process]: x", 0) == 0) {
            const size_t n = m.second.size() - strlen("[Child Process]: ");
            EXPECT_LE(n, 1024u);
            xs += n;
         }
      }
      return xs;
   };
   const auto end = Clock::now() + milliseconds(5000);
   while (countXs() < bulk.size() && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(20));
   }
   EXPECT_EQ(bulk.size(), countXs());

   // A quiet spell with no output must not end the reader; the line written afterwards still has
   // to arrive.
   std::this_thread::sleep_for(milliseconds(2500));
   ASSERT_EQ(6, write(fd, "later\n", 6));
   EXPECT_TRUE(waitLogged("[Child Process]: later", milliseconds(3000)));

   logger->StartLogRedirect();
   EXPECT_TRUE(logged("Log redirection thread is already started."));
}

TEST_F(LoggerWrapperTest, DestructionStopsTheReaderWithinASecond)
{
   auto logger = std::make_unique<LoggerWrapper>("agentTest");
   logger->StartLogRedirect();
   // The name is copied now because the runtime has none left after the reset, while the file
   // itself stays on disk.
   const std::string path = Log_GetFileName();
   // Gives the reader thread time to start, so that the reset meets it while it is waiting for
   // input.
   std::this_thread::sleep_for(milliseconds(100));
   const auto started = Clock::now();
   logger.reset();
   EXPECT_LT(Clock::now() - started, milliseconds(1500));
   // The reader's last message is in the file although the log has ended, so the destructor has to
   // wait for the thread before it closes the log.
   EXPECT_NE(std::string::npos, ReadFile(path).find("Exit LogRedirectThread."));
   EXPECT_EQ(nullptr, Log_GetFileName()) << "the runtime log was ended";
}

TEST_F(LoggerWrapperTest, DestroyInstanceEndsTheLogAndAllowsANewOne)
{
   // Holds only in a process where no earlier test left an instance behind;
   // InstanceOpensTheAgentLogFileOnce and ChildOutputReachesTheLog do not destroy theirs.
   EXPECT_EQ(nullptr, LoggerWrapper::Current());
   LoggerWrapper::DestroyInstance(); // none yet: nothing happens
   LoggerWrapper *first = LoggerWrapper::Instance("agentTest");
   EXPECT_EQ(first, LoggerWrapper::Current());
   LoggerWrapper::DestroyInstance();
   EXPECT_EQ(nullptr, LoggerWrapper::Current());
   EXPECT_EQ(nullptr, Log_GetFileName()) << "the runtime log was ended";
   LoggerWrapper *second = LoggerWrapper::Instance("agentTest");
   ASSERT_NE(nullptr, second);
   EXPECT_NE(nullptr, Log_GetFileName());
   LoggerWrapper::DestroyInstance();
}

// The mask is five asterisks whatever the number of hidden characters, so it does not reveal the
// length: "abcdefghij" with 6 hides four characters and still shows five asterisks. A text no
// longer than count appears in full before them.
TEST(LogMask, KeepsTheFirstCharactersOnly)
{
   const struct {
      const char *text;
      int32_t count;
      const char *masked;
   } cases[] = {
       {"abcdefghij", 6, "abcdef*****"},
       {"abc", 6, "abc*****"},
       {"", 6, "*****"},
       {"secret", 0, "*****"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.masked, Log_Mask(c.text, c.count)) << c.text;
   }
}

} // namespace
