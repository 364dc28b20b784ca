// supportCtl's command line: the request and time-out texts that several options build.

#include "supportOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
   bool ok;
   support::Options options;
   std::string error;
};

Parsed Parse(std::vector<std::string> args)
{
   args.insert(args.begin(), "supportCtl");
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(&a[0]);
   }
   argv.push_back(nullptr);
   Parsed parsed;
   parsed.ok = support::ParseOptions(int(args.size()), argv.data(), &parsed.options, &parsed.error);
   return parsed;
}

TEST(SupportOptionsTest, TimeOutFromTheWholeText)
{
   const struct {
      std::vector<std::string> args;
      int32_t seconds;
   } cases[] = {
       {{}, 30},
       {{"-t", "7"}, 7},
       {{"-t", "1", "-t", "5"}, 15},
       {{"-t", "1x"}, 30},
       {{"-t", "1", "-t", "a", "-t", "2"}, 1},
       {{"-t", ""}, 30},
       {{"-t", "", "-t", "4"}, 4},
       {{"-t", "0"}, 0},
       {{"-t", "0", "-t", "0", "-t", "9"}, 9},
       {{"-t", "-1"}, 30},
       {{"-t", " 5"}, 30},
       {{"-t", "0x10"}, 30},
       {{"-t", "2147483647"}, 2147483647},
       {{"-t", "214748364", "-t", "7"}, 2147483647},
   };
   for (const auto &c : cases) {
      const Parsed parsed = Parse(c.args);
      ASSERT_TRUE(parsed.ok) << parsed.error;
      EXPECT_EQ(parsed.options.timeoutS, c.seconds) << parsed.options.timeoutText;
   }
}

TEST(SupportOptionsTest, TimeOutBeyondThirtyOneBitsIsRefused)
{
   for (const auto &args :
        std::vector<std::vector<std::string>>{{"-t", "2147483648"},
                                              {"-t", "1", "-t", "99999999999999999999999999999"},
                                              {"-t", "00000000002147483648"}}) {
      const Parsed parsed = Parse(args);
      EXPECT_FALSE(parsed.ok) << parsed.options.timeoutS;
      EXPECT_NE(parsed.error.find("beyond 2147483647 seconds"), std::string::npos) << parsed.error;
   }
   // Leading zeros do not count against the range.
   EXPECT_EQ(Parse({"-t", "00000000002147483647"}).options.timeoutS, 2147483647);
}

TEST(SupportOptionsTest, RequestIsEveryIArgumentInOrder)
{
   const Parsed parsed = Parse({"-i", "<admin><id>7", "-x", "-t", "3", "-i", "</id></admin>"});
   ASSERT_TRUE(parsed.ok);
   EXPECT_EQ(parsed.options.request, "<admin><id>7</id></admin>");
   EXPECT_EQ(parsed.options.timeoutS, 3);
   // A second parse starts afresh.
   EXPECT_EQ(Parse({"-i", "b"}).options.request, "b");
}

} // namespace
