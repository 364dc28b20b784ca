// Reads laid out for predicted messages: whatever the stream really holds and wherever the reads
// end, every message arrives whole and in order, and a prediction that holds saves the copy.

#include "klcRecvPlan.h"
#include "klcChannel.h"
#include "klcEvent.h"
#include "klcFakeTransport.h"
#include "klcSession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

constexpr uint32_t kRecvBufBytes = 262144;

// Receives a stream as a socket back end does: a read laid out by the plan when there is one
// (bytes copied into its pieces in order), else a plain read behind the kept header bytes.
class Reader {
 public:
   Reader(KlcSession *session, const std::vector<uint8_t> &stream)
       : session_(session), stream_(stream), buf_(kRecvBufBytes)
   {
   }
   // One read of at most max bytes; the parse status.
   uint32_t read(size_t max)
   {
      KlcSessionLock guard(session_);
      size_t n = std::min(max, stream_.size() - pos_);
      uint64_t dataBytes = 0;
      uint32_t status;
      if (leftover_ == 0 && plan_.plan(session_, &state_, buf_.data(), kRecvBufBytes)) {
         planned_++;
         size_t landed = 0;
         for (const iovec &piece : plan_.pieces()) {
            size_t k = std::min(n - landed, piece.iov_len);
            memcpy(piece.iov_base, stream_.data() + pos_ + landed, k);
            landed += k;
         }
         n = landed;
         const uint8_t *kept = nullptr;
         uint32_t left = 0;
         status = plan_.complete(session_, &state_, n, &dataBytes, &kept, &left);
         if (left != 0) {
            memmove(buf_.data(), kept, left);
         }
         leftover_ = left;
      } else {
         n = std::min<size_t>(n, kRecvBufBytes - leftover_);
         memcpy(buf_.data() + leftover_, stream_.data() + pos_, n);
         uint32_t left = 0;
         status = KlcRecvParseMessage(session_, &state_, buf_.data(),
                                      static_cast<uint32_t>(leftover_ + n), &dataBytes, &left);
         memmove(buf_.data(), buf_.data() + leftover_ + n - left, left);
         leftover_ = left;
      }
      pos_ += n;
      return status;
   }
   bool done() const { return pos_ == stream_.size(); }
   int planned() const { return planned_; }

 private:
   KlcSession *session_;
   const std::vector<uint8_t> &stream_;
   size_t pos_ = 0;
   std::vector<uint8_t> buf_;
   uint32_t leftover_ = 0;
   KlcRecvState state_{0};
   KlcRecvPlan plan_;
   int planned_ = 0;
};

struct PlanCase {
   const char *name;
   std::vector<size_t> sizes; // message sizes, in turn on channels 2 and 4 when mixed
   std::vector<size_t> reads; // read sizes, repeated
   bool mixChannels;
};

void PrintTo(const PlanCase &c, std::ostream *os)
{
   *os << c.name;
}

class KlcRecvPlanTest : public KlcFakeSessionTest,
                        public ::testing::WithParamInterface<PlanCase> {};

TEST_P(KlcRecvPlanTest, EveryMessageArrivesWholeAndInOrder)
{
   const PlanCase &pc = GetParam();
   establish();
   KlcSide::Channel *a = peerChannel(2);
   KlcSide::Channel *b = peerChannel(4, 0x1a000001, "t.y");
   std::vector<uint8_t> stream;
   std::vector<std::vector<uint8_t>> sentA, sentB;
   for (size_t i = 0; i < pc.sizes.size(); i++) {
      bool onB = pc.mixChannels && i % 3 == 2;
      std::vector<uint8_t> msg = KlcPattern(pc.sizes[i], static_cast<uint32_t>(i + 1));
      std::vector<uint8_t> frame = KlcFrame(onB ? 4 : 2, msg);
      stream.insert(stream.end(), frame.begin(), frame.end());
      (onB ? sentB : sentA).push_back(msg);
   }
   Reader reader(session_, stream);
   for (size_t i = 0; !reader.done(); i++) {
      ASSERT_EQ(reader.read(pc.reads[i % pc.reads.size()]), 0u) << pc.name << " read " << i;
      KlcDispatchEvents(session_->instance);
   }
   EXPECT_GT(reader.planned(), 0) << pc.name;
   ASSERT_EQ(a->msgs.size(), sentA.size()) << pc.name;
   ASSERT_EQ(b->msgs.size(), sentB.size()) << pc.name;
   for (size_t i = 0; i < sentA.size(); i++) {
      EXPECT_TRUE(a->msgs[i] == sentA[i]) << pc.name << " message " << i;
   }
   for (size_t i = 0; i < sentB.size(); i++) {
      EXPECT_TRUE(b->msgs[i] == sentB[i]) << pc.name << " message " << i;
   }
   EXPECT_TRUE(side_.errors.empty());
}

const size_t kBig = 65536;

INSTANTIATE_TEST_SUITE_P(
    Streams, KlcRecvPlanTest,
    ::testing::Values(
        PlanCase{"severalInOneRead", std::vector<size_t>(24, kBig), {1 << 20}, false},
        PlanCase{
            "readsEndInsideHeaders", std::vector<size_t>(12, kBig), {kBig + 2, kBig + 5}, false},
        PlanCase{"readsEndInsidePayloads", std::vector<size_t>(12, kBig), {30000, 100000}, false},
        PlanCase{"largerThanPredicted",
                 {20000, 60000, 20000, 65536, 9000, 70000, 20000},
                 {1 << 20, 50000},
                 false},
        PlanCase{"smallerThanPredicted",
                 {65536, 9000, 65536, 100, 65536, 12000, 65536},
                 {1 << 20, 70000},
                 false},
        PlanCase{"longerHeaderThanPredicted",
                 {kBig, kBig, kBig, kBig, 70000, kBig, 70000},
                 {2 * (kBig + 4)},
                 false},
        PlanCase{"otherChannelBetween", std::vector<size_t>(15, 40000), {1 << 20, 33333}, true},
        PlanCase{"longFormHeaders", std::vector<size_t>(8, 200000), {1 << 20, 77777}, false},
        PlanCase{"oneByteReads", {kBig, kBig, 10, kBig}, {1, 3, 4096}, false}),
    [](const ::testing::TestParamInfo<PlanCase> &param) { return std::string(param.param.name); });

