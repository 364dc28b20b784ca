// The RPC manager's server road against the fake service library at its fixed path: single-server
// init with and without a ready wait, rejection and its undo, the init refusals, exit and its
// mismatch, multi-server mode with the service's server callbacks, and the waits that pump the
// service.

#include "znxTestSupport.h"

#include <thread>
#include <unistd.h>

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new FakeServiceEnvironment);

std::string Pgid()
{
   return std::to_string(getpgid(getpid()));
}

class RpcServerTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      FakeZnx_Reset();
      ProxyLines::Take();
      manager_ = new RPCManager("srv", "ctl", "dat", "side", kRefCounted);
      instance_ = new RPCPluginInstance(manager_.Get(), kRefCounted);
   }
   void TearDown() override
   {
      if (manager_->IsInitialized()) {
         manager_->ServerExit(instance_.Get());
      }
      FakeZnx_Flush();
      instance_.Reset();
      manager_.Reset();
      FakeZnx_Reset();
   }

   RCPtr<RPCManager> manager_;
   RCPtr<RPCPluginInstance> instance_;
};

TEST_F(RpcServerTest, InitWithAWaitReturnsOnceTheConnectionAndBothObjectsAreConnected)
{
   bool scripted = false;
   std::thread service([&] { scripted = ConnectAsService("ctl", "dat"); });
   EXPECT_TRUE(manager_->ServerInit(instance_.Get(), 10000, false));
   service.join();
   ASSERT_TRUE(scripted);
   EXPECT_TRUE(manager_->IsInitialized());
   EXPECT_TRUE(manager_->IsServer());
   EXPECT_TRUE(instance_->IsReady());
   EXPECT_EQ(manager_->GetSessionId(), getpgid(getpid()));
   const std::string calls = FakeCalls();
   EXPECT_NE(calls.find("ZNXService_ServerInit2(" + Pgid() + ", srv)"), std::string::npos) << calls;
   // The server's objects carry 0x01 | 0x04 and both side-channel bits 0x30: control first,
   // then data once control is connected.
   EXPECT_NE(calls.find("CreateObject(ctl, " + Ptr(instance_->GetHandleValue()) + ", 0x35)"),
             std::string::npos)
       << calls;
   EXPECT_LT(calls.find("CreateObject(ctl"), calls.find("CreateObject(dat"));
   EXPECT_NE(calls.find("Connect()"), std::string::npos);

   EXPECT_TRUE(manager_->ServerExit(instance_.Get()));
   FakeZnx_Flush();
   const std::string exits = FakeCalls().substr(calls.size());
   for (const char *call : {"Disconnect()", "DestroyObject(dat)", "DestroyObject(ctl)",
                            "UnregisterChannelNotifySink(", "ZNXService_ServerExit2("}) {
      EXPECT_NE(exits.find(call), std::string::npos) << call << " in\n" << exits;
   }
   EXPECT_FALSE(manager_->IsInitialized());
   EXPECT_FALSE(instance_->IsReady());
   EXPECT_EQ(manager_->GetSessionId(), -1);
}

TEST_F(RpcServerTest, InitWithoutAWaitReturnsRightAfterTheSinkIsRegistered)
{
   EXPECT_TRUE(manager_->ServerInit(instance_.Get(), 0, false));
   EXPECT_TRUE(manager_->IsInitialized());
   EXPECT_FALSE(instance_->IsReady());
   const std::string calls = FakeCalls();
   EXPECT_NE(calls.find("RegisterChannelNotifySink("), std::string::npos);
   EXPECT_EQ(FakeZnx_CallCount("CreateObject"), 0u);
   EXPECT_EQ(FakeZnx_CallCount("Connect"), 0u);
}

