// Encoder events from queueing to handling on the poll thread, with 1 and 40 connections, beside
// a bare Poll_Callback round trip on the same loop (goal: under 2x); and how long host calls hold
// the "vncConnectionMgr" lock with a full table.

#include "fakeServerOS.h"

#include "vlkPoll.h"
#include "vncConnectionManager.h"
#include "vncConnectionManagerInt.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

void NoEvent(VNCConnectionManagerHostEvent *event)
{
   free(event);
}

struct Manager {
   explicit Manager(int connections)
   {
      Poll_InitDefault();
      FakeScreenState::get().reset(64, 48);
      VNCConnectionManagerSetServerOSInit(FakeScreenState::init);
      cmgr.desktopName = "bench";
      dynamic.maxFPS = 30;
      VNCConnectionManager_Init(NoEvent, nullptr, &cmgr, &server, &dynamic);
      for (int i = 0; i < connections; i++) {
         std::string vAuth = "bench" + std::to_string(i);
         ids.push_back(VNCConnectionManager_CreateConnection(vAuth.c_str(), nullptr, 0, nullptr, 0,
                                                             nullptr, 0));
      }
      drain();
   }
   ~Manager()
   {
      for (uint64_t id : ids) {
         VNCConnectionManager_DestroyConnection(id, nullptr);
      }
      drain();
      VNCConnectionManager_Exit();
      drain();
      VNCConnectionManagerSetServerOSInit(nullptr);
      Poll_Exit();
   }
   static void drain()
   {
      for (int i = 0; i < 4; i++) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
      }
   }
   VNCConnectionManagerConfig cmgr{};
   VNCServerConfig server{};
   VNCHostDynamicConfig dynamic{};
   std::vector<uint64_t> ids;
};

bool gHandled;

void Handled(void *)
{
   gHandled = true;
}

void RunUntilHandled(const VNCEncodeEvent *event)
{
   while (VNCConnectionManagerGet()->generalHead == event) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
   }
}

void BM_EncoderEvent(benchmark::State &state)
{
   Manager m(static_cast<int>(state.range(0)));
   size_t i = 0;
   for (auto _ : state) {
      auto *event = static_cast<VNCEncodeEvent *>(calloc(1, sizeof(VNCEncodeEvent)));
      event->cnx = m.ids[i++ % m.ids.size()];
      event->type = VNC_ENCODE_EVENT_UNMAP_FRAME;
      VNCConnectionManagerQueueEncoderEvent(event);
      RunUntilHandled(event);
   }
}
BENCHMARK(BM_EncoderEvent)->Arg(1)->Arg(40);

void BM_PollCallbackRoundTrip(benchmark::State &state)
{
   Manager m(1);
   for (auto _ : state) {
      gHandled = false;
      Poll_Callback(POLL_CS_MAIN, 0, Handled, nullptr, POLL_REALTIME, 0, nullptr);
      while (!gHandled) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
      }
   }
}
BENCHMARK(BM_PollCallbackRoundTrip);

void BM_LockHold_GetConnections40(benchmark::State &state)
{
   Manager m(40);
   uint64_t ids[VNC_CMGR_MAX_CONNECTIONS];
   for (auto _ : state) {
      benchmark::DoNotOptimize(VNCConnectionManager_GetConnections(ids, VNC_CMGR_MAX_CONNECTIONS));
   }
}
BENCHMARK(BM_LockHold_GetConnections40);

void BM_LockHold_FindByVauth40(benchmark::State &state)
{
   Manager m(40);
   for (auto _ : state) {
      benchmark::DoNotOptimize(VNCConnectionManager_GetConnectionFromVauth("bench39"));
   }
}
BENCHMARK(BM_LockHold_FindByVauth40);

} // namespace
