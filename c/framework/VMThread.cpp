// Callback threads.

#include "VMThread.h"

#include "LogDefault.h"

#include <cstdio>
#include <pthread.h>
#include <vector>

namespace {

void ThreadEntry(RCPtr<VMThreadData> data)
{
   data->threadId.store(GetCurrentThreadId());
   // Before the lock: Start holds it until this signal comes.
   data->wake.Set();
   data->Run();
}

// The smaller wait, unsigned: -1 (INFINITE) loses to every other value.
DWORD ShorterWait(int32_t a, int32_t b)
{
   return uint32_t(a) < uint32_t(b) ? uint32_t(a) : uint32_t(b);
}

std::string AddressName(const void *object)
{
   char name[32];
   snprintf(name, sizeof name, "0x%p", object);
   return name;
}

} // namespace

void VMThreadData::Run()
{
   // Lines are logged outside the lock: the log lock is taken before this one elsewhere (a poll
   // thread locked by it asks whether its thread runs).
   if (IsLogLevelEnabled(kLogInfo)) {
      lock.Acquire(INFINITE);
      const std::string threadName = name;
      lock.Release();
      LogDefault("void VMThreadData::Run()", kLogInfo, "Thread %s started", threadName.c_str());
   }
   lock.Acquire(INFINITE);
   const char *reason = "exited";
   for (;;) {
      const VMThreadCallback call = callback;
      void *const data = userData;
      VMThread *const by = owner;
      lock.Release();
      const bool again = call(data, by);
      lock.Acquire(INFINITE);
      if (deleted) {
         stop.Set();
         reason = "was deleted";
         break;
      }
      if (!again) {
         stop.Set();
         reason = "exited by callback";
         break;
      }
      const DWORD waitMs = ShorterWait(nextWait, interval);
      nextWait = -1;
      const bool wakeable = alertable;
      lock.Release();
      const int result = VMEvent::WaitMultiple({&stop, &wake}, false, waitMs, wakeable);
      lock.Acquire(INFINITE);
      reason = "exited";
      if (result == 0 || result == kWaitFailed) {
         break;
      }
   }
   threadId.store(0);
   exited.Set();
   const std::string threadName = name;
   lock.Release();
   if (IsLogLevelEnabled(kLogInfo)) {
      LogDefault("void VMThreadData::Run()", kLogInfo, "Thread %s %s", threadName.c_str(), reason);
   }
}

bool VMThreadData::Join()
{
   const bool joinable = thread->joinable();
   if (joinable) {
      thread->join();
   }
   thread.reset();
   return joinable;
}

bool VMThreadData::Detach()
{
   const bool joinable = thread->joinable();
   if (joinable) {
      thread->detach();
   }
   thread.reset();
   return joinable;
}

namespace {

// Logged by the callers of Join and Detach once they let the lock go.
void NotJoinable(const char *function, const std::string &name, VMThreadId id)
{
   if (IsLogLevelEnabled(kLogWarn)) {
      LogDefault(function, kLogWarn, "Thread %s(0x%08lX) is not joinable", name.c_str(),
                 static_cast<unsigned long>(id));
   }
}

} // namespace

VMThread::VMThread() : data_(new VMThreadData(AddressName(this), this)) {}

VMThread::VMThread(const std::string &name) : data_(new VMThreadData(name, this)) {}

VMThread::VMThread(VMThread &&other) noexcept : RCObject(other), data_(std::move(other.data_))
{
   if (VMThreadData *data = data_.Get()) {
      VMMutexHolder hold(data->lock);
      data->owner = this;
   }
}

VMThread &VMThread::operator=(VMThread &&other) noexcept
{
   if (this != &other) {
      MarkDeleted(data_.Get());
      data_ = std::move(other.data_);
      if (VMThreadData *data = data_.Get()) {
         VMMutexHolder hold(data->lock);
         data->owner = this;
      }
   }
   return *this;
}

VMThread::~VMThread()
{
   MarkDeleted(data_.Get());
}

void VMThread::MarkDeleted(VMThreadData *data)
{
   if (data == nullptr) {
      return;
   }
   VMMutexHolder hold(data->lock);
   data->owner = nullptr;
   if (!data->thread) {
      return;
   }
   const std::string name = data->name;
   const VMThreadId id = data->threadId.load();
   data->deleted = true;
   const bool detached = data->Detach();
   // A thread parked in an unlimited wait would never see the flag: one more call (without
   // owner) and it ends.
   data->wake.Set();
   hold.Unlock();
   if (IsLogLevelEnabled(kLogDebug)) {
      LogDefault("static void VMThread::MarkDeleted(VMThreadData*)", kLogDebug,
                 "Setting deleted flag for thread %s(0x%08lX)", name.c_str(),
                 static_cast<unsigned long>(id));
   }
   if (!detached) {
      NotJoinable("void VMThreadData::Detach()", name, id);
   }
}

