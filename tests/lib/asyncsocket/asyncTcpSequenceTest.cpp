// Random sequences of public calls and peer events on a socketpair: nothing crashes or leaks
// (under ASan), and every queued buffer's send callback runs exactly once.

#include "asockFixture.h"

#include "userlock.h"

#include <fcntl.h>
#include <map>
#include <random>
#include <thread>

namespace {

// Callbacks record what they see in a Ledger, which counts send callbacks by buffer address. The
// first test lets a seeded generator choose among sends, receives, cancels, peer traffic, polling
// and closing, then closes the socket if still open, polls a little more and checks each address.
// The second replaces the random mix with two threads, one polling and one sending and closing,
// with a single lock shared by both sockets.
struct Ledger {
   std::map<void *, int> sendCalls;
   int recvCalls = 0;
   int errors = 0;
};

void onSent(void *buf, int, AsyncSocket *, void *cd)
{
   static_cast<Ledger *>(cd)->sendCalls[buf]++;
}

void onRecv(void *, int, AsyncSocket *, void *cd)
{
   static_cast<Ledger *>(cd)->recvCalls++;
}

void onError(int, AsyncSocket *, void *cd)
{
   static_cast<Ledger *>(cd)->errors++;
}

class AsyncTcpSequence : public AsockTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(AsyncTcpSequence, EveryBufferComesBackOnce)
{
   // The operations drawn depend only on the seed, so a failing seed replays the same calls.
   std::mt19937 rng(GetParam());
   constexpr int kRounds = 300;
   Ledger ledger;
   // Buffers stay allocated until the final check. Freeing one earlier could let a later buffer
   // reuse its address and merge two counts in the ledger.
   std::vector<std::vector<uint8_t>> buffers;
   buffers.reserve(kRounds);
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   // Polling and peer I/O share this thread, so a blocking peer would hang the test: the drain
   // loop in case 7 ends only when read() finds nothing left.
   fcntl(peer, F_SETFL, O_NONBLOCK);
   AsyncSocket_SetErrorFn(a, onError, &ledger);
   char recvBuf[256];
   bool peerOpen = true;
   bool closed = false;
   for (int round = 0; round < kRounds && !closed; round++) {
      switch (rng() % 12) {
      case 0:
      case 1:
      case 2: {
         buffers.emplace_back(1 + rng() % 70000, static_cast<uint8_t>(round));
         std::vector<uint8_t> &b = buffers.back();
         const int ret = AsyncSocket_Send(a, b.data(), static_cast<int>(b.size()), onSent, &ledger);
         // Starting a refused send at 1 means that a callback arriving for it anyway makes the
         // count 2 and fails the check.
         if (ret != ASOCKERR_SUCCESS) {
            ledger.sendCalls[b.data()]++; // refused: nothing queued, counted here
         }
         break;
      }
      case 3:
         // The result is ignored because earlier random steps may have made a receive invalid; the
         // length is between 1 and 256.
         AsyncSocket_Recv(a, recvBuf, 1 + static_cast<int>(rng() % sizeof recvBuf), onRecv,
                          &ledger);
         break;
      case 4:
         AsyncSocket_RecvPartial(a, recvBuf, sizeof recvBuf, onRecv, &ledger);
         break;
      case 5:
         AsyncSocket_CancelRecvEx(a, nullptr, nullptr, nullptr, rng() % 2 == 0);
         break;
      case 6:
         if (peerOpen) {
            char junk[512] = {};
            (void)!write(peer, junk, 1 + rng() % sizeof junk);
         }
         break;
      case 7:
         if (peerOpen) {
            char sink[65536];
            while (read(peer, sink, sizeof sink) > 0) {
            }
         }
         break;
      case 8:
         pass(0);
         pass(0);
         break;
      case 9:
         if (rng() % 20 == 0 && peerOpen) {
            close(peer);
            peerOpen = false;
         }
         break;
      case 10:
         AsyncSocket_SetSendLowLatencyMode(a, rng() % 2 == 0);
         break;
      case 11:
         if (rng() % 30 == 0) {
            if (rng() % 2 == 0) {
               AsyncSocket_CloseWrite(a);
            } else {
               AsyncSocket_CancelCbForClose(a);
            }
         } else if (rng() % 40 == 0) {
            AsyncSocket_Close(a);
            closed = true;
         }
         break;
      }
   }
   if (!closed) {
      AsyncSocket_Close(a);
   }
   // Callbacks that are still waiting for the poll loop after the close get a chance to run before
   // the counts are read.
   for (int i = 0; i < 3; i++) {
      pass(0);
   }
   for (const std::vector<uint8_t> &b : buffers) {
      // A buffer that never came back reads as 0 here, because operator[] inserts a zero for a
      // missing key.
      EXPECT_EQ(ledger.sendCalls[const_cast<uint8_t *>(b.data())], 1);
   }
   if (peerOpen) {
      close(peer);
   }
}

// Range leaves out its end, so the seeds are 1 to 24.
INSTANTIATE_TEST_SUITE_P(Seeds, AsyncTcpSequence, testing::Range(1u, 25u));

// A socket with a lock, driven by a poll thread while the test thread sends and closes.
TEST_F(AsockTest, LockedSocketAcrossThreads)
{
   MXUserRecLock *lock = MXUser_CreateRecLock("asockTest", 0);
   AsyncSocketPollParams params{0, lock, POLL_CS_MAIN, nullptr};
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   int err = 0;
   AsyncSocket *a = AsyncSocket_AttachToFd(sv[0], &params, &err);
   AsyncSocket *b = AsyncSocket_AttachToFd(sv[1], &params, &err);
   ASSERT_NE(a, nullptr);
   ASSERT_NE(b, nullptr);
   Ledger ledger;
   AsyncSocket_SetErrorFn(a, onError, &ledger);
   AsyncSocket_SetErrorFn(b, onError, &ledger);
   static char recvBuf[4096];
   // onRecv arms nothing, yet this one call serves the whole stream: a partial receive stays armed
   // and refills the same buffer.
   ASSERT_EQ(AsyncSocket_RecvPartial(b, recvBuf, sizeof recvBuf, onRecv, &ledger),
             ASOCKERR_SUCCESS);
   bool stop = false;
   std::thread poller([&] {
      while (!__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) {
         pass(1000);
      }
   });
   std::vector<std::vector<uint8_t>> buffers(200, std::vector<uint8_t>(1000, 7));
   for (auto &buf : buffers) {
      ASSERT_EQ(AsyncSocket_Send(a, buf.data(), static_cast<int>(buf.size()), onSent, &ledger),
                ASOCKERR_SUCCESS);
   }
   AsyncSocket_SetCloseOptions(a, 5000, nullptr);
   AsyncSocket_Close(a);
   // Closed after a, so that the poll thread can go on reading from b while a is closing.
   AsyncSocket_Close(b);
   // Set only after both closes, which therefore run while the other thread is still polling; the
   // release store pairs with the acquire load in its loop.
   __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
   poller.join();
   MXUser_AcquireRecLock(lock);
   for (auto &buf : buffers) {
      EXPECT_EQ(ledger.sendCalls[buf.data()], 1);
   }
   MXUser_ReleaseRecLock(lock);
   MXUser_DestroyRecLock(lock);
}

} // namespace
