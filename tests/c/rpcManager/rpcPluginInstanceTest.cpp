// RPC plug-in instances on the client road (the manager as a channel plug-in, its tables from the
// fake service's query record): instance create and destroy, readiness and its side channels,
// messages with their pending count and list, stream-data mode, message channels, unique ids and
// callbacks for handles that are gone.

#include "MsgChannel.h"
#include "znxTestSupport.h"

#include <mutex>

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

void *const kChannel = reinterpret_cast<void *>(0xc4a);

// An instance that records its hooks.
class RecordingInstance : public RPCPluginInstance {
 public:
   explicit RecordingInstance(RPCManager *manager) : RPCPluginInstance(manager, kRefCounted) {}
   std::vector<std::string> Events()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return events_;
   }
   void OnReady() override { Add("ready"); }
   void OnNotReady() override { Add("not ready"); }
   void OnRejected() override { Add("rejected"); }
   void OnMsgDone(uint32_t id, void *) override { Add("done " + std::to_string(id)); }
   void OnMsgAbort(uint32_t id, bool flag, uint32_t reason) override
   {
      Add("abort " + std::to_string(id) + " " + std::to_string(flag) + " " +
          std::to_string(reason));
   }
   void OnInvoke(void *message) override { Add("invoke " + Handle(message)); }
   void OnMsgChannelOpened(void *handle, const char *name) override
   {
      Add("opened " + Handle(handle) + " " + name);
   }

 private:
   void Add(const std::string &event)
   {
      std::lock_guard<std::mutex> hold(lock_);
      events_.push_back(event);
   }
   std::mutex lock_;
   std::vector<std::string> events_;
};

class ClientManager : public RPCManager {
 public:
   ClientManager() : RPCManager("cli", "ctl", "dat", "side", kRefCounted) {}
   RPCPluginInstance *CreatePluginInstance() override { return new RecordingInstance(this); }
};

class RpcInstanceTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      FakeZnx_Reset();
      ProxyLines::Take();
      manager_ = new ClientManager;
      ASSERT_TRUE(manager_->ZNXPluginInit(FakeZnx_QueryInterface()));
      ASSERT_TRUE(manager_->IsInitialized());
   }
   void TearDown() override
   {
      FakeZnx_Flush();
      if (handle_ != nullptr) {
         manager_->ZNXPluginDestroyInstance(handle_);
      }
      instance_.Reset();
      manager_->ZNXPluginExit();
      FakeZnx_Flush();
      manager_.Reset();
      FakeZnx_Reset();
   }
   // A new instance on a channel in the given connection state.
   RecordingInstance *Create(int32_t connectionState = ZNX_STATE_CONNECTED)
   {
      FakeZnx_SetConnectionState(connectionState);
      EXPECT_TRUE(manager_->ZNXPluginCreateInstance(kChannel, &handle_));
      instance_ = static_cast<RecordingInstance *>(
          RPCPluginInstance::Find(reinterpret_cast<UserDataHandle>(handle_)).Get());
      return instance_.Get();
   }
   RecordingInstance *CreateReady()
   {
      RecordingInstance *instance = Create();
      ConnectAsPeer("ctl", "dat");
      EXPECT_TRUE(instance != nullptr && instance->IsReady());
      return instance;
   }
   // A message on the object, with its command id.
   void *Message(uint32_t *id, RPCChannelType type = kRPCControlChannel)
   {
      void *message = nullptr;
      EXPECT_TRUE(instance_->CreateMessage(&message, type));
      *id = FakeZnx_LastCommandId();
      return message;
   }

   RCPtr<ClientManager> manager_;
   RCPtr<RecordingInstance> instance_;
   void *handle_ = nullptr;
};

