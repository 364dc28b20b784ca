// A service library that exports ZNXService_ServerInit2 without ZNXService_ServerExit2: the
// manager closes it again and every server init fails at the load, before any entry point runs.

#include "znxTestSupport.h"

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new FakeServiceEnvironment);

TEST(RpcPairingTest, ALoadFailureLogsTheLoadersReason)
{
   // The empty file under the fake's bind mount is what the manager finds. First in this program:
   // once a dlopen by the fixed path succeeded, the loader answers that name from memory.
   ASSERT_EQ(umount2(RPCManager::kServicePath, 0), 0) << strerror(errno);
   ProxyLines::Take();
   RCPtr<RPCManager> manager(new RPCManager("load", "ctl", "dat", "side", kRefCounted));
   EXPECT_FALSE(manager->MultiServerInit(4));
   const std::vector<std::string> lines = ProxyLines::Take();
   EXPECT_TRUE(ProxyLines::Has(lines, std::string("Failed to load \"") + RPCManager::kServicePath +
                                          "\": " + RPCManager::kServicePath + ": file too short"))
       << ::testing::PrintToString(lines);
   EXPECT_TRUE(ProxyLines::Has(lines, "LoadZnxService() failed.\n"));
   ASSERT_EQ(mount(FakeLibraryFile().c_str(), RPCManager::kServicePath, nullptr, MS_BIND, nullptr),
             0);
}

TEST(RpcPairingTest, ALibraryMissingOneExitOfAPairIsRefusedForEveryServerInit)
{
   FakeZnx_Reset();
   ProxyLines::Take();
   RCPtr<RPCManager> manager(new RPCManager("pair", "ctl", "dat", "side", kRefCounted));
   RCPtr<RPCPluginInstance> instance(new RPCPluginInstance(manager.Get(), kRefCounted));
   EXPECT_FALSE(manager->ServerInit(instance.Get(), 0, false));
   EXPECT_TRUE(Logged("znxService does not contain matching ServerExit2 function"));
   EXPECT_TRUE(Logged("LoadZnxService() failed.\n"));
   // Neither the other entry points of the library nor a later attempt get further.
   EXPECT_FALSE(manager->ServerInitForSession(0xffffffffu, instance.Get(), 0));
   EXPECT_FALSE(manager->MultiServerInit(4));
   EXPECT_EQ(FakeCalls(), "") << "no entry point was called";
   EXPECT_FALSE(manager->IsInitialized());
   EXPECT_FALSE(manager->IsServerStarted());
}

} // namespace