TEST_F(RpcServerTest, ARejectedConnectionFailsTheInitAndEndsTheServer)
{
   std::thread service([] {
      if (Eventually([] { return FakeZnx_CallCount("RegisterChannelNotifySink") > 0; })) {
         FakeZnx_PostConnectionState(ZNX_STATE_CONNECTED, ZNX_STATE_CONNECTED);
         FakeZnx_Flush();
         // The channel disconnected after Connect succeeded, before it reported connected.
         FakeZnx_PostChannelState(ZNX_STATE_DISCONNECTED, ZNX_STATE_DISCONNECTED);
      }
   });
   EXPECT_FALSE(manager_->ServerInit(instance_.Get(), 10000, false));
   service.join();
   EXPECT_TRUE(Logged("WaitUntilReadyOrRejected failed [1]"));
   EXPECT_EQ(FakeZnx_CallCount("ZNXService_ServerExit2"), 1u);
   EXPECT_EQ(FakeZnx_CallCount("UnregisterChannelNotifySink"), 1u);
   EXPECT_FALSE(manager_->IsInitialized());
   EXPECT_FALSE(manager_->IsServerStarted());
   EXPECT_EQ(manager_->GetSessionId(), -1);
   // Undone: a later init starts from a clean state.
   EXPECT_TRUE(manager_->ServerInit(instance_.Get(), 0, false));
}

