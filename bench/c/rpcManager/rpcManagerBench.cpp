// The RPC manager beside the bare mechanisms it is built on. Compare, per pair:
//   RoundTrip_InvokeAndReply / RoundTrip_MutexHandOff: one message sent with a reply expected,
//     answered on the fake service's thread and waited for with WaitForPendingMessages, against
//     a mutex and condition variable hand-off to the same kind of thread and back: time per
//     round trip at most 2x;
//   WakeUp_WaitMultiple / WakeUp_VMEventWait (the event set 1, 30 or 95 ms into the wait, on the
//     init thread): the time from Set to the wait's return, which the 100 ms slices of
//     WaitMultiple must not lengthen: at most 1.5x the bare wait, far below a slice.
// The fake service is linked in and reached on the client road; logging is off.

#include "RPCManager.h"
#include "RPCPluginInstance.h"
#include "VMEvent.h"
#include "fakeZnxControl.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A manager with one ready instance on the fake service.
struct Connected {
   Connected()
   {
      FakeZnx_Reset();
      FakeZnx_SetRecording(0);
      manager = new RPCManager("bench", "ctl", "dat", "side", kRefCounted);
      manager->ZNXPluginInit(FakeZnx_QueryInterface());
      FakeZnx_SetConnectionState(ZNX_STATE_CONNECTED);
      manager->ZNXPluginCreateInstance(reinterpret_cast<void *>(0xc4a), &handle);
      FakeZnx_PostChannelState(ZNX_STATE_CONNECTED, ZNX_STATE_CONNECTED);
      FakeZnx_PostPeerObject("ctl");
      FakeZnx_PostPeerObject("dat");
      FakeZnx_Flush();
      FakeZnx_SetObjectState("ctl", ZNX_OBJECT_CONNECTED);
      FakeZnx_SetObjectState("dat", ZNX_OBJECT_CONNECTED);
      FakeZnx_Flush();
      instance = RPCPluginInstance::Find(reinterpret_cast<UserDataHandle>(handle));
   }
   ~Connected()
   {
      instance.Reset();
      manager->ZNXPluginDestroyInstance(handle);
      manager->ZNXPluginExit();
      FakeZnx_Flush();
      manager.Reset();
      FakeZnx_Reset();
   }
   RCPtr<RPCManager> manager;
   RCPtr<RPCPluginInstance> instance;
   void *handle = nullptr;
};

void RoundTrip_InvokeAndReply(benchmark::State &state)
{
   Connected connected;
   RPCPluginInstance *instance = connected.instance.Get();
   void *message = nullptr;
   if (instance == nullptr || !instance->IsReady() ||
       !instance->CreateMessage(&message, kRPCControlChannel)) {
      state.SkipWithError("no ready instance");
      return;
   }
   const uint32_t id = FakeZnx_LastCommandId();
   for (auto _ : state) {
      instance->InvokeMessage(message, true, kRPCControlChannel);
      FakeZnx_PostReply(id);
      if (!instance->WaitForPendingMessages(INFINITE)) {
         state.SkipWithError("no reply");
         break;
      }
   }
   instance->DestroyMessage(message);
}
BENCHMARK(RoundTrip_InvokeAndReply)->UseRealTime();

// The same shape without the manager: a task queued under a mutex to a worker thread, which runs
// it and signals a flag under a second mutex and condition variable.
void RoundTrip_MutexHandOff(benchmark::State &state)
{
   std::mutex queueLock;
   std::condition_variable queued;
   std::deque<std::function<void()>> tasks;
   bool stop = false;
   std::thread worker([&] {
      std::unique_lock<std::mutex> hold(queueLock);
      for (;;) {
         queued.wait(hold, [&] { return stop || !tasks.empty(); });
         if (tasks.empty()) {
            return;
         }
         std::function<void()> task = std::move(tasks.front());
         tasks.pop_front();
         hold.unlock();
         task();
         hold.lock();
      }
   });
   std::mutex doneLock;
   std::condition_variable doneCv;
   int pending = 0;
   for (auto _ : state) {
      {
         std::lock_guard<std::mutex> hold(doneLock);
         pending++;
      }
      {
         std::lock_guard<std::mutex> hold(queueLock);
         tasks.push_back([&] {
            std::lock_guard<std::mutex> keep(doneLock);
            pending--;
            doneCv.notify_all();
         });
      }
      queued.notify_all();
      std::unique_lock<std::mutex> hold(doneLock);
      doneCv.wait(hold, [&] { return pending == 0; });
   }
   {
      std::lock_guard<std::mutex> hold(queueLock);
      stop = true;
   }
   queued.notify_all();
   worker.join();
}
BENCHMARK(RoundTrip_MutexHandOff)->UseRealTime();

// Sets the event after delayMs and reports when it did.
template <class Wait> void WakeUp(benchmark::State &state, Wait wait)
{
   const auto delay = std::chrono::milliseconds(state.range(0));
   for (auto _ : state) {
      VMEvent event(true, false);
      Clock::time_point setAt;
      std::thread setter([&] {
         std::this_thread::sleep_for(delay);
         setAt = Clock::now();
         event.Set();
      });
      wait(event);
      const Clock::time_point woke = Clock::now();
      setter.join();
      state.SetIterationTime(std::chrono::duration<double>(woke - setAt).count());
   }
}

void WakeUp_WaitMultiple(benchmark::State &state)
{
   Connected connected; // this thread is the manager's init thread: the waits pump the service
   WakeUp(state, [&](VMEvent &event) {
      connected.manager->WaitMultiple({&event}, false, INFINITE, false);
   });
}
BENCHMARK(WakeUp_WaitMultiple)->Arg(1)->Arg(30)->Arg(95)->UseManualTime()->Iterations(20);

void WakeUp_VMEventWait(benchmark::State &state)
{
   WakeUp(state, [](VMEvent &event) { event.Wait(INFINITE); });
}
BENCHMARK(WakeUp_VMEventWait)->Arg(1)->Arg(30)->Arg(95)->UseManualTime()->Iterations(20);

} // namespace
