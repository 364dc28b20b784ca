// Helpers for streaming tests of the bandwidth-estimating socket over real transports: a
// deterministic byte source checked on the fly at the receiver (no copy of the whole transfer is
// kept), a TCP pair on loopback through an optional front port, and a poll-loop driver.
#pragma once

#include "asyncBweSocket.h"
#include "asyncSocketNetworkStats.h"
#include "asyncsocket.h"
#include "vlkPoll.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

// The byte at offset i of stream seed.
inline uint8_t bweStreamByte(uint64_t i, uint32_t seed)
{
   uint64_t x = (i >> 3) * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull + 1;
   x ^= x >> 31;
   x *= 0xBF58476D1CE4E5B9ull;
   x ^= x >> 29;
   return static_cast<uint8_t>(x >> ((i & 7) * 8));
}

inline void bweStreamFill(uint8_t *p, size_t n, uint64_t offset, uint32_t seed)
{
   for (size_t k = 0; k < n; k++) {
      p[k] = bweStreamByte(offset + k, seed);
   }
}

// One end of a transfer: sends `total` bytes of stream `sendSeed` with a few buffers in flight
// and checks what arrives against stream `recvSeed`.
struct BweStreamEnd {
   AsyncSocket *sock = nullptr;
   uint64_t total = 0;
   uint32_t sendSeed = 0;
   uint32_t recvSeed = 0;
   uint64_t expected = 0; /* bytes to receive */
   uint64_t queued = 0;
   uint64_t sentDone = 0;
   uint64_t received = 0;
   uint64_t mismatchAt = UINT64_MAX;
   std::vector<int> errors;
   int inFlight = 0;
   int maxInFlight = 4;
   size_t chunk = 65536;
   std::vector<uint8_t> recvBuf = std::vector<uint8_t>(65536);
   std::deque<std::unique_ptr<uint8_t[]>> spare;

   bool done() const { return sentDone == total && received == expected; }
   bool failed() const { return !errors.empty() || mismatchAt != UINT64_MAX; }

   static void onRecv(void *buf, int len, AsyncSocket *, void *cd)
   {
      auto *e = static_cast<BweStreamEnd *>(cd);
      const auto *p = static_cast<const uint8_t *>(buf);
      for (int k = 0; k < len && e->mismatchAt == UINT64_MAX; k++) {
         if (p[k] != bweStreamByte(e->received + static_cast<uint64_t>(k), e->recvSeed)) {
            e->mismatchAt = e->received + static_cast<uint64_t>(k);
         }
      }
      e->received += static_cast<uint64_t>(len);
   }
   static void onSent(void *buf, int len, AsyncSocket *, void *cd)
   {
      auto *e = static_cast<BweStreamEnd *>(cd);
      e->sentDone += static_cast<uint64_t>(len);
      e->inFlight--;
      e->spare.emplace_back(static_cast<uint8_t *>(buf));
      if (len > 0) {
         e->pump();
      }
   }
   static void onError(int error, AsyncSocket *, void *cd)
   {
      static_cast<BweStreamEnd *>(cd)->errors.push_back(error);
   }

   void start()
   {
      AsyncSocket_SetErrorFn(sock, onError, this);
      AsyncSocket_RecvPartial(sock, recvBuf.data(), static_cast<int>(recvBuf.size()), onRecv,
                              this);
      pump();
   }
   void pump()
   {
      while (inFlight < maxInFlight && queued < total) {
         const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, total - queued));
         uint8_t *b;
         if (!spare.empty()) {
            b = spare.front().release();
            spare.pop_front();
         } else {
            b = new uint8_t[chunk];
         }
         bweStreamFill(b, n, queued, sendSeed);
         queued += n;
         inFlight++;
         if (AsyncSocket_Send(sock, b, static_cast<int>(n), onSent, this) != ASOCKERR_SUCCESS) {
            inFlight--;
            delete[] b;
            errors.push_back(-1);
            return;
         }
      }
   }
};

// A connected TCP pair: a listener on 127.0.0.1 port 0, the client connecting to connectPort
// (a front relay), or to the listener when 0. Poll passes run until both are up.
struct BweTcpPair {
   AsyncSocket *listener = nullptr;
   AsyncSocket *server = nullptr;
   AsyncSocket *client = nullptr;
   bool clientUp = false;
   const AsyncSocketPollParams *params = nullptr; /* of all three sockets */

   static void onAccept(AsyncSocket *asock, void *cd) { static_cast<BweTcpPair *>(cd)->server = asock; }
   static void onConnect(AsyncSocket *, void *cd) { static_cast<BweTcpPair *>(cd)->clientUp = true; }

   int listenPort()
   {
      int err = 0;
      listener = AsyncSocket_Listen("127.0.0.1", 0, onAccept, this, params, &err);
      return listener != nullptr ? AsyncSocket_GetPort(listener) : -1;
   }
   bool connect(int port, int maxMs = 5000)
   {
      int err = 0;
      client = AsyncSocket_Connect("127.0.0.1", static_cast<unsigned>(port), onConnect, this, 0,
                                   params, &err);
      if (client == nullptr) {
         return false;
      }
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
      while ((server == nullptr || !clientUp) && std::chrono::steady_clock::now() < end) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
      }
      return server != nullptr && clientUp;
   }
   void closeListener()
   {
      if (listener != nullptr) {
         AsyncSocket_Close(listener);
         listener = nullptr;
      }
   }
};

// The estimate of a wrapped socket in bytes per second: the path capacity over the RTT.
inline double bweRateOf(AsyncSocket *sock, uint32_t *rttMs = nullptr)
{
   AsyncSocketNetworkStats st{};
   if (AsyncSocket_GetNetworkStats(sock, &st) != 0 || st.rttMs == 0) {
      return 0;
   }
   if (rttMs != nullptr) {
      *rttMs = st.rttMs;
   }
   return st.capacityBytes * 1000.0 / st.rttMs;
}
