// The session table and its manager: a token entered again takes its new values, per-port use
// counts and keys behind the relay labels, session-id lookups in token order, the not-started
// manager, the loopback address of each family, and tokens masked in every log line.

#include "SessionMap.h"
#include "WorkerSessionMgr.h"

#include "logCapture.h"

#include <gtest/gtest.h>

namespace {

// Enters tokens with a session id, a TCP port and a UDP port, and checks what can be looked up as
// entries are replaced and removed. A UDP port stays in use, with one relay key, as long as an
// entry names it. The first tests work on a SessionMap of their own; the manager's tests go
// through WorkerSessionMgr, which has to be started first and keeps its sessions in the shared
// SessionMap instance.
TEST(SessionMapTest, ATokenEnteredAgainTakesItsNewValues)
{
   SessionMap map;
   EXPECT_TRUE(map.AddVauthAndWorkerPort("tokenA", 7, 5901, 6001));
   EXPECT_TRUE(map.AddVauthAndWorkerPort("tokenA", 8, 5902, 6002));
   int32_t tcp = 0;
   int32_t udp = 0;
   ASSERT_TRUE(map.GetWorkerPortByVauth("tokenA", tcp, udp));
   EXPECT_EQ(tcp, 5902);
   EXPECT_EQ(udp, 6002);
   EXPECT_TRUE(map.GetWorkerPortBySessionId(8, tcp, udp));
   // The old session id must not lead to the token any more.
   EXPECT_FALSE(map.GetWorkerPortBySessionId(7, tcp, udp));
   EXPECT_EQ(map.GetCount(), 1u);
   // The old port is let go with its key; the same ports again change nothing.
   EXPECT_FALSE(map.IsUdpPortInUse(6001));
   EXPECT_EQ(map.GetRelayKey(6001), "");
   const std::string key = map.GetRelayKey(6002);
   EXPECT_TRUE(map.AddVauthAndWorkerPort("tokenA", 8, 5902, 6002));
   // Had the repeated entry let the port go and taken it again, the port would have a new key
   // here.
   EXPECT_EQ(map.GetRelayKey(6002), key);
   map.RemoveVauth("tokenA");
   EXPECT_FALSE(map.IsUdpPortInUse(6002));
}

TEST(SessionMapTest, EveryPortHasAKeyOfItsOwnSharedByItsEntries)
{
   SessionMap map;
   map.AddVauthAndWorkerPort("tokenA", 1, 5901, 6001);
   map.AddVauthAndWorkerPort("tokenB", 1, 5901, 6001);
   map.AddVauthAndWorkerPort("tokenC", 2, 5902, 6002);
   const std::string a = map.GetRelayKey(6001);
   EXPECT_EQ(a.size(), 64u);
   EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
   EXPECT_NE(map.GetRelayKey(6002), a);
   map.RemoveVauth("tokenA");
   // tokenB still holds the port, so the key must outlive tokenA.
   EXPECT_EQ(map.GetRelayKey(6001), a);
   // A port used again after all its entries went gets a fresh key.
   map.RemoveVauth("tokenB");
   // With tokenB gone the port had no entry left, so this entry starts it afresh.
   map.AddVauthAndWorkerPort("tokenD", 3, 5901, 6001);
   EXPECT_NE(map.GetRelayKey(6001), a);
   WorkerSessionMgr mgr;
   ASSERT_TRUE(mgr.Start(false));
   ASSERT_TRUE(mgr.StartSession("tokenE", 4, 5905, 6005));
   WorkerAddress address;
   ASSERT_TRUE(mgr.GetWorkerLoopbackAddress("tokenE", address));
   // The manager hands out the key of the shared table, not one of its own.
   EXPECT_EQ(address.relayKey, SessionMap::GetInstance()->GetRelayKey(6005));
   EXPECT_EQ(address.relayKey.size(), 64u);
}

TEST(SessionMapTest, APortStaysInUseWhileAnEntryKeepsIt)
{
   SessionMap map;
   map.AddVauthAndWorkerPort("tokenA", 1, 5901, 6001);
   map.AddVauthAndWorkerPort("tokenB", 1, 5901, 6001);
   map.AddVauthAndWorkerPort("tokenC", 2, 5902, 6002);
   map.RemoveVauth("tokenA");
   EXPECT_TRUE(map.IsUdpPortInUse(6001));
   // Removing a token that is already gone must not lower the count again: 6001 went from two uses
   // to one with the first removal and must stay there for tokenB.
   map.RemoveVauth("tokenA");
   EXPECT_TRUE(map.IsUdpPortInUse(6001));
   map.RemoveVauth("tokenB");
   EXPECT_FALSE(map.IsUdpPortInUse(6001));
   EXPECT_TRUE(map.IsUdpPortInUse(6002));
   map.RemoveAll();
   EXPECT_FALSE(map.IsUdpPortInUse(6002));
   EXPECT_EQ(map.GetCount(), 0u);
}

TEST(SessionMapTest, SessionIdsAreFoundAndRemovedInTokenOrder)
{
   SessionMap map;
   // Entered out of order, so that finding alpha's port 5901 first shows that the tokens' order
   // decides and not the order of entry.
   map.AddVauthAndWorkerPort("zeta", 9, 5903, 6003);
   map.AddVauthAndWorkerPort("alpha", 9, 5901, 6001);
   map.AddVauthAndWorkerPort("alphabet", 9, 5902, 6001);
   map.AddVauthAndWorkerPort("other", 10, 5904, 6004);
   int32_t tcp = 0;
   int32_t udp = 0;
   ASSERT_TRUE(map.GetWorkerPortBySessionId(9, tcp, udp));
   EXPECT_EQ(tcp, 5901);
   EXPECT_FALSE(map.GetWorkerPortBySessionId(11, tcp, udp));
   // One port for each removed entry, in token order: alpha 6001, alphabet 6001, zeta 6003. A
   // shared port is listed as often as it was used.
   EXPECT_EQ(map.RemoveAllVauthsBySessionId(9), (std::vector<int32_t>{6001, 6001, 6003}));
   EXPECT_FALSE(map.IsUdpPortInUse(6001));
   EXPECT_EQ(map.GetCount(), 1u);
   EXPECT_TRUE(map.HasVauth("other"));
   EXPECT_TRUE(map.RemoveAllVauthsBySessionId(9).empty());
}

TEST(WorkerSessionMgrTest, NothingWorksBeforeStart)
{
   WorkerSessionMgr mgr;
   WorkerAddress address;
   // A value no lookup would give, so the last check shows that failed lookups leave the caller's
   // address untouched.
   address.tcpPort = -5;
   EXPECT_FALSE(mgr.StartSession("tokenA", 1, 5901, 6001));
   EXPECT_FALSE(mgr.IsWorkerAlive("tokenA"));
   EXPECT_FALSE(mgr.GetWorkerLoopbackAddress("tokenA", address));
   // The cast selects the lookup by session id.
   EXPECT_FALSE(mgr.GetWorkerLoopbackAddress(uint64_t(1), address));
   EXPECT_FALSE(mgr.IsUdpPortInUse(6001));
   EXPECT_EQ(mgr.GetSessionsCount(), 0u);
   EXPECT_TRUE(mgr.StopSession(uint64_t(1)).empty());
   EXPECT_EQ(address.tcpPort, -5);
}

// The parameter pairs the IPv6 switch given to Start with the loopback address expected from it.
class LoopbackFamilyTest : public testing::TestWithParam<std::pair<bool, const char *>> {};

TEST_P(LoopbackFamilyTest, AWorkerIsAlwaysOnLoopback)
{
   WorkerSessionMgr mgr;
   ASSERT_TRUE(mgr.Start(GetParam().first));
   ASSERT_TRUE(mgr.StartSession("tokenA", 42, 5901, 6001));
   WorkerAddress byToken;
   WorkerAddress bySession;
   ASSERT_TRUE(mgr.GetWorkerLoopbackAddress("tokenA", byToken));
   ASSERT_TRUE(mgr.GetWorkerLoopbackAddress(uint64_t(42), bySession));
   // Both ways of lookup must give the same address and ports.
   for (const WorkerAddress &a : {byToken, bySession}) {
      EXPECT_EQ(a.address, GetParam().second);
      EXPECT_EQ(a.tcpPort, 5901);
      EXPECT_EQ(a.udpPort, 6001);
   }
   EXPECT_EQ(mgr.IsIPv6Enabled(), GetParam().first);
   EXPECT_FALSE(mgr.GetWorkerLoopbackAddress("tokenB", byToken));
}

INSTANTIATE_TEST_SUITE_P(Families, LoopbackFamilyTest,
                         testing::Values(std::make_pair(false, "127.0.0.1"),
                                         std::make_pair(true, "::1")));

TEST(WorkerSessionMgrTest, ShutdownEmptiesTheTableAndStaysStarted)
{
   WorkerSessionMgr mgr;
   ASSERT_TRUE(mgr.Start(false));
   mgr.StartSession("tokenA", 1, 5901, 6001);
   mgr.StartSession("tokenB", 2, 5902, 6002);
   mgr.Shutdown();
   EXPECT_EQ(mgr.GetSessionsCount(), 0u);
   EXPECT_FALSE(mgr.IsWorkerAlive("tokenA"));
   // Succeeds without another Start: Shutdown drops the sessions, not the started state.
   EXPECT_TRUE(mgr.StartSession("tokenA", 1, 5901, 6001));
   EXPECT_TRUE(mgr.IsWorkerAlive("tokenA"));
}

TEST(WorkerSessionMgrTest, TokensAreLoggedMasked)
{
   LogCapture log;
   WorkerSessionMgr mgr;
   ASSERT_TRUE(mgr.Start(false));
   // Only the first six characters may be logged, so the token is built to have its telling part
   // after them.
   mgr.StartSession("abcdefSECRET", 1, 5901, 6001);
   // Shorter than six characters, so it appears whole, still followed by the stars.
   mgr.StartSession("abc", 2, 5902, 6002);
   mgr.IsWorkerAlive("abcdefSECRET");
   WorkerAddress address;
   // A lookup that finds nothing must mask its token as well.
   mgr.GetWorkerLoopbackAddress("abcdefNOTHERE", address);
   mgr.StopSession(std::string("abcdefSECRET"));
   mgr.StopSession(std::string("abc"));
   const std::string lines = log.lines();
   EXPECT_EQ(lines.find("SECRET"), std::string::npos) << lines;
   EXPECT_EQ(lines.find("NOTHERE"), std::string::npos) << lines;
   EXPECT_NE(lines.find("abcdef*****"), std::string::npos) << lines;
   EXPECT_NE(lines.find("abc*****"), std::string::npos) << lines;
}

} // namespace
