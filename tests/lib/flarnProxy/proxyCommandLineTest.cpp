// The command line: every option into its field, the port's default and its refused values,
// server addresses accepted only as IP address texts, unknown options skipped.

#include "proxyCommandLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Turns lists of strings into the argument array a C main receives, parses them and compares the
// resulting fields. Parse puts the program's name in front, and each test hands it a fresh
// ProxyCommandLine to fill.
bool Parse(std::vector<std::string> args, ProxyCommandLine &line)
{
   args.insert(args.begin(), "flarnProxy");
   std::vector<char *> argv;
   for (std::string &a : args) {
      // The pointers lead into args itself, so args must not grow or shrink after this loop.
      argv.push_back(&a[0]);
   }
   // The closing null is not part of the count: {"-p", "0"} gives a count of 3 and an array of 4
   // pointers.
   argv.push_back(nullptr);
   return ParseCommandLineOption(static_cast<int>(args.size()), argv.data(), line);
}

TEST(ProxyCommandLineTest, EveryOptionLandsInItsField)
{
   ProxyCommandLine line;
   ASSERT_TRUE(
       Parse({"-r", "5",      "-w", "6",       "-s", "10.1.2.3", "-p", "8443",    "-C", "HIGH",
              "-c", "X25519", "-P", "TLSv1.2", "-k", "certName", "-K", "keyName", "-i", "-u"},
             line));
   EXPECT_EQ(line.readFd, 5);
   EXPECT_EQ(line.writeFd, 6);
   EXPECT_EQ(line.address, "10.1.2.3");
   EXPECT_EQ(line.port, 8443);
   EXPECT_EQ(line.cipherList, "HIGH");
   EXPECT_EQ(line.curves, "X25519");
   EXPECT_EQ(line.protocols, "TLSv1.2");
   EXPECT_EQ(line.certificateKeyName, "certName");
   EXPECT_EQ(line.privateKeyKeyName, "keyName");
   EXPECT_TRUE(line.ipv6);
   // No argument names this user; the final "-u" has no value and does not fail the parse.
   EXPECT_EQ(line.user, "vlkflarn");
}

TEST(ProxyCommandLineTest, PortsAndAddresses)
{
   // Zero, negative and non-numeric ports fall back to 22443, while ports above 65535 fail the
   // parse. 4294967297 is 2^32 + 1, which cut to 32 bits would pass as port 1.
   struct Case {
      std::vector<std::string> args;
      bool valid;
      int32_t port;
   } cases[] = {
       {{}, true, 22443},
       {{"-p", "0"}, true, 22443},
       {{"-p", "-5"}, true, 22443},
       {{"-p", "abc"}, true, 22443},
       {{"-p", "65535"}, true, 65535},
       {{"-p", "65536"}, false, 22443},
       {{"-p", "4294967297"}, false, 22443},
       {{"-s", "::1"}, true, 22443},
       {{"-s", "fd00:1234:5678:9abc:def0:1234:5678:9abc"}, true, 22443},
       {{"-s", "127.0.0.1 up_port 1"}, false, 22443},
       {{"-s", "localhost"}, false, 22443},
       {{"-s", ""}, false, 22443},
   };
   for (const Case &c : cases) {
      ProxyCommandLine line;
      EXPECT_EQ(Parse(c.args, line), c.valid) << testing::PrintToString(c.args);
      EXPECT_EQ(ProxyPort(line), c.port) << testing::PrintToString(c.args);
   }
}

} // namespace
