// The send scheduler on a recording transport: weighted shares, control first, chunk sizes,
// virtual-time rollover, the token bucket and repeated passes.

#include "klcChannel.h"
#include "klcFakeTransport.h"
#include "klcMsg.h"
#include "klcSend.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

// Runs the send scheduler one pass at a time against a fake transport that records what is sent.
// The fixture holds back the automatic passes, so queued data moves when a test calls pass() with
// a byte budget; that call schedules, builds headers and sends under one session lock. Tests queue
// messages first, then add up what each channel took over many passes. Table cases are free
// functions that receive the fixture, while cases about dispatch itself lift the in-flight limit
// again.
class KlcSendTest : public KlcFakeSessionTest {
 protected:
   void SetUp() override
   {
      KlcFakeSessionTest::SetUp();
      establish();
      // The scheduler at an unknown bandwidth: no estimate sizes the chunks or the passes.
      session_->config.disableBandwidthDetection = true;
      // One chunk per automatic pass: the scheduler's own passes stay out of the measurement.
      session_->config.bandwidthMaxInFlight = 1;
      session_->protocolBytesSent = 1; // unacknowledged: the automatic passes take no data
      // Drops what establishing the session sent, so that a test sees only its own traffic.
      transport_.sent.clear();
   }
   // One pass with a byte budget; the chunk lengths taken per channel, in pass order.
   std::vector<std::pair<uint32_t, uint64_t>> pass(uint64_t budget)
   {
      std::vector<std::pair<uint32_t, uint64_t>> taken;
      KlcSessionLock guard(session_);
      KlcLink entries;
      KlcListInit(&entries);
      uint64_t data = 0;
      KlcScheduleChannelMessages(session_, &entries, 0, UINT64_MAX, budget, &data, 0);
      // The lengths are copied out while the entries are still on the local list, before
      // KlcSendMessages takes them over.
      KlcListForEach<KlcSendEntry>(&entries, [&](KlcSendEntry *e) {
         taken.emplace_back(e->msg->channel->channelId, e->chunkLen);
      });
      KlcBuildMessageHeaders(&entries, session_);
      KlcSendMessages(&entries, session_);
      return taken;
   }
   KlcSide::Channel *withMessage(uint32_t id, uint32_t priority, size_t size)
   {
      KlcSide::Channel *c = peerChannel(id, priority, id == 2 ? "t.a" : "t.b");
      // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
      // returning void.
      EXPECT_EQ(KlcSendCopy(c->handle, KlcPattern(size, id)), 0u);
      return c;
   }
   uint64_t chunkOf(uint32_t channel, const std::vector<std::pair<uint32_t, uint64_t>> &t)
   {
      uint64_t n = 0;
      for (const auto &p : t) {
         // A channel may appear more than once in a pass, and one that took nothing gives 0, which
         // callers use as a test.
         n += p.first == channel ? p.second : 0;
      }
      return n;
   }
};

// Declared ahead because SchedCase points to functions taking this class, while the class needs
// SchedCase as its parameter type.
class KlcSchedTableTest;
struct SchedCase {
   const char *what;
   void (*run)(KlcSchedTableTest *);
};

// The using declarations and accessors make protected fixture members public, since the case
// functions are not members.
class KlcSchedTableTest : public KlcSendTest, public ::testing::WithParamInterface<SchedCase> {
 public:
   using KlcSendTest::chunkOf;
   using KlcSendTest::pass;
   using KlcSendTest::withMessage;
   KlcSession *session() { return session_; }
   KlcChannel *channelObject(KlcSide::Channel *c) { return object(c); }
   KlcFakeTransport &transport() { return transport_; }
   KlcSide &side() { return side_; }
};

TEST_P(KlcSchedTableTest, Behaves)
{
   GetParam().run(this);
}

void prioritiesShareThreeToOne(KlcSchedTableTest *t)
{
   t->withMessage(2, 0x1a000001, 1 << 20);
   t->withMessage(4, 0x1a000003, 1 << 20);
   uint64_t a = 0, b = 0;
   // The budgets add up to 40 * 8192 = 327680 bytes, well under the 1 MiB queued on each channel,
   // so neither runs dry and the ratio reflects real competition.
   for (int i = 0; i < 40; i++) {
      auto taken = t->pass(8192);
      a += t->chunkOf(2, taken);
      b += t->chunkOf(4, taken);
   }
   ASSERT_GT(b, 0u);
   double ratio = static_cast<double>(a) / static_cast<double>(b);
   EXPECT_NEAR(ratio, 3.0, 0.3) << a << " " << b;
}

