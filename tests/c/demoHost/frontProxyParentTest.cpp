// The display server URLs whose token the front proxy's parent routes: anything else, or a token
// that could change the Request document, is refused.
#include <gtest/gtest.h>

#include "frontProxyParent.h"

namespace {

struct UrlCase {
   const char *url;
   bool ok;
   int32_t port;
   const char *token;
};

TEST(FrontProxyParentTest, SessionUrls)
{
   const UrlCase cases[] = {
       {"wss://127.0.0.1:41133/d/desktop-1/?vauth=yXjh-v_9", true, 41133, "yXjh-v_9"},
       {"wss://127.0.0.1:1/d/x/?vauth=a", true, 1, "a"},
       {"ws://127.0.0.1:5901/d/x/?vauth=a", true, 5901, "a"},
       {"ws://127.0.0.1/d/x/?vauth=a", false, 0, ""},
       {"wss://127.0.0.1:65535/d/x/?vauth=a", true, 65535, "a"},
       {"wss://127.0.0.1:65536/d/x/?vauth=a", false, 0, ""},
       {"wss://127.0.0.1:0/d/x/?vauth=a", false, 0, ""},
       {"wss://127.0.0.1:80x/d/x/?vauth=a", false, 0, ""},
       {"wss://10.0.0.1:443/d/x/?vauth=a", false, 0, ""},
       {"https://127.0.0.1:443/d/x/?vauth=a", false, 0, ""},
       {"wss://127.0.0.1:443/d/x/", false, 0, ""},
       {"wss://127.0.0.1:443/d/x/?vauth=", false, 0, ""},
       {"wss://127.0.0.1:443/d/x/?vauth=a\" name=\"StopProxyProcess", false, 0, ""},
       {"wss://127.0.0.1:443/d/x/?vauth=a b", false, 0, ""},
   };
   for (const UrlCase &c : cases) {
      SCOPED_TRACE(c.url);
      // Both outputs start at the values that refused rows expect, so a refusal must not leave a
      // half-parsed port or token behind: "a b" yields no token at all, not "a".
      int32_t port = 0;
      std::string token;
      ASSERT_EQ(demo::ParseSessionUrl(c.url, &port, &token), c.ok);
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(token, c.token);
   }
}

} // namespace
