// A poll loop on the test thread and small helpers for AsyncSocket tests.
#pragma once

#include "asyncsocket.h"
#include "vlkPoll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class AsockTest : public testing::Test {
 protected:
   void SetUp() override { Poll_InitDefault(); }
   void TearDown() override { Poll_Exit(); }

   static void pass(int timeoutUs = 0)
   {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, timeoutUs);
   }
   // Runs passes until done() or maxMs.
   template <typename Done> static bool loopUntil(Done done, int maxMs = 10000)
   {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
      while (!done()) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         pass(10000);
      }
      return true;
   }
   // A connected UNIX-domain pair: an AsyncSocket over one end, the raw other end.
   static AsyncSocket *attachedPair(int *peerFd, int type = SOCK_STREAM)
   {
      int sv[2];
      if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) {
         return nullptr;
      }
      int err = 0;
      AsyncSocket *asock = AsyncSocket_AttachToFd(sv[0], nullptr, &err);
      *peerFd = sv[1];
      return asock;
   }
   static void noteError(int error, AsyncSocket *, void *clientData)
   {
      static_cast<std::vector<int> *>(clientData)->push_back(error);
   }
};

// Deterministic bytes for content checks.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1)
{
   std::vector<uint8_t> out(n);
   uint32_t x = seed * 2654435761u + 1;
   for (size_t i = 0; i < n; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      out[i] = static_cast<uint8_t>(x);
   }
   return out;
}
