// The channel-layer queries through the channel layer's own plug-in interface table: the plug-in
// argument property and a session's connection state, against a real main instance with a
// private preference store; a table without GetInfo; and a harness table whose GetInfo reports
// sizes and statuses no real layer would.

#include "FlarnUtils.h"
#include "klcIntf.h"
#include "klclibSession.h"
#include "preference.h"
#include "preferenceInt.h"
#include "rpcLogSupport.h"
#include "vthread.h"

#include <cstdlib>

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

class RpcFlarnUtilsTest : public ::testing::Test {
 protected:
   static void SetUpTestSuite() { VThread_Init("rpcFlarnUtilsTest"); }
   void SetUp() override
   {
      PreferenceSetRoot(root_.Path().c_str());
      Preference_DisableUserPreferences();
      ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "main", nullptr, nullptr, &instance_),
                0u);
      table_.size = sizeof table_;
      const KlcIntfVersion version = {1, 4};
      ASSERT_EQ(KLCLIB_GetIntf(0, &version, &table_), 0u);
      ProxyLines::Take();
   }
   void TearDown() override
   {
      if (session_ != nullptr) {
         KlcSessionCloseParams close{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
         KLCLIB_CloseSession(session_, &close);
      }
      KLCLIB_Uninit(instance_);
      Preference_Exit();
      PreferenceSetRoot(nullptr);
   }
   // A session of the instance whose transport takes nothing and holds the posted receive until
   // the session closes it.
   void OpenSession(int32_t id)
   {
      KlcTransportBe transport{};
      transport.send = [](void *, uint64_t, KlcSendBatch *, void *) -> KlcStatus { return 1; };
      transport.recv = [](void *, uint64_t, KlcRecvCompletionContext *context,
                          void *) -> KlcStatus {
         posted_ = context;
         return 0;
      };
      transport.close = [](void *) {
         if (KlcRecvCompletionContext *context = posted_) {
            posted_ = nullptr;
            KLCLIB_SessionTransportRecvComplete(context, KLC_STATUS_CLOSED, nullptr, 0, 0);
         }
      };
      ASSERT_EQ(KLCLIB_OpenSession(instance_, &transport, id, 0, nullptr, nullptr,
                                   KlcSessionOptions{}, &session_),
                0u);
   }

   static KlcRecvCompletionContext *posted_;
   ScratchDir root_;
   KlcInstanceHandle instance_ = nullptr;
   KlcSessionHandle session_ = nullptr;
   KlcIntf table_{};
};

TEST_F(RpcFlarnUtilsTest, PluginArgumentsComeFromTheLayersPropertyQuery)
{
   Preference_SetFromString("mks.znx.plugin.args=--fast -v 3", true);
   char *args = FlarnUtils::GetZnxPluginArgs(&table_);
   ASSERT_NE(args, nullptr);
   EXPECT_STREQ(args, "--fast -v 3");
   free(args);
   EXPECT_TRUE(Logged("4|FlarnUtils::GetZnxPluginArgs()|mks.znx.plugin.args :--fast -v 3:\n"));
}

TEST_F(RpcFlarnUtilsTest, AMissingPropertyOrTableGivesNothing)
{
   // Not set: the layer's "not found" (13), a status this table has no name for.
   EXPECT_EQ(FlarnUtils::GetZnxPluginArgs(&table_), nullptr);
   EXPECT_TRUE(Logged("Query mks.znx.plugin.args size failed :Unknown13:\n"));
   EXPECT_EQ(FlarnUtils::GetZnxPluginArgs(nullptr), nullptr);
   EXPECT_TRUE(Logged("GetZnxPluginArgs not supported! \n"));
   // A version 1.1 table has no GetInfo.
   KlcIntf old{};
   old.size = KLC_INTF_SIZE_V1_1;
   const KlcIntfVersion v11 = {1, 1};
   ASSERT_EQ(KLCLIB_GetIntf(0, &v11, &old), 0u);
   ProxyLines::Take();
   EXPECT_EQ(FlarnUtils::GetZnxPluginArgs(&old), nullptr);
   EXPECT_TRUE(Logged("GetZnxPluginArgs not supported! \n"));
}

TEST_F(RpcFlarnUtilsTest, TheConnectStateIsTheSecondWordOfTheSessionRecord)
{
   int state = -7;
   EXPECT_EQ(FlarnUtils::GetKLCConnectState(41, table_, &state), KlcStatus(KLC_STATUS_NOT_FOUND));
   EXPECT_EQ(state, 0);
   EXPECT_TRUE(Logged("KLC_GetInfo(KlcInfoSessionInfo) Failed! [13]"));
   EXPECT_EQ(FlarnUtils::GetKLCConnectState(41, table_, nullptr), 1u);
   EXPECT_TRUE(Logged("Invalid Parameters!"));

   OpenSession(41);
   ASSERT_EQ(KLCLIB_StartSession(session_), 0u);
   state = -7;
   EXPECT_EQ(FlarnUtils::GetKLCConnectState(41, table_, &state), 0u);
   KlcSessionInfo info{};
   uint32_t length = sizeof info;
   const int32_t id = 41;
   ASSERT_EQ(KLCLIB_GetInfo(KLC_INFO_SESSION, 0, &id, sizeof id, &info, &length), 0u);
   EXPECT_EQ(state, int(info.state));
   EXPECT_NE(state, 0) << "started, no longer in init";
}

