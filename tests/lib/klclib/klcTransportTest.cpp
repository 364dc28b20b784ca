// The session transport interface on a recording transport: batches in one buffer or in pieces,
// completion entry points of cancel-safe sessions, forced cancellation, receive failures and the
// statistics wrapper.

#include "klcTransport.h"
#include "klcChannel.h"
#include "klcFakeTransport.h"

#include <gtest/gtest.h>

#include <set>

namespace {

class KlcTransportTest : public KlcFakeSessionTest {
 protected:
   // Establishes the session first, then switches the transport to late completion, so batches
   // sent by the test stay in pending until it completes them. Clearing pending last means that
   // index 0 is the test's own first batch.
   KlcSide::Channel *sending(uint32_t flags)
   {
      establish(flags);
      KlcSide::Channel *c = peerChannel(2);
      transport_.completion = KlcFakeTransport::kLater;
      transport_.pending.clear();
      return c;
   }
};

TEST_F(KlcTransportTest, CancelSafeSessionsCompleteOnlyThroughTheirEntryPoint)
{
   KlcSide::Channel *c = sending(KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO);
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(100, 1)), 0u);
   ASSERT_EQ(transport_.pending.size(), 1u);
   KlcSendBatch *batch = transport_.pending[0].batch;
   // The wrong entry point must not consume the batch: no completion reaches the channel, and the
   // same batch still completes normally through the right one.
   EXPECT_EQ(KLCLIB_SessionTransportSendComplete(batch, 0, nullptr, 0), KLC_STATUS_INVALID_ARG);
   EXPECT_TRUE(c->completedIds.empty());
   EXPECT_EQ(KLCLIB_SessionTransportCancelSafeSendComplete(batch, 0, nullptr, 0), 0u);
   EXPECT_EQ(c->completedStatus, std::vector<uint32_t>{0});
   // A null batch is accepted as a no-op here, unlike the null receive context, which is refused
   // with an invalid argument.
   EXPECT_EQ(KLCLIB_SessionTransportCancelSafeSendComplete(nullptr, 0, nullptr, 0), 0u);
   // The batch was completed by hand, so its entry is dropped before anything can complete it a
   // second time.
   transport_.pending.clear();
}

TEST_F(KlcTransportTest, PlainSessionsRefuseTheCancelSafeEntryPoint)
{
   KlcSide::Channel *c = sending(0);
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(100, 1)), 0u);
   KlcSendBatch *batch = transport_.pending[0].batch;
   // The mirror case: without the flag the cancel-safe call is refused, and the batch remains
   // valid for the plain call that follows.
   EXPECT_EQ(KLCLIB_SessionTransportCancelSafeSendComplete(batch, 0, nullptr, 0),
             KLC_STATUS_INVALID_ARG);
   EXPECT_TRUE(c->completedIds.empty());
   EXPECT_EQ(KLCLIB_SessionTransportSendComplete(batch, 0, nullptr, 0), 0u);
   EXPECT_EQ(c->completedIds.size(), 1u);
   transport_.pending.clear();
}

TEST_F(KlcTransportTest, CancelledSendsCompleteOnceAndTheirLateHandBackFreesThem)
{
   KlcSide::Channel *c = sending(KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO);
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(100, 1)), 0u);
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(200, 2)), 0u);
   ASSERT_EQ(transport_.pending.size(), 2u);
   // Cancelling the sends alone is refused; the call with 0x7 below cancels both sends and the
   // posted receive.
   EXPECT_EQ(KLCLIB_SessionTransportCancelIo(side_.session, KLC_TRANSPORT_CANCEL_SENDS),
             KLC_STATUS_INVALID_ARG);
   ASSERT_EQ(KLCLIB_SessionTransportCancelIo(side_.session, 0x7), 0u);
   EXPECT_EQ(c->completedStatus,
             (std::vector<uint32_t>{KLC_STATUS_CANCELLED, KLC_STATUS_CANCELLED}));
   // The channel has its completions already, but the transport still holds both batches, so their
   // contexts are kept until it hands them back.
   EXPECT_EQ(KlcDelayedSendContextCount(), 2u);
   // The receive was cancelled too: its late completion only frees the context.
   ASSERT_NE(transport_.ctx, nullptr);
   KlcRecvCompletionContext *ctx = transport_.ctx;
   // The transport gives up its pointer before the completion, because the call frees the context.
   transport_.ctx = nullptr;
   EXPECT_EQ(KLCLIB_SessionTransportRecvComplete(ctx, 0, nullptr, 0, 10), KLC_STATUS_CANCELLED);
   while (!transport_.pending.empty()) {
      // Each late hand-back succeeds and frees one context. The channel hears nothing more, so
      // completedIds stays at the 2 entries from the cancellation.
      EXPECT_EQ(transport_.completeOne(), 0u);
   }
   EXPECT_EQ(KlcDelayedSendContextCount(), 0u);
   EXPECT_EQ(c->completedIds.size(), 2u);
   EXPECT_TRUE(side_.errors.empty());
}

