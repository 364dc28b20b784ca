#include "ferryTestLog.h"

#include "ferryLog.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

class FerryLogTest : public testing::Test {
protected:
   void TearDown() override { logPriority = kLogInfo; }
};

TEST_F(FerryLogTest, PriorityByExactName)
{
   EXPECT_EQ(kLogInfo, logPriority.load());
   const char *names[] = {"error", "warn", "info", "debug", "trace"};
   for (int i = 0; i < 5; i++) {
      EXPECT_TRUE(setLogPriorityByName(names[i]));
      EXPECT_EQ(i + 1, logPriority.load());
      EXPECT_EQ(names[i], logLevelName(i + 1));
   }
   for (const char *bad : {"DEBUG", "", "verbose", "info "}) {
      EXPECT_FALSE(setLogPriorityByName(bad));
      EXPECT_EQ(kLogTrace, logPriority.load());
   }
}

TEST_F(FerryLogTest, StreamMacroComposesOnlyAdmittedLevels)
{
   int composed = 0;
   auto count = [&] { return ++composed; };
   std::string log = capturedLog([&] {
      FERRY_LOG(kLogDebug, "hidden " << count());
      FERRY_LOG(kLogInfo, "shown " << count());
      logMessage("warn", "two\nlines");
   });
   EXPECT_EQ("info shown 1\nwarn two\nlines\n", log);
   EXPECT_EQ(1, composed);
}

TEST_F(FerryLogTest, StampedWriters)
{
   const std::string stamp = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\])";
   std::string log = capturedLog([] {
      Warning("%s: IP_PKTINFO failed on socket %d, errno=%d\n", "UFwd_requestLocalDestAddr", 3, 22);
      Warning("socket %d loss: %d\n", 1, 2);
      Panic("bad %s", "thing");
      Log("hidden at info");
   });
   std::regex expected("warn  " + stamp +
                       " UFwd_requestLocalDestAddr: IP_PKTINFO failed on socket 3, errno=22\n\n"
                       "error " +
                       stamp + " bad thing\n");
   EXPECT_TRUE(std::regex_match(log, expected)) << log;
   logPriority = kLogDebug;
   log = capturedLog([] { Log("%s", std::string(500, 'x').c_str()); });
   // At most 399 characters of message text.
   EXPECT_TRUE(std::regex_match(log, std::regex("debug " + stamp + " x{399}\n"))) << log;
   logPriority = kLogError;
   log = capturedLog([] {
      Warning("quiet");
      Panic("still written");
   });
   EXPECT_NE(std::string::npos, log.find("still written"));
   EXPECT_EQ(std::string::npos, log.find("quiet"));
}

} // namespace
