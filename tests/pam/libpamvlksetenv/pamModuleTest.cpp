// The display-environment PAM module inside real PAM stacks: pamStackDriver authenticates
// through a private configuration directory (pam_start_confdir) that loads the built module by
// its path, and prints the application's DISPLAY and the stack's results afterwards.

#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

const std::string kModule = PAM_MODULE_PATH;
const std::string kDriver = PAM_STACK_DRIVER;
constexpr const char *kService = "vlk-test";

// Writes the service file (each "M" in stack stands for the module's path) and runs the driver
// with DISPLAY set to display, or unset for null.
std::string RunStack(const ScratchDir &confDir, std::string stack, const char *display)
{
   for (size_t at = stack.find(" M"); at != std::string::npos; at = stack.find(" M", at)) {
      stack.replace(at + 1, 1, kModule);
   }
   std::ofstream(confDir / kService) << stack << "\n";
   const std::string environment =
       display != nullptr ? "env DISPLAY=" + shellQuote(display) : std::string("env -u DISPLAY");
   return peerOutput(environment + " " + shellQuote(kDriver) + " " + shellQuote(confDir.path()) +
                     " " + kService + " root 2>&1");
}

struct DisplayCase {
   const char *name;
   const char *before; // null: unset
   const char *after;  // in PAM's list; null: not set there
};

void PrintTo(const DisplayCase &c, std::ostream *os)
{
   *os << c.name;
}

class DisplayRewriteTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayRewriteTest, ApplicationSeesTheLocalForm)
{
   const DisplayCase &c = GetParam();
   ScratchDir confDir;
   const std::string out =
       RunStack(confDir, "auth optional M\nauth required pam_permit.so", c.before);
   // The application's own environment stays as it was.
   const std::string process =
       c.before != nullptr ? "DISPLAY=" + std::string(c.before) : std::string("DISPLAY unset");
   const std::string listed = c.after != nullptr ? "PAM DISPLAY=" + std::string(c.after)
                                                 : std::string("PAM DISPLAY unset");
   EXPECT_EQ(out, "authenticate 0\nsetcred 0\n" + process + "\n" + listed + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Values, DisplayRewriteTest,
    ::testing::Values(
        DisplayCase{"Remote", "myhost:10.0", ":10.0"}, DisplayCase{"AlreadyLocal", ":3", nullptr},
        DisplayCase{"Unset", nullptr, nullptr}, DisplayCase{"NoColon", "localhost", nullptr},
        DisplayCase{"Empty", "", nullptr},
        // Never cut: nine characters of it would name another display.
        DisplayCase{"LongDisplayKeptWhole", "h:123456789012", ":123456789012"},
        DisplayCase{"FirstColon", "a:b:c", ":b:c"},
        DisplayCase{"QualifiedHost", "host.example:0", ":0"}, DisplayCase{"ColonLast", "x:", ":"},
        DisplayCase{"UnixSocket", "unix:10", ":10"},
        // A TCP display on this machine (an SSH-forwarded one, say) is not the local display of
        // that number, which may be another user's.
        DisplayCase{"Localhost", "localhost:10.0", nullptr},
        DisplayCase{"LoopbackAddress", "127.0.0.1:10", nullptr},
        DisplayCase{"LoopbackSix", "[::1]:10", nullptr}),
    [](const ::testing::TestParamInfo<DisplayCase> &param) { return param.param.name; });

// The module takes no part in the decision, wherever it stands in the stack.
struct StackCase {
   const char *name;
   const char *stack;
   bool admitted;
};

void PrintTo(const StackCase &c, std::ostream *os)
{
   *os << c.name;
}

class StackDecisionTest : public ::testing::TestWithParam<StackCase> {};

TEST_P(StackDecisionTest, OnlyTheRealModulesDecide)
{
   const StackCase &c = GetParam();
   ScratchDir confDir;
   const std::string out = RunStack(confDir, c.stack, "myhost:7");
   if (c.admitted) {
      EXPECT_EQ(out, "authenticate 0\nsetcred 0\nDISPLAY=myhost:7\nPAM DISPLAY=:7\n");
   } else {
      EXPECT_EQ(out.rfind("authenticate ", 0), 0u) << out;
      EXPECT_EQ(out.find("authenticate 0\n"), std::string::npos) << out;
      // The rewrite is done all the same.
      EXPECT_NE(out.find("PAM DISPLAY=:7\n"), std::string::npos) << out;
   }
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, StackDecisionTest,
    ::testing::Values(
        StackCase{"OptionalOverPermit", "auth optional M debug\nauth required pam_permit.so", true},
        StackCase{"RequiredAlone", "auth required M", false},
        StackCase{"SufficientAlone", "auth sufficient M", false},
        StackCase{"RequisiteAlone", "auth requisite M debug", false},
        StackCase{"SufficientOverDeny", "auth sufficient M\nauth required pam_deny.so", false},
        StackCase{"OptionalOverDeny", "auth optional M\nauth required pam_deny.so", false}),
    [](const ::testing::TestParamInfo<StackCase> &param) { return param.param.name; });

TEST(PamModuleExportsTest, OnlyTheTwoServiceEntryPoints)
{
   std::istringstream symbols(peerOutput("nm -D --defined-only " + shellQuote(kModule)));
   std::set<std::string> names;
   std::string line;
   while (std::getline(symbols, line)) {
      const size_t space = line.rfind(' ');
      if (space != std::string::npos) {
         names.insert(line.substr(space + 1));
      }
   }
   EXPECT_EQ(names, (std::set<std::string>{"pam_sm_authenticate", "pam_sm_setcred"}));
}

} // namespace