TEST_F(KlcTransportTest, ContextsNeverHandedBackAreFreedAfterTheTransportClosed)
{
   KlcSide::Channel *c = sending(KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO);
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(100, 1)), 0u);
   ASSERT_EQ(KLCLIB_SessionTransportCancelIo(side_.session, 0x7), 0u);
   transport_.pending.clear(); // the transport loses them
   transport_.ctx = nullptr;
   KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   ASSERT_EQ(KLCLIB_CloseSession(side_.session, &p), 0u);
   // The close ended this handle, so the fixture must not keep it.
   side_.session = nullptr;
   // Running the deferred close work does not free the contexts: one send and one receive are
   // still counted, since the transport never handed them back.
   KlcFakePoll::runAll();
   EXPECT_EQ(KlcDelayedSendContextCount(), 1u);
   EXPECT_EQ(KlcDelayedRecvContextCount(), 1u);
   // The next cancel-safe session open runs the clean-up.
   KlcFakeTransport other;
   KlcTransportBe be = other.be(KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO);
   KlcSessionHandle h = nullptr;
   ASSERT_EQ(KLCLIB_OpenSession(side_.instance, &be, 77, 0, nullptr, nullptr, {}, &h), 0u);
   EXPECT_EQ(KlcDelayedSendContextCount(), 0u);
   EXPECT_EQ(KlcDelayedRecvContextCount(), 0u);
   ASSERT_EQ(KLCLIB_CloseSession(h, &p), 0u);
}

// With no session opening after it, what the last session left goes with the last instance.
TEST_F(KlcTransportTest, ContextsTheLastSessionLeftGoWithTheLastInstance)
{
   KlcSide::Channel *c = sending(KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO);
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(100, 1)), 0u);
   ASSERT_EQ(KLCLIB_SessionTransportCancelIo(side_.session, 0x7), 0u);
   transport_.pending.clear(); // the transport loses them
   transport_.ctx = nullptr;
   KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   ASSERT_EQ(KLCLIB_CloseSession(side_.session, &p), 0u);
   side_.session = nullptr;
   KlcFakePoll::runAll();
   ASSERT_EQ(KlcDelayedRecvContextCount(), 1u);
   // The listener goes before its instance. No poll callback runs between Uninit and the checks,
   // so Uninit itself has to free the contexts.
   KLCLIB_CloseListener(side_.listener);
   side_.listener = nullptr;
   ASSERT_EQ(KLCLIB_Uninit(side_.instance), 0u);
   EXPECT_EQ(KlcDelayedSendContextCount(), 0u);
   EXPECT_EQ(KlcDelayedRecvContextCount(), 0u);
   // A fresh instance for the fixture's tear-down.
   KlcInstanceBe be = KlcFakePoll::be();
   ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "main", &be, nullptr, &side_.instance),
             0u);
}

// Pairs the status a receive completes with and the error the session's owner must see; the two
// can differ.
struct RecvFailCase {
   const char *what;
   KlcStatus status;
   uint32_t error;
};

class KlcRecvFailTest : public KlcTransportTest,
                        public ::testing::WithParamInterface<RecvFailCase> {};

TEST_P(KlcRecvFailTest, BecomesTheSessionError)
{
   establish();
   // No bytes are delivered in any case, only the status. Success with zero bytes means the peer
   // has closed, so status 0 becomes KLC_STATUS_CLOSED, while a timeout is reported as a general
   // transport error.
   transport_.feed({}, GetParam().status);
   EXPECT_EQ(side_.errors, std::vector<uint32_t>{GetParam().error});
   EXPECT_EQ(transport_.ctx, nullptr); // no receive re-posted
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Failures, KlcRecvFailTest,
    ::testing::Values(RecvFailCase{"zeroBytes", 0, KLC_STATUS_CLOSED},
                      RecvFailCase{"closed", KLC_STATUS_CLOSED, KLC_STATUS_CLOSED},
                      RecvFailCase{"timedOut", KLC_STATUS_TIMED_OUT, KLC_STATUS_TRANSPORT_ERROR}),
    [](const ::testing::TestParamInfo<RecvFailCase> &i) { return std::string(i.param.what); });

