// The proxy harnesses' wait for the end of a connection: its pointer expires before its
// destructor has run (and counted it out) on the proxy's thread, so both are waited for.
#pragma once

#include "http2/Connection.h"

#include <chrono>
#include <memory>
#include <thread>

// Waits at most waitMs until gone has expired and no connection is counted.
inline void WaitConnectionsGone(const std::weak_ptr<http2::Connection> &gone, int waitMs)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
   while ((!gone.expired() || http2::Connection::ConnectionCount() != 0) &&
          std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
   }
}
