// Message reassembly: chunk headers split across receives, interleaved channels, multi-path
// ordering, and the bounds a peer cannot push past.

#include "klcChannel.h"
#include "klcFakeTransport.h"
#include "klcRecv.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

// Feeds hand-built frames through a fake transport into an established session and checks what
// reaches the channel records. Two helpers do the building: one cuts a message into frames, the
// other joins frames into a single byte stream, and each test decides how that stream is divided
// among feed calls. Tests of multi-path behaviour write the negotiated fields directly once
// establish() has run, and some also set the channel's sequence counters. The parameterized suites
// repeat one body over a table of malformed streams and over several receive sizes.
std::vector<uint8_t> cat(const std::vector<std::vector<uint8_t>> &parts)
{
   std::vector<uint8_t> out;
   for (const auto &p : parts) {
      out.insert(out.end(), p.begin(), p.end());
   }
   return out;
}

// The chunks of msg on channel, chunk bytes at a time (with an MPT pair on every chunk).
std::vector<std::vector<uint8_t>> chunks(uint32_t channel, const std::vector<uint8_t> &msg,
                                         size_t chunk, const KlcMptPair *mpt = nullptr)
{
   std::vector<std::vector<uint8_t>> out;
   for (size_t pos = 0; pos < msg.size(); pos += chunk) {
      size_t n = std::min(chunk, msg.size() - pos);
      std::vector<uint8_t> part(msg.begin() + pos, msg.begin() + pos + n);
      // The last two arguments say whether the message ends here and how many bytes are still to
      // come: 300 bytes cut at 120 give pieces of 120, 120 and 60, with 180, 60 and 0 left. An
      // empty message yields no frame, and chunk must not be zero or the loop never advances.
      out.push_back(KlcFrame(channel, part, mpt, pos + n == msg.size(), msg.size() - pos - n));
   }
   return out;
}

using KlcRecvTest = KlcFakeSessionTest;

TEST_F(KlcRecvTest, HeaderSplitAtAnyPointIsKeptAndCompleted)
{
   establish();
   KlcSide::Channel *c = peerChannel(2);
   std::vector<uint8_t> msg = KlcPattern(300, 1);
   std::vector<uint8_t> stream = cat(chunks(2, msg, 120));
   std::vector<uint8_t> big = KlcPattern(70000, 2); // 8-byte long-form header
   std::vector<uint8_t> all = cat({stream, KlcFrame(2, big)});
   // The session and channel live on through the rounds, so header bytes lost or kept wrongly
   // after one split would also spoil the messages of the next.
   for (size_t split = 1; split < all.size(); split += 7) {
      std::vector<uint8_t> rest = all;
      size_t first = std::min<size_t>(split, transport_.recvRoom);
      while (!rest.empty()) {
         size_t n = std::min<size_t>({rest.size(), transport_.recvRoom, first});
         ASSERT_EQ(transport_.feed(std::vector<uint8_t>(rest.begin(), rest.begin() + n)), 0u)
             << split;
         rest.erase(rest.begin(), rest.begin() + n);
         // Only the first piece is cut short; from here on the receive room alone sets the size.
         first = SIZE_MAX;
      }
   }
   // Splits run 1, 8, 15 and so on below the stream size: 16 bytes would give (16 - 2) / 7 + 1 = 3
   // rounds, each delivering both messages.
   size_t rounds = (all.size() - 2) / 7 + 1;
   ASSERT_EQ(c->msgs.size(), 2 * rounds);
   for (size_t i = 0; i < c->msgs.size(); i += 2) {
      EXPECT_TRUE(c->msgs[i] == msg);
      EXPECT_TRUE(c->msgs[i + 1] == big);
   }
   EXPECT_TRUE(side_.errors.empty());
}

TEST_F(KlcRecvTest, InterleavedChannelsReassembleApart)
{
   establish();
   KlcSide::Channel *a = peerChannel(2);
   KlcSide::Channel *b = peerChannel(4, 0x1a000001, "t.y");
   std::vector<uint8_t> ma = KlcPattern(3000, 3), mb = KlcPattern(2000, 4);
   auto ca = chunks(2, ma, 1000), cb = chunks(4, mb, 1000);
   // Channel 4 completes on the fourth frame while channel 2 still waits for its third, so a
   // partial message has to be kept per channel.
   ASSERT_EQ(transport_.feed(cat({ca[0], cb[0], ca[1], cb[1], ca[2]})), 0u);
   ASSERT_EQ(a->msgs.size(), 1u);
   ASSERT_EQ(b->msgs.size(), 1u);
   EXPECT_TRUE(a->msgs[0] == ma);
   EXPECT_TRUE(b->msgs[0] == mb);
}

