// Negotiation helpers and connection types: the subprotocol table, header item lookup, the QoS
// record's validation and item texts, and the user modes with their connection types.

#include "flarnNegotiation.h"
#include "flarnConnection.h"
#include "flarnSocket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> list(const char *const *l)
{
   std::vector<std::string> out;
   for (; *l != nullptr; l++) {
      out.emplace_back(*l);
   }
   return out;
}

TEST(FlarnNegotiation, ServerSubprotocolLists)
{
   using V = std::vector<std::string>;
   EXPECT_EQ(list(FlarnSocket_GetServerSubprotocols(false, false)),
             (V{"velkor-klc", "velkor-klc.1"}));
   EXPECT_EQ(list(FlarnSocket_GetServerSubprotocols(false, true)),
             (V{"velkor-klc.1b", "velkor-klc", "velkor-klc.1"}));
   EXPECT_EQ(list(FlarnSocket_GetServerSubprotocols(true, false)),
             (V{"velkor-klc.2", "velkor-klc", "velkor-klc.1"}));
   EXPECT_EQ(list(FlarnSocket_GetServerSubprotocols(true, true)),
             (V{"velkor-klc.2b", "velkor-klc.2", "velkor-klc.1b", "velkor-klc", "velkor-klc.1"}));
   struct Row {
      const char *token;
      bool bwe;
      bool nc;
   } const rows[] = {
       {"velkor-klc", false, false},   {"velkor-klc.1", false, false},
       {"velkor-klc.1b", true, false}, {"velkor-klc.2", false, true},
       {"velkor-klc.2b", true, true},  {"VELKOR-KLC.2B", false, false},
       {nullptr, false, false},
   };
   for (const Row &r : rows) {
      EXPECT_EQ(FlarnSocket_SubprotocolImpliesBWE(r.token), r.bwe) << (r.token ? r.token : "null");
      EXPECT_EQ(FlarnSocket_SubprotocolImpliesNC(r.token), r.nc) << (r.token ? r.token : "null");
   }
}

TEST(FlarnNegotiation, HeaderItemsMatchAtAnItemStart)
{
   struct Row {
      const char *value;
      const char *key;
      bool client;
      const char *want; // null: absent
   } const rows[] = {
       {"afport=1,port=2", "port=", false, "2"},     {"afport=1", "port=", false, nullptr},
       {"port=443", "port=", false, "443"},          {"a=1,port=,b=2", "port=", false, nullptr},
       {"a=1,port=,b=2", "port=", true, ""},         {"status=0=1", "status=", false, "0"},
       {"status=0=1", "status=", true, "0=1"},       {"label=0a0b\r\nX: y", "label=", true, "0a0b"},
       {"enable=1,enable=0", "enable=", false, "1"}, {"", "enable=", false, nullptr},
   };
   for (const Row &r : rows) {
      char *got = FlarnSocket_GetHeaderItem(r.value, r.key, r.client);
      if (r.want == nullptr) {
         EXPECT_EQ(got, nullptr) << r.value << " " << r.key;
      } else {
         ASSERT_NE(got, nullptr) << r.value << " " << r.key;
         EXPECT_STREQ(got, r.want) << r.value;
      }
      free(got);
   }
   EXPECT_TRUE(FlarnSocket_HeaderFlagIsSet("1"));
   EXPECT_FALSE(FlarnSocket_HeaderFlagIsSet("10"));
   EXPECT_FALSE(FlarnSocket_HeaderFlagIsSet(nullptr));
}