TEST_F(RpcInstanceTest, TheHostCreatesAndDestroysInstancesThroughThePluginEntryPoints)
{
   RCPtr<ClientManager> fresh(new ClientManager);
   void *handle = nullptr;
   EXPECT_FALSE(fresh->ZNXPluginCreateInstance(kChannel, &handle));
   EXPECT_TRUE(Logged("Plugin is not initialized yet."));

   // On a connected channel the connect path runs at once.
   RecordingInstance *instance = Create();
   ASSERT_NE(instance, nullptr);
   EXPECT_EQ(instance->GetChannel(), kChannel);
   EXPECT_TRUE(Logged("Simulating connect callback"));
   EXPECT_EQ(FakeZnx_CallCount("Connect"), 1u);
   ConnectAsPeer("ctl", "dat");
   EXPECT_TRUE(instance->IsReady());
   EXPECT_EQ(instance->Events(), (std::vector<std::string>{"ready"}));
   // The client's objects with flags 0x01 | 0x04 | 0x08, and 0x40 in a session of type 1.
   EXPECT_NE(FakeCalls().find("CreateObject(ctl, " + Ptr(handle_) + ", 0x4d)"), std::string::npos)
       << FakeCalls();

   const int32_t hostAndTest = instance->GetRefCount();
   EXPECT_TRUE(manager_->ZNXPluginDestroyInstance(handle_));
   const std::string calls = FakeCalls();
   for (const char *call : {"Disconnect()", "DestroyObject(dat)", "DestroyObject(ctl)",
                            "UnregisterChannelNotifySink(1)"}) {
      EXPECT_NE(calls.find(call), std::string::npos) << call << " in\n" << calls;
   }
   EXPECT_EQ(instance->GetRefCount(), hostAndTest - 1) << "the host's reference went";
   EXPECT_EQ(instance->Events(), (std::vector<std::string>{"ready", "not ready"}));
   instance_.Reset();
   EXPECT_FALSE(RPCPluginInstance::Find(reinterpret_cast<UserDataHandle>(handle_)));
   EXPECT_FALSE(manager_->ZNXPluginDestroyInstance(handle_));
   EXPECT_TRUE(Logged("RPCPlugin " + Handle(handle_) + " not found"));
   handle_ = nullptr;

   EXPECT_TRUE(manager_->ZNXPluginExit());
   EXPECT_FALSE(manager_->IsInitialized());
   EXPECT_FALSE(manager_->ZNXPluginCreateInstance(kChannel, &handle));
}

TEST_F(RpcInstanceTest, PluginInitReportsAFailedClientInitOnlyInItsLog)
{
   RCPtr<ClientManager> other(new ClientManager);
   FakeZnx_DisableInterface(ZNX_IID_OVERLAY_V1);
   FakeZnx_DisableInterface(ZNX_IID_OVERLAY_V2);
   FakeZnx_DisableInterface(ZNX_IID_OVERLAY_V3);
   FakeZnx_DisableInterface(ZNX_IID_OVERLAY_V4);
   FakeZnx_DisableInterface(ZNX_IID_OVERLAY_V5);
   EXPECT_TRUE(other->ZNXPluginInit(FakeZnx_QueryInterface()));
   EXPECT_FALSE(other->IsInitialized());
   EXPECT_TRUE(Logged("Failed to get ZNXOverlay_ClientInterface"));
   EXPECT_TRUE(Logged("ClientInit() failed"));
}

