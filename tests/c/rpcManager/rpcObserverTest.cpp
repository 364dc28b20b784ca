// Plug-in observers over the fake service's observer table, and their names.

#include "VMObserver.h"
#include "znxTestSupport.h"

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

class RpcObserverTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      FakeZnx_Reset();
      ProxyLines::Take();
   }
   void TearDown() override { FakeZnx_Reset(); }
   ZNX_SERVICE_QUERY_INTERFACE query_ = FakeZnx_QueryInterface();
};

TEST_F(RpcObserverTest, BroadcastsGoToTheServiceWithTheirRecord)
{
   RCPtr<VMPluginObserver> observer(new VMPluginObserver(&query_, VMObserverData::kZnxService));
   ASSERT_TRUE(observer->HasInterface());
   EXPECT_TRUE(Logged("4|VMObserver::VMObserver()|ZNXSERVICE: using observer interface V1"));
   struct Case {
      const char *name;
      const char *detail;
      std::string line;
   } const cases[] = {
       {"plug", "why",
        "3|VMPluginObserver::Broadcast()|ZNXSERVICE, LOAD_FAILED, plug[why] - Message sent"},
       {"plug", nullptr,
        "3|VMPluginObserver::Broadcast()|ZNXSERVICE, LOAD_FAILED, plug - Message sent"},
       {nullptr, "why", "3|VMPluginObserver::Broadcast()|ZNXSERVICE, LOAD_FAILED - Message sent"},
   };
   for (const Case &c : cases) {
      ProxyLines::Take();
      EXPECT_TRUE(observer->Broadcast(VMPluginObserverData::kLoadFailed, c.name, c.detail));
      EXPECT_TRUE(Logged(c.line)) << c.line;
   }
   EXPECT_NE(FakeCalls().find("Broadcast(VMPluginObserver, 0, 1, 3)"), std::string::npos)
       << FakeCalls();
   FakeZnx_SetResult("Broadcast", 0);
   EXPECT_FALSE(observer->Broadcast(VMPluginObserverData::kInitFailed, "p", "d"));
   EXPECT_TRUE(Logged("1|VMPluginObserver::Broadcast()|ZNXSERVICE, INIT_FAILED, p[d] - Failed to "
                      "broadcast message"));
}

TEST_F(RpcObserverTest, WithoutTheObserverTableBroadcastsFailAtDebugLevelOnly)
{
   FakeZnx_DisableInterface(ZNX_IID_OBSERVER_V1);
   RCPtr<VMPluginObserver> observer(new VMPluginObserver(&query_, VMObserverData::kRdpVcBridge));
   EXPECT_FALSE(observer->HasInterface());
   EXPECT_TRUE(Logged("RDPVCBRIDGE: QueryInterface(ObserverInterface_V1) failed"));
   ProxyLines::Take();
   EXPECT_FALSE(observer->Broadcast(VMPluginObserverData::kLoadSucceeded, "p", nullptr));
   EXPECT_EQ(ProxyLines::Take(),
             (std::vector<std::string>{"4|VMPluginObserver::Broadcast()|RDPVCBRIDGE, "
                                       "LOAD_SUCCEEDED, p - Failed to get observer interface\n"}));
   RCPtr<VMPluginObserver> none(new VMPluginObserver(nullptr, VMObserverData::kNone));
   EXPECT_TRUE(Logged("2|VMObserver::VMObserver()|NONE: QueryInterface() is NULL"));
   EXPECT_FALSE(none->Broadcast(VMPluginObserverData::kNotEnabled, nullptr, nullptr));
}

TEST(RpcObserverNames, SourcesAndEventsAreNamedAndOtherValuesMarked)
{
   EXPECT_STREQ(VMObserverData::SourceName(0), "NONE");
   EXPECT_STREQ(VMObserverData::SourceName(2), "RDPVCBRIDGE");
   EXPECT_STREQ(VMPluginObserverData::EventName(0), "PLUGIN_LOADING_START");
   EXPECT_STREQ(VMPluginObserverData::EventName(13), "NOT_ENABLED");
   for (uint32_t value : {3u, 99u, 0xffffffffu}) {
      EXPECT_STREQ(VMObserverData::SourceName(value), "Source?");
   }
   for (uint32_t value : {14u, 0x80000000u, 0xffffffffu}) {
      EXPECT_STREQ(VMPluginObserverData::EventName(value), "Event?");
   }
}

} // namespace
