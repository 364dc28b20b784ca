// The greeter's end of the link served over a real abstract socket, met by the launcher's own
// code (greeterLinkRig.h): what the launcher sends in one TLS record reaches the UI frame by
// frame, and a frame that cannot be read ends the batch it came in.

#include "greeterLinkProtocol.h"
#include "greeterLinkRig.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

Events gEvents;

void Record(const char *event, char *text)
{
   gEvents.emplace_back(event, text != nullptr ? text : "");
   free(text);
}

TEST(GreeterLinkServeTest, FramesOfOneRecordReachTheUiUntilOneCannotBeRead)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "the greeter accepts only its parent running as root";
   }
   using greeterRig::Frame;
   const std::string magic(40, 'm');
   struct Case {
      const char *what;
      std::string record;
      Events events;
   } const cases[] = {
       {"every frame in order",
        Frame(GREETER_IN_UI_DISABLE, "Verifying SSO credentials ...") +
            Frame(GREETER_IN_AUTH_RESULT, "Authentication failed.") +
            Frame(GREETER_IN_UI_ENABLE, ""),
        {{"mainui-signal-ui-disable", "Verifying SSO credentials ..."},
         {"mainui-set-authresult", "Authentication failed."},
         {"mainui-signal-ui-enable", ""}}},
       // A length word below its own two bytes: what follows it is no frame.
       {"a short length ends the batch",
        Frame(GREETER_IN_UI_ENABLE, "x") + std::string("\0\1", 2) +
            Frame(GREETER_IN_UI_DISABLE, "never"),
        {{"mainui-signal-ui-enable", "x"}}},
   };
   greeterSetUiPoster(Record);
   greeterRig::Machine machine;
   const std::string name = "@vlktest-greeter-" + std::to_string(getpid());
   for (const Case &c : cases) {
      gEvents.clear();
      {
         greeterRig::Link link(machine, magic, name);
         ASSERT_TRUE(link.Proved()) << c.what;
         ASSERT_TRUE(link.Launcher().sendClientIdentity()) << c.what;
         ASSERT_TRUE(link.Send(c.record)) << c.what;
      }
      EXPECT_EQ(c.events, gEvents) << c.what;
   }
   greeterReleaseLinkSecrets();
}

} // namespace
