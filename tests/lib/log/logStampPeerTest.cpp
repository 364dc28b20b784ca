// The time stamps of log lines parse with Python's datetime as UTC instants close to now.

#include "logInt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

// Runs /usr/bin/python3 on the stamp; the script prints the difference from now in seconds.
std::string parseWithPython(const std::string &stamp, const char *format)
{
   const std::string command =
       std::string("/usr/bin/python3 -c 'import sys, datetime; "
                   "t = datetime.datetime.strptime(sys.argv[1], sys.argv[2])"
                   ".replace(tzinfo=datetime.timezone.utc); "
                   "print(abs((datetime.datetime.now(datetime.timezone.utc) - t)"
                   ".total_seconds()) < 120)' '") +
       stamp + "' '" + format + "'";
   FILE *pipe = popen(command.c_str(), "r");
   if (pipe == nullptr) {
      return "popen failed";
   }
   char out[256] = {};
   const size_t n = fread(out, 1, sizeof out - 1, pipe);
   const int status = pclose(pipe);
   return std::string(out, n) + (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "(failed)");
}

TEST(LogStampPeerTest, PythonParsesTheStamps)
{
   char stamp[64];
   Log_MakeTimeString(true, stamp, sizeof stamp);
   EXPECT_EQ(parseWithPython(stamp, "%Y-%m-%dT%H:%M:%S.%fZ"), "True\n") << stamp;
   Log_MakeTimeString(false, stamp, sizeof stamp);
   EXPECT_EQ(parseWithPython(stamp, "%Y-%m-%dT%H:%M:%SZ"), "True\n") << stamp;

   // The stamp part of a line prefix, as the outputs write it.
   LogMsgInfo info = {};
   info.levelEntry = Log_MapByLevel(VLK_LOG_INFO);
   LogGetTime(&info);
   char prefix[kLogPrefixBytes];
   size_t length;
   LogLinePrefixParms(true, true, false, false, false, &info, sizeof prefix, prefix, &length);
   ASSERT_EQ(prefix[length - 1], ' ');
   EXPECT_EQ(parseWithPython(std::string(prefix, length - 1), "%Y-%m-%dT%H:%M:%S.%fZ"), "True\n")
       << prefix;
}

} // namespace
