// The base of seatWarden's background monitors: each runs on a thread of its own, started by
// start and told to end by stop, which leaves the thread to end by itself (detached) at its next
// wake-up. Monitors are made as shared objects and their threads hold them, so a thread that
// wakes after stop still finds its monitor. The running flag and the thread are guarded by the
// monitor's mutex.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

class DesktopMonitor : public std::enable_shared_from_this<DesktopMonitor> {
 public:
   DesktopMonitor() = default;
   // Clears the running flag and detaches a thread that is still joinable.
   virtual ~DesktopMonitor();
   DesktopMonitor(const DesktopMonitor &) = delete;
   DesktopMonitor &operator=(const DesktopMonitor &) = delete;

   // Starts the thread unless it runs; true when it runs.
   virtual bool start() = 0;
   // Clears the running flag and detaches the thread.
   virtual void stop();

   bool running() const { return running_.load(); }

 protected:
   // Under the mutex: sets running and starts body on the monitor's thread, which holds the
   // monitor. False when it already ran.
   template <typename Monitor>
   bool startThread(void (Monitor::*body)())
   {
      std::lock_guard<std::mutex> hold(mutex_);
      if (running_.load()) {
         return false;
      }
      running_.store(true);
      auto self = std::static_pointer_cast<Monitor>(shared_from_this());
      thread_ = std::thread([self, body] { ((*self).*body)(); });
      return true;
   }

   std::mutex mutex_;
   std::atomic<bool> running_{false};
   std::thread thread_;
};
