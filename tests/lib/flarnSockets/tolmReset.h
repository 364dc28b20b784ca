// Test teardown of Tolm connections: resets the Tolm socket under an adapter (or a TLS socket
// over one) before it is closed, so that no orderly close outlives the test in TIME_WAIT holding
// timers that the stopped FEC host never runs.
#pragma once

#include "fecAsyncSocketInt.h"
#include "fecSocketInt.h"

#include "vlkPoll.h"

#include <chrono>

inline void tolmReset(AsyncSocket *asock)
{
   FECSocket *f = FECAsyncSocketGetFec(asock);
   if (f == nullptr) {
      return;
   }
   FECSocketLock(f);
   if (f->state != FEC_CLOSED) {
      FECSocketRSTClose(f, "test");
   }
   FECSocketUnlock(f);
}

// Runs the poll loop for a moment: the adapters see their resets (closing what nobody else
// holds) and the FEC host thread reaps the closed children before FECAsyncSocket_Exit stops it.
inline void tolmSettle()
{
   const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
   while (std::chrono::steady_clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000);
   }
}
