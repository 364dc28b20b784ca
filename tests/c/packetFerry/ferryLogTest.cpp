/*
 * Checks the relay's log on captured standard output: which levels are admitted, how lines are
 * composed and how long messages are cut. The admission level is the global logPriority, which the
 * tests change and the fixture puts back. Stamped lines carry the current time, so maskStamps
 * replaces the stamps before whole texts are compared.
 */
#include "ferryTestLog.h"

#include "ferryLog.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Replaces each "[YYYY-MM-DDTHH:MM:SS.mmm]" stamp of the text with "[STAMP]".
std::string maskStamps(const std::string &text)
{
   const std::string shape = "[dddd-dd-ddTdd:dd:dd.ddd]";
   std::string out;
   for (size_t i = 0; i < text.size();) {
      // The length check comes first, so the comparison below cannot index past the end of the
      // text.
      bool match = i + shape.size() <= text.size();
      for (size_t j = 0; match && j < shape.size(); j++) {
         char c = text[i + j];
         match = shape[j] == 'd' ? isdigit(static_cast<unsigned char>(c)) != 0 : c == shape[j];
      }
      if (match) {
         out += "[STAMP]";
         i += shape.size();
      } else {
         out += text[i++];
      }
   }
   return out;
}

// Restores the info level after each test, since a level left at debug or error would change what
// later tests see in the log.
class FerryLogTest : public testing::Test {
 protected:
   void TearDown() override { logPriority = kLogInfo; }
};

TEST_F(FerryLogTest, PriorityByExactName)
{
   EXPECT_EQ(kLogInfo, logPriority.load());
   const char *names[] = {"error", "warn", "info", "debug", "trace"};
   // Levels count upwards from 1 for error to 5 for trace, so the name at index i belongs to level
   // i + 1.
   for (int i = 0; i < 5; i++) {
      EXPECT_TRUE(setLogPriorityByName(names[i]));
      EXPECT_EQ(i + 1, logPriority.load());
      EXPECT_EQ(names[i], logLevelName(i + 1));
   }
   for (const char *bad : {"DEBUG", "", "verbose", "info "}) {
      // Names must match whole and in lower case. A refused name leaves the level as the loop
      // above set it, at trace.
      EXPECT_FALSE(setLogPriorityByName(bad));
      EXPECT_EQ(kLogTrace, logPriority.load());
   }
}

TEST_F(FerryLogTest, StreamMacroComposesOnlyAdmittedLevels)
{
   int composed = 0;
   auto count = [&] { return ++composed; };
   std::string log = capturedLog([&] {
      // The macro must not evaluate its stream arguments for a level that is not admitted, so
      // count() first runs in the info line and yields 1.
      FERRY_LOG(kLogDebug, "hidden " << count());
      FERRY_LOG(kLogInfo, "shown " << count());
      logMessage("warn", "two\nlines");
   });
   EXPECT_EQ("info shown 1\nwarn two\nlines\n", log);
   EXPECT_EQ(1, composed);
}

TEST_F(FerryLogTest, StampedWriters)
{
   std::string log = capturedLog([] {
      Warning("%s: IP_PKTINFO failed on socket %d, errno=%d\n", "UFwd_requestLocalDestAddr", 3, 22);
      // Neither this loss line nor the Log call below shows up at info level, so two of the four
      // messages are expected.
      Warning("socket %d loss: %d\n", 1, 2);
      Panic("bad %s", "thing");
      Log("hidden at info");
   });
   // The first message ends in its own newline and the writer adds another, hence the blank line.
   EXPECT_EQ("warn  [STAMP] UFwd_requestLocalDestAddr: IP_PKTINFO failed on socket 3, errno=22\n\n"
             "error [STAMP] bad thing\n",
             maskStamps(log));
   logPriority = kLogDebug;
   log = capturedLog([] { Log("%s", std::string(500, 'x').c_str()); });
   // At most 399 characters of message text.
   EXPECT_EQ("debug [STAMP] " + std::string(399, 'x') + "\n", maskStamps(log));
   logPriority = kLogError;
   log = capturedLog([] {
      Warning("quiet");
      Panic("still written");
   });
   EXPECT_NE(std::string::npos, log.find("still written"));
   EXPECT_EQ(std::string::npos, log.find("quiet"));
}

} // namespace
