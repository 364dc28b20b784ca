// The broker data and the invitation links: hosts from the setting or the broker, with and
// without a pod identifier, texts longer than a fixed buffer, and the shadow session identifier.

#include "clientInfo.h"

#include "agentLogLines.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct LinkCase {
   const char *what;
   const char *serverUrl;
   const char *brokerUrl;
   const char *podId;                   // null: none
   const char *download, *web, *client; // with {S} for the shadow identifier
};

std::string withShadow(std::string text, const std::string &shadow)
{
   const size_t at = text.find("{S}");
   return at == std::string::npos ? text : text.replace(at, 3, shadow);
}

TEST(InviteLinks, FollowTheHostAndThePod)
{
   const LinkCase cases[] = {
       {"broker, no pod", "", "broker.test", nullptr, "https://broker.test",
        "https://broker.test/portal/webclient/index.html?collabSessionId={S}",
        "velkor-orb://broker.test/{S}?isCollabSession=true"},
       {"broker and pod", "", "broker.test", "pod7", "https://broker.test",
        "https://broker.test/portal/webclient/index.html?collabSessionId=pod7{S}",
        "velkor-orb://broker.test/pod7{S}?isCollabSession=true"},
       {"setting wins, no pod", "tray.test:8443", "broker.test", nullptr, "https://tray.test:8443",
        "https://tray.test:8443/portal/webclient/index.html?collabSessionId={S}",
        "velkor-orb://tray.test:8443/{S}?isCollabSession=true"},
       {"setting and pod", "tray.test", "broker.test", "p", "https://tray.test",
        "https://tray.test/portal/webclient/index.html?collabSessionId=p{S}",
        "velkor-orb://tray.test/p{S}?isCollabSession=true"},
   };
   for (const LinkCase &c : cases) {
      SCOPED_TRACE(c.what);
      collabResetClientInfo(c.serverUrl);
      BrokerUpdate update;
      update.url = c.brokerUrl;
      if (c.podId != nullptr) {
         update.hostPodId = c.podId;
      }
      collabStoreBrokerInfo(update);
      collabMakeInviteLinks();
      const std::string shadow = collabGetShadowSessionId();
      EXPECT_EQ(withShadow(c.download, shadow), collabGetDownloadLink());
      EXPECT_EQ(withShadow(c.web, shadow), collabGetWebLink());
      EXPECT_EQ(withShadow(c.client, shadow), collabGetClientLink());
   }
}

TEST(InviteLinks, LaterBrokerDataReplacesOnlyWhatItCarries)
{
   AgentLogLines log;
   collabResetClientInfo("");
   BrokerUpdate first;
   first.url = "one.test";
   first.userName = "owner";
   first.hostPodId = "pod1";
   first.userSid = "S-1-owner";
   collabStoreBrokerInfo(first);
   EXPECT_TRUE(log.has("Get broker ip: one.test, logon user name owner, hostPodId pod1"));
   BrokerUpdate second;
   second.url = "two.test";
   collabStoreBrokerInfo(second);
   collabMakeInviteLinks();
   EXPECT_EQ("velkor-orb://two.test/pod1" + collabGetShadowSessionId() + "?isCollabSession=true",
             collabGetClientLink());
   EXPECT_EQ("S-1-owner", collabGetBrokerUserSid().value_or(""));

   collabResetClientInfo("");
   EXPECT_FALSE(collabGetBrokerUserSid());
   collabStoreBrokerInfo(BrokerUpdate());
   EXPECT_TRUE(log.has("Get broker ip: , logon user name \n"));
}

TEST(InviteLinks, LongServerTextsGiveWholeLinks)
{
   // A broker address and pod past the 1024 bytes a fixed link buffer would hold.
   const std::string host(1500, 'h');
   const std::string pod(800, 'p');
   collabResetClientInfo("");
   BrokerUpdate update;
   update.url = host;
   update.hostPodId = pod;
   collabStoreBrokerInfo(update);
   collabMakeInviteLinks();
   EXPECT_EQ("https://" + host, collabGetDownloadLink());
   EXPECT_EQ("velkor-orb://" + host + "/" + pod + collabGetShadowSessionId() +
                 "?isCollabSession=true",
             collabGetClientLink());
}

TEST(ShadowSessionId, FifteenDigitsOverTheWholeRange)
{
   std::set<std::string> seen;
   int upperHalf = 0;
   for (int i = 0; i < 1000; i++) {
      const std::string id = newShadowSessionId();
      ASSERT_EQ(15u, id.size()) << id;
      ASSERT_EQ(std::string::npos, id.find_first_not_of("0123456789")) << id;
      const long long value = std::stoll(id);
      ASSERT_LE(value, 2147483647LL);
      upperHalf += value >= (1LL << 30);
      seen.insert(id);
   }
   EXPECT_GT(seen.size(), 990u);
   // Half the draws fall in the upper half of the range; 1000 draws all below it would mean
   // the range lost its top bit.
   EXPECT_GT(upperHalf, 400);
   EXPECT_LT(upperHalf, 600);
}

TEST(ShadowSessionId, EachLinkBuildDrawsANewOne)
{
   collabResetClientInfo("tray.test");
   collabMakeInviteLinks();
   const std::string first = collabGetShadowSessionId();
   collabMakeInviteLinks();
   EXPECT_NE(first, collabGetShadowSessionId());
   EXPECT_NE(std::string::npos, collabGetWebLink().find(collabGetShadowSessionId()));
}

} // namespace