TEST_F(KlcRecvTest, MultiPathSequencesAreDeliveredInOrderAndDuplicatesDropped)
{
   establish();
   KlcSide::Channel *c = peerChannel(2);
   session_->negotiated.caps.channelResync = true;
   session_->negotiated.mpt = true;
   session_->negotiated.mptVersion = 2;
   object(c)->rcvNxt = 5;
   // Length and seed both follow the sequence (105, 106 and 107 bytes), so a swapped delivery
   // cannot compare equal; at 60 bytes a chunk each message takes two frames.
   auto msg = [](uint16_t seq) { return KlcPattern(100 + seq, seq); };
   // Sequence 5 is the one expected, 7 arrives early and has to wait, and 6 closes the gap and
   // releases both, which leaves rcvNxt at 8.
   for (uint16_t seq : {5, 7, 6}) {
      KlcMptPair pair{0, seq};
      ASSERT_EQ(transport_.feed(cat(chunks(2, msg(seq), 60, &pair))), 0u);
   }
   // By now 6 lies behind rcvNxt. The repeat is not an error: feed still returns 0 and the message
   // count stays at 3.
   KlcMptPair dup{0, 6};
   ASSERT_EQ(transport_.feed(cat(chunks(2, msg(6), 60, &dup))), 0u);
   ASSERT_EQ(c->msgs.size(), 3u);
   EXPECT_TRUE(c->msgs[0] == msg(5));
   EXPECT_TRUE(c->msgs[1] == msg(6));
   EXPECT_TRUE(c->msgs[2] == msg(7));
   EXPECT_EQ(object(c)->rcvNxt, 8);
   EXPECT_TRUE(side_.errors.empty());
}

TEST(KlcReorderQueueTest, SerialOrderPutsTheWrappedSequenceLast)
{
   KlcReorderQueue q;
   // In 16-bit serial order 0 comes one after 65535, so 65534 and 65535 sort before 0, 1 and 3
   // although they are numerically larger.
   for (uint16_t seq : {3, 65535, 0, 65534, 1}) {
      q.push(seq, new KlcRecvMessage(2, 0));
   }
   std::vector<uint16_t> order;
   uint16_t seq;
   KlcRecvMessage *m;
   // A popped message belongs to the caller, so the loop frees each one after noting its sequence.
   while (q.pop(&seq, &m)) {
      order.push_back(seq);
      delete m;
   }
   EXPECT_EQ(order, (std::vector<uint16_t>{65534, 65535, 0, 1, 3}));
}

TEST_F(KlcRecvTest, AcknowledgementsOutsideTheSentRangeAreIgnored)
{
   establish();
   KlcSide::Channel *c = peerChannel(2);
   session_->negotiated.caps.channelResync = true;
   session_->negotiated.mptVersion = 2;
   KlcChannel *ch = object(c);
   ch->sndUna = 3;
   ch->sndNxt = 10;
   struct Case {
      uint16_t ack;
      uint16_t sndUna;
   } cases[] = {{2, 3}, {11, 3}, {5, 5}, {10, 10}};
   // The cases build on each other: 2 lies below sndUna and 11 beyond sndNxt, so both leave 3 in
   // place; 5 then moves it, and 10, equal to sndNxt, is still accepted.
   for (const Case &k : cases) {
      KlcMptPair pair{k.ack, ch->rcvNxt};
      ASSERT_EQ(transport_.feed(KlcFrame(2, {}, &pair)), 0u);
      EXPECT_EQ(ch->sndUna, k.sndUna) << "ack " << k.ack;
   }
   EXPECT_TRUE(c->msgs.empty());
}

// The stream builder gets the session so that a case can change its limits or negotiated fields
// before any bytes are fed.
struct BadStreamCase {
   const char *what;
   std::function<std::vector<uint8_t>(KlcSession *)> stream;
};

class KlcBadStreamTest : public KlcRecvTest, public ::testing::WithParamInterface<BadStreamCase> {};

TEST_P(KlcBadStreamTest, FailsTheSessionOnce)
{
   establish();
   peerChannel(2);
   std::vector<uint8_t> s = GetParam().stream(session_);
   // The failure may come before the stream is used up; once ctx is null the remaining bytes are
   // not fed. The result of feed is not asserted, since an error is what the case expects.
   while (!s.empty() && transport_.ctx != nullptr) {
      size_t n = std::min<size_t>(s.size(), transport_.recvRoom);
      transport_.feed(std::vector<uint8_t>(s.begin(), s.begin() + n));
      s.erase(s.begin(), s.begin() + n);
   }
   // Comparing the whole vector also catches a second error report or a different status.
   EXPECT_EQ(side_.errors, std::vector<uint32_t>{KLC_STATUS_PROTOCOL_ERROR});
}