TEST(FlarnNegotiation, QoSPolicyValuesAndTexts)
{
   FlarnSocketQoSPolicy p;
   FlarnSocket_InitQoSPolicy(&p);
   EXPECT_TRUE(FlarnSocketValidateQoSPolicy(&p));
   for (int32_t v : {-2, 64}) {
      p.dscpBDownUDPv6 = v;
      EXPECT_FALSE(FlarnSocketValidateQoSPolicy(&p)) << v;
   }
   for (int32_t v : {-1, 0, 63}) {
      p.dscpBDownUDPv6 = v;
      EXPECT_TRUE(FlarnSocketValidateQoSPolicy(&p)) << v;
   }
   p.dscpCOutTCPv4 = 46;
   p.dscpBUpUDPv6 = 10;
   char *out = nullptr;
   char *s = FlarnSocketGetCOutV4QoSPolicyParamsStr(&p, &out);
   EXPECT_STREQ(s, "dscpCOutTCPv4=46,dscpCOutUDPv4=-1");
   EXPECT_EQ(s, out);
   free(s);
   s = FlarnSocketGetBUpV6QoSPolicyParamsStr(&p, nullptr);
   EXPECT_STREQ(s, "dscpBUpTCPv6=-1,dscpBUpUDPv6=10");
   free(s);
   s = FlarnSocketGetMptVersionStr(3, nullptr);
   EXPECT_STREQ(s, "mptVersion=3");
   free(s);
   FlarnSocketDeferredAcksParams a{1, 20, 3000, 4};
   s = FlarnSocketGetKlcDeferredAcksParamsStr(&a, nullptr);
   EXPECT_STREQ(s, "klcEnableDeferredAcks=1,klcMptAckQuietPeriod=20,klcMptAckUnackedBytes=3000,"
                   "klcMptAckSeqGap=4");
   free(s);
   EXPECT_EQ(FlarnSocketGetNegotiatedMptVersion(3, 7), 3);
   EXPECT_EQ(FlarnSocketGetNegotiatedMptVersion(3, 0), 0);
}

TEST(FlarnNegotiation, KlcCloseReasonsAsConnectionResults)
{
   const uint32_t in[] = {0, 1, 2, 3, 7};
   const int32_t want[] = {-1, 1, 4, 3, 1};
   for (size_t i = 0; i < 5; i++) {
      EXPECT_EQ(FlarnSocketGetZNXReasonFromKlcReason(in[i]), want[i]) << in[i];
   }
}

TEST(FlarnConnectionTypes, UserModesSetTheThreeTypes)
{
   // Mixed-mode at start: setting it again changes nothing.
   FlarnConnection_SetUserMode(0);
   EXPECT_TRUE(FlarnConnection_IsUDPEnabledData());
   EXPECT_FALSE(FlarnConnection_IsUDPEnabledWebsocket());
   struct Row {
      const char *name;
      int32_t mode;
      FlarnConnectionType broker, ws, data;
   } const rows[] = {
       {"uDp-OnLy", 2, CONNECTION_TYPE_UDP_ONLY, CONNECTION_TYPE_UDP_ONLY,
        CONNECTION_TYPE_UDP_ONLY},
       {nullptr, 3, CONNECTION_TYPE_LEGACY, CONNECTION_TYPE_LEGACY, CONNECTION_TYPE_LEGACY},
       {"TCP-only", 1, CONNECTION_TYPE_TCP_ONLY, CONNECTION_TYPE_TCP_ONLY,
        CONNECTION_TYPE_TCP_ONLY},
       {"fast", 0, CONNECTION_TYPE_TCP_ONLY, CONNECTION_TYPE_TCP_ONLY, CONNECTION_TYPE_MIXED_MODE},
   };
   for (const Row &r : rows) {
      FlarnConnection_InitConnectionTypes(r.name);
      EXPECT_EQ(FlarnConnection_GetUserMode(), r.mode) << (r.name ? r.name : "null");
      EXPECT_EQ(FlarnConnection_GetBrokerType(), r.broker);
      EXPECT_EQ(FlarnConnection_GetWebsocketType(), r.ws);
      EXPECT_EQ(FlarnConnection_GetDataType(), r.data);
   }
   FlarnConnection_SetUserMode(9);
   EXPECT_EQ(FlarnConnection_GetUserMode(), 9);
   EXPECT_EQ(FlarnConnection_GetDataType(), CONNECTION_TYPE_MIXED_MODE);
   EXPECT_EQ(FlarnConnectionGetConnectionUserModeStr(9), nullptr);
   EXPECT_STREQ(FlarnConnectionGetConnectionUserModeStr(2), "UDP-only");
   char *url = FlarnConnection_GetUDPProxyURL("/d/x/", true, nullptr, 8443);
   EXPECT_STREQ(url, "wss://localhost:8443/d/x/");
   free(url);
   url = FlarnConnection_GetUDPProxyURL("/p", false, "h", 70000);
   EXPECT_STREQ(url, "ws://h:4464/p");
   free(url);
}

} // namespace