bool VMThread::Start(VMThreadCallback callback, void *userData, int32_t intervalMs, bool alertable)
{
   VMThreadData *data = data_.Get();
   if (data == nullptr) {
      return false;
   }
   VMMutexHolder hold(data->lock);
   if (callback == nullptr || data->thread) {
      return false;
   }
   if (!data->exited.Reset() || !data->stop.Reset() || !data->wake.Reset()) {
      return false;
   }
   data->callback = callback;
   data->userData = userData;
   data->interval = intervalMs;
   data->alertable = alertable;
   data->thread.reset(new std::thread(ThreadEntry, RCPtr<VMThreadData>(data)));
   data->handle = data->thread->native_handle();
   data->wake.Wait(INFINITE);
   return true;
}

bool VMThread::Stop(DWORD timeoutMs)
{
   if (VMThreadData *data = data_.Get()) {
      data->stop.Set();
   }
   return WaitForStop(timeoutMs);
}

bool VMThread::WaitForStop(DWORD timeoutMs)
{
   VMThreadData *data = data_.Get();
   if (data == nullptr) {
      return true;
   }
   VMMutexHolder hold(data->lock);
   if (!data->thread) {
      return true;
   }
   if (data->threadId.load() != 0 && pthread_equal(data->handle, pthread_self())) {
      return false;
   }
   data->lock.Release();
   const int result = data->exited.Wait(timeoutMs);
   data->lock.Acquire(INFINITE);
   if (result != 0) {
      return false;
   }
   if (data->thread && !data->Join()) {
      const std::string name = data->name;
      const VMThreadId id = data->threadId.load();
      hold.Unlock();
      NotJoinable("void VMThreadData::Join()", name, id);
   }
   return true;
}

bool VMThread::Terminate(DWORD)
{
   VMThreadData *data = data_.Get();
   if (data == nullptr) {
      return true;
   }
   VMMutexHolder hold(data->lock);
   if (!data->thread) {
      return true;
   }
   const bool self = data->threadId.load() != 0 && pthread_equal(data->handle, pthread_self());
   const std::string name = data->name;
   const VMThreadId id = data->threadId.load();
   hold.Unlock();
   if (!self && IsLogLevelEnabled(kLogWarn)) {
      LogDefault("BOOL VMThread::Terminate(DWORD)", kLogWarn,
                 "Attempt to terminate thread %s(0x%08lX) not supported", name.c_str(),
                 static_cast<unsigned long>(id));
   }
   return false;
}

bool VMThread::StopOrTerminate(DWORD timeoutMs, DWORD exitCode)
{
   return Stop(timeoutMs) || Terminate(exitCode);
}

bool VMThread::IsCurrentThread()
{
   VMThreadData *data = data_.Get();
   if (data == nullptr) {
      return false;
   }
   VMMutexHolder hold(data->lock);
   return data->thread && data->threadId.load() != 0 && pthread_equal(data->handle, pthread_self());
}

VMThreadId VMThread::GetThreadId()
{
   VMThreadData *data = data_.Get();
   return data != nullptr ? data->threadId.load() : 0;
}

std::string VMThread::GetName()
{
   VMThreadData *data = data_.Get();
   if (data == nullptr) {
      return std::string();
   }
   VMMutexHolder hold(data->lock);
   return data->name;
}

void VMThread::SetName(const std::string &name)
{
   if (VMThreadData *data = data_.Get()) {
      VMMutexHolder hold(data->lock);
      data->name = name;
   }
}

void VMThread::Wake()
{
   if (VMThreadData *data = data_.Get()) {
      data->wake.Set();
   }
}

void VMThread::ShortenNextWait(int32_t ms)
{
   if (VMThreadData *data = data_.Get()) {
      VMMutexHolder hold(data->lock);
      if (uint32_t(ms) < uint32_t(data->nextWait)) {
         data->nextWait = ms;
      }
   }
}

bool VMThread::WaitForStopRequest(DWORD ms)
{
   VMThreadData *data = data_.Get();
   if (data == nullptr) {
      return true;
   }
   VMMutexHolder hold(data->lock);
   data->lock.Release();
   const int result = VMEvent::WaitMultiple({&data->stop, &data->wake}, false, ms);
   data->lock.Acquire(INFINITE);
   return result == 0 || result == kWaitFailed;
}

VMEvent *VMThread::GetWakeEvent()
{
   VMThreadData *data = data_.Get();
   return data != nullptr ? &data->wake : nullptr;
}

VMEvent *VMThread::GetStopEvent()
{
   VMThreadData *data = data_.Get();
   return data != nullptr ? &data->stop : nullptr;
}

VMEvent *VMThread::GetExitedEvent()
{
   VMThreadData *data = data_.Get();
   return data != nullptr ? &data->exited : nullptr;
}

VMMutex *VMThread::GetLock()
{
   VMThreadData *data = data_.Get();
   return data != nullptr ? &data->lock : nullptr;
}
