// How much one receive readiness event reads: again while each read filled a receive the owner
// armed anew, up to kTcpReadsPerRecvEvent reads; once for a read that did not fill it, for a
// cancelled receive and for DoOneMsg. What stays in the socket arrives whole on later events.

#include "asockFixture.h"
#include "asyncTcpSocketInt.h"

#include <algorithm>

namespace {

// Bytes are written to the peer end of a socket pair before any polling, and the tests then count
// how many receive callbacks one pass produces. A Reader owns the destination buffer and the
// collected stream; its static callback appends what arrived and then arms the next receive,
// cancels, or leaves the current one in place. The parameterised test goes on polling after the
// first pass and compares the collected bytes with the pattern, while the other two check only the
// count.
struct Reader {
   std::vector<uint8_t> buf, got;
   bool partial = false;
   bool cancel = false;      /* cancel the receive in the callback */
   bool sameRequest = false; /* leave the request armed rather than arming a new one */
   int calls = 0;

   int arm(AsyncSocket *asock)
   {
      const int n = static_cast<int>(buf.size());
      return partial ? AsyncSocket_RecvPartial(asock, buf.data(), n, onRecv, this)
                     : AsyncSocket_Recv(asock, buf.data(), n, onRecv, this);
   }
   static void onRecv(void *data, int len, AsyncSocket *asock, void *cd)
   {
      auto *r = static_cast<Reader *>(cd);
      r->calls++;
      auto *p = static_cast<uint8_t *>(data);
      // The bytes are copied out before arm() runs, because arm() hands the same buf to the socket
      // again and the next read overwrites it.
      r->got.insert(r->got.end(), p, p + len);
      if (r->cancel) {
         AsyncSocket_CancelRecv(asock, nullptr, nullptr, nullptr);
      } else if (!r->sameRequest) {
         EXPECT_EQ(r->arm(asock), ASOCKERR_SUCCESS);
      }
   }
};

struct EventCase {
   const char *name;
   size_t recvBytes;
   bool partial;
   bool cancel;
   bool sameRequest;
   int callsInFirstEvent;
};

class AsyncTcpRecvEvent : public AsockTest, public testing::WithParamInterface<EventCase> {};

TEST_P(AsyncTcpRecvEvent, ReadsAreBoundedAndTheStreamStaysWhole)
{
   const EventCase &c = GetParam();
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   std::vector<int> errors;
   // The error callback has to be registered before arm(): a receive on a socket without one is
   // refused with ASOCKERR_INVALID.
   AsyncSocket_SetErrorFn(a, noteError, &errors);
   const std::vector<uint8_t> data = pattern(1000);
   ASSERT_EQ(write(peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));

   Reader r;
   r.buf.assign(c.recvBytes, 0);
   r.partial = c.partial;
   r.cancel = c.cancel;
   r.sameRequest = c.sameRequest;
   ASSERT_EQ(r.arm(a), ASOCKERR_SUCCESS);
   pass();
   EXPECT_EQ(r.calls, c.callsInFirstEvent);

   // Cleared so that later callbacks arm themselves again; the cancelled receive left nothing
   // armed, so the test must restart it by hand.
   r.cancel = false;
   if (c.cancel) {
      ASSERT_EQ(r.arm(a), ASOCKERR_SUCCESS);
   }
   // An exact receive reports nothing until its buffer is full, so a trailing remainder would
   // never arrive: 1000 bytes in receives of 300 would give 900.
   const size_t whole = data.size() - (c.partial ? 0 : data.size() % c.recvBytes);
   EXPECT_TRUE(loopUntil([&] { return r.got.size() >= whole; }, 5000));
   EXPECT_TRUE(std::equal(r.got.begin(), r.got.end(), data.begin()));
   EXPECT_EQ(r.got.size(), whole);
   EXPECT_TRUE(errors.empty());
   AsyncSocket_Close(a);
   close(peer);
}

// In 100-byte receives 1000 bytes give at most ten callbacks, so those cases need
// kTcpReadsPerRecvEvent to be no more than 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncTcpRecvEvent,
    testing::Values(
        EventCase{"FilledReceivesReadAgain", 100, false, false, false, kTcpReadsPerRecvEvent},
        EventCase{"FilledPartialReceivesReadAgain", 100, true, false, false, kTcpReadsPerRecvEvent},
        EventCase{"SameRequestReadsAgain", 100, false, false, true, kTcpReadsPerRecvEvent},
        EventCase{"ReadThatDidNotFillIsTheLast", 4096, true, false, false, 1},
        EventCase{"CancelledReceiveStops", 100, false, true, false, 1},
        EventCase{"ExactlyTheDataInOneRead", 1000, false, false, false, 1}),
    [](const testing::TestParamInfo<EventCase> &p) { return p.param.name; });

class AsyncTcpRecvPass : public AsockTest {};

TEST_F(AsyncTcpRecvPass, BusySocketsShareOneLoopPass)
{
   int peers[2];
   AsyncSocket *socks[2];
   Reader readers[2];
   std::vector<int> errors;
   // At 10 bytes per receive this is 10000 reads for each socket, so neither should run dry within
   // the pass.
   const std::vector<uint8_t> data = pattern(100000);
   for (int i = 0; i < 2; i++) {
      socks[i] = attachedPair(&peers[i]);
      ASSERT_NE(socks[i], nullptr);
      AsyncSocket_SetErrorFn(socks[i], noteError, &errors);
      ASSERT_EQ(write(peers[i], data.data(), data.size()), static_cast<ssize_t>(data.size()));
      readers[i].buf.assign(10, 0);
      ASSERT_EQ(readers[i].arm(socks[i]), ASOCKERR_SUCCESS);
   }
   pass();
   for (Reader &r : readers) {
      EXPECT_EQ(r.calls, kTcpReadsPerRecvEvent) << "each socket read its bounded share";
   }
   // Both sockets still have receives armed into the readers' buffers, so they are closed before
   // those arrays go out of scope.
   for (int i = 0; i < 2; i++) {
      AsyncSocket_Close(socks[i]);
      close(peers[i]);
   }
}

TEST_F(AsyncTcpRecvPass, DoOneMsgReadsOnce)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   std::vector<int> errors;
   AsyncSocket_SetErrorFn(a, noteError, &errors);
   const std::vector<uint8_t> data = pattern(1000);
   ASSERT_EQ(write(peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
   Reader r;
   r.buf.assign(100, 0);
   ASSERT_EQ(r.arm(a), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_DoOneMsg(a, true, 1000), ASOCKERR_SUCCESS);
   // The callback armed a new receive and 900 bytes are still waiting, so a second read was
   // possible and would show here as 2.
   EXPECT_EQ(r.calls, 1);
   AsyncSocket_Close(a);
   close(peer);
}

} // namespace