TEST_F(RpcInstanceTest, TheDataObjectsOptionsDecideTheSideChannelItWaitsFor)
{
   struct Case {
      const char *what;
      int64_t options;
      int32_t sessionType;
      const char *request; // the side channel requested, or null when connected at once
   } const cases[] = {
       {"both side channel bits", 0x30, 1, nullptr},
       {"no side channel bits", 0x00, 1, nullptr},
       {"options unreadable", -1, 1, nullptr},
       {"tcp only", 0x20, 1, "RequestSideChannel(2, cli)"},
       {"virtual only", 0x10, 1, "RequestSideChannel(1, cli)"},
       {"virtual with TOLM", 0x50, 1, "RequestSideChannel(3, cli)"},
       {"TOLM bit outside a type 1 session", 0x50, 0, "RequestSideChannel(1, cli)"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      FakeZnx_Reset();
      FakeZnx_SetResult("GetObjectOptions", c.options);
      FakeZnx_SetSessionType(c.sessionType);
      RecordingInstance *instance = Create();
      ConnectAsPeer("ctl", "dat");
      if (c.request == nullptr) {
         EXPECT_TRUE(instance->IsReady());
         EXPECT_EQ(FakeZnx_CallCount("RequestSideChannel"), 0u);
      } else {
         EXPECT_FALSE(instance->IsReady());
         EXPECT_NE(FakeCalls().find(c.request), std::string::npos) << FakeCalls();
         // The side channel comes up: pending, then connected.
         FakeZnx_SetObjectState("dat", ZNX_OBJECT_SIDE_CHANNEL_PENDING);
         FakeZnx_Flush();
         FakeZnx_SetObjectState("dat", ZNX_OBJECT_SIDE_CHANNEL_CONNECTED);
         FakeZnx_Flush();
         EXPECT_TRUE(instance->IsReady());
      }
      manager_->ZNXPluginDestroyInstance(handle_);
      handle_ = nullptr;
      instance_.Reset();
   }
}

TEST_F(RpcInstanceTest, ADisconnectBeforeTheChannelReportedConnectedIsARejection)
{
   RecordingInstance *instance = Create();
   FakeZnx_PostChannelState(ZNX_STATE_DISCONNECTED, ZNX_STATE_DISCONNECTED);
   FakeZnx_Flush();
   EXPECT_EQ(instance->WaitUntilReadyOrRejected(5000), RPCPluginInstance::kRejected);
   EXPECT_EQ(instance->Events(), (std::vector<std::string>{"rejected"}));
   // Once connected and ready, the wait answers ready; a later object loss ends readiness.
   FakeZnx_PostConnectionState(ZNX_STATE_CONNECTED, ZNX_STATE_CONNECTED);
   ConnectAsPeer("ctl", "dat");
   EXPECT_EQ(instance->WaitUntilReadyOrRejected(5000), RPCPluginInstance::kReady);
   EXPECT_TRUE(instance->WaitUntilReady(0));
   FakeZnx_SetObjectState("dat", ZNX_OBJECT_DISCONNECTED);
   FakeZnx_Flush();
   EXPECT_FALSE(instance->IsReady());
   EXPECT_FALSE(instance->WaitUntilReady(0));
   EXPECT_EQ(FakeZnx_CallCount("DestroyObject"), 1u);
   EXPECT_EQ(instance->Events(), (std::vector<std::string>{"rejected", "ready", "not ready"}));
}

TEST_F(RpcInstanceTest, MessagesAreCountedUntilTheirReplies)
{
   RecordingInstance *instance = Create();
   void *message = nullptr;
   EXPECT_FALSE(instance->CreateMessage(&message, kRPCControlChannel));
   EXPECT_TRUE(Logged("Failed to create message (hChannel == NULL)"));
   EXPECT_FALSE(instance->InvokeMessage(reinterpret_cast<void *>(1), true, kRPCControlChannel));
   EXPECT_TRUE(Logged("Failed to send message (not ready)\n"));
   EXPECT_EQ(instance->GetPendingCount(), 0);

   ConnectAsPeer("ctl", "dat");
   uint32_t ids[3];
   for (uint32_t &id : ids) {
      EXPECT_TRUE(instance->InvokeMessage(Message(&id), true, kRPCControlChannel));
   }
   EXPECT_EQ(instance->GetPendingCount(), 3);
   EXPECT_EQ(instance->GetPendingListLength(), 3u);
   FakeZnx_PostReply(ids[0]);
   FakeZnx_PostReply(ids[1]);
   FakeZnx_Flush();
   EXPECT_EQ(instance->GetPendingCount(), 1);
   EXPECT_EQ(instance->GetPendingListLength(), 1u);
   ProxyLines::Take();
   EXPECT_FALSE(instance->WaitForPendingMessages(30));
   EXPECT_TRUE(Logged("1 message still pending\n"));
   FakeZnx_PostReply(ids[2]);
   FakeZnx_Flush();
   EXPECT_TRUE(instance->WaitForPendingMessages(0));
   EXPECT_EQ(instance->GetPendingListLength(), 0u);
   EXPECT_EQ(instance->Events(),
             (std::vector<std::string>{"ready", "done " + std::to_string(ids[0]),
                                       "done " + std::to_string(ids[1]),
                                       "done " + std::to_string(ids[2])}));
}

TEST_F(RpcInstanceTest, AnAbortEndsItsPendingEntryAndStrayRepliesRemoveNothing)
{
   RecordingInstance *instance = CreateReady();
   uint32_t first = 0;
   uint32_t second = 0;
   EXPECT_TRUE(instance->InvokeMessage(Message(&first), true, kRPCDataChannel));
   EXPECT_TRUE(instance->InvokeMessage(Message(&second), true, kRPCDataChannel));
   FakeZnx_PostAbort(first, 1, 9);
   FakeZnx_Flush();
   EXPECT_EQ(instance->GetPendingCount(), 1);
   EXPECT_EQ(instance->GetPendingListLength(), 1u) << "the aborted message is no longer listed";
   // A reply for an id never sent lowers the count but removes no entry.
   RPCPluginInstance::OnMsgDoneCallback(handle_, 99999, nullptr);
   EXPECT_EQ(instance->GetPendingCount(), 0);
   EXPECT_EQ(instance->GetPendingListLength(), 1u);
   // Then one more stray reply: the count stays at 0.
   RPCPluginInstance::OnMsgAbortCallback(handle_, 99998, 0, 0);
   EXPECT_EQ(instance->GetPendingCount(), 0);
   EXPECT_TRUE(instance->WaitForPendingMessages(0));
   FakeZnx_PostReply(second);
   FakeZnx_Flush();
   EXPECT_EQ(instance->GetPendingListLength(), 0u);
   EXPECT_EQ(instance->GetPendingCount(), 0);
   const std::vector<std::string> events = instance->Events();
   ASSERT_EQ(events.size(), 5u);
   EXPECT_EQ(events[1], "abort " + std::to_string(first) + " 1 9");
   EXPECT_EQ(events[4], "done " + std::to_string(second));
}

TEST_F(RpcInstanceTest, AFailedInvokeLeavesCountAndListAsTheyWere)
{
   RecordingInstance *instance = CreateReady();
   uint32_t id = 0;
   FakeZnx_SetResult("Invoke", 0);
   EXPECT_FALSE(instance->InvokeMessage(Message(&id), true, kRPCControlChannel));
   EXPECT_TRUE(Logged("Failed to send message (Invoke failed)"));
   EXPECT_EQ(instance->GetPendingCount(), 0);
   EXPECT_EQ(instance->GetPendingListLength(), 0u);
   EXPECT_TRUE(instance->WaitForPendingMessages(0));
}

TEST_F(RpcInstanceTest, AMessageWithoutAReplyIsPostedAndNotCounted)
{
   RecordingInstance *instance = CreateReady();
   uint32_t id = 0;
   void *message = Message(&id);
   EXPECT_TRUE(instance->InvokeMessage(message, false, kRPCControlChannel));
   EXPECT_NE(FakeCalls().find("SetOption(1, 1)"), std::string::npos) << FakeCalls();
   EXPECT_EQ(instance->GetPendingCount(), 0);
   EXPECT_EQ(instance->GetPendingListLength(), 0u);
   // Without the option the message still goes, with a warning.
   FakeZnx_SetResult("SetOption", 0);
   EXPECT_TRUE(instance->InvokeMessage(message, false, kRPCControlChannel));
   EXPECT_TRUE(Logged("Unable to set post mode for znxservice."));
   EXPECT_TRUE(instance->DestroyMessage(message));
   EXPECT_FALSE(instance->DestroyMessage(message));
   EXPECT_TRUE(Logged("Failed to destroy message (DestroyContext failed)"));
}

TEST_F(RpcInstanceTest, MessageVariantsAndOptionsNeedAReadyObject)
{
   RecordingInstance *instance = Create();
   uint32_t options = 0;
   EXPECT_FALSE(instance->GetChannelOptions(kRPCDataChannel, &options));
   EXPECT_TRUE(Logged("Failed to get channel options (hChannel == NULL)"));
   ConnectAsPeer("ctl", "dat");
   EXPECT_TRUE(instance->GetChannelOptions(kRPCDataChannel, &options));
   EXPECT_EQ(options, 0x30u);
   EXPECT_FALSE(instance->GetChannelOptions(kRPCDataChannel, nullptr));
   EXPECT_FALSE(instance->GetChannelOptions(RPCChannelType(7), &options));
   void *message = nullptr;
   EXPECT_TRUE(instance->CreateExtMessage(&message, kRPCDataChannel, 0x5));
   EXPECT_NE(FakeCalls().find("CreateContextEx(0x5)"), std::string::npos);
   EXPECT_TRUE(instance->CreateExtMessage(&message, kRPCDataChannel, 0));
   FakeZnx_SetResult("CreateContext", 0);
   EXPECT_FALSE(instance->CreateMessage(&message, kRPCDataChannel));
   EXPECT_TRUE(Logged("Failed to create message (CreateContext failed)"));
}

TEST_F(RpcInstanceTest, StreamDataModeRefusesEveryRpcOperation)
{
   RecordingInstance *instance = CreateReady();
   FakeZnx_SetResult("SwitchToStreamData", 0);
   EXPECT_EQ(instance->SwitchToStreamDataMode(), 0);
   EXPECT_TRUE(Logged("Switch to StreamData mode failed!"));
   EXPECT_FALSE(instance->IsStreamDataMode());
   FakeZnx_SetResult("SwitchToStreamData", 1);
   EXPECT_EQ(instance->SwitchToStreamDataMode(), 7);
   EXPECT_TRUE(Logged("Switch to StreamData mode Succeeded fd=7!"));
   EXPECT_NE(FakeCalls().find("SwitchToStreamData(side, " + Ptr(kChannel) + ")"),
             std::string::npos);
   ProxyLines::Take();
   const size_t calls = FakeCalls().size();
   char name[] = "obj";
   void *object = nullptr;
   const struct {
      const char *operation;
      bool result;
   } refused[] = {
       {"RPCPluginInstance::ChannelObjCreate",
        instance->ChannelObjCreate(name, manager_->GetDataObjectSink(), false, false, &object)},
       {"RPCPluginInstance::ChannelObjDestroy", instance->ChannelObjDestroy(name, &object)},
       {"RPCPluginInstance::InvokeMessage",
        instance->InvokeMessage(reinterpret_cast<void *>(1), true, kRPCControlChannel)},
       {"RPCPluginInstance::WaitUntilReady", instance->WaitUntilReady(0)},
       {"RPCPluginInstance::WaitUntilReadyOrRejected",
        instance->WaitUntilReadyOrRejected(0) != RPCPluginInstance::kReady},
       {"RPCPluginInstance::WaitForPendingMessages", instance->WaitForPendingMessages(0)},
       {"RPCPluginInstance::ChannelConnect", instance->ChannelConnect()},
       {"RPCPluginInstance::ChannelDisconnect", instance->ChannelDisconnect()},
       {"RPCPluginInstance::RegisterChannelSink", instance->RegisterChannelSink(kChannel)},
       {"RPCPluginInstance::UnregisterChannelSink", instance->UnregisterChannelSink()},
   };
   const std::vector<std::string> lines = ProxyLines::Take();
   for (const auto &r : refused) {
      SCOPED_TRACE(r.operation);
      EXPECT_FALSE(r.result);
      const std::string shortName = strrchr(r.operation, ':') + 1;
      EXPECT_TRUE(
          ProxyLines::Has(lines, "()|" + shortName + " is not supported in streamData mode\n"));
   }
   EXPECT_EQ(FakeCalls().size(), calls) << "the service was not called";
   // The host's destroy leaves the stream's channel alone as well.
   EXPECT_TRUE(manager_->ZNXPluginDestroyInstance(handle_));
   handle_ = nullptr;
   EXPECT_EQ(FakeZnx_CallCount("Disconnect"), 0u);
}

TEST_F(RpcInstanceTest, CallbacksForAnInstanceThatIsGoneOnlyLog)
{
   RecordingInstance *live = CreateReady();
   uint32_t id = 0;
   ASSERT_TRUE(live->InvokeMessage(Message(&id), true, kRPCControlChannel));
   // A second instance that goes away again.
   void *goneHandle = nullptr;
   ASSERT_TRUE(manager_->ZNXPluginCreateInstance(kChannel, &goneHandle));
   FakeZnx_Flush();
   ASSERT_TRUE(manager_->ZNXPluginDestroyInstance(goneHandle));
   FakeZnx_Flush();
   ASSERT_FALSE(RPCPluginInstance::Find(reinterpret_cast<UserDataHandle>(goneHandle)));
   ProxyLines::Take();
   for (void *handle :
        {goneHandle, reinterpret_cast<void *>(0xbad), static_cast<void *>(nullptr)}) {
      FakeZnx_PostStale(handle, int32_t(id), 0);
   }
   FakeZnx_Flush();
   const std::vector<std::string> lines = ProxyLines::Take();
   for (const char *function :
        {"OnConnectionStateChanged", "OnChannelStateChanged", "OnPeerChannelObjectCreated",
         "OnChannelControlObjectStateChanged", "OnChannelDataObjectStateChanged",
         "OnControlMsgInvoke", "OnDataMsgInvoke", "OnMsgDone", "OnMsgAbort"}) {
      EXPECT_TRUE(ProxyLines::Has(lines, std::string("RPCPluginInstance::") + function +
                                             "()|RPCPlugin " + Handle(goneHandle) + " not found"))
          << function;
   }
   // The live instance saw none of it.
   EXPECT_TRUE(live->IsReady());
   EXPECT_EQ(live->GetPendingCount(), 1);
   EXPECT_EQ(live->Events(), (std::vector<std::string>{"ready"}));
}

TEST_F(RpcInstanceTest, APeersCallArrivesAtTheInvokeHook)
{
   RecordingInstance *instance = CreateReady();
   void *const message = reinterpret_cast<void *>(0x3e55);
   FakeZnx_PostInvoke("ctl", message);
   FakeZnx_PostInvoke("dat", message);
   FakeZnx_Flush();
   EXPECT_EQ(instance->Events(), (std::vector<std::string>{"ready", "invoke " + Handle(message),
                                                           "invoke " + Handle(message)}));
}

// The service announces peers on its own thread while the instance's caller asks about them.
TEST_F(RpcInstanceTest, PeersAnnouncedOnTheServiceThreadWhileTheCallerAsks)
{
   RecordingInstance *instance = CreateReady();
   FakeZnx_SetResult("OpenMsgChannel", 1);
   void *const handle = instance->OpenMsgChannel("mc");
   ASSERT_NE(handle, nullptr);
   FakeZnx_PostMsgChannelOpened(handle, reinterpret_cast<void *>(0xc1));
   constexpr uintptr_t kPeers = 200;
   for (uintptr_t i = 1; i <= kPeers; i++) {
      FakeZnx_PostPeerMsgChannel(handle, reinterpret_cast<void *>(0xe000 + i));
   }
   ZNXService_MsgChannelInfo info{};
   for (uintptr_t i = 1; i <= kPeers; i++) {
      instance->GetMsgChannelInfo(reinterpret_cast<void *>(0xe000 + i), &info);
      instance->IsMsgChannelOpened(handle);
      EXPECT_LE(instance->GetPeerMsgChannels().size(), kPeers);
   }
   FakeZnx_Flush();
   const std::vector<ZnxMsgChannelID> peers = instance->GetPeerMsgChannels();
   ASSERT_EQ(peers.size(), kPeers);
   for (uintptr_t i = 1; i <= kPeers; i++) {
      EXPECT_EQ(peers[i - 1], reinterpret_cast<void *>(0xe000 + i));
   }
   EXPECT_TRUE(instance->CloseMsgChannel(handle));
}

TEST_F(RpcInstanceTest, MessageChannelsOpenThroughTheServiceAndCloseWithTheOpenersReference)
{
   RecordingInstance *instance = CreateReady();
   FakeZnx_SetResult("OpenMsgChannel", 0);
   EXPECT_EQ(instance->OpenMsgChannel("refused"), nullptr);
   EXPECT_TRUE(Logged("OpenMsgChannel failed."));
   FakeZnx_SetResult("OpenMsgChannel", 1);
   void *const handle = instance->OpenMsgChannel("mc");
   ASSERT_NE(handle, nullptr);
   EXPECT_NE(FakeCalls().find("OpenMsgChannel(" + Ptr(handle) + ", (nil), mc)"), std::string::npos)
       << FakeCalls();
   EXPECT_FALSE(instance->IsMsgChannelOpened(handle));
   ZNXService_MsgChannelInfo info{};
   EXPECT_FALSE(instance->GetMsgChannelInfo(handle, &info));
   EXPECT_TRUE(Logged("Please wait for OnMsgChannelReady.\n"));

   void *const channel = reinterpret_cast<void *>(0xc1);
   FakeZnx_PostMsgChannelOpened(handle, channel);
   void *const peer = reinterpret_cast<void *>(0xe1);
   FakeZnx_PostPeerMsgChannel(handle, peer);
   FakeZnx_Flush();
   EXPECT_TRUE(instance->IsMsgChannelOpened(handle));
   EXPECT_EQ(instance->Events().back(), "opened " + Handle(handle) + " mc");
   EXPECT_EQ(instance->GetPeerMsgChannels(), std::vector<ZnxMsgChannelID>{peer});
   EXPECT_TRUE(instance->GetMsgChannelInfo(handle, &info));
   EXPECT_TRUE(instance->GetMsgChannelInfo(peer, &info));
   EXPECT_TRUE(instance->SendMsgChannelMessage(handle, 1, 2, 3));
   std::string calls = FakeCalls();
   for (const std::string &call : {"GetMsgChannelInfo((nil), " + Ptr(channel) + ")",
                                   "GetMsgChannelInfo((nil), " + Ptr(peer) + ")",
                                   "SendMsgChannelMessage(" + Ptr(channel) + ", 1, 2, 3)"}) {
      EXPECT_NE(calls.find(call), std::string::npos) << call << " in\n" << calls;
   }
   EXPECT_TRUE(instance->CloseMsgChannel(handle));
   EXPECT_NE(FakeCalls().find("CloseMsgChannel(" + Ptr(channel) + ")"), std::string::npos);
   // Gone with the opener's reference.
   EXPECT_FALSE(MsgChannelId::Find(reinterpret_cast<UserDataHandle>(handle)));
   EXPECT_FALSE(instance->IsMsgChannelOpened(handle));
   EXPECT_FALSE(instance->SendMsgChannelMessage(handle, 1, 2, 3));
   EXPECT_FALSE(instance->CloseMsgChannel(handle));
   // A late open callback for it finds nothing.
   EXPECT_EQ(ZnxOnMsgChannelOpened(handle, channel), 0);
}

TEST_F(RpcInstanceTest, UniqueIdSizesFromTheServiceAreCapped)
{
   RecordingInstance *instance = Create();
   struct Case {
      int32_t reported;
      int expected;
   } const cases[] = {{4, 4}, {0, 0}, {-5, 0}, {65536, 65536}, {65537, 65536}, {1 << 30, 65536}};
   for (const Case &c : cases) {
      FakeZnx_SetSerializedId(c.reported, "id-1", 4);
      EXPECT_EQ(instance->GetUniqueSerializedIdSize(), c.expected) << c.reported;
   }
   char buffer[8];
   // An id that fills the buffer without its NUL is logged up to the buffer's end.
   FakeZnx_SetSerializedId(4, "abcd", 4);
   memset(buffer, 'x', sizeof buffer);
   ProxyLines::Take();
   EXPECT_TRUE(instance->GetUniqueSerializedId(4, buffer));
   EXPECT_TRUE(Logged("id[abcd]."));
   for (int size : {0, -1, 65537}) {
      EXPECT_FALSE(instance->GetUniqueSerializedId(size, buffer)) << size;
   }
   EXPECT_FALSE(instance->GetUniqueSerializedId(4, nullptr));
   EXPECT_TRUE(instance->IsUniqueSerializedIdOwner("abcd"));
   EXPECT_TRUE(Logged("[abcd] match "));
   EXPECT_FALSE(instance->IsUniqueSerializedIdOwner("other"));
   EXPECT_TRUE(Logged("[other] does not match "));
}

TEST_F(RpcInstanceTest, WithoutTheServerInterfaceItsOperationsReportTheApiMissing)
{
   RCPtr<ClientManager> bare(new ClientManager);
   FakeZnx_DisableInterface(ZNX_IID_SERVER);
   ASSERT_TRUE(bare->ZNXPluginInit(FakeZnx_QueryInterface()));
   RCPtr<RPCPluginInstance> instance(new RPCPluginInstance(bare.Get(), kRefCounted));
   char buffer[8];
   ProxyLines::Take();
   EXPECT_EQ(instance->GetUniqueSerializedIdSize(), 0);
   EXPECT_FALSE(instance->GetUniqueSerializedId(8, buffer));
   EXPECT_FALSE(instance->IsUniqueSerializedIdOwner("x"));
   EXPECT_EQ(instance->OpenMsgChannel("mc"), nullptr);
   EXPECT_FALSE(bare->StartServer(nullptr));
   const std::vector<std::string> lines = ProxyLines::Take();
   for (const char *text : {"GetUniqueSerializedIdSize API is not available.",
                            "GetUniqueSerializedId API is not available.",
                            "IsUniqueSerializedIdOwner API is not available.",
                            "Must called from multi-server mode."}) {
      EXPECT_TRUE(ProxyLines::Has(lines, text)) << text;
   }
   bare->ZNXPluginExit();
}

} // namespace
