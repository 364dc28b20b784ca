// A thread that calls a callback again and again: after each call it waits for a stop request, a
// wake-up or its interval, until the callback answers false, a stop is asked for or the VMThread
// object is destroyed. What the running thread needs lives in a reference-counted VMThreadData,
// so a VMThread may be destroyed while its thread runs: the thread then ends by itself, detached,
// after its current call or, when it was waiting, after one more call without owner ("was
// deleted").
#pragma once

#include "VMEvent.h"
#include "VMMutex.h"
#include "frameworkTypes.h"
#include "threadId.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

class VMThread;

// Answers true to be called again; owner is null once the VMThread was destroyed.
using VMThreadCallback = bool (*)(void *userData, VMThread *owner);

class VMThreadData : public RCObject {
 public:
   explicit VMThreadData(const std::string &threadName, VMThread *ownerThread)
       : name(threadName), owner(ownerThread)
   {
   }

   // The thread body: the callback loop.
   void Run();
   // Joins or detaches the thread object and drops it (under the lock); false when it was not
   // joinable.
   bool Join();
   bool Detach();

   // All under lock, except threadId (also read unlocked).
   std::string name;
   VMThreadCallback callback = nullptr;
   void *userData = nullptr;
   int32_t interval = 0;
   int32_t nextWait = -1;
   bool alertable = false;
   std::atomic<VMThreadId> threadId{0};
   std::unique_ptr<std::thread> thread;
   std::thread::native_handle_type handle{};
   VMThread *owner;
   bool deleted = false;
   VMEvent wake{false, false};
   VMEvent stop{true, false};
   VMEvent exited{true, false};
   VMMutex lock;
};

class VMThread : public RCObject {
 public:
   // Named "0x%p" of the object's address.
   VMThread();
   explicit VMThread(const std::string &name);
   VMThread(VMThread &&other) noexcept;
   VMThread &operator=(VMThread &&other) noexcept;
   VMThread(const VMThread &) = delete;
   VMThread &operator=(const VMThread &) = delete;
   ~VMThread() override;

   // Starts the thread; false without a callback, with an earlier thread nobody joined yet, or
   // when the events cannot be reset. Returns once the new thread has recorded its id. The
   // interval is the longest wait between calls (INFINITE: only a wake-up or stop calls again).
   bool Start(VMThreadCallback callback, void *userData, int32_t intervalMs, bool alertable);
   // Asks the thread to stop and waits for it (WaitForStop).
   bool Stop(DWORD timeoutMs);
   // Waits up to timeoutMs for the thread to end and joins it; true when there is no thread (any
   // more); false on a time-out and when called from the thread itself.
   bool WaitForStop(DWORD timeoutMs);
   // Forced termination is not available: false (with a warning) while a thread object exists.
   bool Terminate(DWORD exitCode);
   bool StopOrTerminate(DWORD timeoutMs, DWORD exitCode);
   bool IsStopped() { return WaitForStop(0); }
   bool IsRunning() { return !IsStopped(); }
   bool IsCurrentThread();
   VMThreadId GetThreadId();
   std::string GetName();
   void SetName(const std::string &name);
   // Makes the callback run again at once.
   void Wake();
   // Makes the next wait at most ms (unsigned comparison: -1 is the longest).
   void ShortenNextWait(int32_t ms);
   // Waits up to ms for the stop or the wake event; true when stop ended it or the wait failed.
   bool WaitForStopRequest(DWORD ms);

   // The events and the lock of the running state; null without one.
   VMEvent *GetWakeEvent();
   VMEvent *GetStopEvent();
   VMEvent *GetExitedEvent();
   VMMutex *GetLock();

 private:
   static void MarkDeleted(VMThreadData *data);

   RCPtr<VMThreadData> data_;
};