TEST_F(RpcServerTest, InitFailuresReportTheirStepAndUndoWhatTheServiceStarted)
{
   struct Case {
      const char *what;
      const char *slot; // the fake slot that fails, or null
      int disabled;     // the interface the fake refuses, or -1
      uint32_t waitMs;
      const char *text; // the exit text of the init
      size_t exits;     // ZNXService_ServerExit2 calls
   } const cases[] = {
       // The entry point's failure leaves the session id stored; nothing was started.
       {"init entry point", "ServerInit", -1, 0, "ZNXService_ServerInit2 failed", 0},
       {"variant table", nullptr, ZNX_IID_VARIANT, 0, "Init() failed", 1},
       {"channel tables", nullptr, ZNX_IID_CHANNEL_V1, 0, "Init() failed", 1},
       {"sink", "RegisterChannelNotifySink", -1, 0, "RegisterChannelSink() failed", 1},
       {"time-out", nullptr, -1, 30, "WaitUntilReadyOrRejected failed [-1]", 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      FakeZnx_Reset();
      ProxyLines::Take();
      if (c.slot != nullptr) {
         FakeZnx_SetResult(c.slot, 0);
      }
      if (c.disabled >= 0) {
         FakeZnx_DisableInterface(uint16_t(c.disabled));
         if (c.disabled == ZNX_IID_CHANNEL_V1) {
            FakeZnx_DisableInterface(ZNX_IID_CHANNEL_V2);
            FakeZnx_DisableInterface(ZNX_IID_CHANNEL_V3);
         }
      }
      EXPECT_FALSE(manager_->ServerInit(instance_.Get(), c.waitMs, false));
      EXPECT_TRUE(Logged(c.text)) << c.text;
      EXPECT_EQ(FakeZnx_CallCount("ZNXService_ServerExit2"), c.exits);
      EXPECT_FALSE(manager_->IsInitialized());
      EXPECT_FALSE(manager_->IsServerStarted());
      if (c.exits != 0) {
         EXPECT_EQ(manager_->GetSessionId(), -1);
      }
   }
}

TEST_F(RpcServerTest, TheSessionIdChoosesTheEntryPoints)
{
   struct Case {
      uint32_t session;
      const char *init;
      const char *exit;
   } const cases[] = {
       {0xffffffffu, "ZNXService_ServerInit(srv)", "ZNXService_ServerExit()"},
       {5, "ZNXService_ServerInit2(5, srv)", "ZNXService_ServerExit2(5)"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.init);
      FakeZnx_Reset();
      ASSERT_TRUE(manager_->ServerInitForSession(c.session, instance_.Get(), 0));
      EXPECT_TRUE(manager_->ServerExitForSession(c.session, instance_.Get(), false));
      const std::string calls = FakeCalls();
      EXPECT_NE(calls.find(c.init), std::string::npos) << calls;
      EXPECT_NE(calls.find(c.exit), std::string::npos) << calls;
   }
}

TEST_F(RpcServerTest, ASecondInitIsRefusedAndChangesNothing)
{
   ASSERT_TRUE(manager_->ServerInit(instance_.Get(), 0, false));
   const size_t calls = FakeCalls().size();
   ProxyLines::Take();
   RCPtr<RPCPluginInstance> other(new RPCPluginInstance(manager_.Get(), kRefCounted));
   EXPECT_FALSE(manager_->ServerInit(other.Get(), 0, false));
   EXPECT_FALSE(manager_->MultiServerInit(3));
   EXPECT_FALSE(manager_->ClientInit(nullptr));
   EXPECT_TRUE(Logged("Already initialized\n"));
   EXPECT_EQ(FakeCalls().size(), calls);
   EXPECT_TRUE(manager_->IsInitialized());
   EXPECT_EQ(manager_->GetSessionId(), getpgid(getpid()));
}

TEST_F(RpcServerTest, ExitWithAnotherInstanceFailsAndLeavesTheServerRunning)
{
   ASSERT_TRUE(manager_->ServerInit(instance_.Get(), 0, false));
   RCPtr<RPCPluginInstance> other(new RPCPluginInstance(manager_.Get(), kRefCounted));
   EXPECT_FALSE(manager_->ServerExit(other.Get()));
   EXPECT_TRUE(Logged("RPCPlugin mismatch - Init("));
   EXPECT_FALSE(manager_->ServerExit(nullptr));
   EXPECT_TRUE(Logged("rpcPlugin == NULL"));
   EXPECT_EQ(FakeZnx_CallCount("ZNXService_ServerExit2"), 0u);
   EXPECT_TRUE(manager_->IsInitialized());
   EXPECT_TRUE(manager_->IsServerStarted());
   EXPECT_TRUE(manager_->ServerExit(instance_.Get()));
   EXPECT_FALSE(manager_->ServerExit(instance_.Get()));
   EXPECT_TRUE(Logged("Not initialized"));
}

TEST_F(RpcServerTest, MultiServerModeNeedsReferenceCountingAndLoadsNothingWithout)
{
   RPCManager plain("plain", "ctl", "dat", "side", kRefCountingOff);
   EXPECT_FALSE(plain.MultiServerInit(3));
   EXPECT_TRUE(Logged("Reference counting must be enabled in multi-server mode"));
   EXPECT_FALSE(Logged("Load znxservice from"));
   EXPECT_EQ(FakeCalls(), "");
}

TEST_F(RpcServerTest, MultiServerModeFollowsTheServiceThroughItsServerSink)
{
   const int32_t before = manager_->GetRefCount();
   ASSERT_TRUE(manager_->MultiServerInit(7));
   EXPECT_EQ(manager_->GetRefCount(), before + 1) << "the manager holds itself";
   std::string calls = FakeCalls();
   EXPECT_NE(calls.find("ZNXService_MultiServerInit(7, srv, \"\")"), std::string::npos) << calls;
   EXPECT_NE(calls.find("RegisterServerNotifySink("), std::string::npos) << calls;

   void *const server = reinterpret_cast<void *>(0x5e1);
   FakeZnx_PostServerConnected(1, server);
   FakeZnx_PostInstanceCreated(server);
   FakeZnx_Flush();
   EXPECT_TRUE(Logged("FLARN SESSION server [0x"));
   EXPECT_EQ(RPCManager::GetRPCManagerByServerId(server), manager_);
   RCPtr<RPCPluginInstance> created = RPCManager::GetInstanceByServerId(server);
   ASSERT_TRUE(created);
   EXPECT_EQ(created->GetServerId(), server);
   EXPECT_TRUE(manager_->StartServer(server));
   FakeZnx_SetResult("StopServer", 0);
   EXPECT_FALSE(manager_->StopServer(server));
   EXPECT_TRUE(manager_->StopAllServers(server));
   calls = FakeCalls();
   EXPECT_NE(calls.find("StopAllServers(0x5e1)"), std::string::npos) << calls;

   FakeZnx_PostServerDisconnected(server);
   FakeZnx_PostInstanceDestroyed(server);
   FakeZnx_Flush();
   EXPECT_TRUE(Logged("destroyed"));
   created.Reset();
   EXPECT_FALSE(RPCManager::GetInstanceByServerId(server));
   EXPECT_FALSE(RPCManager::GetRPCManagerByServerId(server));
   // Destroyed twice: the second is refused.
   FakeZnx_PostInstanceDestroyed(server);
   FakeZnx_Flush();
   EXPECT_TRUE(Logged("for hServerId(" + Handle(server) + ") not found"));

   EXPECT_TRUE(manager_->MultiServerExit(7, nullptr));
   calls = FakeCalls();
   EXPECT_NE(calls.find("UnregisterServerNotifySink(77)"), std::string::npos) << calls;
   EXPECT_NE(calls.find("ZNXService_MultiServerExit("), std::string::npos) << calls;
   EXPECT_EQ(manager_->GetRefCount(), before);
   EXPECT_FALSE(manager_->IsInitialized());
}

TEST_F(RpcServerTest, AnExitInMultiServerModeForgetsItsServers)
{
   const int32_t before = manager_->GetRefCount();
   ASSERT_TRUE(manager_->MultiServerInit(7));
   void *const server = reinterpret_cast<void *>(0x5e2);
   FakeZnx_PostServerConnected(1, server);
   FakeZnx_PostInstanceCreated(server);
   FakeZnx_Flush();
   ASSERT_EQ(RPCManager::GetRPCManagerByServerId(server), manager_);
   // The service exits before it destroyed the instance.
   EXPECT_TRUE(manager_->MultiServerExit(7, nullptr));
   EXPECT_FALSE(RPCManager::GetInstanceByServerId(server));
   EXPECT_FALSE(RPCManager::GetRPCManagerByServerId(server));
   EXPECT_EQ(manager_->GetRefCount(), before) << "no server keeps the manager";
}

TEST_F(RpcServerTest, ServerCallbacksForAManagerThatIsGoneOnlyLog)
{
   ASSERT_TRUE(manager_->MultiServerInit(7));
   // A manager that got a handle (its init failed at the entry point) and was destroyed.
   RCPtr<RPCManager> gone(new RPCManager("gone", "c", "d", "s", kRefCounted));
   FakeZnx_SetResult("ServerInit", 0);
   EXPECT_FALSE(gone->ServerInitForSession(9, nullptr, 0));
   void *const goneHandle = reinterpret_cast<void *>(gone->GetHandle());
   ASSERT_NE(goneHandle, nullptr);
   gone.Reset();
   ProxyLines::Take();
   for (void *handle : {reinterpret_cast<void *>(0xdead), goneHandle}) {
      FakeZnx_PostStale(handle, 1, 0x77);
   }
   FakeZnx_Flush();
   const std::vector<std::string> lines = ProxyLines::Take();
   EXPECT_TRUE(ProxyLines::Has(lines, "RPCManager " + Handle(0xdead) + " not found"));
   EXPECT_TRUE(ProxyLines::Has(lines, "RPCManager " + Handle(goneHandle) + " not found"));
   EXPECT_TRUE(ProxyLines::Has(lines, "hServerId(" + Handle(0x77) + ") not found"));
   EXPECT_FALSE(RPCManager::GetInstanceByServerId(reinterpret_cast<void *>(0x77)));
   EXPECT_TRUE(manager_->MultiServerExit(7, nullptr));
}

TEST_F(RpcServerTest, WaitsPumpTheServiceOnTheInitThreadOnly)
{
   ASSERT_TRUE(manager_->ServerInit(instance_.Get(), 0, false));
   FakeZnx_Reset();
   // A time-out of 0: one round, one pump.
   EXPECT_EQ(manager_->WaitMultiple({}, false, 0, false), kWaitTimeout);
   EXPECT_EQ(FakeZnx_CallCount("Poll"), 1u);
   VMEvent set(true, true);
   VMEvent unset(true, false);
   EXPECT_EQ(manager_->WaitMultiple({&unset, &set}, false, 0, false), 1);
   EXPECT_EQ(manager_->WaitMultiple({&unset, &set}, true, 0, false), kWaitTimeout);
   EXPECT_EQ(manager_->PollWaitMultiple({&unset}, false, 0, false), kWaitTimeout);
   EXPECT_NE(FakeCalls().find("Poll(1)"), std::string::npos) << "at least 1 ms";
   FakeZnx_Reset();
   int empty = 0;
   int nonEmpty = 0;
   std::thread other([&] {
      empty = manager_->WaitMultiple({}, false, 5000, false);
      nonEmpty = manager_->WaitMultiple({&set}, false, 5000, false);
   });
   other.join();
   EXPECT_EQ(empty, kWaitFailed);
   EXPECT_EQ(nonEmpty, 0);
   EXPECT_EQ(FakeZnx_CallCount("Poll"), 0u) << "no pump off the init thread";
   // An event set from elsewhere while the init thread waits in slices.
   std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      unset.Set();
   });
   EXPECT_EQ(manager_->WaitMultiple({&unset}, false, 10000, false), 0);
   setter.join();
}

} // namespace
