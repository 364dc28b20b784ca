// The RPC manager driven by arbitrary input through a fake channel plug-in service (linked in,
// reached on the client road): each input is a program of service callbacks with arbitrary
// handles, ids and states, sends, replies and aborts, unique-id sizes, message parameter and
// return-value indexes, message channels, the plug-in argument query with sizes from a harness
// table, and the name functions over any int. Checked for every input: callbacks for handles that
// are gone touch nothing, the pending count never goes below 0 and the list never outgrows the
// sends, sizes from the service stay within their caps, every name is a short NUL-ended text,
// and everything made is freed.

#include "FlarnUtils.h"
#include "Logger.h"
#include "LoggerManager.h"
#include "MsgChannel.h"
#include "ProxyWriter.h"
#include "RPCManager.h"
#include "RPCPluginInstance.h"
#include "ZNXServiceCommand.h"
#include "fakeZnxControl.h"
#include "klcNames.h"
#include "rpcFuzzLog.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Calls abort directly, so a broken rule ends the process as a crash the fuzzer records, in builds
// with NDEBUG as well.
void Check(bool condition)
{
   if (!condition) {
      abort();
   }
}

// Decodes the input as a stream of choices. Byte gives 0 once the data is used up, so a step begun
// on the last byte still finishes, with zeros for its remaining choices.
class Input {
 public:
   Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
   bool More() const { return at_ < size_; }
   uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
   int32_t Int()
   {
      // Most significant byte first: bytes 00 00 01 02 give 258. If only a single 01 is left, the
      // zeros follow it and the value is 0x01000000. Building in unsigned keeps the shifts clear
      // of signed overflow.
      uint32_t v = 0;
      for (int i = 0; i < 4; i++) {
         v = v << 8 | Byte();
      }
      return int32_t(v);
   }
   std::string Text(size_t most)
   {
      // One byte modulo most + 1 picks the wanted length: Text(20) with byte 25 asks for 4
      // characters. A single byte also means that Text(300) never asks for more than 255.
      const size_t n = std::min<size_t>(Byte() % (most + 1), size_ - at_);
      std::string text(reinterpret_cast<const char *>(data_ + at_), n);
      at_ += n;
      return text;
   }

 private:
   const uint8_t *data_;
   size_t size_;
   size_t at_ = 0;
};

// The first three are the object names the entry point gives the manager; "other" is one it was
// not given. Users index this with % 4 or & 3, so a change in length must be matched there.
const char *const kObjectNames[] = {"ctl", "dat", "side", "other"};

// A GetInfo whose answers come from the input.
struct Harness {
   // The answers are static because GetInfo goes into the table as a plain function pointer and
   // has no object to read them from. PluginArgs sets all three before each query.
   static uint32_t size;
   static KlcStatus sizeStatus;
   static KlcStatus valueStatus;
   static KlcStatus GetInfo(uint32_t, uint32_t, const void *, uint32_t, void *output,
                            uint32_t *length)
   {
      // A null output is the question for the size; a second call with a buffer asks for the
      // value.
      if (output == nullptr) {
         *length = size;
         return sizeStatus;
      }
      // Fills the whole length and adds no NUL, so the code under test has to end the text itself.
      memset(output, 'a', *length);
      return valueStatus;
   }
};
uint32_t Harness::size = 0;
KlcStatus Harness::sizeStatus = 0;
KlcStatus Harness::valueStatus = 0;

struct Run {
   RCPtr<RPCManager> manager;
   // Handles made and not yet destroyed. Destroying one moves it to gone, from where Handle can
   // still offer it to callbacks.
   std::vector<void *> live;
   std::vector<void *> gone;
   // Entries are never taken out, so a message may be picked again after it was sent or after its
   // instance was destroyed.
   std::vector<void *> messages;
   std::vector<void *> channels;
   // Successful sends that asked for a reply, summed over all instances and never lowered. It is
   // therefore an upper bound for any one instance's pending list, not the exact length.
   size_t expectingReply = 0;

