// The relay keys: fresh random text, the label attributes, the hop answer the client reads them
// from (the display server's own key items never survive), and the masking of logged commands.
#include "relayKey.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The first item of the answer that starts with key, as a client reads it.
std::string clientItem(const std::string &answer, const std::string &key)
{
   size_t start = 0;
   while (start <= answer.size()) {
      size_t end = answer.find(',', start);
      end = end == std::string::npos ? answer.size() : end;
      if (answer.compare(start, key.size(), key) == 0) {
         return answer.substr(start + key.size(), end - start - key.size());
      }
      start = end + 1;
   }
   return "(absent)";
}

TEST(RelayKeyTest, KeysAreFreshHexText)
{
   std::set<std::string> seen;
   for (int i = 0; i < 32; i++) {
      const std::string key = RelayKey_New();
      ASSERT_EQ(key.size(), 2 * kRelayKeyBytes);
      EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
      seen.insert(key);
   }
   EXPECT_EQ(seen.size(), 32u);
   EXPECT_EQ(RelayKey_LabelAttributes("ab12"),
             "down_in_key ab12 down_in_algo sha256 down_out_key ab12 down_out_algo sha256");
}

struct HopCase {
   const char *answer;
   const char *expected;
};

TEST(RelayKeyTest, TheHopAnswerCarriesOnlyTheProxysKey)
{
   const HopCase cases[] = {
       {"ip=10.0.0.1,port=6001,enable=1,label=00001771",
        "ip=10.0.0.1,port=6001,enable=1,label=00001771,akey=K,algo=sha256"},
       // A display server's own key items never reach the client.
       {"enable=1,akey=00ff,algo=sha1,port=6001", "enable=1,port=6001,akey=K,algo=sha256"},
       {"akey=00,enable=1,afakey=11,afalgo=sha1,aflabel=00001771,afport=6001",
        "enable=1,aflabel=00001771,afport=6001,akey=K,algo=sha256"},
       {"enable=1", "enable=1,akey=K,algo=sha256"},
       {"enable=1,,port=1,", "enable=1,port=1,akey=K,algo=sha256"},
       // No UDP from this hop: the client falls back anyway; nothing is added.
       {"enable=0,port=6001", "enable=0,port=6001"},
       {"", ""},
   };
   for (const HopCase &c : cases) {
      SCOPED_TRACE(c.answer);
      const std::string got = RelayKey_HopAnswer(c.answer, "K");
      EXPECT_EQ(got, c.expected);
      if (std::string(c.expected).find("akey=") != std::string::npos) {
         EXPECT_EQ(clientItem(got, "akey="), "K");
         EXPECT_EQ(clientItem(got, "algo="), "sha256");
         EXPECT_EQ(clientItem(got, "afakey="), "(absent)");
         EXPECT_EQ(clientItem(got, "afalgo="), "(absent)");
      }
   }
}

TEST(RelayKeyTest, LoggedCommandsShowNoKey)
{
   const std::string key = RelayKey_New();
   const std::string line =
       "set label 0x00001771 up_ip 127.0.0.1 up_port 6001 " + RelayKey_LabelAttributes(key);
   const std::string masked = RelayKey_MaskCommand(line);
   EXPECT_EQ(masked, "set label 0x00001771 up_ip 127.0.0.1 up_port 6001 down_in_key " +
                         key.substr(0, 6) + "***** down_in_algo sha256 down_out_key " +
                         key.substr(0, 6) + "***** down_out_algo sha256");
   EXPECT_EQ(RelayKey_MaskCommand("del label 0x00001771"), "del label 0x00001771");
   EXPECT_EQ(RelayKey_MaskCommand("x_key"), "x_key");
}

} // namespace