KlcRecvCompletionContext *RpcFlarnUtilsTest::posted_ = nullptr;

// A GetInfo of the test's own, for sizes and statuses the real layer never reports.
struct Harness {
   static uint32_t size;
   static KlcStatus sizeStatus;
   static KlcStatus valueStatus;
   static KlcStatus GetInfo(uint32_t type, uint32_t, const void *input, uint32_t inputLength,
                            void *output, uint32_t *outputLength)
   {
      EXPECT_EQ(type, 4u);
      EXPECT_EQ(std::string(static_cast<const char *>(input), inputLength), "mks.znx.plugin.args");
      if (output == nullptr) {
         *outputLength = size;
         return sizeStatus;
      }
      // Fills all it was given, no NUL.
      memset(output, 'a', *outputLength);
      return valueStatus;
   }
};
uint32_t Harness::size = 0;
KlcStatus Harness::sizeStatus = 0;
KlcStatus Harness::valueStatus = 0;

TEST(RpcFlarnUtilsHarness, SizesAreCappedAndTheValueAlwaysEnded)
{
   KlcIntf table{};
   table.size = sizeof table;
   table.versionMajor = 1;
   table.versionMinor = 4;
   table.GetInfo = Harness::GetInfo;
   struct Case {
      uint32_t size;
      KlcStatus sizeStatus;
      KlcStatus valueStatus;
      bool value;
      const char *text;
   } const cases[] = {
       {5, 0, 0, true, "mks.znx.plugin.args :aaaaa:"},
       {0, 0, 0, true, "mks.znx.plugin.args ::"},
       {65536, 0, 0, true, nullptr},
       {65537, 0, 0, false, "Query mks.znx.plugin.args size failed :too large:"},
       {0xffffffffu, 0, 0, false, "Query mks.znx.plugin.args size failed :too large:"},
       {5, 3, 0, false, "Query mks.znx.plugin.args size failed :INVALID_ARGS:"},
       {5, 0, 9, false, "Query mks.znx.plugin.args failed :OPEN_TIMEOUT:"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.size);
      Harness::size = c.size;
      Harness::sizeStatus = c.sizeStatus;
      Harness::valueStatus = c.valueStatus;
      ProxyLines::Take();
      char *args = FlarnUtils::GetZnxPluginArgs(&table);
      EXPECT_EQ(args != nullptr, c.value);
      if (args != nullptr) {
         EXPECT_EQ(strlen(args), c.size);
         free(args);
      }
      if (c.text != nullptr) {
         EXPECT_TRUE(Logged(c.text)) << c.text;
      }
   }
}

TEST(RpcFlarnUtilsNames, ValuesAreNamedAndUnknownOnesMarked)
{
   using Fn = const char *(*)(long);
   struct Case {
      Fn name;
      long value;
      const char *expected;
   } const cases[] = {
       {FlarnUtils::StatusName, 0, "SUCCESS"},
       {FlarnUtils::StatusName, 9, "OPEN_TIMEOUT"},
       {FlarnUtils::StatusName, 10, "Unknown10"},
       {FlarnUtils::StatusName, -1, "Unknown-1"},
       {FlarnUtils::CloseReasonName, 4, "KlcCloseChannelAbort"},
       {FlarnUtils::CloseReasonName, 5, "Unknown"},
       {FlarnUtils::SessionStateName, 6, "KlcSessionDisconnected"},
       {FlarnUtils::SessionStateName, 5, "Unknown5"},
       {FlarnUtils::ListenerStateName, 2, "KlcListenerClosing"},
       {FlarnUtils::ChannelStateName, 7, "KlcChannelClosed"},
       {FlarnUtils::TrafficClassName, 0x1a04003c, "BULK"},
       {FlarnUtils::TrafficClassName, 0x1a04003d, "Unknown436469821"},
       {FlarnUtils::EndpointRoleName, 0x3, "client"},
       {FlarnUtils::EndpointRoleName, 0x2, "agent"},
       {FlarnUtils::EndpointRoleName, 0x4, "unknown"},
       {FlarnUtils::PlacementName, 0x2, "out-of-proc"},
       {FlarnUtils::PlacementName, 0, "unknown"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(c.name(c.value), c.expected) << c.value;
   }
}

} // namespace