   RCPtr<RPCPluginInstance> Instance(uint8_t pick)
   {
      // With nothing live the result is an empty reference, which makes the callers' if skip the
      // step; it also avoids a modulo by zero.
      if (live.empty()) {
         return RCPtr<RPCPluginInstance>();
      }
      return RPCPluginInstance::Find(reinterpret_cast<UserDataHandle>(live[pick % live.size()]));
   }
   // A live handle, a gone one, one next to them, or any value.
   void *Handle(Input &in)
   {
      // The choice modulo 4 selects live, gone, neighbour or arbitrary. If the chosen list is
      // empty, control falls to the last return: a choice of 1 with nothing gone yet reads four
      // more bytes and yields an arbitrary 32-bit value.
      const uint8_t how = in.Byte();
      const std::vector<void *> &from = how % 4 == 0 ? live : gone;
      if (how % 4 < 2 && !from.empty()) {
         return from[in.Byte() % from.size()];
      }
      // The signed byte moves the first live handle by -128 to 127: 0xFF gives the address just
      // below it, and 0 gives the live handle itself.
      if (how % 4 == 2 && !live.empty()) {
         return static_cast<char *>(live[0]) + int8_t(in.Byte());
      }
      return reinterpret_cast<void *>(uintptr_t(uint32_t(in.Int())));
   }
   void CheckCounts()
   {
      // Every handle in live must still resolve, whatever the step did, so a callback for a wrong
      // handle that removed an instance shows up here.
      for (void *handle : live) {
         RCPtr<RPCPluginInstance> instance =
             RPCPluginInstance::Find(reinterpret_cast<UserDataHandle>(handle));
         Check(!instance.IsNull());
         Check(instance->GetPendingCount() >= 0);
         Check(instance->GetPendingListLength() <= expectingReply);
      }
   }
};

void Names(Input &in)
{
   // One value goes to every name function, so values outside each enumeration, negative ones
   // included, must still give a bounded text.
   const int value = in.Int();
   for (const char *name :
        {KlcStatusToString(value), KlcConnStateToString(value), KlcCloseReasonToString(value),
         KlcCloseTypeToString(value), KlcRejectReasonToString(value), KlcChanStateToString(value),
         KlcEventToString(value), KlcConnectEventToString(value), FlarnUtils::StatusName(value),
         FlarnUtils::CloseReasonName(value), FlarnUtils::SessionStateName(value),
         FlarnUtils::ListenerStateName(value), FlarnUtils::ChannelStateName(value),
         FlarnUtils::TrafficClassName(value), FlarnUtils::EndpointRoleName(value),
         FlarnUtils::PlacementName(value)}) {
      Check(name != nullptr && strlen(name) < 64);
   }
   for (const std::string &name :
        {RPCPluginInstance::StateName(value), RPCPluginInstance::ObjectStateName(value),
         RPCPluginInstance::ChannelTypeName(value), RPCManager::SessionTypeName(value)}) {
      Check(name.size() < 64);
   }
   Check(strlen(KlcChannelFlagsToString(value)) < 400);
   const uint32_t data[2] = {uint32_t(in.Int()), uint32_t(in.Int())};
   LogKlcChannelEvent("void F()", in.Byte() % 2, value, in.Byte() % 12, data);
   struct {
      char name[32];
      uint32_t capability;
   } open;
   // Setting the low bit makes every byte nonzero (0 becomes 1), so the 32-byte name holds no NUL
   // and the logger must limit its own read. Otherwise it would run on into capability.
   for (char &c : open.name) {
      c = char(in.Byte() | 1);
   }
   open.capability = uint32_t(value);
   LogKlcConnectEvent("void G()", value, in.Byte() % 3, &open);
}

