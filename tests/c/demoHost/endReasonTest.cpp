// The viewer's end reasons in words: each names what happened and keeps the library's name.
#include <gtest/gtest.h>

#include "endReason.h"
#include "flarnClient.h"

namespace {

// Passes a table of connection results through EndReasonInWords and looks in each text for both
// the plain words and the library's own name for the result.
TEST(EndReasonTest, TheWaysASessionEndsInWords)
{
   const struct {
      ZNXConnectionResult result;
      const char *words;
   } cases[] = {
       {ZNXCONNECT_REJECTED, "the host refused the ticket: it is unknown or used already"},
       {ZNXCONNECT_NETWORK_FAILURE, "the host stopped or the network failed"},
       {ZNXCONNECT_SERVER_DISCONNECTED, "the host ended the session"},
       {ZNXCONNECT_CONN_REFUSED, "nothing listens on its port"},
       {ZNXCONNECT_GATEWAY_ERROR, "the front proxy could not reach the session's display server"},
   };
   for (const auto &c : cases) {
      const std::string text = demo::EndReasonInWords(c.result);
      EXPECT_NE(text.find(c.words), std::string::npos) << text;
      EXPECT_NE(text.find(FlarnSocketClientGetConnectionResultStr(c.result)), std::string::npos)
          << text;
   }
   // A result without words of its own yields the bare name; comparing the whole string rules out
   // any text around it.
   EXPECT_EQ(demo::EndReasonInWords(ZNXCONNECT_ENCRYPTION_MISMATCH),
             "ZNXCONNECT_ENCRYPTION_MISMATCH");
}

} // namespace