void priorityZeroGoesFirst(KlcSchedTableTest *t)
{
   t->withMessage(2, 0x1a000001, 20000);
   KlcSide::Channel *urgent = t->withMessage(4, 0x1a000001, 20000);
   // A data channel weighs nothing with priority 0, as the control channel does.
   KlcChannel *ch = t->channelObject(urgent);
   {
      KlcSessionLock guard(t->session());
      // The message queued under the old priority is purged before the priority changes, so only
      // the one sent below, queued at priority 0, is measured.
      KlcPurgeSendQueue(ch);
      ch->priority = 0;
   }
   ASSERT_EQ(KlcSendCopy(urgent->handle, KlcPattern(20000, 9)), 0u);
   uint64_t before = 0;
   for (int i = 0; i < 40; i++) {
      auto taken = t->pass(4096);
      for (const auto &p : taken) {
         if (p.first == 4) {
            EXPECT_EQ(before, 0u) << "channel 2 went before the priority-0 channel was done";
         }
      }
      // Channel 2 may share the pass in which channel 4 finishes, so its bytes count only in
      // passes without channel 4. Any later chunk from channel 4 then fails the check above.
      if (t->chunkOf(4, taken) == 0) {
         before += t->chunkOf(2, taken);
      }
   }
}

void chunksOf1024And476WhileAnotherWaits(KlcSchedTableTest *t)
{
   t->withMessage(2, 0x1a000001, 1500);
   t->withMessage(4, 0x1a000001, 5000);
   std::vector<uint64_t> chunks;
   for (int i = 0; i < 10; i++) {
      auto taken = t->pass(1024);
      // Passes that served only channel 4 are left out; the 1500 bytes go as 1024 and then 1500 -
      // 1024 = 476.
      if (uint64_t n = t->chunkOf(2, taken)) {
         chunks.push_back(n);
      }
   }
   EXPECT_EQ(chunks, (std::vector<uint64_t>{1024, 476}));
}

void maxRemainingKeepsTheTail(KlcSchedTableTest *t)
{
   // A cut at 1024 would leave 476 bytes, fewer than the 500 set here, so the message is expected
   // to go out whole.
   t->session()->config.maxRemainingMsgLength = 500;
   t->withMessage(4, 0x1a000001, 5000);
   t->withMessage(2, 0x1a000001, 1500);
   std::vector<uint64_t> chunks;
   for (int i = 0; i < 10; i++) {
      if (uint64_t n = t->chunkOf(2, t->pass(1500))) {
         chunks.push_back(n);
      }
   }
   EXPECT_EQ(chunks, std::vector<uint64_t>{1500});
}

void aLoneMessageTakesTheBudget(KlcSchedTableTest *t)
{
   t->withMessage(2, 0x1a000001, 1500);
   // With no other channel waiting, the message is not cut at 1024.
   auto taken = t->pass(1 << 20);
   EXPECT_EQ(t->chunkOf(2, taken), 1500u);
}

void rolloverKeepsTheOrder(KlcSchedTableTest *t)
{
   // Only 1500 short of the largest key, so 6000-byte messages would run past INT32_MAX; the small
   // first key below shows that the times were restarted.
   t->session()->virtualTime = INT32_MAX - 1500;
   t->withMessage(2, 0x1a000001, 6000);
   t->withMessage(4, 0x1a000003, 6000);
   RbtInt32Node *first = RbtInt32_First(t->session()->sendTree);
   ASSERT_NE(first, nullptr);
   EXPECT_LT(first->key, 4096);
   uint64_t a = 0, b = 0;
   for (int i = 0; i < 30; i++) {
      auto taken = t->pass(2048);
      a += t->chunkOf(2, taken);
      b += t->chunkOf(4, taken);
   }
   EXPECT_EQ(a + b, 12000u);
   EXPECT_EQ(RbtInt32_GetSize(t->session()->sendTree), 0u);
}

void bucketLimits(KlcSchedTableTest *t)
{
   KlcSession *s = t->session();
   KlcSessionLock guard(s);
   // A ceiling of 0 gives the largest 32-bit value as the bucket size instead of an empty bucket
   // that would block all sends.
   s->maxBwCeil = 0;
   KlcInitSendRateLimiter(s);
   EXPECT_EQ(s->sendBucketMax, 4294967295.0);
   s->maxBwCeil = 1000;
   s->burstIntervalMs = 1000;
   KlcInitSendRateLimiter(s);
   EXPECT_EQ(s->sendBucketMax, 7000.0);
   EXPECT_EQ(s->sendBucket, 7000.0);
   // The factor of 7 seen above would give 7e9 here, but the bucket size stops at the ceiling
   // itself.
   s->maxBwCeil = 1e9;
   KlcInitSendRateLimiter(s);
   EXPECT_EQ(s->sendBucketMax, 1e9);
}

