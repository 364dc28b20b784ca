// The demo programs' command lines: what each refuses (status 2 and the usage, or 1 and why)
// before it touches a display or the network.

#include "peerCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Starts demoHost and demoView with command lines they have to refuse and checks the exit status
// and a part of the message. Two tables of rows feed expectRefused, which quotes the arguments
// into a shell command, runs it with a scratch directory of its own and searches the combined
// output.
struct Refused {
   const char *name;
   std::vector<std::string> args; // after the program
   const char *display;           // DISPLAY for the program
   int status;
   const char *says; // a part of its standard error
};

const std::string kHost = VLK_BINARY_DIR "/c/demoHost/demoHost";
const std::string kView = VLK_BINARY_DIR "/c/demoHost/demoView";
// The value is not meant to reach a comparison with a certificate, since the rows that use it
// expect a refusal before any connection.
const char *const kThumbprint = "AB:CD";

// Limits are tried just outside the range: 65 characters for a route of at most 64, 0 and 241 for
// the frame rate. Only the last row empties DISPLAY, and it alone expects status 1.
const Refused kHostCases[] = {
    {"an unknown option", {"--bogus"}, ":9999", 2, "usage: "},
    {"a route with a slash", {"--route", "a/b"}, ":9999", 2, "a route is 1 to 64"},
    {"an empty route", {"--route", ""}, ":9999", 2, "a route is 1 to 64"},
    {"a route of 65 characters",
     {"--route", std::string(65, 'r')},
     ":9999",
     2,
     "a route is 1 to 64"},
    {"zero seconds", {"--seconds", "0"}, ":9999", 2, "usage: "},
    {"seconds that are no number", {"--seconds", "5s"}, ":9999", 2, "usage: "},
    {"an option without its value", {"--log"}, ":9999", 2, "usage: "},
    {"a frame rate of 0", {"--max-fps", "0"}, ":9999", 2, "usage: "},
    {"a frame rate above 240", {"--max-fps", "241"}, ":9999", 2, "usage: "},
    {"no display", {}, "", 1, "DISPLAY names no X display"},
};

// Each row has a single fault and otherwise gives both the URL and the thumbprint. That matters
// because all of them expect the same "usage: ", which does not tell which option was refused.
const Refused kViewCases[] = {
    {"no URL", {"--thumbprint", kThumbprint}, ":9999", 2, "usage: "},
    {"an http URL",
     {"--url", "http://127.0.0.1:1/d/x/?vauth=a", "--thumbprint", kThumbprint},
     ":9999",
     2,
     "usage: "},
    {"no thumbprint", {"--url", "wss://127.0.0.1:1/d/x/?vauth=a"}, ":9999", 2, "usage: "},
    {"watching without a PNG",
     {"--url", "wss://127.0.0.1:1/d/x/?vauth=a", "--thumbprint", kThumbprint, "--watch-s", "1"},
     ":9999",
     2,
     "usage: "},
    {"17 screens",
     {"--url", "wss://127.0.0.1:1/d/x/?vauth=a", "--thumbprint", kThumbprint, "--screens", "17"},
     ":9999",
     2,
     "usage: "},
    {"a time-out of 0",
     {"--url", "wss://127.0.0.1:1/d/x/?vauth=a", "--thumbprint", kThumbprint, "--timeout-s", "0"},
     ":9999",
     2,
     "usage: "},
    {"a measurement of 0 seconds",
     {"--url", "wss://127.0.0.1:1/d/x/?vauth=a", "--thumbprint", kThumbprint, "--stats-s", "0"},
     ":9999",
     2,
     "usage: "},
};

void expectRefused(const std::string &program, const Refused &c)
{
   // All rows of a table run inside one test, so the trace is what names the row in a failure
   // message.
   SCOPED_TRACE(c.name);
   char tmpl[] = "/tmp/vlkDemoArgsXXXXXX";
   // A failed ASSERT leaves only this function; the caller's loop goes on with the next row.
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   const std::string dir = tmpl;
   std::string command = "DISPLAY=" + shellQuote(c.display) + " " + shellQuote(program);
   // Quoting keeps an empty argument: in the row with an empty route, the program still receives a
   // value after --route.
   for (const std::string &a : c.args) {
      command += " " + shellQuote(a);
   }
   // Settings and logs of a program that got further would land in the scratch directory.
   command += " --config-root " + shellQuote(dir) + " 2>&1; echo status $?";
   const std::string out = peerOutput(command);
   EXPECT_NE(out.find("status " + std::to_string(c.status)), std::string::npos) << out;
   EXPECT_NE(out.find(c.says), std::string::npos) << out;
   // The checks above do not return on failure, so the directory is removed after a failed row
   // too.
   peerOutput("rm -rf " + shellQuote(dir));
}

TEST(DemoArgumentsTest, HostRefusals)
{
   for (const Refused &c : kHostCases) {
      expectRefused(kHost, c);
   }
}

TEST(DemoArgumentsTest, ViewerRefusals)
{
   for (const Refused &c : kViewCases) {
      expectRefused(kView, c);
   }
}

} // namespace
