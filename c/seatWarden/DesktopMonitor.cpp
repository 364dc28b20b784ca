/*
 * Clears the running flag and detaches the thread, since destroying a joinable std::thread would
 * terminate the process.
 */
#include "DesktopMonitor.h"

DesktopMonitor::~DesktopMonitor()
{
   std::lock_guard<std::mutex> hold(mutex_);
   running_.store(false);
   if (thread_.joinable()) {
      thread_.detach();
   }
}

void DesktopMonitor::stop()
{
   std::lock_guard<std::mutex> hold(mutex_);
   running_.store(false);
   if (thread_.joinable()) {
      thread_.detach();
   }
}