void PluginArgs(Input &in)
{
   KlcIntf table{};
   table.size = sizeof table;
   table.versionMajor = 1;
   table.versionMinor = uint16_t(in.Byte() % 6);
   table.GetInfo = Harness::GetInfo;
   Harness::size = uint32_t(in.Int());
   // Two thirds of the byte values give status 0, so most queries get past this stage; the two
   // statuses are chosen separately, so either call can fail alone.
   Harness::sizeStatus = in.Byte() % 3 == 0 ? KlcStatus(in.Byte()) : 0;
   Harness::valueStatus = in.Byte() % 3 == 0 ? KlcStatus(in.Byte()) : 0;
   char *args = FlarnUtils::GetZnxPluginArgs(&table);
   if (args != nullptr) {
      // A null result is accepted for any size. A non-null one must hold exactly the promised
      // number of 'a' characters and lie within 64 KiB, so a size such as 0xFFFFFFFF has to be
      // refused.
      Check(Harness::size <= 64 * 1024 && strlen(args) == Harness::size);
      // The returned text belongs to the caller and is released with free.
      free(args);
   }
}

void Command(Run &run, Input &in)
{
   if (run.messages.empty()) {
      return;
   }
   void *message = run.messages[in.Byte() % run.messages.size()];
   ZNXServiceCommand command(run.manager->GetChannelContextInterface(),
                             run.manager->GetVariantInterface(), message);
   for (int n = in.Byte() % 4; n > 0; n--) {
      switch (in.Byte() % 4) {
      case 0:
         command.AddParam(in.Int());
         break;
      case 1:
         command.AddNamedParam(int64_t(in.Int()), in.Text(300));
         break;
      case 2:
         command.AppendReturnVal(in.Text(20).c_str());
         break;
      default:
         command.AddParam(double(in.Int()));
         break;
      }
   }
   // For a quarter of the byte values the service reports an arbitrary parameter count, which can
   // be negative or far above what was added.
   if (in.Byte() % 4 == 0) {
      FakeZnx_SetResult("ParamCount", in.Int());
   }
   ZNX_RPC_VARIANT value{};
   std::string name;
   const int index = in.Int();
   const bool got = command.GetParam(index, &value);
   // Success is allowed only for an index inside the reported count. With a count of -5 no index
   // qualifies, so GetParam must fail. The forced count has to stay in place until this comparison
   // is done.
   Check(!got || (index >= 0 && index < command.GetParamCount()));
   command.GetNamedParam(index, name, &value);
   // Tested whether or not the lookup succeeded, so a failed call may not leave an overlong name
   // either.
   Check(name.size() <= 256);
   const bool gotReturn = command.GetReturnVal(index, &value);
   Check(!gotReturn || (index >= 0 && index < command.GetReturnValCount()));
   // Removes the forced count so that it does not carry over into later steps.
   FakeZnx_ClearResult("ParamCount");
}

