// The RPC manager's server road against the fake channel plug-in service at its fixed path (a
// private mount namespace; needs root, else nothing runs): each input is a program of single and
// multi-server inits and exits of any session and instance, slots of the fake made to fail, the
// service's server callbacks (connected, disconnected, instance created and destroyed, and stale
// ones) for a handful of server ids, server starts and stops. Checked after every step: an init
// that fails leaves nothing started and no session, a second init is refused, an exit with
// another instance changes nothing, a successful exit ends the server; in multi-server mode an
// instance exists for a server exactly while the service says so, and none is left, nor a server
// that names this manager, once the manager has exited; everything made is freed.

#include "RPCManager.h"
#include "RPCPluginInstance.h"
#include "fakeZnxControl.h"
#include "fakeZnxInstall.h"
#include "fuzzInput.h"
#include "rpcFuzzLog.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>

namespace {

ZnxServerID Server(uint8_t pick)
{
   return reinterpret_cast<ZnxServerID>(uintptr_t(0x5e0 + pick % 4));
}

const char *const kSlots[] = {"ServerInit",   "RegisterServerNotifySink",
                              "CreateObject", "RegisterChannelNotifySink",
                              "StartServer",  "ServerExit"};

enum class Mode { kNone, kSingle, kMulti };

struct Run {
   RCPtr<RPCManager> manager = new RPCManager("srv", "ctl", "dat", "side", kRefCounted);
   RCPtr<RPCPluginInstance> instance = new RPCPluginInstance(manager.Get(), kRefCounted);
   RCPtr<RPCPluginInstance> other = new RPCPluginInstance(manager.Get(), kRefCounted);
   Mode mode = Mode::kNone;
   int32_t session = -1;
   bool sessionKnown = true;        // a failed init may leave its session id stored
   std::set<ZnxServerID> instances; // made for a server by the service's callback
   std::set<ZnxServerID> mapped;    // servers the service said are connected to this manager

   void CheckState() const
   {
      FUZZ_CHECK(manager->IsInitialized() == (mode != Mode::kNone));
      if (mode == Mode::kNone) {
         FUZZ_CHECK(!manager->IsServerStarted() &&
                    (!sessionKnown || manager->GetSessionId() == -1));
      } else {
         FUZZ_CHECK(manager->GetSessionId() == session);
      }
      for (uint8_t i = 0; i < 4; i++) {
         const ZnxServerID s = Server(i);
         const bool expected = mapped.count(s) != 0 && instances.count(s) != 0;
         FUZZ_CHECK(RPCManager::GetInstanceByServerId(s).IsNull() == !expected);
      }
   }
   void Exited()
   {
      mode = Mode::kNone;
      sessionKnown = true;
      instances.clear();
      // No server may still name a manager that has left multi-server mode.
      for (uint8_t i = 0; i < 4; i++) {
         FUZZ_CHECK(RPCManager::GetRPCManagerByServerId(Server(i)).Get() != manager.Get());
      }
      mapped.clear();
   }
   void InitFailed() { sessionKnown = false; }
};

void Step(Run &run, FuzzInput &in)
{
   const uint8_t op = in.Byte();
   const uint8_t arg = in.Byte();
   switch (op % 12) {
   case 0:
   case 1: {
      // Single-server init of this process's session, a given one, or low privilege.
      const bool was = run.mode != Mode::kNone;
      bool ok;
      int32_t session = int32_t(getpgid(getpid()));
      if (arg % 3 == 0) {
         session = arg;
         ok = run.manager->ServerInitForSession(uint32_t(session), run.instance.Get(), 0);
      } else {
         ok = run.manager->ServerInit(run.instance.Get(), 0, arg % 3 == 2);
      }
      FUZZ_CHECK(!(was && ok));
      if (ok) {
         run.mode = Mode::kSingle;
         run.session = session;
      } else if (!was) {
         run.InitFailed();
      }
      break;
   }
   case 2: {
      const bool was = run.mode != Mode::kNone;
      const bool ok = run.manager->MultiServerInit(arg);
      FUZZ_CHECK(!(was && ok));
      if (ok) {
         run.mode = Mode::kMulti;
         run.session = arg;
      } else if (!was) {
         run.InitFailed();
      }
      break;
   }
   case 3: {
      // Exit with the instance of the init or another one.
      RPCPluginInstance *with = arg % 4 == 0 ? run.other.Get() : run.instance.Get();
      const bool single = run.mode == Mode::kSingle;
      if (arg % 2 == 0) {
         run.manager->ServerExit(with);
      } else {
         run.manager->ServerExitForSession(uint32_t(run.session), with, arg % 8 == 1);
      }
      if (single && with == run.instance.Get()) {
         run.Exited();
      }
      break;
   }
   case 4:
      if (run.mode == Mode::kMulti) {
         run.manager->MultiServerExit(uint32_t(run.session), nullptr);
         run.Exited();
      }
      break;
   case 5:
      FakeZnx_SetResult(kSlots[arg % 6], arg / 6 % 2);
      break;
   case 6:
      FakeZnx_ClearResult(kSlots[arg % 6]);
      break;
   case 7:
      // The server sink is there in multi-server mode only.
      FakeZnx_PostServerConnected(arg % 5 - 1, Server(arg >> 4));
      if (run.mode == Mode::kMulti) {
         run.mapped.insert(Server(arg >> 4));
      }
      break;
   case 8:
      FakeZnx_PostServerDisconnected(Server(arg)); // the server stays known until its instance goes
      break;
   case 9:
      FakeZnx_PostInstanceCreated(Server(arg));
      if (run.mode == Mode::kMulti) {
         run.instances.insert(Server(arg));
      }
      break;
   case 10:
      FakeZnx_PostInstanceDestroyed(Server(arg));
      if (run.instances.erase(Server(arg)) != 0) {
         run.mapped.erase(Server(arg)); // the manager forgets the server with its instance
      }
      break;
   default:
      switch (arg % 4) {
      case 0:
         run.manager->StartServer(Server(arg >> 2));
         break;
      case 1:
         run.manager->StopServer(Server(arg >> 2));
         break;
      case 2:
         run.manager->StopAllServers(Server(arg >> 2));
         break;
      default:
         FakeZnx_PostStale(reinterpret_cast<void *>(uintptr_t(0xbad0 + arg)), arg, arg >> 1);
         break;
      }
      break;
   }
   FakeZnx_Flush();
   run.CheckState();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool installed = [] {
      std::string why;
      return geteuid() == 0 && InstallFakeService(&why);
   }();
   if (!installed) {
      return 0;
   }
   rpcFuzz::StartLogging();
   FakeZnx_Reset();
   FakeZnx_SetRecording(0);
   FuzzInput in(data, size);
   {
      Run run;
      for (int steps = 0; in.More() && steps < 64; steps++) {
         Step(run, in);
      }
      FakeZnx_ClearResult("ServerExit");
      FakeZnx_ClearResult("RegisterServerNotifySink");
      if (run.mode == Mode::kSingle) {
         FUZZ_CHECK(run.manager->ServerExit(run.instance.Get()));
      } else if (run.mode == Mode::kMulti) {
         run.manager->MultiServerExit(uint32_t(run.session), nullptr);
      }
      run.Exited();
      FakeZnx_Flush();
   }
   FakeZnx_Reset();
   return 0;
}