// Random sizes and read lengths: the same messages come out as went in.
TEST_F(KlcRecvPlanTest, RandomStreamsRoundTrip)
{
   establish();
   KlcSide::Channel *a = peerChannel(2);
   std::mt19937 rng(86);
   const size_t sizes[] = {1, 100, 8191, 8192, 30000, 65535, 65536, 65537, 140000};
   std::vector<uint8_t> stream;
   std::vector<std::vector<uint8_t>> sent;
   for (int i = 0; i < 60; i++) {
      size_t n = rng() % 4 == 0 ? sizes[rng() % 9] : 65536;
      sent.push_back(KlcPattern(n, static_cast<uint32_t>(i + 100)));
      std::vector<uint8_t> frame = KlcFrame(2, sent.back());
      stream.insert(stream.end(), frame.begin(), frame.end());
   }
   Reader reader(session_, stream);
   while (!reader.done()) {
      size_t max = rng() % 2 == 0 ? 1 + rng() % 300000 : 1 + rng() % 64;
      ASSERT_EQ(reader.read(max), 0u);
      KlcDispatchEvents(session_->instance);
   }
   ASSERT_EQ(a->msgs.size(), sent.size());
   for (size_t i = 0; i < sent.size(); i++) {
      EXPECT_TRUE(a->msgs[i] == sent[i]) << i;
   }
}

// A session transport that takes receives in pieces: reads that end inside headers, inside
// payloads and at message ends, of messages alike and not, on two channels, all arrive exact.
TEST_F(KlcRecvPlanTest, ATransportTakingReceivesInPiecesDeliversEveryMessage)
{
   establish(KLC_TRANSPORT_BE_RECV_PIECES);
   KlcSide::Channel *a = peerChannel(2);
   KlcSide::Channel *b = peerChannel(4, 0x1a000001, "t.y");
   // (channel, size): the third message's header differs from the second's from its first byte.
   const std::pair<uint32_t, size_t> msgs[] = {{2, kBig},  {2, kBig}, {4, kBig}, {2, kBig - 2},
                                               {2, 70000}, {4, kBig}, {2, 9000}, {2, kBig - 3},
                                               {4, kBig},  {2, 20},   {2, kBig}};
   std::vector<uint8_t> stream;
   std::vector<std::vector<uint8_t>> sentA, sentB;
   for (int round = 0; round < 3; round++) {
      for (const auto &m : msgs) {
         std::vector<uint8_t> msg =
             KlcPattern(m.second, static_cast<uint32_t>(sentA.size() + sentB.size() + 1));
         std::vector<uint8_t> frame = KlcFrame(m.first, msg);
         stream.insert(stream.end(), frame.begin(), frame.end());
         (m.first == 2 ? sentA : sentB).push_back(std::move(msg));
      }
   }
   // The first read takes one message, the second (laid out) the next one and two bytes of the
   // header after it; then reads of every kind.
   const size_t reads[] = {kBig + 4, kBig + 6, kBig + 6, 2, kBig, 3, 150000, kBig + 4, 1, 40000};
   size_t pos = 0;
   bool pieces = false;
   for (size_t i = 0; pos < stream.size(); i++) {
      pieces |= !transport_.recvPieces.empty();
      size_t n = std::min({reads[i % 10], stream.size() - pos, transport_.recvRoom});
      ASSERT_EQ(
          transport_.feed(std::vector<uint8_t>(stream.begin() + pos, stream.begin() + pos + n)), 0u)
          << i;
      pos += n;
   }
   EXPECT_TRUE(pieces);
   ASSERT_EQ(a->msgs.size(), sentA.size());
   ASSERT_EQ(b->msgs.size(), sentB.size());
   for (size_t i = 0; i < sentA.size(); i++) {
      EXPECT_TRUE(a->msgs[i] == sentA[i]) << i;
   }
   for (size_t i = 0; i < sentB.size(); i++) {
      EXPECT_TRUE(b->msgs[i] == sentB[i]) << i;
   }
   EXPECT_TRUE(side_.errors.empty());
}

// A predicted header that is malformed fails the parse as a plain read would.
TEST_F(KlcRecvPlanTest, MalformedHeaderInAPredictedSlotFails)
{
   establish();
   peerChannel(2);
   std::vector<uint8_t> stream = KlcFrame(2, KlcPattern(kBig, 1));
   std::vector<uint8_t> bad = KlcFrame(2, KlcPattern(kBig, 2));
   bad[1] = 0x20; // extensions follow
   bad[4] = 2;    // an MPT extension
   bad[5] = 0x40; // without a value
   stream.insert(stream.end(), bad.begin(), bad.end());
   Reader reader(session_, stream);
   ASSERT_EQ(reader.read(kBig + 4), 0u);
   EXPECT_EQ(reader.read(1 << 20), static_cast<uint32_t>(kKlcRecvMalformed));
}

} // namespace