TEST_F(KlcTransportTest, AStaleReceiveContextIsRefused)
{
   establish();
   // Remembered to show that neither the short read nor the refused null call replaces the posted
   // context.
   KlcRecvCompletionContext *ctx = transport_.ctx;
   ASSERT_EQ(transport_.feed({KLC_CTRL_OP_RTT}), 0u); // an incomplete header is kept
   EXPECT_EQ(KLCLIB_SessionTransportRecvComplete(nullptr, 0, nullptr, 0, 1),
             KLC_STATUS_INVALID_ARG);
   EXPECT_EQ(transport_.ctx, ctx); // the same context was posted again
   uint8_t junk[64] = {};
   // A non-null pointer that is not a live context is refused as well, and neither bad call counts
   // as a session error.
   EXPECT_EQ(KLCLIB_SessionTransportRecvComplete(reinterpret_cast<KlcRecvCompletionContext *>(junk),
                                                 0, nullptr, 0, 1),
             KLC_STATUS_INVALID_ARG);
   EXPECT_TRUE(side_.errors.empty());
}

TEST_F(KlcTransportTest, RefusedSendsCompleteWithFailure)
{
   KlcSide::Channel *c = sending(0);
   transport_.refuseWith = KLC_STATUS_TRANSPORT_ERROR;
   // The send call itself still returns 0. The refusal arrives only through the completion, as
   // KLC_STATUS_FAILURE and not as the transport's own status.
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(100, 1)), 0u);
   EXPECT_EQ(c->completedStatus, std::vector<uint32_t>{KLC_STATUS_FAILURE});
   transport_.refuseWith = KLC_STATUS_SUCCESS;
}

// A forced cancellation that runs while the transport refuses the send (another thread closing
// the session) releases the contexts it took; the refusal releases only what is left.
TEST_F(KlcTransportTest, ASendRefusedWhileItIsCancelledReleasesItsContextsOnce)
{
   KlcSide::Channel *c = sending(KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO);
   transport_.refuseWith = KLC_STATUS_TRANSPORT_ERROR;
   // The hook runs inside the transport's send, so the cancellation finishes before the refusal is
   // returned to the layer.
   transport_.onSend = [&] { EXPECT_EQ(KLCLIB_SessionTransportCancelIo(side_.session, 0x7), 0u); };
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(100, 1)), 0u);
   transport_.onSend = nullptr;
   transport_.refuseWith = KLC_STATUS_SUCCESS;
   // One entry, not two: the cancellation reported the message first, so the refusal must not add
   // a KLC_STATUS_FAILURE. No context stays behind either, as a refused batch will never be handed
   // back.
   EXPECT_EQ(c->completedStatus, std::vector<uint32_t>{KLC_STATUS_CANCELLED});
   EXPECT_EQ(KlcDelayedSendContextCount(), 0u);
}

// The owner's error handling closes the session from inside a send the transport refuses (a
// socket error reported synchronously): the send pass must not touch the freed channels after.
TEST_F(KlcTransportTest, ASessionClosedInsideARefusedSendEndsThePass)
{
   KlcSide::Channel *c = sending(0);
   transport_.refuseWith = KLC_STATUS_TRANSPORT_ERROR;
   // A copy of the handle for the hook, which sets side_.session to null once the close is done.
   KlcSessionHandle session = side_.session;
   transport_.onSend = [&] {
      transport_.onSend = nullptr;
      KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
      EXPECT_EQ(KLCLIB_CloseSession(session, &p), 0u);
      side_.session = nullptr;
   };
   // The result is not checked, since the session and its channels go away during this call; c
   // must not be used after it either.
   KlcSendCopy(c->handle, KlcPattern(100, 1));
   transport_.refuseWith = KLC_STATUS_SUCCESS;
   EXPECT_EQ(side_.session, nullptr);
   // Runs the work the close deferred, which must also cope with the send pass having been cut
   // short.
   KlcFakePoll::runAll();
}

// One transport configuration and the way its batches are expected to arrive. inPieces is not
// simply the pieces flag: see the case that combines it with cancel-safe I/O.
struct PiecesCase {
   const char *name;
   uint32_t flags;
   bool inPieces; // the batches come through sendPieces
};

class KlcSendPiecesTest : public KlcTransportTest,
                          public ::testing::WithParamInterface<PiecesCase> {};

