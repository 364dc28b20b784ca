// The command line of seatWarden: each option's effect and its log line, "-m" arguments that do
// and do not scan as two numbers, and unknown options.

#include "serviceOptions.h"

#include "agentLogLines.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Case {
   std::vector<std::string> args;
   ServiceOptions expected;
   std::vector<std::string> lines; // logged, in order
};

ServiceOptions With(bool greeter, bool sso, bool memoryDriver, bool vdi, int buffer, int max)
{
   ServiceOptions o;
   o.greeterEnabled = greeter;
   o.ssoEnabled = sso;
   o.memoryDriverEnabled = memoryDriver;
   o.vdiMode = vdi;
   o.prelaunchBuffer = buffer;
   o.sessionMax = max;
   return o;
}

TEST(ServiceOptions, EachOptionAndItsLine)
{
   const Case cases[] = {
       {{}, With(true, true, true, true, 1, 50), {}},
       {{"-e"}, With(true, true, false, true, 1, 50),
        {"Parse parameter: not using VLK memory driver."}},
       {{"-g"}, With(false, true, true, true, 1, 50), {"Parse parameter: not using VLK greeter."}},
       {{"-s"}, With(true, false, true, true, 1, 50),
        {"Parse parameter: Single-Singn-On disabled."}},
       {{"-s", "-m", "2:3"}, With(true, false, true, false, 2, 3),
        {"Parse parameter: Single-Singn-On disabled.",
         "Parse parameter: not singleton mode. Buffer/Max: 2/3."}},
       {{"-m2:3x"}, With(true, true, true, false, 2, 3),
        {"Parse parameter: not singleton mode. Buffer/Max: 2/3."}},
       {{"-m", " -1: 7"}, With(true, true, true, false, -1, 7),
        {"Parse parameter: not singleton mode. Buffer/Max: -1/7."}},
       // One number, or numbers that do not fit: VDI mode off, the numbers kept, no line.
       {{"-m", "3"}, With(true, true, true, false, 1, 50), {}},
       {{"-m", "3:"}, With(true, true, true, false, 1, 50), {}},
       {{"-m", "3 :4"}, With(true, true, true, false, 1, 50), {}},
       {{"-m", "99999999999:4"}, With(true, true, true, false, 1, 50), {}},
       {{"-x", "-e"}, With(true, true, false, true, 1, 50),
        {"Invalid option: -?.", "Parse parameter: not using VLK memory driver."}},
       {{"-m"}, With(true, true, true, true, 1, 50), {"Invalid option: -?."}},
   };
   opterr = 0;
   for (const Case &c : cases) {
      AgentLogLines log;
      std::vector<std::string> storage = c.args;
      storage.insert(storage.begin(), "seatWarden");
      std::vector<char *> argv;
      for (std::string &a : storage) {
         argv.push_back(&a[0]);
      }
      argv.push_back(nullptr);
      optind = 0;
      ServiceOptions options;
      parseServiceOptions(int(argv.size() - 1), argv.data(), options);

      const std::string what = ::testing::PrintToString(c.args);
      EXPECT_EQ(c.expected.greeterEnabled, options.greeterEnabled) << what;
      EXPECT_EQ(c.expected.ssoEnabled, options.ssoEnabled) << what;
      EXPECT_EQ(c.expected.memoryDriverEnabled, options.memoryDriverEnabled) << what;
      EXPECT_EQ(c.expected.vdiMode, options.vdiMode) << what;
      EXPECT_EQ(c.expected.prelaunchBuffer, options.prelaunchBuffer) << what;
      EXPECT_EQ(c.expected.sessionMax, options.sessionMax) << what;
      const auto lines = log.lines();
      ASSERT_EQ(c.lines.size(), lines.size()) << what << "\n" << log.text();
      for (size_t i = 0; i < lines.size(); i++) {
         EXPECT_EQ(c.lines[i] + "\n", lines[i].second) << what;
      }
   }
}

} // namespace