INSTANTIATE_TEST_SUITE_P(
    Streams, KlcBadStreamTest,
    ::testing::Values(
        BadStreamCase{"messageAboveTheLimit",
                      [](KlcSession *s) {
                         // The pieces are 600, 600 and 300 bytes, so none breaks the limit of 1000
                         // alone; only the message as a whole does.
                         s->config.maxRecvMessageBytes = 1000;
                         return cat(chunks(2, KlcPattern(1500, 1), 600));
                      }},
        BadStreamCase{"continuationWithAnotherSequence",
                      [](KlcSession *s) {
                         s->negotiated.caps.channelResync = true;
                         s->negotiated.mptVersion = 2;
                         KlcMptPair a{0, 0}, b{0, 1};
                         auto first = chunks(2, KlcPattern(200, 1), 100, &a);
                         auto second = chunks(2, KlcPattern(200, 1), 100, &b);
                         // Both messages have the same payload, so the halves differ only in the
                         // sequence their headers carry.
                         return cat({first[0], second[1]});
                      }},
        BadStreamCase{"noHeaderUnderVersionTwo",
                      [](KlcSession *s) {
                         s->negotiated.caps.channelResync = true;
                         s->negotiated.mptVersion = 2;
                         return KlcFrame(2, KlcPattern(10, 1));
                      }},
        BadStreamCase{"reorderQueueOverflow",
                      [](KlcSession *s) {
                         s->negotiated.caps.channelResync = true;
                         s->negotiated.mptVersion = 2;
                         std::vector<uint8_t> out;
                         // Starting at 1 leaves sequence 0 missing, so the messages pile up in the
                         // reorder queue until one more than kKlcMaxReorderedMsgs has been sent.
                         for (uint16_t seq = 1; seq <= kKlcMaxReorderedMsgs + 1; seq++) {
                            KlcMptPair p{0, seq};
                            auto f = KlcFrame(2, {1, 2, 3}, &p);
                            out.insert(out.end(), f.begin(), f.end());
                         }
                         return out;
                      }},
        BadStreamCase{"malformedHeader",
                      [](KlcSession *) {
                         // Extension type 2 without the value flag.
                         return std::vector<uint8_t>{2, 0xA0, 0, 0, 2, 0x40, 0, 3, 1};
                      }}),
    [](const ::testing::TestParamInfo<BadStreamCase> &i) { return std::string(i.param.what); });

TEST_F(KlcRecvTest, PayloadOfUnknownChannelsLeavesNoRecordsAndBuffersFollowTheData)
{
   establish();
   KlcSide::Channel *c = peerChannel(2);
   // Received buffers stay in heldRecvs, so the buffer behind the message can be measured below;
   // the test must then give it back itself.
   c->completeRecvs = false;
   // 30000 bytes for a channel that does not exist are read past without a record.
   std::vector<uint8_t> junk = KlcFrame(99, KlcPattern(30000, 1));
   ASSERT_EQ(transport_.feed(junk), 0u);
   EXPECT_EQ(session_->recvState->channelMessageMap.count(99), 0u);
   // This small message arrives whole only if skipping the junk stopped exactly at the end of its
   // frame.
   ASSERT_EQ(transport_.feed(KlcFrame(2, KlcPattern(10, 2))), 0u);
   ASSERT_EQ(c->heldRecvs.size(), 1u);
   EXPECT_LE(KlcRecvBufFromData(c->heldRecvs[0])->len, 4096u);
   KLCLIB_RecvComplete(c->handle, c->heldRecvs[0]);
   EXPECT_TRUE(side_.errors.empty());
}

// A 1 MiB message read in receives of every size, from a trickle to more than one target: the
// buffer it lands in is moved a few times, not once per receive, and never holds more than
// twice what arrived plus twice one receive target.
class KlcLargePayloadTest : public KlcRecvTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(KlcLargePayloadTest, GrowsItsBufferByDoublingWithinTwiceWhatArrived)
{
   establish();
   KlcSide::Channel *c = peerChannel(2);
   std::vector<uint8_t> big = KlcPattern(1 << 20, 3);
   std::vector<uint8_t> frame = KlcFrame(2, big);
   std::set<uint64_t> capacities;
   for (size_t pos = 0; pos < frame.size();) {
      size_t n = std::min<size_t>({frame.size() - pos, transport_.recvRoom, GetParam()});
      ASSERT_EQ(transport_.feed(std::vector<uint8_t>(frame.begin() + pos, frame.begin() + pos + n)),
                0u);
      pos += n;
      KlcRecvMessage *m = session_->recvState->current;
      if (m != nullptr && m->buf != nullptr) {
         // The set keeps distinct capacities. With receives of 700 bytes there are at least 1498
         // of them, yet no more than four different sizes may appear.
         capacities.insert(m->buf->len);
         ASSERT_LE(m->buf->len, 2 * m->buf->recvLen + 2 * kKlcDirectRecvMaxBytes) << pos;
      }
   }
   ASSERT_EQ(c->msgs.size(), 1u);
   EXPECT_TRUE(c->msgs[0] == big);
   EXPECT_LE(capacities.size(), 4u);
   EXPECT_TRUE(side_.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(ReceiveSizes, KlcLargePayloadTest,
                         ::testing::Values(size_t{700}, size_t{8192}, size_t{65536},
                                           size_t{300000}));

} // namespace