// The same bytes go out either way; pieces point into the callers' buffers, which stay the
// layer's until the transport completes the batch.
TEST_P(KlcSendPiecesTest, BatchesCarryTheMessagesAsTheyLie)
{
   KlcSide::Channel *c = sending(GetParam().flags);
   transport_.sent.clear();
   const std::vector<std::vector<uint8_t>> msgs = {KlcPattern(100, 1), KlcPattern(200, 2),
                                                   KlcPattern(1, 3)};
   // Buffers may be on loan already, so the ones belonging to these three sends are found as the
   // difference between two snapshots.
   std::set<void *> before = KlcLentBuffers::set();
   for (const auto &m : msgs) {
      ASSERT_EQ(KlcSendCopy(c->handle, m), 0u);
   }
   std::set<const void *> lent;
   for (void *p : KlcLentBuffers::set()) {
      if (before.count(p) == 0) {
         lent.insert(p);
      }
   }
   ASSERT_EQ(lent.size(), msgs.size());
   ASSERT_FALSE(transport_.pending.empty());
   EXPECT_TRUE(c->completedIds.empty());
   // Completing a batch can let the layer send more, partly from poll callbacks, so the two steps
   // alternate until every message has completed. The limit of 100 rounds turns a lost completion
   // into a failed check instead of a hang. runPending is used because a self-renewing poll would
   // keep runAll going.
   for (int i = 0; i < 100 && c->completedStatus.size() < msgs.size(); i++) {
      while (!transport_.pending.empty()) {
         ASSERT_EQ(transport_.completeOne(), 0u);
      }
      KlcFakePoll::runPending();
   }
   std::vector<std::vector<uint8_t>> data;
   for (auto &chunk : chunksOf(transport_.allSent())) {
      // Only chunks of channel 2, the one opened by sending(), are compared; other channels'
      // traffic may share the batches.
      if (chunk.first == 2) {
         data.push_back(chunk.second);
      }
   }
   EXPECT_EQ(data, msgs);
   // Comparing addresses, not contents, tells a piece that points into the caller's buffer from a
   // copy of it. As a set, it counts a buffer once even if several pieces start there.
   std::set<const void *> pointed;
   for (const auto &pieces : transport_.sentPieces) {
      for (const iovec &piece : pieces) {
         if (lent.count(piece.iov_base) != 0) {
            pointed.insert(piece.iov_base);
         }
      }
   }
   EXPECT_EQ(transport_.sentPieces.empty(), !GetParam().inPieces);
   // In pieces mode all 3 lent buffers must appear; in one-buffer mode none may.
   EXPECT_EQ(pointed.size(), GetParam().inPieces ? msgs.size() : 0u);
   EXPECT_EQ(c->completedStatus, std::vector<uint32_t>(msgs.size(), 0));
}

TEST_P(KlcSendPiecesTest, RefusedBatchesCompleteWithFailure)
{
   // Run for each configuration, so that a refused batch of pieces is released and reported just
   // like one in a single buffer.
   KlcSide::Channel *c = sending(GetParam().flags);
   transport_.refuseWith = KLC_STATUS_TRANSPORT_ERROR;
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(100, 1)), 0u);
   transport_.refuseWith = KLC_STATUS_SUCCESS;
   EXPECT_EQ(c->completedStatus, std::vector<uint32_t>{KLC_STATUS_FAILURE});
   // A refused batch does not stay with the transport, so no later completion may be expected for
   // it.
   EXPECT_TRUE(transport_.pending.empty());
}

// The third case sets both flags and still expects one buffer: cancel-safe I/O takes precedence
// over sending in pieces.
INSTANTIATE_TEST_SUITE_P(
    Transports, KlcSendPiecesTest,
    ::testing::Values(PiecesCase{"OneBuffer", 0, false},
                      PiecesCase{"Pieces", KLC_TRANSPORT_BE_SEND_PIECES, true},
                      PiecesCase{"CancelSafeInOneBuffer",
                                 KLC_TRANSPORT_BE_SEND_PIECES |
                                     KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO,
                                 false}),
    [](const ::testing::TestParamInfo<PiecesCase> &i) { return std::string(i.param.name); });

TEST_F(KlcTransportTest, StatisticsAreHeldWithinTheSessionsBandwidth)
{
   establish();
   // Far below the minimum set next, so the reported value must be raised from 100 to 30000.
   transport_.bandwidth = 100;
   double minBw = 30000;
   ASSERT_EQ(KLCLIB_SetSessionConfig(side_.session, KLC_SESSION_CONFIG_MIN_BANDWIDTH, &minBw,
                                     sizeof minBw),
             0u);
   KlcNetworkStats stats{};
   EXPECT_EQ(KlcGetNetworkStatsFromTransportBe(session_, &stats), 0u);
   EXPECT_EQ(stats.bandwidth, 30000.0);
   // Now far above the maximum set next: 1e9 must come back as 50000. The minimum of 30000 is
   // still in force and lies below it, so only the upper limit acts.
   transport_.bandwidth = 1e9;
   double maxBw = 50000;
   ASSERT_EQ(KLCLIB_SetSessionConfig(side_.session, KLC_SESSION_CONFIG_MAX_BANDWIDTH, &maxBw,
                                     sizeof maxBw),
             0u);
   EXPECT_EQ(KlcGetNetworkStatsFromTransportBe(session_, &stats), 0u);
   EXPECT_EQ(stats.bandwidth, 50000.0);
   EXPECT_EQ(KlcGetNetworkStatsFromTransportBe(session_, nullptr), KLC_STATUS_INVALID_ARG);
}

} // namespace