void rttAnswerCarriesItsQueueTime(KlcSchedTableTest *t)
{
   KlcSession *s = t->session();
   {
      KlcSessionLock guard(s);
      s->config.bandwidthMaxInFlight = 0;
      size_t size = 0;
      uint8_t *answer = KlcBuildRTTAck(&size);
      KlcQueueCtrlMessage(s, answer, size, kKlcQueuePinned);
      auto *msg = KlcListOwner<KlcMsg>(s->ctrlChannel->sendQueue.next);
      // Moving the creation time back makes the answer look 70 ms old without sleeping.
      msg->createdUs -= 70000;
   }
   t->transport().sent.clear();
   KlcDispatchSendQueues(s, kKlcTriggerOnCtrl);
   ASSERT_FALSE(t->transport().sent.empty());
   const std::vector<uint8_t> &wire = t->transport().sent.front();
   ASSERT_EQ(wire.size(), 8u);
   EXPECT_EQ(wire[4], KLC_CTRL_OP_RTT_ACK);
   // 70000 microseconds do not fit in 16 bits, so the field saturates; wrapping would have sent
   // 4464.
   EXPECT_EQ(KlcGet16(wire.data() + 6), 65535);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KlcSchedTableTest,
    ::testing::Values(SchedCase{"prioritiesShareThreeToOne", prioritiesShareThreeToOne},
                      SchedCase{"priorityZeroGoesFirst", priorityZeroGoesFirst},
                      SchedCase{"chunksOf1024And476", chunksOf1024And476WhileAnotherWaits},
                      SchedCase{"maxRemainingKeepsTheTail", maxRemainingKeepsTheTail},
                      SchedCase{"aLoneMessageTakesTheBudget", aLoneMessageTakesTheBudget},
                      SchedCase{"rolloverKeepsTheOrder", rolloverKeepsTheOrder},
                      SchedCase{"bucketLimits", bucketLimits},
                      SchedCase{"rttAnswerCarriesItsQueueTime", rttAnswerCarriesItsQueueTime}),
    [](const ::testing::TestParamInfo<SchedCase> &i) { return std::string(i.param.what); });

TEST_F(KlcSendTest, EqualKeysGoToTheFirstInserted)
{
   KlcSide::Channel *a = withMessage(2, 0x1a000001, 4000);
   KlcSide::Channel *b = withMessage(4, 0x1a000001, 4000);
   // The fixture's in-flight limit keeps automatic passes from taking the data, so both messages
   // are still at the head of their queues.
   KlcMsg *ma = KlcListOwner<KlcMsg>(object(a)->sendQueue.next);
   KlcMsg *mb = KlcListOwner<KlcMsg>(object(b)->sendQueue.next);
   EXPECT_NE(ma->virtualTime, mb->virtualTime);
}

TEST_F(KlcSendTest, RequestsDuringAPassMakeItRunExactlyOnceMore)
{
   session_->config.bandwidthMaxInFlight = 0;
   KlcSide::Channel *c = peerChannel(2);
   transport_.completion = KlcFakeTransport::kLater;
   int requests = 0;
   transport_.onSend = [&] {
      // The counter lives outside the callback, so the first send makes all three requests and the
      // repeated pass adds none.
      for (; requests < 3; requests++) {
         KlcDispatchSendQueues(session_, kKlcTriggerChannelSend);
      }
   };
   transport_.statsCalls = 0;
   ASSERT_EQ(KlcSendCopy(c->handle, KlcPattern(100, 1)), 0u);
   // One statistics read when the message is queued, one per pass: the pass and one repeat.
   EXPECT_EQ(requests, 3);
   // Had each request run its own pass, the count would be 5.
   EXPECT_EQ(transport_.statsCalls, 3);
   // Detached before the completions are released, so that nothing they set off can call back into
   // the test.
   transport_.onSend = nullptr;
   while (!transport_.pending.empty()) {
      transport_.completeOne();
   }
   EXPECT_EQ(c->completedIds.size(), 1u);
}

} // namespace