void Step(Run &run, Input &in)
{
   switch (in.Byte() % 18) {
   case 0: {
      // Gives states -1 to 2, set before the creation so that a new instance can meet each of
      // them.
      FakeZnx_SetConnectionState(in.Byte() % 4 - 1);
      void *handle = nullptr;
      if (run.live.size() < 4 &&
          run.manager->ZNXPluginCreateInstance(reinterpret_cast<void *>(0xc4a), &handle)) {
         run.live.push_back(handle);
      }
      break;
   }
   case 1:
      if (!run.live.empty()) {
         const size_t i = in.Byte() % run.live.size();
         run.manager->ZNXPluginDestroyInstance(run.live[i]);
         // The handle is saved before the erase, which shifts later elements into position i.
         run.gone.push_back(run.live[i]);
         run.live.erase(run.live.begin() + long(i));
      }
      break;
   case 2:
      FakeZnx_PostConnectionState(in.Byte() % 5 - 1, in.Byte() % 5 - 1);
      break;
   case 3:
      FakeZnx_PostChannelState(in.Byte() % 5 - 1, in.Byte() % 5 - 1);
      break;
   case 4:
      FakeZnx_PostPeerObject(kObjectNames[in.Byte() % 4]);
      break;
   case 5:
      FakeZnx_SetObjectState(kObjectNames[in.Byte() % 4], in.Byte() % 9 - 1);
      break;
   case 6:
      if (RCPtr<RPCPluginInstance> instance = run.Instance(in.Byte())) {
         void *message = nullptr;
         const RPCChannelType type = RPCChannelType(in.Byte() % 3);
         if (instance->CreateExtMessage(&message, type, in.Byte() % 2)) {
            // Stored before the send, so a message whose send fails remains available to Command.
            run.messages.push_back(message);
            const bool reply = in.Byte() % 2 != 0;
            if (instance->InvokeMessage(message, reply, type) && reply) {
               run.expectingReply++;
            }
         }
      }
      break;
   case 7:
      // Reaches back up to seven ids: with 10 as the last id and byte 3, the reply is for 7.
      // Nothing marks an id as used, so one command may be answered twice, or both answered and
      // aborted.
      FakeZnx_PostReply(FakeZnx_LastCommandId() - in.Byte() % 8);
      break;
   case 8:
      FakeZnx_PostAbort(FakeZnx_LastCommandId() - in.Byte() % 8, in.Int(), uint32_t(in.Int()));
      break;
   case 9: {
      // These cases call the static callbacks directly instead of posting through the fake, so the
      // handle, states and ids can be ones the service never issued.
      void *handle = run.Handle(in);
      const int32_t a = in.Int();
      const int32_t b = in.Int();
      switch (in.Byte() % 8) {
      case 0:
         RPCPluginInstance::OnConnectionStateChanged(handle, a, b, nullptr);
         break;
      case 1:
         RPCPluginInstance::OnChannelStateChanged(handle, a, b, nullptr);
         break;
      case 2:
         // The mask keeps the index within 0 to 3 for negative values too: -1 & 3 is 3, while -1 %
         // 4 would be -1.
         RPCPluginInstance::OnPeerChannelObjectCreated(handle, kObjectNames[a & 3], nullptr);
         break;
      case 3:
         RPCPluginInstance::OnChannelControlObjectStateChanged(handle, nullptr);
         break;
      case 4:
         RPCPluginInstance::OnChannelDataObjectStateChanged(handle, nullptr);
         break;
      case 5:
         RPCPluginInstance::OnMsgDoneCallback(handle, uint32_t(a), nullptr);
         break;
      case 6:
         RPCPluginInstance::OnMsgAbortCallback(handle, uint32_t(a), b, 0);
         break;
      default:
         ZnxOnPeerMsgChannel(handle, uint32_t(a), reinterpret_cast<void *>(uintptr_t(b)), 0, 0);
         break;
      }
      break;
   }
   case 10:
      if (RCPtr<RPCPluginInstance> instance = run.Instance(in.Byte())) {
         const std::string id = in.Text(40);
         // The size given to the fake is independent of the text's real length, so the two can
         // disagree.
         FakeZnx_SetSerializedId(in.Int(), id.data(), id.size());
         const int size = instance->GetUniqueSerializedIdSize();
         // Must precede the allocation, where a negative size would turn into a huge size_t.
         Check(size >= 0 && size <= 64 * 1024);
         std::vector<char> buffer(size_t(size) + 1, 'x');
         instance->GetUniqueSerializedId(size, buffer.data());
         // The extra last byte always ends the text, even if nothing was written into the buffer.
         // For size 0 the buffer is one byte and the owner query sees an empty string.
         buffer.back() = '\0';
         instance->IsUniqueSerializedIdOwner(buffer.data());
      }
      break;
   case 11:
      Command(run, in);
      break;
   case 12:
      Names(in);
      break;
   case 13:
      PluginArgs(in);
      break;
   case 14:
      if (RCPtr<RPCPluginInstance> instance = run.Instance(in.Byte())) {
         if (in.Byte() % 4 == 0) {
            instance->SwitchToStreamDataMode();
         }
         instance->WaitForPendingMessages(0);
         instance->WaitUntilReadyOrRejected(0);
         uint32_t options = 0;
         instance->GetChannelOptions(RPCChannelType(in.Byte() % 2), &options);
      }
      break;
   case 15:
      if (RCPtr<RPCPluginInstance> instance = run.Instance(in.Byte())) {
         const uint8_t what = in.Byte();
         // Opens a channel for choice 0 or when none exists, so the inner switch below handles
         // only 1, 2 and 3 and the modulo never divides by zero.
         if (what % 4 == 0 || run.channels.empty()) {
            if (void *channel = instance->OpenMsgChannel(in.Text(70).c_str())) {
               run.channels.push_back(channel);
            }
            break;
         }
         const size_t i = in.Byte() % run.channels.size();
         void *channel = run.channels[i];
         ZNXService_MsgChannelInfo info{};
         switch (what % 4) {
         case 1:
            FakeZnx_PostMsgChannelOpened(channel, reinterpret_cast<void *>(uintptr_t(in.Int())));
            break;
         case 2:
            FakeZnx_PostPeerMsgChannel(channel, reinterpret_cast<void *>(uintptr_t(in.Int())));
            // The channel list is shared by all instances, so the instance picked here may not be
            // the one that opened this channel.
            instance->GetMsgChannelInfo(channel, &info);
            instance->SendMsgChannelMessage(channel, 1, 2, 3);
            break;
         default:
            RCPtr<MsgChannelId> id = MsgChannelId::Find(reinterpret_cast<UserDataHandle>(channel));
            // Closing goes through the channel's recorded owner, not the picked instance. If there
            // is no owner, the entry stays in the list for the entry point to release.
            if (id && id->GetOwner()) {
               id->GetOwner()->CloseMsgChannel(channel);
               run.channels.erase(run.channels.begin() + long(i));
            }
            break;
         }
      }
      break;
   case 16:
      FakeZnx_PostStale(run.Handle(in), in.Int(), in.Int());
      break;
   default:
      // No step clears this result, so a forced one can affect later sends and creations until
      // another step sets it again.
      FakeZnx_SetResult(in.Byte() % 2 ? "Invoke" : "CreateObject", in.Byte() % 2);
      break;
   }
   // Flushing first means the counts are checked after the callbacks this step posted, not while
   // they are still waiting.
   FakeZnx_Flush();
   run.CheckCounts();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   rpcFuzz::StartLogging();
   FakeZnx_Reset();
   Input in(data, size);
   {
      // The inner scope destroys Run, and with it the manager reference, before the final reset of
      // the fake.
      Run run;
      run.manager = new RPCManager("fuzz", "ctl", "dat", "side", kRefCounted);
      run.manager->ZNXPluginInit(FakeZnx_QueryInterface());
      // Every step reads at least one byte, so the input bounds the loop; the cap of 200 limits
      // the time spent on long inputs.
      for (int steps = 0; in.More() && steps < 200; steps++) {
         Step(run, in);
      }
      // Channels still open go with their opener's reference; then the instances, the plug-in.
      for (void *channel : run.channels) {
         RCPtr<MsgChannelId> id = MsgChannelId::Find(reinterpret_cast<UserDataHandle>(channel));
         if (id && id->GetOwner()) {
            id->GetOwner()->CloseMsgChannel(channel);
         } else if (id) {
            id->Release();
         }
      }
      for (void *handle : run.live) {
         run.manager->ZNXPluginDestroyInstance(handle);
      }
      FakeZnx_Flush();
      for (void *handle : run.live) {
         // The list is not emptied by the loop above, so it still names the handles just
         // destroyed, and none may resolve now.
         Check(!RPCPluginInstance::Find(reinterpret_cast<UserDataHandle>(handle)));
      }
      run.manager->ZNXPluginExit();
   }
   FakeZnx_Reset();
   return 0;
}
